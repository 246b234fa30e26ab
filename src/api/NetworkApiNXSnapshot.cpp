// The live snapshot builder: the summaries kept from build to build and the pool their lists are written
// over, the structure check, the groups resolved to the current devices, and the record's metadata.
#include "api/NetworkApiNXInternal.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "api/StoredSettingsCheck.h"
#include "db/ClientSettings.h"
#include "devicemodel/SettingsDocument.h"
#include "catalogue/UIDeviceFactory.h"
#include "controllers/INetworkController.h"
#include "db/GroupRepository.h"
#include "db/SettingsRepository.h"
#include "devicemodel/ExternalControllerMonitor.h"
#include "devicemodel/INetworkManagers.h"
#include "foundation/NXConfig.h"
#include "foundation/RequestScope.h"
#include "foundation/SessionContext.h"
#include "rest/UIDevice.h"
#include "rest/model/DeviceGroup.h"
#include "rest/model/DeviceSummary.h"
#include "rest/model/HostNetworkInterface.h"
#include "rest/model/LiveData.h"
#include "rest/model/ServerStatus.h"
#include "signet/SettingsSupport.h"

using org::openapitools::server::model::HostNetworkInterface;
using org::openapitools::server::model::NodeType;
using org::openapitools::server::model::Port;
using org::openapitools::server::model::ProtocolColor;
using org::openapitools::server::model::ProtocolStatus;
using network_api_detail::LiveDataLists;
using network_api_detail::monitoredRecord;
using network_api_detail::toServerStatus;

namespace {

// A sighting of another controller as a read-only device entry.
json sightingEntry(const char* idPrefix, const char* protocol, const char* genericName, const std::string& address,
                   bool own) {
    json entry = json::object();
    entry["id"] = std::string(idPrefix) + "-" + address;
    entry["deviceName"] = own ? "KorvSet Controller" : genericName;
    entry["ipAddress"] = address;
    entry["modelDescription"] = own ? "KorvSet Monitor" : "";
    entry["modelId"] = own ? "korvset" : "";
    entry["manufacturerLabel"] = own ? "Nolvar GmbH" : "";
    entry["softwareLabel"] = own ? "KorvSet" : "";
    entry["nodeType"] = "ExternalController";
    entry["protocols"] = json::array({json{{"protocol", protocol}, {"connectionState", "connected"}}});
    for (const char* key : {"rdmUid", "artnetLongName", "rdmDeviceLabel", "subnetMask", "macAddress", "dmxPersonalityLabel"}) {
        entry[key] = "";
    }
    for (const char* key : {"dmxUniverse", "position", "dmxPersonalityIndex"}) entry[key] = 0;
    for (const char* key : {"dhcpCapable", "identifying", "isKaldor", "wrongSubnet"}) entry[key] = false;
    entry["readOnly"] = true;
    entry["ipConfig"] = "dhcp";
    entry["connectionStatus"] = "connected";
    entry["ports"] = json::array();
    entry["networkInterfaces"] = json::array();
    entry["updates"] = json::array();
    entry["lastSeen"] = "1970-01-01T00:00:00.000Z";
    entry["lastPolled"] = "1970-01-01T00:00:00.000Z";
    return entry;
}

json protocolStatusJson(bool active, std::int64_t lastSeenMsAgo, std::vector<std::string> sourceIps) {
    return json{{"active", active}, {"lastSeenMsAgo", std::max<std::int64_t>(lastSeenMsAgo, 0)}, {"sourceIps", std::move(sourceIps)}};
}

} // namespace

// Each entry read into its record as soon as it is built: one device's JSON at a time stays in the
// cache and its memory is reused by the next, instead of a tree of every device read at the end.

// A summary's times without the copies its getters return.
struct SummaryTimes : DeviceSummary {
    static const std::string& lastSeen(const DeviceSummary& summary) { return summary.*(&SummaryTimes::m_LastSeen); }
    static const std::string& lastPolled(const DeviceSummary& summary) { return summary.*(&SummaryTimes::m_LastPolled); }
    static const std::vector<ProtocolStatus>& protocols(const DeviceSummary& summary) {
        return summary.*(&SummaryTimes::m_Protocols);
    }
};

