// The credential step of a Sig-Net settings change with its transaction, and the client view of the
// Sig-Net settings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "signet/CredentialTestSupport.h"
#include "signet/SettingsSupport.h"

using nlohmann::json;
using ks::settings::SignetCredentialUpdate;
using Code = ks::signet_credentials::CredentialStatusCode;

namespace {

// Nests the given value at server.protocols.signet.keySets. The value need not be an array: one
// test passes a plain string to get a malformed document.
json documentWithKeySets(const json& keySets) {
    return json{{"server", {{"protocols", {{"signet", {{"keySets", keySets}}}}}}}};
}

// Returns a reference into the document, so writing through it edits the document itself. The
// non-const operator[] would insert any missing level as null, so use it only where the path
// already exists.
json& keySetsIn(json& document) { return document["server"]["protocols"]["signet"]["keySets"]; }

// 64 hex digits decode to 32 bytes, each 0xAA for kHexA and 0xBB for kHexB. The parentheses
// matter: with braces the string would hold just two characters.
const std::string kHexA(64, 'A'), kHexB(64, 'B');

}  // namespace

TEST(SignetCredentialStep, NewRootKeysMoveIntoTheStoreUnderFreshReferences) {
    signet::test::ScriptedCredentialStore store;
    // The third entry is not an object. The step has to pass over it without failing and still
    // handle the two real key sets.
    json next = documentWithKeySets({{{"id", "a"}, {"k0Hex", kHexA}}, {{"id", "b"}, {"k0Hex", kHexB}}, "x"});
    {
        // The inner block ends the update's lifetime before the store is checked again, because an
        // update that ends uncommitted erases what it staged.
        SignetCredentialUpdate update(&store);
        std::string error;
        // An ASSERT rather than an EXPECT, since the lines below index into the staged list and
        // the rewritten key sets.
        ASSERT_TRUE(ks::settings::prepareSignetCredentialUpdate(json::object(), next, &store, update, error)) << error;
        ASSERT_EQ(update.staged.size(), 2u);
        EXPECT_NE(update.staged[0], update.staged[1]);
        const json& keySets = keySetsIn(next);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(keySets[i]["credentialReference"], update.staged[i]);
            EXPECT_FALSE(keySets[i].contains("k0Hex"));
            EXPECT_EQ(store.contents.at(update.staged[i]), std::vector<std::uint8_t>(32, i == 0 ? 0xAA : 0xBB));
        }
        // The previous document is empty, so there is no older reference to retire.
        EXPECT_TRUE(update.obsolete.empty());
        EXPECT_TRUE(update.commit().empty());
    }
    EXPECT_EQ(store.contents.size(), 2u) << "committed: the staged credentials stay";

    // A new K0 for a key set that has one: a fresh reference, the old one obsolete until the commit.
    const json previous = next;
    // Copied as a string, because the next call overwrites this field in the document.
    const std::string old = keySetsIn(next)[0]["credentialReference"];
    // The key set now carries both a reference and a hex key. The hex key wins and replaces the
    // reference.
    keySetsIn(next)[0]["k0Hex"] = kHexB;
    SignetCredentialUpdate update(&store);
    std::string error;
    ASSERT_TRUE(ks::settings::prepareSignetCredentialUpdate(previous, next, &store, update, error)) << error;
    EXPECT_NE(keySetsIn(next)[0]["credentialReference"], old);
    // Only the changed key set retires its reference. The second one appears in both documents
    // with the same reference and so is not listed.
    EXPECT_EQ(update.obsolete, std::vector<std::string>{old});
    EXPECT_TRUE(store.contents.contains(old)) << "erased only by the commit";
    EXPECT_TRUE(update.commit().empty());
    EXPECT_FALSE(store.contents.contains(old));
}

