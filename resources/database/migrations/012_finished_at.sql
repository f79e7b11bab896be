-- When a job finished (COMPLETED, REJECTED or FAILED), so the cleanup deletes its documents a set time
-- later. A trigger stamps it on every such change, so no writer of statuses has to; a reprint that
-- finishes again stamps it anew. Jobs finished before this column get their last update's time.

-- upgrade
ALTER TABLE jobs ADD COLUMN finished_at TEXT;
CREATE TRIGGER IF NOT EXISTS stamp_finished_job AFTER UPDATE OF status ON jobs
WHEN NEW.status IN ('COMPLETED', 'REJECTED', 'FAILED') AND COALESCE(OLD.status, '') <> NEW.status
BEGIN
  UPDATE jobs SET finished_at = strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE rowid = NEW.rowid;
END;
UPDATE jobs SET finished_at = COALESCE(updated_at, created_at, strftime('%Y-%m-%d %H:%M:%f', 'now'))
  WHERE status IN ('COMPLETED', 'REJECTED', 'FAILED') AND finished_at IS NULL;
