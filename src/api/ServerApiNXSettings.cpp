// The server service's settings patch and host-interface switch.
#include "api/ServerApiNXInternal.h"

namespace {

// "server"."protocols"."signet" of a document when it is an object.
const json* signetObject(const json& document) {
    return ks::settings::findProtocolSettings(document, UnifiedDevice::Protocol::SIGNET);
}

// Looks at the Sig-Net object itself and at each entry of its "keySets". The presence of the
// member is enough, whatever its value, so null counts as well.
bool hasCredentialReference(const json& signet) {
    if (signet.contains("credentialReference")) return true;
    auto keySets = signet.find("keySets");
    if (keySets == signet.end() || !keySets->is_array()) return false;
    for (const json& keySet : *keySets) {
        if (keySet.is_object() && keySet.contains("credentialReference")) return true;
    }
    return false;
}

// Answered as a refusal (the unsafe credential folder is the operator's to mend, and clients show this
// sentence as it is).
constexpr const char* kSignetCredentialFailure = "KorvSet could not securely save the Sig-Net keys. Please try again.";

// In seconds: ten seconds, one minute, a quarter of an hour and half an hour.
bool isValidPollingInterval(std::int64_t seconds) {
    return seconds == 10 || seconds == 60 || seconds == 900 || seconds == 1800;
}

// Names the member and the values it takes: a client shows the sentence as it is.
constexpr const char* kInvalidPollingInterval =
    "Invalid sensor polling interval: server.sensorPolling.intervalSeconds must be 10, 60, 900 or 1800";

// A value that is no whole number gives false instead of throwing, so callers can raise their own
// refusal.
bool isValidPollingIntervalValue(const json& value) {
    const auto whole = ks::json::wholeNumberIn(value, INT64_MIN, INT64_MAX);
    return whole && isValidPollingInterval(*whole);
}

// An interval the patch stores is checked whatever the mode: one stored under "on_demand" would refuse
// the later switch to "interval" for a value nobody is changing then. A null removes it.
void checkPatchedPollingInterval(const json& patch) {
    // Each early return means that the patch does not touch the interval. Whatever is stored
    // already is judged later by sensorPollingOf.
    const auto server = patch.find("server");
    if (server == patch.end() || !server->is_object()) return;
    const auto polling = server->find("sensorPolling");
    if (polling == server->end() || !polling->is_object()) return;
    const auto interval = polling->find("intervalSeconds");
    if (interval == polling->end() || interval->is_null() || isValidPollingIntervalValue(*interval)) return;
    NXLOG_WARNING().status(Status::rejected).message("Invalid sensor polling interval");
    throw ks::settings::SettingsRefusedError(kInvalidPollingInterval);
}

// What the managers are told about sensor polling. It is worked out before the save and applied
// after it.
struct SensorPollingPlan {
    // Empty means polling on demand only.
    std::optional<std::chrono::seconds> interval;
    bool allowPassive = false;
};

// The sensor polling of a merged document; throws `kInvalidPollingInterval`.
SensorPollingPlan sensorPollingOf(const json& document) {
    SensorPollingPlan plan;
    const json* polling = nullptr;
    if (auto server = document.find("server"); server != document.end() && server->is_object()) {
        if (auto it = server->find("sensorPolling"); it != server->end() && it->is_object()) polling = &*it;
    }
    // Without a "sensorPolling" object the plan keeps its defaults: on demand, and no passive
    // transport.
    if (polling == nullptr) return plan;
    // Also the mode if the member is missing or is not text.
    std::string mode = "on_demand";
    if (auto it = polling->find("mode"); it != polling->end() && it->is_string()) mode = it->get<std::string>();
    // Both spellings mean on demand, and any other text selects the interval. {"mode": "interval"}
    // alone gives 60 seconds, with "intervalSeconds": 900 it gives 900, and with 30 it is refused.
    if (mode != "on_demand" && mode != "onDemand") {
        std::int64_t seconds = 60;
        if (auto it = polling->find("intervalSeconds"); it != polling->end()) {
            if (!isValidPollingIntervalValue(*it)) throw ks::settings::SettingsRefusedError(kInvalidPollingInterval);
            seconds = *ks::json::wholeNumberIn(*it, INT64_MIN, INT64_MAX);
        }
        plan.interval = std::chrono::seconds(seconds);
    }
    // Read in either mode, so it takes effect without an interval too.
    if (auto it = polling->find("allowPassiveTransport"); it != polling->end() && it->is_boolean()) plan.allowPassive = it->get<bool>();
    return plan;
}

} // namespace

