-- Indexes for the dashboard's job list: newest first, one status at a time, and the counts per status.

-- upgrade
CREATE INDEX IF NOT EXISTS jobs_by_created ON jobs (created_at, job_id);
CREATE INDEX IF NOT EXISTS jobs_by_status_created ON jobs (status, created_at, job_id);