class NetworkApiNX::SummaryFill {
public:
    using Tag = SummaryTags::Tag;
    // `tags` belong to the records of `list` (any that do not are taken as none).
    SummaryFill(std::vector<DeviceSummary>& list, std::vector<Tag>& tags) : list_(list), tags_(tags) {
        if (tags_.size() != list_.size()) tags_.assign(list_.size(), Tag{});
    }
    // Appends `summary`, written from the kept summary `tag` names (0s: from none): written over the next
    // kept record (its times only when that record was written from the same revision, its times and
    // protocols when from the same whole build), or added after the last.
    void put(const DeviceSummary& summary, Tag tag = {}) {
        if (used_ < list_.size()) {
            DeviceSummary& record = list_[used_];
            const Tag was = tags_[used_];
            if (tag.revision != 0 && was.revision == tag.revision) {
                record.setLastSeen(SummaryTimes::lastSeen(summary));
                record.setLastPolled(SummaryTimes::lastPolled(summary));
            } else if (tag.built != 0 && was.built == tag.built) {
                record.setLastSeen(SummaryTimes::lastSeen(summary));
                record.setLastPolled(SummaryTimes::lastPolled(summary));
                record.setProtocols(SummaryTimes::protocols(summary));
            } else {
                record = summary;
                ++whole_;
            }
            tags_[used_] = tag;
        } else {
            list_.push_back(summary);
            tags_.push_back(tag);
            ++whole_;
        }
        ++used_;
    }
    std::size_t size() const { return used_; }
    // How many records were written whole (copied from their summary, not patched).
    std::size_t wholeWrites() const { return whole_; }
    // Drops the kept records left over.
    void finish() {
        list_.erase(list_.begin() + std::ptrdiff_t(used_), list_.end());
        tags_.resize(used_);
    }

private:
    std::vector<DeviceSummary>& list_;
    std::vector<Tag>& tags_;
    std::size_t used_ = 0;
    std::size_t whole_ = 0;
};

namespace {

const UIDevice& deviceOf(const UIDevice& device) { return device; }
const UIDevice& deviceOf(const std::shared_ptr<const UIDevice>& device) { return *device; }

// A port's target without the copy its getter returns.
struct PortTarget : Port {
    static const std::string& of(const Port& port) { return port.*(&PortTarget::m_Target); }
};

// Runs on every refresh pass: the ids are looked up as views of the devices' own texts.
template <class List>
bool validateStructure(const List& devices) {
    std::unordered_set<std::string_view> ids;
    ids.reserve(devices.size());
    for (const auto& entry : devices) {
        const std::string& id = deviceOf(entry).idView();
        if (id.empty()) return false;
        ids.insert(id);
    }
    for (const auto& entry : devices) {
        for (const auto& port : deviceOf(entry).portsView()) {
            const std::string& target = PortTarget::of(port);
            if (!target.empty() && !ids.contains(target)) return false;
        }
    }
    return true;
}

} // namespace

bool validateNetworkStructure(const std::vector<UIDevice>& devices) { return validateStructure(devices); }

bool validateNetworkStructure(const std::vector<std::shared_ptr<const UIDevice>>& devices) {
    return validateStructure(devices);
}

json deviceSummaryJson(const UIDevice& device) {
    json summary = device.toSummaryJson();
    if (device.stableId.empty()) {
        if (auto canonical = ks::network::canonicalStableId(device)) summary["stableId"] = *canonical;
    }
    return summary;
}

std::shared_ptr<const LiveDataResponse> NetworkApiNX::refreshLiveData(const ObservedDmxUniverseMonitor::Snapshot& observed,
                                                                     MonitoredVersions* versions) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(cacheMutex_);
        generation = cacheGeneration_;
    }
    std::string signature = observedDmxSignature(observed);
    // Built in place: the generated records have no move, a returned record would be copied once more.
    const std::shared_ptr<SummaryPool::Built> built = SummaryPool::make(summaryPool_);
    buildNetworkLiveData(built->response, versions, &built->tags);
    std::shared_ptr<const LiveDataResponse> response(built, &built->response);
    {
        std::lock_guard lock(cacheMutex_);
        if (generation == cacheGeneration_) {
            cachedResponse_ = response;
            cachedText_.reset();
            cachedSlot_.reset();
            cachedPush_ = LivePushTexts();
            cacheKey_ = std::move(signature);
        }
    }
    return response;
}

// ----------------------------------------------------------------------------------------------------
// Snapshot

