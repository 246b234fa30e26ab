// Normalisation of the Sig-Net object of the settings document, its start-up pass, and the helpers the
// other Sig-Net settings files share.
#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

#include <openssl/rand.h>

#include "devicemodel/SettingsDocument.h"
#include "foundation/HexDigit.h"
#include "foundation/OwnIdentity.h"
#include "signet/Crypto.h"
#include "signet/KeyDerivation.h"
#include "signet/SettingsSupport.h"
#include "signet/SignetCredentialStore.h"
#include "signet/SignetSettingsHelpers.h"

namespace ks::settings {

namespace signet_detail {

std::string normalizeScope(std::string_view text) {
    // The text is refused as a whole, not trimmed: "main hall" fails on its space and gives an
    // empty string, which callers read as no valid scope. The spelled-out ranges keep the test to
    // ASCII in any locale.
    if (text.empty() || text.size() > kMaxScopeLength) return {};
    for (char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (!unreserved) return {};
    }
    return std::string(text);
}

// The list is read before the single member, so its first valid entry stays in front, and
// normalisation writes the front one back as "scope". With scopes ["a", "b!", "a"] and scope "c"
// the result is ["a", "c"]; invalid entries are dropped without an error.
std::vector<std::string> extractSignetScopesFromObject(const json& object) {
    std::vector<std::string> scopes;
    const auto add = [&scopes](const json& value) {
        if (!value.is_string()) return;
        std::string scope = normalizeScope(value.get_ref<const std::string&>());
        if (!scope.empty() && std::find(scopes.begin(), scopes.end(), scope) == scopes.end()) {
            scopes.push_back(std::move(scope));
        }
    };
    if (object.is_object()) {
        if (auto it = object.find("scopes"); it != object.end() && it->is_array()) {
            for (const json& value : *it) add(value);
        }
        if (auto it = object.find("scope"); it != object.end()) add(*it);
    }
    if (scopes.empty()) scopes.emplace_back(kDefaultScope);
    return scopes;
}

// Different texts can give the same id: "Main Stage" and "mainstage" both become "mainstage". Ids
// are therefore compared in their sanitised form, never as the raw text.
std::string sanitizeKeySetId(std::string_view text) {
    std::string id;
    for (char c : text) {
        if (c >= 'A' && c <= 'Z') {
            id.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            id.push_back(c);
        }
    }
    return id.empty() ? std::string(kDefaultKeySetId) : id;
}

std::string keySetIdOf(const json& keySet) {
    const auto it = keySet.find(kKeySetId);
    if (it == keySet.end()) return kDefaultKeySetId;
    return sanitizeKeySetId(it->get<std::string>());  // a non-text id: the JSON library's type error
}

// For readers such as removedSignetKeySetIds, which must not fail on a document that was not
// normalised first.
std::string keySetIdOrDefault(const json& keySet) {
    const auto it = keySet.find(kKeySetId);
    if (it == keySet.end() || !it->is_string()) return kDefaultKeySetId;
    return sanitizeKeySetId(it->get_ref<const std::string&>());
}

bool parseHexBytes(std::string_view text, std::span<std::uint8_t> out) {
    if (text.size() != out.size() * 2) return false;
    // Every digit is checked before the first byte is written; a single combined pass would leave
    // a half-filled result behind on a bad digit.
    for (char c : text) {
        if (hexDigitValue(c) < 0) return false;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The shift binds tighter than the or: "4F" gives 4 << 4 | 15, which is 0x4F.
        out[i] = static_cast<std::uint8_t>(hexDigitValue(text[2 * i]) << 4 | hexDigitValue(text[2 * i + 1]));
    }
    return true;
}

std::string bytesToUpperHex(std::span<const std::uint8_t> bytes) { return hexText(bytes, true); }

bool isK0HexText(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) { return hexDigitValue(c) >= 0; });
}

