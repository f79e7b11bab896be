-- The finished jobs (COMPLETED, REJECTED or FAILED) whose documents are not deleted yet, so that the
-- cleanup's walks over them (a start's check for removed files, the documents' retention) read only these
-- and not the whole history. The store names this index in those statements, whose condition is this one.

-- upgrade
CREATE INDEX IF NOT EXISTS finished_jobs_with_documents ON jobs (job_id)
  WHERE status IN ('COMPLETED', 'REJECTED', 'FAILED') AND COALESCE(file_deleted, 0) = 0;
