/*
 * Reads the venue's JSON scene, checks it against a fixed layout and maps a device's stable id to
 * its uiUuid. Loading hands the parsed value straight to validation, so a scene that is returned
 * has passed it. Validation walks the devices first and collects their ids and addresses, which
 * the server address, groups and generators are then checked against. The first broken rule
 * throws, so the order of the checks decides which message a scene with several faults gets.
 */
#include "demo/VenueScene.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/IPv4.h"

namespace ks::demo {

namespace {

using nlohmann::json;

// Counts for a single venue. validateVenueScene multiplies them by `copies`, so 2 copies need 30
// devices, 20 of them gateways. The two role counts must add up to kDeviceCount (10 + 5 = 15), or
// no scene could pass.
constexpr size_t kDeviceCount = 15;
constexpr size_t kGatewayCount = 10;
constexpr size_t kNativeFixtureCount = 5;
constexpr size_t kDownstreamDeviceCount = 200;
constexpr size_t kGroupCount = 4;
// The venue's consoles: three Art-Net, two sACN and one Sig-Net source (the Sig-Net node's universe).
constexpr size_t kGeneratorCount = 6;
// The message for one copy spells the count as a word, so a changed constant stops the build until
// that text is changed too.
static_assert(kGeneratorCount == 6, "the refusal of one venue names six generators");
// These limits hold for one port's chain and do not grow with `copies`. The message in checkChain
// repeats them as literal text.
constexpr size_t kMinChainLength = 2;
constexpr size_t kMaxChainLength = 20;
constexpr std::string_view kSubnetPrefix = "10.42.0.";
// Art-Net Port-Addresses are 15 bits; sACN and Sig-Net universes 1-63999.
constexpr int64_t kMaxArtNetUniverse = 32767;
constexpr int64_t kMinSacnUniverse = 1;
constexpr int64_t kMaxSacnUniverse = 63999;

// Being noreturn matters to the callers: they dereference an optional or use a key right after a
// failed test has called this, without an else branch.
[[noreturn]] void refuse(const std::string& message) { throw std::runtime_error(message); }

// The fallback covers an absent key only. A key that holds another type, null included, throws the
// JSON library's type error.
std::string textOr(const json& object, const char* key, const char* fallback = "") {
    return object.value(key, std::string(fallback));
}

bool inSubnetText(const std::string& address) {
    return address.size() >= 8 && std::string_view(address).starts_with(kSubnetPrefix);
}

// The address as a number, when it is the canonical dotted form of a host of 10.42.0.0/24.
IPv4 venueAddress(const std::string& text) {
    const std::optional<IPv4> address = IPv4::tryParse(text);
    const IPv4 network = IPv4::fromOctets(10, 42, 0, 0);
    // Comparing the printed form with the input leaves one spelling per address. The mask compares
    // the first three octets, and 0 and 255 are excluded as the network and broadcast addresses of
    // a /24.
    if (!address || address->toString() != text || (address->value & 0xFFFFFF00u) != network.value ||
        address->octet(3) == 0 || address->octet(3) == 255) {
        refuse("Demo venue addresses must be canonical IPv4 addresses from 10.42.0.1 to 10.42.0.254: " + text);
    }
    return *address;
}

// The value as a whole number; none for a fraction or a number beyond 64 bits. JSON type error for a value
// that is no number.
std::optional<int64_t> wholeNumber(const json& value) {
    if (!value.is_number()) (void)value.get<int64_t>();  // throws the library's type error
    // The library's is_number_integer is also true for unsigned values, so this case must come
    // first; otherwise 9223372036854775808 would be converted to a negative number.
    if (value.is_number_unsigned()) {
        const uint64_t number = value.get<uint64_t>();
        if (number > uint64_t(INT64_MAX)) return std::nullopt;
        return int64_t(number);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    // A number written as 2.0 or 1e3 arrives as a double and counts as whole, while 2.5 fails the
    // floor test. The range test is negated so that NaN fails it too, and it must precede the
    // cast, which is undefined for values out of range.
    const double number = value.get<double>();
    // 2^63 itself is out of range; every double below it converts exactly.
    if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0) || std::floor(number) != number)
        return std::nullopt;
    return int64_t(number);
}

// The integer at `key`, `fallback` when absent; none when it is not a whole number in 64 bits.
std::optional<int64_t> integerOr(const json& object, const char* key, int64_t fallback) {
    // Only absence gives the fallback: null at the key is a type error from wholeNumber, and 1.5
    // gives none.
    if (!object.contains(key)) return fallback;
    return wholeNumber(object.at(key));
}

// A whole number within 0..max; JSON type error for a value that is no number.
uint64_t uidPart(const json& value, uint64_t max) {
    const std::optional<int64_t> number = wholeNumber(value);
    if (!number || *number < 0 || uint64_t(*number) > max) refuse("Demo venue RDM UID is out of range");
    return uint64_t(*number);
}

// "mmmm:dddddddd" in lower-case hexadecimal, from an object holding `uid`.
std::string uidText(const json& holder) {
    const json& uid = holder.at("uid");
    const uint64_t manufacturer = uidPart(uid.at("manufacturer"), 0xFFFF);
    const uint64_t deviceId = uidPart(uid.at("device_id"), 0xFFFFFFFF);
    // Both parts are bounded above, so the text is 4 + 1 + 8 characters and fits with its
    // terminator. Manufacturer 1 and device 255 give "0001:000000ff".
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%08x", unsigned(manufacturer), unsigned(deviceId));
    return text;
}

// Returns a reference into `object`, which must outlive its use.
const json& required(const json& object, const char* key) {
    if (!object.is_object() || !object.contains(key)) refuse(std::string("Demo venue scene is missing ") + key);
    return object.at(key);
}

// State gathered over one walk of the scene's devices. A failed insert into a set means a
// duplicate. Root devices and chain entries share rdmIdentities, so a UID can occur once in the
// whole scene, whichever role it has. validateVenueScene reads ids, ips and the three counters
// after the walk. An object serves one scene, since a second walk would find its own devices as
// duplicates.
struct DevicePass {
    std::set<std::string> ids, uiUuids, macs, rdmIdentities;
    std::set<uint32_t> ips;
    std::set<int64_t> kaldorIds;
    size_t gateways = 0, nativeFixtures = 0, downstream = 0;

