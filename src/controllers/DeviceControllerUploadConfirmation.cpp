/*
 * Follows a gateway upload from acceptance to its final verdict. registerUploadRequest notes the
 * versions before the transfer, handleUploadAccepted opens a pending confirmation, and
 * completePendingUploadConfirmations judges it on each pass from the polled upload flags, the
 * versions now known and the time elapsed. When the firmware half of an upgrade succeeds,
 * processPendingUpgradeWebUploads sends the web half, which returns through handleUploadAccepted
 * as a second confirmation. The three request maps are guarded by uploadMutex_. This code does not
 * take the tick lock while holding that mutex, and new code must keep to that order.
 */
#include "controllers/DeviceController.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/IPropertyUpdateTracker.h"
#include "commands/KaldorCommandRunner.h"
#include "commands/KaldorUploadFile.h"
#include "controllers/DeviceControllerInternal.h"
#include "devicemodel/INetworkManagers.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/NXLogging.h"
#include "foundation/TickWake.h"
#include "foundation/StringFunctions.h"
#include "kaldor/HttpResult.h"
#include "kaldor/IKaldorManager.h"
#include "kaldor/KaldorDevice.h"
#include "kaldor/KaldorDeviceInfo.h"

// The follow-up of gateway uploads: registration, acceptance, the per-tick confirmation from the
// gateway's versions and upload flags, and the web half of an upgrade.

