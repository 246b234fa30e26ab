/*
 * Parses textual device operations, runs them in order on one worker thread, and keeps a JSON
 * entry for what each one came to. The worker waits until the target is ready, then calls either
 * the device controller directly or the device service built over it. A write's outcome comes back
 * through observers on the tick thread, keyed by request id, and the worker polls for it, so the
 * caller has to keep calling tick() while operations run. The recorders, the running device and
 * the report each have a mutex, because the worker, tick and caller threads share them. Call
 * start() once, and stop() before the state goes.
 */
#include "ControllerRunDevice.h"
#include "ControllerRunText.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "api/DeviceApiErrors.h"
#include "api/DeviceApiNX.h"
#include "artnet/ArtNetRemoteDeviceInfo.h"
#include "catalogue/DeviceProfileRegistry.h"
#include "commands/ArtNetCommandRunner.h"
#include "commands/ArtNetPacketSender.h"
#include "commands/ArtNetSender.h"
#include "commands/CommandCoordinator.h"
#include "commands/IDeviceUpdateEventPublisher.h"
#include "commands/PropertyUpdateTracker.h"
#include "commands/KaldorCommandRunner.h"
#include "commands/KaldorUploadFile.h"
#include "commands/RdmCommandRunner.h"
#include "commands/RdmSender.h"
#include "controller/NXController.h"
#include "controller/NxGateways.h"
#include "controllers/ConfirmedChangePublisher.h"
#include "controllers/DeviceController.h"
#include "controllers/INetworkController.h"
#include "db/ActivityLogRepository.h"
#include "devicemodel/DeviceErrors.h"
#include "devicemodel/UnifiedDevice.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/SessionContext.h"
#include "foundation/StringFunctions.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "llrp/LlrpManager.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rest/UIDevice.h"
#include "rest/model/ActivityLogEntry.h"
#include "rest/model/ArtNetPortUpdate.h"
#include "rest/model/CommandResponse.h"
#include "rest/model/DeviceDetails.h"
#include "rest/model/DeviceDeviceIdIpConfigPost_request.h"
#include "rest/model/DeviceNameProtocol.h"
#include "rest/model/KaldorDeviceSettingsUpdate.h"
#include "rest/model/KaldorIpConfigUpdate.h"
#include "rest/model/UpdateKaldorProperty.h"
#include "rest/model/UpdateDeviceNameRequest.h"
#include "rest/model/UpdateDmxPersonalityRequest.h"
#include "rest/model/UpdateDmxStartAddressRequest.h"

