-- The sides a job's last print put on paper (every copy), written by the print engine once the document is
-- rendered: the day's report and the transactions export count printed sides from it.

-- upgrade
ALTER TABLE jobs ADD COLUMN printed_sides INTEGER;
