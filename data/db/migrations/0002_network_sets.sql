-- Network sets of each rig and the tables kept beside them.
--
-- Set names are unique within a rig by their normalised key (korv_set_name_key). That rule is kept by
-- the network-set repository under its lock, never by an index, constraint or trigger here: schema
-- objects that call the server's own SQL functions make the database unreadable for every other SQLite
-- client (the sqlite3 shell then fails integrity_check, writes and VACUUM INTO).

CREATE TABLE network_sets (
    id                 TEXT PRIMARY KEY NOT NULL,
    rigId              TEXT NOT NULL,
    name               TEXT NOT NULL,
    created_at         TEXT NOT NULL DEFAULT '',
    updated_at         TEXT NOT NULL DEFAULT '',
    snapshot_version   INTEGER NOT NULL DEFAULT 0,
    completeness_state TEXT NOT NULL DEFAULT 'complete',
    snapshot_json      TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX network_sets_rig ON network_sets (rigId, updated_at);

-- One abbreviation (one or two characters) per set.
CREATE TABLE network_set_abbreviations (
    set_id       TEXT PRIMARY KEY NOT NULL,
    abbreviation TEXT NOT NULL
);

-- Names a set had before a schema change adjusted them; shown until the user acknowledges them.
CREATE TABLE network_set_name_adjustments (
    set_id        TEXT NOT NULL,
    original_name TEXT NOT NULL,
    acknowledged  INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX network_set_name_adjustments_set ON network_set_name_adjustments (set_id);

-- Files kept beside a set: "source.mvr" and attached GDTF definitions, byte for byte.
CREATE TABLE network_set_assets (
    rigId  TEXT NOT NULL,
    set_id TEXT NOT NULL,
    name   TEXT NOT NULL,
    bytes  BLOB,
    PRIMARY KEY (rigId, set_id, name)
);
