-- The failed jobs in the order the dashboard names its latest failures (when they failed, newest first),
-- so that naming them reads those few rows instead of sorting every failed job of the history.

-- upgrade
CREATE INDEX IF NOT EXISTS jobs_by_status_finished
  ON jobs (status, COALESCE(finished_at, updated_at, created_at), job_id);
