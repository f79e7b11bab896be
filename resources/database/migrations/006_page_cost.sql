-- The figure the customer's page sent when the job was submitted, kept for the record: the job's cost
-- is the shop's own figure.

-- upgrade
ALTER TABLE jobs ADD COLUMN page_cost REAL;
