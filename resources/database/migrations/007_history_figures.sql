-- Figures that must not grow with the shop's history: the chart reads its last 30 days through an index on
-- the booking time, the dashboard's counts per status and its booked totals are kept as jobs and bookings
-- come and go (triggers), so no page reads every row, and the start-up finds the open hand-offs through a
-- partial index. Every statement may run again: the figures
-- are counted afresh from the rows.

-- upgrade
CREATE INDEX IF NOT EXISTS transactions_by_created ON transactions (created_at);
CREATE INDEX IF NOT EXISTS jobs_with_open_hand_off ON jobs (job_id) WHERE spooler_open = 1;
CREATE TABLE IF NOT EXISTS job_status_counts (status TEXT PRIMARY KEY, n INTEGER NOT NULL);
CREATE TRIGGER IF NOT EXISTS count_added_job AFTER INSERT ON jobs
BEGIN
  INSERT INTO job_status_counts (status, n) VALUES (COALESCE(NEW.status, ''), 1)
    ON CONFLICT (status) DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER IF NOT EXISTS count_removed_job AFTER DELETE ON jobs
BEGIN
  UPDATE job_status_counts SET n = n - 1 WHERE status = COALESCE(OLD.status, '');
END;
CREATE TRIGGER IF NOT EXISTS count_moved_job AFTER UPDATE OF status ON jobs
WHEN COALESCE(OLD.status, '') <> COALESCE(NEW.status, '')
BEGIN
  UPDATE job_status_counts SET n = n - 1 WHERE status = COALESCE(OLD.status, '');
  INSERT INTO job_status_counts (status, n) VALUES (COALESCE(NEW.status, ''), 1)
    ON CONFLICT (status) DO UPDATE SET n = n + 1;
END;
DELETE FROM job_status_counts;
INSERT INTO job_status_counts (status, n) SELECT COALESCE(status, ''), COUNT(*) FROM jobs GROUP BY 1;
CREATE TABLE IF NOT EXISTS booked_totals (
  id INTEGER PRIMARY KEY CHECK (id = 1), revenue REAL NOT NULL, prints INTEGER NOT NULL);
CREATE TRIGGER IF NOT EXISTS total_added_booking AFTER INSERT ON transactions
BEGIN
  UPDATE booked_totals SET revenue = revenue + COALESCE(NEW.amount, 0), prints = prints + 1;
END;
CREATE TRIGGER IF NOT EXISTS total_removed_booking AFTER DELETE ON transactions
BEGIN
  UPDATE booked_totals SET revenue = revenue - COALESCE(OLD.amount, 0), prints = prints - 1;
END;
CREATE TRIGGER IF NOT EXISTS total_changed_booking AFTER UPDATE OF amount ON transactions
BEGIN
  UPDATE booked_totals SET revenue = revenue - COALESCE(OLD.amount, 0) + COALESCE(NEW.amount, 0);
END;
INSERT OR REPLACE INTO booked_totals (id, revenue, prints)
  SELECT 1, COALESCE(SUM(amount), 0), COUNT(*) FROM transactions;
