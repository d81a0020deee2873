-- The Tavrin board: task cards and the agents that work each card in parallel.

CREATE TABLE IF NOT EXISTS tavrin_tasks (
  id TEXT PRIMARY KEY NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  prompt TEXT NOT NULL DEFAULT '',
  column_id TEXT NOT NULL DEFAULT 'backlog',
  position INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'idle',
  parent_id TEXT,
  created_by TEXT NOT NULL DEFAULT 'user',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  dispatched_at INTEGER
);

CREATE TABLE IF NOT EXISTS tavrin_agents (
  id TEXT PRIMARY KEY NOT NULL,
  task_id TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  prompt TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'idle',
  output TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  session_id TEXT,
  position INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  started_at INTEGER,
  finished_at INTEGER
);

CREATE INDEX IF NOT EXISTS idx_tavrin_tasks_column ON tavrin_tasks(column_id, position);
CREATE INDEX IF NOT EXISTS idx_tavrin_tasks_parent ON tavrin_tasks(parent_id);
CREATE INDEX IF NOT EXISTS idx_tavrin_agents_task ON tavrin_agents(task_id, position);
