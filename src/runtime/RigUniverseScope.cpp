/*
 * Keeps the current universe scope behind a mutex and hands it out as a copy, so a reader's scope
 * stays whole while another thread replaces it.
 */
#include "runtime/RigUniverseScope.h"

void RigUniverseScope::assign(bool allUniverses, const std::vector<std::int32_t>& selectedUniverses) {
    Snapshot scope;
    scope.assigned = true;
    scope.allUniverses = allUniverses;
    for (std::int32_t universe : selectedUniverses) {
        if (universe >= 0 && universe <= kMaxUniverseId) scope.selectedUniverses.insert(static_cast<std::uint16_t>(universe));
    }
    // Built before locking, so readers wait just for the move.
    const std::lock_guard lock(mutex_);
    scope_ = std::move(scope);
}

void RigUniverseScope::clear() {
    const std::lock_guard lock(mutex_);
    scope_ = Snapshot{};
}

RigUniverseScope::Snapshot RigUniverseScope::snapshot() const {
    const std::lock_guard lock(mutex_);
    return scope_;
}
