#include "ControllerRunCommands.h"
#include "ControllerRunText.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "artnet/ArtNetRemoteDeviceInfo.h"
#include "catalogue/UIDeviceRegistry.h"
#include "commands/ArtNetCommandRunner.h"
#include "commands/ArtNetPacketSender.h"
#include "commands/ArtNetSender.h"
#include "commands/CommandCoordinator.h"
#include "commands/RdmCommandRunner.h"
#include "commands/RdmSender.h"
#include "controller/NXController.h"
#include "controller/NxGateways.h"
#include "devicemodel/DeviceErrors.h"
#include "devicemodel/UnifiedDevice.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/StringFunctions.h"
#include "llrp/LlrpManager.h"
#include "llrp/ResolvedDevice.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rest/UIDevice.h"

namespace controllerrun {
namespace {

using Kind = ToolCommand::Kind;

// How long a target may take to appear and settle, and a command to end, before the driver gives up.
constexpr double kReadyLimitSeconds = 60;
constexpr double kVerdictLimitSeconds = 120;
constexpr double kNodePagesSeconds = 3.5;  // longer than one ArtPoll interval

const std::map<std::string, Kind>& kinds() {
    static const std::map<std::string, Kind> table = {
        {"rdm-identify", Kind::RdmIdentify},       {"rdm-label", Kind::RdmLabel},
        {"rdm-address", Kind::RdmAddress},         {"rdm-personality", Kind::RdmPersonality},
        {"rdm-reset", Kind::RdmReset},             {"rdm-static-ip", Kind::RdmStaticIp},
        {"rdm-dhcp", Kind::RdmDhcp},               {"artnet-identify", Kind::ArtNetIdentify},
        {"artnet-long-name", Kind::ArtNetLongName}, {"artnet-port-universe", Kind::ArtNetPortUniverse},
        {"artnet-ip", Kind::ArtNetIp},             {"artnet-dhcp", Kind::ArtNetDhcp},
    };
    return table;
}

std::string uidText(const RdmUid& uid) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%08x", uid.manufacturerId, uid.deviceId);
    return text;
}

nlohmann::json verdictJson(const CommandCheckResult& result) {
    return {{"status", commandStatusName(result.status)},
            {"message", result.message},
            {"actual", result.actual},
            {"expected", result.expected}};
}

}  // namespace

std::optional<ToolCommand> parseToolCommand(const std::string& text, std::string& error) {
    ToolCommand command;
    command.text = text;
    const size_t comma = text.find(',');
    std::string head = text.substr(0, comma);
    if (const size_t at = head.find('@'); at != std::string::npos) {
        const std::string transport = head.substr(at + 1);
        head.resize(at);
        if (transport == "art-rdm") command.transport = RdmTransport::ArtNet;
        else if (transport == "llrp") command.transport = RdmTransport::Llrp;
        else if (transport == "signet") command.transport = RdmTransport::SigNet;
        else {
            error = "unknown transport \"" + transport + "\" (art-rdm, llrp, signet)";
            return std::nullopt;
        }
    }
    const auto kind = kinds().find(head);
    if (kind == kinds().end()) {
        error = "unknown command \"" + head + "\"";
        return std::nullopt;
    }
    command.kind = kind->second;
    if (command.transport && !command.isRdm()) {
        error = "a transport is chosen for RDM commands only";
        return std::nullopt;
    }
    if (comma == std::string::npos) {
        error = "no target";
        return std::nullopt;
    }
    const std::string rest = text.substr(comma + 1);
    const bool nameLast = command.kind == Kind::RdmLabel || command.kind == Kind::ArtNetLongName;
    const auto fields = splitFields(rest, nameLast ? 2 : 8);
    if (command.isRdm()) {
        if (!StringFunctions::strToRdmUid(fields[0], command.uid)) {
            error = "bad UID \"" + fields[0] + "\"";
            return std::nullopt;
        }
    } else {
        const auto node = address(fields[0]);
        if (!node) {
            error = "bad node address \"" + fields[0] + "\"";
            return std::nullopt;
        }
        command.node = *node;
    }
    const auto need = [&](size_t count) {
        if (fields.size() == count + 1) return true;
        error = "expects " + std::to_string(count) + " value(s) after the target";
        return false;
    };
    const auto onOff = [&](const std::string& value) -> bool {
        if (value == "on" || value == "1") command.number = 1;
        else if (value == "off" || value == "0") command.number = 0;
        else {
            error = "on or off expected";
            return false;
        }
        return true;
    };
    const auto count = [&](const std::string& value, long& out) { return count16(value, out, error); };
    switch (command.kind) {
        case Kind::RdmIdentify:
        case Kind::ArtNetIdentify:
            if (!need(1) || !onOff(fields[1])) return std::nullopt;
            break;
        case Kind::RdmLabel:
        case Kind::ArtNetLongName:
            if (!need(1)) return std::nullopt;
            command.name = fields[1];
            break;
        case Kind::RdmAddress:
        case Kind::RdmPersonality:
            if (!need(1) || !count(fields[1], command.number)) return std::nullopt;
            break;
        case Kind::RdmReset:
            if (!need(1)) return std::nullopt;
            if (fields[1] == "warm") command.number = 0x01;
            else if (fields[1] == "cold") command.number = 0xFF;
            else if (!count(fields[1], command.number)) return std::nullopt;
            break;
        case Kind::ArtNetPortUniverse:
            if (!need(2) || !count(fields[1], command.number) || !count(fields[2], command.second)) return std::nullopt;
            break;
        case Kind::RdmStaticIp:
        case Kind::ArtNetIp:
            if (fields.size() < 2 || fields.size() > (command.kind == Kind::ArtNetIp ? 3u : 2u)) {
                error = "expects IP/PREFIX" + std::string(command.kind == Kind::ArtNetIp ? "[,GATEWAY]" : "");
                return std::nullopt;
            }
            if (!addressAndMask(fields[1], command.ip, command.mask)) {
                error = "bad IP/PREFIX \"" + fields[1] + "\"";
                return std::nullopt;
            }
            if (fields.size() == 3) {
                command.gateway = address(fields[2]);
                if (!command.gateway) {
                    error = "bad gateway \"" + fields[2] + "\"";
                    return std::nullopt;
                }
            }
            break;
        case Kind::RdmDhcp:
        case Kind::ArtNetDhcp:
            if (!need(0)) return std::nullopt;
            break;
    }
    return command;
}

