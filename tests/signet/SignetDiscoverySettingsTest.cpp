// The discovery configuration built from the stored Sig-Net settings and the credential store, and the
// typed field readers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "signet/CredentialTestSupport.h"
#include "signet/SettingsSupport.h"
#include "signet/SignetDiscoveryConfig.h"
#include "signet/SignetTestSupport.h"

using nlohmann::json;

namespace {

// Wraps the object at server.protocols.signet, the path under which the field readers and the
// configuration builder look for it.
json discoverySettings(const json& signet) { return json{{"server", {{"protocols", {{"signet", signet}}}}}}; }

// The digits come out in lower case, so the result compares directly with the hex test vectors.
std::string keyHex(const signet::SecretKey32& key) { return signet::test::to_hex(key.bytes()); }

}  // namespace

// A value of the wrong type or out of range must give the caller's default. The default 99 differs
// from the stored numbers, so a fallback can't pass for a successful read.
TEST(SignetFieldReaders, TypedReadsNeverCutOrThrow) {
    // The JSON library keeps 7u as an unsigned and 7 as a signed integer, and 7.0 as a float. The
    // first two must read as 7. The float falls back even though its value is whole.
    const json settings = discoverySettings({{"unsigned", 7u},
                                             {"signed", 7},
                                             {"negative", -1},
                                             {"max", 4294967295u},
                                             {"above", 4294967296u},
                                             {"fraction", 7.0},
                                             {"text", "7"},
                                             {"flag", true}});
    struct Case {
        const char* key;
        std::uint32_t expected;
    };
    // 4294967295 is the largest 32-bit value and is read as it is. 4294967296 is one more: cutting
    // it to 32 bits would give 0, so the expected 99 shows that the range is checked first.
    for (const Case& c : {Case{"unsigned", 7}, Case{"signed", 7}, Case{"negative", 99}, Case{"max", 4294967295u},
                          Case{"above", 99}, Case{"fraction", 99}, Case{"text", 99}, Case{"flag", 99}, Case{"missing", 99}}) {
        EXPECT_EQ(ks::settings::extractProtocolUintField(settings, UnifiedDevice::SIGNET, c.key, 99), c.expected) << c.key;
    }
    // The field exists only below the Sig-Net object, so the same name asked for under another
    // protocol gives the default.
    EXPECT_EQ(ks::settings::extractProtocolUintField(settings, UnifiedDevice::RDM, "unsigned", 99), 99u);
    // The root is a string here, not an object. The reader has to check each level before it
    // descends, because indexing a string by key throws in the JSON library.
    EXPECT_EQ(ks::settings::extractProtocolUintField(json("x"), UnifiedDevice::SIGNET, "unsigned", 99), 99u);
    EXPECT_EQ(ks::settings::extractProtocolStringField(settings, UnifiedDevice::SIGNET, "text", "d"), "7");
    EXPECT_EQ(ks::settings::extractProtocolStringField(settings, UnifiedDevice::SIGNET, "unsigned", "d"), "d");
    EXPECT_EQ(ks::settings::extractProtocolBoolField(settings, UnifiedDevice::SIGNET, "flag", false), true);
    EXPECT_EQ(ks::settings::extractProtocolBoolField(settings, UnifiedDevice::SIGNET, "text", false), false);
}

// Open mode runs without a key set (with the "Open" set); secure mode needs one.
TEST(SignetDiscoveryConfiguration, OpenModeCanRunWithoutKeySets) {
    const json open = discoverySettings({{"managerTuidHex", "7FF7800000AB"}, {"securityMode", "open"}});
    const json secure = discoverySettings({{"managerTuidHex", "7FF7800000AB"}, {"securityMode", "secure"}});
    EXPECT_TRUE(ks::settings::signetDiscoveryCanRun(open, nullptr));
    EXPECT_FALSE(ks::settings::signetDiscoveryCanRun(secure, nullptr));
    EXPECT_FALSE(ks::settings::signetDiscoveryCanRun(json::object(), nullptr)) << "no manager TUID";
}

TEST(SignetDiscoveryConfiguration, IdentityScopesAndModeFromTheSettings) {
    // No configuration is built without a complete manager TUID. The document is empty here, and
    // the next check gives 11 hex digits where 12 are needed for six bytes.
    EXPECT_EQ(ks::settings::extractSignetDiscoveryConfig(json::object(), nullptr), nullptr);
    EXPECT_EQ(ks::settings::extractSignetDiscoveryConfig(discoverySettings({{"managerTuidHex", "7FF7800000A"}}), nullptr), nullptr);

    // The TUID is accepted in lower case. "bad scope" is dropped for its space without failing the
    // build, which leaves venue and local, and the first one left becomes the primary scope.
    const auto config = ks::settings::extractSignetDiscoveryConfig(
        discoverySettings({{"managerTuidHex", "7ff7800000ab"},
                           {"scopes", {"venue", "bad scope", "local"}},
                           {"managerSessionId", 0},  // held signed, as a document built in memory holds it
                           {"manufacturerCode", 0x17FF7u},
                           {"securityMode", "open"},
                           {"signedDebugWarningsEnabled", true}}),
        nullptr);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->managerTuid, (signet::Tuid{0x7F, 0xF7, 0x80, 0x00, 0x00, 0xAB}));
    EXPECT_EQ(config->managerSessionId, 0u) << "a signed 0 reads as 0, not as the default";
    // 0x17FF7 needs 17 bits and the expected value equals its low 16 bits, so an oversized code
    // does not stop the build.
    EXPECT_EQ(config->manufacturerCode, 0x7FF7);
    EXPECT_EQ(config->productVariantId, 1);
    EXPECT_EQ(config->scopes, (std::vector<std::string>{"venue", "local"}));
    EXPECT_EQ(config->scope, "venue");
    EXPECT_EQ(config->securityMode, 1);
    EXPECT_TRUE(config->signedDebugWarningsEnabled);
    EXPECT_TRUE(config->keySets.empty());
    // Without key sets the top-level K0 keeps the value of a default-constructed key, so callers
    // must look at keySets before they use it.
    EXPECT_EQ(config->k0, signet::SecretKey32());
    EXPECT_FALSE(ks::settings::hasSignetDiscoveryKeys(discoverySettings({{"managerTuidHex", "7FF7800000AB"}}), nullptr));

    // With the TUID alone the session id is 1, unlike the stored 0 above. The security mode is 0,
    // where "open" gave 1, and the scope list is not left empty.
    const auto defaults = ks::settings::extractSignetDiscoveryConfig(discoverySettings({{"managerTuidHex", "7FF7800000AB"}}), nullptr);
    ASSERT_NE(defaults, nullptr);
    EXPECT_EQ(defaults->managerSessionId, 1u);
    EXPECT_EQ(defaults->securityMode, 0);
    EXPECT_EQ(defaults->scopes, std::vector<std::string>{"local"});
}