bool isK0HexValue(const json& value) { return value.is_string() && isK0HexText(value.get_ref<const std::string&>()); }

std::string credentialReferenceOf(const json& keySet) {
    const auto it = keySet.find(kCredentialReference);
    return it != keySet.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool hasCompleteKeySet(const json& keySet) {
    if (!keySet.is_object()) return false;
    // A malformed hex text does not settle the matter: the reference can still make the set
    // complete, which is why normalizeKeySets may erase a bad hex and keep the set.
    if (auto it = keySet.find(kK0Hex); it != keySet.end() && isK0HexValue(*it)) return true;
    return !credentialReferenceOf(keySet).empty();
}

bool keySetK0(const json& keySet, const ks::signet_credentials::ISignetCredentialStore* store,
              signet::SecretKey32& k0) {
    // A valid hex text in the key set wins over a reference, so the store is not asked when both
    // are present.
    if (auto it = keySet.find(kK0Hex); it != keySet.end() && isK0HexValue(*it)) {
        return parseHexBytes(it->get_ref<const std::string&>(), k0.mutableBytes());
    }
    const std::string reference = credentialReferenceOf(keySet);
    if (store == nullptr || reference.empty()) return false;
    ks::signet_credentials::LoadResult loaded = store->load(reference);
    // The size must be tested before the copy below: a span of fixed extent requires exactly that
    // many elements, and a shorter load would be read past its end.
    if (loaded.code != ks::signet_credentials::CredentialStatusCode::Ok || loaded.bytes.size() != k0.size()) {
        return false;
    }
    k0.assign(std::span<const std::uint8_t, signet::SecretKey32::kSize>(loaded.bytes.data(), k0.size()));
    return true;
}

void wipeText(json& value) noexcept {
    if (auto* text = value.get_ptr<std::string*>()) {
        // Only the characters are overwritten; the value stays a string of the same length.
        signet::secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(text->data()), text->size()));
    }
}

void eraseSecretMember(json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return;
    // Erasing frees the string's buffer without overwriting it, so the wipe has to come first. A
    // member that is not text is simply removed.
    wipeText(*it);
    object.erase(it);
}

}  // namespace signet_detail

using namespace signet_detail;

namespace {

// Set in every generated id and required of a stored one. Together with the exclusive limit below,
// valid device ids run from 0x80000000 to 0xFFFFFFEF.
constexpr std::uint32_t kDeviceIdHighBit = 0x80000000u;
constexpr std::uint32_t kDeviceIdLimit = 0xFFFFFFF0u;  // device ids from here on are reserved
constexpr std::uint64_t kMaxSessionId = std::numeric_limits<std::uint32_t>::max();

// The start-up pass catches this as std::exception and hands the message on as its reason; other
// callers of the normalisation get the exception itself.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Our manufacturer id, the high bit set, and a device id below the reserved range.
bool isValidManagerTuid(const json& value) {
    if (!value.is_string()) return false;
    signet::Tuid tuid{};
    if (!parseHexBytes(value.get_ref<const std::string&>(), tuid)) return false;
    // Bytes 0 and 1 hold the manufacturer id, bytes 2 to 5 the device id; generateManagerTuidHex
    // writes the same layout.
    const std::uint16_t manufacturer = signet::read_u16(tuid.data());
    const std::uint32_t device = signet::read_u32(tuid.data() + 2);
    return manufacturer == OwnIdentity::kEstaManufacturerId && (device & kDeviceIdHighBit) != 0 &&
           device < kDeviceIdLimit;
}

// Draws a random device id, forces the high bit and draws again if the result falls in the
// reserved range: 0x12345678 becomes 0x92345678 and is accepted. Only 16 of the 2^31 possible
// results are refused, so a second round is very rare. If the random source fails this throws; it
// never falls back to a weaker one.
std::string generateManagerTuidHex() {
    std::uint32_t device = 0;
    do {
        std::array<std::uint8_t, 4> random{};
        if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
            fail("Sig-Net manager TUID could not be generated securely");
        }
        device = signet::read_u32(random.data()) | kDeviceIdHighBit;
    } while (device >= kDeviceIdLimit);
    const std::uint16_t manufacturer = OwnIdentity::kEstaManufacturerId;
    const std::array<std::uint8_t, 6> tuid = {
        static_cast<std::uint8_t>(manufacturer >> 8), static_cast<std::uint8_t>(manufacturer),
        static_cast<std::uint8_t>(device >> 24),      static_cast<std::uint8_t>(device >> 16),
        static_cast<std::uint8_t>(device >> 8),       static_cast<std::uint8_t>(device)};
    return bytesToUpperHex(tuid);
}