// ----------------------------------------------------------------------------------------------------
// Interfaces

MessageStatusResponse ServerApiNX::serverInterfacesIndexEnabledPut(int index, const NetworkInterfaceSetEnabledRequest& body) {
    // Tested first because the index is cast to an unsigned type below, where -1 would become
    // 4294967295. The rest of the method finds the interface's name, stores the new list of
    // disabled names and only then applies it to the running links.
    if (index < 0) throw std::runtime_error(ks::core::kInterfaceIndexNegative);
    // The links read below belong to the running runtime: held until the reply.
    const std::shared_ptr<void> runtimeHold = acquireRuntimeScope ? acquireRuntimeScope() : nullptr;
    ks::logging::RequestScope scope("api.server.network_interface.update", std::nullopt, "", currentSessionId());
    const bool enabled = body.isEnabled();
    NXLOG_INFO()
        .status(Status::requested)
        .kv("interface.index", index)
        .kv("interface.enabled", enabled)
        .message("Network interface enable/disable requested");

    std::string name;
    bool found = false;
    for (NXNetworkLinkInterface* link : linkManager_.snapshotNetworkLinks()) {
        // Gives null for a link of another kind, which has no host interface index to compare and
        // is passed over.
        auto* host = dynamic_cast<NXX86NetworkLink*>(link);
        if (host != nullptr && host->getInterfaceIndex() == static_cast<std::uint32_t>(index)) {
            name = host->getInterfaceName();
            found = true;
            break;
        }
    }
    if (!found) {
        NXLOG_WARNING().status(Status::failed).kv("interface.index", index).message("Network interface not found");
        throw ks::core::NetworkInterfaceNotFoundError("Network interface not found");
    }
    // Settled before the document is touched, so no list is saved that this link manager could not
    // take over.
    auto* persistence = dynamic_cast<NXNetworkLinkPersistenceInterface*>(&linkManager_);
    if (persistence == nullptr) {
        NXLOG_ERROR().status(Status::failed).message("Network link manager does not support persistence");
        throw std::runtime_error("Network link manager does not support persistence");
    }

    std::vector<std::string> disabled;
    {
        // Covers loading, changing and saving as one step. serverSettingsPost takes the same
        // mutex, so neither can overwrite what the other has just stored.
        std::lock_guard documentLock(ks::settings::settingsDocumentMutex());
        json document;
        if (!loadKorvsetSettings(document)) {
            NXLOG_ERROR().status(Status::failed).message("Failed to load existing settings");
            throw std::runtime_error("Failed to load existing settings");
        }
        std::vector<std::string> current;
        // The list to start from is chosen by rank: the pending names if there are any, else the
        // stored ones, else those the link manager holds now. With "eth1" stored and "eth2"
        // pending, only "eth2" counts.
        if (ks::settings::hasConfiguredInterfaceNames(document, ks::settings::kDisabledInterfaceNames)) {
            current = ks::settings::readConfiguredInterfaceNames(document, ks::settings::kDisabledInterfaceNames);
        } else {
            current = persistence->getDisabledInterfaceNames();
        }
        if (ks::settings::hasConfiguredInterfaceNames(document, ks::settings::kPendingDisabledInterfaceNames)) {
            current = ks::settings::readConfiguredInterfaceNames(document, ks::settings::kPendingDisabledInterfaceNames);
        }
        // The set drops duplicates, and repeating a request changes nothing: enabling a name that
        // is not listed, or disabling one that is, leaves the list as it was.
        std::set<std::string> names(current.begin(), current.end());
        if (enabled) names.erase(name);
        else names.insert(name);
        ks::settings::writeConfiguredInterfaceNames(document, ks::settings::kDisabledInterfaceNames, {names.begin(), names.end()});
        // The pending names went into the list just written. Left in place, they would outrank it
        // at the next call and undo this change.
        document["server"]["networkInterfaces"].erase(ks::settings::kPendingDisabledInterfaceNames);
        if (!saveKorvsetSettings(document)) {
            NXLOG_ERROR().status(Status::failed).message("Failed to persist network interface state");
            throw std::runtime_error("Failed to persist network interface state");
        }
        // Read back from the saved document, so the running links get exactly what a later read of
        // the settings would give.
        disabled = ks::settings::readConfiguredInterfaceNames(document, ks::settings::kDisabledInterfaceNames);
    }
    // Reached only after a successful save: if storing fails, the running interfaces keep their
    // state.
    persistence->loadDisabledInterfaceNames(disabled);
    // Discovery starts again, now with the changed set of interfaces.
    managers_.startDiscoveryWindow(std::chrono::seconds(40), false);
    if (managers_.isKaldorEnabled()) managers_.refreshKaldorDevices("");
    // Built up in steps because the interface name is added only when there is one.
    auto line = NXLogging::LogBuilder(__FILE__, __func__, __LINE__);
    line.level(NXLogging::LogLevel::info).status(Status::succeeded).kv("interface.index", index);
    if (!name.empty()) line.kv("interface.name", name);
    line.kv("interface.enabled", enabled).message("Applied network interface change and restarted discovery");
    return reply("ok", "Network interface change applied.");
}

