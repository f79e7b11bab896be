-- Whether a job is paid: paid_at (UTC text) is set when the owner marks it paid, or when a cloud order
-- arrives (paid online). The job's payment_mode names how; its bookings follow a change of it in the same
-- statement (the trigger), so the day's takings by mode agree with the jobs.

-- upgrade
ALTER TABLE jobs ADD COLUMN paid_at TEXT;
CREATE TRIGGER IF NOT EXISTS booking_follows_payment AFTER UPDATE OF payment_mode ON jobs
WHEN OLD.payment_mode IS NOT NEW.payment_mode
BEGIN
  UPDATE transactions SET payment_mode = NEW.payment_mode WHERE job_id = NEW.job_id;
END;