// Of the five list entries two survive. "lost" names a credential the store doesn't hold,
// "nothing" has neither a reference nor a K0, and the last entry is no object.
TEST(SignetDiscoveryConfiguration, KeySetsCarryTheVectorsDerivedKeys) {
    signet::test::ScriptedCredentialStore store;
    store.contents["ref-vector"] = signet::test::hex(signet::test::kVectorK0Hex);
    const json settings = discoverySettings(
        {{"managerTuidHex", "7FF7800000AB"},
         {"keySets",
          {{{"id", "Main"}, {"credentialReference", "ref-vector"}},
           {{"id", "hex"}, {"name", "Hex"}, {"k0Hex", signet::test::kVectorK0Hex}},
           {{"id", "lost"}, {"credentialReference", "ref-missing"}},
           {{"id", "nothing"}},
           "not an object"}}});
    const auto config = ks::settings::extractSignetDiscoveryConfig(settings, &store);
    ASSERT_NE(config, nullptr);
    ASSERT_EQ(config->keySets.size(), 2u);
    // The id "Main" is lower-cased, and as the set has no name it takes that id as its name. A
    // given name such as "Hex" keeps its case.
    EXPECT_EQ(config->keySets[0].id, "main");
    EXPECT_EQ(config->keySets[0].name, "main");
    EXPECT_EQ(config->keySets[1].name, "Hex");
    // One set loads its K0 from the store and the other carries it inline. Both hold the same K0,
    // so the derived keys must agree whatever the source.
    for (const NXSignetDiscoveryKeySet& keySet : config->keySets) {
        EXPECT_EQ(keyHex(keySet.k0), signet::test::kVectorK0Hex);
        EXPECT_EQ(keyHex(keySet.managerGlobalKey), signet::test::kVectorManagerGlobalHex);
        EXPECT_EQ(keyHex(keySet.citizenKey), signet::test::kVectorCitizenHex);
    }
    EXPECT_EQ(keyHex(config->k0), signet::test::kVectorK0Hex);
    EXPECT_EQ(keyHex(config->managerGlobalKey), signet::test::kVectorManagerGlobalHex);
    EXPECT_EQ(keyHex(config->citizenKey), signet::test::kVectorCitizenHex);
    EXPECT_TRUE(ks::settings::hasSignetDiscoveryKeys(settings, &store));
    using Unusable = std::vector<std::pair<std::string, std::string>>;
    // Only sets with a credential reference are reported. "nothing" is left out of the
    // configuration but does not appear here.
    EXPECT_EQ(ks::settings::unusableSignetKeySets(settings, &store), (Unusable{{"lost", "Sig-Net credential is missing"}}));
    // Without a store even "main" can't be loaded, while the inline set needs no store and stays
    // usable.
    EXPECT_EQ(ks::settings::unusableSignetKeySets(settings, nullptr),
              (Unusable{{"main", "Sig-Net credential store is unavailable"}, {"lost", "Sig-Net credential store is unavailable"}}));

    // Nothing is cached: every build loads again. Without a store, or with a 31-byte load, a referenced
    // set is left out.
    const int loads = store.loads;
    ks::settings::extractSignetDiscoveryConfig(settings, &store);
    // Two of the entries have a reference, ref-vector and ref-missing, so one build costs two
    // loads, and the failed one counts too.
    EXPECT_EQ(store.loads, loads + 2);
    EXPECT_EQ(ks::settings::extractSignetDiscoveryConfig(settings, nullptr)->keySets.size(), 1u);
    // The short load size stays set to the end of the test, so the last checks with the store also
    // get a key that can't be used.
    store.loadSize = 31;
    EXPECT_EQ(ks::settings::extractSignetDiscoveryConfig(settings, &store)->keySets.size(), 1u);
    const json referencedOnly = discoverySettings(
        {{"managerTuidHex", "7FF7800000AB"}, {"keySets", {{{"credentialReference", "ref-vector"}}}}});
    EXPECT_FALSE(ks::settings::hasSignetDiscoveryKeys(referencedOnly, &store));
    EXPECT_FALSE(ks::settings::hasSignetDiscoveryKeys(referencedOnly, nullptr));
}
