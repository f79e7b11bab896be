-- Keeps the print system's own job with each job, so that a job completes when the printer says so and a
-- restart can settle a job that was printing: the spooler's job id, the printer it went to, whether that
-- hand-off still waits for its outcome (spooler_open 1) or has been settled (0), and the outcome.
-- Settling books the revenue in the same statement (the trigger), so a crash can neither lose the booking
-- nor let a second settling book the job again.

-- upgrade
ALTER TABLE jobs ADD COLUMN spooler_job_id INTEGER;
ALTER TABLE jobs ADD COLUMN spooler_printer TEXT;
ALTER TABLE jobs ADD COLUMN spooler_open INTEGER DEFAULT 0;
ALTER TABLE jobs ADD COLUMN spooler_outcome TEXT;
CREATE TRIGGER IF NOT EXISTS book_settled_print AFTER UPDATE OF spooler_open ON jobs
WHEN OLD.spooler_open = 1 AND NEW.spooler_open = 0 AND NEW.spooler_outcome = 'COMPLETED'
BEGIN
  INSERT INTO transactions (job_id, amount, payment_mode) VALUES (NEW.job_id, NEW.cost, NEW.payment_mode);
END;