// A non-negative JSON integer up to 4294967295, whichever way it is held.
bool isSessionIdValue(const json& value) {
    // The JSON library parses a non-negative integer as unsigned, but a value assigned from a
    // signed C++ integer is held as signed, so both forms are tested. A floating-point 5.0 is
    // neither and is refused.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= kMaxSessionId;
    return value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
           static_cast<std::uint64_t>(value.get<std::int64_t>()) <= kMaxSessionId;
}

// In place: a K0 text is never copied on the way.
void upperInPlace(json& text) {
    for (char& c : text.get_ref<std::string&>()) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
}

// The name rule of a stored key set: a non-empty text name stays, else "Default" for the id "default",
// else the id.
void completeKeySetName(json& keySet, const std::string& id) {
    const auto name = keySet.find(kKeySetName);
    if (name != keySet.end() && name->is_string() && !name->get_ref<const std::string&>().empty()) return;
    keySet[kKeySetName] = id == kDefaultKeySetId ? std::string(kDefaultKeySetName) : id;
}

// Copies the top-level members and leaves the originals in place for the caller to erase. The K0
// text is copied unchecked: the hex path validates it beforehand, the passphrase path replaces it
// afterwards. A non-text id throws here, through keySetIdOf.
json buildKeySetFromTopLevel(const json& object) {
    json candidate = json::object();
    candidate[kKeySetId] = keySetIdOf(object);
    const auto name = object.find(kKeySetName);
    candidate[kKeySetName] = name != object.end() && name->is_string() && !name->get_ref<const std::string&>().empty()
                                 ? *name
                                 : json(kDefaultKeySetName);
    if (auto it = object.find(kK0Hex); it != object.end()) candidate[kK0Hex] = *it;
    if (auto it = object.find(kK0SetAt); it != object.end()) candidate[kK0SetAt] = *it;
    return candidate;
}

// Merges the complete candidate into the key set of the same id (keys it does not name, such as an
// earlier credentialReference, stay), or appends it.
void upsertCompleteKeySet(json& object, json candidate) {
    // A merge copies the candidate's K0 text: the candidate's own copy is wiped before it is freed.
    struct WipeCandidate {
        json& candidate;
        ~WipeCandidate() {
            // This runs on every way out, exceptions and the early return included. After the
            // append the candidate has been moved from and is null, so nothing is wiped and the
            // text lives on in the list.
            if (!candidate.is_object()) return;
            if (auto hex = candidate.find(kK0Hex); hex != candidate.end()) wipeText(*hex);
        }
    } wipeCandidate{candidate};
    if (!hasCompleteKeySet(candidate)) return;
    const std::string id = keySetIdOf(candidate);
    candidate[kKeySetId] = id;
    completeKeySetName(candidate, id);
    // Indexing creates a missing member as null, and the next line turns null or any other
    // non-array into an empty list.
    json& keySets = object[kKeySets];
    if (!keySets.is_array()) keySets = json::array();
    for (json& element : keySets) {
        if (element.is_object() && keySetIdOf(element) == id) {
            // The replaced K0 text must not linger once the merge overwrote it.
            if (auto old = element.find(kK0Hex); old != element.end()) wipeText(*old);
            element.merge_patch(candidate);
            return;
        }
    }
    keySets.push_back(std::move(candidate));
}