TEST(SignetCredentialStep, WithoutKeySetsEveryPreviousReferenceBecomesObsolete) {
    signet::test::ScriptedCredentialStore store;
    // Four entries give two obsolete references: the repeated ref-1 is listed once and the empty
    // reference is skipped.
    const json previous = documentWithKeySets(
        {{{"credentialReference", "ref-1"}}, {{"credentialReference", "ref-2"}}, {{"credentialReference", "ref-1"}}, {{"credentialReference", ""}}});
    // Three ways to have no key sets: no server object, a signet object without the keySets field,
    // and a keySets value that is not an array. Each pass works on its own copy, as the step takes
    // a document it may rewrite.
    for (json next : {json::object(), json{{"server", {{"protocols", {{"signet", {{"mode", "active"}}}}}}}}, documentWithKeySets("x")}) {
        SignetCredentialUpdate update(&store);
        std::string error;
        EXPECT_TRUE(ks::settings::prepareSignetCredentialUpdate(previous, next, &store, update, error));
        EXPECT_TRUE(update.staged.empty());
        EXPECT_EQ(update.obsolete, (std::vector<std::string>{"ref-1", "ref-2"}));
        EXPECT_TRUE(store.storeCalls.empty());
    }
}

TEST(SignetCredentialStep, CollisionsFailuresAndRollback) {
    signet::test::ScriptedCredentialStore store;
    // Seven collisions, then the eighth reference is used.
    for (int i = 0; i < 7; ++i) store.storeAnswers.push_back({Code::AlreadyExists, {}});
    json next = documentWithKeySets({{{"k0Hex", kHexA}}});
    {
        SignetCredentialUpdate update(&store);
        std::string error;
        ASSERT_TRUE(ks::settings::prepareSignetCredentialUpdate(json::object(), next, &store, update, error)) << error;
        // Seven refused attempts plus the accepted one. The script holds seven answers, so the
        // eighth call gets the store's default, which is success.
        EXPECT_EQ(store.storeCalls.size(), 8u);
        // The store records refused references too, so the last recorded call is the one that was
        // accepted and staged.
        EXPECT_EQ(update.staged, std::vector<std::string>{store.storeCalls.back()});
        update.commit();
    }
    // The answers are handed out one per store call, and the error is the exact text expected
    // back.
    struct Case {
        const char* name;
        std::vector<ks::signet_credentials::CredentialStatus> answers;
        const char* error;
    };
    const Case cases[] = {
        {"eight collisions", std::vector<ks::signet_credentials::CredentialStatus>(8, {Code::AlreadyExists, {}}),
         "Sig-Net credential reference collision limit reached"},
        {"the store fails with its message", {{Code::StorageUnavailable, "Sig-Net credential directory is unavailable"}},
         "Sig-Net credential directory is unavailable"},
        {"the store fails without a message", {{Code::Failed, {}}}, "Sig-Net credential could not be encrypted"},
    };
    for (const Case& c : cases) {
        // Replaces any leftover answers. Once these run out the store accepts, so a ninth attempt
        // after eight collisions, or a retry after another failure, would succeed and break the
        // expectation below.
        store.storeAnswers.assign(c.answers.begin(), c.answers.end());
        json document = documentWithKeySets({{{"k0Hex", kHexA}}});
        SignetCredentialUpdate update(&store);
        std::string error;
        EXPECT_FALSE(ks::settings::prepareSignetCredentialUpdate(json::object(), document, &store, update, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_TRUE(update.staged.empty()) << c.name;
    }

    // The second of two key sets fails: the first keeps its new reference, and ending the update without
    // a commit erases it again.
    store.contents.clear();
    store.storeAnswers.clear();
    // Answers are used in key set order: "a" is stored, then "b" fails.
    store.storeAnswers.push_back({Code::Ok, {}});
    store.storeAnswers.push_back({Code::Failed, "Sig-Net credential encryption failed"});
    json document = documentWithKeySets({{{"id", "a"}, {"k0Hex", kHexA}}, {{"id", "b"}, {"k0Hex", kHexB}}});
    // Declared outside the block so that the reference can still be looked up after the update has
    // ended.
    std::string staged;
    {
        SignetCredentialUpdate update(&store);
        std::string error;
        EXPECT_FALSE(ks::settings::prepareSignetCredentialUpdate(json::object(), document, &store, update, error));
        EXPECT_EQ(error, "Sig-Net credential encryption failed");
        ASSERT_EQ(update.staged.size(), 1u);
        staged = update.staged[0];
        // On failure the document is left half rewritten: "a" has a reference, "b" still has its
        // hex key. Such a document must not be kept, since the rollback erases the credential that
        // "a" points to.
        EXPECT_EQ(keySetsIn(document)[0]["credentialReference"], staged);
        EXPECT_EQ(keySetsIn(document)[1]["k0Hex"], kHexB);
        EXPECT_TRUE(store.contents.contains(staged));
    }
    EXPECT_FALSE(store.contents.contains(staged));

    // No store: a root key is never left in the clear.
    document = documentWithKeySets({{{"k0Hex", kHexA}}});
    SignetCredentialUpdate unbound(nullptr);
    std::string error;
    EXPECT_FALSE(ks::settings::prepareSignetCredentialUpdate(json::object(), document, nullptr, unbound, error));
    EXPECT_EQ(error, "Sig-Net credential store is unavailable");
}

TEST(SignetCredentialStep, CommitReportsOnlyFailedErasures) {
    signet::test::ScriptedCredentialStore store;
    // ref-2 is deliberately not in the store. Its erasure is still attempted, but a credential
    // that is already gone does not count as a failure.
    store.contents["ref-1"] = {1};
    store.contents["ref-3"] = {3};
    store.failingErase.insert("ref-3");
    SignetCredentialUpdate update(&store);
    // Duplicates are dropped and first-seen order is kept, so four calls leave three entries.
    for (const char* reference : {"ref-1", "ref-2", "ref-1", "ref-3"}) update.addObsolete(reference);
    EXPECT_EQ(update.obsolete, (std::vector<std::string>{"ref-1", "ref-2", "ref-3"}));
    update.addStaged("ref-9");
    EXPECT_EQ(update.commit(), std::vector<std::string>{"ref-3"});
    // One failed erasure does not undo the commit; the caller learns of it from the returned list.
    EXPECT_TRUE(update.committed());
    EXPECT_EQ(store.eraseCalls, (std::vector<std::string>{"ref-1", "ref-2", "ref-3"})) << "staged references stay";

    // With no store there is nothing to erase from, and the obsolete reference is not reported as
    // a failure.
    SignetCredentialUpdate unbound(nullptr);
    unbound.addObsolete("ref-1");
    EXPECT_TRUE(unbound.commit().empty());
}

TEST(SignetMetadata, PresenceFlagsAndTimesInPlaceOfKeys) {
    signet::test::ScriptedCredentialStore store;
    // The stored credential has to load as exactly 32 bytes for the key flags to become true.
    store.contents["ref-good"] = std::vector<std::uint8_t>(32, 7);
    json settings = {{"server",
                      {{"protocols",
                        {{"signet",
                          {{"managerTuidHex", "7FF7800000AB"},
                           {"manufacturerCode", 0x17FF7u},
                           {"scopes", {"venue", "local"}},
                           {"scope", "venue"},
                           {"managerSessionId", 9u},
                           {"mode", "active"},
                           {"securityMode", "Open"},
                           {"signedDebugWarningsEnabled", true},
                           {"keySets",
                            {{{"id", "Main"}, {"name", "Main"}, {"credentialReference", "ref-good"}, {"k0SetAt", "2024-01-01T00:00:00Z"},
                              {"citizenKeySetAt", "t2"}},
                             {{"id", "spare"}, {"credentialReference", "ref-missing"}},
                             {{"id", "incomplete"}, {"credentialReference", ""}}}}}}}}}}};
    // Several inputs come out changed: 0x17FF7 is cut to its low 16 bits, 0x7FF7 or 32759; the id
    // "Main" becomes "main"; a missing name becomes "Default"; and the security mode "Open" is
    // reported as "secure". The set with an empty reference is dropped, while "spare" stays with
    // false flags because its credential is not in the store.
    const json metadata = ks::settings::buildSignetMetadata(settings, &store);
    // All three flags follow K0, though no other key is configured. The top-level flags and times
    // match those of the first key set. Object key order does not affect the comparison, but array
    // order does.
    EXPECT_EQ(metadata, json::parse(R"({
        "scope": "venue", "scopes": ["venue", "local"], "managerTuidHex": "7FF7800000AB", "manufacturerCode": 32759,
        "productVariantId": 1, "hasK0": true, "hasManagerGlobalKey": true, "hasCitizenKey": true,
        "k0SetAt": "2024-01-01T00:00:00Z", "managerGlobalKeySetAt": "", "citizenKeySetAt": "t2",
        "signedDebugWarningsEnabled": true, "securityMode": "secure",
        "keySets": [
          {"id": "main", "name": "Main", "hasK0": true, "hasManagerGlobalKey": true, "hasCitizenKey": true,
           "k0SetAt": "2024-01-01T00:00:00Z", "managerGlobalKeySetAt": "", "citizenKeySetAt": "t2"},
          {"id": "spare", "name": "Default", "hasK0": false, "hasManagerGlobalKey": false, "hasCitizenKey": false,
           "k0SetAt": "", "managerGlobalKeySetAt": "", "citizenKeySetAt": ""}]})"));
    // Searching the serialized text finds a leak at any depth, as a key or as a value.
    const std::string text = metadata.dump();
    for (const char* hidden : {"ref-good", "credentialReference", "managerSessionId"}) {
        EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
    }
    EXPECT_FALSE(metadata.contains("mode"));

    // Without a store only a hex K0 counts; a 31-byte load does not count.
    EXPECT_FALSE(ks::settings::buildSignetMetadata(settings, nullptr)["hasK0"]);
    // Makes loads return 31 bytes while the stored entry stays at 32, so the length check alone
    // turns the flag off.
    store.loadSize = 31;
    EXPECT_FALSE(ks::settings::buildSignetMetadata(settings, &store)["keySets"][0]["hasK0"]);
    // Index 1 is "spare", whose reference leads nowhere, so only the hex key can turn its flag on.
    // It keeps index 1 in the output because the dropped set comes after it.
    settings["server"]["protocols"]["signet"]["keySets"][1]["k0Hex"] = std::string(64, 'a');
    EXPECT_TRUE(ks::settings::buildSignetMetadata(settings, nullptr)["keySets"][1]["hasK0"]);
    EXPECT_EQ(ks::settings::buildSignetMetadata(settings, nullptr).dump().find(std::string(64, 'a')), std::string::npos);

    // Only an incomplete set: no entries, no flags, empty times.
    settings["server"]["protocols"]["signet"]["keySets"] = {{{"id", "x"}, {"credentialReference", ""}}};
    // The result is const, and reading an absent key through a const operator[] is undefined, so
    // the checks below rely on each flag and time being present even with no key sets.
    const json empty = ks::settings::buildSignetMetadata(settings, &store);
    EXPECT_EQ(empty["keySets"], json::array());
    for (const char* flag : {"hasK0", "hasManagerGlobalKey", "hasCitizenKey"}) EXPECT_EQ(empty[flag], false) << flag;
    for (const char* time : {"k0SetAt", "managerGlobalKeySetAt", "citizenKeySetAt"}) EXPECT_EQ(empty[time], "") << time;

    // No Sig-Net object at all.
    EXPECT_EQ(ks::settings::buildSignetMetadata(json::object(), &store), json::parse(R"({
        "scope": "local", "scopes": ["local"], "managerTuidHex": "", "manufacturerCode": 0, "productVariantId": 1,
        "keySets": [], "hasK0": false, "hasManagerGlobalKey": false, "hasCitizenKey": false, "k0SetAt": "",
        "managerGlobalKeySetAt": "", "citizenKeySetAt": "", "signedDebugWarningsEnabled": false, "securityMode": "secure"})"));
}