namespace controllerrun {
namespace {

using namespace std::chrono_literals;
using Kind = DeviceOp::Kind;
using nlohmann::json;
namespace model = org::openapitools::server::model;

// Counted afresh for each operation that has a target. When it runs out the entry gets an error
// and the run moves on to the next operation.
constexpr auto kReadyLimit = 60s;
// Counted from the moment awaitOutcome starts looking. Running out only ends the wait: the request
// itself is not withdrawn, and its verdict may still reach the recorder later.
constexpr auto kOutcomeLimit = 120s;
constexpr auto kActivityLimit = 30s;  // how long an activity read waits for the entries of earlier writes
constexpr auto kNodePages = 3500ms;  // longer than one ArtPoll interval: every page of a node has answered

// Built on first use and returned by reference, so the find() and end() calls in parseDeviceOp
// work on one and the same map. An operation added here also needs a case in parseDeviceOp and in
// the run functions.
const std::map<std::string, Kind>& kinds() {
    static const std::map<std::string, Kind> table = {
        {"identify", Kind::Identify},   {"label", Kind::Label},         {"address", Kind::Address},
        {"personality", Kind::Personality}, {"port", Kind::Port},   {"reset", Kind::Reset},
        {"ip", Kind::Ip},
        {"dhcp", Kind::Dhcp},           {"details", Kind::Details},     {"refresh", Kind::Refresh},
        {"timeline", Kind::Timeline},   {"alerts", Kind::Alerts},       {"activity", Kind::Activity},
        {"ftc-list", Kind::FtcList},    {"ftc-download", Kind::FtcDownload}, {"ftc-upload", Kind::FtcUpload},
        {"ftc-cancel", Kind::FtcCancel}, {"ftc-cancel-in", Kind::FtcCancelIn}, {"wait", Kind::Wait},
        {"hold", Kind::Hold},           {"kaldor", Kind::Kaldor},       {"kaldor-reboot", Kind::KaldorReboot},
        {"kaldor-factory-reset", Kind::KaldorFactoryReset}, {"kaldor-upload", Kind::KaldorUpload},
    };
    return table;
}

// The slots of the gateway update record, each with the device controller's operation for it and the
// cached section it lays its change over (none: the settings alone).
struct KaldorSlot {
    // Has to equal the member name in the update record's JSON: the text before '=' is looked up
    // here and then used as the key of the object converted to the model.
    const char* name;
    // Null when there is no section to wait for. Otherwise readyDevice holds the operation back
    // until this returns true for the gateway's record.
    bool (*cached)(const kaldor::KaldorDeviceInfo&);
    // Reads just its own member of the update, because the record built for it holds no other
    // slot.
    CommandResult (*run)(DeviceController&, const ResolvedDevice&, const model::UpdateKaldorProperty&);
};

// Takes the name of an optional member of the gateway info. The lambda captures nothing, which is
// what lets it convert to the plain function pointer in the table.
#define SLOT_CACHE(member) [](const kaldor::KaldorDeviceInfo& g) { return g.member.has_value(); }
// The expression sees the controller as c, the device as d and the update as u. The last may go
// unused, since testEmergencyCue sends nothing from the record.
#define SLOT_RUN(expr) [](DeviceController& c, const ResolvedDevice& d, [[maybe_unused]] const model::UpdateKaldorProperty& u) { return expr; }

// The slot name and the cached member are given separately because they can differ: networkQoS
// waits for qosConfig, networkVlan for vlanConfigs and cueOption for cues.
const std::vector<KaldorSlot>& kaldorSlots() {
    static const std::vector<KaldorSlot> slots = {
        {"settings", nullptr, SLOT_RUN(c.setKaldorSettings(d, u.getSettings(), std::nullopt))},
        {"ipConfig", SLOT_CACHE(ipConfig), SLOT_RUN(c.setKaldorIpConfig(d, u.getIpConfig()))},
        {"dmxPorts", SLOT_CACHE(dmxPorts), SLOT_RUN(c.setKaldorDmxPorts(d, u.getDmxPorts()))},
        {"dmxInputs", SLOT_CACHE(dmxInputs), SLOT_RUN(c.setKaldorDmxInputs(d, u.getDmxInputs()))},
        {"dmxMerge", SLOT_CACHE(dmxMerge), SLOT_RUN(c.setKaldorDmxMerge(d, u.getDmxMerge()))},
        {"networkPorts", SLOT_CACHE(networkPorts), SLOT_RUN(c.setKaldorNetworkPorts(d, u.getNetworkPorts()))},
        {"networkQoS", SLOT_CACHE(qosConfig), SLOT_RUN(c.setKaldorNetworkQoS(d, u.getNetworkQoS()))},
        {"networkVlan", SLOT_CACHE(vlanConfigs), SLOT_RUN(c.setKaldorNetworkVlan(d, u.getNetworkVlan()))},
        {"networkIgmp", SLOT_CACHE(igmpConfig), SLOT_RUN(c.setKaldorNetworkIgmp(d, u.getNetworkIgmp()))},
        {"cueSettings", nullptr, SLOT_RUN(c.kaldorSaveCueSettings(d, u.getCueSettings()))},
        {"runCue", nullptr, SLOT_RUN(c.kaldorRunCue(d, u.getRunCue()))},
        {"saveCue", nullptr, SLOT_RUN(c.kaldorSaveCue(d, u.getSaveCue()))},
        {"cueOption", SLOT_CACHE(cues), SLOT_RUN(c.setKaldorCueOption(d, u.getCueOption()))},
        {"loadUserPreset", nullptr, SLOT_RUN(c.kaldorLoadUserPreset(d, u.getLoadUserPreset()))},
        {"loadFactoryPreset", nullptr, SLOT_RUN(c.kaldorLoadFactoryPreset(d, u.getLoadFactoryPreset()))},
        {"saveUserPreset", nullptr, SLOT_RUN(c.kaldorSaveUserPreset(d, u.getSaveUserPreset()))},
        {"remoteInputs", SLOT_CACHE(remoteInputs), SLOT_RUN(c.setKaldorRemoteInputs(d, u.getRemoteInputs()))},
        {"remoteInputSettings", nullptr,
         SLOT_RUN(c.setKaldorRemoteInputSettings(d, u.getRemoteInputSettings()))},
        {"outputPorts", SLOT_CACHE(outputPorts), SLOT_RUN(c.setKaldorOutputPorts(d, u.getOutputPorts()))},
        {"emergencyCue", SLOT_CACHE(emergencyCue), SLOT_RUN(c.setKaldorEmergencyCue(d, u.getEmergencyCue()))},
        {"testEmergencyCue", nullptr, SLOT_RUN(c.testKaldorEmergencyCue(d))},
    };
    return slots;
}

#undef SLOT_CACHE
#undef SLOT_RUN

// The pointer stays valid for the whole run, since the table is static. Null means an unknown
// name; parseDeviceOp refuses those, so later callers use the result without checking it.
const KaldorSlot* findKaldorSlot(const std::string& name) {
    for (const KaldorSlot& slot : kaldorSlots())
        if (name == slot.name) return &slot;
    return nullptr;
}

// Calls to_json unqualified, so the overload is found by argument type in the model's own
// namespace and one helper serves the different reply models.
template <class Model>
json modelJson(const Model& value) {
    json out;
    to_json(out, value);
    return out;
}

// Reads the whole file as raw bytes. A file that cannot be opened throws, which run() turns into
// the entry's "exception"; an empty file gives an empty vector.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Checks go from the name to the mode, the path, the target and the values, and the first failure
// sets the error and ends the parse. "label@rdm,TARGET,Front, left" gives the operation "label",
// the path "rdm" and two fields, TARGET and "Front, left".
std::optional<DeviceOp> parseDeviceOp(const std::string& text, bool api, std::string& error) {
    DeviceOp op;
    op.text = text;
    const size_t comma = text.find(',');
    // Without a comma this takes the whole text, so an unknown name is reported as such before the
    // missing target is.
    std::string head = text.substr(0, comma);
    // Looks for '@' in the part before the first comma alone, so one inside a label, a path or a
    // record is left as it is.
    if (const size_t at = head.find('@'); at != std::string::npos) {
        op.via = head.substr(at + 1);
        head.resize(at);
    }
    const auto kind = kinds().find(head);
    if (kind == kinds().end()) {
        error = "unknown operation \"" + head + "\"";
        return std::nullopt;
    }
    op.kind = kind->second;
    // What is neither a write nor a pause has no counterpart in runOnController, so it is refused
    // here unless the device service is in use.
    const bool serviceOnly = !op.isWrite() && !op.isPause();
    if (serviceOnly && !api) {
        error = "\"" + head + "\" needs --api";
        return std::nullopt;
    }
    // The reverse case: gateway operations are dispatched in runOnController, and runOnService has
    // nothing to call for them.
    if (api && op.isGateway()) {
        error = "\"" + head + "\" runs on the device controller, without --api";
        return std::nullopt;
    }
    // A network change may name its path in both modes. A label may do so just with the service,
    // because runOnController sends a label as an RDM device label whatever the path says.
    if (!op.via.empty()) {
        const bool network = (op.kind == Kind::Ip || op.kind == Kind::Dhcp) && (op.via == "artnet" || op.via == "llrp");
        const bool name = api && op.kind == Kind::Label && (op.via == "rdm" || op.via == "artnet" || op.via == "all");
        if (!network && !name) {
            error = "\"@" + op.via + "\" is not a path of \"" + head + "\"";
            return std::nullopt;
        }
    }
    if (comma == std::string::npos) {
        error = "no target";
        return std::nullopt;
    }
    // After the split, fields[0] is the target and the values start at fields[1]. The limit of 8
    // is above the three fields the other operations take at most, so surplus values show in the
    // count and are refused instead of being merged into the last one.
    const std::string rest = text.substr(comma + 1);
    // A label and a gateway record keep their commas.
    const auto fields = splitFields(rest, op.kind == Kind::Label || op.kind == Kind::Kaldor ? 2 : 8);
    // The whole text has to be a number: "10" passes, while "10s" stops at the 's' and is refused.
    // The range is written as a negated test so that NaN, which fails both comparisons, is refused
    // too.
    const auto seconds = [&](const std::string& text) {
        char* end = nullptr;
        op.seconds = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !(op.seconds > 0 && op.seconds <= 600)) {
            error = "seconds in (0, 600] expected";
            return false;
        }
        return true;
    };
    // A wait and a hold have no target, so they return before fields[0] is read as one. They use
    // everything after the first comma, so a hold's path may contain commas.
    if (op.kind == Kind::Wait) {
        if (!seconds(rest)) return std::nullopt;
        return op;
    }
    if (op.kind == Kind::Hold) {
        if (rest.empty()) {
            error = "a file path expected";
            return std::nullopt;
        }
        op.name = rest;
        return op;
    }
    // Sets exactly one of uid and node. readyDevice relies on that: when there is no uid it
    // dereferences node without a check.
    if (RdmUid uid; StringFunctions::strToRdmUid(fields[0], uid)) op.uid = uid;
    else if (const auto node = address(fields[0])) op.node = *node;
    else {
        error = "bad target \"" + fields[0] + "\" (an RDM UID or an IPv4 address)";
        return std::nullopt;
    }
    // Wants the exact number of values, the target not counted: need(2) passes with three fields.
    // It has to run before fields[1] or fields[2] is read.
    const auto need = [&](size_t count) {
        if (fields.size() == count + 1) return true;
        error = "expects " + std::to_string(count) + " value(s) after the target";
        return false;
    };
    // Hands the shared error text to count16, so a bad number brings its own message and the
    // callers below just return.
    const auto count = [&](const std::string& value, long& out) { return count16(value, out, error); };
    switch (op.kind) {
        case Kind::Identify:
            if (!need(1)) return std::nullopt;
            if (fields[1] == "on") op.number = 1;
            else if (fields[1] == "off") op.number = 0;
            else {
                error = "on or off expected";
                return std::nullopt;
            }
            break;
        case Kind::Label:
            if (!need(1)) return std::nullopt;
            op.name = fields[1];
            break;
        case Kind::Kaldor: {
            if (!need(1)) return std::nullopt;
            // Splits at the first '=', so the JSON after it may contain more of them. With no '='
            // the whole text becomes the slot, and the npos test below refuses it.
            const size_t equals = fields[1].find('=');
            op.slot = fields[1].substr(0, equals);
            if (equals == std::string::npos || !findKaldorSlot(op.slot)) {
                error = "SLOT=JSON expected, SLOT a member of the gateway update record";
                return std::nullopt;
            }
            op.record = fields[1].substr(equals + 1);
            // Syntax is checked before shape, so a malformed record gets a short message and the
            // parse in the trial conversion below cannot fail on syntax.
            if (!json::accept(op.record)) {
                error = "the record is not JSON";
                return std::nullopt;
            }
            // Converts the record once and drops the result, so JSON of the wrong shape is refused
            // before anything runs. runOnController repeats the same conversion for the real call.
            try {
                (void)json{{op.slot, json::parse(op.record)}}.get<model::UpdateKaldorProperty>();
            } catch (const std::exception& e) {
                error = "the record does not fit the slot: " + std::string(e.what());
                return std::nullopt;
            }
            break;
        }
        case Kind::KaldorUpload:
            if (!need(2)) return std::nullopt;
            if (fields[1] != "firmware" && fields[1] != "web") {
                error = "firmware or web expected";
                return std::nullopt;
            }
            op.slot = fields[1];
            op.name = fields[2];
            break;
        case Kind::KaldorReboot:
        case Kind::KaldorFactoryReset:
            if (!need(0)) return std::nullopt;
            break;
        case Kind::Address:
        case Kind::Personality:
        case Kind::Timeline:
            if (!need(1) || !count(fields[1], op.number)) return std::nullopt;
            break;
        case Kind::Port:
            if (!need(2) || !count(fields[1], op.number) || !count(fields[2], op.second)) return std::nullopt;
            break;
        case Kind::Reset:
            // The service's reboot call takes no reset type, so "warm" is accepted without being
            // stored, and leaving the value out means the same.
            if (api) {
                // The device service's reboot is a warm reset (a gateway's reboot first): "warm" may be said.
                if (fields.size() == 2 && fields[1] == "warm") break;
                if (fields.size() == 2) {
                    error = "with --api only a warm reset (the reboot)";
                    return std::nullopt;
                }
                if (!need(0)) return std::nullopt;
                break;
            }
            if (!need(1)) return std::nullopt;
            if (fields[1] == "warm") op.number = 0x01;
            else if (fields[1] == "cold") op.number = 0xFF;
            else if (!count(fields[1], op.number)) return std::nullopt;
            break;
        case Kind::Ip:
            if (fields.size() < 2 || fields.size() > 3) {
                error = "expects IP/PREFIX[,GATEWAY]";
                return std::nullopt;
            }
            if (!addressAndMask(fields[1], op.ip, op.mask)) {
                error = "bad IP/PREFIX \"" + fields[1] + "\"";
                return std::nullopt;
            }
            // Assigns and tests in one go: address() gives an empty optional for bad text, which
            // makes the condition true. With two fields the gateway stays unset.
            if (fields.size() == 3 && !(op.gateway = address(fields[2]))) {
                error = "bad gateway \"" + fields[2] + "\"";
                return std::nullopt;
            }
            break;
        case Kind::Alerts: {
            if (!need(1)) return std::nullopt;
            // Splits at ';' and skips empty parts. For "a;;b" the ends found are 1, 2 and 4, which
            // gives "a", nothing and "b". The cap at the text's size handles the last part, where
            // find() returns npos, and from = end + 1 then ends the loop.
            size_t from = 0;
            while (from <= fields[1].size()) {
                const size_t end = std::min(fields[1].find(';', from), fields[1].size());
                if (end > from) op.signals.push_back(fields[1].substr(from, end - from));
                from = end + 1;
            }
            break;
        }
        case Kind::FtcDownload:
        case Kind::FtcUpload:
            if (!need(2) || !count(fields[1], op.number) || op.number > 255) {
                // need() and count() leave their own message, so this one is for a valid number
                // above 255, which does not fit the one-byte file id. It counts on the error being
                // empty on entry.
                if (error.empty()) error = "bad file id \"" + fields[1] + "\"";
                return std::nullopt;
            }
            op.name = fields[2];
            break;
        case Kind::FtcCancelIn:
            if (!need(1) || !seconds(fields[1])) return std::nullopt;
            break;
        case Kind::Dhcp:
        case Kind::Details:
        case Kind::Refresh:
        case Kind::Activity:
        case Kind::FtcList:
        case Kind::FtcCancel:
            if (!need(0)) return std::nullopt;
            break;
        // Both returned before the target was parsed; they are listed so that the switch names
        // each kind.
        case Kind::Wait:
        case Kind::Hold: break;
    }
    return op;
}

// What the coordinator reports, by request id. Its callbacks run on the tick thread under the tick lock.
struct Recorder : ICommandObserver {
    // Guards both maps: the tick thread writes them while the operations' thread reads them.
    std::mutex mutex;
    // One array per request, with a verdict for each completed command in the order they
    // completed.
    std::unordered_map<std::string, json> verdicts;
    // An entry here is the sign that a request has ended; awaitOutcome waits for it, not for the
    // verdicts.
    std::unordered_map<std::string, json> groups;

