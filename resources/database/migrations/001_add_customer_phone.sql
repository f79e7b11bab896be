-- Adds the sender's phone number to jobs, so WhatsApp files of one sender can be grouped into one order.

-- upgrade
ALTER TABLE jobs ADD COLUMN customer_phone TEXT;
