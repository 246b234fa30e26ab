/*
 * Lets a test drive device writes without a network and read afterwards what was asked for. The
 * network managers are made first and the controller keeps a reference to them, so they must
 * outlive it and the devices it resolves. Adding a device fills the controller's map and, as its
 * shape asks, the managers' stores. Writes on the controller are noted by name and then answered
 * from a scripted queue, or with success when nothing is queued. RDM packets take the other path:
 * the managers keep the bytes, ask the responder and run the response callbacks on the sending
 * thread before the send returns.
 */
#pragma once
// A scripted, recording device controller and the network managers behind it, shared by the areas that
// drive device writes in-process (the device service, network sets): network managers over a real
// unified-device manager and RDM and LLRP stores that answer RDM requests through an in-process
// responder (and record every packet), an activity logger, and a controller whose results are scripted
// per operation.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue/IDeviceActivityLogger.h"
#include "commands/KaldorUploadFile.h"
#include "commands/PropertyUpdateState.h"
#include "controllers/IDeviceController.h"
#include "devicemodel/DeviceErrors.h"
#include "devicemodel/UnifiedDevice.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/StringFunctions.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "llrp/LlrpDeviceManager.h"
#include "llrp/ResolvedDevice.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rdm/RdmPacket.h"
#include "rdm/RdmResponse.h"
#include "rest/UIDevice.h"
#include "NullNetworkManagers.h"

