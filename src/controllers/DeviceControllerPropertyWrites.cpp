/*
 * Carries out property writes on Art-Net, RDM and Sig-Net devices. A setter turns away a device
 * without a unified record, takes the tick lock, refreshes the device and hands the write to the
 * Art-Net or RDM runner, or builds TLVs for submitSignetSet. That method wraps the TLVs in a
 * Command whose send step queues the SET, and the reply callback later completes the command by
 * its id. The helpers at the top turn TLV bytes into JSON shaped like the expected value, so that
 * a confirmed SET is judged by what the node reports and not by the confirmation alone.
 */
#include "controllers/DeviceController.h"

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "artnet/ArtNetRemoteDeviceManager.h"
#include "artnet/ArtNetTodManager.h"
#include "catalogue/DeviceProfileRegistry.h"
#include "commands/ArtNetCommandRunner.h"
#include "commands/IPropertyUpdateTracker.h"
#include "commands/IdentifyReflection.h"
#include "commands/IpSettings.h"
#include "commands/KaldorCommandRunner.h"
#include "commands/KaldorUploadFile.h"
#include "commands/RdmCommandRunner.h"
#include "commands/RdmSender.h"
#include "commands/TransportFallbackChain.h"
#include "controllers/DeviceControllerInternal.h"
#include "controllers/INetworkController.h"
#include "devicemodel/INetworkManagers.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/StringFunctions.h"
#include "kaldor/HttpResult.h"
#include "kaldor/IKaldorManager.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "llrp/LlrpDeviceManager.h"
#include "llrp/host/LlrpUnifiedDeviceBridge.h"
#include "net/NXNetworkLinkInterface.h"
#include "net/NXNetworkLinkManagerInterface.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rest/UIDevice.h"
#include "rest/model/KaldorIpConfigUpdate.h"
#include "signet/DeviceInfo.h"
#include "signet/Tid.h"

// Art-Net, RDM and Sig-Net property writes, and the Sig-Net SET submission they share.

using ks::logging::Status;

using device_controller_detail::unsupported;
using device_controller_detail::supportsTid;

