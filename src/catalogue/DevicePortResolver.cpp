/*
 * Turns the raw extracted ports of devices into the port lists clients see and publishes them
 * through the device registry, as changed copies and not by editing a published version. A pass
 * over the devices first copies the IP index, stops if its inputs equal those of the last pass,
 * and otherwise rebuilds each device's list, asking the chain resolver for the target of each
 * port. Between passes, refreshPortValues renews the values and keeps the published targets. The
 * controller's own list is built apart, from the same index. What was already warned about is
 * shared under warnedMutex_.
 */
#include "catalogue/DevicePortResolver.h"

#include <algorithm>
#include <map>
#include <set>

#include "artnet/ArtNetRemoteDeviceInfo.h"
#include "catalogue/IDeviceRegistry.h"
#include "catalogue/RdmChainResolver.h"
#include "devicemodel/INetworkManagers.h"
#include "devicemodel/UnifiedDevice.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/NXLogging.h"
#include "foundation/StringFunctions.h"
#include "rest/UIDevice.h"

namespace {

// Art-Net style code of a node that is itself a controller (StController).
constexpr uint8_t kStyleController = 1;

// The ARTNET slot may hold the remote record, which wraps the info, or the info itself, so both
// casts are tried. Null when the device has neither.
const ArtNetDeviceInfo* artNetRecordOf(const UnifiedDevice& device) {
    const auto* base = device.getDeviceInfo(UnifiedDevice::ARTNET);
    if (const auto* remote = dynamic_cast<const ArtNetRemoteDeviceInfo*>(base)) return &remote->info;
    return dynamic_cast<const ArtNetDeviceInfo*>(base);
}

bool sameEntries(const std::vector<DevicePortResolver::IpEntry>& a, const std::vector<DevicePortResolver::IpEntry>& b) {
    // Order counts: the same devices in another order are a difference. Passing both ends makes
    // lists of different length unequal.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.deviceId == y.deviceId && x.isArtNetController == y.isArtNetController;
    });
}

}  // namespace

DevicePortResolver::DevicePortResolver(INetworkManagers& networkManagers, IDeviceRegistry& deviceRegistry,
                                       IRdmChainResolver& chainResolver)
    : networkManagers_(networkManagers), deviceRegistry_(deviceRegistry), chainResolver_(chainResolver) {}

// The entries hold only the id text and a flag, no pointer to a unified device, so callers can use
// them after both locks are released.
std::vector<DevicePortResolver::IpEntry> DevicePortResolver::copyIpEntries() const {
    std::vector<IpEntry> entries;
    // The index points at unified devices that the tick may free: read what is needed under its lock.
    TickLock tick = networkManagers_.lockTickExecution();
    tick.markReadOnly();
    UnifiedDeviceManager* manager = networkManagers_.unifiedDeviceManager();
    if (manager == nullptr) return entries;
    // Taken after the tick lock, the same order handleRdmFieldResponse uses. Taking them the other
    // way round could deadlock with it.
    auto lock = manager->lock();
    const auto index = manager->getIpDevices();
    entries.reserve(index.size());
    for (const auto& [address, device] : index) {
        if (device == nullptr) continue;
        const ArtNetDeviceInfo* artNet = artNetRecordOf(*device);
        entries.push_back({device->getIdAsString(), artNet != nullptr && artNet->style == kStyleController});
    }
    return entries;
}

