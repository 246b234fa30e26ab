// The recall that writes a reviewed Set back onto the devices, its record, and the bounds of the review
// and record stores.
#include "sets/NetworkSetService.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <utility>

#include "controllers/IDeviceController.h"
#include "controllers/INetworkController.h"
#include "db/TimeUtils.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/StringFunctions.h"
#include "llrp/ResolvedDevice.h"
#include "rest/UIDevice.h"
#include "sets/JsonValues.h"
#include "sets/RecallRules.h"
#include "sets/RecallWrites.h"

using ks::sets::NetworkSetConflictError;
using ks::sets::NetworkSetNotFoundError;
using nlohmann::json;
namespace jv = ks::sets::json_values;

namespace {

using jv::emptyArray;
using jv::emptyObject;
using jv::memberOr;
using SetLock = std::unique_lock<std::recursive_mutex>;

std::chrono::microseconds recallMonotonicNow() { return NXSystemTimeInterface::current().getMonotonicTime(); }

const char* deviceSkipMessage(const std::string& status) {
    if (status == "missing") {
        return "The device is not connected.";
    }
    if (status == "read-only") {
        return "This device is read-only.";
    }
    if (status == "incompatible") {
        return "This device now reports a different model than the one saved in this set.";
    }
    if (status == "notRead") {
        return "The device did not report some saved settings when asked, so they were not compared. Compare "
               "again in a moment.";
    }
    return "The device does not report these settings.";
}

} // namespace

void NetworkSetService::pruneStoredState() {
    const std::chrono::microseconds now = recallMonotonicNow();
    std::erase_if(comparisons, [&](const auto& entry) { return now - entry.second.createdAt > kReviewLifetime; });
    // A write stamp matters only to reviews stored before it.
    std::uint64_t oldestReview = storedCount + 1;
    for (const auto& [token, review] : comparisons) {
        oldestReview = std::min(oldestReview, review.sequence);
    }
    std::erase_if(lastWritten, [&](const auto& entry) { return entry.second.sequence < oldestReview; });
    if (operations.size() >= kMaxOperations) {
        std::vector<std::pair<std::pair<std::string, std::uint64_t>, std::string>> byAge;
        for (const auto& [id, stored] : operations) {
            byAge.push_back({{jv::textOr(stored.record, "startedAt", ""), stored.sequence}, id});
        }
        std::sort(byAge.begin(), byAge.end());
        for (std::size_t i = 0; operations.size() > kMaxOperations - 1; ++i) {
            operations.erase(byAge[i].second);
        }
    }
}

bool NetworkSetService::writtenSinceReviewLocked(const std::string& stableId, const ReviewedComparison& review,
                                                 const std::string& token) const {
    // A review's own writes (a recall of it that a closed Rig ended) do not count.
    const auto written = lastWritten.find(stableId);
    return written != lastWritten.end() && written->second.sequence > review.sequence && written->second.token != token;
}

void NetworkSetService::recordWriteLocked(const std::string& stableId, const std::string& token) {
    lastWritten[stableId] = DeviceWrite{.sequence = ++storedCount, .token = token};
}

void NetworkSetService::storeReview(const std::string& token, ReviewedComparison review) {
    const std::lock_guard lock(stateMutex);
    pruneStoredState();
    comparisons.erase(token);
    // A client comparing in a loop must not fill memory with comparisons of several megabytes each, nor
    // one reviewing imported plans with their trees.
    review.heldBytes = sizeof(ReviewedComparison) + (review.recallText ? jv::heldBytes(*review.recallText) : 0) +
                       (review.comparison ? jv::heldBytes(*review.comparison) : 0);
    std::size_t held = review.heldBytes;
    for (const auto& [kept, other] : comparisons) {
        held += other.heldBytes;
    }
    while (!comparisons.empty() && (comparisons.size() >= kMaxReviews || held > kMaxReviewMemory)) {
        const auto oldest = std::min_element(comparisons.begin(), comparisons.end(), [](const auto& a, const auto& b) {
            return std::pair(a.second.createdAt, a.second.sequence) < std::pair(b.second.createdAt, b.second.sequence);
        });
        held -= oldest->second.heldBytes;
        comparisons.erase(oldest);
    }
    review.sequence = ++storedCount;
    comparisons[token] = std::move(review);
}

