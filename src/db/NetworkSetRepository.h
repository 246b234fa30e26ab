#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/SetState.h"

class Rideduvez;

// The network sets of each rig (table network_sets, with network_set_abbreviations and the read-only
// network_set_name_adjustments). A set travels as a JSON record: "id", "name", "createdAt", "updatedAt",
// "snapshotVersion", "completenessState", "rigId", the summary "savedDeviceCount", "origin" (default
// "capture") and "selectedUniverseKeys" taken from the snapshot, "abbreviation" when the set has one,
// "previousName" (lists only: an unacknowledged name adjustment) and "snapshot" (single reads only).
//
// Names are trimmed and must be 1 to 255 bytes (std::invalid_argument "Enter a Set name of up to 255
// characters."); within a rig no two sets share a name key (case folded, NFC: ks::sets::nameKey), else
// NetworkSetConflictError "A set named '<stored name>' already exists in this Rig. Choose another name.".
// Text that is not valid UTF-8 is refused with trimName's std::invalid_argument. An abbreviation has at
// most two characters (std::invalid_argument "Use an abbreviation of up to two characters.").
// std::invalid_argument "Use an abbreviation of up to two characters." when `abbreviation`, trimmed, is
// longer; setAbbreviation checks the same before it writes.
void checkSetAbbreviation(const std::string& abbreviation);

class INetworkSetRepository {
public:
    virtual ~INetworkSetRepository() = default;
    // The rig's sets without snapshots, most recently changed first, ties by id ascending. Errors
    // (database, a stored snapshot that is not an object) are thrown.
    virtual nlohmann::json listSets(const std::string& rigId) const = 0;
    // The set with its snapshot, or none. Errors are logged "NetworkSetRepository::loadSet failed" and
    // thrown.
    virtual std::optional<nlohmann::json> loadSet(const std::string& rigId, const std::string& setId) const = 0;
    // loadSet, also leaving in `snapshotText` the stored text the snapshot was parsed from (empty when
    // unknown, as in this default), so that a revision can hash it instead of dumping the snapshot again.
    virtual std::optional<nlohmann::json> loadSetWithText(const std::string& rigId, const std::string& setId,
                                                          std::string& snapshotText) const;
    // For readers that keep parsed snapshots: loadSetWithText, except that when `isKnown` accepts the
    // stored text, nothing is parsed or copied: the record holds only what the row gives (no "snapshot",
    // no "savedDeviceCount", "origin" or "selectedUniverseKeys", which all follow from the text) and
    // `snapshotText` stays empty. `isKnown` runs under the store lock and takes no lock itself. This
    // default always parses.
    virtual std::optional<nlohmann::json> loadSetUnlessKnown(const std::string& rigId, const std::string& setId,
                                                             std::string& snapshotText,
                                                             const std::function<bool(std::string_view)>& isKnown) const;
    // Inserts a new set and returns it as loadSet does. Name errors are thrown before anything is written;
    // database errors are thrown.
    virtual std::optional<nlohmann::json> createSet(const std::string& rigId, const std::string& name,
                                                    std::int32_t snapshotVersion,
                                                    const std::string& completenessState,
                                                    const nlohmann::json& snapshot) const = 0;
    // The next four return false when the set is not in the rig, and (logged) on a database error.
    virtual bool replaceSnapshot(const std::string& rigId, const std::string& setId, std::int32_t snapshotVersion,
                                 const std::string& completenessState, const nlohmann::json& snapshot) const = 0;
    // replaceSnapshot, and in the same transaction removes the set's files (network_set_assets) other
    // than "source.mvr" whose names are not in `keptFiles`: the definitions of members the new snapshot
    // no longer holds. This default writes the snapshot only.
    virtual bool replaceSnapshotAndFiles(const std::string& rigId, const std::string& setId,
                                         std::int32_t snapshotVersion, const std::string& completenessState,
                                         const nlohmann::json& snapshot, const std::set<std::string>& keptFiles) const;
    // A set may keep its name or change only its letter case. Name errors are thrown.
    virtual bool renameSet(const std::string& rigId, const std::string& setId, const std::string& name) const = 0;
    // An empty (or blank) abbreviation removes it; updatedAt stays. Length errors are thrown.
    virtual bool setAbbreviation(const std::string& rigId, const std::string& setId,
                                 const std::string& abbreviation) const = 0;
    // Removes the set with its abbreviation, name adjustments and files (network_set_assets) in one
    // transaction.
    virtual bool deleteSet(const std::string& rigId, const std::string& setId) const = 0;
};

// Threads: any thread. Every operation but listSets holds ks::sets::setStateMutex() and then the store lock
// from start to end, so the name check and the write that follows it are atomic for every repository
// object. listSets takes no set lock and reads no snapshot: every snapshot write also stores what a list
// shows of it (the list_summary column of migration 0007), and a list reads the rows' own columns in one
// read transaction (the store lock), their JSON work after it. A Set whose summary is missing (stored
// before the column, or its snapshot written by another writer, which empties the column) is summarised
// from its text once, by a list in a write transaction that stores the summary.
class NetworkSetRepository final : public INetworkSetRepository {
public:
    explicit NetworkSetRepository(Rideduvez& store) : store_(store) {}

    nlohmann::json listSets(const std::string& rigId) const override;
    std::optional<nlohmann::json> loadSet(const std::string& rigId, const std::string& setId) const override;
    std::optional<nlohmann::json> loadSetWithText(const std::string& rigId, const std::string& setId,
                                                  std::string& snapshotText) const override;
    std::optional<nlohmann::json> loadSetUnlessKnown(const std::string& rigId, const std::string& setId,
                                                     std::string& snapshotText,
                                                     const std::function<bool(std::string_view)>& isKnown) const override;
    std::optional<nlohmann::json> createSet(const std::string& rigId, const std::string& name,
                                            std::int32_t snapshotVersion, const std::string& completenessState,
                                            const nlohmann::json& snapshot) const override;
    bool replaceSnapshot(const std::string& rigId, const std::string& setId, std::int32_t snapshotVersion,
                         const std::string& completenessState, const nlohmann::json& snapshot) const override;
    bool replaceSnapshotAndFiles(const std::string& rigId, const std::string& setId, std::int32_t snapshotVersion,
                                 const std::string& completenessState, const nlohmann::json& snapshot,
                                 const std::set<std::string>& keptFiles) const override;
    bool renameSet(const std::string& rigId, const std::string& setId, const std::string& name) const override;
    bool setAbbreviation(const std::string& rigId, const std::string& setId,
                         const std::string& abbreviation) const override;
    bool deleteSet(const std::string& rigId, const std::string& setId) const override;

private:
    // listSets when a Set lacks its stored summary: in one write transaction, reads those Sets' texts in
    // place (store lock held), stores their summaries and lists. A text that cannot be summarised raises
    // the list's error and nothing is stored.
    nlohmann::json listFillingSummaries(const std::string& rigId) const;
    // Trimmed name after the length and uniqueness checks; call with both locks held.
    std::string checkedName(const std::string& rigId, const std::string& name, const std::string& excludedId) const;

    Rideduvez& store_;
};
