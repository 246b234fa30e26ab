-- The outbox is read per destination and status: the pending rows of a destination (its cap when a
-- transition is recorded) and the waiting outage rows that hold a destination back. Without the status in
-- the index each of these reads every row a destination ever had.
DROP INDEX IF EXISTS alert_outbox_destination;
CREATE INDEX alert_outbox_destination_status ON alert_outbox (rigId, destination_id, status, next_attempt_at);
