// signet-manager-run: this stack's Sig-Net manager (the production ProtocolManager over a
// UnifiedDeviceManager, on real sockets) on one host interface for a fixed time. The peer manager of the
// Sig-Net tests.
//
//   signet-manager-run --interface NAME (--k0-file F | --passphrase-file F | --open) [--tuid HEX]
//                      [--scope S]... [--session N] --seconds S
//                      [--set TUID/EP/TID=HEX[,TID=HEX]...]... [--get TUID/EP/TID]... [--rdm UID/PID]...
//                      [--offboard TUID [--offboard-from T]] [--passive-from T]
//
// The configuration is the server's (role capability 12, label and model "KorvSet", manufacturer 0x7FF7);
// without --tuid the TUID is random, 7FF7 with the high bit of the device id set. One thread ticks the
// protocol manager every 10 ms under one TickMutex and runs the requested actions: each --set (one SET,
// TLVs in the order given; TID and value in hex) once its node is discovered and the SETs given before
// it for the same node and endpoint completed, each --get (a query of one TID, hex, sent each second
// once its node is discovered; the node as the manager then holds it is printed whenever it changes), each --rdm (a GET of PID,
// hex, to the RDM UID "MMMM:DDDDDDDD") once the UID is routed, --offboard once its node is discovered
// (and, with --offboard-from, not before T seconds after the start: a node refuses it just after its start),
// passive mode from T seconds after the start.
//
// Standard output: one JSON object per line, "event" saying what it reports, "t" its time in seconds
// since the start: "start" (TUID, address, "wallUs": the wall-clock time of t = 0 in microseconds since
// the epoch), "service" (the manager service started and bound), "discovery" (each discovery update,
// with its kind 1-4), "observation", "set" (refused at once, or its completion), "get" (the node after a
// query's answer, with "tid" and, when the node reported them, "levelFoldback" in hex), "tod", "routes" (the
// number of RDM UID routes, when it changed), "rdm-queued", "rdm-response", "offboard", "passive", and at
// exit "devices" (the unified devices: UUID, IPv4, RDM UID, ports, Sig-Net state).
#include <openssl/rand.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <atomic>
#include <memory>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/program_options.hpp>
#include <nlohmann/json.hpp>

#include "SignetToolSupport.h"
#include "ToolSupport.h"
#include "devicemodel/TickMutex.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/LogInit.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/OwnIdentity.h"
#include "net/BoostUdpSocket.h"
#include "net/NXSocketManager.h"
#include "net/NXX86NetworkLinkManager.h"
#include "signet/DeviceInfo.h"
#include "signet/KeyDerivation.h"
#include "signet/Uri.h"
#include "signet/manager/ProtocolManager.h"
#include "ToolOptions.h"

namespace po = boost::program_options;
using namespace signet;
using nlohmann::json;