namespace {

using Kind = DeviceController::UploadConfirmationKind;
using Flag = DeviceController::UploadStatusFlag;

// Removes white space everywhere, not just at the ends: "V 1.2\n" and "V1.2" both become "V1.2". A
// gateway that merely formats its version differently therefore does not look updated.
std::string normalizeVersion(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // isspace is undefined for negative values, which a plain char above 0x7F can have, hence the
    // cast to unsigned char.
    for (const char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) out.push_back(c);
    return out;
}

// The members point to string literals, so they stay valid after the struct is gone.
struct KindTexts {
    const char* accepted;
    const char* success;
    const char* failure;
    const char* timeout;
};

KindTexts kindTexts(Kind kind) {
    switch (kind) {
        case Kind::Firmware:
            return {"Firmware file accepted by device.", "Firmware update confirmed.",
                    "Firmware update failed according to the device upload status.",
                    "Firmware file was accepted, but the final state could not be confirmed. The update may still "
                    "have worked."};
        case Kind::Web:
            return {"Web interface file accepted by device.", "Web interface update confirmed.",
                    "Web interface update failed according to the device upload status.",
                    "Web interface file was accepted, but the final state could not be confirmed. The update may "
                    "still have worked."};
        case Kind::Upgrade:
            return {"Firmware and web files accepted by device.", "Firmware and web update confirmed.",
                    "Firmware and web update failed according to the device upload status.",
                    "Firmware and web files were accepted, but the final state could not be confirmed. The update "
                    "may still have worked."};
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new kind is left out.
    return {"Update accepted by device.", "Update confirmed.", "Update failed according to the device upload status.",
            "Update was accepted, but the final state could not be confirmed. The update may still have worked."};
}

// Success is looked for first and wins if both markers occur. If neither occurs the upload is
// still running as far as the page tells, so the result is Pending and not Failure.
Flag flagFromPair(const std::string& text, const char* success, const char* failure) {
    if (text.find(success) != std::string::npos) return Flag::Success;
    if (text.find(failure) != std::string::npos) return Flag::Failure;
    return Flag::Pending;
}

nlohmann::json versionsObject(const std::string& firmware, const std::string& web) {
    return nlohmann::json{{"firmwareVersion", firmware}, {"webVersion", web}};
}

CommandCheckResult verdictOf(CommandCheckStatus status, nlohmann::json actual, nlohmann::json expected,
                             std::string message) {
    CommandCheckResult verdict;
    verdict.status = status;
    verdict.actual = std::move(actual);
    verdict.expected = std::move(expected);
    verdict.message = std::move(message);
    return verdict;
}

// A success flag can arrive while no version is known, for example when the gateway has no record
// at that moment. Null then says "not known", where an empty string would look like a reported
// version.
nlohmann::json versionOrNull(const std::string& version) {
    return version.empty() ? nlohmann::json() : nlohmann::json(version);
}

}  // namespace

// --- texts

std::string DeviceController::uploadAcceptedMessage(UploadConfirmationKind kind, bool stoppedResponding) {
    // The 180s is part of the text and does not follow kUploadConfirmationLimit, so a change of
    // that limit needs a look at these strings too.
    return std::string(kindTexts(kind).accepted) +
           (stoppedResponding ? " The device stopped responding during upload. Waiting up to 180s for confirmation "
                                "because the update may already be applying."
                              : " Waiting up to 180s for the device to restart and confirm the update.");
}
std::string DeviceController::uploadConfirmationSuccessMessage(UploadConfirmationKind kind) {
    return kindTexts(kind).success;
}
std::string DeviceController::uploadConfirmationFailureMessage(UploadConfirmationKind kind) {
    return kindTexts(kind).failure;
}
std::string DeviceController::uploadConfirmationTimeoutMessage(UploadConfirmationKind kind) {
    return kindTexts(kind).timeout;
}
// Names the half that is missing, which only an upgrade with exactly one changed version can have.
// Both changed, none changed or another kind get the timeout text.
std::string DeviceController::uploadConfirmationPartialMessage(UploadConfirmationKind kind, bool firmwareChanged,
                                                               bool webChanged) {
    if (kind == Kind::Upgrade && firmwareChanged && !webChanged)
        return "Firmware update was confirmed, but the web interface update could not be confirmed.";
    if (kind == Kind::Upgrade && webChanged && !firmwareChanged)
        return "Web interface update was confirmed, but the firmware update could not be confirmed.";
    return kindTexts(kind).timeout;
}

DeviceController::UploadStatusFlag DeviceController::parseUploadStatusFlag(const std::string& text,
                                                                           UploadConfirmationKind kind) {
    // Without this marker the page says nothing about an upload, so its flags are not read and the
    // confirmation has only versions and time to go by.
    if (text.find("upload_data=1") == std::string::npos) return Flag::Unknown;
    switch (kind) {
        case Kind::Firmware: return flagFromPair(text, "d_fwuploadflag=1", "d_fwuploadflag=2");
        case Kind::Web: return flagFromPair(text, "d_webuploadflag=1", "d_webuploadflag=2");
        case Kind::Upgrade: {
            const Flag firmware = flagFromPair(text, "d_fwuploadflag=1", "d_fwuploadflag=2");
            const Flag web = flagFromPair(text, "d_webuploadflag=1", "d_webuploadflag=2");
            // One failed half decides at once, even while the other is pending. With firmware flag
            // 1 and web flag 2 the result is Failure; with firmware flag 1 and no web result yet
            // it is Pending.
            if (firmware == Flag::Failure || web == Flag::Failure) return Flag::Failure;
            if (firmware == Flag::Success && web == Flag::Success) return Flag::Success;
            return Flag::Pending;
        }
    }
    return Flag::Unknown;
}

const char* DeviceController::updateResultToString(UpdateResult result) noexcept {
    switch (result) {
        case UpdateResult::Success: return "success";
        case UpdateResult::PartialSuccess: return "partial_success";
        case UpdateResult::Failure: return "failure";
        case UpdateResult::Timeout: return "timeout";
    }
    // A value outside the enumerators is reported as a failure, so it cannot be shown as a
    // successful update.
    return "failure";
}

const char* DeviceController::uploadStatusFlagToString(UploadStatusFlag flag) noexcept {
    switch (flag) {
        case Flag::Unknown: return "unknown";
        case Flag::Pending: return "pending";
        case Flag::Success: return "success";
        case Flag::Failure: return "failure";
    }
    return "unknown";
}

// --- registration and acceptance

std::shared_ptr<kaldor::KaldorDevice> DeviceController::gatewayOf(const std::string& deviceId) const {
    kaldor::IKaldorManager* gateways = networkManagers_.kaldorManager();
    if (!gateways) return nullptr;
    const TickLock lock = networkManagers_.lockTickExecution();
    const UnifiedDevice* device = findDevice(deviceId);
    // The address is read from the device model on each call, so a gateway that came back with
    // another address is found there. A device without an address yields null, which callers treat
    // as "not reachable now".
    if (!device || !device->supportsProtocol(UnifiedDevice::KALDOR) || device->getId().getIp() == IPv4{}) return nullptr;
    // The shared pointer keeps the gateway object alive after the tick lock is released on return.
    return gateways->getDeviceShared(device->getId().getIp().toString());
}

// Returns two empty strings when the device or its record is unknown. The confirmation pass reads
// an empty version as no evidence, not as a change.
std::pair<std::string, std::string> DeviceController::currentKaldorVersions(const std::string& deviceId) const {
    const TickLock lock = networkManagers_.lockTickExecution();
    const UnifiedDevice* device = findDevice(deviceId);
    // dynamic_cast passes a null pointer through as null, so a missing record and a record of
    // another type both end in the check below.
    const auto* record =
        device ? dynamic_cast<const kaldor::KaldorDeviceInfo*>(device->getDeviceInfo(UnifiedDevice::KALDOR)) : nullptr;
    if (!record) return {};
    return {normalizeVersion(record->firmwareVersion), normalizeVersion(record->webVersion)};
}

// Has to run before the transfer starts: the versions stored here are the baseline for detecting
// an update, and handleUploadAccepted ignores a request id that is not registered.
void DeviceController::registerUploadRequest(const std::string& requestId, const ResolvedDevice& device,
                                             UploadConfirmationKind kind, bool quiet,
                                             const std::string& firmwareFileName, const std::string& webFileName) {
    UploadRequestContext context;
    context.deviceId = device.deviceId;
    if (device.unifiedDevice) {
        const TickLock lock = networkManagers_.lockTickExecution();
        // Uses the id as the model spells it, because hasActiveUploadConfirmation and
        // noteGatewayMoved compare device ids as plain strings.
        if (const UnifiedDevice* unified = findDevice(device.deviceId)) context.deviceId = unified->getIdAsString();
    }
    // A version not known at this point is stored as empty, so the first version seen later counts
    // as different from it.
    std::tie(context.firmwareVersionBefore, context.webVersionBefore) = currentKaldorVersions(context.deviceId);
    context.kind = kind;
    context.quiet = quiet;
    context.firmwareFileName = firmwareFileName;
    context.webFileName = webFileName;
    // Copied because the context is moved into the map before the session call below needs the id.
    const std::string deviceId = context.deviceId;
    {
        const std::lock_guard lock(uploadMutex_);
        uploadRequests_[requestId] = std::move(context);
    }
    trackFirmwareUpdateSession(requestId, deviceId, kind, "Uploading update to device.");
}

// Clears the request from all three maps in one step. A poll reply or an acceptance that arrives
// later finds no entry and returns without effect.
void DeviceController::unregisterUploadRequest(const std::string& requestId) {
    const std::lock_guard lock(uploadMutex_);
    uploadRequests_.erase(requestId);
    pendingUploadConfirmations_.erase(requestId);
    pendingUpgradeWebUploads_.erase(requestId);
}

// Turns an accepted transfer into a pending confirmation. An upgrade sent in halves comes through
// here twice under one request id, first for the firmware and then for the web file.
void DeviceController::handleUploadAccepted(const std::string& deviceId, DevicePropertyType type,
                                            const std::string& requestId, const std::string& commandId,
                                            kaldor::HttpResult result) {
    UploadRequestContext context;
    bool webHalf = false;
    {
        const std::lock_guard lock(uploadMutex_);
        const auto it = uploadRequests_.find(requestId);
        // An id that is empty or was not registered is ignored, as is one dropped before this
        // reply came.
        if (requestId.empty() || it == uploadRequests_.end()) return;
        context = it->second;
        if (type == DevicePropertyType::KaldorWebInterfaceUpdate && context.kind == Kind::Upgrade) {
            const auto web = pendingUpgradeWebUploads_.find(requestId);
            // The flag was set by the claim made just before the web file was sent, so it tells
            // the second half of an upgrade from any other web upload.
            webHalf = web != pendingUpgradeWebUploads_.end() && web->second.webUploadStarted;
        }
    }
    // An upgrade is narrowed to the half that was just accepted, so the pass waits for that half's
    // flag and version alone. An upload that carries both files in one keeps the kind Upgrade and
    // needs both.
    if (webHalf) {
        context.kind = Kind::Web;
    } else if (type == DevicePropertyType::KaldorFirmwareUpdate) {
        invalidateFirmwareResetState(deviceId);
        if (context.kind == Kind::Upgrade) context.kind = Kind::Firmware;
    }

    const TimePoint now = clock_();
    PendingUploadConfirmation pending;
    pending.requestId = requestId;
    pending.commandId = commandId;
    pending.deviceId = context.deviceId;
    pending.kind = context.kind;
    // The baseline comes from the registration and not from the current record, since the gateway
    // may already report the new version by now.
    pending.firmwareVersionBefore = context.firmwareVersionBefore;
    pending.webVersionBefore = context.webVersionBefore;
    pending.acceptedAt = now;
    // A timeout is treated as an acceptance, because a gateway that has begun to apply the file
    // may stop answering. Only the message differs.
    pending.stoppedResponding = result == kaldor::HttpResult::Timeout;
    pending.quiet = context.quiet;
    pending.verdictNotBefore = now + kQuietVerdictHold;
    // Due at once, so the next confirmation pass may already send the first poll.
    pending.nextPollAt = now;
    const std::string message = uploadAcceptedMessage(pending.kind, pending.stoppedResponding);
    {
        // An abort on a service thread may have dropped the request since it was read above: its session
        // already says so, and a confirmation must not start polling for it.
        const std::lock_guard lock(uploadMutex_);
        if (!uploadRequests_.contains(requestId)) return;
        pendingUploadConfirmations_[requestId] = pending;
    }
    // Requested only after the entry is in the map, so that a tick it brings on finds something to
    // confirm.
    ks::tickwake::request();
    {
        // The command's own limit ran from the start of the transfer: from here on the confirmation
        // decides, over its full window whatever the transfer took.
        const TickLock lock = networkManagers_.lockTickExecution();
        // The grace makes the command's deadline fall later than the confirmation window, so the
        // pass can give its own verdict before the command runs out.
        const auto window = kUploadConfirmationLimit + kUploadCommandGrace;
        // The request id is the fallback when no command answers to the command id, as in
        // completeUploadCommand.
        if (!commandCoordinator_.rearmDeadline(commandId, window)) (void)commandCoordinator_.rearmDeadline(requestId, window);
    }
    propertyUpdateTracker_.publishProgress(requestId, "accepted", message);
    markFirmwareUpdateAccepted(requestId, context.kind, message);
}

bool DeviceController::hasActiveUploadConfirmation(const std::string& deviceId) const {
    const std::lock_guard lock(uploadMutex_);
    for (const auto& [id, pending] : pendingUploadConfirmations_)
        if (pending.deviceId == deviceId) return true;
    // Covers the gap in an upgrade between the firmware verdict and the acceptance of the web
    // file, when no confirmation entry exists. A web file still waiting for the firmware verdict
    // is not counted here; the firmware confirmation above stands for it.
    for (const auto& [id, web] : pendingUpgradeWebUploads_)
        if (web.deviceId == deviceId && (web.awaitingWebStart || web.webUploadStarted)) return true;
    return false;
}

// Records the first move of a confirmation only. Later moves do not restart its window, so a
// gateway that keeps changing address cannot hold a confirmation open without end. One call marks
// at most one entry.
void DeviceController::noteGatewayMoved(const std::string& deviceId) {
    const TimePoint now = clock_();
    const std::lock_guard lock(uploadMutex_);
    for (auto& [id, pending] : pendingUploadConfirmations_) {
        if (pending.deviceId == deviceId && !pending.movedAt) {
            pending.movedAt = now;
            return;
        }
    }
}

size_t DeviceController::pendingUploadConfirmationCount() const {
    const std::lock_guard lock(uploadMutex_);
    return pendingUploadConfirmations_.size();
}

// --- the confirmation pass

namespace {

// A copy made under uploadMutex_, which lets the pass look up versions under the tick lock without
// holding the mutex.
struct ConfirmationSnapshot {
    DeviceController::PendingUploadConfirmation pending;
    // True for the firmware half of an upgrade whose web file has not been sent yet.
    bool webUploadPending = false;
};

// A verdict that has been reached. The pass collects these in its loop and carries them out
// afterwards, when it no longer holds uploadMutex_.
struct ConfirmationAction {
    DeviceController::PendingUploadConfirmation pending;
    CommandCheckResult verdict;
    bool webUploadPending = false;
    bool startWebUpload = false;
    bool quiet = false;
};

struct PollRequest {
    std::string requestId;
    std::string deviceId;
    Kind kind;
};

}  // namespace

// Works in three stages: copy the entries, judge each copy, then send polls and carry out
// verdicts. The entry is looked up again before it is changed, because an abort may remove it
// while the mutex is free.
void DeviceController::completePendingUploadConfirmations(TimePoint now) {
    std::vector<ConfirmationSnapshot> snapshots;
    {
        const std::lock_guard lock(uploadMutex_);
        if (pendingUploadConfirmations_.empty()) return;
        snapshots.reserve(pendingUploadConfirmations_.size());
        for (const auto& [id, pending] : pendingUploadConfirmations_) {
            bool webPending = false;
            // Only a firmware confirmation can have a web file waiting behind it; a web
            // confirmation is itself the last half.
            if (pending.kind == Kind::Firmware) {
                const auto web = pendingUpgradeWebUploads_.find(id);
                webPending = web != pendingUpgradeWebUploads_.end() && !web->second.webUploadStarted;
            }
            snapshots.push_back({pending, webPending});
        }
    }

    std::vector<PollRequest> polls;
    std::vector<ConfirmationAction> actions;
    for (const ConfirmationSnapshot& snapshot : snapshots) {
        const PendingUploadConfirmation& p = snapshot.pending;
        const bool onHold = p.quiet && now < p.verdictNotBefore;
        const auto [firmware, web] = currentKaldorVersions(p.deviceId);
        // An empty version is no proof of a change. With "V1.2" before the upload, an empty
        // version gives false and "V1.3" gives true.
        const bool firmwareChanged = !firmware.empty() && firmware != p.firmwareVersionBefore;
        const bool webChanged = !web.empty() && web != p.webVersionBefore;

        // The gateway's own flags are asked first and settle the matter. Versions count only while
        // the flags are unknown or pending.
        std::optional<CommandCheckResult> verdict;
        const std::string success = uploadConfirmationSuccessMessage(p.kind);
        if (p.lastStatus == Flag::Success) {
            if (p.kind == Kind::Firmware)
                verdict = verdictOf(CommandCheckStatus::Success, versionOrNull(firmware), nullptr, success);
            else if (p.kind == Kind::Web)
                verdict = verdictOf(CommandCheckStatus::Success, versionOrNull(web), nullptr, success);
            else
                verdict = verdictOf(CommandCheckStatus::Success, versionsObject(firmware, web), nullptr, success);
        } else if (p.lastStatus == Flag::Failure) {
            verdict = verdictOf(CommandCheckStatus::Failure, nullptr, nullptr, uploadConfirmationFailureMessage(p.kind));
        } else if (p.kind == Kind::Firmware && firmwareChanged && !snapshot.webUploadPending) {
            // Not reached while a web file is waiting. For the first half of an upgrade a new
            // version is no verdict: the success flag must come before the web upload may start.
            verdict = verdictOf(CommandCheckStatus::Success, firmware, nullptr, success);
        } else if (p.kind == Kind::Web && webChanged) {
            verdict = verdictOf(CommandCheckStatus::Success, web, nullptr, success);
        } else if (p.kind == Kind::Upgrade && firmwareChanged && webChanged) {
            verdict = verdictOf(CommandCheckStatus::Success, versionsObject(firmware, web), nullptr, success);
        } else if (p.kind == Kind::Upgrade && firmwareChanged != webChanged) {
            verdict = verdictOf(CommandCheckStatus::PartialSuccess, versionsObject(firmware, web),
                                versionsObject(p.firmwareVersionBefore, p.webVersionBefore),
                                uploadConfirmationPartialMessage(p.kind, firmwareChanged, webChanged));
        }
        // A quiet upload may still show the flags of an earlier attempt: no verdict in its first seconds.
        if (verdict && onHold) continue;

        if (!verdict) {
            // After a move the window runs from the move with its own limit, in place of the one
            // that began at acceptance. The cast to seconds gives both branches of the conditional
            // one type.
            const TimePoint start = p.movedAt.value_or(p.acceptedAt);
            const auto limit = p.movedAt ? std::chrono::duration_cast<std::chrono::seconds>(kUploadLimitAfterMove)
                                         : kUploadConfirmationLimit;
            // Running out of time is reported as partial success and not as failure, since the
            // file was accepted and the update may have worked.
            if (now - start >= limit) {
                verdict = verdictOf(CommandCheckStatus::PartialSuccess, nullptr, nullptr,
                                    snapshot.webUploadPending
                                        ? "Firmware file was accepted, but the firmware update could not be "
                                          "confirmed. Web interface upload was not started."
                                        : uploadConfirmationTimeoutMessage(p.kind));
            }
        }

        if (!verdict) {
            // A confirmation has at most one poll under way. Without the in-flight check, a slow
            // reply would let each pass add another request to the gateway.
            if (!p.pollInFlight && now >= p.nextPollAt) {
                // Asked before the mutex is taken, because gatewayOf takes the tick lock. If the
                // gateway cannot be found, nextPollAt stays as it is and the next pass tries
                // again.
                if (gatewayOf(p.deviceId)) {
                    const std::lock_guard lock(uploadMutex_);
                    const auto it = pendingUploadConfirmations_.find(p.requestId);
                    if (it != pendingUploadConfirmations_.end() && !it->second.pollInFlight) {
                        // Set before the request goes out, so that a later pass cannot send a
                        // second one. Each end of the poll that still finds the entry clears it
                        // again.
                        it->second.pollInFlight = true;
                        polls.push_back({p.requestId, p.deviceId, p.kind});
                    }
                }
            }
            continue;
        }

        const std::lock_guard lock(uploadMutex_);
        const auto it = pendingUploadConfirmations_.find(p.requestId);
        // The request was dropped while the mutex was free, so the verdict is discarded and nobody
        // is told about it.
        if (it == pendingUploadConfirmations_.end()) continue;
        ConfirmationAction action{it->second, *verdict, snapshot.webUploadPending, false, it->second.quiet};
        // The web half starts only on the success flag. If the firmware half ends by timeout or
        // failure, the web file is not sent and the request ends there.
        if (p.lastStatus == Flag::Success && snapshot.webUploadPending &&
            verdict->status == CommandCheckStatus::Success) {
            action.startWebUpload = true;
            action.webUploadPending = false;
            action.quiet = false;
        }
        // Removed before the action is carried out, so a second pass cannot complete the same
        // command twice.
        pendingUploadConfirmations_.erase(it);
        actions.push_back(std::move(action));
    }

    // Sent with the mutex free: pollUploadStatus can fail straight away, and finishPollFailure
    // then takes uploadMutex_ itself.
    for (const PollRequest& poll : polls) pollUploadStatus(poll.requestId, poll.deviceId, poll.kind);

    for (ConfirmationAction& action : actions) {
        const std::string& requestId = action.pending.requestId;
        if (action.startWebUpload) {
            bool present = false;
            {
                const std::lock_guard lock(uploadMutex_);
                const auto it = pendingUpgradeWebUploads_.find(requestId);
                if (it != pendingUpgradeWebUploads_.end()) {
                    present = true;
                    // Parks the upgrade for processPendingUpgradeWebUploads. That method picks up
                    // an entry only if this flag, the firmware result and both times are set, so
                    // they are filled in together.
                    it->second.awaitingWebStart = true;
                    it->second.deviceId = action.pending.deviceId;
                    it->second.firmwareResult = action.verdict;
                    it->second.webStartNotBefore = now + kWebStartSettle;
                    it->second.webStartDeadline = now + kWebStartDeadline;
                }
            }
            if (!present) {
                action.verdict = verdictOf(CommandCheckStatus::Failure, nullptr, nullptr,
                                           "Firmware update confirmed, but the web interface upload could not be "
                                           "started because the pending web image was missing.");
                completeUploadCommand(action.pending.commandId, requestId, action.verdict);
                {
                    // No further command will join this request, so its group is closed. The same
                    // is done below when the web file will not be sent.
                    const TickLock lock = networkManagers_.lockTickExecution();
                    commandCoordinator_.closeRequestGroup(requestId);
                }
                finishUploadSession(action.pending.deviceId, action.verdict, requestId);
                continue;
            }
            const std::string message =
                "Firmware update confirmed. Waiting for device to settle before starting web interface upload.";
            propertyUpdateTracker_.publishProgress(requestId, "accepted", message);
            // Completes the firmware command but leaves the request group open, because the web
            // upload follows under the same request id.
            completeUploadCommand(action.pending.commandId, requestId, action.verdict);
            trackFirmwareUpdateSession(requestId, action.pending.deviceId, Kind::Upgrade, message);
            continue;
        }
        completeUploadCommand(action.pending.commandId, requestId, action.verdict);
        if (action.webUploadPending) {
            const TickLock lock = networkManagers_.lockTickExecution();
            commandCoordinator_.closeRequestGroup(requestId);
        }
        if (action.quiet) endQuietUpdateRequest(requestId);
        finishUploadSession(action.pending.deviceId, action.verdict, requestId);
    }
}

// Tries the command id first and the request id only if no command was completed by it.
void DeviceController::completeUploadCommand(const std::string& commandId, const std::string& requestId,
                                             const CommandCheckResult& verdict) {
    const TickLock lock = networkManagers_.lockTickExecution();
    if (!commandCoordinator_.completeById(commandId, verdict)) commandCoordinator_.completeById(requestId, verdict);
}

void DeviceController::finishUploadSession(const std::string& deviceId, const CommandCheckResult& verdict,
                                           const std::string& requestId) {
    // The gateway may be gone by now. Only clearing its poll times depends on it; the session is
    // closed either way.
    if (const auto gateway = gatewayOf(deviceId)) {
        const TickLock lock = networkManagers_.lockTickExecution();
        networkManagers_.kaldorManager()->clearAllPollTimes(gateway->ipAddress());
    }
    // An empty verdict message is replaced by the fallback, so the session does not end without a
    // text.
    const auto text = [&verdict](const char* fallback) { return verdict.message.empty() ? fallback : verdict.message; };
    const TimePoint removal = clock_() + kSessionRemovalDelay;
    switch (verdict.status) {
        case CommandCheckStatus::Success:
            completeFirmwareUpdateSession(requestId, UpdateResult::Success, text("Update completed successfully."),
                                          removal);
            break;
        case CommandCheckStatus::PartialSuccess:
            // Partial success and timeout pass no removal time, whereas success and failure are
            // given one after kSessionRemovalDelay.
            completeFirmwareUpdateSession(requestId, UpdateResult::PartialSuccess, text("Update completed with warnings."),
                                          std::nullopt);
            break;
        case CommandCheckStatus::Failure:
            completeFirmwareUpdateSession(requestId, UpdateResult::Failure, text("Update failed."), removal);
            break;
        case CommandCheckStatus::Timeout:
            completeFirmwareUpdateSession(requestId, UpdateResult::Timeout, text("Update timed out."), std::nullopt);
            break;
        // Not a final state, so the session stays open.
        case CommandCheckStatus::KeepWaiting: break;
    }
}

// --- the poll exchange (replies on the tick thread)

void DeviceController::finishPollFailure(const std::string& requestId) {
    // Frees the confirmation for another poll after the usual spacing. A failed poll is no
    // verdict: a gateway that restarts to apply the update cannot answer for a while.
    const TimePoint next = clock_() + kUploadPollSpacing;
    const std::lock_guard lock(uploadMutex_);
    const auto it = pendingUploadConfirmations_.find(requestId);
    if (it == pendingUploadConfirmations_.end()) return;
    it->second.pollInFlight = false;
    // Forgets an earlier flag, so the next pass falls back on versions and elapsed time.
    it->second.lastStatus = Flag::Unknown;
    it->second.nextPollAt = next;
}

void DeviceController::pollUploadStatus(const std::string& requestId, const std::string& deviceId,
                                        UploadConfirmationKind kind) {
    const auto gateway = gatewayOf(deviceId);
    if (!gateway) {
        finishPollFailure(requestId);
        return;
    }
    // The replies may arrive after the controller is gone. Each callback first checks this shared
    // flag and touches no member unless it still exists and is true.
    std::weak_ptr<std::atomic<bool>> alive = alive_;
    // The upload page is requested only after this page was answered. Its body is ignored; only
    // the result counts.
    gateway->getUpdateTipsHtml([this, alive, requestId, deviceId, kind](kaldor::HttpResult result,
                                                                                     const std::string&) {
        const auto flag = alive.lock();
        if (!flag || !flag->load()) return;
        if (result != kaldor::HttpResult::Success) {
            finishPollFailure(requestId);
            return;
        }
        // Looked up again because the gateway may have moved or vanished while the first request
        // was under way.
        const auto again = gatewayOf(deviceId);
        if (!again) {
            finishPollFailure(requestId);
            return;
        }
        again->getUploadInfoHtml([this, alive, requestId, kind](kaldor::HttpResult infoResult,
                                                                              const std::string& body) {
            // The second reply comes later still, so the check made in the first callback no
            // longer vouches for the controller.
            const auto stillAlive = alive.lock();
            if (!stillAlive || !stillAlive->load()) return;
            // A failed request counts as Unknown and not as Failure, which is kept for a gateway
            // that itself reports a failed upload.
            const Flag parsed =
                infoResult == kaldor::HttpResult::Success ? parseUploadStatusFlag(body, kind) : Flag::Unknown;
            const TimePoint next = clock_() + kUploadPollSpacing;
            const std::lock_guard lock(uploadMutex_);
            const auto it = pendingUploadConfirmations_.find(requestId);
            if (it == pendingUploadConfirmations_.end()) return;
            NXLogging::logPlain(NXLogging::LogLevel::info, "Firmware upload status poll requestId=" + requestId +
                                                    " kind=" + firmwareUpdateKindToString(kind) +
                                                    " httpResult=" + std::to_string(static_cast<int>(infoResult)) +
                                                    " parsed=" + uploadStatusFlagToString(parsed) + " body='" +
                                                    body.substr(0, 512) + "'");
            // Only stores what was read. The verdict is left to the next confirmation pass, so
            // commands and sessions are completed in one place.
            it->second.lastStatus = parsed;
            it->second.pollInFlight = false;
            it->second.nextPollAt = next;
        });
    });
}

// --- the web half of an upgrade

void DeviceController::processPendingUpgradeWebUploads(TimePoint now) {
    // A copy of the waiting entry, so that the gateway lookup and the upload can run without
    // uploadMutex_.
    struct Attempt {
        std::string requestId;
        std::string deviceId;
        PendingUpgradeWebUpload web;
    };
    std::vector<Attempt> attempts;
    {
        const std::lock_guard lock(uploadMutex_);
        for (const auto& [id, web] : pendingUpgradeWebUploads_) {
            // All of these must be set: the two times are dereferenced below without another
            // check.
            if (web.awaitingWebStart && !web.webUploadStarted && web.firmwareResult && web.webStartNotBefore &&
                web.webStartDeadline)
                attempts.push_back({id, web.deviceId, web});
        }
    }
    for (const Attempt& attempt : attempts) {
        // Before the settle time nothing happens. After it, the upload starts as soon as the
        // gateway is found, and only if it is missing at the deadline does the upgrade fail. A
        // gateway that is back exactly at the deadline still gets its file, because that case is
        // tested first.
        if (now < *attempt.web.webStartNotBefore) continue;
        const auto gateway = gatewayOf(attempt.deviceId);
        // Checks the live entry again and changes its state in one locked step, so an upgrade that
        // was dropped or already started since the copy was made is left alone. Pass true to start
        // the web half and false to give it up.
        const auto claim = [&](bool start) {
            const std::lock_guard lock(uploadMutex_);
            const auto it = pendingUpgradeWebUploads_.find(attempt.requestId);
            if (it == pendingUpgradeWebUploads_.end() || !it->second.awaitingWebStart || it->second.webUploadStarted)
                return false;
            it->second.webUploadStarted = start;
            it->second.awaitingWebStart = false;
            it->second.webStartNotBefore.reset();
            it->second.webStartDeadline.reset();
            it->second.firmwareResult.reset();
            return true;
        };
        if (gateway) {
            // Claimed before the file is sent, because handleUploadAccepted recognises the web
            // half by webUploadStarted.
            if (!claim(true)) continue;
            const std::string message = "Firmware update confirmed. Starting web interface upload.";
            propertyUpdateTracker_.publishProgress(attempt.requestId, "accepted", message);
            trackFirmwareUpdateSession(attempt.requestId, attempt.deviceId, Kind::Upgrade, message);
            // Begins as unsupported, so a missing runner or a device that no longer resolves to a
            // gateway ends in the failure below.
            CommandResult started = device_controller_detail::unsupported();
            {
                const TickLock lock = networkManagers_.lockTickExecution();
                const ResolvedDevice fresh = resolve(attempt.deviceId, false);
                if (kaldorRunner_ && fresh.kaldorDevice) {
                    // A stored file is preferred over an image in memory. If there is neither, an
                    // empty image goes to the runner, and its result decides.
                    started = attempt.web.webFile
                                  ? kaldorRunner_->uploadWebInterface(fresh, attempt.web.webFile, attempt.requestId)
                                  : kaldorRunner_->uploadWebInterface(
                                        fresh, attempt.web.webImage ? *attempt.web.webImage : Bytes{},
                                        attempt.web.webFileName, attempt.requestId);
                }
            }
            // No acceptance will follow an upload that did not start, so the session has to be
            // ended here.
            if (!started) {
                completeFirmwareUpdateSession(attempt.requestId, UpdateResult::Failure,
                                              "Firmware update confirmed, but the web interface upload could not be "
                                              "started at the device's current address.",
                                              std::nullopt);
            }
            // The web upload is the last command of an upgrade, so the group is closed whether or
            // not it started.
            const TickLock lock = networkManagers_.lockTickExecution();
            commandCoordinator_.closeRequestGroup(attempt.requestId);
        } else if (now >= *attempt.web.webStartDeadline) {
            // Giving up needs the claim as well; otherwise a request dropped in the meantime would
            // still be reported as failed.
            if (!claim(false)) continue;
            completeFirmwareUpdateSession(attempt.requestId, UpdateResult::Failure,
                                          "Firmware update confirmed, but the web interface upload could not be "
                                          "started because the device did not reappear at a reachable address in "
                                          "time.",
                                          std::nullopt);
            const TickLock lock = networkManagers_.lockTickExecution();
            commandCoordinator_.closeRequestGroup(attempt.requestId);
        }
    }
}
