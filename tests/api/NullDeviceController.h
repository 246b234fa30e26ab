/*
 * Provides a concrete IDeviceController to hand to code that needs one when the test expects no
 * device work. Each override throws std::logic_error with the same text, so an unexpected call
 * shows up as an exception instead of a plausible default such as false or an empty list. The
 * class adds no state of its own, and its inherited constructors take what the base class takes.
 * Parameters are named but never read, so the unused-parameter warning is switched off for the
 * class body and restored after it by the push and pop pair.
 */
#pragma once
#include <stdexcept>

#include "controllers/IDeviceController.h"

// A device controller for tests that never reach it: every operation throws.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
class NullDeviceController : public IDeviceController {
public:
    using IDeviceController::IDeviceController;
    // Code that runs tick() on its own thread needs a different controller: an exception that
    // leaves a std::thread function ends the process through std::terminate, and the test would
    // die without a failed expectation to read.
    void tick() override { throw std::logic_error("not used by this test"); }
    // The throw is the whole body, so no ResolvedDevice is built and none of the result types
    // below needs a default value here. A caller that catches std::exception sees the shared
    // message, which does not say which method was reached; a stack trace or a breakpoint does.
    ResolvedDevice resolveDevice(const std::string& deviceId) const override { throw std::logic_error("not used by this test"); }
    // Known, unknown and empty ids are not told apart. A test of those cases needs a controller
    // that holds devices, such as the FakeDeviceController that the firmware batch test fills
    // through addDevice().
    ResolvedDevice ensureKaldorTransport(const std::string& deviceId) override { throw std::logic_error("not used by this test"); }
    FirmwareUpdateSessionSnapshot getFirmwareUpdateSessionSnapshot(const std::string& deviceId) const override { throw std::logic_error("not used by this test"); }
    QuietFirmwareUpdateSessionSnapshot getQuietFirmwareUpdateSessionSnapshot() const override { throw std::logic_error("not used by this test"); }
    // An empty vector would read as "nothing completed" and let the caller carry on. Throwing
    // keeps a test from passing on an answer that nobody set up; the same holds for
    // getDevicesBeingWritten().
    std::vector<PropertyUpdateState> getCompletedPropertyUpdates() const override { throw std::logic_error("not used by this test"); }
    std::vector<std::string> getDevicesBeingWritten() const override { throw std::logic_error("not used by this test"); }
    bool abortQuietFirmwareUpdateSession(const std::string& sessionId) override { throw std::logic_error("not used by this test"); }
    // The callback is neither stored nor called. A test that would wait for a session change
    // through this object fails at registration, not later with a timeout.
    void setFirmwareUpdateSessionChangedCallback(SessionChangedCallback callback) override { throw std::logic_error("not used by this test"); }
    // Clearing throws just as setting does. An owner that clears its callback in a destructor
    // would let the exception out of a function that is noexcept by default, which calls
    // std::terminate, so such an owner cannot be tested with this class.
    void clearFirmwareUpdateSessionChangedCallback() override { throw std::logic_error("not used by this test"); }
    bool isKaldorEnabled() const override { throw std::logic_error("not used by this test"); }
    // Code that asks about quiet mode before its other steps stops at this question. To test
    // either answer, use a controller that has one, as the firmware batch test does by setting
    // quietMode on its fake.
    bool isUpdateQuietModeActive() const override { throw std::logic_error("not used by this test"); }
    // The commands from here to the uploads declare a CommandResult, but the throw is not a failed
    // result: code that inspects the result for a DeviceError never receives one. Error paths of
    // that kind need a controller whose results can be scripted.
    CommandResult setArtNetLongName(const ResolvedDevice& device, const std::string& longName, const OptionalText& requestId) override { throw std::logic_error("not used by this test"); }
    CommandResult setArtNetPortName(const ResolvedDevice& device, uint16_t port, const std::string& name) override { throw std::logic_error("not used by this test"); }
    CommandResult setDmxUniverse(const ResolvedDevice& device, uint16_t port, PortOwner owner, uint16_t universe) override { throw std::logic_error("not used by this test"); }
    CommandResult setPortProtocol(const ResolvedDevice& device, uint16_t port, bool useSacn) override { throw std::logic_error("not used by this test"); }
    // The three optionals let a caller send a subset of name, universe and protocol. A call with
    // all of them empty throws like a full one, so it does not pass as a change of nothing.
    CommandResult setArtNetPort(const ResolvedDevice& device, uint16_t port, PortOwner owner, std::optional<std::string> name, std::optional<uint16_t> universe, std::optional<bool> useSacn) override { throw std::logic_error("not used by this test"); }
    CommandResult setIpAndSubnet(const ResolvedDevice& device, const IPv4& ip, const IPv4& mask, const std::optional<IPv4>& gateway) override { throw std::logic_error("not used by this test"); }
    CommandResult enableDhcp(const ResolvedDevice& device) override { throw std::logic_error("not used by this test"); }
    // The plain, ArtNet and Llrp variants do not forward to one another. Each throws by itself, so
    // the message cannot show which route the caller chose.
    CommandResult setIpAndSubnetArtNet(const ResolvedDevice& device, const IPv4& ip, const IPv4& mask, const std::optional<IPv4>& gateway) override { throw std::logic_error("not used by this test"); }
    CommandResult enableDhcpArtNet(const ResolvedDevice& device) override { throw std::logic_error("not used by this test"); }
    CommandResult setIpAndSubnetLlrp(const ResolvedDevice& device, const IPv4& ip, const IPv4& mask, const std::optional<IPv4>& gateway) override { throw std::logic_error("not used by this test"); }
    CommandResult enableDhcpLlrp(const ResolvedDevice& device) override { throw std::logic_error("not used by this test"); }
    CommandResult identify(const ResolvedDevice& device, uint8_t value, const OptionalText& requestId) override { throw std::logic_error("not used by this test"); }
    CommandResult setSignetDeviceLabel(const ResolvedDevice& device, const std::string& label, const OptionalText& requestId) override { throw std::logic_error("not used by this test"); }
    CommandResult setRdmDeviceLabel(const ResolvedDevice& device, const std::string& label, const OptionalText& requestId) override { throw std::logic_error("not used by this test"); }
    CommandResult setDmxStartAddress(const ResolvedDevice& device, uint16_t address) override { throw std::logic_error("not used by this test"); }
    CommandResult setDmxPersonality(const ResolvedDevice& device, uint8_t personality) override { throw std::logic_error("not used by this test"); }
    CommandResult rdmResetDevice(const ResolvedDevice& device, uint8_t resetType, const OptionalText& requestId) override { throw std::logic_error("not used by this test"); }
    CommandResult setKaldorSettings(const ResolvedDevice& device, const KaldorDeviceSettingsUpdate& update, const OptionalText& requestId) override { throw std::logic_error("not used by this test"); }
    CommandResult setKaldorDmxPorts(const ResolvedDevice& device, const std::vector<KaldorDmxPortUpdate>& ports) override { throw std::logic_error("not used by this test"); }
    CommandResult setKaldorDmxInputs(const ResolvedDevice& device, const std::vector<KaldorDmxInputUpdate>& inputs) override { throw std::logic_error("not used by this test"); }
    CommandResult setKaldorDmxMerge(const ResolvedDevice& device, const KaldorDmxMergeUpdate& merge) override { throw std::logic_error("not used by this test"); }
    CommandResult setKaldorIpConfig(const ResolvedDevice& device, const KaldorIpConfigUpdate& config) override { throw std::logic_error("not used by this test"); }
    CommandResult setKaldorNetworkPorts(const ResolvedDevice& device, const std::vector<KaldorNetworkPort>& ports) override { throw std::logic_error("not used by this test"); }
    CommandResult setKaldorNetworkQoS(const ResolvedDevice& device, const KaldorNetworkQoS& qos) override { throw std::logic_error("not used by this test"); }
    CommandResult setKaldorNetworkVlan(const ResolvedDevice& device, const KaldorNetworkVlan& vlan) override { throw std::logic_error("not used by this test"); }
    CommandResult setKaldorNetworkIgmp(const ResolvedDevice& device, const KaldorNetworkIgmp& igmp) override { throw std::logic_error("not used by this test"); }
    CommandResult setKaldorCueOption(const ResolvedDevice& device, const KaldorCueOption& option) override { throw std::logic_error("not used by this test"); }
    CommandResult kaldorRebootDevice(const ResolvedDevice& device, const OptionalText& requestId) override { throw std::logic_error("not used by this test"); }
    CommandResult kaldorFactoryResetDevice(const ResolvedDevice& device, const OptionalText& requestId) override { throw std::logic_error("not used by this test"); }
    CommandResult kaldorSaveCueSettings(const ResolvedDevice& device, const KaldorCueSettings& settings) override { throw std::logic_error("not used by this test"); }
    CommandResult kaldorRunCue(const ResolvedDevice& device, const KaldorRunCue& cue) override { throw std::logic_error("not used by this test"); }
    CommandResult kaldorSaveCue(const ResolvedDevice& device, const KaldorSaveCue& cue) override { throw std::logic_error("not used by this test"); }
    CommandResult kaldorLoadUserPreset(const ResolvedDevice& device, const KaldorLoadUserPreset& preset) override { throw std::logic_error("not used by this test"); }
    CommandResult kaldorLoadFactoryPreset(const ResolvedDevice& device, const KaldorLoadFactoryPreset& preset) override { throw std::logic_error("not used by this test"); }
    CommandResult kaldorSaveUserPreset(const ResolvedDevice& device, const KaldorSaveUserPreset& preset) override { throw std::logic_error("not used by this test"); }
    CommandResult setKaldorRemoteInputs(const ResolvedDevice& device, const std::vector<KaldorRemoteInputUpdate>& inputs) override { throw std::logic_error("not used by this test"); }
    CommandResult setKaldorRemoteInputSettings(const ResolvedDevice& device, const KaldorRemoteInputSettingsUpdate& settings) override { throw std::logic_error("not used by this test"); }
    CommandResult setKaldorOutputPorts(const ResolvedDevice& device, const std::vector<KaldorOutputPortUpdate>& ports) override { throw std::logic_error("not used by this test"); }
    CommandResult setKaldorEmergencyCue(const ResolvedDevice& device, const KaldorEmergencyCueUpdate& cue) override { throw std::logic_error("not used by this test"); }
    CommandResult testKaldorEmergencyCue(const ResolvedDevice& device) override { throw std::logic_error("not used by this test"); }
    CommandResult kaldorUploadFirmware(const ResolvedDevice& device, const Bytes& data, const std::string& fileName) override { throw std::logic_error("not used by this test"); }
    CommandResult kaldorUploadWebInterface(const ResolvedDevice& device, const Bytes& data, const std::string& fileName) override { throw std::logic_error("not used by this test"); }
    // This name has two overloads, one taking Bytes with a file name and one taking an UploadFile.
    // Both are declared because a declaration in a derived class hides the base overloads of the
    // same name, and a call made through NullDeviceController itself would not find one that was
    // left out.
    CommandResult kaldorUploadFirmwareQuiet(const ResolvedDevice& device, const Bytes& data, const std::string& fileName) override { throw std::logic_error("not used by this test"); }
    CommandResult kaldorUploadWebInterfaceQuiet(const ResolvedDevice& device, const Bytes& data, const std::string& fileName, const OptionalText& sessionId) override { throw std::logic_error("not used by this test"); }
    // The file is taken by value, so a caller that moves its upload in has given it up before the
    // body throws. The parameter is destroyed when the exception leaves, and nothing is handed
    // back.
    CommandResult kaldorUploadFirmwareQuiet(const ResolvedDevice& device, UploadFile file) override { throw std::logic_error("not used by this test"); }
    CommandResult kaldorUploadWebInterfaceQuiet(const ResolvedDevice& device, UploadFile file, const OptionalText& sessionId) override { throw std::logic_error("not used by this test"); }
    CommandResult kaldorUploadFirmwareAndWebQuiet(const ResolvedDevice& device, UploadFile firmware, UploadFile web, const OptionalText& sessionId) override { throw std::logic_error("not used by this test"); }
    // Firmware and web interface arrive as two pairs of the same types, so swapping the pairs
    // still compiles. This class reads neither and cannot catch such a mix-up.
    CommandResult kaldorUploadFirmwareAndWebQuiet(const ResolvedDevice& device, const Bytes& firmware, const std::string& firmwareFileName, const Bytes& web, const std::string& webFileName, const OptionalText& sessionId) override { throw std::logic_error("not used by this test"); }
    // No demand is recorded, so there is nothing for releaseKaldorEndpoints() to undo. That method
    // throws as well and, like the clearing of the callback, must not be reached from a
    // destructor.
    bool requestKaldorEndpoints(const std::string& deviceId, const std::vector<kaldor::KaldorEndpoint>& endpoints, kaldor::EndpointDemandPriority priority) override { throw std::logic_error("not used by this test"); }
    void releaseKaldorEndpoints(const std::string& deviceId, const std::vector<kaldor::KaldorEndpoint>& endpoints, kaldor::EndpointDemandPriority priority) override { throw std::logic_error("not used by this test"); }
};
#pragma GCC diagnostic pop