namespace korvtest {
// The requesting side's own UID: the FakeNetworkManagers constructor gives it to the local device
// of `serverStore`.
inline const RdmUid kServerUid(0x7FF7, 0x00000001);
// Handed out by uidFor for kDeviceId alone; the UIDs of other ids start at 0x100 in the second
// part, so they do not meet this one.
inline const RdmUid kDeviceUid(0x7A70, 0x00000042);
// Ids must parse as UUIDs, because addDevice dereferences the parsed result without a check.
inline const std::string kDeviceId = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
inline const std::string kOtherId = "6fa459ea-ee8a-3ca4-894e-db77e160355e";

// One call that reached the controller: its name and its arguments as text.
struct Call {
    std::string op;
    std::string args;
};

// Keeps failed user actions and drops every other kind of event, so an empty list does not mean
// that nothing was logged.
class FakeActivityLogger : public IDeviceActivityLogger {
public:
    void log(DeviceActivityEvent event) override {
        const std::lock_guard lock(mutex);
        // get_if gives null when the event holds another alternative; the event is copied into the
        // list.
        if (auto* failed = std::get_if<UserActionFailedEvent>(&event)) entries.push_back(*failed);
    }
    // Public so that a test can hold it while reading `entries` if other threads may still log.
    std::mutex mutex;
    std::vector<UserActionFailedEvent> entries;
};

// Network managers over a real unified-device manager and RDM store (the controller's side) and a real
// RDM controller manager that builds the requests. Each sent packet is recorded and, when a responder
// is installed, answered at once: the answer goes to the registered response callbacks under the tick
// lock, as the tick thread delivers them.
class FakeNetworkManagers : public NullNetworkManagers {
public:
    // Stands before `server`, which takes it in its constructor: members are built in the order of
    // declaration. It is public, so a test can reach the clock the server was given.
    NXManualSystemTime time{1'700'000'000'000'000, 1'000'000};
    UnifiedDeviceManager devices;
    RdmDeviceInfoManager rdmStore;
    // Used by `server` and not returned by rdmDeviceInfoManager, which gives out `rdmStore`. A
    // device added to one store is therefore not in the other.
    RdmDeviceInfoManager serverStore{1};
    RdmControllerManager server{serverStore, time};
    NX::LLRP::LlrpDeviceManager llrpStore{NX::LLRP::LlrpLocalDeviceInfo{}, 2000, 1000};
    // Only the exceptions need an entry, since a protocol that is not listed counts as active.
    std::map<UnifiedDevice::Protocol, ProtocolMode> modes;
    bool pausedForReset = false;
    // When false, a packet is still recorded, but the send reports failure and the responder is
    // not asked.
    bool sendAccepted = true;

    // Answers one request with the bytes of a response (empty: silence).
    std::function<std::vector<uint8_t>(std::span<const uint8_t>)> responder;

    // Room for `capacity` devices in each store.
    explicit FakeNetworkManagers(std::size_t capacity = 100) : devices(capacity), rdmStore(capacity) {
        // Done in the body, once the store exists. `capacity` sizes `devices` and `rdmStore`; this
        // store keeps its own size of 1.
        serverStore.getLocalDevice().uid = kServerUid;
    }

    UnifiedDeviceManager* unifiedDeviceManager() override { return &devices; }
    RdmControllerManager* rdmManager() override { return &server; }
    RdmDeviceInfoManager* rdmDeviceInfoManager() override { return &rdmStore; }
    NX::LLRP::LlrpDeviceManager* llrpDeviceManager() override { return &llrpStore; }
    ProtocolMode protocolMode(Protocol protocol) override {
        // find and not operator[], which would add an entry for each protocol asked about.
        auto it = modes.find(protocol);
        return it == modes.end() ? ProtocolMode::Active : it->second;
    }
    bool isPausedForReset() override { return pausedForReset; }
    // Only noted: no packet goes out and no sensor value changes.
    void requestSensorValueRefresh(const RdmUid& uid, bool passive) override {
        const std::lock_guard lock(recordMutex);
        refreshes.push_back({uid, passive});
    }
    // The UID is ignored, so devices share the timelines by sensor number. The question is
    // recorded even when no timeline is set and the answer is empty.
    std::vector<SensorTimelineSample> getSensorTimeline(const RdmUid&, uint8_t sensor) override {
        const std::lock_guard lock(recordMutex);
        timelineAsks.push_back(sensor);
        auto it = timelines.find(sensor);
        return it == timelines.end() ? std::vector<SensorTimelineSample>{} : it->second;
    }
    // Takes no lock, and deliver walks this list while calling out. Register before packets flow,
    // and not from inside a callback.
    void addRdmResponseCallback(std::function<void(const RdmResponseDetails&)> callback) override {
        callbacks.push_back(std::move(callback));
    }
    // The target device is ignored; a responder must tell devices apart by the bytes of the
    // request. Turning char into uint8_t keeps each byte's bits.
    bool sendRdmPacket(const ResolvedDevice&, std::vector<char> packet) override {
        std::vector<uint8_t> bytes(packet.begin(), packet.end());
        {
            // The inner block frees the lock before the responder and callbacks run. They may then
            // call sentCount or send another packet; with this non-recursive mutex still held,
            // that would deadlock.
            const std::lock_guard lock(recordMutex);
            sent.push_back(bytes);
        }
        if (!sendAccepted) return false;
        if (responder) {
            const std::vector<uint8_t> answer = responder(bytes);
            // For silence the send still returns true and no callback runs, just as when a request
            // goes out and no answer comes.
            if (!answer.empty()) deliver(answer);
        }
        return true;
    }
    // Hands one response to the observers as the tick thread does.
    void deliver(std::span<const uint8_t> message, uint16_t nackReason = 0) {
        std::vector<uint8_t> copy(message.begin(), message.end());
        // `over` below gets a pointer and no length, so a short response is padded with zeros to
        // the largest message size to keep reads of later fields inside the buffer. A longer
        // message keeps its length.
        copy.resize(std::max<size_t>(copy.size(), rdm::kMaxMessageSize), 0);
        RdmResponseDetails details;
        details.packet = RdmPacketMembers::over(copy.data());
        // Passed on as given, not read from the message. sendRdmPacket leaves it at 0, so a test
        // that needs a reason calls deliver itself.
        details.nackReason = nackReason;
        // Held until the last callback has returned, but not while the responder makes its answer.
        // The buffer dies with this call, so a callback must take what it needs before it returns.
        const TickLock lock = lockTickExecution();
        for (auto& callback : callbacks) callback(details);
    }
    size_t sentCount() {
        const std::lock_guard lock(recordMutex);
        return sent.size();
    }

    std::vector<std::function<void(const RdmResponseDetails&)>> callbacks;
    // Guards `sent`, `refreshes` and `timelineAsks`, and is held while `timelines` is read. Hold
    // it to touch these directly while another thread may use the managers; `callbacks` and the
    // flags above are not covered.
    std::mutex recordMutex;
    std::vector<std::vector<uint8_t>> sent;
    std::vector<std::pair<RdmUid, bool>> refreshes;
    std::vector<uint8_t> timelineAsks;
    std::map<uint8_t, std::vector<SensorTimelineSample>> timelines;
};

// What a device looks like to the fake controller.
struct DeviceShape {
    // Puts the UID into the unified device's id and adds an entry with a handle in the RDM store.
    // With `llrp` alone the UID reaches only the LLRP store.
    bool rdm = false;
    bool artNet = false;
    bool llrp = false;  // an LLRP target with the device's RDM UID
    bool signet = false;
    bool gateway = false;         // a gateway transport
    bool gatewayRecord = false;   // a gateway record on the unified device (FakeDeviceController::gatewayInfo)
    bool readOnly = false;
    // Independent of `artNet`: either can be set without the other.
    bool artNetTod = false;
    // Port indexes run from 0, so 2 gives ports 0 and 1.
    int ports = 0;
};

// A device controller whose results are scripted per operation; every call is recorded.
class FakeDeviceController : public IDeviceController {
public:
    explicit FakeDeviceController(FakeNetworkManagers& network) : network_(network) {}