std::uint64_t NetworkApiNX::summarize(const DevicePtrs& list, bool connectedList, SummaryFill& out) {
    std::lock_guard lock(summariesMutex_);
    if (!keptSummaries_) keptSummaries_ = std::make_unique<KeptSummaries>();
    KeptSummaries::List& keptList = connectedList ? keptSummaries_->connected : keptSummaries_->disconnected;
    auto& kept = keptList.entries;
    // A pass stamps every device it sees with the pass time, and the protocols of a device that answered
    // since with the time they were last seen: those texts are copied as they are into the summary, so a
    // device that differs in nothing else keeps its summary.
    enum class Difference { Times, ProtocolTimesToo, More };
    const auto difference = [](const std::shared_ptr<const UIDevice>& source, const std::shared_ptr<const UIDevice>& device) {
        if (source == device || device->differsOnlyInTimesFrom(source.get())) return Difference::Times;
        if (device->differsOnlyInTimesOrProtocolTimesFrom(source.get())) return Difference::ProtocolTimesToo;
        const std::vector<ProtocolStatus>& was = source->protocolsView();
        const std::vector<ProtocolStatus>& now = device->protocolsView();
        if (was.size() != now.size()) return Difference::More;
        UIDevice probe = *source;
        const std::string seen = device->lastSeenView();
        probe.setLastSeen(seen);
        probe.setLastPolled(device->followsPassTime() ? seen : device->lastPolledView());
        bool protocolTimes = false;
        for (std::size_t i = 0; i < was.size() && !protocolTimes; ++i) {
            protocolTimes = was[i].lastSeenTimestampIsSet() != now[i].lastSeenTimestampIsSet() ||
                            was[i].getLastSeenTimestamp() != now[i].getLastSeenTimestamp();
        }
        if (protocolTimes) {
            std::vector<ProtocolStatus> protocols = was;
            for (std::size_t i = 0; i < protocols.size(); ++i) {
                if (now[i].lastSeenTimestampIsSet()) protocols[i].setLastSeenTimestamp(now[i].getLastSeenTimestamp());
                else protocols[i].unsetLastSeenTimestamp();
            }
            probe.setProtocols(protocols);
        }
        if (probe != *device) return Difference::More;
        return protocolTimes ? Difference::ProtocolTimesToo : Difference::Times;
    };
    // The monitored records stay as the previous build had them while each device keeps its place and
    // every summary built again has the monitored members of the one it replaces.
    bool sameMonitored = kept.size() == list.size();
    // Only the devices of this build stay kept: one that left the list is built afresh when it returns.
    std::unordered_map<std::string, KeptSummaries::Entry> next;
    next.reserve(list.size());
    for (std::size_t position = 0; position < list.size(); ++position) {
        const std::shared_ptr<const UIDevice>& pointer = list[position];
        const UIDevice& device = *pointer;
        const std::string& id = device.idView();
        std::unordered_map<std::string, KeptSummaries::Entry>::node_type previous;
        if (auto found = kept.find(id); found != kept.end()) {
            previous = kept.extract(found);
            KeptSummaries::Entry& entry = previous.mapped();
            if (const Difference kind = difference(entry.source, pointer); kind != Difference::More) {
                sameMonitored = sameMonitored && entry.position == position;
                entry.source = pointer;
                entry.position = position;
                // One reading of a followed pass time for both (a pass may begin meanwhile).
                const std::string seen = device.lastSeenView();
                entry.summary.setLastSeen(seen);
                entry.summary.setLastPolled(device.followsPassTime() ? seen : device.lastPolledView());
                if (kind == Difference::ProtocolTimesToo) {
                    entry.summary.setProtocols(device.protocolsView());
                    entry.revision = ++keptSummaries_->revisions;
                }
                out.put(entry.summary, {entry.built, entry.revision});
                next.insert(std::move(previous));
                continue;
            }
        }
        // A device listed twice under one id: each entry is built from itself, the first one is kept.
        KeptSummaries::Entry entry{pointer, DeviceSummary(), position, ++keptSummaries_->revisions};
        entry.built = entry.revision;
        from_json(deviceSummaryJson(device), entry.summary);
        sameMonitored = sameMonitored && !previous.empty() && previous.mapped().position == position &&
                        monitoredRecord(previous.mapped().summary) == monitoredRecord(entry.summary);
        out.put(entry.summary, {entry.built, entry.revision});
        next.try_emplace(id, std::move(entry));
    }
    kept = std::move(next);
    if (!sameMonitored) ++keptList.version;
    return keptList.version;
}