    void check(const json& device) {
        if (!device.is_object() || !device.contains("responderConfig") || !device.at("responderConfig").is_object())
            refuse("Demo venue scene contains an invalid device");

        const std::string id = textOr(device, "id");
        const std::string ip = textOr(device, "ip");
        const std::string mac = textOr(device, "mac");
        const std::string rdmUid = textOr(device, "rdmUid");
        const std::string uiUuid = textOr(device, "uiUuid");
        const char* const identities = "Demo venue scene identities must be present and unique";
        // textOr turns a missing key into an empty text, so this one test refuses both missing and
        // empty identities.
        if (id.empty() || uiUuid.empty() || !inSubnetText(ip) || mac.empty() || rdmUid.empty()) refuse(identities);
        const IPv4 address = venueAddress(ip);
        if (!ids.insert(id).second || !uiUuids.insert(uiUuid).second || !ips.insert(address.value).second ||
            !macs.insert(mac).second || !rdmIdentities.insert(rdmUid).second)
            refuse(identities);

        // The identity is optional, and devices without one do not collide. Values are compared as
        // numbers, so 7 and 7.0 are duplicates.
        if (device.contains("kaldorId")) {
            const std::optional<int64_t> kaldorId = wholeNumber(device.at("kaldorId"));
            if (!kaldorId) refuse("Demo venue scene KALDOR identities must be whole numbers");
            if (!kaldorIds.insert(*kaldorId).second) refuse("Demo venue scene KALDOR identities must be unique");
        }

        const std::string role = textOr(device, "role");
        const bool gateway = role == "gateway";
        if (gateway)
            ++gateways;
        else if (role == "ethernet_fixture")
            ++nativeFixtures;
        else
            refuse("Demo venue devices must have a supported role");

        const json& config = device.at("responderConfig");
        const char* const rootIdentity = "Demo venue root RDM identity must match its responder configuration";
        if (!config.contains("device") || !config.at("device").is_object()) refuse(rootIdentity);
        const json& simulated = config.at("device");
        if (!simulated.contains("rdm") || !simulated.contains("artnet")) refuse(rootIdentity);
        const json& artnet = simulated.at("artnet");
        if (!artnet.is_object() || !artnet.contains("ports")) refuse(rootIdentity);
        // uidText writes padded lower-case hexadecimal, so this equality also fixes the spelling
        // of rdmUid: "0001:000000FF" is refused. It also ensures the colon that stableIdForDevice
        // requires.
        if (uidText(simulated.at("rdm")) != rdmUid) refuse(rootIdentity);

        const json& ports = artnet.at("ports");
        if (!ports.is_array() && !ports.is_object()) refuse("Demo venue device ports must be an array or an object");
        // Iterating a JSON object yields its values, so keyed ports and listed ports take the same
        // path.
        for (const json& port : ports) checkChain(port, gateway);
    }