    bool quietMode = false;
    bool kaldorEnabled = true;
    // Not owned; while it is null, getActivityLogger returns null.
    FakeActivityLogger* logger = nullptr;
    // Read by resolveDevice, which returns copies: a change made here shows in the next resolve,
    // not in a device already handed out.
    std::map<std::string, ResolvedDevice> devices;                 // by device id
    // Keys are the names passed to `result`; under any other key a script is never used and the
    // operation succeeds. With one failure queued for "identify", the first identify fails and the
    // second succeeds.
    std::map<std::string, std::vector<CommandResult>> scripted;    // per op, consumed front first
    // Does not advance: each unscripted success carries this id until the test changes it.
    std::string nextRequestId = "req-1";
    // The gateway record every device with `gatewayRecord` shares (type and versions).
    kaldor::KaldorDeviceInfo gatewayInfo;

    // Adds a device of that shape under `id` (a unified device with the id's UUID and kDeviceUid).
    ResolvedDevice& addDevice(const std::string& id, const DeviceShape& shape) {
        ResolvedDevice device;
        device.deviceId = id;
        device.networkManagers = &network_;
        const RdmUid rdmUid = uidFor(id);
        // The id must be a valid UUID, as the parsed value is dereferenced at once. Without `rdm`
        // the unified id carries an empty UID, even when the device is an LLRP target.
        UnifiedDeviceId uid(*StringFunctions::stringToUUID(id), IPv4(), shape.rdm ? rdmUid : RdmUid(), AcnCid());
        UnifiedDevice unified(uid);
        // Passed by address, so the record is a member and not a local of this method; the Sig-Net
        // devices share it.
        if (shape.signet) unified.addDevice(UnifiedDevice::SIGNET, &signetInfo_);
        if (shape.gatewayRecord) unified.addDevice(UnifiedDevice::KALDOR, &gatewayInfo);
        {
            // Held over the removal and the adding, so code that takes the tick lock never sees
            // the store between the two.
            const TickLock lock = network_.lockTickExecution();
            // Adding an id again replaces its unified device. ResolvedDevice copies taken earlier
            // still point to the old one, so resolve again afterwards.
            if (UnifiedDevice* old = network_.devices.findDeviceByUuid(uid.getUuid()))
                network_.devices.deleteDevice(nullptr, old);
            network_.devices.addDevice(unified);
            // Looked up again because `unified` is a local that ends with this call; the device
            // must point to the store's own object.
            device.unifiedDevice = network_.devices.findDeviceByUuid(uid.getUuid());
            if (shape.rdm) {
                // The entry is made before the handle to it is set.
                network_.rdmStore.getOrCreateRemoteDevice(rdmUid, false);
                device.setRdmHandle(network_.rdmStore, rdmUid);
            }
            if (shape.llrp) {
                network_.llrpStore.addRemoteDevice(rdmUid);
                device.setLlrpHandle(network_.llrpStore, rdmUid);
            }
        }
        // A non-null marker with no object behind it: code under test may compare it with null but
        // must not follow it.
        if (shape.artNet) device.artNetDevice = reinterpret_cast<ArtNetRemoteDeviceInfo*>(uintptr_t(0x1000));
        // Also only a marker. The empty deleter matters: the default one would delete this made-up
        // address when the last copy goes.
        if (shape.gateway) device.kaldorDevice = std::shared_ptr<kaldor::KaldorDevice>(
                               reinterpret_cast<kaldor::KaldorDevice*>(uintptr_t(0x2000)), [](kaldor::KaldorDevice*) {});
        device.artNetTodReachable = shape.artNetTod;
        device.speaksSignet = shape.signet;
        auto ui = std::make_shared<UIDevice>(id);
        ui->setReadOnly(shape.readOnly);
        ui->setDeviceName("Stage Left #2");
        std::vector<org::openapitools::server::model::Port> ports;
        for (int i = 0; i < shape.ports; ++i) {
            org::openapitools::server::model::Port port;
            port.setIndex(i);
            ports.push_back(port);
        }
        // With no ports the field stays unset, which is not the same as setting an empty list.
        if (!ports.empty()) ui->setPorts(ports);
        device.uiDevice = ui;
        // Returns the map's own entry, so changes through the reference show in later resolves. It
        // stays valid while other ids are added, as std::map does not move its entries.
        return devices[id] = device;
    }

