-- The alert store: rules, incidents, their transitions (the alert history), the delivery outbox and the
-- configuration-change events. Times are wall-clock UTC milliseconds; documents are compact JSON text.

CREATE TABLE alert_rules (
    rigId      TEXT NOT NULL,
    id         TEXT NOT NULL,
    revision   INTEGER NOT NULL DEFAULT 1,
    document   TEXT NOT NULL,
    updated_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (rigId, id)
);

CREATE TABLE alert_incidents (
    rigId      TEXT NOT NULL,
    id         TEXT NOT NULL,
    rule_id    TEXT NOT NULL,
    active     INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
    updated_at INTEGER NOT NULL,
    document   TEXT NOT NULL,
    PRIMARY KEY (rigId, id)
);
CREATE INDEX alert_incidents_rig_active ON alert_incidents (rigId, active, updated_at);

-- sequence is never reused, also after rows are purged: read positions and history cursors rely on it.
CREATE TABLE alert_transitions (
    sequence    INTEGER PRIMARY KEY AUTOINCREMENT,
    rigId       TEXT NOT NULL,
    id          TEXT NOT NULL,
    incident_id TEXT NOT NULL,
    occurred_at INTEGER NOT NULL,
    kind        TEXT NOT NULL
        CHECK (kind IN ('opened', 'updated', 'resolved', 'acknowledged', 'maintenance')),
    document    TEXT NOT NULL,
    UNIQUE (rigId, id)
);
CREATE INDEX alert_transitions_incident ON alert_transitions (rigId, incident_id);
CREATE INDEX alert_transitions_rig_sequence ON alert_transitions (rigId, sequence);

-- One delivery of a transition to one destination ("webhook:..." or "email:..."). Rows are inserted with
-- rigId, transition_id, destination_id, created_at and document only: a new row is pending and due.
CREATE TABLE alert_outbox (
    rigId           TEXT NOT NULL,
    transition_id   TEXT NOT NULL,
    destination_id  TEXT NOT NULL,
    created_at      INTEGER NOT NULL,
    status          TEXT NOT NULL DEFAULT 'pending'
        CHECK (status IN ('pending', 'sent', 'failed', 'superseded')),
    attempts        INTEGER NOT NULL DEFAULT 0,
    next_attempt_at INTEGER NOT NULL DEFAULT 0,
    document        TEXT NOT NULL,
    PRIMARY KEY (rigId, transition_id, destination_id)
);
CREATE INDEX alert_outbox_due ON alert_outbox (rigId, status, next_attempt_at);
CREATE INDEX alert_outbox_destination ON alert_outbox (rigId, destination_id);

-- The counter of this table (its sqlite_sequence row) is the configuration activity sequence.
CREATE TABLE alert_configuration_events (
    sequence    INTEGER PRIMARY KEY AUTOINCREMENT,
    rigId       TEXT NOT NULL,
    device_id   TEXT NOT NULL,
    occurred_at INTEGER NOT NULL
);
CREATE INDEX alert_configuration_events_device ON alert_configuration_events (rigId, device_id, sequence);
