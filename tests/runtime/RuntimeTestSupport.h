/*
 * Builds runtime bundles out of fakes and keeps a record of what happened to each of them. A
 * KorvSetRuntimeHost calls the callable from FakeFactory::factory, which makes a RuntimeRecord,
 * wires its fakes and stop callables into a KorvSetRuntimeServices and starts a thread that ticks
 * until running is cleared. The bundle and the record share the fakes, so a test can read call
 * counts, flags and callbacks after the bundle has been destroyed. Flags on the factory, the
 * record and the fakes make chosen steps fail, and those that may change while threads run are
 * atomic.
 */
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"

#include "catalogue/PortConflictRegistry.h"
#include "catalogue/ProtocolErrorRegistry.h"
#include "commands/PropertyUpdateState.h"
#include "controllers/IDeviceController.h"
#include "controllers/INetworkController.h"
#include "rest/UIDevice.h"
#include "rest/model/HostNetworkInterface.h"
#include "rest/model/RdmDeviceChain.h"
#include "runtime/KorvSetRuntimeHost.h"
#include "support/NullNetworkManagers.h"

// Fakes of one runtime bundle for the runtime tests: recording network managers, device and network
// controllers and registries, a stop callable standing in for the DMX monitor, and a real tick thread.
namespace rttest {

// Calls by name, thread-safe.
class CallLog {
public:
    // Const, with mutable members behind it, so that const overrides in the fakes can log too. The
    // name must match the string a test passes to count, and a misspelt one simply counts as 0.
    void record(const std::string& name) const {
        const std::lock_guard lock(mutex_);
        ++calls_[name];
    }
    int count(const std::string& name) const {
        const std::lock_guard lock(mutex_);
        // Looks up with find because operator[] would add an entry for a name that was not
        // recorded.
        auto it = calls_.find(name);
        return it == calls_.end() ? 0 : it->second;
    }

private:
    // Private to the log and distinct from the mutex_ that a derived fake declares. The fakes call
    // record before they take their own lock, so the two are not held together.
    mutable std::mutex mutex_;
    mutable std::map<std::string, int> calls_;
};

// Overrides the calls that the tests watch; whatever it leaves to NullNetworkManagers is not
// logged. Most overrides record their name and return a fixed value, while the callback setters
// and the discovery window also keep what they were given.
class FakeNetworkManagers : public NullNetworkManagers, public CallLog {
public:
    // Makes stopDiscoveryWindow, clearPollers and the clearing of the window callback throw. It is
    // separate from the flags of the same name in FakeDeviceController and RuntimeRecord, so a
    // test that wants the whole teardown to fail sets all three.
    std::atomic<bool> throwOnTeardown{false};