namespace {

constexpr uint16_t kTidRootLabel = 0x0605;
// The other TIDs a SET reply reports back (the identify and IP writes build theirs).
namespace reply_tids {
constexpr uint16_t kRootIdentify = 0x0607;
constexpr uint16_t kIpv4Mode = 0x0502;
constexpr uint16_t kIpv4Address = 0x0503;
constexpr uint16_t kIpv4Netmask = 0x0504;
}  // namespace reply_tids

// High byte first: universe 300 (0x012C) becomes {0x01, 0x2C}, the order in which signetField puts
// two bytes back together.
std::vector<uint8_t> be16(uint16_t value) { return {uint8_t(value >> 8), uint8_t(value)}; }

// The request id the calling thread's log context carries, if any.
std::optional<std::string> contextRequestId() {
    const auto& context = NXLogging::detail::threadContext;
    // An empty id counts as none, so that submitSignetSet goes on to generate one instead of
    // submitting under a blank id.
    if (context && context->requestId && !context->requestId->empty()) return context->requestId;
    return std::nullopt;
}

// The field a written TID stands for in an expected object ("" where a write of that TID expects one
// value), and the value its bytes hold; null when they do not decode.
struct SignetField {
    const char* key = nullptr;  // null: a TID no write reports
    nlohmann::json value;
};

// The keys returned here must be spelled like those the setters put in their expected objects.
// signetReportedValue finds the slot to overwrite by this key, and a TLV whose key has no slot is
// ignored.
SignetField signetField(uint16_t tid, std::span<const uint8_t> bytes) {
    const auto text = [&]() -> nlohmann::json {
        // The first byte names the encoding. Another encoding or no bytes at all decode to null,
        // while the encoding byte alone decodes to an empty string, which is what a cleared label
        // looks like.
        if (bytes.empty() || bytes[0] != signet::TEXT_ENCODING_UTF8_ASCII) return nullptr;
        return std::string(bytes.begin() + 1, bytes.end());
    };
    // A wrong length gives null instead of a number cut to fit, so malformed bytes cannot pass for
    // the expected value.
    const auto u8 = [&]() -> nlohmann::json { return bytes.size() == 1 ? nlohmann::json(bytes[0]) : nullptr; };
    const auto u16 = [&]() -> nlohmann::json {
        return bytes.size() == 2 ? nlohmann::json(uint16_t((bytes[0] << 8) | bytes[1])) : nullptr;
    };
    const auto address = [&]() -> nlohmann::json {
        if (bytes.size() != 4) return nullptr;
        return IPv4::fromOctets(bytes[0], bytes[1], bytes[2], bytes[3]).toString();
    };
    switch (tid) {
    case kTidRootLabel: return {"", text()};
    case reply_tids::kRootIdentify:
    case signet::TID_EP_IDENTIFY: return {"", u8()};
    case signet::TID_EP_LABEL: return {"portName", text()};
    case signet::TID_EP_UNIVERSE: return {"universe", u16()};
    case reply_tids::kIpv4Mode: {
        const nlohmann::json mode = u8();
        // The null test has to come first because get<unsigned>() throws on a null value. A byte
        // above 1 also becomes null, so it equals neither "dhcp" nor "static".
        if (mode.is_null() || mode.get<unsigned>() > 1) return {"ipMode", nullptr};
        return {"ipMode", mode.get<unsigned>() == 1 ? "dhcp" : "static"};
    }
    case reply_tids::kIpv4Address: return {"ip", address()};
    case reply_tids::kIpv4Netmask: return {"subnetMask", address()};
    default: return {};
    }
}

// The value a confirmed SET leaves on the node, in the shape of the expected value: each written TLV as
// the node's reply reports it. A written TLV the reply leaves out stands as written (the node confirmed
// the SET), and a field no TLV wrote (the unchanged universe of a port renamed) stays as expected.
nlohmann::json signetReportedValue(const nlohmann::json& expected, const std::vector<NXSignetSetTlv>& written,
                                   std::span<const NXSignetSetTlv> reported) {
    // An object starts as a copy of the expected value and keeps the same set of keys, which the
    // equality test in confirmedSignetSet relies on. A single value starts as null and stays null
    // if no written TLV has a known field.
    nlohmann::json actual = expected.is_object() ? expected : nlohmann::json(nullptr);
    for (const NXSignetSetTlv& tlv : written) {
        const auto found = std::find_if(reported.begin(), reported.end(),
                                        [&](const NXSignetSetTlv& r) { return r.typeId == tlv.typeId; });
        SignetField field = signetField(tlv.typeId, found != reported.end() ? found->value : tlv.value);
        if (field.key == nullptr) continue;
        if (!expected.is_object()) return std::move(field.value);  // a write of one value
        // Only a slot that already exists is overwritten. Adding a key here would make the result
        // differ from the expected object even when each written value was held.
        if (auto slot = actual.find(field.key); slot != actual.end()) *slot = std::move(field.value);
    }
    return actual;
}

// The verdict of a confirmed SET: success when the node holds every value written, partial when it holds
// some of them, failure when it holds none.
CommandCheckResult confirmedSignetSet(const nlohmann::json& expected, nlohmann::json actual, std::string message) {
    CommandCheckResult result;
    result.message = std::move(message);
    if (actual == expected) {
        result.status = CommandCheckStatus::Success;
    } else {
        bool some = false;
        // Only objects can match in part. With {"portName": "Left", "universe": 5} expected and
        // {"portName": "Left", "universe": 7} reported, the name matches and the verdict is
        // partial. A single value that differs has nothing to match, so it is a failure.
        if (expected.is_object() && actual.is_object()) {
            for (auto it = expected.begin(); it != expected.end(); ++it) {
                const auto held = actual.find(it.key());
                some = some || (held != actual.end() && *held == it.value());
            }
        }
        result.status = some ? CommandCheckStatus::PartialSuccess : CommandCheckStatus::Failure;
        // The node's own text is kept only when all values match; here it would read as a plain
        // confirmation beside a verdict that is not a success.
        result.message = "Sig-Net SET was confirmed, but the node reports other values";
    }
    result.actual = std::move(actual);
    result.expected = expected;
    return result;
}

}  // namespace

// Puts the encoding byte in front of the text: "Hub" takes four bytes, an empty text one. The
// label limit in the setters is checked against the text alone, without this byte.
std::vector<uint8_t> signetTextValue(const std::string& text) {
    std::vector<uint8_t> value;
    value.reserve(text.size() + 1);
    value.push_back(signet::TEXT_ENCODING_UTF8_ASCII);
    value.insert(value.end(), text.begin(), text.end());
    return value;
}

// --- Art-Net properties

