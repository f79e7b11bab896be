-- The shop's own figure for a job, worked out from its settings and the shop's prices when the settings
-- are stored, beside the cost that the customer's page sent (which stays the job's revenue).

-- upgrade
ALTER TABLE jobs ADD COLUMN shop_cost REAL;
