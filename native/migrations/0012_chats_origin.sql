-- The app that owns a conversation; null is read as 'archives'.

ALTER TABLE chats ADD COLUMN origin TEXT;
