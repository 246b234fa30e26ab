-- The hash of the MVR file a Set was imported from ("sourceHash" of its snapshot), in a column of its own.
-- An import looks for Sets made from the same file; reading the hash out of every stored snapshot made
-- SQLite parse each Set of the rig (up to 64 MiB of text apiece) while the store lock was held. The set
-- repository writes the column with every snapshot; the Sets stored before it are filled here, and a
-- snapshot that is not readable JSON gets none rather than stopping the start.
ALTER TABLE network_sets ADD COLUMN source_hash TEXT;
UPDATE network_sets
   SET source_hash = CASE WHEN json_valid(snapshot_json) THEN
                         (CASE WHEN json_type(snapshot_json, '$.sourceHash') = 'text'
                               THEN json_extract(snapshot_json, '$.sourceHash') END) END
 WHERE instr(snapshot_json, '"sourceHash"') > 0;
CREATE INDEX network_sets_source ON network_sets (rigId, source_hash);