struct CommandDriver::State : ICommandObserver {
    struct Entry {
        ToolCommand command;
        enum class Phase { Waiting, Running, Done } phase = Phase::Waiting;
        double since = -1;  // when the wait or the run began (seconds of the run)
        RequestId requestId;
        bool usesCallback = false;
        std::optional<CommandCheckResult> callbackResult;
        nlohmann::json verdicts = nlohmann::json::array();
        nlohmann::json group;
        nlohmann::json outcome;  // refusal, or what ended the wait
    };

    explicit State(NXController& c)
        : controller(c),
          rdmGateway(c),
          artNetGateway(c),
          managers(c),
          coordinator(&c.tickMutex()),
          rdmPackets(rdmGateway, [] { return NX::LLRP::LlrpManager::takeProbeTransactionNumber(); }),
          rdmSender(rdmGateway, rdmGateway, rdmPackets, coordinator),
          rdmRunner(rdmGateway, rdmSender, coordinator),
          artNetPackets(artNetGateway),
          artNetSender(artNetPackets),
          artNetRunner(artNetSender, coordinator, registry) {}

    void onStarted(const Command&) override {}
    void onCompleted(const Command& command, const CommandCheckResult& result) override {
        for (Entry& entry : entries)
            if (!entry.requestId.empty() && entry.requestId == command.requestId) {
                nlohmann::json verdict = verdictJson(result);
                verdict["operation"] = command.operation;
                entry.verdicts.push_back(std::move(verdict));
            }
    }
    void onRequestCompleted(const RequestCompletionResult& result) override {
        for (Entry& entry : entries)
            if (!entry.requestId.empty() && entry.requestId == result.requestId)
                entry.group = {{"status", groupStatusName(result.status)}, {"message", result.message}};
    }

    // Under the tick lock: whether the target can take the command now. A node is ready one poll cycle
    // after its first reply, when every page of its ports has answered.
    bool ready(const ToolCommand& command, double elapsed) {
        if (!command.isRdm()) {
            auto* node = controller.getArtNetControllerManager()->remoteDeviceManager.getFirstBindIndexRemoteDeviceData(
                command.node);
            if (!node) return false;
            const auto seen = nodeFirstSeen.try_emplace(command.node.value, elapsed).first->second;
            return elapsed - seen >= kNodePagesSeconds;
        }
        const bool artRdm = controller.deviceSupportsArtRdm(command.uid);
        const bool llrp = controller.getLlrpManager()->deviceManager().getRemoteDevice(command.uid) != nullptr;
        if (command.transport == RdmTransport::ArtNet && !artRdm) return false;
        if (command.transport == RdmTransport::Llrp && !llrp) return false;
        if (!artRdm && !llrp) return false;
        // The polled fields the read-back compares with must have settled first.
        for (const auto pid : {rdm::RDMParameterID::DEVICE_INFO, rdm::RDMParameterID::DEVICE_LABEL})
            if (controller.hasRdmFieldSettled(command.uid, pid, std::nullopt) != true) return false;
        // A network change picks its interface and its path (DHCP off first) from the polled interface
        // list and addresses: wait for those a device polls.
        if (command.kind == Kind::RdmStaticIp || command.kind == Kind::RdmDhcp) {
            if (controller.hasRdmFieldSettled(command.uid, rdm::RDMParameterID::LIST_INTERFACES, std::nullopt) == false)
                return false;
            if (const RdmDevice* record = rdmGateway.getRemoteDevice(command.uid))
                for (const auto& [id, interface] : record->interfaces)
                    if (controller.hasRdmFieldSettled(command.uid, rdm::RDMParameterID::IPV4_CURRENT_ADDRESS, id) == false)
                        return false;
        }
        return true;
    }