CommandResult DeviceController::setArtNetLongName(const ResolvedDevice& device, const std::string& longName,
                                                  const OptionalText& requestId) {
    // This check needs no lock, so a request that cannot succeed does not wait for a running tick.
    if (!device.unifiedDevice) return unsupported();
    // The lock comes before the refresh and is held until the runner returns. Refreshing first
    // would leave a gap in which a tick could change or remove the device that was just looked up.
    // The other setters keep the same order.
    const TickLock lock = networkManagers_.lockTickExecution();
    const ResolvedDevice fresh = refreshed(device);
    if (!fresh.unifiedDevice) return unsupported();  // removed since it was resolved
    return artNetRunner_.setLongName(fresh, longName, requestId);
}

// Has no owner argument and so goes to the Art-Net runner alone. A Sig-Net endpoint is renamed
// through setArtNetPort, which tells the two kinds of port apart.
CommandResult DeviceController::setArtNetPortName(const ResolvedDevice& device, uint16_t port, const std::string& name) {
    if (!device.unifiedDevice) return unsupported();
    const TickLock lock = networkManagers_.lockTickExecution();
    const ResolvedDevice fresh = refreshed(device);
    if (!fresh.unifiedDevice) return unsupported();  // removed since it was resolved
    return artNetRunner_.setPortName(fresh, port, name);
}

CommandResult DeviceController::setPortProtocol(const ResolvedDevice& device, uint16_t port, bool useSacn) {
    if (!device.unifiedDevice) return unsupported();
    const TickLock lock = networkManagers_.lockTickExecution();
    const ResolvedDevice fresh = refreshed(device);
    if (!fresh.unifiedDevice) return unsupported();  // removed since it was resolved
    return artNetRunner_.setPortProtocol(fresh, port, useSacn);
}

CommandResult DeviceController::setDmxUniverse(const ResolvedDevice& device, uint16_t port, PortOwner owner,
                                               uint16_t universe) {
    if (!device.unifiedDevice) return unsupported();
    const TickLock lock = networkManagers_.lockTickExecution();
    const ResolvedDevice fresh = refreshed(device);
    if (!fresh.unifiedDevice) return unsupported();  // removed since it was resolved
    // From here on the owner is not Art-Net, and each failed lookup below ends in unsupported().
    if (owner == PortOwner::ArtNet) return artNetRunner_.setDmxUniverse(fresh, port, universe);
    // A Sig-Net endpoint: the Art-Net port of the same number is never written in its place.
    const UnifiedDevice* unified = port != 0 ? findDevice(device.deviceId) : nullptr;
    // Port 0 leaves no device above and therefore no port here. Endpoint 0 is the one
    // setSignetDeviceLabel writes the root label to, so it must not be taken for a numbered port.
    const UnifiedDevice::PortInformation* info = unified ? unified->findPort(port, UnifiedDevice::SIGNET) : nullptr;
    // Both branches of the conditional need one type, so the other branch is an empty target of
    // that type. A missing endpoint and a missing target then fail in the same check below.
    const auto target = info ? signetTarget(device) : decltype(signetTarget(device)){};
    if (!target || !supportsTid(target->record, signet::TID_EP_UNIVERSE)) return unsupported();
    TlvList tlvs{NXSignetSetTlv{signet::TID_EP_UNIVERSE, be16(universe)}};
    // One TLV is written, so previous and expected are bare numbers and not objects. Without a
    // request id, submitSignetSet takes the one in the log context or makes a new one.
    return submitSignetSet(device, port, std::move(tlvs), DevicePropertyType::DmxUniverse,
                           nlohmann::json(info->getUniverse()), nlohmann::json(universe), std::nullopt, {});
}

