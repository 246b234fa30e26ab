-- Baseline schema of rideduvez.db, run on every start before the numbered migrations.
--
-- This file is frozen: it creates only what is missing and is never edited to change a table. Every
-- other table and every later change of these three comes from data/db/migrations/NNNN_name.sql.
-- The statements run outside any transaction, so each must be harmless to repeat.

-- Server-wide key/value texts (application version, installation id, host information, demo seed marks).
CREATE TABLE IF NOT EXISTS metadata (
    key         TEXT PRIMARY KEY NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    value       TEXT
);

-- Settings documents changed at run time; rows of one rig use keys "rig:<rigId>:<name>".
CREATE TABLE IF NOT EXISTS settings (
    key         TEXT PRIMARY KEY NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    value       TEXT,
    extra       TEXT
);

INSERT OR IGNORE INTO settings (key, description, value)
    VALUES ('metadata_uploaded', 'Metadata sent to sentry', 'false');

-- Client-facing device records of every rig: flat columns of the REST Device record plus the whole
-- device as JSON. One row per device id in the whole database; reads keep the order of first insertion
-- (rowid), so the table keeps its implicit rowid. Columns without NOT NULL read NULL as "unset" (optional
-- fields) or as 0 / empty text.
CREATE TABLE IF NOT EXISTS devices (
    id                      TEXT PRIMARY KEY NOT NULL,
    rigId                   TEXT NOT NULL DEFAULT '',
    json                    TEXT,
    stableId                TEXT,
    rdmUid                  TEXT,
    deviceName              TEXT,
    rdmDeviceLabel          TEXT,
    artnetLongName          TEXT,
    ipConfig                TEXT,
    dhcpCapable             INTEGER DEFAULT 0,
    ipAddress               TEXT,
    subnetMask              TEXT,
    defaultGateway          TEXT,
    dmxUniverse             INTEGER DEFAULT 0,
    dmxAddress              INTEGER,
    macAddress              TEXT,
    identifying             INTEGER DEFAULT 0,
    readOnly                INTEGER DEFAULT 0,
    position                INTEGER DEFAULT 0,
    modelDescription        TEXT,
    modelId                 TEXT,
    manufacturerLabel       TEXT,
    dmxFootprint            INTEGER,
    dmxPersonalityLabel     TEXT,
    dmxPersonalityIndex     REAL DEFAULT 0,
    dmxPersonalityCount     INTEGER,
    subDeviceCount          INTEGER,
    sensorCount             INTEGER,
    softwareLabel           TEXT,
    productCategory         TEXT,
    bootSoftwareVersion     TEXT,
    factoryDefaults         INTEGER DEFAULT 0,
    deviceHours             INTEGER,
    lampHours               INTEGER,
    lampStrikes             INTEGER,
    lampState               INTEGER,
    lampOnMode              INTEGER,
    devicePowerCycles       INTEGER,
    nodeType                TEXT,
    primaryInterfaceId      INTEGER,
    connectionStatus        TEXT,
    limitedRdm              INTEGER,
    lastSeenMs              INTEGER DEFAULT 0,
    lastPolledMs            INTEGER DEFAULT 0,
    isKaldor                INTEGER DEFAULT 0,
    wrongSubnet             INTEGER DEFAULT 0,
    portsJson               TEXT,
    networkInterfacesJson   TEXT,
    dmxPersonalitiesJson    TEXT,
    slotsJson               TEXT,
    sensorsJson             TEXT,
    rdmDeviceMapJson        TEXT,
    kaldorInfoJson          TEXT,
    protocolsJson           TEXT,
    productDetailsJson      TEXT,
    availableLanguagesJson  TEXT,
    deleted                 INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX IF NOT EXISTS devices_rig_deleted ON devices (rigId, deleted);