    // Under the tick lock: the device as the device controller will resolve it.
    ResolvedDevice resolve(const ToolCommand& command) {
        ResolvedDevice device;
        device.networkManagers = &managers;
        UnifiedDeviceManager* unified = controller.getUnifiedDeviceManager();
        if (command.isRdm()) {
            device.unifiedDevice = unified->findDeviceByRdmUid(command.uid);
            device.speaksSignet = device.unifiedDevice && device.unifiedDevice->supportsProtocol(UnifiedDevice::SIGNET);
            RdmDeviceInfoManager* store = controller.getRdmDeviceInfoManager();
            device.rdmStore = store;
            device.setRdmHandle(*store, command.uid);
            device.artNetTodReachable = controller.deviceSupportsArtRdm(command.uid);
            if (device.artNetTodReachable) device.transports.push_back(RdmTransport::ArtNet);
            auto& llrp = controller.getLlrpManager()->deviceManager();
            if (llrp.getRemoteDevice(command.uid)) {
                device.llrpStore = &llrp;
                device.setLlrpHandle(llrp, command.uid);
                device.transports.push_back(RdmTransport::Llrp);
            }
            device.deviceId = device.unifiedDevice ? device.unifiedDevice->getIdAsString() : "rdm-" + uidText(command.uid);
            return device;
        }
        auto& nodes = controller.getArtNetControllerManager()->remoteDeviceManager;
        device.artNetDevice = nodes.getFirstBindIndexRemoteDeviceData(command.node);
        device.unifiedDevice = unified->findDeviceByIp(command.node);
        device.speaksSignet = device.unifiedDevice && device.unifiedDevice->supportsProtocol(UnifiedDevice::SIGNET);
        device.deviceId = device.unifiedDevice ? device.unifiedDevice->getIdAsString()
                                               : "artnet-" + StringFunctions::ipToStr(command.node);
        // The client device with the node's ports, for the runner's port changes (the updater's job in
        // the server).
        if (device.artNetDevice) {
            std::array<ArtNetPort, 64> ports;
            const size_t count = device.artNetDevice->info.getAllPorts(ports);
            std::vector<UIDevice::Port> clientPorts;
            for (size_t i = 0; i < count; ++i) {
                UIDevice::Port port;
                port.setIndex(int(i));
                const bool output = (ports[i].portType & 0x80) != 0;
                port.setUniverse(output ? ports[i].fullAddressOut() : ports[i].fullAddressIn());
                clientPorts.push_back(port);
            }
            auto client = std::make_shared<UIDevice>(device.deviceId);
            client->setPorts(clientPorts);
            registry.removeDevice(device.deviceId);
            registry.addDevice(client);
        }
        return device;
    }

    // Under the tick lock: submits one command.
    CommandResult submit(Entry& entry, const ResolvedDevice& device) {
        const ToolCommand& c = entry.command;
        auto done = [&entry](const CommandCheckResult& result) { entry.callbackResult = result; };
        switch (c.kind) {
            case Kind::RdmIdentify:
                entry.usesCallback = true;
                return rdmRunner.identify(device, uint8_t(c.number), std::nullopt, done, c.transport);
            case Kind::RdmLabel: return rdmRunner.setDeviceLabel(device, c.name, std::nullopt);
            case Kind::RdmAddress: return rdmRunner.setDmxStartAddress(device, uint16_t(c.number));
            case Kind::RdmPersonality: return rdmRunner.setDmxPersonality(device, uint8_t(c.number));
            case Kind::RdmReset: return rdmRunner.resetDevice(device, uint8_t(c.number), std::nullopt);
            case Kind::RdmStaticIp:
                entry.usesCallback = true;
                return rdmRunner.setIpAndSubnet(device, c.ip, c.mask, c.transport, std::nullopt, std::nullopt, done);
            case Kind::RdmDhcp:
                entry.usesCallback = true;
                return rdmRunner.enableDhcp(device, c.transport, std::nullopt, done);
            case Kind::ArtNetIdentify:
                entry.usesCallback = true;
                return artNetRunner.identify(device, IdentifyStatus(c.number), std::nullopt, done);
            case Kind::ArtNetLongName: return artNetRunner.setLongName(device, c.name, std::nullopt);
            case Kind::ArtNetPortUniverse:
                return artNetRunner.setDmxUniverse(device, uint16_t(c.number), uint16_t(c.second));
            case Kind::ArtNetIp:
                entry.usesCallback = true;
                return artNetRunner.setIpAndSubnet(device, c.ip, c.mask, c.gateway, std::nullopt, done);
            case Kind::ArtNetDhcp:
                entry.usesCallback = true;
                return artNetRunner.enableDhcp(device, std::nullopt, done);
        }
        return std::unexpected(CommandError(DeviceError{DeviceError::InvalidParameter}));
    }