    void onStarted(const Command&) override {}
    void onCompleted(const Command& command, const CommandCheckResult& result) override {
        // Built before the lock is taken, so the lock covers no more than the insertion.
        json verdict = {{"operation", command.operation},
                        {"status", commandStatusName(result.status)},
                        {"message", result.message},
                        {"actual", result.actual},
                        {"expected", result.expected}};
        const std::lock_guard lock(mutex);
        auto& list = verdicts[command.requestId];
        if (list.is_null()) list = json::array();
        list.push_back(std::move(verdict));
    }
    // Ends awaitOutcome's wait for this request. The verdicts are copied as soon as this entry is
    // seen, so a verdict recorded afterwards would be missing from the report.
    void onRequestCompleted(const RequestCompletionResult& result) override {
        const std::lock_guard lock(mutex);
        groups[result.requestId] = {{"status", groupStatusName(result.status)}, {"message", result.message}};
    }
};

// What the tracker announces when a request ends: the state the "device/update/completed" event is
// built from (its "result" and "message"), by request id. Called under the tick lock.
struct CompletionRecorder : IDeviceUpdateEventPublisher {
    // Taken by awaitOutcome while it already holds the recorder's mutex. The callbacks take one of
    // the two at a time; one that took both in the other order could deadlock.
    std::mutex mutex;
    std::unordered_map<std::string, json> completed;

