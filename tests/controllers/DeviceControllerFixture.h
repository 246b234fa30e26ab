#pragma once
// A device controller over real stores (unified device model, RDM and LLRP tables, Art-Net nodes and
// TOD), a real command coordinator and fakes for the network controller, the profile registry, the
// tracker and the runners. The fake runners submit one real command per call (NoopCompletion), so a
// test decides each verdict with `finish`.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "artnet/ArtNetRemoteDeviceManager.h"
#include "artnet/ArtNetTodManager.h"
#include "catalogue/DeviceProfileRegistry.h"
#include "commands/ArtNetCommandRunner.h"
#include "commands/CommandCoordinator.h"
#include "commands/KaldorCommandRunner.h"
#include "commands/KaldorUploadFile.h"
#include "commands/IPropertyUpdateTracker.h"
#include "commands/RdmCommandRunner.h"
#include "controllers/DeviceController.h"
#include "controllers/INetworkController.h"
#include "devicemodel/SignetSetRequest.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "kaldor/KaldorManager.h"
#include "llrp/LlrpDeviceManager.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rest/UIDevice.h"
#include "rest/model/HostNetworkInterface.h"
#include "rest/model/RdmDeviceChain.h"
#include "signet/DeviceInfo.h"
#include "../support/NullNetworkManagers.h"

namespace dctest {

using namespace std::chrono_literals;

struct Managers : NullNetworkManagers {
    UnifiedDeviceManager* unified = nullptr;
    RdmDeviceInfoManager* rdm = nullptr;
    NX::LLRP::LlrpDeviceManager* llrp = nullptr;
    ArtNetRemoteDeviceManager* artNet = nullptr;
    std::mutex setsMutex;
    std::vector<NXSignetSetRequest> sets;
    std::vector<NXSignetSetCompletion> confirmations;
    bool acceptSets = true;
    bool kaldorEnabled = false;
    kaldor::IKaldorManager* gateways = nullptr;

    UnifiedDeviceManager* unifiedDeviceManager() override { return unified; }
    kaldor::IKaldorManager* kaldorManager() override { return gateways; }
    RdmDeviceInfoManager* rdmDeviceInfoManager() override { return rdm; }
    NX::LLRP::LlrpDeviceManager* llrpDeviceManager() override { return llrp; }
    ArtNetRemoteDeviceManager* artNetRemoteDeviceManager() override { return artNet; }
    bool isKaldorEnabled() override { return kaldorEnabled; }
    // The traffic pause and its resume steps, in order. Like the real ones, the pause and the discovery
    // window take the tick lock (owner-aware).
    std::mutex trafficMutex;
    std::vector<std::string> traffic;
    void noteTraffic(std::string step) {
        const std::lock_guard lock(trafficMutex);
        traffic.push_back(std::move(step));
    }
    std::vector<std::string> trafficSteps() {
        const std::lock_guard lock(trafficMutex);
        return traffic;
    }
    void pauseForReset() override {
        const TickLock lock = lockTickExecution();
        noteTraffic("pause");
    }
    void resumeAfterReset() override { noteTraffic("resume"); }
    void startDiscoveryWindow(std::chrono::nanoseconds length, bool) override {
        const TickLock lock = lockTickExecution();
        noteTraffic("window " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(length).count()));
    }
    void resumePollersAfterReset() override { noteTraffic("pollers"); }
    void refreshKaldorDevices(const std::string& context) override { noteTraffic("refresh " + context); }
    // The nodes asked with an ArtPoll of their own, and the request each was asked for.
    std::vector<std::pair<IPv4, std::string>> artPolls;
    bool sendArtPoll(const IPv4& node, const std::string& requestId) override {
        artPolls.emplace_back(node, requestId);
        return true;
    }
    bool sendSignetSet(const NXSignetSetRequest& request, NXSignetSetCompletion done) override {
        const std::lock_guard lock(setsMutex);
        if (!acceptSets) return false;
        sets.push_back(request);
        confirmations.push_back(std::move(done));
        return true;
    }
};

struct NetworkControllerFake : INetworkController {
    mutable std::mutex mutex;
    std::map<std::string, std::shared_ptr<const UIDevice>> devices;
    std::vector<std::string> removed;
    std::vector<std::string> invalidated;

