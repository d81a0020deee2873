-- Each swarm agent may run another model; '' means the engine's default.

ALTER TABLE tavrin_agents ADD COLUMN model TEXT NOT NULL DEFAULT '';
