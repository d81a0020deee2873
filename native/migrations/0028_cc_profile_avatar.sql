-- An image file chosen by the user as a profile's avatar; '' means none.

ALTER TABLE cc_profiles ADD COLUMN avatar_path TEXT NOT NULL DEFAULT '';