    ServerStatusType getServerStatus() const override { return ServerStatusType::RUNNING; }
    std::vector<UIDevice> getConnectedDevices() const override { return {}; }
    std::vector<UIDevice> getDisconnectedDevices() const override { return {}; }
    std::shared_ptr<const UIDevice> getDevicePtr(const std::string& id) override {
        const std::lock_guard lock(mutex);
        auto it = devices.find(id);
        return it == devices.end() ? nullptr : it->second;
    }
    std::shared_ptr<const UIDevice> getDeviceByStableId(const std::string&) override { return nullptr; }
    void removeDevice(const std::string& id) override {
        const std::lock_guard lock(mutex);
        removed.push_back(id);
    }
    void invalidateCachedDeviceData(const std::string& id, DeviceCacheInvalidation) override {
        const std::lock_guard lock(mutex);
        invalidated.push_back(id);
    }
    std::vector<org::openapitools::server::model::HostNetworkInterface> getNetworkInterfaces() const override {
        return {};
    }
    void refreshNetwork() override {}
    void reorderDevices(const std::vector<org::openapitools::server::model::RdmDeviceChain>&, const std::string&) override {}
    void rediscoverNetwork() override {}
    DiscoveryProgress getDiscoveryProgress() const override { return {}; }
};

struct ProfilesFake : IDeviceProfileRegistry {
    std::optional<DeviceProfileRouting> routing;
    std::optional<DeviceProfileRouting> match(const UnifiedDevice&, const RdmDeviceInfoManager*) const override {
        return routing;
    }
};

struct TrackerFake : IPropertyUpdateTracker, ICommandObserver {
    std::vector<PropertyUpdateState> getUpdatesForDevice(const std::string&) const override { return {}; }
    std::vector<PropertyUpdateState> getCompletedUpdates() const override { return {}; }
    void publishProgress(const std::string&, const std::string&, const std::string&) override {}
    void timeoutPendingUpdates(int) override {}
    void cleanupExpired(int) override {}
    void onStarted(const Command&) override {}
    void onCompleted(const Command&, const CommandCheckResult&) override {}
    void onRequestCompleted(const RequestCompletionResult&) override {}
};

// Records every runner call in order and submits one command for it.
struct Submitter {
    ICommandCoordinator* coordinator = nullptr;
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::string> commandIds;
    std::map<std::string, CommandError> refuse;  // call name -> immediate error
    std::atomic<int> counter{0};
    int64_t timeoutMs = 1000;  // each command's own limit, from its start

    CommandResult submit(const std::string& call, const ResolvedDevice& device, const std::optional<std::string>& requestId,
                         std::function<void(const CommandCheckResult&)> onComplete) {
        std::string commandId = "cmd-" + std::to_string(++counter);
        {
            const std::lock_guard lock(mutex);
            calls.push_back(call);
            if (auto it = refuse.find(call); it != refuse.end()) return std::unexpected(it->second);
            commandIds.push_back(commandId);
        }
        Command command;
        command.requestId = requestId.value_or("");
        command.commandId = commandId;
        command.deviceId = device.deviceId;
        command.operation = "api.device." + call;
        command.timeout = timeoutMs;
        command.send = [] { return std::expected<void, CommandError>(); };
        command.completion = std::make_unique<NoopCompletion>();
        command.onComplete = std::move(onComplete);
        return coordinator->submit(std::move(command));
    }
    std::vector<std::string> callList() {
        const std::lock_guard lock(mutex);
        return calls;
    }
    std::string lastCommand() {
        const std::lock_guard lock(mutex);
        return commandIds.empty() ? std::string() : commandIds.back();
    }
};

