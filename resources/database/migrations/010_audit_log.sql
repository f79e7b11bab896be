-- Who did what in the console: one row per change, with the time (UTC), the account, the client's address,
-- the job where there is one and a short detail. The program only ever adds rows; the triggers refuse
-- changing or removing one.

-- upgrade
CREATE TABLE IF NOT EXISTS audit_log (id INTEGER PRIMARY KEY AUTOINCREMENT, at TEXT NOT NULL, username TEXT NOT NULL, address TEXT NOT NULL, action TEXT NOT NULL, job_id TEXT, detail TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS audit_log_by_time ON audit_log (at);
CREATE TRIGGER IF NOT EXISTS audit_log_rows_stay BEFORE UPDATE ON audit_log
BEGIN
  SELECT RAISE(ABORT, 'audit_log rows are never changed');
END;
CREATE TRIGGER IF NOT EXISTS audit_log_rows_kept BEFORE DELETE ON audit_log
BEGIN
  SELECT RAISE(ABORT, 'audit_log rows are never removed');
END;