    void publishStarted(const PropertyUpdateState&) override {}
    void publishProgress(const PropertyUpdateState&) override {}
    void publishCompleted(const PropertyUpdateState& state) override {
        const std::lock_guard lock(mutex);
        completed[state.requestId] = {{"result", updateResultToString(state.result)}, {"message", state.message}};
    }
};

namespace {

// The operations that read a device's sensors.
bool readsSensors(const DeviceOp& op) {
    using Kind = DeviceOp::Kind;
    return op.kind == Kind::Details || op.kind == Kind::Refresh || op.kind == Kind::Timeline || op.kind == Kind::Alerts;
}

}  // namespace

// Owns the whole command chain and does the work for DeviceOpDriver. The members refer to one
// another, so their declaration order is also the order they need: gateways and coordinator first,
// then packet senders, senders, runners and the device controller. Moving one up would hand it a
// reference to something not built yet.
struct DeviceOpDriver::State {
    State(NXController& c, INetworkController& n, IDeviceRegistry& registry, PropertyUpdateTracker& tracker,
          IActivityLogRepository* activityLog, std::vector<DeviceOp> o, bool a,
          std::function<void(const std::string&)> refreshConfirmed)
        : controller(c),
          network(n),
          ops(std::move(o)),
          api(a),
          rdmGateway(c),
          artNetGateway(c),
          managers(c),
          coordinator(&c.tickMutex()),
          rdmPackets(rdmGateway, [] { return NX::LLRP::LlrpManager::takeProbeTransactionNumber(); }),
          rdmSender(rdmGateway, rdmGateway, rdmPackets, coordinator),
          rdmRunner(rdmGateway, rdmSender, coordinator),
          artNetPackets(artNetGateway),
          artNetSender(artNetPackets),
          artNetRunner(artNetSender, coordinator, registry),
          kaldorGateway(c),
          kaldorRunner(kaldorGateway, coordinator) {
        // The server's order: the tracker is the coordinator's first observer, the device controller
        // registers it and then itself.
        deviceController = std::make_unique<DeviceController>(managers, network, profiles, coordinator, tracker,
                                                               tracker, artNetRunner, rdmRunner, &kaldorRunner, 480s);
        {
            // Observer callbacks run under the tick lock, so the observers are also changed under
            // it.
            const TickLock lock = c.lockTickExecution();
            // Comes after the device controller's constructor, which has registered the tracker.
            // The tracker therefore hears of a completion before the recorder does, and
            // awaitOutcome finds the completion already there when the group status appears.
            coordinator.addObserver(&recorder);
            tracker.setEventPublisher(std::make_shared<ConfirmedChangePublisher>(completions, std::move(refreshConfirmed)));
        }
        if (api) {
            // The service sits on top of the same device controller. A null service means direct
            // mode, and both tick() and stop() go by that.
            service = std::make_unique<DeviceApiNX>(*deviceController, nullptr, &managers, &network);
            if (activityLog) service->setActivityLogRepository(activityLog);
        }
    }

    // The flag goes first so that waiting timers give up instead of sleeping until they are due.
    // They are joined before the service is dropped, because a timer may be in the middle of a
    // cancel on it.
    ~State() {
        stopping.store(true);
        for (std::thread& timer : timers)
            if (timer.joinable()) timer.join();
        service.reset();
        // Held until the end of the body, so no tick runs during the coordinator's shutdown. It is
        // released before the members are destroyed.
        const TickLock lock = controller.lockTickExecution();
        coordinator.shutdown();
    }

