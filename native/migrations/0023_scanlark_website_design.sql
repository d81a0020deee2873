-- The design description extracted from a ripped website, and when.

ALTER TABLE scanlark_websites ADD COLUMN design_json TEXT;
ALTER TABLE scanlark_websites ADD COLUMN design_at INTEGER;
