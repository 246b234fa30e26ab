// The Sig-Net files of a simulated device: session state, key text, offboarding and onboarding.
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <ostream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "foundation/HexDigit.h"
#include "signet/KeyDerivation.h"
#include "simulator/ResponderConfig.h"
#include "simulator/ResponderIntegrationFiles.h"
#include "simulator/ResponderPaths.h"
#include "simulator/ResponderSignetCredentialStore.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using State = ResponderIntegrationFiles::SignetConfigurationState;

namespace {

// Each member here is wiped and erased from device.signet by configurationWithoutKeys. A name left
// out of this list would stay readable in the configuration file after offboarding and onboarding.
constexpr const char* kKeyTextMembers[] = {"k0_hex",        "root_key_hex",    "manager_global_key_hex",
                                           "manager_local_key_hex", "sender_key_hex", "citizen_key_hex"};
// The last value a 32-bit id can hold, 4294967295. advanceSignetSessionId refuses to go past it,
// since adding one would wrap to 0 and repeat ids already used.
constexpr std::uint32_t kLastSessionId = std::numeric_limits<std::uint32_t>::max();
// Counted in bytes, not characters: a label of 33 two-byte UTF-8 letters is 66 bytes and is
// refused.
constexpr std::size_t kMaxLabelBytes = 64;

// OPENSSL_cleanse is a write the optimiser may not drop, unlike a plain memset before the memory
// is released. It covers size() bytes, so call this before the text is shortened or moved from. An
// empty text is fine, so wiping twice does no harm.
void wipeText(std::string& text) {
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// True when the directory exists afterwards. A bare file name has no parent and needs nothing
// made. The error code decides, not the return value, because create_directories also returns
// false when the directory was already there.
bool createParent(const std::string& path) {
    const fs::path parent = fs::path(path).parent_path();
    if (parent.empty()) return true;
    std::error_code error;
    fs::create_directories(parent, error);
    return !error;
}

// For temporary files on failure paths: a missing file or a failed removal is ignored, because the
// caller is already reporting the first error.
void removeQuietly(const std::string& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// A document as the files hold it: two-space indentation, UTF-8, one line feed. Throws on invalid UTF-8.
template <class Json>
std::string documentText(const Json& document) {
    return document.dump(2) + "\n";
}

// The target is only touched by install, after the whole text has been written to the temporary
// file, so a failed write leaves the old target in place. Both names share a directory at every
// call here.
bool writeAndInstall(const std::string& temporary, const std::string& target, const std::string& text) {
    if (ResponderFiles::writeSynced(temporary, text) != ResponderFiles::Written::ok) return false;
    return ResponderFiles::install(temporary, target);
}

// Reads the bytes unchanged (binary mode). Nothing means the file could not be read, while an
// empty file gives an empty string; callers treat the two differently.
std::optional<std::string> readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

// The JSON library marks a parsed whole number without a sign as unsigned, so -1, 5.0 and "5" are
// all refused. A value above `max` has already been put in `out` when this returns false, so
// callers must not use `out` then.
bool readUnsigned(const json& object, const char* key, std::uint64_t max, std::uint64_t& out) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_unsigned()) return false;
    out = found->get<std::uint64_t>();
    return out <= max;
}

// A missing label is an error, an empty one is not. As in readUnsigned, `out` may hold the
// overlong text when the result is false.
bool readLabel(const json& object, const char* key, std::string& out) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return false;
    out = found->get<std::string>();
    return out.size() <= kMaxLabelBytes;
}

// The session file's contents: an object (with "session_id" checked), a legacy bare number (as an empty
// object), or nothing when it cannot be read. A missing file is an empty object with id 0.
struct SessionFile {
    // Kept whole so that advanceSignetSessionId can write back the members it does not know.
    json object = json::object();
    std::uint32_t sessionId = 0;
    // Tells a missing file from a stored id of 0; forgetSignetConfiguration has nothing to reset
    // in the first case.
    bool existed = false;
};