    // The device id of the target once it is ready, else empty. Takes the tick lock, then (after
    // releasing it) the network controller's.
    std::string readyDevice(const DeviceOp& op, std::chrono::steady_clock::time_point now) {
        // An empty id means "not yet": each check below returns it early, and run() asks again
        // every 100 ms until its limit.
        std::string id;
        std::size_t sensorCount = 0;
        {
            const TickLock lock = controller.lockTickExecution();
            UnifiedDeviceManager* unified = controller.getUnifiedDeviceManager();
            const UnifiedDevice* device = nullptr;
            if (op.uid) {
                device = unified->findDeviceByRdmUid(*op.uid);
                if (!device) return {};
                // Compared with "!= true", so a field whose state is not known counts as not
                // ready, just like one that has not settled.
                for (const auto pid : {rdm::RDMParameterID::DEVICE_INFO, rdm::RDMParameterID::DEVICE_LABEL})
                    if (controller.hasRdmFieldSettled(*op.uid, pid, std::nullopt) != true) return {};
                // Sensor reads need every sensor the device announces defined.
                if (readsSensors(op))
                    if (const RdmDevice* record = rdmGateway.getRemoteDevice(*op.uid)) {
                        // A device that announces five sensors with three defined so far has to
                        // wait. With no record there is nothing to compare, and the check is
                        // passed over.
                        if (record->sensors.size() < record->sensorCount) return {};
                        sensorCount = record->sensorCount;
                    }
                // A network change picks its interface and path from the polled interface list.
                if (op.kind == Kind::Ip || op.kind == Kind::Dhcp) {
                    // Compared with "== false", unlike the fields above: only a definite "not
                    // settled" holds the operation back, so a device for which nothing is known
                    // about the list is not kept waiting for it.
                    if (controller.hasRdmFieldSettled(*op.uid, rdm::RDMParameterID::LIST_INTERFACES, std::nullopt) ==
                        false)
                        return {};
                    // Once the list is there, each interface in it is checked for its current
                    // address, with the interface id as the key. One unsettled address is enough
                    // to wait.
                    if (const RdmDevice* record = rdmGateway.getRemoteDevice(*op.uid))
                        for (const auto& [interfaceId, interface] : record->interfaces)
                            if (controller.hasRdmFieldSettled(*op.uid, rdm::RDMParameterID::IPV4_CURRENT_ADDRESS,
                                                              interfaceId) == false)
                                return {};
                }
            } else {
                // The node at that address (its RDM children share it).
                unified->visitDevices([&](const UnifiedDevice& candidate) {
                    // The address alone would also match the RDM children, so the candidate has to
                    // speak Art-Net as well. Returning false stops at the first match.
                    if (candidate.getId().getIp() == *op.node && candidate.supportsProtocol(UnifiedDevice::ARTNET)) {
                        device = &candidate;
                        return false;
                    }
                    return true;
                });
                // No Art-Net device has that address, so whatever device is found there is taken
                // as the target.
                if (!device) device = unified->findDeviceByIp(*op.node);
                if (!device) return {};
                // A gateway write waits for the gateway's record and the sections it lays the change over.
                if (op.isGateway()) {
                    // The cast gives null both when the device has no such info and when the info
                    // is of another type. Either way the gateway counts as not ready. The settings
                    // are required for each gateway operation, a reboot included.
                    const auto* gateway =
                        dynamic_cast<const kaldor::KaldorDeviceInfo*>(device->getDeviceInfo(UnifiedDevice::KALDOR));
                    if (!gateway || !gateway->settings) return {};
                    // Adds the slot's own section: "ipConfig" waits for the gateway's ipConfig,
                    // while "runCue" has no section and goes ahead on the settings alone. The slot
                    // is not null, since parsing refused unknown names.
                    if (op.kind == Kind::Kaldor)
                        if (const KaldorSlot* slot = findKaldorSlot(op.slot); slot->cached && !slot->cached(*gateway))
                            return {};
                }
                auto* node =
                    controller.getArtNetControllerManager()->remoteDeviceManager.getFirstBindIndexRemoteDeviceData(*op.node);
                if (node) {
                    // try_emplace keeps the first time stored, so the delay is counted from this
                    // driver's first sight of the node. Seen at 10.0 s, the node is ready from
                    // 13.5 s, and later operations on it pass without a new delay.
                    const auto seen = nodeFirstSeen.try_emplace(op.node->value, now).first->second;
                    if (now - seen < kNodePages) return {};
                }
            }
            // Copied out while the tick lock is held, because the device pointer may not be used
            // once the lock is gone.
            id = device->getIdAsString();
        }
        // A device found again after a move first carries a new id, until the network controller's next
        // pass gives it back the id it had: only an id the network controller lists is the device's own.
        const auto listed = network.getDevicePtr(id);
        if (!listed) return {};
        // The device service reads the sensors from the network controller's record, which follows the
        // controller's a pass later.
        if (api && sensorCount != 0 && (!listed->sensorsIsSet() || listed->getSensors().size() < sensorCount))
            return {};
        return id;
    }

    // Waits for the request's outcome; adds the verdicts, the request's status and the last verdict.
    void awaitOutcome(const std::string& requestId, json& entry) {
        // Written before the wait, so the entry names its request even when no outcome comes.
        entry["requestId"] = requestId;
        const auto limit = std::chrono::steady_clock::now() + kOutcomeLimit;
        while (!stopping.load()) {
            {
                // Released again before the sleep below: the tick thread needs this mutex to
                // record the very outcome being waited for.
                const std::lock_guard lock(recorder.mutex);
                if (auto group = recorder.groups.find(requestId); group != recorder.groups.end()) {
                    entry["group"] = group->second;
                    // A request that ended without a verdict gets a null value here. It is
                    // reported as an empty array, and "result" is then left out.
                    const json verdicts = recorder.verdicts[requestId];
                    entry["verdicts"] = verdicts.is_null() ? json::array() : verdicts;
                    if (!entry["verdicts"].empty()) entry["result"] = entry["verdicts"].back();
                    // The tracker, the coordinator's first observer, has announced it already.
                    const std::lock_guard announced(completions->mutex);
                    if (auto it = completions->completed.find(requestId); it != completions->completed.end())
                        entry["completion"] = it->second;
                    return;
                }
            }
            // Tested after the look at the recorder, so an outcome that arrived during the last
            // sleep still counts.
            if (std::chrono::steady_clock::now() > limit) break;
            std::this_thread::sleep_for(50ms);
        }
        // Reached on the time limit and also when the driver is being stopped.
        entry["error"] = "no outcome";
    }

