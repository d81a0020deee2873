-- A figure per topic, and badges for mastered nodes and topics.

ALTER TABLE learn_topics ADD COLUMN figure_json TEXT;

CREATE TABLE learn_achievements (
  id TEXT PRIMARY KEY NOT NULL,
  topic_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  node_id TEXT,
  title TEXT NOT NULL,
  earned_at INTEGER NOT NULL
);
CREATE INDEX idx_learn_achv_topic ON learn_achievements(topic_id);