// Gives the controller one port for each indexed device that is not itself an Art-Net controller.
// Returns the version passed in when its ports already match, otherwise the new copy, and null for
// a null controller.
std::shared_ptr<const UIDevice> DevicePortResolver::updateControllerPorts(std::shared_ptr<const UIDevice> controller) const {
    if (!controller) {
        NXLOG_WARNING().message("Controller not present, cannot update ports");
        return nullptr;
    }
    const auto oldPorts = controller->getPorts();
    const auto entries = copyIpEntries();
    // Counted before the loop because each port carries the total. Entries A, a controller, B give
    // port 0 to A and port 1 to B, both with total 2.
    const auto total = static_cast<int32_t>(
        std::count_if(entries.begin(), entries.end(), [](const IpEntry& e) { return !e.isArtNetController; }));
    std::vector<Port> ports;
    ports.reserve(static_cast<size_t>(total));
    for (const IpEntry& entry : entries) {
        if (entry.isArtNetController) continue;
        Port port;
        port.setIndex(static_cast<int32_t>(ports.size()));
        port.setTotal(total);
        port.setIsOutput(true);
        port.setUniverse(-1);
        port.setTarget(entry.deviceId);
        ports.push_back(std::move(port));
    }
    // The same ports: the version stays (one that follows the pass time shows each pass's time).
    if (oldPorts == ports) return controller;
    if (oldPorts.size() != ports.size()) {
        NXLOG_INFO()
            .kv("from", static_cast<int64_t>(oldPorts.size()))
            .kv("to", static_cast<int64_t>(ports.size()))
            .message("Controller port count changed");
    } else {
        // With equal counts only changed targets are logged; the list is published whichever field
        // differed.
        for (size_t i = 0; i < ports.size(); ++i) {
            if (oldPorts[i].getTarget() != ports[i].getTarget()) {
                NXLOG_INFO()
                    .kv("port", static_cast<int64_t>(i))
                    .kv("from", oldPorts[i].getTarget())
                    .kv("to", ports[i].getTarget())
                    .message("Controller port target changed");
            }
        }
    }
    auto copy = std::make_shared<UIDevice>(*controller);
    copy->setPorts(ports);
    std::shared_ptr<const UIDevice> published = copy;
    deviceRegistry_.replaceDevice(published);  // false (nothing stored) when the registry does not hold it
    return published;
}

// One resolving pass. The entries are copied up front, so no tick or manager lock is held here
// while the chains are built and versions published.
void DevicePortResolver::updateDevicesPorts() {
    std::vector<IpEntry> entries = copyIpEntries();
    if (inputsUnchanged(entries)) return;
    for (const IpEntry& entry : entries) updateSingleDevicePorts(entry.deviceId);
    // Devices that left take what was said about them along.
    std::set<std::string> present;
    for (const IpEntry& entry : entries) present.insert(entry.deviceId);
    {
        std::lock_guard lock(warnedMutex_);
        // A device that comes back later is warned about afresh, and the maps do not grow with
        // devices long gone.
        std::erase_if(warnedInvalidIp_, [&](const auto& item) { return !present.contains(item.first); });
        std::erase_if(warnedNames_, [&](const auto& item) { return !present.contains(item.first.first); });
    }
    // Must come after the updates: it records the versions this pass has just published. Recorded
    // earlier, those ports would look like a change and cause another pass. The entries stay those
    // from the start, so an index change during the pass is noticed next time.
    keepResolvedInputs(std::move(entries));
}

namespace {

// The version kept at this place of the list, or one published over it with new times only.
bool sameVersion(const std::shared_ptr<const UIDevice>& kept, const UIDevice& device) {
    // The pointer comparison comes first and spares the field comparison when the version is the
    // very same object.
    return kept.get() == &device || device.differsOnlyInTimesFrom(kept.get());
}

}  // namespace

// True only if the entries, the chain revision, the connected and the disconnected devices all
// match what the last pass kept. Anything uncertain, such as no revision or a null device, answers
// false, which costs a pass but does not skip a change.
bool DevicePortResolver::inputsUnchanged(const std::vector<IpEntry>& entries) {
    const std::optional<std::uint64_t> chainRevision = chainResolver_.revision();
    if (!resolved_ || !chainRevision || *chainRevision != resolved_->chainRevision ||
        !sameEntries(entries, resolved_->entries)) {
        return false;
    }
    const std::vector<DevicePtr> connected = deviceRegistry_.getAllDevices();
    // The lookups below start from the present devices and would not notice one that left, so the
    // counts are compared first.
    if (connected.size() != resolved_->connected.size()) return false;
    std::vector<DevicePtr>& connectedSeen = resolved_->connectedSeen;
    for (std::size_t i = 0; i < connected.size(); ++i) {
        const DevicePtr& device = connected[i];
        if (!device) return false;
        // Fast path by list position. Moving the kept pointer on to the present version lets the
        // next call match it by address again.
        if (i < connectedSeen.size() && sameVersion(connectedSeen[i], *device)) {
            connectedSeen[i] = device;
            continue;
        }
        // Found by id, so a device that only changed its place in the list does not start a pass.
        const auto kept = resolved_->connected.find(device->getId());
        if (kept == resolved_->connected.end()) return false;
        const DeviceInputs& was = kept->second;
        // Besides fields the port building reads, the published ports are compared: a version that
        // carries other ports than the last pass left is resolved again.
        if (was.dmxUniverse != device->getDmxUniverse() || was.ipAddress != device->getIpAddress() ||
            was.rdmUid != device->getRdmUid() || was.extractedPorts != device->extractedPorts ||
            was.ports != device->portsView()) {
            return false;
        }
        if (i < connectedSeen.size()) connectedSeen[i] = device;
    }
    // Of a disconnected device only the RDM UID counts; changes to its other fields do not start a
    // pass.
    const std::vector<DevicePtr> away = deviceRegistry_.getDisconnectedDevicePtrs();
    if (away.size() != resolved_->awayUids.size()) return false;
    std::vector<DevicePtr>& awaySeen = resolved_->awaySeen;
    for (std::size_t i = 0; i < away.size(); ++i) {
        const DevicePtr& device = away[i];
        if (!device) return false;
        if (i < awaySeen.size() && sameVersion(awaySeen[i], *device)) {
            awaySeen[i] = device;
            continue;
        }
        const auto kept = resolved_->awayUids.find(device->getId());
        if (kept == resolved_->awayUids.end() || kept->second != device->getRdmUid()) return false;
        if (i < awaySeen.size()) awaySeen[i] = device;
    }
    return true;
}

