-- The shell-wide assistant's conversations were tagged 'core'; it is called 'lumis' now.

UPDATE chats SET origin = 'lumis' WHERE origin = 'core';