// The K0 given at top level (passphrase first, else hex) becomes a key set.
void takeTopLevelK0(json& object) {
    // When a passphrase and a hex K0 are both given, the passphrase decides and the hex is never
    // examined.
    if (auto passphrase = object.find(kK0Passphrase); passphrase != object.end()) {
        if (!passphrase->is_string()) {
            object.erase(passphrase);
            fail("Sig-Net K0 passphrase must be text");
        }
        json candidate = buildKeySetFromTopLevel(object);
        const std::string& text = passphrase->get_ref<const std::string&>();
        const std::vector<std::string> problems = signet::validate_k0_passphrase(text);
        if (!problems.empty()) fail("Sig-Net K0 passphrase invalid: " + problems.front());
        signet::Key32 k0{};
        const bool derived = signet::derive_k0_from_passphrase(text, k0);
        // The candidate may carry a copy of the top-level hex; assigning the derived text over it
        // would release the old characters unwiped.
        if (auto copied = candidate.find(kK0Hex); copied != candidate.end()) wipeText(*copied);
        if (derived) candidate[kK0Hex] = bytesToUpperHex(k0);
        // Wiped before the outcome is acted on, so the bytes are cleared whether or not the
        // derivation succeeded.
        signet::secure_wipe(k0);
        if (!derived) fail("Sig-Net K0 passphrase could not be derived");
        upsertCompleteKeySet(object, std::move(candidate));
        eraseSecretMember(object, kK0Passphrase);
        return;
    }
    const auto hex = object.find(kK0Hex);
    if (hex == object.end()) return;
    if (!hex->is_string()) {
        object.erase(hex);
        fail("Sig-Net K0 must be 64 hex characters");
    }
    if (!isK0HexText(hex->get_ref<const std::string&>())) fail("Sig-Net K0 must be 64 hex characters");
    json candidate = buildKeySetFromTopLevel(object);
    // Done on the candidate, so the text that reaches the key set is already upper-case.
    upperInPlace(candidate[kK0Hex]);
    upsertCompleteKeySet(object, std::move(candidate));
    eraseSecretMember(object, kK0Hex);
}

// Only complete key sets stay, each with a sanitised id, a name and an upper-case K0 (or none).
void normalizeKeySets(json& object) {
    const auto keySets = object.find(kKeySets);
    if (keySets == object.end()) return;
    if (!keySets->is_array()) {
        *keySets = json::array();
        return;
    }
    json kept = json::array();
    for (json& element : *keySets) {
        if (!hasCompleteKeySet(element)) continue;
        const std::string id = keySetIdOf(element);
        element[kKeySetId] = id;
        completeKeySetName(element, id);
        if (auto hex = element.find(kK0Hex); hex != element.end()) {
            const std::string& text = hex->get_ref<const std::string&>();  // not text: the type error
            if (isK0HexText(text)) {
                upperInPlace(*hex);
            } else {
                // Only a set that is complete through its credential reference gets here, so it
                // remains usable without the malformed hex.
                eraseSecretMember(element, kK0Hex);
            }
        }
        // Moving hands over the existing string, so no second copy of the K0 text stays behind in
        // the old list.
        kept.push_back(std::move(element));
    }
    *keySets = std::move(kept);
}

// Each level that is missing or not an object is replaced by an empty object, so even a null
// document yields a usable result. The reference points into the settings and is invalid once a
// level above it is replaced.
json& signetObjectFor(json& settings) {
    if (!settings.is_object()) settings = json::object();
    json& server = settings["server"];
    if (!server.is_object()) server = json::object();
    json& protocols = server["protocols"];
    if (!protocols.is_object()) protocols = json::object();
    json& signet = protocols[std::string(protocolSettingsKey(UnifiedDevice::SIGNET))];
    if (!signet.is_object()) signet = json::object();
    return signet;
}