// ----------------------------------------------------------------------------------------------------
// Settings patch

MessageStatusResponse ServerApiNX::serverSettingsPost(std::map<std::string, json> patchMap) {
    // Goes through four stages: checks of the patch alone, merge and save under the document
    // mutex, clean-up of replaced credentials, and applying the result to the running managers. A
    // refusal can come only before the save; from then on the reply is "ok", whether or not a
    // runtime is there to be reconfigured.
    ks::logging::RequestScope scope("api.server.settings.update", std::nullopt, "", currentSessionId());
    NXLOG_INFO().status(Status::requested).kv("keys", static_cast<long long>(patchMap.size())).message("Settings update requested");
    // The map was passed by value, so its values can be moved out instead of leaving a second copy
    // of them behind.
    json patch = json::object();
    for (auto& [key, value] : patchMap) patch[key] = std::move(value);
    json merged;
    // Key text of the request (a K0, a passphrase) is overwritten before its memory is freed.
    struct WipeSecrets {
        json& patch;
        json& merged;
        // Runs on each way out, exceptions included. The object is declared after patch and merged
        // and is therefore destroyed before them, while both references are still valid.
        ~WipeSecrets() {
            ks::settings::wipeSignetSecrets(patch);
            ks::settings::wipeSignetSecrets(merged);
        }
    } wipeSecrets{patch, merged};

    // Checks of the patch alone come first: nothing is loaded or stored for a refused patch.
    const json* patchSignet = signetObject(patch);
    // patchSignet points into patch and is used again far below, so patch must not be modified in
    // between.
    if (patchSignet != nullptr && hasCredentialReference(*patchSignet)) {
        NXLOG_WARNING().status(Status::rejected).message("Sig-Net credential references are internal");
        throw ks::settings::SettingsRefusedError("These Sig-Net key settings cannot be changed manually.");
    }
    checkPatchedPollingInterval(patch);
    // Either form of the root key counts, by its presence alone.
    const bool patchHasK0 = patchSignet != nullptr && (patchSignet->contains("k0Hex") || patchSignet->contains("k0Passphrase"));
    if (patchHasK0 && signetCredentialStore == nullptr) {
        // Never store a root key in the clear.
        NXLOG_ERROR().status(Status::rejected).errorMessage("no credential store").message("Failed to protect Sig-Net credentials");
        throw ks::settings::SettingsRefusedError(kSignetCredentialFailure);
    }

    // Declared outside the locked block because the steps after the save still need them.
    SensorPollingPlan polling;
    std::vector<std::string> removedKeySets;
    std::uint64_t generation = 0;
    // Collects the credential changes while the document is prepared. They are committed only once
    // the document that refers to them has been saved.
    ks::settings::SignetCredentialUpdate credentials(signetCredentialStore);
    {
        std::lock_guard documentLock(ks::settings::settingsDocumentMutex());
        json current;
        if (!loadKorvsetSettings(current)) {
            NXLOG_ERROR().status(Status::failed).message("Failed to load existing settings");
            throw std::runtime_error("Failed to load existing settings");
        }
        // The document as it was stored, copied before the first change. Key sets, credentials and
        // removals are all worked out by comparing the merged document with it.
        const json previous = current;
        const std::string now = ks::auth::isoTimestamp(nowSeconds());
        // Notes when the root key was last set. operator[] creates the levels that are missing, so
        // a document without Sig-Net settings works as well.
        if (patchHasK0) current["server"]["protocols"]["signet"]["k0SetAt"] = now;
        if (const json* currentSignet = signetObject(current); patchSignet != nullptr && currentSignet != nullptr) {
            const std::string wanted = patchSignet->value("securityMode", std::string());
            // A stored mode that is missing or not text counts as secure, so a patch to "secure"
            // does not start a new session then.
            std::string had = "secure";
            if (auto it = currentSignet->find("securityMode"); it != currentSignet->end() && it->is_string()) had = it->get<std::string>();
            // Only the step from open to secure takes a new session id: with 7 stored it becomes
            // 8. Sending "secure" again leaves it at 8.
            if (wanted == "secure" && had == "open") {
                const std::uint64_t sessionId = ks::settings::extractProtocolUintField(
                    current, UnifiedDevice::Protocol::SIGNET, ks::settings::kManagerSessionId, 0);
                // The id has to fit 32 bits. 4294967294 can still be raised once; at 4294967295
                // the patch is refused instead of wrapping round to 0.
                if (sessionId >= 4294967295ull) throw ks::settings::SettingsRefusedError("Sig-Net manager session ID is exhausted");
                current["server"]["protocols"]["signet"]["managerSessionId"] = sessionId + 1;
            }
        }
        // The manager session id is the server's: a patch that carried one (an old value, null, a bad one)
        // would start a session every node remembers as older and refuses as a replay.
        std::optional<json> storedSessionId;
        // Read after the possible increase and before the merge, so it holds the id that has to
        // survive the patch.
        if (const json* currentSignet = signetObject(current)) {
            if (auto it = currentSignet->find(ks::settings::kManagerSessionId); it != currentSignet->end()) storedSessionId = *it;
        }
        // A JSON merge patch: objects merge member by member, null removes a member, and an array
        // replaces the stored one entirely. That last rule is why the key sets need the extra step
        // below.
        current.merge_patch(patch);
        merged = std::move(current);
        // A "keySets" list in a patch merges by id: a stored set it leaves out stays, with its envelope;
        // only "deleteKeySetId" removes one.
        ks::settings::keepStoredSignetKeySets(previous, patch, merged);
        // Stored, a value the live record cannot read would fail every later snapshot of the network.
        if (auto unreadable = ks::settings::unreadableSetting(merged)) {
            NXLOG_WARNING().status(Status::rejected).errorMessage(*unreadable).message("Settings patch refused");
            throw ks::settings::SettingsRefusedError(*unreadable);
        }
        // Puts the server's own id back over the patched one: with 8 stored, a patch that says 3
        // or null still ends at 8. If none was stored, the patched one is removed.
        if (patchSignet != nullptr && patchSignet->contains(ks::settings::kManagerSessionId)) {
            if (auto it = merged.find("server"); it != merged.end() && signetObject(merged) != nullptr) {
                json& mergedSignet = (*it)["protocols"]["signet"];
                if (storedSessionId) mergedSignet[ks::settings::kManagerSessionId] = *storedSessionId;
                else mergedSignet.erase(ks::settings::kManagerSessionId);
            }
        }
        // This member is never stored, whether it came with the patch or from an older document.
        if (auto client = merged.find("client"); client != merged.end() && client->is_object()) client->erase("panEnabled");
        try {
            ks::settings::normalizeSignetDiscoverySettings(merged);
        } catch (const std::exception& e) {
            // Its messages say which Sig-Net value is not valid.
            throw ks::settings::SettingsRefusedError(e.what());
        }
        // Without a store there is nothing to prepare, and a patch with a root key has already
        // been refused above.
        if (signetCredentialStore != nullptr) {
            std::string error;
            // Done before the save, so a key that cannot be protected stops the patch while the
            // stored document is still unchanged.
            if (!ks::settings::prepareSignetCredentialUpdate(previous, merged, signetCredentialStore, credentials, error)) {
                NXLOG_ERROR().errorMessage(error).message("Failed to protect Sig-Net credentials");
                // A damaged store gets its own sentence, since trying again, as the general one
                // suggests, would not mend it.
                throw ks::settings::SettingsRefusedError(credentials.storeDamaged ? ks::settings::kSignetKeyStoreDamaged
                                                                                 : kSignetCredentialFailure);
            }
        }
        // Checked before the save: a refused interval stores nothing.
        polling = sensorPollingOf(merged);
        if (!saveKorvsetSettings(merged)) {
            NXLOG_ERROR().status(Status::failed).message("Failed to save settings");
            throw std::runtime_error("Failed to save settings");
        }
        // A key set counts as removed if it was stored before and is not in the merged document.
        removedKeySets = ks::settings::removedSignetKeySetIds(previous, merged);
        // Raised while the document mutex is held, so the numbers follow the order of the saves.
        generation = ++settingsGeneration_;
    }
    // commit returns the old credentials that are still to be cleaned up. They are only logged:
    // the settings are stored, and the request does not fail over them.
    for (const std::string& reference : credentials.commit()) {
        NXLOG_WARNING().kv("credentialReference", reference).message("Obsolete Sig-Net credential requires cleanup");
    }
    std::string saved = "Settings saved";
    for (std::size_t i = 0; i < removedKeySets.size(); ++i) {
        NXLOG_INFO().kv("keySetId", removedKeySets[i]).message("Sig-Net key set removed");
        // The first id brings the heading, in the singular or plural, and later ones a comma. Ids
        // a and b give "Settings saved. Removed Sig-Net key sets: a, b".
        saved += (i == 0 ? removedKeySets.size() == 1 ? ". Removed Sig-Net key set: " : ". Removed Sig-Net key sets: " : ", ");
        saved += removedKeySets[i];
    }

    // The running rig runtime is reconfigured while it is held; with none running, the next start applies
    // the stored document.
    std::shared_ptr<void> runtime;
    // Without the callback the settings are applied directly. With it, a null result means that no
    // runtime is running, and the request ends here with the settings stored.
    if (acquireRuntimeScope) {
        runtime = acquireRuntimeScope();
        if (!runtime) {
            NXLOG_INFO().status(Status::succeeded).message("Settings saved");
            return reply("ok", saved);
        }
    }
    // One patch applies at a time, and only a document no newer one has replaced: concurrent patches end
    // with the running configuration of the last stored document.
    std::lock_guard applyLock(settingsApplyMutex_);
    // Say patch A saved as 5 and patch B as 6, and B gets here first. A then finds 5 < 6 and
    // leaves. Nothing of A is lost, since B loaded the document after A had saved it.
    if (generation < appliedSettingsGeneration_) {
        NXLOG_INFO().status(Status::succeeded).message("Settings saved");
        return reply("ok", saved);
    }
    appliedSettingsGeneration_ = generation;
    // Sig-Net is not in this list because its mode may have to be lowered first.
    for (UnifiedDevice::Protocol protocol : {UnifiedDevice::Protocol::ARTNET, UnifiedDevice::Protocol::RDM,
                                             UnifiedDevice::Protocol::LLRP, UnifiedDevice::Protocol::KALDOR}) {
        managers_.setProtocolMode(protocol, ks::settings::extractProtocolMode(merged, protocol, ProtocolMode::Active));
    }
    ProtocolMode signetMode = ks::settings::extractProtocolMode(merged, UnifiedDevice::Protocol::SIGNET, ProtocolMode::Active);
    // If Sig-Net is enabled but its discovery cannot run with these settings and credentials, it
    // falls back to Passive. Disabled stays Disabled. The stored document keeps the mode the user
    // chose.
    if (signetMode != ProtocolMode::Disabled && !ks::settings::signetDiscoveryCanRun(merged, signetCredentialStore)) {
        signetMode = ProtocolMode::Passive;
    }
    managers_.setProtocolMode(UnifiedDevice::Protocol::SIGNET, signetMode);
    // An empty interval is passed on too, which ends a polling interval set by an earlier patch.
    managers_.setSensorValuePollingInterval(polling.interval);
    managers_.setSensorPollingAllowedInPassiveTransport(polling.allowPassive);
    // If no configuration can be derived, the managers are not given a new one.
    if (auto config = ks::settings::extractSignetDiscoveryConfig(merged, signetCredentialStore)) {
        managers_.configureSignetDiscovery(*config);
    }
    // A document without the list leaves the link manager's disabled names alone, while an empty
    // list enables all interfaces.
    if (ks::settings::hasConfiguredInterfaceNames(merged, ks::settings::kDisabledInterfaceNames)) {
        // A link manager without persistence is passed over here, whereas
        // serverInterfacesIndexEnabledPut fails: there the switch is the whole request, here it is
        // one setting of many.
        if (auto* persistence = dynamic_cast<NXNetworkLinkPersistenceInterface*>(&linkManager_)) {
            persistence->loadDisabledInterfaceNames(
                ks::settings::readConfiguredInterfaceNames(merged, ks::settings::kDisabledInterfaceNames));
        }
    }
    NXLOG_INFO().status(Status::succeeded).message("Settings saved");
    return reply("ok", saved);
}