struct ArtNetRunnerFake : IArtNetCommandRunner {
    Submitter& s;
    std::function<void(const std::string&)> onIpChange;
    explicit ArtNetRunnerFake(Submitter& submitter) : s(submitter) {}
    void setOnIpChangeCallback(std::function<void(const std::string&)> callback) override { onIpChange = std::move(callback); }
    OtherFaceRefresh otherFaceRefresh;
    void setOtherFaceRefresh(OtherFaceRefresh refresh) override { otherFaceRefresh = std::move(refresh); }
    CommandResult identify(const ResolvedDevice& d, IdentifyStatus, const std::optional<std::string>& r, Completion c) override {
        return s.submit("artnet.identify", d, r, std::move(c));
    }
    const ArtNetRemoteDeviceInfo* lastNode = nullptr;  // the node the last long-name call was given
    CommandResult setLongName(const ResolvedDevice& d, const std::string&, const std::optional<std::string>& r) override {
        lastNode = d.artNetDevice;
        return s.submit("artnet.longName", d, r, {});
    }
    CommandResult setPort(const ResolvedDevice& d, uint16_t, const std::optional<std::string>&,
                          const std::optional<uint16_t>&, const std::optional<bool>&) override {
        return s.submit("artnet.port", d, std::nullopt, {});
    }
    CommandResult setIpAndSubnet(const ResolvedDevice& d, const IPv4&, const IPv4&, const std::optional<IPv4>&,
                                 const std::optional<std::string>& r, Completion c) override {
        return s.submit("artnet.ip", d, r, std::move(c));
    }
    CommandResult enableDhcp(const ResolvedDevice& d, const std::optional<std::string>& r, Completion c) override {
        return s.submit("artnet.dhcp", d, r, std::move(c));
    }
};