    void refreshKaldorDevices(const std::string&) override { record("refreshKaldorDevices"); }
    bool isDiscoveryWindowOpen() override { record("isDiscoveryWindowOpen"); return true; }
    // Together with isPausedForReset, this is where calls after teardown are counted. A test for
    // late calls has to go through one of these two, since the other methods do not look at
    // tornDown.
    bool isKaldorEnabled() override {
        record("isKaldorEnabled");
        if (tornDown) callsAfterTeardown.fetch_add(1);
        return true;
    }
    bool isPausedForReset() override {
        record("isPausedForReset");
        if (tornDown) callsAfterTeardown.fetch_add(1);
        return true;
    }
    void startDiscoveryWindow(std::chrono::nanoseconds length, bool promotePassive) override {
        record("startDiscoveryWindow");
        // Thrown after the call is recorded but before the window is stored: the count goes up
        // while lastWindow and lastPromotePassive keep their earlier values.
        if (failStartDiscovery) throw std::runtime_error("window refused");
        const std::lock_guard lock(mutex_);
        lastWindow = length;
        lastPromotePassive = promotePassive;
    }
    void stopDiscoveryWindow() override {
        record("stopDiscoveryWindow");
        // The call is already recorded, so a test can see that the step was tried even though it
        // failed.
        if (throwOnTeardown) throw std::runtime_error("stopDiscoveryWindow failed");
    }
    void clearPollers() override {
        record("clearPollers");
        // Set before the possible throw, so late calls are counted after a failed clearPollers as
        // well.
        tornDown = true;  // teardown step 7: no forwarded call may arrive after it
        // Not a runtime_error like the other failures in this class; the two types have only
        // std::exception in common, so a handler for runtime_error would miss this one.
        if (throwOnTeardown) throw std::logic_error("clearPollers failed");
    }
    void setDiscoveryWindowFinishedCallback(std::function<void()> callback) override {
        record("setDiscoveryWindowFinishedCallback");
        // Only clearing fails, that is, a call with an empty function; installing a callback still
        // works. After the throw the old callback stays in place.
        if (throwOnTeardown && !callback) throw std::runtime_error("clear failed");
        const std::lock_guard lock(mutex_);
        windowFinished = std::move(callback);
    }
    // What the controller does when a window ends.
    void finishWindow() {
        // Copied under the lock and called outside it. A callback that sets or clears the window
        // callback would otherwise lock the same non-recursive mutex twice.
        std::function<void()> callback;
        {
            const std::lock_guard lock(mutex_);
            callback = windowFinished;
        }
        if (callback) callback();
    }
    // Gives the test its own copy, which it can still call after the stored callback has been
    // replaced or cleared.
    std::function<void()> windowCallbackCopy() const {
        const std::lock_guard lock(mutex_);
        return windowFinished;
    }
    bool hasWindowCallback() const {
        const std::lock_guard lock(mutex_);
        return static_cast<bool>(windowFinished);
    }
    // Appends without looking for duplicates, so a callback that is registered twice shows up as
    // two entries in rdmCallbacksCopy.
    void addRdmResponseCallback(std::function<void(const RdmResponseDetails&)> callback) override {
        record("addRdmResponseCallback");
        const std::lock_guard lock(mutex_);
        rdmCallbacks.push_back(std::move(callback));
    }
    void setBindingFailureCallback(std::function<void(uint16_t, const std::string&)> callback) override {
        record("setBindingFailureCallback");
        const std::lock_guard lock(mutex_);
        bindingFailure = std::move(callback);
    }
    // Only the call is counted here and in the next setter; the callbacks themselves are dropped
    // and cannot be fired by a test.
    void setBindingRestoredCallback(std::function<void(uint16_t)>) override { record("setBindingRestoredCallback"); }
    void setPortConflictCallback(std::function<void(uint16_t, bool)>) override { record("setPortConflictCallback"); }
    // Reports success but does not run the completion, so a caller that waits for it would get no
    // answer from this fake.
    bool sendSignetSet(const NXSignetSetRequest&, NXSignetSetCompletion) override {
        record("sendSignetSet");
        return true;
    }
    std::vector<SensorTimelineSample> getSensorTimeline(const RdmUid&, uint8_t) override {
        record("getSensorTimeline");
        return {};
    }
    void setKaldorEnabled(bool) override { record("setKaldorEnabled"); }
    void pauseForReset() override { record("pauseForReset"); }
    void resumeAfterReset() override { record("resumeAfterReset"); }
    void resumePollersAfterReset() override { record("resumePollersAfterReset"); }
    // Answers Passive whatever setProtocolMode was given, since that call is only counted.
    ProtocolMode protocolMode(Protocol) override { record("protocolMode"); return ProtocolMode::Passive; }
    void setProtocolMode(Protocol, ProtocolMode) override { record("setProtocolMode"); }
    void configureSignetDiscovery(const NXSignetDiscoveryConfig&) override { record("configureSignetDiscovery"); }
    void setSensorValuePollingInterval(std::optional<std::chrono::seconds>) override { record("setSensorValuePollingInterval"); }
    void setSensorPollingAllowedInPassiveTransport(bool) override { record("setSensorPollingAllowedInPassiveTransport"); }
    void requestSensorValueRefresh(const RdmUid&, bool) override { record("requestSensorValueRefresh"); }
    bool sendArtPoll(const IPv4&, const std::string&) override {
        record("sendArtPoll");
        return true;
    }
    // The one result here that depends on an argument: an empty packet gives false, a packet with
    // at least one byte gives true.
    bool sendRdmPacket(const ResolvedDevice&, std::vector<char> packet) override {
        record("sendRdmPacket");
        return !packet.empty();
    }
    // Returns an engaged optional holding true, so the field counts as known and settled for any
    // device and parameter.
    std::optional<bool> hasRdmFieldSettled(const RdmUid&, rdm::RDMParameterID, std::optional<uint32_t>) override {
        record("hasRdmFieldSettled");
        return true;
    }
    // Called by the fake tick thread.
    void tickPass() { ticks.fetch_add(1); }
    // Set by the fake tick thread as it returns.
    std::atomic<bool> tickThreadEnded{false};