// The one reader behind advancing, forgetting and resetting the session. Callers can tell three
// outcomes apart: no file (id 0, existed false), a readable file, and nothing at all when the
// content can't be relied on.
std::optional<SessionFile> readSessionFile(const std::string& path) {
    SessionFile file;
    std::error_code error;
    if (!fs::exists(path, error)) {
        // exists() clears the error for a path that simply isn't there. An error left here means
        // the state is unknown, and starting at 0 could then repeat old session ids.
        if (error) return std::nullopt;
        return file;
    }
    file.existed = true;
    const auto text = readText(path);
    if (!text) return std::nullopt;
    const std::size_t start = text->find_first_not_of(" \t\r\n\f\v");
    // A file that is empty or only white space is unreadable rather than new: the id it once held
    // is not known.
    if (start == std::string::npos) return std::nullopt;
    std::uint64_t id = 0;
    // The first visible character picks the format: '{' means the JSON object, anything else must
    // be the bare decimal number, such as "41" followed by a line feed.
    if ((*text)[start] == '{') {
        try {
            file.object = json::parse(*text);
        } catch (const json::exception&) {
            return std::nullopt;
        }
        if (!file.object.is_object() || !readUnsigned(file.object, "session_id", kLastSessionId, id))
            return std::nullopt;
    } else {
        const char* begin = text->data() + start;
        const auto [end, parsed] = std::from_chars(begin, text->data() + text->size(), id);
        // from_chars into an unsigned type takes no minus sign and reports overflow as an error,
        // so "-3" and a number beyond 64 bits both end here. The last test narrows the range to
        // the 32 bits stored below.
        if (parsed != std::errc() || end == begin || id > kLastSessionId) return std::nullopt;
        file.object = json::object();
    }
    file.sessionId = static_cast<std::uint32_t>(id);
    return file;
}

// The session id a reset record keeps: the public protocol keeps a node's session across offboarding and
// onboarding, and managers that remember the node refuse it when it starts again at 1. Only an exhausted
// (or unreadable) one starts over.
std::uint32_t keptSessionId(const std::string& path) {
    const auto file = readSessionFile(path);
    // Returning 0 makes the next advanceSignetSessionId give 1. An ordinary id passes through: 41
    // is kept and the next start uses 42.
    if (!file || file->sessionId == kLastSessionId) return 0;
    return file->sessionId;
}

// Holds only these three members, so labels, universe and network settings are dropped.
// loadSignetConfiguration requires a device_label and therefore returns nothing for such a record
// until writeSignetConfiguration has stored a full one.
std::string resetRecord(std::uint32_t sessionId, bool offboarded) {
    return documentText(json{{"change_count", 0}, {"offboarded", offboarded}, {"session_id", sessionId}});
}

// The configuration document with its key text removed, members in their order; nothing when it is not an
// object with an object device.signet. Throws the JSON library's parse error.
std::optional<ordered_json> configurationWithoutKeys(const std::string& text) {
    // The ordered JSON type keeps the members in file order, where the plain one would sort them
    // by name when written back.
    ordered_json document = ordered_json::parse(text);
    if (!document.is_object()) return std::nullopt;
    const auto device = document.find("device");
    if (device == document.end() || !device->is_object()) return std::nullopt;
    const auto signet = device->find("signet");
    if (signet == device->end() || !signet->is_object()) return std::nullopt;
    for (const char* member : kKeyTextMembers) {
        if (const auto found = signet->find(member); found != signet->end()) {
            // Erasing a member frees its string without overwriting it, so the characters are
            // wiped first. A member that is not a string is just erased.
            if (found->is_string()) wipeText(found->get_ref<std::string&>());
            signet->erase(found);
        }
    }
    return document;
}

// The JSON document at `path`; its text (which may hold keys) is wiped. One of the two lines on failure.
bool readDocument(const std::string& path, json& document, std::ostream& out, const char* notOpened,
                  const char* notJson) {
    auto text = readText(path);
    if (!text) {
        out << notOpened;
        return false;
    }
    bool parsed = true;
    try {
        document = json::parse(*text);
    } catch (const json::exception&) {
        parsed = false;
        out << notJson;
    }
    // Reached on success and on a parse error alike. The parsed document still has its own copy of
    // any key, which is for the caller to deal with.
    wipeText(*text);
    return parsed;
}

// An empty text passes, so callers check the length themselves.
bool isUpperHex(const std::string& text) {
    for (const char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'A' && c <= 'F')) return false;
    return true;
}

}  // namespace

