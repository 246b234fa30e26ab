// Normalisation of the Sig-Net object of the settings document and its start-up pass.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "signet/CredentialTestSupport.h"
#include "signet/SettingsSupport.h"

using nlohmann::json;

namespace {

// A settings document holding `signet` as its Sig-Net object.
json settingsWith(const json& signet) { return json{{"server", {{"protocols", {{"signet", signet}}}}}}; }

// Returns a reference into the document, so the caller must keep the document alive. Indexing
// creates missing members and therefore changes a document that lacks the path.
json& signetOf(json& settings) { return settings["server"]["protocols"]["signet"]; }

// The normalised Sig-Net object of `signet`, or the error text.
json normalizedSignet(const json& signet) {
    json settings = settingsWith(signet);
    ks::settings::normalizeSignetDiscoverySettings(settings);
    return signetOf(settings);
}

// Returns the text of the error, or "normalised" when nothing was thrown, so a case that wrongly
// succeeds shows up as a readable mismatch. JSON library errors do not derive from
// std::runtime_error and pass through.
std::string normalizationError(const json& signet) {
    json settings = settingsWith(signet);
    try {
        ks::settings::normalizeSignetDiscoverySettings(settings);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "normalised";
}

// Manufacturer 7FF7 followed by a device id with its high bit set, so normalisation keeps it.
const std::string kValidTuid = "7FF7800000AB";

}  // namespace

TEST(SignetSettingsNormalization, EmptyDocumentGetsAnIdentityAndIsThenStable) {
    json settings = json::object();
    // The result tells whether the document was changed. The second pass below must return false,
    // or each start would store the settings again.
    EXPECT_TRUE(ks::settings::normalizeSignetDiscoverySettings(settings));
    json& signet = signetOf(settings);
    const std::string tuid = signet["managerTuidHex"];
    ASSERT_EQ(tuid.size(), 12u);
    EXPECT_EQ(tuid.substr(0, 4), "7FF7");
    // The fifth digit is the first of the device id. A value from 8 to F means that the high bit
    // of the id is set.
    EXPECT_NE(std::string("89ABCDEF").find(tuid[4]), std::string::npos) << tuid;
    EXPECT_EQ(tuid.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(signet["manufacturerCode"], 0x7FF7);
    EXPECT_EQ(signet["productVariantId"], 1);
    EXPECT_EQ(signet["securityMode"], "secure");
    EXPECT_EQ(signet["scopes"], json({"local"}));
    EXPECT_EQ(signet["scope"], "local");
    // A reset session id is written unsigned, so it reads the same before and after storing.
    EXPECT_TRUE(signet["managerSessionId"].is_number_unsigned());
    EXPECT_EQ(signet["managerSessionId"], 0);
    // The default passed is 1, so reading 0 proves that the stored value was found and accepted.
    EXPECT_EQ(ks::settings::extractProtocolUintField(settings, UnifiedDevice::SIGNET, "managerSessionId", 1), 0u);

    const json before = settings;
    EXPECT_FALSE(ks::settings::normalizeSignetDiscoverySettings(settings));
    EXPECT_EQ(settings, before);
    // Other protocols and members are left alone; a non-object Sig-Net value becomes an object.
    json other = {{"client", {{"a", 1}}}, {"server", {{"protocols", {{"rdm", {{"mode", "passive"}}}, {"signet", "x"}}}}}};
    ks::settings::normalizeSignetDiscoverySettings(other);
    EXPECT_EQ(other["client"], json({{"a", 1}}));
    EXPECT_EQ(other["server"]["protocols"]["rdm"], json({{"mode", "passive"}}));
    EXPECT_TRUE(other["server"]["protocols"]["signet"].is_object());
}

// A TUID is kept only with manufacturer 7FF7, a device id whose high bit is set, and an id below
// the excluded top end. Otherwise a new one is generated, without an error.
TEST(SignetSettingsNormalization, ManagerTuidIsKeptOnlyWhenItIsOurs) {
    struct Case {
        json stored;
        const char* kept;  // null: replaced by a new one
    };
    // 7FF7FFFFFFEF is the last value shown to be kept, and 7FF7FFFFFFF0, one higher, is already
    // replaced. Lower case is accepted but stored in upper case. Eleven digits, a "G" or a number
    // instead of text lead to a new TUID.
    const Case cases[] = {
        {"7ff7800000ab", "7FF7800000AB"},
        {"7FF7FFFFFFEF", "7FF7FFFFFFEF"},
        {"7FF7FFFFFFF0", nullptr},
        {"7FF7FFFFFFFF", nullptr},
        {"7FF77FFFFFFF", nullptr},  // high bit of the device id clear
        {"12347FFFFFFF", nullptr},  // another manufacturer
        {"7FF7800000A", nullptr},
        {"7FF7800000AG", nullptr},
        {12345, nullptr},
    };
    for (const Case& c : cases) {
        const std::string tuid = normalizedSignet({{"managerTuidHex", c.stored}})["managerTuidHex"];
        if (c.kept != nullptr) {
            EXPECT_EQ(tuid, c.kept) << c.stored;
        } else {
            // A stored number has no text to compare with, so for that case the prefix is what
            // counts.
            const std::string stored = c.stored.is_string() ? c.stored.get<std::string>() : std::string();
            EXPECT_TRUE(tuid.starts_with("7FF7") && tuid != stored) << c.stored << " -> " << tuid;
        }
    }
    // These two members are fixed and not configurable: a stored 1 and 9 are overwritten with
    // 0x7FF7 and 1.
    json fixed = normalizedSignet({{"managerTuidHex", kValidTuid}, {"manufacturerCode", 1}, {"productVariantId", 9}});
    EXPECT_EQ(fixed["manufacturerCode"], 0x7FF7);
    EXPECT_EQ(fixed["productVariantId"], 1);
}

TEST(SignetSettingsNormalization, SessionIdAndSecurityMode) {
    struct Case {
        json stored;
        std::uint64_t expected;
    };
    // Whole numbers from 0 to 4294967295 are kept, whether held signed or unsigned. 4294967296,
    // -1, 1.5, text and null all become 0 and raise no error.
    const Case sessions[] = {
        {41u, 41}, {json(std::int64_t{5}), 5}, {4294967295u, 4294967295u}, {4294967296u, 0}, {-1, 0},
        {1.5, 0},  {"7", 0},                   {nullptr, 0},
    };
    for (const Case& c : sessions) {
        const json session = normalizedSignet({{"managerSessionId", c.stored}})["managerSessionId"];
        // The type needs its own check, because the JSON library treats a signed 5 and an unsigned
        // 5 as equal.
        EXPECT_TRUE(session.is_number_unsigned()) << c.stored;
        EXPECT_EQ(session.get<std::uint64_t>(), c.expected) << c.stored;
    }
    EXPECT_EQ(normalizedSignet({{"securityMode", "open"}})["securityMode"], "open");
    // Unlike a bad session id, a bad mode is an error and not reset, and the match is
    // case-sensitive. Even null is refused, although a missing member becomes "secure".
    for (const json& bad : {json("Secure"), json("OPEN"), json(1), json(nullptr)}) {
        EXPECT_EQ(normalizationError({{"securityMode", bad}}), "Sig-Net security mode must be secure or open") << bad;
    }
}

TEST(SignetSettingsNormalization, Scopes) {
    struct Case {
        const char* name;
        json signet;
        json scopes;
        const char* scope;
    };
    // Must outlive the cases below, since one of them keeps a pointer from its c_str().
    const std::string thirtyTwo(32, 's');
    // In the first case the second "stage", the text with spaces and the number 7 are dropped, and
    // the new scope "b" is appended, which gives stage, a, b. The order of the list matters,
    // because its first entry becomes the primary scope.
    const Case cases[] = {
        {"duplicates, invalid entries and a new scope",
         {{"scopes", {"stage", "stage", "front of house", 7, "a"}}, {"scope", "b"}}, {"stage", "a", "b"}, "stage"},
        {"a new scope goes last; the primary stays", {{"scopes", {"local"}}, {"scope", "venue"}}, {"local", "venue"}, "local"},
        {"deleting the current scope while it is still sent", {{"scopes", {"local", "venue"}}, {"scope", "local"}, {"deleteScope", "local"}},
         {"venue", "local"}, "venue"},
        {"deleting the only scope", {{"scopes", {"venue"}}, {"deleteScope", "venue"}}, {"local"}, "local"},
        {"an invalid deleteScope is dropped", {{"scopes", {"venue"}}, {"deleteScope", 5}}, {"venue"}, "venue"},
        {"a scope that is not text is ignored", {{"scope", 5}}, {"local"}, "local"},
        {"32 characters", {{"scope", thirtyTwo}}, {thirtyTwo}, thirtyTwo.c_str()},
    };
    // Deletion comes before the sent scope is added: from local and venue, deleting "local" leaves
    // venue, and the scope "local" is then appended, which makes venue the primary. If the list
    // ends up empty, it becomes "local" again.
    for (const Case& c : cases) {
        json signet = normalizedSignet(c.signet);
        EXPECT_EQ(signet["scopes"], c.scopes) << c.name;
        EXPECT_EQ(signet["scope"], c.scope) << c.name;
        EXPECT_FALSE(signet.contains("deleteScope")) << c.name;
    }
    // Text that breaks the rule is an error as the scope member, though the same text inside the
    // list is dropped silently. 33 characters is one more than the limit.
    for (const std::string& bad : {std::string("front of house"), std::string(33, 's'), std::string()}) {
        EXPECT_EQ(normalizationError({{"scope", bad}}), "Sig-Net scope must be 1-32 URI-safe characters") << bad;
    }
}

TEST(SignetSettingsNormalization, RootKeysGivenAtTopLevelBecomeKeySets) {
    const std::string lower(64, 'a'), upper(64, 'A');
    // A K0 at top level is moved into a key set and turned to upper case, so it no longer stands
    // beside the list.
    json signet = normalizedSignet({{"k0Hex", lower}});
    EXPECT_EQ(signet["keySets"], json::parse(R"([{"id": "default", "name": "Default", "k0Hex": ")" + upper + R"("}])"));
    EXPECT_FALSE(signet.contains("k0Hex"));

    // The id keeps letters, digits and hyphens, lower-cased; the name is "Default" without a given one.
    signet = normalizedSignet({{"k0Hex", lower}, {"id", "  Main-Stage 2! "}, {"k0SetAt", "2024-01-02T03:04:05Z"}});
    // From "  Main-Stage 2! " the spaces and the exclamation mark are removed and the rest is
    // lower-cased, which gives main-stage2.
    EXPECT_EQ(signet["keySets"][0]["id"], "main-stage2");
    EXPECT_EQ(signet["keySets"][0]["name"], "Default");
    EXPECT_EQ(signet["keySets"][0]["k0SetAt"], "2024-01-02T03:04:05Z");
    // These members describe the new set, so they move with the key and must not stay behind at
    // top level.
    for (const char* key : {"id", "name", "k0SetAt"}) EXPECT_FALSE(signet.contains(key)) << key;
    // "!!!" has no usable character, so the id falls back to "default", while the given name is
    // kept.
    EXPECT_EQ(normalizedSignet({{"k0Hex", lower}, {"id", "!!!"}, {"name", "Main"}})["keySets"][0],
              json({{"id", "default"}, {"name", "Main"}, {"k0Hex", upper}}));

    // A second K0 for the id replaces it and keeps the other members (the reference until the credential step).
    const std::string other(64, 'b');
    signet = normalizedSignet({{"k0Hex", other},
                               {"id", "stage"},
                               {"keySets", {{{"id", "stage"}, {"name", "Stage"}, {"credentialReference", "ref-1"}}}}});
    // The request gives no name, so the set's name changes from "Stage" to "Default". The
    // reference stays beside the new K0, and the id still occurs only once.
    EXPECT_EQ(signet["keySets"],
              json::parse(R"([{"id": "stage", "name": "Default", "credentialReference": "ref-1", "k0Hex": ")" +
                          std::string(64, 'B') + R"("}])"));