bool NetworkApiNX::validStructure(const DevicePtrs& connected) {
    std::lock_guard lock(structureMutex_);
    const bool same = checkedValid_ && checkedList_.size() == connected.size() &&
                      std::equal(connected.begin(), connected.end(), checkedList_.begin(),
                                 [](const std::shared_ptr<const UIDevice>& now, const std::shared_ptr<const UIDevice>& was) {
                                     return now == was || (now && now->differsOnlyInTimesOrProtocolTimesFrom(was.get()));
                                 });
    if (!same) checkedValid_ = validateNetworkStructure(connected);
    // The versions checked now are those the next list is told apart from.
    checkedList_ = connected;
    return *checkedValid_;
}

json NetworkApiNX::resolveGroups(const DevicePtrs& connected, const DevicePtrs& disconnected) const {
    // Each identity names the current id and whether that device answers: "present" counts the members
    // that do, so a group with an offline member reads as missing one.
    // Built on every refresh pass: keys and ids are views of the listed devices' own texts where the
    // identity is one (the lists hold the devices until the groups are resolved).
    struct Member {
        std::string_view id;
        bool connected = false;
    };
    json groups = groupRepository_.loadGroups(SessionContext::currentSession().rigId());
    if (!groups.is_array()) return json::array();
    // The identities are looked up by the members of the groups only: none to look up, none built.
    const bool anyMember = std::any_of(groups.begin(), groups.end(), [](const json& group) {
        if (!group.is_object()) return false;
        const auto members = group.find("deviceIds");
        return members != group.end() && members->is_array() && !members->empty();
    });
    std::unordered_map<std::string_view, Member> identities;
    std::deque<std::string> madeIdentities;
    if (anyMember) identities.reserve(2 * (connected.size() + disconnected.size()));
    for (const auto* list : {&connected, &disconnected}) {
        if (!anyMember) break;
        const bool isConnected = list == &connected;
        for (const auto& pointer : *list) {
            const UIDevice& device = *pointer;
            const std::string_view id = device.idView();
            std::string_view identity = device.stableId;
            if (identity.empty()) {
                std::string made = stableGroupIdentityFor(device);
                identity = made == device.idView() ? id : std::string_view(madeIdentities.emplace_back(std::move(made)));
            }
            identities.try_emplace(identity, Member{id, isConnected});
            identities.try_emplace(id, Member{id, isConnected});
        }
    }
    for (json& group : groups) {
        if (!group.is_object()) continue;
        auto members = group.find("deviceIds");
        if (members == group.end() || !members->is_array()) continue;
        // A stored element that is no text counts as missing; it is left out of "stableDeviceIds", which
        // holds texts only (one such element must not break the whole snapshot).
        const std::size_t storedCount = members->size();
        json stableIds = json::array();
        json found = json::array();
        std::size_t presentCount = 0;
        for (json& element : *members) {
            if (!element.is_string()) continue;
            auto member = identities.find(std::string_view(element.get_ref<const std::string&>()));
            if (member != identities.end()) {
                found.push_back(std::string(member->second.id));
                if (member->second.connected) ++presentCount;
            }
            stableIds.push_back(std::move(element));
        }
        group["presentCount"] = presentCount;
        group["missingCount"] = storedCount - presentCount;
        group["deviceIds"] = std::move(found);
        group["stableDeviceIds"] = std::move(stableIds);
    }
    return groups;
}