// Writes name and universe together, either of them optional. On a Sig-Net endpoint both travel in
// one SET and are judged as one command, so the caller gets a single verdict for the port.
CommandResult DeviceController::setArtNetPort(const ResolvedDevice& device, uint16_t port, PortOwner owner,
                                              std::optional<std::string> name, std::optional<uint16_t> universe,
                                              std::optional<bool> useSacn) {
    if (!device.unifiedDevice) return unsupported();
    const TickLock lock = networkManagers_.lockTickExecution();
    const ResolvedDevice fresh = refreshed(device);
    if (!fresh.unifiedDevice) return unsupported();  // removed since it was resolved
    if (owner == PortOwner::ArtNet) return artNetRunner_.setPort(fresh, port, name, universe, useSacn);
    // A Sig-Net endpoint: its protocol is fixed, and nothing falls back to Art-Net (not even the Art-Net
    // port of the same number).
    const UnifiedDevice* unified = port != 0 ? findDevice(device.deviceId) : nullptr;
    const UnifiedDevice::PortInformation* info = unified ? unified->findPort(port, UnifiedDevice::SIGNET) : nullptr;
    const auto target = info ? signetTarget(device) : decltype(signetTarget(device)){};
    // Tests whether a protocol was given, not which one: for a Sig-Net endpoint even false is
    // refused.
    if (!target || useSacn) return unsupported();
    // The limit counts bytes, not characters, so a UTF-8 "é" uses two. This and the universe check
    // come before any TLV is built, so one unsupported field stops the whole write instead of
    // leaving it half done.
    if (name && (name->size() > kMaxSignetLabelBytes || !supportsTid(target->record, signet::TID_EP_LABEL)))
        return unsupported();
    if (universe && !supportsTid(target->record, signet::TID_EP_UNIVERSE)) return unsupported();
    // If neither name nor universe was given the list stays empty, and submitSignetSet answers
    // that with unsupported().
    TlvList tlvs;
    if (name) tlvs.push_back({signet::TID_EP_LABEL, signetTextValue(*name)});
    if (universe) tlvs.push_back({signet::TID_EP_UNIVERSE, be16(*universe)});
    nlohmann::json previous{{"portName", info->getName()}, {"universe", info->getUniverse()}};
    // A field that was not given is expected to keep its current value. Renaming port "A" on
    // universe 5 to "B" expects {"portName": "B", "universe": 5}, and with no universe TLV written
    // signetReportedValue leaves the 5 as it is.
    nlohmann::json expected{{"portName", name ? *name : info->getName()},
                            {"universe", universe ? *universe : info->getUniverse()}};
    return submitSignetSet(device, port, std::move(tlvs), DevicePropertyType::ArtNetPort, std::move(previous),
                           std::move(expected), std::nullopt, {});
}

// --- Sig-Net and RDM properties

CommandResult DeviceController::setSignetDeviceLabel(const ResolvedDevice& device, const std::string& label,
                                                     const OptionalText& requestId) {
    if (!device.unifiedDevice) return unsupported();
    const TickLock lock = networkManagers_.lockTickExecution();
    const ResolvedDevice fresh = refreshed(device);
    if (!fresh.unifiedDevice) return unsupported();  // removed since it was resolved
    auto target = signetTarget(device);
    if (!target || label.size() > kMaxSignetLabelBytes || !supportsTid(target->record, kTidRootLabel))
        return unsupported();
    TlvList tlvs{NXSignetSetTlv{kTidRootLabel, signetTextValue(label)}};
    // The root label goes to endpoint 0. Its expected value is a bare string because signetField
    // gives this TID an empty key.
    return submitSignetSet(device, 0, std::move(tlvs), DevicePropertyType::RdmDeviceLabel,
                           nlohmann::json(target->record.deviceLabel), nlohmann::json(label), requestId, {});
}

CommandResult DeviceController::setRdmDeviceLabel(const ResolvedDevice& device, const std::string& label,
                                                  const OptionalText& requestId) {
    if (!device.unifiedDevice) return unsupported();
    const TickLock lock = networkManagers_.lockTickExecution();
    const ResolvedDevice fresh = refreshed(device);
    if (!fresh.unifiedDevice) return unsupported();  // removed since it was resolved
    // The RDM record takes precedence. Without one, an Art-Net node takes the label as its long
    // name, and a device with neither is unsupported. Swapping the two lines would rename the node
    // when the RDM label was meant.
    if (hasRdmRecord(device)) return rdmRunner_.setDeviceLabel(fresh, label, requestId);
    if (device.artNetDevice) return artNetRunner_.setLongName(fresh, label, requestId);
    return unsupported();
}

// Start address, personality and reset go to the RDM runner alone. They have no Art-Net fallback
// like the one in setRdmDeviceLabel, and the runner's result is returned as it is.
CommandResult DeviceController::setDmxStartAddress(const ResolvedDevice& device, uint16_t address) {
    if (!device.unifiedDevice) return unsupported();
    const TickLock lock = networkManagers_.lockTickExecution();
    const ResolvedDevice fresh = refreshed(device);
    if (!fresh.unifiedDevice) return unsupported();  // removed since it was resolved
    return rdmRunner_.setDmxStartAddress(fresh, address);
}

CommandResult DeviceController::setDmxPersonality(const ResolvedDevice& device, uint8_t personality) {
    if (!device.unifiedDevice) return unsupported();
    const TickLock lock = networkManagers_.lockTickExecution();
    const ResolvedDevice fresh = refreshed(device);
    if (!fresh.unifiedDevice) return unsupported();  // removed since it was resolved
    return rdmRunner_.setDmxPersonality(fresh, personality);
}