    NXController& controller;
    NxRdmGateway rdmGateway;
    NxArtNetGateway artNetGateway;
    NxNetworkManagers managers;
    CommandCoordinator coordinator;
    RdmPacketSender rdmPackets;
    RdmSender rdmSender;
    RdmCommandRunner rdmRunner;
    ArtNetPacketSender artNetPackets;
    ArtNetSender artNetSender;
    UIDeviceRegistry registry;
    ArtNetCommandRunner artNetRunner;
    std::vector<Entry> entries;
    size_t current = 0;
    std::map<uint32_t, double> nodeFirstSeen;
};

CommandDriver::CommandDriver(NXController& controller, std::vector<ToolCommand> commands,
                             ICommandObserver* firstObserver)
    : state_(std::make_shared<State>(controller)) {
    for (ToolCommand& command : commands) {
        State::Entry entry;
        entry.command = std::move(command);
        state_->entries.push_back(std::move(entry));
    }
    std::shared_ptr<State> state = state_;
    if (firstObserver != nullptr) state->coordinator.addObserver(firstObserver);
    state->coordinator.addObserver(state.get());
    // Replies reach the coordinator the way the device controller forwards them.
    const TickLock lock = controller.lockTickExecution();
    auto& nodes = controller.getArtNetControllerManager()->remoteDeviceManager;
    nodes.setArtPollReplyCallback([state](const ArtPollReplyMembers& reply) { state->coordinator.onArtPollReply(reply); });
    nodes.setArtIpProgReplyCallback(
        [state](const ArtIpProgReplyMembers& reply, IPv4 source) { state->coordinator.onArtIpProgReply(reply, source); });
    state->managers.addRdmResponseCallback(
        [state](const RdmResponseDetails& details) { state->coordinator.onRdmResponse(details); });
}

CommandDriver::~CommandDriver() {
    const TickLock lock = state_->controller.lockTickExecution();
    state_->coordinator.shutdown();
}

void CommandDriver::step(double elapsed) {
    State& s = *state_;
    const TickLock lock = s.controller.lockTickExecution();
    s.coordinator.tick();
    while (s.current < s.entries.size()) {
        State::Entry& entry = s.entries[s.current];
        using Phase = State::Entry::Phase;
        if (entry.phase == Phase::Waiting) {
            if (entry.since < 0) entry.since = elapsed;
            if (!s.ready(entry.command, elapsed)) {
                if (elapsed - entry.since > kReadyLimitSeconds) {
                    entry.outcome = {{"error", "target not found or not settled"}};
                    entry.phase = Phase::Done;
                    ++s.current;
                    continue;
                }
                return;
            }
            const ResolvedDevice device = s.resolve(entry.command);
            const CommandResult result = s.submit(entry, device);
            if (!result) {
                entry.outcome = {{"refused", getErrorMessage(result.error())}};
                entry.phase = Phase::Done;
                ++s.current;
                continue;
            }
            entry.requestId = commandResultRequestId(*result);
            entry.phase = Phase::Running;
            entry.since = elapsed;
        }
        if (entry.phase == Phase::Running) {
            const bool finished = entry.usesCallback ? entry.callbackResult.has_value() : !entry.group.is_null();
            if (!finished) {
                if (elapsed - entry.since <= kVerdictLimitSeconds) return;
                entry.outcome = {{"error", "no verdict"}};
            }
            entry.phase = Phase::Done;
            ++s.current;
        }
    }
}

bool CommandDriver::done() const { return state_->current >= state_->entries.size(); }

nlohmann::json CommandDriver::report() const {
    nlohmann::json out = nlohmann::json::array();
    const TickLock lock = state_->controller.lockTickExecution();
    for (const State::Entry& entry : state_->entries) {
        nlohmann::json item = {{"command", entry.command.text}, {"verdicts", entry.verdicts}};
        if (!entry.requestId.empty()) item["requestId"] = entry.requestId;
        if (!entry.group.is_null()) item["group"] = entry.group;
        if (entry.outcome.is_object()) item.update(entry.outcome);
        // The final word: the completion callback's, else the last verdict of the request.
        if (entry.callbackResult) item["result"] = verdictJson(*entry.callbackResult);
        else if (!entry.verdicts.empty()) item["result"] = entry.verdicts.back();
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace controllerrun