    void checkChain(const json& port, bool gateway) {
        if (!port.is_object() || !port.contains("rdm_devices")) return;  // an empty chain
        const json& chain = port.at("rdm_devices");
        if (!chain.is_array()) refuse("Demo venue RDM chains must be arrays");
        // This comes before the role test, so a native fixture may carry an empty chain.
        if (chain.empty()) return;
        if (!gateway) refuse("Demo venue native fixtures cannot own downstream RDM devices");
        if (chain.size() < kMinChainLength || chain.size() > kMaxChainLength)
            refuse("Demo venue non-empty RDM chains must contain 2 to 20 devices");
        for (const json& entry : chain) {
            // The root's own UID went into the set before its ports are walked, so a child that
            // repeats it is caught here. A later root that repeats a child's UID is caught in
            // check instead, with that method's message.
            if (!rdmIdentities.insert(uidText(entry)).second)
                refuse("Demo venue root and child RDM identities must be globally unique");
            ++downstream;
        }
    }
};

}  // namespace

void validateVenueScene(const json& scene, size_t copies) {
    // Zero is taken as one; multiplied through, it would make every expected count zero.
    if (copies == 0) copies = 1;
    const std::string layoutText = copies == 1 ? std::string("Demo venue scene must define exactly 15 devices")
                                               : "Demo venue scene must define exactly " +
                                                     std::to_string(kDeviceCount * copies) + " devices";
    // Points into layoutText, which must stay unchanged while this is in use.
    const char* const layout = layoutText.c_str();
    // An absent version becomes 0 and a fractional one becomes none, and neither equals 2, so both
    // are refused.
    if (!scene.is_object() || integerOr(scene, "version", 0) != 2 || textOr(scene, "id") != "venue" ||
        !scene.contains("network"))
        refuse(layout);
    const json& network = scene.at("network");
    if (!network.is_object() || textOr(network, "cidr") != "10.42.0.0/24" || textOr(network, "mask") != "255.255.255.0")
        refuse(layout);
    if (!scene.contains("devices") || !scene.at("devices").is_array() || scene.at("devices").size() != kDeviceCount * copies)
        refuse(layout);

    DevicePass devices;
    for (const json& device : scene.at("devices")) devices.check(device);
    // The total is already known to be right, so this catches a wrong mix, such as 11 gateways and
    // 4 fixtures, or chains that do not add up to 200 per copy.
    if (devices.gateways != kGatewayCount * copies || devices.nativeFixtures != kNativeFixtureCount * copies ||
        devices.downstream != kDownstreamDeviceCount * copies)
        refuse(copies == 1 ? std::string("Demo venue must define 10 gateways, 5 native fixtures, and 200 downstream devices")
                           : "Demo venue must define " + std::to_string(kGatewayCount * copies) + " gateways, " +
                                 std::to_string(kNativeFixtureCount * copies) + " native fixtures, and " +
                                 std::to_string(kDownstreamDeviceCount * copies) + " downstream devices");

    const std::string serverIpText = required(network, "serverIp").get<std::string>();
    const IPv4 serverIp = venueAddress(serverIpText);
    if (devices.ips.contains(serverIp.value)) refuse("Demo server and responder IPs must be unique");

    const json& groups = required(scene, "groups");
    const json& generators = required(scene, "dmxGenerators");
    if (!groups.is_array() || groups.size() != kGroupCount * copies || !generators.is_array() ||
        generators.size() != kGeneratorCount * copies)
        refuse(copies == 1 ? std::string("Demo venue scene must define four groups and six DMX generators")
                           : "Demo venue scene must define " + std::to_string(kGroupCount * copies) + " groups and " +
                                 std::to_string(kGeneratorCount * copies) + " DMX generators");

    std::set<std::string> groupIds;
    for (const json& group : groups) {
        const std::string id = textOr(group, "id");
        if (!groupIds.insert(id).second || textOr(group, "name").empty())
            refuse("Demo venue group identities must be present and unique");
        // A value that is not an array throws the library's type error, and an empty list passes.
        // Members name a device's id, not its uiUuid.
        for (const json& member : required(group, "devices").get_ref<const json::array_t&>()) {
            if (!devices.ids.contains(member.get<std::string>()))
                refuse("Demo venue group references an unknown device");
        }
    }

    std::set<uint32_t> sources;
    // Keyed by protocol and number: Art-Net universe 1 and sACN universe 1 can coexist, two sACN
    // generators on universe 1 cannot. Source addresses are unique across all protocols.
    std::set<std::pair<std::string, int64_t>> universes;
    for (const json& generator : generators) {
        const std::string protocol = textOr(generator, "protocol", "artnet");
        if (protocol != "artnet" && protocol != "sacn" && protocol != "signet")
            refuse("Demo venue DMX generator protocol must be artnet, sacn or signet");
        const char* const sourcesMessage = "Demo venue DMX sources must be unique and inside the venue subnet";
        const std::string sourceText = textOr(generator, "sourceIp");
        if (!inSubnetText(sourceText)) refuse(sourcesMessage);
        const IPv4 source = venueAddress(sourceText);
        // A missing universe counts as 0, which Art-Net accepts and the range tests below refuse
        // for sACN and Sig-Net.
        const std::optional<int64_t> whole = integerOr(generator, "universe", 0);
        // None can only come from a key that is present, so reading it again for the message
        // cannot fail.
        if (!whole) refuse("Demo venue DMX generator universe must be a whole number: " + generator.at("universe").dump());
        const int64_t universe = *whole;
        if (devices.ips.contains(source.value) || source == serverIp || !sources.insert(source.value).second ||
            !universes.emplace(protocol, universe).second)
            refuse(sourcesMessage);
        if (protocol == "sacn" && (universe < kMinSacnUniverse || universe > kMaxSacnUniverse))
            refuse("Demo venue sACN generator universe must be 1 to 63999: " + std::to_string(universe));
        if (protocol == "signet" && (universe < kMinSacnUniverse || universe > kMaxSacnUniverse))
            refuse("Demo venue Sig-Net generator universe must be 1 to 63999: " + std::to_string(universe));
        if (protocol == "artnet" && (universe < 0 || universe > kMaxArtNetUniverse))
            refuse("Demo venue Art-Net generator universe must be 0 to 32767: " + std::to_string(universe));
    }
}