// A copy of the settings kept to tell whether normalising changed them; its key texts are wiped when it
// goes, however the normalisation ends.
struct SettingsBefore {
    json value;
    ~SettingsBefore() { wipeSignetSecrets(value); }
};

}  // namespace

// Returns whether the document changed. The copy is taken before signetObjectFor runs, so levels
// created there count as a change too. On an exception the settings may be half normalised; the
// start-up pass then replaces the Sig-Net object.
bool normalizeSignetDiscoverySettings(json& settings) {
    const SettingsBefore before{settings};
    json& object = signetObjectFor(settings);

    // Identity.
    if (auto tuid = object.find("managerTuidHex"); tuid != object.end() && isValidManagerTuid(*tuid)) {
        upperInPlace(*tuid);
    } else {
        object["managerTuidHex"] = generateManagerTuidHex();
    }
    object["manufacturerCode"] = static_cast<std::uint64_t>(OwnIdentity::kEstaManufacturerId);
    object["productVariantId"] = std::uint64_t{1};

    // A missing mode becomes "secure", but a present and unknown one throws, so a mistyped value
    // is reported and not silently replaced.
    if (auto mode = object.find(kSecurityMode); mode != object.end()) {
        if (!mode->is_string() || (*mode != "secure" && *mode != "open")) {
            fail("Sig-Net security mode must be secure or open");
        }
    } else {
        object[kSecurityMode] = "secure";
    }

    // Kept whichever way the integer is held, and always written unsigned: a reset 0 reads as 0 from the
    // document in memory and from the stored one alike.
    if (auto session = object.find(kManagerSessionId); session != object.end() && isSessionIdValue(*session)) {
        *session = session->is_number_unsigned() ? session->get<std::uint64_t>()
                                                 : static_cast<std::uint64_t>(session->get<std::int64_t>());
    } else {
        object[kManagerSessionId] = std::uint64_t{0};
    }

    // Scopes.
    std::vector<std::string> scopes = extractSignetScopesFromObject(object);
    if (auto remove = object.find(kScopeDeleteName); remove != object.end()) {
        if (remove->is_string()) {
            const std::string scope = normalizeScope(remove->get_ref<const std::string&>());
            if (!scope.empty()) std::erase(scopes, scope);
        }
        object.erase(kScopeDeleteName);
    }
    if (auto scope = object.find("scope"); scope != object.end() && scope->is_string()) {
        const std::string valid = normalizeScope(scope->get_ref<const std::string&>());
        // The extraction above skips an invalid scope silently; a text "scope" that is invalid,
        // empty text included, stops the normalisation here.
        if (valid.empty()) fail("Sig-Net scope must be 1-32 URI-safe characters");
        if (std::find(scopes.begin(), scopes.end(), valid) == scopes.end()) scopes.push_back(valid);
    }
    // A deletion can empty the list, and front() below needs at least one element.
    if (scopes.empty()) scopes.emplace_back(kDefaultScope);
    object["scopes"] = scopes;
    object["scope"] = scopes.front();

    // Key-set deletion.
    if (auto remove = object.find(kKeySetDeleteId); remove != object.end()) {
        if (remove->is_string()) {
            const std::string id = sanitizeKeySetId(remove->get_ref<const std::string&>());
            if (auto keySets = object.find(kKeySets); keySets != object.end() && keySets->is_array()) {
                json kept = json::array();
                for (json& element : *keySets) {
                    if (element.is_object() && keySetIdOf(element) == id) {
                        // The old array is freed below, so the K0 of a dropped set has to be wiped
                        // while it can still be reached.
                        eraseSecretMember(element, kK0Hex);
                        continue;
                    }
                    kept.push_back(std::move(element));
                }
                *keySets = std::move(kept);
            }
        }
        object.erase(kKeySetDeleteId);
    }

    // Must come before the loop below, which erases the top-level id and name that the new key set
    // is built from.
    takeTopLevelK0(object);
    for (const char* key : {kKeySetId, kKeySetName, kK0Hex, kK0Passphrase, kCredentialReference, "managerGlobalKeyHex",
                            "citizenKeyHex", kK0SetAt, kManagerGlobalKeySetAt, kCitizenKeySetAt}) {
        // This also clears a hex K0 that was given beside a passphrase, which takeTopLevelK0
        // leaves in place.
        eraseSecretMember(object, key);
    }
    // Comes last so that a key set just taken in passes through the same rules as the stored ones.
    normalizeKeySets(object);
    // The JSON library compares integers by value, so a session id of 5 that went from signed to
    // unsigned is not a change.
    return settings != before.value;
}