// A gateway runner that accepts every write and records its name. Uploads are submitted as real
// commands (through `uploads`, when set) under the request id they were given, so a test can follow
// them to the coordinator; `refuseUploads` makes every upload fail at once with that error.
struct KaldorRunnerFake : IKaldorCommandRunner {
    std::vector<std::string> calls;
    std::vector<std::string> devicesSeen;  // per call: the id of the unified device it was given
    KaldorCallbacks callbacks;
    Submitter* uploads = nullptr;
    std::optional<CommandError> refuseUploads;
    std::vector<std::string> uploadRequestIds;
    std::vector<std::string> uploadFileNames;
    CommandResult upload(const char* name, const ResolvedDevice& d, const std::string& fileName,
                         const std::optional<std::string>& requestId) {
        calls.push_back(name);
        uploadRequestIds.push_back(requestId.value_or(""));
        uploadFileNames.push_back(fileName);
        if (refuseUploads) return std::unexpected(*refuseUploads);
        if (!uploads) return CommandSuccess{RequestId(requestId.value_or("k-req"))};
        return uploads->submit(name, d, requestId, {});
    }
    // Reads the device it was handed, as the real runner reads its gateway record: a device freed since
    // its resolution shows here (under AddressSanitizer).
    CommandResult ok(const char* name, const ResolvedDevice& d) {
        calls.push_back(name);
        devicesSeen.push_back(d.unifiedDevice ? d.unifiedDevice->getIdAsString() : std::string());
        return CommandSuccess{RequestId("k-req")};
    }
    void setCallbacks(KaldorCallbacks c) override { callbacks = std::move(c); }
    // The sections asked to be read again, per call ("<device id> <section>,<section>"), and their `done`.
    std::vector<std::string> sectionReads;
    std::vector<std::function<void()>> sectionReadsDone;
    void readSections(const ResolvedDevice& d, const std::vector<kaldor::KaldorEndpoint>& sections,
                      std::function<void()> done) override {
        std::string line = d.deviceId + " ";
        for (const kaldor::KaldorEndpoint section : sections)
            line += std::string(line.back() == ' ' ? "" : ",") + std::to_string(int(section));
        sectionReads.push_back(line);
        sectionReadsDone.push_back(std::move(done));
    }
    CommandResult identify(const ResolvedDevice& d, uint8_t, const std::optional<std::string>&, Completion) override { return ok("identify", d); }
    CommandResult setSettings(const ResolvedDevice& d, const KaldorDeviceSettingsUpdate&, const std::optional<std::string>&) override { return ok("settings", d); }
    CommandResult setDmxPorts(const ResolvedDevice& d, const std::vector<KaldorDmxPortUpdate>&) override { return ok("dmxPorts", d); }
    CommandResult setDmxInputs(const ResolvedDevice& d, const std::vector<KaldorDmxInputUpdate>&) override { return ok("dmxInputs", d); }
    CommandResult setDmxMerge(const ResolvedDevice& d, const KaldorDmxMergeUpdate&) override { return ok("dmxMerge", d); }
    CommandResult setIpConfig(const ResolvedDevice& d, const KaldorIpConfigUpdate&) override { return ok("ipConfig", d); }
    CommandResult rebootDevice(const ResolvedDevice& d, const std::optional<std::string>&) override { return ok("reboot", d); }
    CommandResult factoryResetDevice(const ResolvedDevice& d, const std::optional<std::string>&) override { return ok("factoryReset", d); }
    CommandResult setNetworkPorts(const ResolvedDevice& d, const std::vector<KaldorNetworkPort>&) override { return ok("networkPorts", d); }
    CommandResult setNetworkQoS(const ResolvedDevice& d, const KaldorNetworkQoS&) override { return ok("qos", d); }
    CommandResult setNetworkVlan(const ResolvedDevice& d, const KaldorNetworkVlan&) override { return ok("vlan", d); }
    CommandResult setNetworkIgmp(const ResolvedDevice& d, const KaldorNetworkIgmp&) override { return ok("igmp", d); }
    CommandResult saveCueSettings(const ResolvedDevice& d, const KaldorCueSettings&) override { return ok("cueSettings", d); }
    CommandResult runCue(const ResolvedDevice& d, const KaldorRunCue&) override { return ok("runCue", d); }
    CommandResult saveCue(const ResolvedDevice& d, const KaldorSaveCue&) override { return ok("saveCue", d); }
    CommandResult setCueOption(const ResolvedDevice& d, const KaldorCueOption&) override { return ok("cueOption", d); }
    CommandResult loadUserPreset(const ResolvedDevice& d, const KaldorLoadUserPreset&) override { return ok("loadUser", d); }
    CommandResult loadFactoryPreset(const ResolvedDevice& d, const KaldorLoadFactoryPreset&) override { return ok("loadFactory", d); }
    CommandResult saveUserPreset(const ResolvedDevice& d, const KaldorSaveUserPreset&) override { return ok("saveUser", d); }
    CommandResult setRemoteInputs(const ResolvedDevice& d, const std::vector<KaldorRemoteInputUpdate>&) override { return ok("remoteInputs", d); }
    CommandResult setRemoteInputSettings(const ResolvedDevice& d, const KaldorRemoteInputSettingsUpdate&) override { return ok("remoteSettings", d); }
    CommandResult setOutputPorts(const ResolvedDevice& d, const std::vector<KaldorOutputPortUpdate>&) override { return ok("outputPorts", d); }
    CommandResult setEmergencyCue(const ResolvedDevice& d, const KaldorEmergencyCueUpdate&) override { return ok("emergencyCue", d); }
    CommandResult testEmergencyCue(const ResolvedDevice& d) override { return ok("testEmergency", d); }
    CommandResult uploadFirmware(const ResolvedDevice& d, const Bytes&, const std::string& name, const std::optional<std::string>& r) override { return upload("fw", d, name, r); }
    CommandResult uploadWebInterface(const ResolvedDevice& d, const Bytes&, const std::string& name, const std::optional<std::string>& r) override { return upload("web", d, name, r); }
    CommandResult uploadFirmware(const ResolvedDevice& d, std::shared_ptr<const ks::core::KaldorUploadFile> f, const std::optional<std::string>& r) override { return upload("fwFile", d, f ? f->filename : "", r); }
    CommandResult uploadWebInterface(const ResolvedDevice& d, std::shared_ptr<const ks::core::KaldorUploadFile> f, const std::optional<std::string>& r) override { return upload("webFile", d, f ? f->filename : "", r); }
};


inline std::string transportSuffix(std::optional<RdmTransport> t) {
    if (!t) return "";
    return *t == RdmTransport::Llrp ? ".LLRP" : *t == RdmTransport::ArtNet ? ".ART_RDM" : ".SIGNET";
}