json loadVenueScene(const std::filesystem::path& path, size_t copies) {
    std::error_code error;
    std::ifstream file;
    // On Linux a directory can be opened as a stream and would fail only in the parser, so it is
    // left unopened and gets the same message as a missing file. The error_code overload reports a
    // failed query without throwing.
    if (!std::filesystem::is_directory(path, error)) file.open(path, std::ios::binary);
    if (!file.is_open()) refuse("Unable to open demo venue scene: " + path.string());
    json scene;
    // Strict JSON (no comments, no trailing commas); whatever follows the first complete value is not read.
    file >> scene;
    validateVenueScene(scene, copies);
    return scene;
}

std::string stableIdForDevice(const json& device) {
    std::string uid = device.at("rdmUid").get<std::string>();
    if (uid.find(':') == std::string::npos) refuse("Invalid demo RDM UID");
    // Only a to z change, independent of locale, and the prefix is added afterwards and stays
    // lower case: "0001:000000ff" becomes "rdm:0001:000000FF".
    for (char& c : uid) {
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    }
    return "rdm:" + uid;
}

std::optional<std::string> resolveSceneDeviceId(const json& scene, std::string_view stableId) {
    for (const json& device : scene.at("devices")) {
        if (stableIdForDevice(device) == stableId) return device.at("uiUuid").get<std::string>();
    }
    return std::nullopt;
}

// Copies both texts, so the index does not need the scene once it is built. Keeping the first of
// equal ids matches the walk in resolveSceneDeviceId.
SceneDeviceIndex::SceneDeviceIndex(const json& scene) {
    const json& devices = scene.at("devices");
    byStableId_.reserve(devices.size());
    for (const json& device : devices)
        byStableId_.try_emplace(stableIdForDevice(device), device.at("uiUuid").get<std::string>());  // first wins
}

std::optional<std::string> SceneDeviceIndex::deviceId(std::string_view stableId) const {
    // The transparent hash and equality let the map search by string_view without building a
    // std::string.
    const auto found = byStableId_.find(stableId);
    if (found == byStableId_.end()) return std::nullopt;
    return found->second;
}

}  // namespace ks::demo