// Keeps what inputsUnchanged compares with. Whenever resolved_ is left empty, the next pass
// resolves everything.
void DevicePortResolver::keepResolvedInputs(std::vector<IpEntry> entries) {
    const std::optional<std::uint64_t> chainRevision = chainResolver_.revision();
    // Without a revision a change in the chains could not be noticed, so nothing is kept.
    if (!chainRevision) {
        resolved_.reset();
        return;
    }
    ResolvedInputs inputs;
    inputs.entries = std::move(entries);
    inputs.chainRevision = *chainRevision;
    inputs.connectedSeen = deviceRegistry_.getAllDevices();
    for (const DevicePtr& device : inputs.connectedSeen) {
        // A device listed twice under one id cannot be told apart: resolve again next time.
        if (!device || !inputs.connected
                            .emplace(device->getId(), DeviceInputs{device->getIpAddress(), device->getRdmUid(),
                                                                   device->getDmxUniverse(), device->extractedPorts,
                                                                   device->portsView()})
                            .second) {
            resolved_.reset();
            return;
        }
    }
    inputs.awaySeen = deviceRegistry_.getDisconnectedDevicePtrs();
    for (const DevicePtr& device : inputs.awaySeen) {
        // emplace also fails on a repeated id, which is treated like a repeated connected device:
        // nothing is kept.
        if (!device || !inputs.awayUids.emplace(device->getId(), device->getRdmUid()).second) {
            resolved_.reset();
            return;
        }
    }
    // Stored only once both lists are complete, so a partly filled set of inputs is not compared
    // with.
    resolved_ = std::move(inputs);
}

// Rebuilds and publishes the ports of one device; an id the registry does not know is skipped.
void DevicePortResolver::updateSingleDevicePorts(const std::string& deviceId) {
    auto device = deviceRegistry_.getDevice(deviceId);
    if (!device) return;
    // The address text comes from the network: a device without a usable one keeps its ports and the
    // other devices are still resolved.
    if (!IPv4::tryParse(device->getIpAddress())) {
        std::lock_guard lock(warnedMutex_);
        // One warning for each new address text: a repeated pass with the same text stays silent,
        // a different unusable text is reported again.
        auto [said, first] = warnedInvalidIp_.try_emplace(deviceId, device->getIpAddress());
        if (first || said->second != device->getIpAddress()) {
            said->second = device->getIpAddress();
            NXLOG_WARNING()
                .deviceId(deviceId)
                .kv("ipAddress", device->getIpAddress())
                .message("Device has no valid IP address, ports not resolved");
        }
        return;
    }
    {
        std::lock_guard lock(warnedMutex_);
        // A usable address clears the memory, so the same bad text is reported again if it returns
        // later.
        warnedInvalidIp_.erase(deviceId);
    }
    const auto oldPorts = device->getPorts();
    auto ports = buildFilteredPortsForDevice(*device);
    if (oldPorts.size() != ports.size()) {
        NXLOG_INFO()
            .deviceId(deviceId)
            .kv("from", static_cast<int64_t>(oldPorts.size()))
            .kv("to", static_cast<int64_t>(ports.size()))
            .message("Device port count changed");
    } else {
        for (size_t i = 0; i < ports.size(); ++i) {
            if (oldPorts[i].getTarget() != ports[i].getTarget()) {
                NXLOG_INFO()
                    .deviceId(deviceId)
                    .kv("port", static_cast<int64_t>(i))
                    .kv("from", oldPorts[i].getTarget())
                    .kv("to", ports[i].getTarget())
                    .message("Device port target changed");
            }
        }
    }
    // The chain resolver may have published a newer version of this device (its universe) meanwhile.
    auto latest = deviceRegistry_.getDevice(deviceId);
    // Compared with and copied from the latest version, not the one read at the start: publishing
    // a copy of the older one would undo what was changed in between.
    if (!latest || latest->portsView() == ports) return;
    auto copy = std::make_shared<UIDevice>(*latest);
    copy->setPorts(ports);
    deviceRegistry_.replaceDevice(std::move(copy));
}

