-- What the dashboard counts at every answer, each from an index holding all it reads: today's bookings
-- from their times and amounts, the orders never sent from an index of those orders alone, instead of
-- reading each counted row.

-- upgrade
CREATE INDEX IF NOT EXISTS transactions_by_created_amount ON transactions (created_at, amount);
CREATE INDEX IF NOT EXISTS unsent_orders ON jobs (status, source, created_at, updated_at)
  WHERE source IN ('LOCAL', 'APP') AND status = 'PENDING_APPROVAL' AND updated_at = created_at;