json NetworkSetService::recallSet(const std::string& setId, const std::string& token, bool applyAvailableChangesAnyway,
                                  const json& selection) {
    SetLock lock(ks::sets::setStateMutex());
    // As in compareSet: a wait for gateway sections lets the lock go, so every check is made again after
    // it (another recall of this review may have run meanwhile).
    for (bool mayWait = true;; mayWait = false) {
        requireActiveRig();
        const LoadedSet set = loadSet(setId);
        const json& savedSnapshot = *set.snapshot;
        if (jv::textOr(savedSnapshot, "origin", "capture") == "mvr") {
            throw NetworkSetConflictError("This Set contains planned fixtures. Hardware matching is not available yet.");
        }
        ReviewedComparison review;
        {
            const std::lock_guard stateLock(stateMutex);
            const auto found = comparisons.find(token);
            // An imported plan's review never serves a recall.
            if (found == comparisons.end() || found->second.setId != setId || found->second.rigId != requireRigId() ||
                !found->second.recallText) {
                throw NetworkSetConflictError(
                    "This review is no longer valid. Compare the devices again before applying.");
            }
            review = found->second;
        }
        if (recallMonotonicNow() - review.createdAt > kReviewLifetime ||
            jv::textOr(set.record, "revision", "") != review.revision || currentSessionKey() != review.sessionKey) {
            throw NetworkSetConflictError("This review has expired. Compare the devices again before applying.");
        }
        SnapshotBuild live = buildSnapshot(ks::sets::comparisonScope(savedSnapshot), false);
        // A section the review could not read is asked for again: one that arrives now makes the review stale.
        if (mayWait && readUnreadGatewaySections(lock, savedSnapshot, live)) {
            continue;
        }
        if (ks::sets::snapshotFingerprint(live.snapshot) != review.fingerprint) {
            throw NetworkSetConflictError("The devices changed after this review. Compare them again before applying.");
        }
        return applyReviewed(setId, token, savedSnapshot, review, applyAvailableChangesAnyway, selection);
    }
}

json NetworkSetService::applyReviewed(const std::string& setId, const std::string& token, const json& savedSnapshot,
                                      const ReviewedComparison& review, bool applyAvailableChangesAnyway,
                                      const json& selection) {
    const json comparison = json::parse(*review.recallText);
    {
        // Recalls run one at a time (setStateMutex), but the writes of one that ran since this review
        // may not show in the live network yet: the review is as stale as if they did. Its own writes
        // (a recall of it that a closed Rig ended) do not count.
        const std::lock_guard stateLock(stateMutex);
        for (const json& device : memberOr(comparison, "devices", emptyArray())) {
            if (writtenSinceReviewLocked(jv::textOr(device, "stableDeviceId", ""), review, token)) {
                throw NetworkSetConflictError(
                    "The devices changed after this review. Compare them again before applying.");
            }
        }
    }
    if (!selection.is_object() && comparison.value("hasBlockingItems", false) && !applyAvailableChangesAnyway) {
        throw NetworkSetConflictError(
            "Some saved settings cannot be applied. Choose the changes to apply in the review.");
    }
    const std::string operationId = StringFunctions::generateRandomId();
    const std::string startRig = requireRigId();
    json result = applyRecall(savedSnapshot, comparison, applyAvailableChangesAnyway, selection, startRig, token);
    // A Rig closed during the writes ends the recall here. A record of writes made in the start Rig stays
    // under it even when another Rig opened meanwhile: it belongs where its writes happened.
    requireRigId();
    json record = {{"operationId", operationId}, {"setId", setId}, {"rigId", startRig}};
    record["startedAt"] = nowIso8601();
    record["completedAt"] = record["startedAt"];
    for (auto& [key, value] : result.items()) {
        record[key] = std::move(value);
    }
    {
        const std::lock_guard stateLock(stateMutex);
        pruneStoredState();
        operations[operationId] = StoredOperation{record, ++storedCount};
        comparisons.erase(token);
    }
    return record;
}

