-- Why a job failed, in words the owner can act on (the print system's refusal, a restart, a document that
-- cannot be read), written with the status by the failing transitions. A trigger clears it when the job
-- leaves FAILED (printed again, rejected), so only a failed job carries a reason.

-- upgrade
ALTER TABLE jobs ADD COLUMN failure_reason TEXT;
CREATE TRIGGER IF NOT EXISTS clear_failure_reason AFTER UPDATE OF status ON jobs
WHEN NEW.status <> 'FAILED' AND NEW.failure_reason IS NOT NULL
BEGIN
  UPDATE jobs SET failure_reason = NULL WHERE rowid = NEW.rowid;
END;