struct RdmRunnerFake : IRdmCommandRunner {
    Submitter& s;
    // Per IP change: whether a gateway was asked for (the runner then cannot end it as a plain success).
    std::vector<bool> ipGatewayRequested;
    explicit RdmRunnerFake(Submitter& submitter) : s(submitter) {}
    CommandResult identify(const ResolvedDevice& d, uint8_t, const std::optional<std::string>& r, Completion c,
                           std::optional<RdmTransport> t) override {
        return s.submit("rdm.identify" + transportSuffix(t), d, r, std::move(c));
    }
    CommandResult setDeviceLabel(const ResolvedDevice& d, const std::string&, const std::optional<std::string>& r) override {
        return s.submit("rdm.label", d, r, {});
    }
    CommandResult setDmxStartAddress(const ResolvedDevice& d, uint16_t) override {
        return s.submit("rdm.address", d, std::nullopt, {});
    }
    CommandResult setDmxPersonality(const ResolvedDevice& d, uint8_t) override {
        return s.submit("rdm.personality", d, std::nullopt, {});
    }
    CommandResult resetDevice(const ResolvedDevice& d, uint8_t, const std::optional<std::string>& r) override {
        return s.submit("rdm.reset", d, r, {});
    }
    CommandResult setIpAndSubnet(const ResolvedDevice& d, const IPv4&, const IPv4&, std::optional<RdmTransport> t,
                                 const std::optional<IPv4>& gateway, const std::optional<std::string>& r,
                                 Completion c) override {
        ipGatewayRequested.push_back(gateway.has_value());
        return s.submit("rdm.ip" + transportSuffix(t), d, r, std::move(c));
    }
    CommandResult enableDhcp(const ResolvedDevice& d, std::optional<RdmTransport> t, const std::optional<std::string>& r,
                             Completion c) override {
        return s.submit("rdm.dhcp" + transportSuffix(t), d, r, std::move(c));
    }
};

inline UUIDv4 uuidOf(uint8_t n) {
    UUIDv4 uuid{};
    uuid[0] = 0x10;
    uuid[15] = n;
    uuid[6] = 0x40;
    return uuid;
}

// The environment: stores, coordinator and controller, plus helpers that add devices.
struct Rig {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    int64_t steadyNanos = 5'000'000'000;
    int64_t wallMicros = 1'700'000'000'000'000;

    Managers managers;
    UnifiedDeviceManager unified{1000000};
    RdmDeviceInfoManager rdm;
    NX::LLRP::LlrpDeviceManager llrp{NX::LLRP::LlrpLocalDeviceInfo{}, 2000, 1000000};
    ArtNetRemoteDeviceManager artNet;
    NetworkControllerFake network;
    ProfilesFake profiles;
    TrackerFake tracker;
    CommandCoordinator coordinator{&managers.mutex, [this] { return wallMicros; }, [this] { return steadyNanos; }};
    Submitter submitter;
    ArtNetRunnerFake artNetRunner{submitter};
    RdmRunnerFake rdmRunner{submitter};
    // The real gateway manager, when the rig is made with one (before the controller, which installs its
    // address-change callback on it).
    std::unique_ptr<kaldor::KaldorManager> gateways;
    std::unique_ptr<DeviceController> controller;

    // Records owned here, attached to unified devices by pointer.
    std::vector<std::unique_ptr<util::DeviceInfoBase>> records;

    explicit Rig(size_t rdmCap = 100000, bool withGatewayManager = false) : rdm(rdmCap) {
        if (withGatewayManager) {
            gateways = std::make_unique<kaldor::KaldorManager>();
            gateways->setTickMutex(&managers.mutex);
            gateways->setUnifiedDeviceManager(&unified);
            managers.gateways = gateways.get();
            managers.kaldorEnabled = true;
        }
        managers.unified = &unified;
        managers.rdm = &rdm;
        managers.llrp = &llrp;
        managers.artNet = &artNet;
        submitter.coordinator = &coordinator;
        controller = std::make_unique<DeviceController>(managers, network, profiles, coordinator, tracker, tracker,
                                                        artNetRunner, rdmRunner, nullptr, 480s, [this] { return now; });
    }

    TickLock tickLock() { return managers.lockTickExecution(); }