    // Resolves the id again through the device controller and makes one call on it. The call gives
    // either a refusal, which ends the entry, or a request id whose outcome is waited for.
    void runOnController(const DeviceOp& op, const std::string& id, json& entry) {
        DeviceController& dc = *deviceController;
        const ResolvedDevice device = dc.resolveDevice(id);
        // Starts as a refusal, so a kind without a case below is reported as an invalid parameter
        // and not as success.
        CommandResult result = std::unexpected(CommandError(DeviceError{DeviceError::InvalidParameter}));
        switch (op.kind) {
            case Kind::Identify: result = dc.identify(device, uint8_t(op.number), std::nullopt); break;
            case Kind::Label: result = dc.setRdmDeviceLabel(device, op.name, std::nullopt); break;
            case Kind::Address: result = dc.setDmxStartAddress(device, uint16_t(op.number)); break;
            case Kind::Personality: result = dc.setDmxPersonality(device, uint8_t(op.number)); break;
            case Kind::Port: {
                // The op names a device port number: its Sig-Net endpoint when the device has no Art-Net
                // port of that number.
                const auto has = [&](PortOwner owner) {
                    // Without a UI device the ports cannot be looked up, so both lookups fail and
                    // the Art-Net port is addressed.
                    if (!device.uiDevice) return false;
                    // A port's key is its number together with its owner, so one number can stand
                    // for both an Art-Net port and a Sig-Net endpoint.
                    const auto keys = devicePortKeys(*device.uiDevice);
                    return std::find(keys.begin(), keys.end(), DevicePortKey{int32_t(op.number), owner}) != keys.end();
                };
                // Sig-Net is chosen when it alone has the number. If port 2 exists under both
                // owners, or under neither, the change goes to Art-Net port 2.
                const PortOwner owner =
                    has(PortOwner::Signet) && !has(PortOwner::ArtNet) ? PortOwner::Signet : PortOwner::ArtNet;
                result = dc.setArtNetPort(device, uint16_t(op.number), owner, std::nullopt, uint16_t(op.second),
                                          std::nullopt);
                break;
            }
            case Kind::Reset: result = dc.rdmResetDevice(device, uint8_t(op.number), std::nullopt); break;
            case Kind::Kaldor:
                // Wraps the record under its slot name, so "ipConfig={...}" becomes
                // {"ipConfig":{...}}, and the slot's function then reads that one member.
                result = findKaldorSlot(op.slot)->run(
                    dc, device, json{{op.slot, json::parse(op.record)}}.get<model::UpdateKaldorProperty>());
                break;
            case Kind::KaldorUpload: {
                std::error_code error;
                // The error_code form does not throw. On failure it returns the largest value of
                // its type, so the size is set to 0 below; the upload is still submitted and the
                // answer is the device controller's.
                const auto size = std::filesystem::file_size(op.name, error);
                // The test's own file: nothing removes it when the upload lets go.
                auto file = std::make_shared<const ks::core::KaldorUploadFile>(ks::core::KaldorUploadFile{
                    op.name, std::filesystem::path(op.name).filename().string(), error ? 0 : uint64_t(size)});
                result = op.slot == "web" ? dc.kaldorUploadWebInterfaceQuiet(device, std::move(file), std::nullopt)
                                          : dc.kaldorUploadFirmwareQuiet(device, std::move(file));
                break;
            }
            case Kind::KaldorReboot: result = dc.kaldorRebootDevice(device, std::nullopt); break;
            case Kind::KaldorFactoryReset: result = dc.kaldorFactoryResetDevice(device, std::nullopt); break;
            case Kind::Ip:
                // A named path goes straight to that protocol's call. With none named the general
                // call is made, and the choice is left to the device controller.
                if (op.via == "artnet") result = dc.setIpAndSubnetArtNet(device, op.ip, op.mask, op.gateway);
                else if (op.via == "llrp") result = dc.setIpAndSubnetLlrp(device, op.ip, op.mask, op.gateway);
                else result = dc.setIpAndSubnet(device, op.ip, op.mask, op.gateway);
                break;
            case Kind::Dhcp:
                if (op.via == "artnet") result = dc.enableDhcpArtNet(device);
                else if (op.via == "llrp") result = dc.enableDhcpLlrp(device);
                else result = dc.enableDhcp(device);
                break;
            default: break;
        }
        // A refused command has no request id, so there is nothing to wait for.
        if (!result) {
            entry["refused"] = getErrorMessage(result.error());
            return;
        }
        awaitOutcome(commandResultRequestId(*result), entry);
    }