    // The passphrase wins over a hex K0 given with it.
    signet = normalizedSignet({{"k0Passphrase", signet::test::kVectorPassphrase}, {"k0Hex", lower}});
    std::string vector = signet::test::kVectorK0Hex;
    // The vector is written in lower case but stored keys are in upper case. The cast to unsigned
    // char is needed because toupper is undefined for negative values.
    for (char& c : vector) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(signet["keySets"][0]["k0Hex"], vector);
    EXPECT_FALSE(signet.contains("k0Passphrase"));

    struct Failure {
        json signet;
        const char* message;
    };
    // A K0 needs exactly 64 hex digits: 63 are too few, and 63 plus a "g" have the right length
    // but a wrong character. "Short1!" has 7 characters, so the passphrase check stops at the
    // length.
    const Failure failures[] = {
        {{{"k0Hex", std::string(63, 'a')}}, "Sig-Net K0 must be 64 hex characters"},
        {{{"k0Hex", std::string(63, 'a') + "g"}}, "Sig-Net K0 must be 64 hex characters"},
        {{{"k0Hex", 5}}, "Sig-Net K0 must be 64 hex characters"},
        {{{"k0Passphrase", 5}}, "Sig-Net K0 passphrase must be text"},
        {{{"k0Passphrase", "Short1!"}}, "Sig-Net K0 passphrase invalid: Passphrase must be at least 10 characters"},
    };
    for (const Failure& f : failures) EXPECT_EQ(normalizationError(f.signet), f.message) << f.signet;
}