    std::size_t rdmCallbackCount() const {
        const std::lock_guard lock(mutex_);
        return rdmCallbacks.size();
    }
    // Returns a copy so that the caller can run the callbacks without holding the lock. The stress
    // test does this on records whose runtime has already stopped.
    std::vector<std::function<void(const RdmResponseDetails&)>> rdmCallbacksCopy() const {
        const std::lock_guard lock(mutex_);
        return rdmCallbacks;
    }

    // Copied from the factory's flag when the bundle is made. Changing the factory's flag later
    // affects only later bundles; for an existing one, set it here.
    std::atomic<bool> failStartDiscovery{false};
    // Goes from false to true in clearPollers and is not reset, since each bundle gets a new fake.
    std::atomic<bool> tornDown{false};
    std::atomic<int> callsAfterTeardown{0};
    std::atomic<int> ticks{0};
    // This and lastPromotePassive are written under the private mutex but are not atomic, so read
    // them when no startDiscoveryWindow call can be running.
    std::chrono::nanoseconds lastWindow{0};
    // Starts as true, so a false read here can only come from a startDiscoveryWindow call that
    // passed false.
    bool lastPromotePassive = true;

private:
    mutable std::mutex mutex_;
    std::function<void()> windowFinished;
    std::vector<std::function<void(const RdmResponseDetails&)>> rdmCallbacks;
    std::function<void(uint16_t, const std::string&)> bindingFailure;
};

// Each command ignores its arguments and returns a CommandResult whose request ID is the method's
// own name. A facade test can thus check both that a call arrived and that it reached the right
// method: setDmxUniverse must come back with the ID "setDmxUniverse". A new command should keep to
// this pattern, with the same name in record and in the ID.
class FakeDeviceController : public IDeviceController, public CallLog {
public:
    // Affects only clearFirmwareUpdateSessionChangedCallback.
    std::atomic<bool> throwOnTeardown{false};