namespace {

// Written by the signal handler and polled by main's wait loop. Setting a flag is all the handler
// does, because few calls are permitted inside a signal handler; the orderly end happens in
// main().
std::atomic<bool> stopRequested{false};
void onSignal(int) { stopRequested.store(true); }

// Paces the ticker thread and also main's wait loop, so a signal is noticed within about 10 ms.
constexpr auto TICK_PERIOD = std::chrono::milliseconds(10);
constexpr std::uint32_t RDM_TIMEOUT_MS = 5000;
constexpr std::uint16_t OFFBOARD_MESSAGE_ID = 104;
constexpr std::uint16_t GET_MESSAGE_ID = 105;
constexpr std::int64_t GET_PERIOD_US = 1'000'000;
// RDM commands count up from here and each uses the successor of the previous id, so the first
// takes the id after 0x6000. The offboard packet and the queries use the two fixed ids above.
constexpr std::uint16_t RDM_MESSAGE_ID_BASE = 0x6000;

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

// The "0x" prefix is optional and the digits must form whole bytes: "01fF" gives {0x01, 0xFF},
// while "1ff" is refused. Empty text is valid and gives no bytes, which lets --set send a TLV
// without a value.
std::optional<std::vector<std::uint8_t>> fromHex(std::string_view text) {
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        for (char c : text.substr(i, 2)) {
            // The high digit comes first: for "a5" the value goes 0x0, 0xA, then 0xA0 | 0x5 =
            // 0xA5.
            value <<= 4;
            if (c >= '0' && c <= '9') value |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') value |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= unsigned(c - 'A' + 10);
            else return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

// A hex number of at most `digits` digits.
std::optional<std::uint32_t> hexNumber(std::string_view text, std::size_t digits) {
    // The prefix is removed before the length check, so "0x8001" still counts as four digits.
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    // "0x" alone is refused here, as nothing is left of it. Callers pass a limit of 4 or 8; more
    // than 8 digits would shift the first ones out of the 32-bit result.
    if (text.empty() || text.size() > digits) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        value <<= 4;
        if (c >= '0' && c <= '9') value |= std::uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f') value |= std::uint32_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') value |= std::uint32_t(c - 'A' + 10);
        else return std::nullopt;
    }
    return value;
}

std::optional<std::uint32_t> decimal(const std::string& text, std::uint32_t max) {
    // Ten digits at most, and digits only, mean that std::stoull below cannot throw: 9999999999
    // fits in 64 bits. The range check then works on the wide value, so 65536 is refused for a
    // 16-bit field and not cut to 0.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const std::uint64_t value = std::stoull(text);
    if (value > max) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// One --set option with its progress. `sent` says that it was tried, `done` that its outcome is
// known, whether success, failure or refusal.
struct SetRequest {
    Tuid tuid{};
    std::uint16_t endpoint = 0;
    std::vector<ManagerCommandTlv> tlvs;
    bool sent = false;
    // Shared with the completion callback, which holds its own pointer and so needs no reference
    // into the options vector. Copies of a request share this one flag.
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

// TUID/EP/TID=HEX[,TID=HEX]...
std::optional<SetRequest> parseSet(const std::string& text) {
    const auto slash1 = text.find('/');
    // The check for npos matters: npos + 1 wraps to 0, and the second search would start again at
    // the beginning of the text.
    const auto slash2 = slash1 == std::string::npos ? std::string::npos : text.find('/', slash1 + 1);
    if (slash2 == std::string::npos) return std::nullopt;
    SetRequest request;
    const auto tuid = tuid_from_hex(text.substr(0, slash1));
    // The endpoint is decimal, whereas TID and value are hex: "<TUID>/10/0010=0A" means endpoint
    // 10, TID 0x0010 and the single value byte 0x0A.
    const auto endpoint = decimal(text.substr(slash1 + 1, slash2 - slash1 - 1), 0xFFFF);
    if (!tuid || !endpoint) return std::nullopt;
    request.tuid = *tuid;
    request.endpoint = static_cast<std::uint16_t>(*endpoint);
    std::stringstream in(text.substr(slash2 + 1));
    std::string part;
    // An empty part between two commas has no '=' and makes the whole option invalid. One comma at
    // the very end is accepted, since getline yields no further part after it.
    while (std::getline(in, part, ',')) {
        const auto equals = part.find('=');
        if (equals == std::string::npos) return std::nullopt;
        const auto tid = hexNumber(std::string_view(part).substr(0, equals), 4);
        // Only the first '=' separates. A second one lands in the value and fails as a hex digit;
        // nothing after the first gives an empty value.
        const auto value = fromHex(std::string_view(part).substr(equals + 1));
        if (!tid || !value) return std::nullopt;
        request.tlvs.push_back({static_cast<std::uint16_t>(*tid), *value});
    }
    // Reached with no TLV when the text ends at the second slash.
    if (request.tlvs.empty()) return std::nullopt;
    return request;
}

// One --get option with its progress. `sent` turns true with the first query that goes out and
// stays true; `lastPrinted` is the JSON text of the last line, kept to print changes only.
struct GetRequest {
    Tuid tuid{};
    std::uint16_t endpoint = 0;
    std::uint16_t tid = 0;
    std::int64_t lastSentUs = 0;
    bool sent = false;
    std::string lastPrinted;
};

// TUID/EP/TID
std::optional<GetRequest> parseGet(const std::string& text) {
    const auto slash1 = text.find('/');
    const auto slash2 = slash1 == std::string::npos ? std::string::npos : text.find('/', slash1 + 1);
    if (slash2 == std::string::npos) return std::nullopt;
    const auto tuid = tuid_from_hex(text.substr(0, slash1));
    const auto endpoint = decimal(text.substr(slash1 + 1, slash2 - slash1 - 1), 0xFFFF);
    // Everything after the second slash must be the TID, so a further slash or a "=value" is
    // refused as a non-hex character.
    const auto tid = hexNumber(std::string_view(text).substr(slash2 + 1), 4);
    if (!tuid || !endpoint || !tid) return std::nullopt;
    GetRequest request;
    request.tuid = *tuid;
    request.endpoint = static_cast<std::uint16_t>(*endpoint);
    request.tid = static_cast<std::uint16_t>(*tid);
    return request;
}

// The canonical text of an RDM UID: upper-case, zero-padded "MMMM:DDDDDDDD".
std::string uidText(const RdmUid& uid) {
    // The text needs 4 + 1 + 8 characters and the terminating zero, 14 in all.
    char text[16];
    std::snprintf(text, sizeof text, "%04X:%08X", unsigned(uid.manufacturerId), unsigned(uid.deviceId));
    return text;
}

// One --rdm option. `queued` means that the request was tried once, even if the manager then
// refused it, so it is not repeated.
struct RdmRequest {
    RdmUidBytes uid{};
    std::uint16_t pid = 0;
    bool queued = false;
};

// MMMM:DDDDDDDD/PID
std::optional<RdmRequest> parseRdm(const std::string& text) {
    const auto colon = text.find(':');
    const auto slash = text.find('/');
    // The slash must follow the colon, otherwise the length passed to substr below would wrap to a
    // huge number.
    if (colon == std::string::npos || slash == std::string::npos || slash < colon) return std::nullopt;
    const auto manufacturer = hexNumber(std::string_view(text).substr(0, colon), 4);
    const auto device = hexNumber(std::string_view(text).substr(colon + 1, slash - colon - 1), 8);
    const auto pid = hexNumber(std::string_view(text).substr(slash + 1), 4);
    if (!manufacturer || !device || !pid) return std::nullopt;
    RdmRequest request;
    // An RDM UID travels with its most significant byte first: "7FF7:53000001" becomes 7F F7 53 00
    // 00 01.
    request.uid = {std::uint8_t(*manufacturer >> 8), std::uint8_t(*manufacturer), std::uint8_t(*device >> 24),
                   std::uint8_t(*device >> 16),      std::uint8_t(*device >> 8),  std::uint8_t(*device)};
    request.pid = static_cast<std::uint16_t>(*pid);
    return request;
}

// An RDM GET without parameter data, from the manager's TUID read as an RDM UID.
std::vector<std::uint8_t> rdmGet(const RdmUidBytes& destination, const Tuid& source, std::uint8_t transaction,
                                 std::uint16_t pid) {
    // 24 bytes of message and 2 of checksum. The bytes not set below stay zero: message count
    // (17), sub-device (18 and 19, the root device) and parameter data length (23).
    std::vector<std::uint8_t> frame(26, 0);
    frame[0] = 0xCC;  // start code
    frame[1] = 0x01;  // sub start code
    // The length counts from the start code to the end of the parameter data and leaves out the
    // checksum, hence 24 for a frame of 26 bytes.
    frame[2] = 24;    // message length
    std::copy(destination.begin(), destination.end(), frame.begin() + 3);
    // A TUID has six bytes like an RDM UID, so it fills the source field, bytes 9 to 14,
    // unchanged.
    std::copy(source.begin(), source.end(), frame.begin() + 9);
    frame[15] = transaction;
    frame[16] = 1;     // port id
    frame[20] = 0x20;  // GET_COMMAND
    frame[21] = std::uint8_t(pid >> 8);
    frame[22] = std::uint8_t(pid);
    // The checksum is the 16-bit sum of the 24 message bytes, high byte first, so every field must
    // be in place before this loop. The first three bytes alone add 0xCC + 0x01 + 0x18 = 0xE5.
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < 24; ++i) sum = static_cast<std::uint16_t>(sum + frame[i]);
    frame[24] = std::uint8_t(sum >> 8);
    frame[25] = std::uint8_t(sum);
    return frame;
}

// The ticker thread, main() and the manager's callbacks all print through one object of this
// class, and its mutex keeps each JSON object whole on its own line. It holds a reference to the
// clock, which must outlive it.
class Output {
public:
    explicit Output(std::int64_t startUs, const NXSystemTimeInterface& time) : startUs_(startUs), time_(time) {}
    void line(json object) {
        // The object was passed by value, so "t" is added to a copy and the caller's JSON stays as
        // it was. The --get comparison relies on this, as a time stamp would make every text
        // differ.
        object["t"] = double(time_.getMonotonicTimeInMicroseconds() - startUs_) / 1e6;
        const std::string text = object.dump();
        const std::lock_guard lock(mutex_);
        // std::endl flushes each line, so a test reading through a pipe sees an event when it
        // happens and not when a buffer fills up.
        std::cout << text << std::endl;
    }

private:
    std::int64_t startUs_;
    const NXSystemTimeInterface& time_;
    std::mutex mutex_;
};

// Used for both "discovery" and "get" lines. A field added here also takes part in the --get
// comparison, so one that changes constantly would print a "get" line on every tick.
json nodeJson(const DiscoveredNode& n) {
    json o;
    o["tuid"] = tuid_to_hex(n.tuid);
    o["endpoint"] = n.endpoint;
    o["ip"] = n.sourceIp.toString();
    o["scope"] = n.scope;
    o["label"] = n.deviceLabel;
    o["model"] = n.modelName;
    o["roleCapability"] = n.roleCapability;
    o["protocolVersion"] = n.protocolVersion;
    o["universe"] = n.universe;
    o["endpointLabel"] = n.endpointLabel;
    o["supportedTids"] = n.supportedTids;
    o["ipv4Current"] = n.hasNetwork ? n.network.ipv4CurrentAddress.toString() : "";
    o["authenticated"] = n.authenticated;
    o["keySet"] = n.keySetName;
    o["changeCount"] = n.changeCount;
    o["state"] = n.state;
    // The two keys are left out when the node reported no flow control; a reader can thus tell
    // "not reported" from a FIFO with 0 free places.
    if (n.hasRdmFlowControl) {
        o["fifoCapacity"] = n.rdmFifoCapacity;
        o["fifoAvailable"] = n.rdmFifoAvailable;
    }
    return o;
}

// Call it with the TickMutex held, as main() does, because it walks the device objects that ticks
// work on.
json devicesJson(UnifiedDeviceManager& devices) {
    json list = json::array();
    devices.visitDevices([&](const UnifiedDevice& device) {
        json d;
        d["uuid"] = device.getIdAsString();
        d["ip"] = device.getId().getIp().toString();
        d["rdmUid"] = device.getId().getRdmUid().isEmpty() ? "" : uidText(device.getId().getRdmUid());
        json ports = json::array();
        for (const auto& [number, port] : device.getPorts()) {
            ports.push_back({{"port", number}, {"name", port.getName()}, {"universe", port.getUniverse()}});
        }
        d["ports"] = ports;
        // dynamic_cast turns a null pointer into null, so a device without Sig-Net information
        // falls through here and simply has no "signet" key.
        if (const auto* info = dynamic_cast<const DeviceInfo*>(device.getDeviceInfo(UnifiedDevice::SIGNET))) {
            json s;
            s["tuid"] = tuid_to_hex(info->tuid);
            s["endpoint"] = info->endpoint;
            s["label"] = info->deviceLabel;
            s["roleCapability"] = info->roleCapabilities;
            s["observedOnly"] = info->observedOnly;
            s["authenticated"] = info->authenticationVerified;
            s["offboarded"] = info->offboarded;
            s["open"] = info->open;
            s["keySet"] = info->keySetName;
            s["scope"] = info->scope;
            s["supportedTids"] = info->supportedTids;
            if (info->lastRejectReason) s["lastReject"] = static_cast<int>(*info->lastRejectReason);
            d["signet"] = s;
        }
        list.push_back(d);
        return true;
    });
    return list;
}

// The parsed command line. The three request lists are also working state: tickOnce records in
// their elements what was sent, printed and completed.
struct Options {
    std::string interfaceName;
    // Set when a key or passphrase file was read. main() wipes it at the end and not earlier,
    // because an offboard derives a key from it during the run.
    std::optional<Key32> rootKey;
    bool open = false;
    Tuid tuid{};
    std::vector<std::string> scopes;
    std::uint32_t session = 1;
    double seconds = 0;
    std::vector<SetRequest> sets;
    std::vector<GetRequest> gets;
    std::vector<RdmRequest> rdm;
    std::optional<Tuid> offboard;
    double offboardFrom = 0;
    std::optional<double> passiveFrom;
};

Tuid randomTuid() {
    Tuid tuid{0x7F, 0xF7, 0, 0, 0, 0};
    // RAND_bytes returns 1 only on success. Throwing prevents a run whose device id is not random,
    // which could collide with that of another manager.
    if (RAND_bytes(tuid.data() + 2, 4) != 1) throw std::runtime_error("no random bytes");
    // Puts the device id in the upper half of its range: a random first byte of 0x12 becomes 0x92.
    tuid[2] |= 0x80;
    return tuid;
}

}  // namespace

int main(int argc, char** argv) {
    std::string k0File, passphraseFile, tuidText, logLevel, offboardText;
    std::vector<std::string> setTexts, getTexts, rdmTexts;
    // The negative default marks "not given"; it becomes an empty optional further down.
    double passiveFrom = -1;
    Options options;
    po::options_description description("signet-manager-run options");
    description.add_options()
        ("help", "this text")
        ("interface", po::value(&options.interfaceName)->required(), "host interface to run on")
        ("k0-file", po::value(&k0File), "root key: 64 hex digits or 32 bytes")
        ("passphrase-file", po::value(&passphraseFile), "passphrase the root key is derived from")
        ("open", po::bool_switch(&options.open), "Open mode (no keys)")
        ("tuid", po::value(&tuidText), "the manager's TUID, 12 hex digits (default: random)")
        ("scope", po::value(&options.scopes)->composing(), "a scope (repeatable; default \"local\")")
        ("session", po::value(&options.session)->default_value(1), "the manager's session id")
        ("seconds", po::value(&options.seconds)->required(), "how long to run")
        ("set", po::value(&setTexts)->composing(), "TUID/EP/TID=HEX[,TID=HEX]...: one SET (repeatable)")
        ("get", po::value(&getTexts)->composing(), "TUID/EP/TID: query one TID each second once discovered (repeatable)")
        ("rdm", po::value(&rdmTexts)->composing(), "UID/PID: an RDM GET once the UID is routed (repeatable)")
        ("offboard", po::value(&offboardText), "TUID to offboard once discovered")
        ("offboard-from", po::value(&options.offboardFrom), "seconds after the start before which --offboard waits")
        ("passive-from", po::value(&passiveFrom), "seconds after the start at which to become passive")
        ("log-level", po::value(&logLevel)->default_value("warning"), "verbose, debug, info, warning, error");
    if (const auto exit = tool_options::parse(argc, argv, description, "signet-manager-run")) return *exit;
    // Counts the key sources given. No source gives 0 and --k0-file together with --open gives 2;
    // both are refused.
    const int keyOptions = int(!k0File.empty()) + int(!passphraseFile.empty()) + int(options.open);
    if (keyOptions != 1) {
        std::cerr << "signet-manager-run: give exactly one of --k0-file, --passphrase-file and --open\n";
        return 2;
    }
    // Written as !(x > 0) because every comparison with NaN is false: "nan" would slip through a
    // test for x <= 0, but is refused like this.
    if (!(options.seconds > 0) || options.seconds > 86400 || options.session == 0 || !(options.offboardFrom >= 0) ||
        options.offboardFrom > 86400) {
        std::cerr << "signet-manager-run: --seconds must be in (0, 86400], --offboard-from in [0, 86400] and --session above 0\n";
        return 2;
    }
    if (!tuidText.empty()) {
        const auto tuid = tuid_from_hex(tuidText);
        if (!tuid) {
            std::cerr << "signet-manager-run: --tuid is not 12 hex digits\n";
            return 2;
        }
        options.tuid = *tuid;
    } else {
        options.tuid = randomTuid();
    }
    // Each repeatable request option, parsed; false (after the message) for the first one that is invalid.
    const auto parseAll = [](const std::vector<std::string>& texts, const auto& parse, const char* option, auto& into) {
        for (const std::string& text : texts) {
            const auto request = parse(text);
            if (!request) {
                std::cerr << "signet-manager-run: invalid " << option << " " << text << "\n";
                return false;
            }
            into.push_back(*request);
        }
        return true;
    };
    // The || stops at the first invalid option, so just one message is printed before the exit.
    if (!parseAll(setTexts, parseSet, "--set", options.sets) || !parseAll(getTexts, parseGet, "--get", options.gets) ||
        !parseAll(rdmTexts, parseRdm, "--rdm", options.rdm))
        return 2;
    if (!offboardText.empty()) {
        options.offboard = tuid_from_hex(offboardText);
        if (!options.offboard) {
            std::cerr << "signet-manager-run: --offboard is not 12 hex digits\n";
            return 2;
        }
    }
    if (passiveFrom >= 0) options.passiveFrom = passiveFrom;
    if (!signet_tool::readRootKeyOptions(k0File, passphraseFile, "signet-manager-run", options.rootKey)) return 2;

    // Installed before the sockets and the ticker exist. A signal during set-up then only sets the
    // flag, and the run still ends through the wait loop and prints its "devices" line.
    struct sigaction action{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    NXLinuxSystemTime time;
    NXLogging::Config logConfig;
    logConfig.level = NXLogging::levelFromName(logLevel);
    logConfig.console = false;  // standard output carries the JSON lines
    logConfig.file = false;
    NXLogging::init(logConfig);

    NXX86NetworkLinkManager links;
    NXNetworkLinkInterface* link = tool::useOnlyInterface(links, options.interfaceName);
    // Exit code 3 stands for the interface, 2 for a wrong command line.
    if (!link) return 3;

    // As the controller's Sig-Net support configures the server's manager.
    ManagerConfig config;
    config.managerTuid = options.tuid;
    config.manufacturerCode = OwnIdentity::kEstaManufacturerId;
    config.productVariantId = 0;
    // The configuration holds a single scope, the first one given, while setConfiguredScopes()
    // below receives the whole list. "--scope a --scope b" gives "a" here and {a, b} there;
    // without --scope both are "local".
    config.scope = options.scopes.empty() ? "local" : options.scopes.front();
    config.sessionId = options.session;
    config.sequence = 1;
    config.securityMode = options.open ? SecurityMode::Open : SecurityMode::Secure;
    config.roleCapability = 12;
    config.deviceLabel = "KorvSet";
    config.modelName = "KorvSet";
    std::vector<std::string> scopes = options.scopes.empty() ? std::vector<std::string>{config.scope} : options.scopes;
    std::vector<DiscoveryKeySet> keySets;
    // One key set is built from the root key. In Open mode there is no root key and the list stays
    // empty.
    if (options.rootKey) {
        DiscoveryKeySet set;
        set.id = "default";
        set.name = "Default";
        set.k0.assign(*options.rootKey);
        // The same buffer serves both derivations one after the other, so each key must be
        // assigned before the next call overwrites it. The wipe afterwards clears the last one
        // from the stack.
        Key32 derived{};
        derive_role_key(*options.rootKey, KeyRole::ManagerGlobal, derived);
        set.managerGlobalKey.assign(derived);
        derive_role_key(*options.rootKey, KeyRole::Citizen, derived);
        set.citizenKey.assign(derived);
        secure_wipe(derived);
        keySets.push_back(std::move(set));
    }

    BoostUdpFactory factory;
    NXSocketManager sockets(factory, 0);
    TickMutex tickMutex;
    UnifiedDeviceManager devices;
    // The zero of every "t", of --offboard-from and of --passive-from. It is taken before the
    // manager exists, so its start-up time counts.
    const std::int64_t startUs = time.getMonotonicTimeInMicroseconds();
    Output out(startUs, time);
    int status = 0;
    {
        // The inner block ends the manager's life before logging shuts down, and while the
        // sockets, the device list and the output that it and its callbacks use still exist.
        ProtocolManager manager(time, &sockets);
        manager.setManagerConfig(config);
        manager.setConfiguredScopes(scopes);
        manager.setKeySets(std::move(keySets));
        // The link is made in both directions: the manager gets the device list and the list gets
        // the manager. This and the callbacks below are in place before the first tick, so they
        // see its events too.
        manager.setUnifiedDeviceManager(&devices);
        devices.registerProtocolManager(&manager);
        manager.setDiscoveryObserver([&](const DiscoveryUpdate& u) {
            json o = nodeJson(u.node);
            o["event"] = "discovery";
            o["kind"] = static_cast<int>(u.kind);
            out.line(o);
        });
        // An observation gets an event of its own with a reason and the claimed label, apart from
        // the nodes reported as "discovery".
        manager.setObservationObserver([&](const ObservedDevice& d) {
            out.line({{"event", "observation"}, {"tuid", tuid_to_hex(d.tuid)}, {"endpoint", d.endpoint},
                      {"reason", to_string(d.reason)}, {"ip", d.sourceIp.toString()}, {"label", d.claimedLabel},
                      {"scope", d.scope}});
        });
        manager.setRdmTodCallback([&](const RdmTodUpdate& u) {
            json uids = json::array();
            for (const RdmUidBytes& uid : u.uids) uids.push_back(uidText(RdmUid::fromWire(uid)));
            out.line({{"event", "tod"}, {"tuid", tuid_to_hex(u.tuid)}, {"endpoint", u.endpoint}, {"count", u.uids.size()},
                      {"uids", uids}});
        });
        manager.setRdmResponseCallback([&](const RdmResponseUpdate& u) {
            json responses = json::array();
            // Each response is printed as the hex of its whole frame; nothing is decoded here.
            for (const auto& r : u.responses) responses.push_back(hex(r));
            json o{{"event", "rdm-response"}, {"tuid", tuid_to_hex(u.tuid)}, {"endpoint", u.endpoint},
                   {"messageId", u.messageId}, {"responses", responses}};
            if (u.rdmFifoCapacity) o["fifoCapacity"] = *u.rdmFifoCapacity;
            if (u.rdmFifoAvailable) o["fifoAvailable"] = *u.rdmFifoAvailable;
            out.line(o);
        });
        // "wallUs" is the wall clock now minus the monotonic time since t = 0. If 20000 µs have
        // passed, the wall time is set back by 20000. A reader gets an event's wall time as wallUs
        // + t * 1000000.
        out.line({{"event", "start"}, {"tuid", tuid_to_hex(options.tuid)}, {"ip", link->getIpAddress().toString()},
                  {"interface", options.interfaceName}, {"wallUs", time.getCurrentTimeInMicroseconds() - (time.getMonotonicTimeInMicroseconds() - startUs)}});

        // These variables carry state from tick to tick. Only tickOnce uses them, and only the
        // ticker thread calls it, so they need no lock of their own.
        std::size_t lastRoutes = 0;
        std::uint16_t rdmMessageId = RDM_MESSAGE_ID_BASE;
        std::uint8_t transaction = 0;
        bool offboardSent = false;
        bool serviceReported = false;
        bool passive = false;
        // True once the manager service exists and holds the node as online. After a true result,
        // code in the same locked pass uses manager.service() and the found node without testing
        // them again.
        const auto discovered = [&](const Tuid& tuid) {
            ManagerService* service = manager.service();
            const auto node = service ? service->manager().findDiscoveredNode(tuid) : std::nullopt;
            return node && node->state == NODE_STATE_ONLINE;
        };
        const auto tickOnce = [&] {
            // Held for the whole pass. The manager ticks first, so the requested actions below see
            // the state that this tick produced.
            const std::lock_guard lock(tickMutex);
            manager.tick();
            if (!serviceReported && manager.service()) {
                serviceReported = true;
                out.line({{"event", "service"}});  // discovery started: listening, then polling
            }
            const double elapsed = double(time.getMonotonicTimeInMicroseconds() - startUs) / 1e6;
            if (options.passiveFrom && !passive && elapsed >= *options.passiveFrom) {
                passive = true;
                manager.setMode(ProtocolMode::Passive);
                out.line({{"event", "passive"}});
            }
            // Compares the number of routes only: one UID replacing another in the same tick
            // prints nothing. The starting value 0 means that no line appears until a first route
            // exists.
            if (manager.uidRouteCount() != lastRoutes) {
                lastRoutes = manager.uidRouteCount();
                out.line({{"event", "routes"}, {"count", lastRoutes}});
            }
            // The index is needed to look at the requests before this one. With SETs for A/1, A/1
            // and A/2, the first and third go out in one pass and the second waits for the first
            // to finish.
            for (std::size_t i = 0; i < options.sets.size(); ++i) {
                SetRequest& set = options.sets[i];
                if (set.sent || !discovered(set.tuid)) continue;
                // One SET at a time per node and endpoint, in the order given.
                const auto earlierOpen = [&](const SetRequest& other) {
                    return other.tuid == set.tuid && other.endpoint == set.endpoint && !*other.done;
                };
                if (std::any_of(options.sets.begin(), options.sets.begin() + static_cast<std::ptrdiff_t>(i), earlierOpen))
                    continue;
                // Set before the call and whatever its result, so each SET is attempted once.
                set.sent = true;
                const std::string tuid = tuid_to_hex(set.tuid);
                const std::uint16_t endpoint = set.endpoint;
                const bool sent = manager.sendManagerSet(
                    set.tuid, set.endpoint, set.tlvs, UnauthenticatedLevelProtocolConfirmation::NotConfirmed,
                    [&out, tuid, endpoint, done = set.done](bool success, const std::string& message,
                                                            std::span<const ManagerCommandTlv>) {
                        // Runs when the manager reports the outcome, possibly long after this
                        // pass, which is why TUID and endpoint are captured as copies. The flag is
                        // set for failures too, so the next SET for this endpoint goes ahead in
                        // either case.
                        out.line({{"event", "set"}, {"tuid", tuid}, {"endpoint", endpoint}, {"sent", true},
                                  {"success", success}, {"message", message}});
                        *done = true;
                    });
                // A refused SET counts as finished; otherwise the later ones for the same node and
                // endpoint would wait until the end of the run.
                if (!sent) *set.done = true;
                if (!sent)
                    out.line({{"event", "set"}, {"tuid", tuid}, {"endpoint", endpoint}, {"sent", false},
                              {"success", false}, {"message", "refused"},
                              {"pendingSets", manager.pendingSetCount()}, {"queued", manager.queuedRdmCommandCount()}});
            }
            // One time for all --get requests of this pass.
            const std::int64_t nowUs = time.getMonotonicTimeInMicroseconds();
            for (GetRequest& get : options.gets) {
                if (!discovered(get.tuid)) continue;
                // Looks at the node on every tick after the first query, not just when a query is
                // due, so a change is printed within about one tick.
                if (get.sent) {
                    const auto node = manager.service()->manager().findDiscoveredNode(get.tuid);
                    json o = nodeJson(*node);
                    if (node->hasLevelFoldback) o["levelFoldback"] = hex(node->levelFoldback);
                    o["tid"] = get.tid;
                    o["queriedEndpoint"] = get.endpoint;
                    // The text is compared before "event" is added, and "t" is added later still,
                    // so only node data decides. The first comparison is with an empty string and
                    // therefore always prints.
                    if (const std::string text = o.dump(); text != get.lastPrinted) {
                        get.lastPrinted = text;
                        o["event"] = "get";
                        out.line(o);
                    }
                }
                // The period applies once a query has gone out. Until then a failed send is tried
                // again on the next tick, 10 ms later.
                if (get.sent && nowUs - get.lastSentUs < GET_PERIOD_US) continue;
                const std::array<std::uint16_t, 1> tids{get.tid};
                // The call stands on the left of || so that it is made every time. The right side
                // keeps `sent` true if a later query fails, and so keeps the printing going.
                get.sent = manager.service()->sendManagerQuery(get.tuid, get.endpoint, tids, GET_MESSAGE_ID) || get.sent;
                get.lastSentUs = nowUs;
            }
            for (RdmRequest& request : options.rdm) {
                // Waits for the route and also for a known FIFO state of the UID's node. Both are
                // asked again on each tick until they are there.
                if (request.queued || !manager.routeOf(request.uid) || !manager.rdmFifoAvailable(request.uid)) continue;
                request.queued = true;
                rdmMessageId = ProtocolManager::nextMessageId(rdmMessageId);
                // The transaction number starts at 1 and wraps from 255 to 0.
                const auto frame = rdmGet(request.uid, options.tuid, ++transaction, request.pid);
                const bool queued = manager.queueRdmCommand(request.uid, frame, rdmMessageId, RDM_TIMEOUT_MS);
                out.line({{"event", "rdm-queued"}, {"uid", uidText(RdmUid::fromWire(request.uid))},
                          {"pid", request.pid}, {"messageId", rdmMessageId}, {"queued", queued}});
            }
            if (options.offboard && !offboardSent && elapsed >= options.offboardFrom && discovered(*options.offboard)) {
                // One attempt only. If no packet can be built or sent, the line says "sent": false
                // and the offboard is not repeated.
                offboardSent = true;
                bool sent = false;
                ManagerService* service = manager.service();
                const auto node = service->manager().findDiscoveredNode(*options.offboard);
                Key32 key{};
                // Open mode needs no key derivation. Otherwise the ManagerLocal key is derived for
                // the target's TUID, so it differs from node to node; if that fails, no packet is
                // built.
                if (options.open || (options.rootKey &&
                                     derive_role_key(*options.rootKey, KeyRole::ManagerLocal, key, &*options.offboard))) {
                    // Uses the scope in which the node was discovered, which with several --scope
                    // options need not be the manager's first one.
                    const auto packet = service->manager().buildOffboardPacket(key, node->scope, *options.offboard,
                                                                               OFFBOARD_MESSAGE_ID);
                    sent = packet && service->sendManagerPacket(*packet);
                }
                secure_wipe(key);
                out.line({{"event", "offboard"}, {"tuid", tuid_to_hex(*options.offboard)}, {"sent", sent}});
            }
        };

        std::atomic<bool> stopTicking{false};
        std::thread ticker([&] {
            auto next = std::chrono::steady_clock::now();
            while (!stopTicking.load()) {
                tickOnce();
                // Advances from the planned time and not from now, so delays do not add up. If a
                // tick planned for 0 ms ends at 25 ms, those for 10 and 20 follow at once and the
                // next waits for 30.
                next += TICK_PERIOD;
                std::this_thread::sleep_until(next);  // the tick's period, not a wait for an event
            }
        });
        // --seconds counts from here, after the set-up, so the last "t" is somewhat larger than
        // the value given.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.seconds);
        while (!stopRequested.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(TICK_PERIOD);
        stopTicking = true;
        // The thread uses the manager and the local variables by reference, so it must end before
        // the block does. Destroying a std::thread that is still joinable would also terminate the
        // program.
        ticker.join();

        const std::lock_guard lock(tickMutex);
        out.line({{"event", "devices"}, {"devices", devicesJson(devices)}});
        // Comes after the "devices" line, so the list shows the devices as they were during the
        // run and not after the manager was disabled.
        manager.setMode(ProtocolMode::Disabled);
        if (options.rootKey) secure_wipe(*options.rootKey);
    }
    NXLogging::shutdown();
    return status;
}