// Renews index, name, protocol, universe and direction from the extracted ports without asking the
// chain resolver. If another version was published between reading and replacing, the work is
// repeated on that version, at most four times in all; after that the call ends without
// publishing.
void DevicePortResolver::refreshPortValues(const std::string& deviceId) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::shared_ptr<const UIDevice> device = deviceRegistry_.getDevice(deviceId);
        if (!device) return;
        // The groups point into this version's extracted ports, which the shared pointer keeps
        // alive for the whole attempt.
        std::map<DevicePortKey, std::vector<const Port*>> groups;
        for (const Port& port : device->extractedPorts) groups[{port.getIndex(), portOwnerOf(port)}].push_back(&port);
        const std::vector<Port>& published = device->portsView();
        // Targets are carried over by list position, so a list of another length is left for the
        // next full pass.
        if (published.size() != groups.size()) return;
        std::vector<Port> ports;
        ports.reserve(groups.size());
        int position = 0;
        for (const auto& [key, group] : groups) {
            Port port = portValuesOf(*device, key, group, position, int(groups.size()));
            port.setTarget(published[std::size_t(position)].getTarget());
            ports.push_back(std::move(port));
            ++position;
        }
        if (published == ports) return;
        auto copy = std::make_shared<UIDevice>(*device);
        copy->setPorts(std::move(ports));
        if (deviceRegistry_.replaceDeviceIfCurrent(device, std::move(copy))) return;
    }
}

std::vector<DevicePortResolver::Port> DevicePortResolver::buildFilteredPortsForDevice(const UIDevice& device) {
    // The groups hold pointers into this copy, so it must stay unchanged until the ports are
    // built.
    const std::vector<Port> raw = device.extractedPorts;
    // Grouped as devicePortKeys orders them: the write routes map a list position back the same way.
    std::map<DevicePortKey, std::vector<const Port*>> groups;
    for (const Port& port : raw) groups[{port.getIndex(), portOwnerOf(port)}].push_back(&port);
    const int total = static_cast<int>(groups.size());
    std::vector<Port> ports;
    ports.reserve(groups.size());
    int position = 0;
    // The map runs by number, then owner. Raw entries Art-Net 1, Art-Net 1, SigNet 1, Art-Net 2
    // form three groups: Art-Net 1 at position 0, SigNet 1 at position 1, Art-Net 2 at position 2,
    // each with total 3.
    for (const auto& [key, group] : groups) {
        ports.push_back(buildPortFromPortGroup(device, key, group, position, total));
        ++position;
    }
    return ports;
}