CommandResult DeviceController::rdmResetDevice(const ResolvedDevice& device, uint8_t resetType,
                                               const OptionalText& requestId) {
    if (!device.unifiedDevice) return unsupported();
    const TickLock lock = networkManagers_.lockTickExecution();
    const ResolvedDevice fresh = refreshed(device);
    if (!fresh.unifiedDevice) return unsupported();  // removed since it was resolved
    return rdmRunner_.resetDevice(fresh, resetType, requestId);
}

// Previous and expected must have the shape signetReportedValue builds: a bare value for a
// single-value write, an object with signetField's keys for a port. The outcome of the SET comes
// later through the reply callback, not through the return value.
CommandResult DeviceController::submitSignetSet(const ResolvedDevice& device, uint16_t endpoint, TlvList tlvs,
                                                DevicePropertyType property, nlohmann::json previous,
                                                nlohmann::json expected, const OptionalText& requestId,
                                                Completion onComplete) {
    // The setters above already hold this lock when they call in, so it has to be one that the
    // same thread can take again.
    const TickLock lock = networkManagers_.lockTickExecution();
    const auto target = signetTarget(device);
    if (!target || tlvs.empty()) return unsupported();

    // The id is taken from the argument, then from the thread's log context, and only then
    // generated, so that the command stays tied to the request that caused it.
    std::string request;
    if (requestId && !requestId->empty())
        request = *requestId;
    else if (auto fromContext = contextRequestId())
        request = *fromContext;
    else
        request = StringFunctions::generateRandomId();
    // Kept apart from the request id so that the reply callback completes exactly this command,
    // even when other commands run under the same request.
    const std::string commandId = StringFunctions::generateRandomId();

    NXSignetSetRequest set;
    set.tuid = target->record.tuid;
    set.endpoint = endpoint;
    set.tlvs = std::move(tlvs);
    set.confirmation = signet::UnauthenticatedLevelProtocolConfirmation::NotConfirmed;

    Command command;
    command.requestId = request;
    command.commandId = commandId;
    command.deviceId = target->deviceId;
    command.operation = "api.device.property_change";
    command.propertyType = property;
    command.previousValue = std::move(previous);
    // Copied and not moved, because the send lambda below still needs the expected value to judge
    // the reply.
    command.expectedValue = expected;
    command.timeout = kSignetSetTimeout.count();
    command.timeoutMessage = "Sig-Net SET was not confirmed";
    // The lambda owns the request and the expected value, so it does not depend on locals of this
    // method when the coordinator calls it.
    command.send = [this, set = std::move(set), commandId,
                    expected = std::move(expected)]() -> std::expected<void, CommandError> {
        // The reply callback captures this by value and so gets its own copy of the TLVs. It may
        // run after the send step has returned and must not refer back into it.
        const TlvList& written = set.tlvs;
        const bool queued = networkManagers_.sendSignetSet(
            set, [this, commandId, expected, written](bool confirmed, std::string_view text,
                                                      std::span<const NXSignetSetTlv> reported) {
                // The manager confirms from its own processing; the coordinator expects the tick lock.
                const TickLock confirmationLock = networkManagers_.lockTickExecution();
                CommandCheckResult result;
                // A confirmation only says that the node took the SET. The values it reports are
                // still compared, and the verdict can be partial or a failure.
                if (confirmed) {
                    result = confirmedSignetSet(expected, signetReportedValue(expected, written, reported),
                                                std::string(text));
                } else {
                    result.status = CommandCheckStatus::Failure;
                    result.message = std::string(text);
                }
                commandCoordinator_.completeById(commandId, result);
            });
        // The SET was not queued, so the error is returned to the coordinator here instead of
        // through the reply callback.
        if (!queued) return std::unexpected(CommandError(DeviceError{DeviceError::ScheduleFailed}));
        return {};
    };
    command.matcher = commandExactMatcher();
    command.completion = std::make_unique<NoopCompletion>();
    command.onComplete = std::move(onComplete);

    NXLOG_INFO()
        .event("api.device.property_change")
        .status(Status::requested)
        .requestId(request)
        .deviceId(target->deviceId)
        .kv("transport", "Sig-Net")
        .message("Sending confirmed Sig-Net SET");
    return commandCoordinator_.submit(std::move(command));
}
