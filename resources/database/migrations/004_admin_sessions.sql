-- Each sign-in is its own server-side session: the signed cookie carries a random token, the table keeps
-- only its digest with the start and the last use, so sessions survive restarts and can be ended.

-- upgrade
CREATE TABLE IF NOT EXISTS admin_sessions (token_hash TEXT PRIMARY KEY, created_at INTEGER NOT NULL, last_seen INTEGER NOT NULL);