// Fills everything except the target, so that the full pass and refreshPortValues arrive at the
// same values for the same entries.
DevicePortResolver::Port DevicePortResolver::portValuesOf(const UIDevice& device, const DevicePortKey& key,
                                                          const std::vector<const Port*>& group, int position,
                                                          int total) const {
    Port port;
    port.setIndex(position);
    port.setTotal(total);
    // An input is an input: a port counts as an output when an entry of it outputs (or says nothing
    // either way, as the entries of other protocols' bridges do).
    port.setIsOutput(group.empty() || std::any_of(group.begin(), group.end(), [](const Port* raw) { return raw->isIsOutput(); }));
    // One entry still present keeps the port from being gone. all_of is true for an empty group,
    // hence the separate check. The flag is set only when true and otherwise left unset.
    if (!group.empty() && std::all_of(group.begin(), group.end(), [](const Port* raw) { return raw->goneIsSet() && raw->isGone(); }))
        port.setGone(true);

    // The first entry with a known protocol wins; "Unknown" stays only if no entry names one.
    std::string protocol = "Unknown";
    for (const Port* raw : group) {
        const std::string text = raw->getProtocol();
        if (!text.empty() && text != "Unknown") {
            protocol = text;
            break;
        }
    }
    port.setProtocol(protocol);

    const std::string name = reconcilePortName(device.getId(), key, group);
    if (!name.empty()) port.setPortName(name);

    // Only an entry with a name and a universe of 0 or more counts: an unnamed entry on 5 followed
    // by a named one on 7 gives 7. With no such entry the port keeps -1.
    int32_t universe = -1;
    for (const Port* raw : group) {
        if (raw->portNameIsSet() && !raw->getPortName().empty() && raw->getUniverse() >= 0) {
            universe = raw->getUniverse();
            break;
        }
    }
    port.setUniverse(universe);
    return port;
}

// Adds the target to the values: the RDM UIDs of the devices the raw entries point at go to the
// chain resolver, and the first device of the resulting chain becomes the port's target.
DevicePortResolver::Port DevicePortResolver::buildPortFromPortGroup(const UIDevice& device, const DevicePortKey& key,
                                                                    const std::vector<const Port*>& group,
                                                                    int position, int total) {
    Port port = portValuesOf(device, key, group, position, total);
    const int32_t universe = port.getUniverse();

    std::vector<RdmUid> uids;
    // Entries without a target, with a target the registry does not know, or without a readable
    // UID are left out; the rest still form the chain.
    for (const Port* raw : group) {
        const std::string target = raw->getTarget();
        if (target.empty()) continue;
        auto targetDevice = deviceRegistry_.getDevice(target);
        if (!targetDevice) continue;
        const std::string text = targetDevice->getRdmUid();
        if (text.empty()) continue;
        RdmUid uid{};
        if (StringFunctions::strToRdmUid(text, uid)) uids.push_back(uid);
    }
    std::string chainTarget;
    if (auto address = IPv4::tryParse(device.getIpAddress())) {
        // The chain is identified by the list position, not the device's port number: ports
        // numbered 1 and 2 of one owner go in as 0 and 1. It is asked for even when no UID was
        // found.
        auto result = chainResolver_.buildChain(uids, *address, static_cast<uint16_t>(position), universe);
        if (result.firstDeviceId) chainTarget = *result.firstDeviceId;
    }
    // Empty when the chain has no first device, which clears a target published earlier.
    port.setTarget(chainTarget);
    return port;
}

// Returns the first non-empty name in entry order, or an empty text when there is none, and warns
// once for each set of conflicting names.
std::string DevicePortResolver::reconcilePortName(const std::string& deviceId, const DevicePortKey& portKey,
                                                  const std::vector<const Port*>& group) const {
    std::set<std::string> names;
    std::string first;
    for (const Port* raw : group) {
        if (!raw->portNameIsSet()) continue;
        std::string name = raw->getPortName();
        if (name.empty()) continue;
        // Must precede the insert, which moves the text out of name.
        if (first.empty()) first = name;
        names.insert(std::move(name));
    }
    std::lock_guard lock(warnedMutex_);
    const auto key = std::make_pair(deviceId, portKey);
    if (names.size() < 2) {
        // A settled conflict is forgotten, so it is reported again if it comes back.
        warnedNames_.erase(key);
        return first;
    }
    // Joined from a sorted set, so the order of the entries does not matter: B, A, B and A, B both
    // give "A, B" and no second warning, although the first case returns B and the second A.
    std::string joined = StringFunctions::join(std::vector<std::string>(names.begin(), names.end()), ", ");
    auto [said, isNew] = warnedNames_.try_emplace(key, joined);
    if (isNew || said->second != joined) {
        said->second = joined;
        NXLOG_WARNING()
            .deviceId(deviceId)
            .kv("port", static_cast<int64_t>(portKey.number))
            .kv("names", joined)
            .message("Port has conflicting names");
    }
    return first;
}