    // kDeviceUid for kDeviceId; another UID for every other id.
    RdmUid uidFor(const std::string& id) {
        if (id == kDeviceId) return kDeviceUid;
        // The number comes from the map's size before the insertion: the first other id gets
        // 0x100, the second 0x101. Asking again for the first builds 0x102, but emplace finds the
        // key and keeps 0x100, so an id's UID never changes.
        auto [it, added] = otherUids_.emplace(id, RdmUid(0x7A70, uint32_t(0x100 + otherUids_.size())));
        return it->second;
    }

    std::vector<Call> calls;
    // Names in call order. Lookups such as "resolveDevice" and "isUpdateQuietModeActive" are among
    // them, so a test comparing the whole list must count them in.
    std::vector<std::string> ops() const {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.op);
        return out;
    }

    void tick() override { record("tick"); }
    ResolvedDevice resolveDevice(const std::string& deviceId) const override {
        // The interface makes this method const, yet the call must be noted. Casting const away is
        // sound as long as the controller object itself is not declared const.
        const_cast<FakeDeviceController*>(this)->record("resolveDevice", deviceId);
        auto it = devices.find(deviceId);
        if (it != devices.end()) return it->second;
        // An unknown id is no error: the result carries the id and the managers, while the unified
        // device and the other parts keep their defaults.
        ResolvedDevice none;
        none.deviceId = deviceId;
        none.networkManagers = &network_;
        return none;
    }
    // Opens nothing, and shows up in `calls` as "resolveDevice" and not under its own name.
    ResolvedDevice ensureKaldorTransport(const std::string& id) override { return resolveDevice(id); }
    FirmwareUpdateSessionSnapshot getFirmwareUpdateSessionSnapshot(const std::string&) const override { return {}; }
    QuietFirmwareUpdateSessionSnapshot getQuietFirmwareUpdateSessionSnapshot() const override { return {}; }
    std::vector<PropertyUpdateState> getCompletedPropertyUpdates() const override { return {}; }
    // The devices getDevicesBeingWritten names.
    std::vector<std::string> devicesBeingWritten;
    std::vector<std::string> getDevicesBeingWritten() const override { return devicesBeingWritten; }
    // Not recorded; the answer is the same for any id.
    bool abortQuietFirmwareUpdateSession(const std::string&) override { return false; }
    // The callback is dropped, so code under test is never told of a session change through it.
    void setFirmwareUpdateSessionChangedCallback(SessionChangedCallback) override {}
    void clearFirmwareUpdateSessionChangedCallback() override {}
    bool isKaldorEnabled() const override { return kaldorEnabled; }
    // Recorded so that a test can see whether the check came before a write. `quietMode` does not
    // stop the writes here: `result` does not look at it.
    bool isUpdateQuietModeActive() const override {
        const_cast<FakeDeviceController*>(this)->record("isUpdateQuietModeActive");
        return quietMode;
    }
    IDeviceActivityLogger* getActivityLogger() override { return logger; }