// In secure mode the session id goes up by one on each start: 7 becomes 8, while in open mode it
// stays 7. The new number lasts only if the caller stores the document. Any exception, from the
// normalisation or from an exhausted id, resets the Sig-Net object and leaves the rest of the
// document alone.
bool normalizeSignetSettingsAtStartup(json& settings, std::string* reason) {
    const SettingsBefore before{settings};
    try {
        normalizeSignetDiscoverySettings(settings);
        json& object = signetObjectFor(settings);
        if (object[kSecurityMode] == "secure") {
            const std::uint64_t session = object[kManagerSessionId].get<std::uint64_t>();
            // 4294967294 can still move to 4294967295, but no further: a larger value would fail
            // isSessionIdValue, and the next normalisation would set it back to 0.
            if (session >= kMaxSessionId) fail("Sig-Net manager session ID is exhausted");
            object[kManagerSessionId] = session + 1;
        }
    } catch (const std::exception& error) {
        if (reason != nullptr) *reason = error.what();
        json& object = signetObjectFor(settings);
        // The wipe needs the old texts still in place; the assignment that follows frees them.
        wipeSignetSecrets(settings);
        // The second normalisation fills in the rest: a new TUID, secure mode, scope "local" and
        // session id 0. The former identity, scopes and key sets are gone.
        object = json{{kMode, "passive"}, {kKeySets, json::array()}};
        // Throws only when even a fresh TUID cannot be drawn.
        normalizeSignetDiscoverySettings(settings);
        // Normalisation wrote 0 here; 1 is what the regular path would have counted to from 0.
        signetObjectFor(settings)[kManagerSessionId] = std::uint64_t{1};
    }
    return settings != before.value;
}

// Looks members up with find instead of signetObjectFor, so a document without the Sig-Net path is
// left exactly as it is. The members remain but their key texts are destroyed, so call it only on
// a document, or an object in it, that is about to be discarded.
void wipeSignetSecrets(json& document) noexcept {
    if (!document.is_object()) return;
    const auto server = document.find("server");
    if (server == document.end() || !server->is_object()) return;
    const auto protocols = server->find("protocols");
    if (protocols == server->end() || !protocols->is_object()) return;
    const auto object = protocols->find(std::string(protocolSettingsKey(UnifiedDevice::SIGNET)));
    if (object == protocols->end() || !object->is_object()) return;
    for (const char* key : {kK0Hex, kK0Passphrase, "managerGlobalKeyHex", "citizenKeyHex"}) {
        if (auto it = object->find(key); it != object->end()) wipeText(*it);
    }
    if (auto keySets = object->find(kKeySets); keySets != object->end() && keySets->is_array()) {
        for (json& element : *keySets) {
            if (!element.is_object()) continue;
            if (auto it = element.find(kK0Hex); it != element.end()) wipeText(*it);
        }
    }
}

namespace {

void wipeKeySetTexts(json& keySets) noexcept {
    if (!keySets.is_array()) return;
    for (json& element : keySets) {
        if (!element.is_object()) continue;
        if (auto hex = element.find(kK0Hex); hex != element.end()) wipeText(*hex);
    }
}

}  // namespace

