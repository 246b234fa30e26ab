-- Saved rigs and every per-rig table of the core server: activity log, dashboard, groups, server-state
-- snapshots, sensor and universe history, local user accounts and pending cloud resets.
--
-- Runs inside the migration runner's transaction: no BEGIN/COMMIT here. Tables that belong to a rig
-- carry a rigId column but no foreign key to rigs: a rig may be replaced (INSERT OR REPLACE) or removed
-- without touching its rows, which a rig reset removes explicitly.

CREATE TABLE rigs (
    id                      TEXT PRIMARY KEY NOT NULL,
    -- A column constraint, so that a duplicate fails with "UNIQUE constraint failed: rigs.name".
    name                    TEXT NOT NULL UNIQUE,
    scope_mode              TEXT NOT NULL DEFAULT 'all',
    selected_universes_json TEXT NOT NULL DEFAULT '[]',
    created_at              TEXT NOT NULL DEFAULT '',
    updated_at              TEXT NOT NULL DEFAULT '',
    last_opened_at          TEXT
);

-- ts: wall-clock milliseconds since the Unix epoch (a whole number of seconds times 1000).
CREATE TABLE device_activity_log (
    id        TEXT PRIMARY KEY NOT NULL,
    rigId     TEXT NOT NULL,
    deviceId  TEXT NOT NULL,
    ts        INTEGER NOT NULL,
    type      TEXT,
    priority  TEXT,
    summary   TEXT,
    source    TEXT,
    requestId TEXT,
    metadata  TEXT
);
CREATE INDEX device_activity_log_device ON device_activity_log (rigId, deviceId, ts);
-- The history purge deletes by age in batches.
CREATE INDEX device_activity_log_ts ON device_activity_log (ts);

-- One dashboard document per scope, guarded by its revision.
CREATE TABLE dashboard_workspaces (
    scope          TEXT PRIMARY KEY NOT NULL,
    schema_version INTEGER NOT NULL,
    revision       INTEGER NOT NULL,
    document       TEXT NOT NULL,
    updated_at     TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE groups (
    id        TEXT PRIMARY KEY NOT NULL,
    rigId     TEXT NOT NULL,
    name      TEXT,
    deviceIds TEXT NOT NULL DEFAULT '[]',
    color     TEXT
);
CREATE INDEX groups_rig ON groups (rigId);

-- Snapshots of a rig's server state; the latest of a rig is its highest id.
CREATE TABLE server_state (
    id                  INTEGER PRIMARY KEY AUTOINCREMENT,
    rigId               TEXT NOT NULL,
    savedAt             TEXT,
    reason              TEXT,
    universeMap         TEXT,
    networkInterfaces   TEXT DEFAULT '[]',
    lastUpdateTimestamp TEXT
);
CREATE INDEX server_state_rig ON server_state (rigId, id);

-- Append-only history; ts as in device_activity_log.
CREATE TABLE sensor_history (
    rigId    TEXT NOT NULL,
    deviceId TEXT NOT NULL,
    sensorId INTEGER NOT NULL,
    ts       INTEGER NOT NULL,
    value    REAL,
    rawValue INTEGER
);
CREATE INDEX sensor_history_sensor ON sensor_history (rigId, deviceId, sensorId, ts);
CREATE INDEX sensor_history_ts ON sensor_history (ts);

CREATE TABLE universe_history (
    rigId      TEXT NOT NULL,
    protocol   TEXT NOT NULL,
    universeId INTEGER NOT NULL,
    channel    INTEGER,
    ts         INTEGER NOT NULL,
    value      INTEGER NOT NULL
);
CREATE INDEX universe_history_universe ON universe_history (rigId, protocol, universeId, channel, ts);
CREATE INDEX universe_history_ts ON universe_history (ts);

-- Local accounts for signing in without the online account service. Only derived secrets are kept.
CREATE TABLE user_accounts (
    uid                 TEXT PRIMARY KEY NOT NULL,
    email               TEXT NOT NULL,
    display_name        TEXT NOT NULL DEFAULT '',
    auth_provider       TEXT NOT NULL DEFAULT '',
    password_algorithm  TEXT NOT NULL DEFAULT '',
    password_hash       TEXT,
    password_salt       TEXT,
    password_iterations INTEGER DEFAULT 0,
    offline_expires_at  TEXT NOT NULL DEFAULT '',
    ticket_hash         TEXT,
    ticket_expires_at   TEXT NOT NULL DEFAULT '',
    failed_attempts     INTEGER DEFAULT 0,
    lockout_until       TEXT DEFAULT '',
    last_login_at       TEXT NOT NULL DEFAULT '',
    created_at          TEXT NOT NULL DEFAULT '',
    updated_at          TEXT NOT NULL DEFAULT ''
);
CREATE INDEX user_accounts_email ON user_accounts (email);
CREATE INDEX user_accounts_ticket ON user_accounts (ticket_hash);

-- A pending reset notice per rig and signed-in user (event id NULL when none is pending).
CREATE TABLE rig_cloud_sync (
    rig_id                 TEXT NOT NULL,
    user_id                TEXT NOT NULL,
    pending_reset_event_id TEXT,
    pending_reset_rig_name TEXT NOT NULL DEFAULT '',
    pending_reset_at       TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (rig_id, user_id)
);