    // Optional text that is absent is written as "-", so name "A" without it gives "A|-". A text
    // that is itself "-" looks the same.
    CommandResult setArtNetLongName(const ResolvedDevice&, const std::string& name, const OptionalText& r) override {
        return result("setArtNetLongName", name + "|" + r.value_or("-"));
    }
    // Records the name without arguments, as do many operations below. A test that must check
    // values needs them added as the second argument of `result`.
    CommandResult setArtNetPortName(const ResolvedDevice&, uint16_t, const std::string&) override { return result("setArtNetPortName"); }
    CommandResult setDmxUniverse(const ResolvedDevice&, uint16_t, PortOwner, uint16_t) override { return result("setDmxUniverse"); }
    CommandResult setPortProtocol(const ResolvedDevice&, uint16_t, bool) override { return result("setPortProtocol"); }
    // A Sig-Net endpoint's write ends in "|signet"; an Art-Net port's has no owner part.
    CommandResult setArtNetPort(const ResolvedDevice&, uint16_t port, PortOwner owner, std::optional<std::string> name,
                                std::optional<uint16_t> universe, std::optional<bool> sacn) override {
        // Port 1 named "A", with no universe, sACN on and the Sig-Net owner gives
        // "1|A|-|sacn|signet". Each "-" marks a value the caller left out, so a test can tell "not
        // given" from "set".
        return result("setArtNetPort", std::to_string(port) + "|" + name.value_or("-") + "|" +
                                           (universe ? std::to_string(*universe) : "-") + "|" +
                                           (sacn ? (*sacn ? "sacn" : "artnet") : "-") +
                                           (owner == PortOwner::Signet ? "|signet" : ""));
    }
    CommandResult setIpAndSubnet(const ResolvedDevice&, const IPv4& ip, const IPv4& mask, const std::optional<IPv4>& gw) override {
        return result("setIpAndSubnet", ipArgs(ip, mask, gw));
    }
    CommandResult enableDhcp(const ResolvedDevice&) override { return result("enableDhcp"); }
    // Recorded under its own name, as is the LLRP form, so a test can tell which way the address
    // was sent.
    CommandResult setIpAndSubnetArtNet(const ResolvedDevice&, const IPv4& ip, const IPv4& mask,
                                       const std::optional<IPv4>& gw) override {
        return result("setIpAndSubnetArtNet", ipArgs(ip, mask, gw));
    }
    CommandResult enableDhcpArtNet(const ResolvedDevice&) override { return result("enableDhcpArtNet"); }
    CommandResult setIpAndSubnetLlrp(const ResolvedDevice&, const IPv4& ip, const IPv4& mask,
                                     const std::optional<IPv4>& gw) override {
        return result("setIpAndSubnetLlrp", ipArgs(ip, mask, gw));
    }
    CommandResult enableDhcpLlrp(const ResolvedDevice&) override { return result("enableDhcpLlrp"); }
    // to_string turns the byte into decimal digits: 255 becomes "255", not a character.
    CommandResult identify(const ResolvedDevice&, uint8_t value, const OptionalText& r) override {
        return result("identify", std::to_string(value) + "|" + r.value_or("-"));
    }
    // The optional text is left out of the record, unlike in setRdmDeviceLabel.
    CommandResult setSignetDeviceLabel(const ResolvedDevice&, const std::string& label, const OptionalText&) override {
        return result("setSignetDeviceLabel", label);
    }
    CommandResult setRdmDeviceLabel(const ResolvedDevice&, const std::string& label, const OptionalText& r) override {
        return result("setRdmDeviceLabel", label + "|" + r.value_or("-"));
    }
    CommandResult setDmxStartAddress(const ResolvedDevice&, uint16_t address) override {
        return result("setDmxStartAddress", std::to_string(address));
    }
    CommandResult setDmxPersonality(const ResolvedDevice&, uint8_t personality) override {
        return result("setDmxPersonality", std::to_string(personality));
    }
    CommandResult rdmResetDevice(const ResolvedDevice&, uint8_t type, const OptionalText&) override {
        return result("rdmResetDevice", std::to_string(type));
    }
    CommandResult setKaldorSettings(const ResolvedDevice&, const KaldorDeviceSettingsUpdate&, const OptionalText&) override {
        return result("setKaldorSettings");
    }
    CommandResult setKaldorDmxPorts(const ResolvedDevice&, const std::vector<KaldorDmxPortUpdate>&) override { return result("setKaldorDmxPorts"); }
    CommandResult setKaldorDmxInputs(const ResolvedDevice&, const std::vector<KaldorDmxInputUpdate>&) override { return result("setKaldorDmxInputs"); }
    CommandResult setKaldorDmxMerge(const ResolvedDevice&, const KaldorDmxMergeUpdate&) override { return result("setKaldorDmxMerge"); }
    CommandResult setKaldorIpConfig(const ResolvedDevice&, const KaldorIpConfigUpdate&) override { return result("setKaldorIpConfig"); }
    CommandResult setKaldorNetworkPorts(const ResolvedDevice&, const std::vector<KaldorNetworkPort>&) override { return result("setKaldorNetworkPorts"); }
    CommandResult setKaldorNetworkQoS(const ResolvedDevice&, const KaldorNetworkQoS&) override { return result("setKaldorNetworkQoS"); }
    CommandResult setKaldorNetworkVlan(const ResolvedDevice&, const KaldorNetworkVlan&) override { return result("setKaldorNetworkVlan"); }
    CommandResult setKaldorNetworkIgmp(const ResolvedDevice&, const KaldorNetworkIgmp&) override { return result("setKaldorNetworkIgmp"); }
    CommandResult setKaldorCueOption(const ResolvedDevice&, const KaldorCueOption&) override { return result("setKaldorCueOption"); }
    CommandResult kaldorRebootDevice(const ResolvedDevice&, const OptionalText&) override { return result("kaldorRebootDevice"); }
    CommandResult kaldorFactoryResetDevice(const ResolvedDevice&, const OptionalText&) override {
        return result("kaldorFactoryResetDevice");
    }
    CommandResult kaldorSaveCueSettings(const ResolvedDevice&, const KaldorCueSettings&) override { return result("kaldorSaveCueSettings"); }
    CommandResult kaldorRunCue(const ResolvedDevice&, const KaldorRunCue&) override { return result("kaldorRunCue"); }
    CommandResult kaldorSaveCue(const ResolvedDevice&, const KaldorSaveCue&) override { return result("kaldorSaveCue"); }
    CommandResult kaldorLoadUserPreset(const ResolvedDevice&, const KaldorLoadUserPreset&) override { return result("kaldorLoadUserPreset"); }
    CommandResult kaldorLoadFactoryPreset(const ResolvedDevice&, const KaldorLoadFactoryPreset&) override { return result("kaldorLoadFactoryPreset"); }
    CommandResult kaldorSaveUserPreset(const ResolvedDevice&, const KaldorSaveUserPreset&) override { return result("kaldorSaveUserPreset"); }
    CommandResult setKaldorRemoteInputs(const ResolvedDevice&, const std::vector<KaldorRemoteInputUpdate>&) override { return result("setKaldorRemoteInputs"); }
    CommandResult setKaldorRemoteInputSettings(const ResolvedDevice&, const KaldorRemoteInputSettingsUpdate&) override { return result("setKaldorRemoteInputSettings"); }
    CommandResult setKaldorOutputPorts(const ResolvedDevice&, const std::vector<KaldorOutputPortUpdate>&) override { return result("setKaldorOutputPorts"); }
    CommandResult setKaldorEmergencyCue(const ResolvedDevice&, const KaldorEmergencyCueUpdate&) override { return result("setKaldorEmergencyCue"); }
    CommandResult testKaldorEmergencyCue(const ResolvedDevice&) override { return result("testKaldorEmergencyCue"); }
    // The file's bytes and name are neither read nor recorded; a test sees only that the upload
    // was asked for.
    CommandResult kaldorUploadFirmware(const ResolvedDevice&, const Bytes&, const std::string&) override { return result("kaldorUploadFirmware"); }
    CommandResult kaldorUploadWebInterface(const ResolvedDevice&, const Bytes&, const std::string&) override { return result("kaldorUploadWebInterface"); }
    CommandResult kaldorUploadFirmwareQuiet(const ResolvedDevice&, const Bytes&, const std::string&) override { return result("kaldorUploadFirmwareQuiet"); }
    CommandResult kaldorUploadWebInterfaceQuiet(const ResolvedDevice&, const Bytes&, const std::string&, const OptionalText&) override {
        return result("kaldorUploadWebInterfaceQuiet");
    }
    // Shares its name with the overload taking bytes, so both draw from one scripted queue and
    // look alike in `calls`.
    CommandResult kaldorUploadFirmwareQuiet(const ResolvedDevice&, UploadFile) override { return result("kaldorUploadFirmwareQuiet"); }
    CommandResult kaldorUploadWebInterfaceQuiet(const ResolvedDevice&, UploadFile, const OptionalText&) override {
        return result("kaldorUploadWebInterfaceQuiet");
    }
    CommandResult kaldorUploadFirmwareAndWebQuiet(const ResolvedDevice&, UploadFile, UploadFile, const OptionalText&) override {
        return result("kaldorUploadFirmwareAndWebQuiet");
    }
    CommandResult kaldorUploadFirmwareAndWebQuiet(const ResolvedDevice&, const Bytes&, const std::string&, const Bytes&,
                                                  const std::string&, const OptionalText&) override {
        return result("kaldorUploadFirmwareAndWebQuiet");
    }
    bool requestKaldorEndpoints(const std::string& id, const std::vector<kaldor::KaldorEndpoint>& endpoints,
                                kaldor::EndpointDemandPriority) override {
        // Noted before the checks, so refused requests are visible too. Only the number of
        // endpoints is kept, not which ones or their priority.
        record("requestKaldorEndpoints", id + "|" + std::to_string(endpoints.size()));
        // True only outside quiet mode, for a known device with a gateway transport. `contains`
        // must come before `at`, which throws for an unknown id.
        return !quietMode && devices.contains(id) && devices.at(id).kaldorDevice;
    }
    void releaseKaldorEndpoints(const std::string& id, const std::vector<kaldor::KaldorEndpoint>& endpoints,
                                kaldor::EndpointDemandPriority) override {
        // Noted without any check against earlier requests; matching the two is up to the test.
        record("releaseKaldorEndpoints", id + "|" + std::to_string(endpoints.size()));
    }

private:
    void record(std::string op, std::string args = {}) {
        const std::lock_guard lock(mutex_);
        calls.push_back({std::move(op), std::move(args)});
    }
    CommandResult result(const std::string& op, std::string args = {}) {
        // Comes before the lock below: record takes the same non-recursive mutex, so calling it
        // with the lock held would deadlock. Noting the call first also puts failed writes into
        // `calls`.
        record(op, std::move(args));
        const std::lock_guard lock(mutex_);
        auto it = scripted.find(op);
        if (it != scripted.end() && !it->second.empty()) {
            // Copied before the erase, which destroys the front element. A queue used up stays in
            // the map empty and counts as no script.
            CommandResult r = it->second.front();
            it->second.erase(it->second.begin());
            return r;
        }
        return CommandSuccess(nextRequestId);
    }
    // Gives "ip|mask|gateway", with "-" for a gateway that was not given.
    static std::string ipArgs(const IPv4& ip, const IPv4& mask, const std::optional<IPv4>& gw) {
        return ip.toString() + "|" + mask.toString() + "|" + (gw ? gw->toString() : "-");
    }

    FakeNetworkManagers& network_;
    util::DeviceInfoBase signetInfo_;
    // Remembers the UIDs given out; entries are never removed, which keeps the numbering by size
    // free of repeats.
    std::map<std::string, RdmUid> otherUids_;
    // Guards `calls` and the taking of results from `scripted`. `devices`, the flags and
    // `otherUids_` are used without it, so set them up before other threads call in.
    mutable std::mutex mutex_;
};

// Wraps an error as a failed result, ready to be queued in `scripted`.
inline CommandResult fail(CommandError error) { return std::unexpected(error); }

} // namespace korvtest