    // Reads store their reply and return from the switch. Operations answered with a
    // CommandResponse leave it in "reply" and go on to the common end, where a successful write
    // waits for its outcome. Whatever the service throws is caught in run().
    void runOnService(const DeviceOp& op, const std::string& id, json& entry) {
        DeviceApiNX& s = *service;
        std::optional<model::CommandResponse> reply;
        switch (op.kind) {
            case Kind::Identify: reply = s.deviceDeviceIdIdentifyStatusPost(id, op.number ? "on" : "off"); break;
            case Kind::Kaldor:
            case Kind::KaldorReboot:
            case Kind::KaldorFactoryReset:
            case Kind::KaldorUpload: break;  // refused with --api when parsed
            case Kind::Label: {
                model::UpdateDeviceNameRequest request;
                request.setDeviceName(op.name);
                if (!op.via.empty()) {
                    model::DeviceNameProtocol protocol;
                    using P = model::DeviceNameProtocol::eDeviceNameProtocol;
                    // Parsing lets through rdm, artnet and all for a label, so the last branch can
                    // only mean "all".
                    protocol.setValue(op.via == "rdm" ? P::RDM : op.via == "artnet" ? P::ARTNET : P::ALL);
                    request.setProtocol(protocol);
                }
                reply = s.deviceDeviceIdDeviceNamePost(id, request);
                break;
            }
            case Kind::Address: {
                model::UpdateDmxStartAddressRequest request;
                request.setDmxStartAddress(int(op.number));
                reply = s.deviceDeviceIdDmxStartAddressPost(id, request);
                break;
            }
            case Kind::Personality: {
                model::UpdateDmxPersonalityRequest request;
                request.setDmxPersonality(int(op.number));
                reply = s.deviceDeviceIdDmxPersonalityPost(id, request);
                break;
            }
            case Kind::Port: {
                model::ArtNetPortUpdate update;
                update.setIndex(int(op.number));
                update.setUniverse(int(op.second));
                reply = s.deviceDeviceIdArtnetPortPost(id, update);
                break;
            }
            case Kind::Reset: reply = s.deviceDeviceIdRebootPost(id); break;
            case Kind::Ip:
            case Kind::Dhcp: {
                model::DeviceDeviceIdIpConfigPost_request request;
                request.setIpMode(op.kind == Kind::Ip ? "static" : "dhcp");
                // Left unset when no path was named, so the request does not ask for a transport.
                if (!op.via.empty()) request.setTransport(op.via);
                if (op.kind == Kind::Ip) {
                    request.setIpAddress(op.ip.toString());
                    request.setSubnetMask(op.mask.toString());
                    if (op.gateway) request.setGateway(op.gateway->toString());
                }
                reply = s.deviceDeviceIdIpConfigPost(id, request);
                break;
            }
            case Kind::Details: entry["reply"] = modelJson(s.deviceDeviceIdDetailsGet(id)); return;
            case Kind::Refresh: reply = s.deviceDeviceIdSensorsRefreshPost(id, true); break;
            case Kind::Timeline: entry["reply"] = s.deviceDeviceIdSensorsSensorIdTimelineGet(id, int(op.number)); return;
            case Kind::Alerts:
                // Turned into a set, so a signal named twice is asked for once and the order given
                // is lost.
                entry["reply"] = s.alertReadings(SessionContext::currentSession().rigId(), id,
                                                 std::set<std::string>(op.signals.begin(), op.signals.end()));
                return;
            case Kind::Activity: {
                // The activity log is written behind the writes: read until every write this run made to
                // the device has its entry (or a while has passed).
                const auto limit = std::chrono::steady_clock::now() + kActivityLimit;
                json list;
                for (;;) {
                    // Started afresh on each read, so entries seen in an earlier round are not
                    // listed twice.
                    list = json::array();
                    // Starts with the ids of this run's writes to the device and loses each one
                    // found in the log. With no earlier writes it is empty, and the first read is
                    // enough.
                    std::set<std::string> missing(writeRequests[id].begin(), writeRequests[id].end());
                    for (const auto& item : s.deviceDeviceIdActivityLogsGet(id)) {
                        list.push_back(modelJson(item));
                        // An entry without a request id yields an empty string here, and erasing
                        // that from the set changes nothing.
                        missing.erase(list.back().value("requestId", ""));
                    }
                    // On the time limit or a stop, the list read last is returned as it is,
                    // without an error.
                    if (missing.empty() || stopping.load() || std::chrono::steady_clock::now() > limit) break;
                    std::this_thread::sleep_for(100ms);
                }
                entry["reply"] = std::move(list);
                return;
            }
            case Kind::FtcList: entry["reply"] = s.deviceDeviceIdRdmFtcFilesGet(id); return;
            case Kind::FtcDownload: {
                std::string fileName;
                const std::vector<uint8_t> data =
                    s.deviceDeviceIdRdmFtcFileDownloadGet(id, uint8_t(op.number), {}, fileName);
                // A stream that fails to open or write does not throw; it shows as "written":
                // false in the reply.
                std::ofstream out(op.name, std::ios::binary);
                out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
                entry["reply"] = {{"fileName", fileName}, {"size", data.size()}, {"written", bool(out)}};
                return;
            }
            case Kind::FtcUpload: {
                // Asked before the file is read, so a refusal does not depend on whether the local
                // file exists.
                s.requireRdmFtcUploadAuthorized(id);
                const std::vector<uint8_t> data = readFile(op.name);
                entry["reply"] = s.deviceDeviceIdRdmFtcFileUploadPost(id, uint8_t(op.number), data);
                return;
            }
            case Kind::FtcCancel: entry["reply"] = s.deviceDeviceIdRdmFtcCancelPost(id); return;
            case Kind::FtcCancelIn: {
                // Fixed before the thread starts, so the delay runs from the operation and not
                // from when the thread gets going.
                const auto at = std::chrono::steady_clock::now() + std::chrono::duration<double>(op.seconds);
                const std::lock_guard lock(runningMutex);
                // The id and text are captured by value, because the thread goes on after this
                // call has returned. The state outlives it: run() or the destructor joins it.
                timers.emplace_back([this, at, id, text = op.text] {
                    while (!stopping.load() && std::chrono::steady_clock::now() < at) std::this_thread::sleep_for(10ms);
                    // When the driver stops, the cancel is dropped and no late entry is published.
                    if (stopping.load()) return;
                    // The operation's second entry: the first says "scheduled", and this one,
                    // marked "late", carries the reply to the cancel itself.
                    json late = {{"op", text}, {"deviceId", id}, {"late", true}};
                    late["reply"] = service->deviceDeviceIdRdmFtcCancelPost(id);
                    publish(std::move(late));
                });
                entry["scheduled"] = true;
                return;
            }
            case Kind::Wait:
            case Kind::Hold: return;
        }
        if (!reply) return;
        entry["reply"] = modelJson(*reply);
        const json& r = entry["reply"];
        // A reply that is not a success, or that has no request id, has no outcome to wait for and
        // stands as the whole result.
        if (op.isWrite() && r.value("type", "") == "success" && !r.value("requestId", "").empty()) {
            awaitOutcome(r["requestId"].get<std::string>(), entry);
            // Remembered so that a later activity read on this device waits for the log entry.
            // This happens whether or not an outcome arrived in time.
            writeRequests[id].push_back(r["requestId"].get<std::string>());
        }
    }

