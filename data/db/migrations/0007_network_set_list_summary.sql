-- What a list shows of each Set ("savedDeviceCount", "origin", "selectedUniverseKeys", all taken from its
-- snapshot), as compact JSON in a column of its own. A list read every stored snapshot whole under the
-- store lock to count its members (about 0.27 ms a Set), so a rig with a few hundred Sets kept every other
-- Set request and the store waiting behind each list.
--
-- The set repository writes the column after every snapshot it writes. Any other write of a snapshot (an
-- older program, plain SQL) leaves the column empty through the trigger below, and a list reads such a
-- Set's text as before and fills the column in, so a Set is never listed with a summary of another text.
-- The Sets stored before this script are filled the same way, by the first list of their rig.
--
-- The index holds every column a list reads, in the list's order, so a list reads index pages only: in
-- the table, list_summary (added last) lies past the snapshot's overflow pages, which SQLite walks to
-- reach it. It takes the place of network_sets_rig, a prefix of it.
ALTER TABLE network_sets ADD COLUMN list_summary TEXT;
CREATE TRIGGER network_sets_list_summary_stale AFTER UPDATE OF snapshot_json ON network_sets
BEGIN
    UPDATE network_sets SET list_summary = NULL WHERE rowid = NEW.rowid;
END;
CREATE INDEX network_sets_list ON network_sets (rigId, updated_at DESC, id, name, created_at, snapshot_version,
                                                completeness_state, list_summary);
DROP INDEX network_sets_rig;
