// AlertRepository's construction, the rig check, the kept reads' count and the overview's stored part. The
// other operations are in AlertRepository<Concern>.cpp; the helpers they share in AlertRepositoryInternal.h.
#include "alerts/AlertRepositoryInternal.h"

#include "db/RigDateTime.h"

namespace ks::alerts {

using namespace repository;

// Holds a reference to the store and serves the overview from a single remembered document for as
// long as the rig, the reader and the store's change marker all match. Otherwise overview() reads
// every section inside one withRig transaction, which begins with requireRig, and replaces the
// remembered document. Where both locks are needed, mutex_ is taken before the store lock.
AlertRepository::AlertRepository(Rideduvez& store) : store_(store) {}

void AlertRepository::requireRig(const std::string& rigId) const {
    requireIdentity(rigId);
    // The identity check comes first, so a malformed id is refused as invalid and not reported as
    // an unknown rig.
    SQLite::Statement query(store_.database(), "SELECT 1 FROM rigs WHERE id=?");
    query.bind(1, rigId);
    if (!query.executeStep())
        throw std::invalid_argument("Unknown alert Rig");
}

std::uint64_t AlertRepository::keptReadMisses() const {
    const std::lock_guard guard(mutex_);
    return keptReadMisses_;
}

std::shared_ptr<const json> AlertRepository::overview(const std::string& rigId, const std::string& userId) const {
    {
        // Nothing written since: the rig was there when the kept document was read, and still is.
        const std::lock_guard guard(mutex_);
        const StoreLock lock = store_.lock();
        // There is one slot: two readers or rigs polling in turn replace each other's document and
        // read the store each time.
        if (overview_.document && overview_.rigId == rigId && overview_.userId == userId &&
            overview_.changes == ks::db::connectionChanges(store_.database()))
            return overview_.document;
    }
    std::size_t undisplayable = 0;
    std::shared_ptr<const json> document = withRig(rigId, false, [&](SQLite::Database& database) {
        // Read ahead of the rows, so the marker is never newer than the document; a later write
        // makes the next comparison fail.
        const ks::db::ConnectionChanges changes = ks::db::connectionChanges(database);
        auto made = std::make_shared<const json>(json{{"rules", rulesLocked(rigId)},
                                                      {"incidents", activeIncidentsLocked(rigId)},
                                                      {"retentionDays", retentionDaysLocked(rigId)},
                                                      {"heartbeat", heartbeatLocked(rigId)},
                                                      {"dateTime", ks::loadRigDateTime(database, rigId)},
                                                      {"maintenance", maintenanceLocked(rigId)},
                                                      {"deliveries", deliveryStatusLocked(rigId, kOverviewDeliveryRows)},
                                                      {"webhookDeliveries", webhookDeliveriesLocked(rigId, undisplayable)},
                                                      {"readState", readStateLocked(rigId, userId)},
                                                      {"webhookNamespace", webhookNamespaceLocked(rigId)}});
        // Reached only when every section was read; if one throws, the previous document and its
        // marker stay in place.
        overview_ = {changes, rigId, userId, made};
        return std::shared_ptr<const json>(std::move(made));
    });
    // A call answered from the kept document returns earlier, so the warning is not repeated for
    // it.
    logUndisplayable(rigId, undisplayable);
    return document;
}

} // namespace ks::alerts