// A JSON merge patch replaces arrays whole, which would drop each stored key set the patch does
// not repeat. This rebuilds the list by id: stored [a, b] and patched [b, c] give a unchanged, b
// with the patch's members merged in, then c. Leaving a set out therefore does not delete it.
// Without stored key sets the merged document is not touched.
void keepStoredSignetKeySets(const json& stored, const json& patch, json& merged) {
    const json* storedObject = findProtocolSettings(stored, UnifiedDevice::SIGNET);
    if (storedObject == nullptr) return;
    const auto storedSets = storedObject->find(kKeySets);
    if (storedSets == storedObject->end() || !storedSets->is_array() || storedSets->empty()) return;
    json listed = json::array();
    if (const json* patchObject = findProtocolSettings(patch, UnifiedDevice::SIGNET)) {
        if (auto it = patchObject->find(kKeySets); it != patchObject->end() && it->is_array()) listed = *it;
    }

    json keySets = json::array();
    std::vector<std::string> storedIds;
    for (const json& element : *storedSets) {
        // Kept as it is; normalizeKeySets drops it later, since a non-object is never complete.
        if (!element.is_object()) {
            keySets.push_back(element);
            continue;
        }
        json kept = element;
        const std::string id = keySetIdOf(element);
        storedIds.push_back(id);
        for (const json& entry : listed) {
            // Members the entry does not name, the stored K0 among them, stay; a member given as
            // null is removed, as merge patches define it.
            if (entry.is_object() && keySetIdOf(entry) == id) kept.merge_patch(entry);
        }
        keySets.push_back(std::move(kept));
    }
    for (json& entry : listed) {
        if (entry.is_object() && std::find(storedIds.begin(), storedIds.end(), keySetIdOf(entry)) != storedIds.end()) {
            continue;
        }
        keySets.push_back(std::move(entry));
    }
    // Entries moved out above are null by now and are skipped; those merged into a stored set
    // still hold their K0 copy.
    wipeKeySetTexts(listed);

    // Where the patch replaced the path to the Sig-Net object by something else, normalisation decides.
    json* node = &merged;
    for (const char* key : {"server", "protocols"}) {
        // A null level is accepted because indexing turns it into an object, which creates the
        // missing path.
        if (!node->is_object() && !node->is_null()) return;
        node = &(*node)[key];
    }
    if (!node->is_object() && !node->is_null()) return;
    json& object = (*node)[std::string(protocolSettingsKey(UnifiedDevice::SIGNET))];
    if (!object.is_object()) object = json::object();
    if (auto old = object.find(kKeySets); old != object.end()) wipeKeySetTexts(*old);
    object[kKeySets] = std::move(keySets);
}

// Only complete key sets count on either side, so an id is also reported when its set is still
// listed but has lost both its K0 and its reference. The order is that of the earlier document,
// and an id that occurred twice there is reported twice.
std::vector<std::string> removedSignetKeySetIds(const json& before, const json& after) {
    const auto ids = [](const json& settings) {
        std::vector<std::string> out;
        const json* object = findProtocolSettings(settings, UnifiedDevice::SIGNET);
        if (object == nullptr) return out;
        const auto keySets = object->find(kKeySets);
        if (keySets == object->end() || !keySets->is_array()) return out;
        for (const json& element : *keySets) {
            if (element.is_object() && hasCompleteKeySet(element)) out.push_back(keySetIdOrDefault(element));
        }
        return out;
    };
    const std::vector<std::string> remaining = ids(after);
    std::vector<std::string> removed;
    for (std::string& id : ids(before)) {
        if (std::find(remaining.begin(), remaining.end(), id) == remaining.end()) removed.push_back(std::move(id));
    }
    return removed;
}

}  // namespace ks::settings