// The text must have exactly two digits per output byte. "1F" gives high 1 and low 15, so 1 * 16 +
// 15 = 31. On a bad digit the bytes before it have already been written, so `out` is only
// meaningful when the result is true.
bool ResponderIntegrationFiles::parseHexBytes(const std::string& text, std::span<std::uint8_t> out) {
    if (text.size() != out.size() * 2) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = hexDigitValue(text[2 * i]);
        const int low = hexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

// Strict reading: one missing, mistyped or out-of-range required member makes the whole result
// nothing, so a caller never gets a half-filled state. The ranges mirror those in
// writeSignetConfiguration; change both together, or a written file may not load again.
std::optional<State> ResponderIntegrationFiles::loadSignetConfiguration(const std::string& path) {
    if (path.empty()) return std::nullopt;
    const auto text = readText(path);
    if (!text) return std::nullopt;
    json document;
    try {
        document = json::parse(*text);
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (!document.is_object()) return std::nullopt;
    State state;
    std::uint64_t value = 0;
    if (!readUnsigned(document, "session_id", kLastSessionId, value)) return std::nullopt;
    state.sessionId = static_cast<std::uint32_t>(value);
    if (!readUnsigned(document, "change_count", 0xFFFF, value)) return std::nullopt;
    state.changeCount = static_cast<std::uint16_t>(value);
    if (!readLabel(document, "device_label", state.deviceLabel)) return std::nullopt;
    // With a limit of 0 the member must be present and must be 0. The state keeps its default
    // value for it.
    if (!readUnsigned(document, "multicast_override", 0, value)) return std::nullopt;
    if (!readUnsigned(document, "endpoint_universe", 63999, value)) return std::nullopt;
    state.endpointUniverse = static_cast<std::uint16_t>(value);
    if (!readLabel(document, "endpoint_label", state.endpointLabel)) return std::nullopt;
    // Optional, like rdm_config below: a file without it loads and the state keeps its default. A
    // value that is present but invalid still refuses the file.
    if (document.contains("endpoint_direction")) {
        if (!readUnsigned(document, "endpoint_direction", 7, value)) return std::nullopt;
        state.endpointDirection = static_cast<std::uint8_t>(value);
    }
    if (document.contains("rdm_config")) {
        if (!readUnsigned(document, "rdm_config", 3, value)) return std::nullopt;
        state.rdmConfig = static_cast<std::uint8_t>(value);
    }
    const char* network[] = {"network_ipv4_mode", "network_ipv4_address", "network_ipv4_netmask",
                             "network_ipv4_gateway"};
    int present = 0;
    // The four network members belong together. None present means no stored network settings; one
    // to three present is refused, as an address without its netmask, for example, could not be
    // applied.
    for (const char* key : network) present += document.contains(key) ? 1 : 0;
    if (present != 0) {
        std::uint64_t mode = 0, address = 0, netmask = 0, gateway = 0;
        if (present != 4 || !readUnsigned(document, network[0], 1, mode) ||
            !readUnsigned(document, network[1], 0xFFFFFFFF, address) ||
            !readUnsigned(document, network[2], 0xFFFFFFFF, netmask) ||
            !readUnsigned(document, network[3], 0xFFFFFFFF, gateway))
            return std::nullopt;
        state.networkPresent = true;
        state.networkIpv4Mode = static_cast<std::uint8_t>(mode);
        state.networkIpv4Address = static_cast<std::uint32_t>(address);
        state.networkIpv4Netmask = static_cast<std::uint32_t>(netmask);
        state.networkIpv4Gateway = static_cast<std::uint32_t>(gateway);
    }
    return state;
}

bool ResponderIntegrationFiles::writeSignetConfiguration(const std::string& path, const State& state) {
    // Everything is checked before the disk is touched. Session id 0 stands for "never started" in
    // readSessionFile, so it is not written as a running state.
    if (path.empty() || state.sessionId == 0 || state.deviceLabel.size() > kMaxLabelBytes ||
        state.multicastOverride != 0 || state.endpointUniverse > 63999 ||
        state.endpointLabel.size() > kMaxLabelBytes || state.endpointDirection > 7 || state.rdmConfig > 3 ||
        (state.networkPresent && state.networkIpv4Mode > 1))
        return false;
    if (!createParent(path)) return false;
    const std::string temporary = path + ".tmp";
    // Building the text throws when a label is not valid UTF-8; the catch turns that into an
    // ordinary false.
    try {
        json document = {{"session_id", state.sessionId},
                         {"change_count", state.changeCount},
                         {"device_label", state.deviceLabel},
                         {"multicast_override", state.multicastOverride},
                         {"endpoint_universe", state.endpointUniverse},
                         {"endpoint_label", state.endpointLabel},
                         {"endpoint_direction", state.endpointDirection},
                         {"rdm_config", state.rdmConfig}};
        // Written as a full group or not at all, which is what loadSignetConfiguration accepts.
        if (state.networkPresent) {
            document["network_ipv4_mode"] = state.networkIpv4Mode;
            document["network_ipv4_address"] = state.networkIpv4Address;
            document["network_ipv4_netmask"] = state.networkIpv4Netmask;
            document["network_ipv4_gateway"] = state.networkIpv4Gateway;
        }
        return writeAndInstall(temporary, path, documentText(document));
    } catch (const std::exception&) {
        removeQuietly(temporary);
        return false;
    }
}

// Returns the new id only once it is on disk, so a caller that uses the returned id can't meet it
// again after a restart. A missing file gives 1, a stored 41 gives 42, and an unreadable or
// exhausted file gives nothing.
std::optional<std::uint32_t> ResponderIntegrationFiles::advanceSignetSessionId(const std::string& path) {
    if (path.empty()) return std::nullopt;
    auto file = readSessionFile(path);
    if (!file || file->sessionId == kLastSessionId) return std::nullopt;
    if (!createParent(path)) return std::nullopt;
    const std::string temporary = path + ".tmp";
    try {
        const std::uint32_t next = file->sessionId + 1;
        // Only this member changes. The others, "offboarded" included, are written back as read; a
        // legacy bare number becomes an object here.
        file->object["session_id"] = next;
        if (!writeAndInstall(temporary, path, documentText(file->object))) return std::nullopt;
        return next;
    } catch (const std::exception&) {
        removeQuietly(temporary);
        return std::nullopt;
    }
}

// Drops the stored settings but keeps the session id and the offboarded mark. No path or no file
// counts as done; an unreadable file is left alone and reported as false.
bool ResponderIntegrationFiles::forgetSignetConfiguration(const std::string& path) {
    if (path.empty()) return true;
    const auto file = readSessionFile(path);
    if (!file) return false;
    if (!file->existed) return true;
    const auto offboarded = file->object.find("offboarded");
    // Only a true boolean counts as offboarded. A missing member, another type or the empty object
    // of a legacy file gives false.
    const bool keptOffboarded = offboarded != file->object.end() && offboarded->is_boolean() && offboarded->get<bool>();
    const std::string temporary = path + ".tmp";
    try {
        // Takes the id as it stands, unlike keptSessionId: an exhausted one stays exhausted, and
        // advanceSignetSessionId goes on refusing it.
        return writeAndInstall(temporary, path, resetRecord(file->sessionId, keptOffboarded));
    } catch (const std::exception&) {
        removeQuietly(temporary);
        return false;
    }
}

// Rewrites the configuration without its key text. The file is rewritten even when it held no
// keys, so calling this again is harmless. False means the configuration was not replaced.
bool ResponderIntegrationFiles::removeSignetPlaintextKeys(const std::string& configPath) {
    if (configPath.empty()) return false;
    auto text = readText(configPath);
    if (!text) return false;
    const std::string temporary = configPath + ".signet-wipe.tmp";
    try {
        auto document = configurationWithoutKeys(*text);
        wipeText(*text);
        if (!document) return false;
        std::string output = documentText(*document);
        const bool ok = writeAndInstall(temporary, configPath, output);
        wipeText(output);
        if (!ok) removeQuietly(temporary);
        return ok;
    } catch (const std::exception&) {
        // configurationWithoutKeys can throw before the wipe above has run, so the text is wiped
        // here as well.
        wipeText(*text);
        removeQuietly(temporary);
        return false;
    }
}

// Both replacement files are staged before either target changes, so a full disk or a bad
// configuration leaves everything as it was. Then the session record, the configuration and the
// credential follow in that order. After a failure part way the whole call can be repeated, since
// each step accepts work already done.
bool ResponderIntegrationFiles::eraseSignetKeys(const std::string& configPath, const std::string& sessionPath,
                                                const std::string& credentialDirectory) {
    if (configPath.empty() || sessionPath.empty() || credentialDirectory.empty()) return false;
    const std::string configTemporary = configPath + ".signet-wipe.tmp";
    const std::string sessionTemporary = sessionPath + ".wipe.tmp";
    const auto cleanUp = [&] {
        removeQuietly(configTemporary);
        removeQuietly(sessionTemporary);
    };
    try {
        auto text = readText(configPath);
        if (!text) return false;
        auto document = configurationWithoutKeys(*text);
        wipeText(*text);
        if (!document || !createParent(sessionPath)) return false;
        std::string output = documentText(*document);
        const bool staged =
            ResponderFiles::writeSynced(configTemporary, output) == ResponderFiles::Written::ok &&
            ResponderFiles::writeSynced(sessionTemporary, resetRecord(keptSessionId(sessionPath), true)) ==
                ResponderFiles::Written::ok;
        wipeText(output);
        if (!staged || !ResponderFiles::install(sessionTemporary, sessionPath) ||
            !ResponderFiles::install(configTemporary, configPath)) {
            cleanUp();
            return false;
        }
    } catch (const std::exception&) {
        cleanUp();
        return false;
    }
    std::string error;
    // NothingStored counts as success, so offboarding a node without a credential, or doing it
    // twice, still returns true.
    return ResponderSignetCredentialStore(credentialDirectory).erase(error) != ResponderSignetCredentialStore::Failed;
}

bool ResponderIntegrationFiles::offboardSignetLocally(const std::string& configPath, std::ostream& out) {
    if (configPath.empty()) {
        out << "KorvResponder config path is empty\n";
        return false;
    }
    // Default places beside the configuration: "node.json" gives "node.json.signet-session" and
    // "node.json.signet-credentials". The configuration may name others, which the loop below puts
    // in their place.
    std::string sessionPath = configPath + ".signet-session";
    std::string credentialPath = configPath + ".signet-credentials";
    json document;
    if (!readDocument(configPath, document, out, "Could not open the KorvResponder config for local Sig-Net offboarding\n",
                      "Could not parse the KorvResponder config for local Sig-Net offboarding\n"))
        return false;
    const json* signet = nullptr;
    if (document.is_object() && document.contains("device") && document["device"].is_object() &&
        document["device"].contains("signet") && document["device"]["signet"].is_object())
        signet = &document["device"]["signet"];
    if (signet == nullptr) {
        out << "KorvResponder config has no device.signet object to offboard\n";
        return false;
    }
    // Each pair joins a member name to the local path it overrides. A member that is present but
    // empty or not a string stops the offboarding, because falling back to the default could erase
    // the wrong place and still report success.
    for (const auto& [key, target] : {std::pair{"session_state_path", &sessionPath},
                                      std::pair{"credential_store_path", &credentialPath}}) {
        if (!signet->contains(key)) continue;
        const json& value = (*signet)[key];
        if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
            out << "device.signet." << key << " must be a non-empty path for local offboarding\n";
            return false;
        }
        *target = value.get<std::string>();
    }
    if (!eraseSignetKeys(configPath, sessionPath, credentialPath)) {
        out << "Could not erase the Sig-Net credential and replay epoch\n";
        return false;
    }
    return true;
}

// Checks the whole input before changing anything on disk, then stores the credential, removes the
// plaintext keys and resets the session record. If one of the last two steps fails, the new
// credential is erased again, so that the node is not left half onboarded.
bool ResponderIntegrationFiles::onboardSignetEqualKeys(const ResponderConfig& config, const std::string& documentPath,
                                                       std::ostream& out) {
    if (!config.signet.enabled || config.signet.securityModeOpen) {
        out << "Sig-Net .equalkeys onboarding requires an enabled secure responder\n";
        return false;
    }
    if (fs::path(documentPath).extension() != ".equalkeys") {
        out << "Sig-Net onboarding input must use the .equalkeys extension\n";
        return false;
    }
    json document;
    if (!readDocument(documentPath, document, out, "Could not open Sig-Net .equalkeys file\n",
                      "Invalid Sig-Net .equalkeys JSON\n"))
        return false;
    // The K0 text is wiped from the parsed document on every way out.
    struct DocumentWipe {
        // A reference to a document declared earlier: locals are destroyed in reverse order, so
        // this destructor runs while the document still exists.
        json& document;
        ~DocumentWipe() {
            if (!document.is_object()) return;
            const auto keys = document.find("sig-net_equal_keys");
            if (keys == document.end() || !keys->is_object()) return;
            const auto k0 = keys->find("k0");
            if (k0 != keys->end() && k0->is_string()) wipeText(k0->get_ref<std::string&>());
        }
    } documentWipe{document};

    // Exactly one top-level member is accepted, and exactly two inside it, so a file with
    // additional or misspelt members is refused instead of partly used.
    if (!document.is_object() || document.size() != 1 || !document.contains("sig-net_equal_keys") ||
        !document["sig-net_equal_keys"].is_object()) {
        out << "Invalid Sig-Net .equalkeys document\n";
        return false;
    }
    json& fields = document["sig-net_equal_keys"];
    if (fields.size() != 2 || !fields.contains("scope") || !fields.contains("k0") || !fields["scope"].is_string() ||
        !fields["k0"].is_string()) {
        out << "Invalid Sig-Net .equalkeys fields\n";
        return false;
    }
    // Keys belong to one scope, and the text must be equal to the configured one, letter case
    // included.
    if (fields["scope"].get_ref<const std::string&>() != config.signet.scope) {
        out << "Sig-Net .equalkeys scope does not match device.signet.scope\n";
        return false;
    }
    // A reference into the document, not a copy, so wiping it below wipes the parsed text itself.
    std::string& k0Text = fields["k0"].get_ref<std::string&>();
    signet::Key32 k0{};
    signet::Tuid tuid{};
    // K0 is 64 hex digits for 32 bytes. Upper case is checked separately, because parseHexBytes
    // leaves the digits it takes to hexDigitValue.
    if (k0Text.size() != 64 || !isUpperHex(k0Text) || !parseHexBytes(k0Text, k0) ||
        !parseHexBytes(config.signet.tuid_hex, tuid)) {
        wipeText(k0Text);
        OPENSSL_cleanse(k0.data(), k0.size());
        out << "Invalid Sig-Net .equalkeys K0 or configured TUID\n";
        return false;
    }
    wipeText(k0Text);
    ResponderSignetCredentialStore::Keys keys;
    // Only the manager local key takes the TUID, which makes it differ from node to node under the
    // same K0. The chain stops at the first failure, and K0 is wiped before the result is looked
    // at.
    const bool derived = signet::derive_role_key(k0, signet::KeyRole::ManagerGlobal, keys.managerGlobal) &&
                         signet::derive_role_key(k0, signet::KeyRole::ManagerLocal, keys.managerLocal, &tuid) &&
                         signet::derive_role_key(k0, signet::KeyRole::Sender, keys.sender) &&
                         signet::derive_role_key(k0, signet::KeyRole::Citizen, keys.citizen);
    OPENSSL_cleanse(k0.data(), k0.size());
    if (!derived) {
        out << "Could not derive Sig-Net operational keys\n";
        return false;
    }
    ResponderSignetCredentialStore store(config.signet.credential_store_path);
    std::string error;
    // Without replace, an existing credential stops the onboarding here with nothing changed. It
    // also means the credential erased on the failure paths below is the one just stored, never an
    // older one.
    if (store.store(keys, false, error) != ResponderSignetCredentialStore::Done) {
        out << error << "\n";
        return false;
    }
    if (!removeSignetPlaintextKeys(config.configPath)) {
        store.erase(error);
        out << "Could not remove legacy plaintext Sig-Net keys from the responder config\n";
        return false;
    }
    const std::string& sessionPath = config.signet.session_state_path;
    const std::string temporary = sessionPath + ".onboard.tmp";
    bool reset = false;
    try {
        reset = createParent(sessionPath) &&
                writeAndInstall(temporary, sessionPath, resetRecord(keptSessionId(sessionPath), false));
    } catch (const std::exception&) {
        reset = false;
    }
    if (!reset) {
        removeQuietly(temporary);
        // The plaintext keys removed above are not put back, so a new attempt needs the .equalkeys
        // file again.
        store.erase(error);
        out << "Could not reset the Sig-Net replay epoch during onboarding\n";
        return false;
    }
    return true;
}
