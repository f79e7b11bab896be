-- What changed in the job list and in which order, so an open dashboard asks only for what changed since
-- its last answer. Every job added, changed or deleted takes the next number (never one given before); a
-- deleted job stays as a removal. One row per job, so the changes since any number are at most one per job
-- and are found through the number itself, at any history. Removals 100,000 changes old are forgotten (a
-- cursor that old is answered whole). Every statement may run again.

-- upgrade
CREATE TABLE IF NOT EXISTS job_changes (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, job_id TEXT NOT NULL UNIQUE, removed INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS job_removals ON job_changes (seq) WHERE removed = 1;
CREATE TRIGGER IF NOT EXISTS note_added_job AFTER INSERT ON jobs WHEN NEW.job_id IS NOT NULL
BEGIN
  DELETE FROM job_changes WHERE job_id = NEW.job_id;
  INSERT INTO job_changes (job_id) VALUES (NEW.job_id);
END;
CREATE TRIGGER IF NOT EXISTS note_changed_job AFTER UPDATE ON jobs WHEN NEW.job_id IS NOT NULL
BEGIN
  DELETE FROM job_changes WHERE job_id = NEW.job_id;
  INSERT INTO job_changes (job_id) VALUES (NEW.job_id);
END;
CREATE TRIGGER IF NOT EXISTS note_renamed_job AFTER UPDATE OF job_id ON jobs
WHEN OLD.job_id IS NOT NULL AND OLD.job_id IS NOT NEW.job_id
BEGIN
  DELETE FROM job_changes WHERE job_id = OLD.job_id;
  INSERT INTO job_changes (job_id, removed) VALUES (OLD.job_id, 1);
END;
CREATE TRIGGER IF NOT EXISTS note_removed_job AFTER DELETE ON jobs WHEN OLD.job_id IS NOT NULL
BEGIN
  DELETE FROM job_changes WHERE job_id = OLD.job_id;
  INSERT INTO job_changes (job_id, removed) VALUES (OLD.job_id, 1);
  DELETE FROM job_changes WHERE removed = 1 AND seq < (SELECT MAX(seq) FROM job_changes) - 100000;
END;
INSERT INTO job_changes (job_id)
  SELECT job_id FROM jobs WHERE job_id IS NOT NULL AND job_id NOT IN (SELECT job_id FROM job_changes)
  ORDER BY created_at, job_id;