// An entry of the list needs a non-empty credential reference or a valid K0 to be kept. Incomplete
// entries are dropped without an error.
TEST(SignetSettingsNormalization, KeySetListKeepsCompleteSetsOnly) {
    const std::string k0(64, 'c');
    const json keySets = json::parse(R"([
        {"id": "Default", "credentialReference": "ref-a", "name": ""},
        {"credentialReference": "ref-b", "name": "Kept"},
        {"id": "Stage", "credentialReference": "ref-c", "k0Hex": "short", "extra": 1},
        {"id": "empty", "credentialReference": ""},
        {"id": "hex", "k0Hex": ")" + k0 + R"("},
        "not an object", 7
    ])");
    json signet = normalizedSignet({{"keySets", keySets}});
    // Four of the seven entries remain. The third loses its unusable K0 but stays because of its
    // reference, and keeps its unknown member "extra". Two sets end up with the id "default" and
    // are not merged. A missing or empty name becomes "Default" for that id and the id itself for
    // the others.
    EXPECT_EQ(signet["keySets"], json::parse(R"([
        {"id": "default", "credentialReference": "ref-a", "name": "Default"},
        {"id": "default", "credentialReference": "ref-b", "name": "Kept"},
        {"id": "stage", "credentialReference": "ref-c", "name": "stage", "extra": 1},
        {"id": "hex", "name": "hex", "k0Hex": ")" + std::string(64, 'C') + R"("}
    ])"));
    // A list that is no array is replaced by an empty one, so later code can iterate over it.
    EXPECT_EQ(normalizedSignet({{"keySets", "x"}})["keySets"], json::array());

    // deleteKeySetId "Default" removes the sets whose id is "default" or missing.
    json deleted = normalizedSignet({{"keySets", keySets}, {"deleteKeySetId", "Default"}});
    // Both sets with the id "default" go, the one given as "Default" and the one without an id, so
    // stage and hex remain.
    ASSERT_EQ(deleted["keySets"].size(), 2u);
    EXPECT_EQ(deleted["keySets"][0]["id"], "stage");
    EXPECT_FALSE(deleted.contains("deleteKeySetId"));

    // Internal and request-only keys never stay at top level.
    json cleaned = normalizedSignet({{"credentialReference", "x"}, {"managerGlobalKeyHex", k0}, {"citizenKeyHex", k0},
                                           {"managerGlobalKeySetAt", "t"}, {"citizenKeySetAt", "t"}, {"mode", "passive"},
                                           {"signedDebugWarningsEnabled", true}});
    for (const char* key : {"credentialReference", "managerGlobalKeyHex", "citizenKeyHex", "managerGlobalKeySetAt", "citizenKeySetAt"}) {
        EXPECT_FALSE(cleaned.contains(key)) << key;
    }
    // Members that are not request-only, such as the mode, must survive the clean-up.
    EXPECT_EQ(cleaned["mode"], "passive");
    EXPECT_EQ(cleaned["signedDebugWarningsEnabled"], true);

    // An id or K0 that is not text in a complete set is the JSON library's type error.
    json settings = settingsWith({{"keySets", {{{"id", 5}, {"credentialReference", "r"}}}}});
    // Called directly and not through normalizationError, whose handler doesn't catch this type.
    EXPECT_THROW(ks::settings::normalizeSignetDiscoverySettings(settings), json::type_error);
    // A K0 given as a number throws here, while the text "short" above was dropped quietly. So the
    // type of a member matters more than its content.
    settings = settingsWith({{"keySets", {{{"k0Hex", 5}, {"credentialReference", "r"}}}}});
    EXPECT_THROW(ks::settings::normalizeSignetDiscoverySettings(settings), json::type_error);
}