json NetworkSetService::applyRecall(const json& savedSnapshot, const json& comparison, bool applyAvailableChangesAnyway,
                                    const json& selection, const std::string& startRig, const std::string& token) {
    const bool selecting = selection.is_object();
    std::set<std::pair<std::string, std::string>> selected;
    if (selecting) {
        for (const json& field : memberOr(selection, "fields", emptyArray())) {
            selected.emplace(jv::textOr(field, "stableDeviceId", ""), jv::textOr(field, "group", ""));
        }
    }
    const json& savedDevices = memberOr(savedSnapshot, "devices", emptyObject());
    json outcomes = json::array();
    ks::sets::PendingPaths pending;
    ks::sets::RecallWriter writer(deviceController, networkController, [this] { return requireRigId(); }, startRig,
                                  outcomes, pending, [this, &token](const std::string& stableId) {
                                      const std::lock_guard stateLock(stateMutex);
                                      recordWriteLocked(stableId, token);
                                  });
    const json& devices = memberOr(comparison, "devices", emptyArray());

    for (const json& device : devices) {
        if (jv::textOr(device, "status", "") != "changed") {
            continue;
        }
        const std::string stableId = jv::textOr(device, "stableDeviceId", "");
        pending.create(stableId);
        for (const json& field : memberOr(device, "fields", emptyArray())) {
            const std::string path = jv::textOr(field, "path", "");
            const std::string status = jv::textOr(field, "status", "");
            if (selecting) {
                const json& restore = memberOr(field, "restore", emptyObject());
                const bool possible = restore.value("possible", true);
                const std::string group = jv::textOr(restore, "group", ks::sets::restoreGroup(path));
                if (status == "changed" && possible && selected.contains({stableId, group})) {
                    pending.add(stableId, path);
                }
            } else if (status == "changed") {
                // A port the review could not restore (one that changed direction, say) would be sent the
                // saved universe, name and protocol for the other direction: it is never written.
                const json& restore = memberOr(field, "restore", emptyObject());
                if (ks::sets::restoreGroup(path).starts_with("ports.") && !restore.value("possible", true)) {
                    ks::sets::appendOutcome(outcomes, stableId, path, "skipped",
                                            jv::textOr(restore, "reason", "KorvSet cannot restore this port."));
                } else {
                    pending.add(stableId, path);
                }
            } else if (status == "unavailable") {
                ks::sets::appendOutcome(outcomes, stableId, path, "skipped",
                                        field.value("notRead", false)
                                            ? "The device did not report this setting when asked, so it was not "
                                              "compared or written. Compare again in a moment."
                                            : "The device does not report this setting.");
            }
        }
    }

    for (const json& device : devices) {
        const std::string stableId = jv::textOr(device, "stableDeviceId", "");
        const std::string status = jv::textOr(device, "status", "");
        if (selecting && pending.emptyFor(stableId)) {
            pending.drop(stableId);
            continue;
        }
        if (status == "unchanged" || status == "extra") {
            ks::sets::appendOutcome(outcomes, stableId, "device", "skipped",
                                    status == "unchanged" ? "Already matches the set." : "Not part of this set.")["reason"] =
                status;
            continue;
        }
        if (status != "changed") {
            ks::sets::appendOutcome(outcomes, stableId, "device", "skipped", deviceSkipMessage(status));
            continue;
        }
        const std::shared_ptr<const UIDevice> live = networkController.getDeviceByStableId(stableId);
        std::optional<std::string> skipped;
        ResolvedDevice resolved;
        if (!live) {
            skipped = "The device is not connected.";
        } else if (const auto guard = writer.deviceGuard(*live)) {
            skipped = *guard;
        } else if (!deviceController) {
            NXLOG_WARNING().kv("stableId", stableId).message("Set recall: no device command runtime");
            skipped = "KorvSet cannot send commands to devices right now. Try again in a moment.";
        } else {
            resolved = deviceController->resolveDevice(live->getId());
            if (!resolved.unifiedDevice) {
                skipped = "The device cannot be reached right now.";
            }
        }
        if (skipped) {
            ks::sets::appendOutcome(outcomes, stableId, "device", "skipped", *skipped);
            pending.drop(stableId);
            continue;
        }
        // A changed device without a saved entry is written from an empty configuration.
        const json& saved = memberOr(savedDevices, stableId.c_str(), emptyObject());
        writer.writeDevice(stableId, live, resolved,
                           ks::sets::comparableConfiguration(memberOr(saved, "configuration", emptyObject()),
                                                             memberOr(saved, "display", emptyObject())));
    }

    const json& topology = memberOr(comparison, "topology", emptyObject());
    if (jv::textOr(topology, "status", "") == "changed" &&
        (!selecting || memberOr(selection, "restoreOrder", json(false)).get<bool>())) {
        writer.restoreTopology(memberOr(topology, "chains", emptyArray()), selecting);
    }
    writer.writeNetworks(devices, savedDevices);

    for (const auto& [stableId, paths] : pending.all()) {
        for (const std::string& path : paths) {
            NXLOG_WARNING().kv("stableId", stableId).kv("field", path).message("Set recall: no handler wrote this field");
            ks::sets::appendOutcome(outcomes, stableId, path, "skipped", "KorvSet cannot write this setting to the device.");
        }
    }

    std::int64_t applied = 0, failed = 0, skipped = 0;
    bool plainSkip = false;
    for (const json& outcome : outcomes) {
        const std::string& status = outcome.at("status").get_ref<const std::string&>();
        applied += status == "applied";
        failed += status == "failed";
        if (status == "skipped") {
            ++skipped;
            plainSkip = plainSkip || !outcome.contains("reason");
        }
    }
    const char* status = failed > 0 ? (applied > 0 ? "partial" : "failed") : plainSkip ? "partial" : "completed";
    const auto total = static_cast<std::int64_t>(outcomes.size());
    return {{"status", status},
            {"progress", 100},
            {"applyAvailableChangesAnyway", applyAvailableChangesAnyway},
            {"outcomes", std::move(outcomes)},
            {"summary", {{"applied", applied}, {"failed", failed}, {"skipped", skipped}, {"total", total}}}};
}

json NetworkSetService::getOperation(const std::string& operationId) const {
    SetLock lock(ks::sets::setStateMutex());
    json record;
    {
        const std::lock_guard stateLock(stateMutex);
        const auto found = operations.find(operationId);
        if (found != operations.end()) {
            record = found->second.record;
        }
    }
    // An id that names no operation is not found, Rig or not; a known one is shown only in its own Rig.
    if (record.is_null() || jv::textOr(record, "rigId", "") != requireRigId()) {
        throw NetworkSetNotFoundError("Set operation not found");
    }
    return record;
}