void NetworkApiNX::buildNetworkLiveData(LiveDataResponse& response, MonitoredVersions* versions, SummaryTags* tags) {
    SessionContext& session = SessionContext::currentSession();
    ks::logging::RequestScope scope("api.network.read", std::nullopt, "", session.sessionId());

    const ServerStatusType status = controller_.getServerStatus();
    response.setSessionId(session.sessionId());
    ServerStatus statusRecord;
    statusRecord.setValue(toServerStatus(status));
    if (status != ServerStatusType::RUNNING) {
        response.setStatus(statusRecord);
        return;
    }

    // The published devices themselves: nothing here copies a device that the summaries can reuse.
    const DevicePtrs connected = controller_.getConnectedDevicePtrs();
    const DevicePtrs disconnected = controller_.getDisconnectedDevicePtrs();
    const std::vector<HostNetworkInterface> interfaces = controller_.getNetworkInterfaces();

    json metadata = json::object();
    metadata["isValidGraph"] = validStructure(connected);
    json protocols = json::array();
    for (const ProtocolColor& color : protocols_) protocols.push_back(color);
    metadata["protocols"] = std::move(protocols);

    // Other controllers: the connected ExternalController devices and the monitor's sightings.
    std::set<std::string> knownControllers;
    for (const auto& device : connected) {
        if (device->getNodeType().getValue() != NodeType::eNodeType::EXTERNAL_CONTROLLER) continue;
        std::string address = device->getIpAddress();
        if (!address.empty()) knownControllers.insert(std::move(address));
    }
    const ExternalControllerMonitor::Snapshot sightings =
        controllerMonitor().snapshot(std::chrono::seconds(kObservationMaxAgeSeconds));
    std::set<std::string> artNetSources = knownControllers;
    for (const IPv4& ip : sightings.artNet.sourceIps) artNetSources.insert(ip.toString());
    std::vector<std::string> llrpSources;
    for (const IPv4& ip : sightings.llrp.sourceIps) llrpSources.push_back(ip.toString());
    metadata["externalControllers"] = json{
        {"hasAny", !knownControllers.empty() || sightings.hasAny},
        {"artNet", protocolStatusJson(!knownControllers.empty() || sightings.artNet.active, sightings.artNet.lastSeenMsAgo,
                                      {artNetSources.begin(), artNetSources.end()})},
        {"llrp", protocolStatusJson(sightings.llrp.active, sightings.llrp.lastSeenMsAgo, std::move(llrpSources))}};

    // Settings: a failed load counts as no document.
    std::optional<json> stored;
    if (!settingsRepository_.load(SettingsField::KorvsetSettings, stored)) stored.reset();
    const json settingsObject = stored && stored->is_object() ? *stored : json::object();
    json clientSettings = ks::settings::clientSettingsFrom(stored, settingsRepository_);
    // A stored value the records below cannot read is left out: one would fail the whole snapshot.
    std::vector<std::string> skipped;
    ks::settings::dropUnreadableClientMembers(clientSettings, skipped);
    // The client's "hideController" (true unless stored false) leaves the server's own controller node out
    // of the listed devices; the structure check above still sees it.
    const auto hide = clientSettings.find("hideController");
    DevicePtrs listed;
    const bool hideController = hide != clientSettings.end() && hide->is_boolean() && hide->get<bool>();
    if (hideController) {
        listed.reserve(connected.size());
        for (const auto& device : connected)
            if (!UIDeviceFactory::isOwnController(*device)) listed.push_back(device);
    }
    const DevicePtrs& shown = hideController ? listed : connected;

    json document = json::object();
    std::vector<DeviceSummary> devices;
    std::vector<DeviceSummary> gone;
    SummaryTags kept;
    if (summaryPool_) summaryPool_->take(devices, gone, kept);
    devices.reserve(shown.size() + sightings.artNet.observations.size() + sightings.llrp.observations.size());
    SummaryFill deviceFill(devices, kept.devices);
    const std::uint64_t connectedVersion = summarize(shown, true, deviceFill);
    const std::size_t summarized = deviceFill.size();
    // A sighting is read into a record of its own: a record read over another would keep what the
    // sighting leaves unset.
    const auto appendSighting = [&](const json& entry) {
        DeviceSummary summary;
        from_json(entry, summary);
        deviceFill.put(summary);
    };
    for (const auto& seen : sightings.artNet.observations) {
        std::string address = seen.ip.toString();
        if (knownControllers.contains(address)) continue;
        appendSighting(sightingEntry("ext-controller-artnet", "ARTNET", "Art-Net Controller", address, seen.ownIdentity));
    }
    for (const auto& seen : sightings.llrp.observations) {
        std::string address = seen.ip.toString();
        if (knownControllers.contains(address)) continue;
        appendSighting(sightingEntry("ext-controller-llrp", "LLRP", "LLRP Controller", address, seen.ownIdentity));
    }
    deviceFill.finish();
    gone.reserve(disconnected.size());
    SummaryFill goneFill(gone, kept.disconnected);
    const std::uint64_t disconnectedVersion = summarize(disconnected, false, goneFill);
    goneFill.finish();
    lastWholeSummaryWrites_.store(deviceFill.wholeWrites() + goneFill.wholeWrites(), std::memory_order_relaxed);
    if (versions != nullptr) *versions = MonitoredVersions{true, connectedVersion, disconnectedVersion, summarized};
    json hostInterfaces = json::array();
    for (const HostNetworkInterface& entry : interfaces) hostInterfaces.push_back(entry);


    json groups = resolveGroups(connected, disconnected);
    ks::settings::dropUnreadableGroups(groups, skipped);

    json modes = json::array();
    for (UnifiedDevice::Protocol protocol : ks::settings::kManagedProtocols) {
        const ::ProtocolMode mode = managers_.protocolMode(protocol);
        modes.push_back(json{{"name", std::string(ks::settings::protocolSettingsKey(protocol))},
                             {"mode", mode == ::ProtocolMode::Disabled  ? "disabled"
                                      : mode == ::ProtocolMode::Passive ? "passive"
                                                                      : "active"}});
    }
    metadata["protocolModes"] = std::move(modes);

    std::vector<ProtocolErrorEntry> errors;
    if (protocolErrorRegistry != nullptr) errors = protocolErrorRegistry->snapshotErrors();
    {
        std::lock_guard lock(noticesMutex_);
        errors.insert(errors.end(), networkAccessNotices_.begin(), networkAccessNotices_.end());
    }
    if (!errors.empty()) {
        json list = json::array();
        for (const ProtocolErrorEntry& entry : errors) {
            list.push_back(json{{"id", entry.id}, {"protocol", entry.protocol}, {"message", entry.message}, {"timestamp", entry.timestamp}});
        }
        metadata["protocolErrors"] = std::move(list);
    }
    std::vector<PortConflictEntry> conflicts;
    if (portConflictRegistry != nullptr) conflicts = portConflictRegistry->snapshotConflicts();
    {
        std::lock_guard lock(portConflictMutex_);
        if (httpPortConflict_) conflicts.push_back(*httpPortConflict_);
    }
    if (!conflicts.empty()) {
        json list = json::array();
        for (const PortConflictEntry& entry : conflicts) {
            list.push_back(json{{"id", entry.id}, {"port", entry.port}, {"protocol", entry.protocol}, {"timestamp", entry.timestamp}});
        }
        metadata["portConflicts"] = std::move(list);
    }

    // A copy, never stored. A document that does not normalise (edited by hand) still shows its Sig-Net
    // view, built from the stored form, instead of failing the whole snapshot.
    json discoverySettings = settingsObject;
    try {
        ks::settings::normalizeSignetDiscoverySettings(discoverySettings);
    } catch (const std::exception& error) {
        NXLOG_DEBUG().errorMessage(error.what()).message("Stored Sig-Net settings do not normalise; shown as stored");
        discoverySettings = settingsObject;
    }
    json discovery = json::object();
    discovery["startupDurationSeconds"] = ks::settings::extractStartupDurationSeconds(discoverySettings, 60);
    discovery["isDiscovering"] = managers_.isDiscoveryWindowOpen();
    discovery["signet"] = ks::settings::buildSignetMetadata(discoverySettings, signetCredentialStore);
    metadata["discovery"] = std::move(discovery);

    json sensorPolling = json{{"mode", "on_demand"}, {"allowPassiveTransport", false}};
    if (auto server = settingsObject.find("server"); server != settingsObject.end() && server->is_object()) {
        if (auto polling = server->find("sensorPolling"); polling != server->end() && polling->is_object()) {
            for (const char* name : {"mode", "intervalSeconds", "allowPassiveTransport"}) {
                auto value = polling->find(name);
                if (value == polling->end()) continue;
                if (ks::settings::readableSensorPollingMember(name, *value)) {
                    sensorPolling[name] = *value;
                } else {
                    skipped.push_back(std::string("server.sensorPolling.") + name);
                }
            }
        }
    }
    metadata["sensorPolling"] = std::move(sensorPolling);
    ks::settings::warnSkippedStoredValues(skipped);

    document["devices"] = json::array(); // read above, moved in below
    document["disconnected"] = json::array();
    document["networkInterfaces"] = std::move(hostInterfaces);
    document["metadata"] = std::move(metadata);
    document["settings"] = std::move(clientSettings);
    document["groups"] = std::move(groups);

    // Read in one pass into the response, so the records are not copied once more through a LiveData.
    json whole = json::object();
    whole["data"] = std::move(document);
    whole["status"] = "RUNNING";
    whole["sessionId"] = session.sessionId();
    from_json(whole, response);
    LiveDataLists::devices(response) = std::move(devices);
    LiveDataLists::disconnected(response) = std::move(gone);
    if (tags != nullptr) *tags = std::move(kept);
}