// The start-up pass does not throw on settings it can't normalise: it resets the Sig-Net object to
// defaults and hands back the reason.
TEST(SignetSettingsStartup, SecureStartsAdvanceTheSessionAndFailuresResetToPassiveDefaults) {
    struct Case {
        const char* name;
        json signet;
        std::uint64_t session;
        const char* reason;  // empty: no reset
    };
    // A secure start advances the session id from 41 to 42, while open mode leaves it at 41.
    // 4294967295 has no successor in 32 bits, so it leads to a reset instead of wrapping to 0.
    // After a reset the id is 1.
    const Case cases[] = {
        {"secure", {{"managerTuidHex", kValidTuid}, {"managerSessionId", 41u}}, 42, ""},
        {"open", {{"managerTuidHex", kValidTuid}, {"managerSessionId", 41u}, {"securityMode", "open"}}, 41, ""},
        {"exhausted", {{"managerTuidHex", kValidTuid}, {"managerSessionId", 4294967295u}}, 1,
         "Sig-Net manager session ID is exhausted"},
        {"invalid security mode", {{"managerTuidHex", kValidTuid}, {"securityMode", "closed"}}, 1,
         "Sig-Net security mode must be secure or open"},
        {"type error", {{"managerTuidHex", kValidTuid}, {"keySets", {{{"id", 1}, {"credentialReference", "r"}}}}}, 1,
         "[json.exception.type_error.302] type must be string, but is number"},
    };
    for (const Case& c : cases) {
        json settings = settingsWith(c.signet);
        // A fresh string for each case, so a reason can't carry over from the case before.
        std::string reason;
        // True for the open case as well, because its object still lacks members such as the
        // scopes, and normalisation fills them in.
        EXPECT_TRUE(ks::settings::normalizeSignetSettingsAtStartup(settings, &reason)) << c.name;
        EXPECT_EQ(reason, c.reason) << c.name;
        json& signet = signetOf(settings);
        EXPECT_EQ(signet["managerSessionId"], c.session) << c.name;
        if (*c.reason != '\0') {
            EXPECT_EQ(signet["mode"], "passive") << c.name;
            EXPECT_EQ(signet["keySets"], json::array()) << c.name;
            EXPECT_EQ(signet["securityMode"], "secure") << c.name;
            EXPECT_EQ(signet["scopes"], json({"local"})) << c.name;
            // The reset also replaces a manager TUID that was valid, so the manager comes back
            // with a new identity and not with an old one whose session count has started again.
            EXPECT_NE(signet["managerTuidHex"], kValidTuid) << c.name;
        } else {
            EXPECT_EQ(signet["managerTuidHex"], kValidTuid) << c.name;
        }
    }
    // An open-mode object that is already normal is left as it is: nothing to store.
    json settings = settingsWith({{"managerTuidHex", kValidTuid}, {"securityMode", "open"}});
    // Normalised beforehand, so the start-up pass finds no missing member. Open mode is needed for
    // this check, as a secure start would change the session id.
    ks::settings::normalizeSignetDiscoverySettings(settings);
    const json normal = settings;
    EXPECT_FALSE(ks::settings::normalizeSignetSettingsAtStartup(settings));
    EXPECT_EQ(settings, normal);
}