    void tick() override { record("tick"); }
    void setFirmwareUpdateSessionChangedCallback(SessionChangedCallback callback) override {
        record("setFirmwareUpdateSessionChangedCallback");
        const std::lock_guard lock(mutex_);
        sessionChanged = std::move(callback);
    }
    // Recorded before the possible throw. When it throws, the stored callback is left in place, so
    // fireSessionChanged would still reach it.
    void clearFirmwareUpdateSessionChangedCallback() override {
        record("clearFirmwareUpdateSessionChangedCallback");
        if (throwOnTeardown) throw std::runtime_error("clear callback failed");
        const std::lock_guard lock(mutex_);
        sessionChanged = nullptr;
    }
    // Plays the part of a session change. The callback is copied under the lock and run outside
    // it, so it may set or clear itself; with no callback stored, nothing happens.
    void fireSessionChanged(const std::string& deviceId) {
        SessionChangedCallback callback;
        {
            const std::lock_guard lock(mutex_);
            callback = sessionChanged;
        }
        if (callback) callback(deviceId);
    }
    // The device ID carries the method name here and in the next method, so the two results can be
    // told apart.
    ResolvedDevice resolveDevice(const std::string&) const override { record("resolveDevice"); ResolvedDevice device; device.deviceId = "resolveDevice"; return device; }
    ResolvedDevice ensureKaldorTransport(const std::string&) override { record("ensureKaldorTransport"); ResolvedDevice device; device.deviceId = "ensureKaldorTransport"; return device; }
    FirmwareUpdateSessionSnapshot getFirmwareUpdateSessionSnapshot(const std::string&) const override { record("getFirmwareUpdateSessionSnapshot"); FirmwareUpdateSessionSnapshot s; s.deviceId = "getFirmwareUpdateSessionSnapshot"; return s; }
    // Has no device ID filled in; active = true is what sets the result apart from a default
    // snapshot.
    QuietFirmwareUpdateSessionSnapshot getQuietFirmwareUpdateSessionSnapshot() const override { record("getQuietFirmwareUpdateSessionSnapshot"); QuietFirmwareUpdateSessionSnapshot s; s.active = true; return s; }
    std::vector<PropertyUpdateState> getCompletedPropertyUpdates() const override { record("getCompletedPropertyUpdates"); return {}; }
    bool abortQuietFirmwareUpdateSession(const std::string&) override { record("abortQuietFirmwareUpdateSession"); return true; }
    bool isKaldorEnabled() const override { record("isKaldorEnabled"); return true; }
    bool isUpdateQuietModeActive() const override { record("isUpdateQuietModeActive"); return true; }
    CommandResult setArtNetLongName(const ResolvedDevice&, const std::string&, const OptionalText&) override { record("setArtNetLongName"); return CommandResult(RequestId("setArtNetLongName")); }
    CommandResult setArtNetPortName(const ResolvedDevice&, uint16_t, const std::string&) override { record("setArtNetPortName"); return CommandResult(RequestId("setArtNetPortName")); }
    CommandResult setDmxUniverse(const ResolvedDevice&, uint16_t, PortOwner, uint16_t) override { record("setDmxUniverse"); return CommandResult(RequestId("setDmxUniverse")); }
    CommandResult setPortProtocol(const ResolvedDevice&, uint16_t, bool) override { record("setPortProtocol"); return CommandResult(RequestId("setPortProtocol")); }
    CommandResult setArtNetPort(const ResolvedDevice&, uint16_t, PortOwner, std::optional<std::string>, std::optional<uint16_t>, std::optional<bool>) override { record("setArtNetPort"); return CommandResult(RequestId("setArtNetPort")); }
    CommandResult setIpAndSubnet(const ResolvedDevice&, const IPv4&, const IPv4&, const std::optional<IPv4>&) override { record("setIpAndSubnet"); return CommandResult(RequestId("setIpAndSubnet")); }
    CommandResult enableDhcp(const ResolvedDevice&) override { record("enableDhcp"); return CommandResult(RequestId("enableDhcp")); }
    CommandResult setIpAndSubnetArtNet(const ResolvedDevice&, const IPv4&, const IPv4&, const std::optional<IPv4>&) override { record("setIpAndSubnetArtNet"); return CommandResult(RequestId("setIpAndSubnetArtNet")); }
    CommandResult enableDhcpArtNet(const ResolvedDevice&) override { record("enableDhcpArtNet"); return CommandResult(RequestId("enableDhcpArtNet")); }
    CommandResult setIpAndSubnetLlrp(const ResolvedDevice&, const IPv4&, const IPv4&, const std::optional<IPv4>&) override { record("setIpAndSubnetLlrp"); return CommandResult(RequestId("setIpAndSubnetLlrp")); }
    CommandResult enableDhcpLlrp(const ResolvedDevice&) override { record("enableDhcpLlrp"); return CommandResult(RequestId("enableDhcpLlrp")); }
    CommandResult identify(const ResolvedDevice&, uint8_t, const OptionalText&) override { record("identify"); return CommandResult(RequestId("identify")); }
    CommandResult setSignetDeviceLabel(const ResolvedDevice&, const std::string&, const OptionalText&) override { record("setSignetDeviceLabel"); return CommandResult(RequestId("setSignetDeviceLabel")); }
    CommandResult setRdmDeviceLabel(const ResolvedDevice&, const std::string&, const OptionalText&) override { record("setRdmDeviceLabel"); return CommandResult(RequestId("setRdmDeviceLabel")); }
    CommandResult setDmxStartAddress(const ResolvedDevice&, uint16_t) override { record("setDmxStartAddress"); return CommandResult(RequestId("setDmxStartAddress")); }
    CommandResult setDmxPersonality(const ResolvedDevice&, uint8_t) override { record("setDmxPersonality"); return CommandResult(RequestId("setDmxPersonality")); }
    CommandResult rdmResetDevice(const ResolvedDevice&, uint8_t, const OptionalText&) override { record("rdmResetDevice"); return CommandResult(RequestId("rdmResetDevice")); }
    CommandResult setKaldorSettings(const ResolvedDevice&, const KaldorDeviceSettingsUpdate&, const OptionalText&) override { record("setKaldorSettings"); return CommandResult(RequestId("setKaldorSettings")); }
    CommandResult setKaldorDmxPorts(const ResolvedDevice&, const std::vector<KaldorDmxPortUpdate>&) override { record("setKaldorDmxPorts"); return CommandResult(RequestId("setKaldorDmxPorts")); }
    CommandResult setKaldorDmxInputs(const ResolvedDevice&, const std::vector<KaldorDmxInputUpdate>&) override { record("setKaldorDmxInputs"); return CommandResult(RequestId("setKaldorDmxInputs")); }
    CommandResult setKaldorDmxMerge(const ResolvedDevice&, const KaldorDmxMergeUpdate&) override { record("setKaldorDmxMerge"); return CommandResult(RequestId("setKaldorDmxMerge")); }
    CommandResult setKaldorIpConfig(const ResolvedDevice&, const KaldorIpConfigUpdate&) override { record("setKaldorIpConfig"); return CommandResult(RequestId("setKaldorIpConfig")); }
    CommandResult setKaldorNetworkPorts(const ResolvedDevice&, const std::vector<KaldorNetworkPort>&) override { record("setKaldorNetworkPorts"); return CommandResult(RequestId("setKaldorNetworkPorts")); }
    CommandResult setKaldorNetworkQoS(const ResolvedDevice&, const KaldorNetworkQoS&) override { record("setKaldorNetworkQoS"); return CommandResult(RequestId("setKaldorNetworkQoS")); }
    CommandResult setKaldorNetworkVlan(const ResolvedDevice&, const KaldorNetworkVlan&) override { record("setKaldorNetworkVlan"); return CommandResult(RequestId("setKaldorNetworkVlan")); }
    CommandResult setKaldorNetworkIgmp(const ResolvedDevice&, const KaldorNetworkIgmp&) override { record("setKaldorNetworkIgmp"); return CommandResult(RequestId("setKaldorNetworkIgmp")); }
    CommandResult setKaldorCueOption(const ResolvedDevice&, const KaldorCueOption&) override { record("setKaldorCueOption"); return CommandResult(RequestId("setKaldorCueOption")); }
    CommandResult kaldorRebootDevice(const ResolvedDevice&, const OptionalText&) override { record("kaldorRebootDevice"); return CommandResult(RequestId("kaldorRebootDevice")); }
    CommandResult kaldorFactoryResetDevice(const ResolvedDevice&, const OptionalText&) override { record("kaldorFactoryResetDevice"); return CommandResult(RequestId("kaldorFactoryResetDevice")); }
    CommandResult kaldorSaveCueSettings(const ResolvedDevice&, const KaldorCueSettings&) override { record("kaldorSaveCueSettings"); return CommandResult(RequestId("kaldorSaveCueSettings")); }
    CommandResult kaldorRunCue(const ResolvedDevice&, const KaldorRunCue&) override { record("kaldorRunCue"); return CommandResult(RequestId("kaldorRunCue")); }
    CommandResult kaldorSaveCue(const ResolvedDevice&, const KaldorSaveCue&) override { record("kaldorSaveCue"); return CommandResult(RequestId("kaldorSaveCue")); }
    CommandResult kaldorLoadUserPreset(const ResolvedDevice&, const KaldorLoadUserPreset&) override { record("kaldorLoadUserPreset"); return CommandResult(RequestId("kaldorLoadUserPreset")); }
    CommandResult kaldorLoadFactoryPreset(const ResolvedDevice&, const KaldorLoadFactoryPreset&) override { record("kaldorLoadFactoryPreset"); return CommandResult(RequestId("kaldorLoadFactoryPreset")); }
    CommandResult kaldorSaveUserPreset(const ResolvedDevice&, const KaldorSaveUserPreset&) override { record("kaldorSaveUserPreset"); return CommandResult(RequestId("kaldorSaveUserPreset")); }
    CommandResult setKaldorRemoteInputs(const ResolvedDevice&, const std::vector<KaldorRemoteInputUpdate>&) override { record("setKaldorRemoteInputs"); return CommandResult(RequestId("setKaldorRemoteInputs")); }
    CommandResult setKaldorRemoteInputSettings(const ResolvedDevice&, const KaldorRemoteInputSettingsUpdate&) override { record("setKaldorRemoteInputSettings"); return CommandResult(RequestId("setKaldorRemoteInputSettings")); }
    CommandResult setKaldorOutputPorts(const ResolvedDevice&, const std::vector<KaldorOutputPortUpdate>&) override { record("setKaldorOutputPorts"); return CommandResult(RequestId("setKaldorOutputPorts")); }
    CommandResult setKaldorEmergencyCue(const ResolvedDevice&, const KaldorEmergencyCueUpdate&) override { record("setKaldorEmergencyCue"); return CommandResult(RequestId("setKaldorEmergencyCue")); }
    CommandResult testKaldorEmergencyCue(const ResolvedDevice&) override { record("testKaldorEmergencyCue"); return CommandResult(RequestId("testKaldorEmergencyCue")); }
    CommandResult kaldorUploadFirmware(const ResolvedDevice&, const Bytes&, const std::string&) override { record("kaldorUploadFirmware"); return CommandResult(RequestId("kaldorUploadFirmware")); }
    CommandResult kaldorUploadWebInterface(const ResolvedDevice&, const Bytes&, const std::string&) override { record("kaldorUploadWebInterface"); return CommandResult(RequestId("kaldorUploadWebInterface")); }
    // Overloads log under one name. A call with bytes and a call with an UploadFile both add to
    // "kaldorUploadFirmwareQuiet", so count gives their sum. The same holds for the web interface
    // and the combined quiet uploads below.
    CommandResult kaldorUploadFirmwareQuiet(const ResolvedDevice&, const Bytes&, const std::string&) override { record("kaldorUploadFirmwareQuiet"); return CommandResult(RequestId("kaldorUploadFirmwareQuiet")); }
    CommandResult kaldorUploadWebInterfaceQuiet(const ResolvedDevice&, const Bytes&, const std::string&, const OptionalText&) override { record("kaldorUploadWebInterfaceQuiet"); return CommandResult(RequestId("kaldorUploadWebInterfaceQuiet")); }
    CommandResult kaldorUploadFirmwareQuiet(const ResolvedDevice&, UploadFile) override { record("kaldorUploadFirmwareQuiet"); return CommandResult(RequestId("kaldorUploadFirmwareQuiet")); }
    CommandResult kaldorUploadWebInterfaceQuiet(const ResolvedDevice&, UploadFile, const OptionalText&) override { record("kaldorUploadWebInterfaceQuiet"); return CommandResult(RequestId("kaldorUploadWebInterfaceQuiet")); }
    CommandResult kaldorUploadFirmwareAndWebQuiet(const ResolvedDevice&, UploadFile, UploadFile, const OptionalText&) override { record("kaldorUploadFirmwareAndWebQuiet"); return CommandResult(RequestId("kaldorUploadFirmwareAndWebQuiet")); }
    CommandResult kaldorUploadFirmwareAndWebQuiet(const ResolvedDevice&, const Bytes&, const std::string&, const Bytes&, const std::string&, const OptionalText&) override { record("kaldorUploadFirmwareAndWebQuiet"); return CommandResult(RequestId("kaldorUploadFirmwareAndWebQuiet")); }
    // Accepts any demand; requests and releases are counted separately and are not matched against
    // each other.
    bool requestKaldorEndpoints(const std::string&, const std::vector<kaldor::KaldorEndpoint>&, kaldor::EndpointDemandPriority) override { record("requestKaldorEndpoints"); return true; }
    void releaseKaldorEndpoints(const std::string&, const std::vector<kaldor::KaldorEndpoint>&, kaldor::EndpointDemandPriority) override { record("releaseKaldorEndpoints"); }
private:
    // Guards only sessionChanged, which can be set on one thread while another fires it.
    mutable std::mutex mutex_;
    SessionChangedCallback sessionChanged;
};

// Keeps no state besides the call counts. Related getters return different values, so a facade
// that forwards to the wrong one is noticed.
class FakeNetworkController : public INetworkController, public CallLog {
public:
    ServerStatusType getServerStatus() const override { record("getServerStatus"); return ServerStatusType::RUNNING; }
    // Two default devices here against none from getDisconnectedDevices, so the list sizes 2 and 0
    // tell the two calls apart.
    std::vector<UIDevice> getConnectedDevices() const override { record("getConnectedDevices"); return std::vector<UIDevice>(2); }
    std::vector<UIDevice> getDisconnectedDevices() const override { record("getDisconnectedDevices"); return {}; }
    // A new default device for any ID, so two calls return different pointers. getDeviceByStableId
    // returns null for any ID and so covers the not-found path.
    std::shared_ptr<const UIDevice> getDevicePtr(const std::string&) override { record("getDevicePtr"); return std::make_shared<UIDevice>(); }
    std::shared_ptr<const UIDevice> getDeviceByStableId(const std::string&) override { record("getDeviceByStableId"); return {}; }
    void removeDevice(const std::string&) override { record("removeDevice"); }
    void invalidateCachedDeviceData(const std::string&, DeviceCacheInvalidation) override { record("invalidateCachedDeviceData"); }
    std::vector<org::openapitools::server::model::HostNetworkInterface> getNetworkInterfaces() const override {
        record("getNetworkInterfaces");
        return {};
    }
    void refreshNetwork() override { record("refreshNetwork"); }
    void reorderDevices(const std::vector<org::openapitools::server::model::RdmDeviceChain>&, const std::string&) override {
        record("reorderDevices");
    }
    void rediscoverNetwork() override { record("rediscoverNetwork"); }
    DiscoveryProgress getDiscoveryProgress() const override {
        record("getDiscoveryProgress");
        // Fixed progress with one entry, "d1", in the second field and nothing in the third, so a
        // test can compare against known values.
        return DiscoveryProgress{true, {"d1"}, {}};
    }
};

// Holds just the ports in conflict. It is not a CallLog, so tests judge it by its snapshot.
class FakePortConflictRegistry : public IPortConflictRegistry {
public:
    void setConflict(uint16_t port, bool conflicted) override {
        const std::lock_guard lock(mutex_);
        // Setting a port twice keeps one entry, and clearing a port that is not there does
        // nothing. For example, set 5, set 5, clear 5 leaves the map empty.
        if (conflicted) ports_[port] = true; else ports_.erase(port);
    }
    std::vector<PortConflictEntry> snapshotConflicts() const override {
        const std::lock_guard lock(mutex_);
        std::vector<PortConflictEntry> entries;
        // Walks the map in key order, so entries come out by ascending port whatever the order in
        // which they were set.
        for (const auto& [port, conflicted] : ports_) {
            // Value-initialised, because only the port is filled in below.
            PortConflictEntry entry{};
            entry.port = port;
            entries.push_back(entry);
        }
        return entries;
    }

private:
    mutable std::mutex mutex_;
    std::map<uint16_t, bool> ports_;
};

// Keeps errors in the order they were raised, and the same error raised twice gives two entries.
class FakeProtocolErrorRegistry : public IProtocolErrorRegistry {
public:
    void raiseError(ProtocolErrorEntry entry) override {
        const std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    // Ignores its argument and drops all entries, so tests can use it to see that a clear arrived
    // but not which error it named.
    void clearError(const std::string&) override {
        const std::lock_guard lock(mutex_);
        entries_.clear();
    }
    std::vector<ProtocolErrorEntry> snapshotErrors() const override {
        const std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<ProtocolErrorEntry> entries_;
};

// What one bundle made by the factory recorded; outlives the bundle.
struct RuntimeRecord {
    // Owned jointly with the bundle. The record must not hold the bundle in return: the bundle's
    // callables and probe hold the record, and such a cycle would keep both alive.
    std::shared_ptr<FakeNetworkManagers> managers = std::make_shared<FakeNetworkManagers>();
    std::shared_ptr<FakeDeviceController> device = std::make_shared<FakeDeviceController>();
    std::shared_ptr<FakeNetworkController> network = std::make_shared<FakeNetworkController>();
    std::shared_ptr<FakePortConflictRegistry> conflicts = std::make_shared<FakePortConflictRegistry>();
    std::shared_ptr<FakeProtocolErrorRegistry> errors = std::make_shared<FakeProtocolErrorRegistry>();
    // The three counters go up when the bundle's matching callable starts, before it can throw, so
    // a value of 1 means one attempt and not one success.
    std::atomic<int> monitorStops{0};
    std::atomic<int> commandShutdowns{0};
    std::atomic<int> stateSaves{0};
    // Read by the three callables when they run, so it can be set after the runtime has started.
    // It does not reach the flags in managers and device.
    std::atomic<bool> throwOnTeardown{false};
    // Set by DestroyProbe when the bundle lets go of its keepAlive list.
    std::atomic<bool> destroyed{false};
};

// A destructor probe kept in the bundle's keepAlive list.
struct DestroyProbe {
    explicit DestroyProbe(std::shared_ptr<RuntimeRecord> record) : record_(std::move(record)) {}
    // The keepAlive list holds the only reference to the probe, so this runs when that list is
    // emptied or the bundle is destroyed.
    ~DestroyProbe() { record_->destroyed = true; }
    // Shared ownership, so the record still exists when the destructor writes to it, even if the
    // test has dropped its own reference.
    std::shared_ptr<RuntimeRecord> record_;
};

// The factory handed to the host: builds a fake bundle with a running tick thread. It can be told to
// throw, to return null, to take long, or to hold each call until the test lets it go on.
class FakeFactory {
public:
    // Counts calls, including those that go on to throw or return null, whereas records has an
    // entry only for bundles that were completed.
    std::atomic<int> calls{0};
    // Stays set until the test clears it, so each call throws meanwhile, not just the next one.
    std::atomic<bool> throwNext{false};
    // Throws an int, for paths that must also cope with something that is not a std::exception. It
    // is tested before throwNext and returnNull and wins when several are set.
    std::atomic<bool> throwNonStandard{false};
    std::atomic<bool> returnNull{false};
    std::atomic<int> delayMs{0};
    std::atomic<bool> hold{false}; // a call waits here while set
    std::atomic<bool> failStartDiscovery{false};

    // The callable captures this, so the FakeFactory must outlive the host that holds it. Declare
    // it before the host, as the stress test does.
    KorvSetRuntimeHost::Factory factory() {
        return [this] { return make(); };
    }

    // Null until a first bundle has been completed, so check it before use when a start may have
    // failed.
    std::shared_ptr<RuntimeRecord> last() const {
        const std::lock_guard lock(mutex_);
        return records_.empty() ? nullptr : records_.back();
    }
    // Copies the list but shares the records, so a test can walk it while further bundles are
    // being made.
    std::vector<std::shared_ptr<RuntimeRecord>> records() const {
        const std::lock_guard lock(mutex_);
        return records_;
    }

    std::shared_ptr<KorvSetRuntimeServices> make() {
        // Counted before the delay and the hold, so a test can wait for calls to rise and know
        // that a held call has arrived.
        calls.fetch_add(1);
        if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
        while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The failure flags are read after the delay and the hold, so a test can hold a call,
        // choose its outcome and then release it.
        if (throwNonStandard) throw 42;
        if (throwNext) throw std::runtime_error("Controller provider returned null");
        if (returnNull) return nullptr;
        // Made only once the failure paths are behind, so a failed call leaves no record.
        auto record = std::make_shared<RuntimeRecord>();
        record->managers->failStartDiscovery = failStartDiscovery.load();
        auto services = std::make_shared<KorvSetRuntimeServices>();
        services->networkManagers = record->managers;
        services->deviceController = record->device;
        services->networkController = record->network;
        // The bundle takes raw pointers to the registries. The keepAlive entries below make it a
        // co-owner, so the pointers stay valid for as long as it keeps that list.
        services->portConflictRegistry = record->conflicts.get();
        services->protocolErrorRegistry = record->errors.get();
        services->keepAlive.push_back(record->conflicts);
        services->keepAlive.push_back(record->errors);
        // The probe sits in the list only to report when the bundle goes away.
        services->keepAlive.push_back(std::make_shared<DestroyProbe>(record));
        // Any non-null object will do as the monitor, since stopping goes through the callable
        // below.
        services->dmxUniverseMonitor = std::make_shared<int>(0);
        // The three callables capture the record by value and so keep it alive. They count first
        // and then throw if asked, which lets a test check that a failing step did not keep the
        // later ones from being tried.
        services->stopDmxUniverseMonitor = [record] {
            record->monitorStops.fetch_add(1);
            if (record->throwOnTeardown) throw std::runtime_error("monitor stop failed");
        };
        services->commandShutdown = [record] {
            record->commandShutdowns.fetch_add(1);
            if (record->throwOnTeardown) throw 7;  // not a std::exception
        };
        services->saveServerState = [record] {
            record->stateSaves.fetch_add(1);
            if (record->throwOnTeardown) throw std::runtime_error("save failed");
        };
        // Must be true before the thread starts, because the loop ends as soon as it reads false.
        services->running = true;
        // A raw pointer for the thread: a shared one would let the running thread keep its own
        // bundle alive. In return, the thread has to be stopped and joined before the bundle is
        // destroyed.
        KorvSetRuntimeServices* bundle = services.get();
        // Shared, unlike the bundle pointer, so the thread's own reference keeps the fake alive
        // for the tick count and the end flag.
        auto managers = record->managers;
        services->tickThread = std::thread([bundle, managers] {
            std::unique_lock lock(bundle->tickMutex);
            while (bundle->running.load()) {
                // The pass runs without tickMutex; the lock covers the test of running and the
                // wait.
                lock.unlock();
                managers->tickPass();
                lock.lock();
                // Ticks about once a millisecond. A notify on tickWake after running is cleared
                // ends the wait early; without one, the timeout still brings the loop back to its
                // check.
                bundle->tickWake.wait_for(lock, std::chrono::milliseconds(1), [&] { return !bundle->running.load(); });
            }
            // Written before the thread returns, so true means that the loop has ended; joining is
            // still up to the owner of the thread.
            managers->tickThreadEnded = true;
        });
        {
            // Added last, when the bundle is fully wired and its thread started, so last and
            // records do not hand out a half-built one. The lock is not held during the delay or
            // the hold, which leaves both readers free to run meanwhile.
            const std::lock_guard lock(mutex_);
            records_.push_back(record);
        }
        return services;
    }

private:
    // Guards the list of records alone, and is mutable for the const readers. The control flags
    // are atomics and need no lock.
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<RuntimeRecord>> records_;
};

}  // namespace rttest