    // What add() creates; set fields with the chained setters.
    struct DeviceSpec {
        uint8_t n_ = 1;
        IPv4 ip_;
        RdmUid uid_;
        bool artNetRecord_ = false;
        bool artNetNode_ = false;               // a node record answers at `ip`
        std::optional<IPv4> artNetOwnAddress_;  // the Art-Net record's own network IP (node answers there)
        bool rdmRecord_ = false;
        bool llrpRecord_ = false;
        bool inTod_ = false;
        bool gatewayRecord_ = false;
        std::optional<signet::DeviceInfo> signet_;
        std::optional<UUIDv4> uuid_;  // instead of uuidOf(n)

        DeviceSpec& n(uint8_t v) { n_ = v; return *this; }
        DeviceSpec& uuid(const UUIDv4& v) { uuid_ = v; return *this; }
        DeviceSpec& ip(IPv4 v) { ip_ = v; return *this; }
        DeviceSpec& uid(RdmUid v) { uid_ = v; return *this; }
        DeviceSpec& artNetRecord(bool v) { artNetRecord_ = v; return *this; }
        DeviceSpec& artNetNode(bool v) { artNetNode_ = v; return *this; }
        DeviceSpec& artNetOwnAddress(IPv4 v) { artNetOwnAddress_ = v; return *this; }
        DeviceSpec& rdmRecord(bool v) { rdmRecord_ = v; return *this; }
        DeviceSpec& llrpRecord(bool v) { llrpRecord_ = v; return *this; }
        DeviceSpec& inTod(bool v) { inTod_ = v; return *this; }
        DeviceSpec& gatewayRecord(bool v) { gatewayRecord_ = v; return *this; }
        DeviceSpec& signet(std::optional<signet::DeviceInfo> v) { signet_ = std::move(v); return *this; }
    };

    std::string add(const DeviceSpec& spec) {
        const TickLock lock = tickLock();
        const UUIDv4 uuid = spec.uuid_.value_or(uuidOf(spec.n_));
        UnifiedDevice device(UnifiedDeviceId(uuid, spec.ip_, spec.uid_, AcnCid{}));
        if (spec.artNetRecord_) {
            auto record = std::make_unique<ArtNetRemoteDeviceInfo>();
            record->info.networkIp = spec.artNetOwnAddress_.value_or(spec.ip_);
            device.addDevice(UnifiedDevice::ARTNET, record.get());
            records.push_back(std::move(record));
        }
        if (spec.artNetNode_) {
            const IPv4 at = spec.artNetOwnAddress_.value_or(spec.ip_);
            artNet.getRemoteDevices()[ArtNetDeviceIdentifier(at)] = std::make_unique<ArtNetRemoteDeviceInfo>();
        }
        if (spec.rdmRecord_) rdm.getOrCreateRemoteDevice(spec.uid_, false);
        if (spec.llrpRecord_) llrp.addRemoteDevice(spec.uid_);
        if (spec.inTod_) {
            ArtNetTodAdvertiser advertiser;
            advertiser.ip = spec.ip_;
            artNet.getTodManager().registerNodeResponder(spec.uid_, advertiser);
        }
        if (spec.gatewayRecord_) {
            auto record = std::make_unique<kaldor::KaldorDeviceInfo>();
            device.addDevice(UnifiedDevice::KALDOR, record.get());
            records.push_back(std::move(record));
        }
        if (spec.signet_) {
            auto record = std::make_unique<signet::DeviceInfo>(*spec.signet_);
            device.addDevice(UnifiedDevice::SIGNET, record.get());
            records.push_back(std::move(record));
        }
        unified.addDevice(device);
        return uuidText(uuid);
    }

    // Ends the given command with a verdict, as a reply path would (under the tick lock).
    bool finish(const std::string& commandId, CommandCheckStatus status, std::string message = {}) {
        const TickLock lock = tickLock();
        return coordinator.completeById(commandId, CommandCheckResult{status, nullptr, nullptr, std::move(message)});
    }
    bool finishLast(CommandCheckStatus status, std::string message = {}) {
        return finish(submitter.lastCommand(), status, std::move(message));
    }
};

inline signet::DeviceInfo signetNode(std::vector<uint16_t> tids, uint16_t endpoint = 0) {
    signet::DeviceInfo info;
    info.tuid = {0x12, 0x34, 0x00, 0x00, 0x00, 0x01};
    info.endpoint = endpoint;
    info.supportedTids = std::move(tids);
    info.deviceLabel = "old";
    return info;
}

}  // namespace dctest
