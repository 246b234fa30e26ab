#pragma once
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

// The universe scope of the open rig, shared with the rest of the server: all universes, or a set of
// selected universe ids (0 to 63999). The rig runtime service is its only writer; readers take a copy.
//
// Threads: any. Its mutex is innermost: nothing is called while it is held.
class RigUniverseScope {
public:
    static constexpr std::int32_t kMaxUniverseId = 63999;

    struct Snapshot {
        // False while no rig is open (discover mode, or no runtime).
        bool assigned = false;
        bool allUniverses = false;
        std::set<std::uint16_t> selectedUniverses;

        // Whether a universe belongs to the open rig: every universe for an all-universe rig, the selected
        // ones otherwise, none while no rig is open.
        bool includes(std::uint16_t universe) const {
            return assigned && (allUniverses || selectedUniverses.contains(universe));
        }
    };

    RigUniverseScope() = default;
    RigUniverseScope(const RigUniverseScope&) = delete;
    RigUniverseScope& operator=(const RigUniverseScope&) = delete;

    // Records a rig's scope; ids outside 0..63999 are dropped.
    void assign(bool allUniverses, const std::vector<std::int32_t>& selectedUniverses);
    void clear();
    Snapshot snapshot() const;

private:
    // Guards `scope_`; a leaf lock.
    mutable std::mutex mutex_;
    Snapshot scope_;
};