    // The worker's loop. A failed operation does not end it: the failure goes into that
    // operation's entry and the next one starts. A stop ends it between operations, and the
    // remaining ones get no entry.
    void run(std::atomic<bool>& done) {
        for (const DeviceOp& op : ops) {
            if (stopping.load()) break;
            json entry = {{"op", op.text}};
            if (op.kind == Kind::Wait) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(op.seconds);
                while (!stopping.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
            } else if (op.kind == Kind::Hold) {
                // The test releases the hold once it has looked at the peer; a test that never does ends
                // the run with --seconds.
                std::error_code ec;
                while (!stopping.load() && !std::filesystem::exists(op.name, ec)) std::this_thread::sleep_for(20ms);
                // Missing from the entry when the driver was stopped before the file appeared.
                if (!stopping.load()) entry["released"] = true;
            } else {
                std::string id;
                const auto limit = std::chrono::steady_clock::now() + kReadyLimit;
                // Asks for the id at least once, even if the limit is near. A stop can leave it
                // empty too, and the entry then gets the same error as a target that never showed.
                while (!stopping.load() && (id = readyDevice(op, std::chrono::steady_clock::now())).empty() &&
                       std::chrono::steady_clock::now() < limit)
                    std::this_thread::sleep_for(100ms);
                if (id.empty()) {
                    entry["error"] = "target not found or not settled";
                } else {
                    entry["deviceId"] = id;
                    {
                        const std::lock_guard lock(runningMutex);
                        // Tells stop() which device may have a file transfer to cancel. Published
                        // under the mutex, since stop() reads it from another thread.
                        runningDevice = id;
                    }
                    // An exception is kept inside the loop: one that left the thread's function
                    // would end the whole process.
                    try {
                        if (api) runOnService(op, id, entry);
                        else runOnController(op, id, entry);
                    } catch (const std::exception& error) {
                        entry["exception"] = error.what();
                    }
                    // Reached after an exception as well, so a finished operation's device is not
                    // cancelled by a later stop().
                    const std::lock_guard lock(runningMutex);
                    runningDevice.clear();
                }
            }
            publish(std::move(entry));
        }
        // A cancel still due belongs to the operations: wait for it.
        std::vector<std::thread> due;
        {
            const std::lock_guard lock(runningMutex);
            // Takes the threads out under the lock and joins them outside it, because stop() needs
            // the same mutex and would otherwise be blocked until the last cancel was due.
            due.swap(timers);
        }
        for (std::thread& timer : due) timer.join();
        // Set after the late cancels have published, so once it is true the report holds their
        // entries too.
        done.store(true);
    }

    // Called by the worker and by the cancel timers. One lock covers both the printing and the
    // storing, so lines do not mix and the report has the order of the output.
    void publish(json entry) {
        const std::lock_guard lock(reportMutex);
        // Wraps a copy, so the entry is still whole when it is moved into the report below.
        printLine(json{{"deviceOp", entry}}.dump());
        entries.push_back(std::move(entry));
    }

    NXController& controller;
    INetworkController& network;
    std::vector<DeviceOp> ops;
    const bool api;
    NxRdmGateway rdmGateway;
    NxArtNetGateway artNetGateway;
    NxNetworkManagers managers;
    // Declared ahead of the senders and runners that hold references to it, and so destroyed after
    // them.
    CommandCoordinator coordinator;
    RdmPacketSender rdmPackets;
    RdmSender rdmSender;
    RdmCommandRunner rdmRunner;
    ArtNetPacketSender artNetPackets;
    ArtNetSender artNetSender;
    ArtNetCommandRunner artNetRunner;
    NxKaldorGateway kaldorGateway;
    KaldorCommandRunner kaldorRunner;
    DeviceProfileRegistry profiles;
    Recorder recorder;
    // Created with the member, so it exists when the constructor's body hands it to the publisher.
    // It is shared between that publisher and awaitOutcome.
    std::shared_ptr<CompletionRecorder> completions = std::make_shared<CompletionRecorder>();
    // Declared after everything it is built over, so it is destroyed first among them; the
    // service, which uses it, comes after it and goes earlier still.
    std::unique_ptr<DeviceController> deviceController;
    std::unique_ptr<DeviceApiNX> service;
    std::map<uint32_t, std::chrono::steady_clock::time_point> nodeFirstSeen;  // operations' thread only
    std::map<std::string, std::vector<std::string>> writeRequests;  // by device id; operations' thread only
    // Set by stop() or the destructor and read in each waiting loop. Nothing sets it back, so a
    // stopped state cannot run again.
    std::atomic<bool> stopping{false};
    std::mutex runningMutex;
    // Empty between operations; read and written under runningMutex.
    std::string runningDevice;
    std::vector<std::thread> timers;  // the cancels of ftc-cancel-in; under runningMutex
    mutable std::mutex reportMutex;
    // Grows while the worker runs; read and written under reportMutex.
    json entries = json::array();
};

// Builds the chain but starts no thread, so the caller can finish its own wiring before start().
DeviceOpDriver::DeviceOpDriver(NXController& controller, INetworkController& network, IDeviceRegistry& registry,
                               PropertyUpdateTracker& tracker, IActivityLogRepository* activityLog,
                               std::vector<DeviceOp> ops, bool api,
                               std::function<void(const std::string& deviceId)> refreshConfirmed)
    : state_(std::make_unique<State>(controller, network, registry, tracker, activityLog, std::move(ops), api,
                                     std::move(refreshConfirmed))) {}

// The worker runs inside the state, so it is joined before the state is released.
DeviceOpDriver::~DeviceOpDriver() {
    stop();
    state_.reset();
}

// Ticks one of the two: with a service the tick goes through it, and the device controller is not
// ticked a second time here.
void DeviceOpDriver::tick() {
    if (state_->service) state_->service->tick();
    else state_->deviceController->tick();
}

// The reference is valid as long as the driver lives.
IDeviceController& DeviceOpDriver::deviceController() { return *state_->deviceController; }

// A second call does nothing while the worker has not been joined. After stop() a new worker would
// find the stop flag set and end without running an operation.
void DeviceOpDriver::start() {
    if (!worker_.joinable()) worker_ = std::thread([this] { state_->run(done_); });
}

// The flag comes before the cancel, so the worker does not go on to a new operation once the
// transfer ends. The join comes last, since a worker inside a long transfer would otherwise hold
// it up. Calling it twice does no harm: the second join is skipped.
void DeviceOpDriver::stop() {
    state_->stopping.store(true);
    if (state_->service) {
        // A running file transfer ends at its next slice.
        std::string running;
        {
            const std::lock_guard lock(state_->runningMutex);
            // Copied, so that the cancel below is made without holding the mutex the worker needs
            // to finish its operation.
            running = state_->runningDevice;
        }
        if (!running.empty()) state_->service->deviceDeviceIdRdmFtcCancelPost(running);
    }
    if (worker_.joinable()) worker_.join();
}

// Returns a copy made under the lock, so it can be called during the run and then holds the
// entries published so far.
nlohmann::json DeviceOpDriver::report() const {
    const std::lock_guard lock(state_->reportMutex);
    return state_->entries;
}

}  // namespace controllerrun
