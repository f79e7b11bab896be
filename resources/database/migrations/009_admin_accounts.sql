-- Counter staff sign in with accounts of their own. The owner's account is "owner", whose password stays
-- the setup's record in settings (admin_password); the sessions started before accounts existed are the
-- owner's.

-- upgrade
CREATE TABLE IF NOT EXISTS admin_accounts (username TEXT PRIMARY KEY, password_hash TEXT NOT NULL, role TEXT NOT NULL DEFAULT 'staff', created_at INTEGER NOT NULL);
ALTER TABLE admin_sessions ADD COLUMN username TEXT NOT NULL DEFAULT 'owner';
