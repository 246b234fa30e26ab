/*
 * Exercises the settings patch from the request to the stored document and on to the running
 * managers. A patch is merged into the stored document, the result is checked, then saved, and
 * then applied as protocol modes, polling interval and Sig-Net configuration; a refusal must leave
 * the store and the managers as they were. The tests seed the store directly with settings.save(),
 * which bypasses the checks of a patch, and then compare stored() with what the fake managers
 * recorded. Further tests cover key material, which belongs in the credential store and not in the
 * database, and patches that race with other writers.
 */
#include "ServerApiNXTestSupport.h"

TEST_F(ServerApiTest, MergePatchFollowsRfc7396) {
    // RFC 7396 Appendix A, each below a member no reader checks ("client" must stay an object).
    const char* vectors[][3] = {
        {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
        {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
        {R"({"a":"b"})", R"({"a":null})", R"({})"},
        {R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
        {R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
        {R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})"},
        {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
        {R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
        {R"(["a","b"])", R"(["c","d"])", R"(["c","d"])"},
        {R"({"a":"b"})", R"(["c"])", R"(["c"])"},
        {R"({"a":"foo"})", "null", "null"},
        {R"({"a":"foo"})", R"("bar")", R"("bar")"},
        {R"({"e":null})", R"({"a":1})", R"({"e":null,"a":1})"},
        {R"([1,2])", R"({"a":"b","c":null})", R"({"a":"b"})"},
        {R"({})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
    };
    for (const auto& vector : vectors) {
        // Saving the whole document first makes the rows independent of one another. The patch
        // below then wraps its value in the same member, so the merge happens one level down.
        ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings, json{{"vectors", json::parse(vector[0])}}));
        ASSERT_EQ(patch(json{{"vectors", json::parse(vector[1])}}), "Settings saved");
        const json expected = json::parse(vector[2]);
        const json document = stored();
        // A null patch removes the member that holds it, so the expected null shows up as an
        // absent "vectors" and not as a stored null.
        if (expected.is_null()) {
            EXPECT_FALSE(document.contains("vectors")) << vector[1];
        } else {
            EXPECT_EQ(document["vectors"], expected) << vector[0] << " + " << vector[1];
        }
    }
}

TEST_F(ServerApiTest, PatchDropsPanEnabledAndAppliesProtocolModes) {
    ASSERT_EQ(patch(json{{"client", {{"panEnabled", true}, {"hideController", false}}},
                         {"server", {{"protocols", {{"artnet", {{"mode", "passive"}}}, {"kaldor", {{"enabled", false}}}}}}}}),
              "Settings saved");
    EXPECT_EQ(stored()["client"], json({{"hideController", false}}));
    using P = UnifiedDevice::Protocol;
    // All five protocols are set, in this order, including the three that the patch does not name.
    // "enabled": false on Kaldor comes out as Disabled, and Sig-Net runs Passive because no key
    // set exists.
    const std::vector<std::pair<P, ::ProtocolMode>> expected = {{P::ARTNET, ::ProtocolMode::Passive},
                                                              {P::RDM, ::ProtocolMode::Active},
                                                              {P::LLRP, ::ProtocolMode::Active},
                                                              {P::KALDOR, ::ProtocolMode::Disabled},
                                                              {P::SIGNET, ::ProtocolMode::Passive}};
    EXPECT_EQ(managers.modeChanges, expected);
    EXPECT_EQ(api->clientSettingsGet(), json({{"hideController", false}}));

    // Cleared so that the last entry can only come from the second patch.
    managers.modeChanges.clear();
    patch(json{{"server", {{"protocols", {{"signet", {{"mode", "disabled"}}}}}}}});
    EXPECT_EQ(managers.modeChanges.back(), std::make_pair(P::SIGNET, ::ProtocolMode::Disabled));
}

// Open mode signs nothing: it needs no passphrase to discover.
TEST_F(ServerApiTest, OpenModeWithoutAPassphraseRunsActive) {
    ASSERT_EQ(patch(signetPatch({{"securityMode", "open"}, {"mode", "active"}})), "Settings saved");
    EXPECT_EQ(managers.modeChanges.back(), std::make_pair(UnifiedDevice::SIGNET, ::ProtocolMode::Active));
    ASSERT_NE(managers.signetConfig, nullptr);
    EXPECT_TRUE(managers.signetConfig->keySets.empty());
    // The stored mode is still "active", since this patch names the security mode alone. What
    // changes is the mode that is applied.
    patch(signetPatch({{"securityMode", "secure"}}));
    EXPECT_EQ(managers.modeChanges.back(), std::make_pair(UnifiedDevice::SIGNET, ::ProtocolMode::Passive))
        << "secure mode without a key set";
}

// Patch A stores its document first but is held before it reconfigures; patch B stores and finishes.
// The running configuration ends as the last stored document says, not as the older patch says.
TEST_F(ServerApiTest, ConcurrentPatchesEndWithTheLastStoredConfiguration) {
    std::mutex mutex;
    std::condition_variable changed;
    bool holdA = true, aHeld = false;
    const auto thisThread = std::this_thread::get_id;
    std::thread::id aThread;
    // The hook runs on whichever thread applies the modes and holds back thread A alone. It takes
    // a unique_lock because the wait must release the mutex while A is parked; otherwise the main
    // thread could neither see aHeld nor clear holdA.
    managers.onSetProtocolMode = [&](UnifiedDevice::Protocol, ::ProtocolMode) {
        std::unique_lock lock(mutex);
        if (thisThread() != aThread) return;
        aHeld = true;
        changed.notify_all();
        changed.wait(lock, [&] { return !holdA; });
    };
    std::thread a([&] {
        {
            // The thread records its own id under the mutex before it patches, so the hook cannot
            // compare against an id that has not been set yet.
            const std::lock_guard lock(mutex);
            aThread = thisThread();
        }
        patch(signetPatch({{"scopes", {"patch-a"}}, {"securityMode", "open"}}));
    });
    {
        std::unique_lock lock(mutex);
        // B starts after A is known to be parked, which fixes the order of the two saves. With a
        // predicate, wait_for returns the predicate's value, so a timeout after 60 seconds is a
        // failure and not a silent pass.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return aHeld; }));
    }
    std::thread b([&] { patch(signetPatch({{"scopes", {"patch-b"}}})); });
    // B's document must reach the store while A is still held, so applying one patch may not block
    // the saving of the next. This is an EXPECT so that a failure still goes on to release A and
    // join both threads.
    EXPECT_TRUE(korvtest::eventually(
        [&] { return stored()["server"]["protocols"]["signet"].value("scope", "") == "patch-b"; }));
    {
        const std::lock_guard lock(mutex);
        // Changed under the mutex so that A cannot test the old value and then miss the
        // notification.
        holdA = false;
    }
    changed.notify_all();
    a.join();
    b.join();
    ASSERT_NE(managers.signetConfig, nullptr);
    EXPECT_EQ(managers.signetConfig->scope, "patch-b");
}

// Shared by three tests, so a change to the wording or to the permitted values is made in one
// place.
const std::string kInvalidInterval =
    "Invalid sensor polling interval: server.sensorPolling.intervalSeconds must be 10, 60, 900 or 1800";

TEST_F(ServerApiTest, SensorPollingIntervalIsCheckedBeforeTheSave) {
    ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings, json{{"client", {{"a", 1}}}}));
    // The value 30 is not one of the four intervals. The client change in the same patch is valid
    // by itself but must be lost too: a patch is stored as a whole or not at all.
    EXPECT_EQ(refusal(json{{"client", {{"a", 2}}}, {"server", {{"sensorPolling", {{"mode", "interval"}, {"intervalSeconds", 30}}}}}}),
              kInvalidInterval);
    EXPECT_EQ(stored(), json({{"client", {{"a", 1}}}}));
    EXPECT_TRUE(managers.modeChanges.empty());

    patch(json{{"server", {{"sensorPolling", {{"mode", "onDemand"}, {"intervalSeconds", 60}}}}}});
    // The outer optional says that an interval was applied at all, and the inner one holds it.
    // On-demand mode therefore shows as a set outer value with an empty inner one, although an
    // interval of 60 was sent.
    ASSERT_TRUE(managers.pollingInterval.has_value());
    EXPECT_FALSE(managers.pollingInterval->has_value());
    patch(json{{"server", {{"sensorPolling", {{"mode", "interval"}, {"intervalSeconds", 900}, {"allowPassiveTransport", true}}}}}});
    EXPECT_EQ(managers.pollingInterval, std::optional<std::optional<std::chrono::seconds>>(std::chrono::seconds(900)));
    EXPECT_EQ(managers.passivePolling, true);
}

// An interval is judged when it is stored, whatever the mode: one kept under "on_demand" would only be
// refused at the later switch to "interval", naming neither the member nor the values it takes.
TEST_F(ServerApiTest, SensorPollingIntervalIsCheckedWhenStoredInAnyMode) {
    const json before = {{"server", {{"sensorPolling", {{"mode", "on_demand"}, {"intervalSeconds", 900}}}}}};
    // One row of the table: the polling members to patch in, and whether the patch is to be saved
    // or refused.
    struct Case {
        json polling;
        bool stored;
    };
    // The value 4294967306 is 2^32 + 10, so cutting it to 32 bits would give the permitted 10; it
    // must be judged at full width. A row without a mode keeps the stored "on_demand". The null in
    // the last row removes the interval, which leaves nothing to judge.
    const std::vector<Case> cases = {
        {{{"mode", "on_demand"}, {"intervalSeconds", 7}}, false},
        {{{"mode", "onDemand"}, {"intervalSeconds", 30}}, false},
        {{{"intervalSeconds", 7}}, false},
        {{{"mode", "interval"}, {"intervalSeconds", 7}}, false},
        {{{"mode", "on_demand"}, {"intervalSeconds", 30.5}}, false},
        {{{"mode", "on_demand"}, {"intervalSeconds", "60"}}, false},
        {{{"mode", "on_demand"}, {"intervalSeconds", 0}}, false},
        {{{"mode", "on_demand"}, {"intervalSeconds", -10}}, false},
        {{{"mode", "on_demand"}, {"intervalSeconds", 4294967306LL}}, false},
        {{{"mode", "on_demand"}, {"intervalSeconds", true}}, false},
        {{{"mode", "on_demand"}, {"intervalSeconds", 10}}, true},
        {{{"mode", "on_demand"}, {"intervalSeconds", 60}}, true},
        {{{"mode", "on_demand"}, {"intervalSeconds", 1800}}, true},
        {{{"mode", "interval"}, {"intervalSeconds", 900}}, true},
        {{{"mode", "on_demand"}, {"intervalSeconds", nullptr}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.polling.dump());
        ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings, before));
        const json document = {{"server", {{"sensorPolling", c.polling}}}};
        if (c.stored) {
            EXPECT_EQ(patch(document), "Settings saved");
            // The expected document is worked out with the JSON library's own merge_patch, so
            // members left out of a row keep their earlier value and a null removes one.
            json expected = before;
            expected.merge_patch(document);
            EXPECT_EQ(stored()["server"]["sensorPolling"], expected["server"]["sensorPolling"]);
        } else {
            EXPECT_EQ(refusal(document), kInvalidInterval);
            EXPECT_EQ(stored(), before);
        }
    }
    // Stored before this check existed: a switch to "interval" names the member and its values.
    ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings,
                              json{{"server", {{"sensorPolling", {{"mode", "on_demand"}, {"intervalSeconds", 7}}}}}}));
    EXPECT_EQ(refusal(json{{"server", {{"sensorPolling", {{"mode", "interval"}}}}}}), kInvalidInterval);
}

TEST_F(ServerApiTest, PatchWithoutARunningRuntimeIsOnlyStored) {
    // An empty pointer from acquireRuntimeScope stands for a runtime that is not running. The
    // patch must still be saved and report success, with no mode change sent to the managers.
    api->acquireRuntimeScope = [] { return std::shared_ptr<void>(); };
    EXPECT_EQ(patch(json{{"server", {{"protocols", {{"rdm", {{"mode", "disabled"}}}}}}}}), "Settings saved");
    EXPECT_EQ(stored()["server"]["protocols"]["rdm"]["mode"], "disabled");
    EXPECT_TRUE(managers.modeChanges.empty());
}

TEST_F(ServerApiTest, SignetKeysAreNeverStoredInTheClear) {
    const std::string secret = std::string(64, 'a');
    // The key has 64 hex digits and this test attaches no credential store. The patch is refused
    // rather than saved with the key in the document.
    EXPECT_EQ(refusal(json{{"server", {{"protocols", {{"signet", {{"k0Hex", secret}}}}}}}}),
              "KorvSet could not securely save the Sig-Net keys. Please try again.");
    // References are written by the server itself. One that comes from a client is refused, both
    // directly under "signet" and inside a key set.
    EXPECT_EQ(refusal(json{{"server", {{"protocols", {{"signet", {{"credentialReference", "x"}}}}}}}}),
              "These Sig-Net key settings cannot be changed manually.");
    EXPECT_EQ(refusal(signetPatch({{"keySets", {{{"id", "a"}, {"credentialReference", "x"}}}}})),
              "These Sig-Net key settings cannot be changed manually.");
    EXPECT_TRUE(stored().is_null());
    // The fixture's store is released before the database file is read. Searching the raw bytes
    // also covers content that loading the settings would not return.
    store.reset();
    EXPECT_EQ(dbtest::readBytes(root.databaseFile()).find(secret), std::string::npos);
}

TEST_F(ServerApiTest, SignetPassphraseGoesIntoTheCredentialStoreAndConfiguresDiscovery) {
    signet::test::CredentialTempDir keys;
    ks::signet_credentials::EncryptedFileSignetCredentialStore credentials(keys.path() / "signet-credentials");
    // The api keeps a plain pointer to this local store, so the store has to live for as long as
    // patches use it.
    api->signetCredentialStore = &credentials;
    // The passphrase belongs to a test vector whose key and manager global key are known, so the
    // stored key and the running configuration can be compared with fixed hex values. The document
    // itself receives a reference in place of the key.
    ASSERT_EQ(patch(signetPatch({{"k0Passphrase", signet::test::kVectorPassphrase}, {"name", "Main"}})), "Settings saved");

    json signet = stored()["server"]["protocols"]["signet"];
    ASSERT_EQ(signet["keySets"].size(), 1u) << signet;
    const json keySet = signet["keySets"][0];
    EXPECT_EQ(keySet["name"], "Main");
    EXPECT_TRUE(keySet.contains("k0SetAt")) << keySet;
    EXPECT_FALSE(keySet.contains("k0Hex"));
    const std::string reference = keySet.value("credentialReference", "");
    EXPECT_EQ(reference.size(), 53u);
    EXPECT_EQ(signet::test::to_hex(credentials.load(reference).bytes), signet::test::kVectorK0Hex);
    // The patch names no mode. A usable key set is what lifts Sig-Net to Active here, and deleting
    // the set further down brings it back to Passive.
    EXPECT_EQ(managers.modeChanges.back(), std::make_pair(UnifiedDevice::SIGNET, ::ProtocolMode::Active));
    ASSERT_NE(managers.signetConfig, nullptr);
    EXPECT_EQ(signet::test::to_hex(managers.signetConfig->managerGlobalKey.bytes()), signet::test::kVectorManagerGlobalHex);

    // A new passphrase: a new reference, and the old envelope is erased once the settings are saved.
    ASSERT_EQ(patch(signetPatch({{"k0Passphrase", "Another-Passphrase-9"}, {"name", "Main"}})), "Settings saved");
    signet = stored()["server"]["protocols"]["signet"];
    // Neither passphrase patch names an id, so both act on the same set, which the deletion below
    // addresses as "default". The reference must change with the key: the old one then loads as
    // NotFound, which shows that its envelope is gone.
    const std::string next = signet["keySets"][0]["credentialReference"];
    EXPECT_NE(next, reference);
    EXPECT_EQ(credentials.load(reference).code, ks::signet_credentials::CredentialStatusCode::NotFound);
    ASSERT_EQ(patch(signetPatch({{"deleteKeySetId", "default"}})), "Settings saved. Removed Sig-Net key set: default");
    EXPECT_EQ(credentials.load(next).code, ks::signet_credentials::CredentialStatusCode::NotFound);
    EXPECT_EQ(managers.modeChanges.back(), std::make_pair(UnifiedDevice::SIGNET, ::ProtocolMode::Passive));

    store.reset();
    // The key is searched for in both letter cases, since a copy written in capitals would escape
    // a search for the lower-case form. The cast to unsigned char is needed because std::toupper
    // is undefined for negative values.
    std::string upper = signet::test::kVectorK0Hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string database = dbtest::readBytes(root.databaseFile());
    for (const std::string& secret : {std::string(signet::test::kVectorK0Hex), upper, std::string(signet::test::kVectorPassphrase),
                                      std::string("Another-Passphrase-9")}) {
        EXPECT_EQ(database.find(secret), std::string::npos) << secret;
    }
}

// A patch merges: a "keySets" list that leaves stored sets out keeps them and their envelopes; only the
// named deletion removes one, and the reply says which.
TEST_F(ServerApiTest, AKeySetListInAPatchKeepsTheStoredSets) {
    signet::test::CredentialTempDir keys;
    ks::signet_credentials::EncryptedFileSignetCredentialStore credentials(keys.path() / "signet-credentials");
    api->signetCredentialStore = &credentials;
    ASSERT_EQ(patch(signetPatch({{"k0Passphrase", signet::test::kVectorPassphrase}, {"id", "a"}, {"name", "A"}})),
              "Settings saved");
    ASSERT_EQ(patch(signetPatch({{"k0Passphrase", "Another-Passphrase-9"}, {"id", "b"}, {"name", "B"}})), "Settings saved");
    const auto storedSets = [&] { return stored()["server"]["protocols"]["signet"]["keySets"]; };
    const json before = storedSets();
    ASSERT_EQ(before.size(), 2u) << before;
    const std::string referenceA = before[0]["credentialReference"], referenceB = before[1]["credentialReference"];

    // An empty list, a list that names "b" alone, and null. Under a plain merge patch, the first
    // would replace the stored array and the last would remove it; key sets are the exception and
    // are matched by id.
    const json lists[] = {json::array(), json::array({{{"id", "b"}, {"name", "Stage"}}}), json(nullptr)};
    // The store is not reset between rounds. The name "Stage" from the second list must therefore
    // also survive the null of the third, which is checked after the loop.
    for (const json& list : lists) {
        SCOPED_TRACE(list.dump());
        EXPECT_EQ(patch(signetPatch({{"keySets", list}})), "Settings saved");
        const json after = storedSets();
        ASSERT_EQ(after.size(), 2u) << after;
        EXPECT_EQ(after[0]["id"], "a");
        EXPECT_EQ(after[0]["credentialReference"], referenceA);
        EXPECT_EQ(after[1]["credentialReference"], referenceB);
        EXPECT_EQ(credentials.load(referenceA).code, ks::signet_credentials::CredentialStatusCode::Ok);
        EXPECT_EQ(credentials.load(referenceB).code, ks::signet_credentials::CredentialStatusCode::Ok);
    }
    EXPECT_EQ(storedSets()[1]["name"], "Stage") << "a listed set merges into the stored one";

    EXPECT_EQ(patch(signetPatch({{"deleteKeySetId", "a"}})), "Settings saved. Removed Sig-Net key set: a");
    ASSERT_EQ(storedSets().size(), 1u);
    EXPECT_EQ(storedSets()[0]["id"], "b");
    EXPECT_EQ(credentials.load(referenceA).code, ks::signet_credentials::CredentialStatusCode::NotFound);
    EXPECT_EQ(credentials.load(referenceB).code, ks::signet_credentials::CredentialStatusCode::Ok);
}

// A truncated master.key: the reply says the key store is damaged and how to get out, and nothing is lost;
// once the stored key sets are deleted a new key can be entered.
TEST_F(ServerApiTest, ADamagedKeyStoreSaysSoAndHowToRecover) {
    signet::test::CredentialTempDir keys;
    ks::signet_credentials::EncryptedFileSignetCredentialStore credentials(keys.path() / "signet-credentials");
    api->signetCredentialStore = &credentials;
    ASSERT_EQ(patch(signetPatch({{"k0Passphrase", signet::test::kVectorPassphrase}, {"id", "a"}})), "Settings saved");
    const json before = stored();
    const std::string reference = before["server"]["protocols"]["signet"]["keySets"][0]["credentialReference"];
    // Sixteen bytes remain of the master key, so the file exists but cannot be used.
    std::filesystem::resize_file(credentials.masterKeyPath(), 16);

    // The second attempt shows that the first refusal left the damage as it was. Had the server
    // put a new master key in place, the retry would succeed and the envelope of set "a" could no
    // longer be opened.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(refusal(signetPatch({{"k0Passphrase", "Another-Passphrase-9"}, {"id", "b"}})),
                  ks::settings::kSignetKeyStoreDamaged);
    }
    EXPECT_EQ(stored(), before);
    EXPECT_TRUE(std::filesystem::exists(credentials.credentialPath(reference)));
    EXPECT_EQ(std::filesystem::file_size(credentials.masterKeyPath()), 16u);

    // Deleting works without a usable master key, since the envelope does not have to be
    // decrypted. With the last set gone, the next passphrase is accepted again.
    EXPECT_EQ(patch(signetPatch({{"deleteKeySetId", "a"}})), "Settings saved. Removed Sig-Net key set: a");
    EXPECT_EQ(patch(signetPatch({{"k0Passphrase", "Another-Passphrase-9"}, {"id", "b"}})), "Settings saved");
    EXPECT_EQ(stored()["server"]["protocols"]["signet"]["keySets"][0]["id"], "b");
}

TEST_F(ServerApiTest, UnwritableCredentialStoreLeavesTheSettingsAsTheyWere) {
    signet::test::CredentialTempDir keys;
    // A regular file occupies the path, so the store cannot create its directory there and saving
    // a key fails.
    std::ofstream(keys.path() / "signet-credentials") << "a file where the directory belongs";
    ks::signet_credentials::EncryptedFileSignetCredentialStore credentials(keys.path() / "signet-credentials");
    api->signetCredentialStore = &credentials;
    ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings, json{{"client", {{"a", 1}}}}));
    EXPECT_EQ(refusal(signetPatch({{"k0Passphrase", signet::test::kVectorPassphrase}})),
              "KorvSet could not securely save the Sig-Net keys. Please try again.");
    EXPECT_EQ(stored(), json({{"client", {{"a", 1}}}}));
    // A passphrase of 5 characters gets its own message, not the one about the store, although the
    // store still cannot be written.
    EXPECT_EQ(refusal(signetPatch({{"k0Passphrase", "short"}})),
              "Sig-Net K0 passphrase invalid: Passphrase must be at least 10 characters");
    // The scope has 14 characters and is within the length limit; the spaces are what make it
    // invalid.
    EXPECT_EQ(refusal(signetPatch({{"scope", "front of house"}})), "Sig-Net scope must be 1-32 URI-safe characters");
    EXPECT_EQ(stored(), json({{"client", {{"a", 1}}}}));
}

TEST_F(ServerApiTest, TheManagerSessionIdNeverGoesBack) {
    const auto storedSession = [&] { return stored()["server"]["protocols"]["signet"]["managerSessionId"]; };
    ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings,
                              signetPatch({{"managerTuidHex", "7FF7800000AB"}, {"managerSessionId", 7u}, {"securityMode", "open"}})));
    // A lower number, null, text, a negative number and 2^32, which is one more than 32 bits hold.
    // None of them is refused: the patch is saved and the stored 7 is kept.
    for (const json& sent : {json(3u), json(nullptr), json("bad"), json(-1), json(4294967296u)}) {
        ASSERT_EQ(patch(signetPatch({{"managerSessionId", sent}})), "Settings saved") << sent;
        EXPECT_EQ(storedSession(), 7u) << sent;
    }
    // Switching from open to secure advances it once, whatever the patch says about it.
    ASSERT_EQ(patch(signetPatch({{"securityMode", "secure"}, {"managerSessionId", 2u}})), "Settings saved");
    EXPECT_EQ(storedSession(), 8u);
    ASSERT_EQ(patch(signetPatch({{"securityMode", "open"}})), "Settings saved");
    EXPECT_EQ(storedSession(), 8u);
    // The value 4294967295 is the largest that fits in 32 bits. Advancing it would wrap round to
    // 0, which would be a step back, so the switch to secure is refused and the number stays.
    ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings,
                              signetPatch({{"managerTuidHex", "7FF7800000AB"}, {"managerSessionId", 4294967295u}, {"securityMode", "open"}})));
    EXPECT_EQ(refusal(signetPatch({{"securityMode", "secure"}})), "Sig-Net manager session ID is exhausted");
    EXPECT_EQ(storedSession(), 4294967295u);
}

TEST_F(ServerApiTest, PatchRacingThePendingInterfaceMoveLosesNeither) {
    // The runtime factory moves the pending interface list into place under the same mutex.
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings,
                                  json{{"server", {{"networkInterfaces", {{"pendingDisabledInterfaceNames", {"eth" + std::to_string(round)}}}}}}}));
        std::thread factory([this] {
            // The lock spans load, change and save. Without a shared lock, both threads could load
            // the same document, and the later save would drop the other's change.
            std::lock_guard lock(ks::settings::settingsDocumentMutex());
            std::optional<json> document;
            ASSERT_TRUE(settings.load(SettingsField::KorvsetSettings, document));
            json& interfaces = (*document)["server"]["networkInterfaces"];
            interfaces["disabledInterfaceNames"] = interfaces["pendingDisabledInterfaceNames"];
            interfaces.erase("pendingDisabledInterfaceNames");
            ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings, *document));
        });
        // Runs while the factory thread may be at any point. Either order is right as long as both
        // changes are in the final document; one round shows one interleaving, hence the repeats.
        patch(json{{"client", {{"round", round}}}});
        factory.join();
        const json document = stored();
        EXPECT_EQ(document["client"]["round"], round);
        EXPECT_EQ(document["server"]["networkInterfaces"]["disabledInterfaceNames"], json::array({"eth" + std::to_string(round)}));
    }
}

TEST_F(ServerApiTest, InterfaceSwitchReplacesPendingListAndRestartsDiscovery) {
    links.addLink("en0", 1);
    links.addLink("en2", 3);
    NetworkInterfaceSetEnabledRequest request;
    request.setEnabled(false);
    try {
        // FAIL() returns from the test when no exception comes, so the message is checked in the
        // handler alone. Index 9 below is valid in form but belongs to no link.
        api->serverInterfacesIndexEnabledPut(-1, request);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Network interface index must be >= 0");
    }
    EXPECT_THROW(api->serverInterfacesIndexEnabledPut(9, request), std::runtime_error);

    ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings,
                              json{{"server", {{"networkInterfaces", {{"disabledInterfaceNames", {"en1"}},
                                                                      {"pendingDisabledInterfaceNames", {"enB"}}}}}}}));
    // Index 3 is en2. The new list starts from the pending names, not from the active ones, so en1
    // drops out and {"enB"} plus en2 is stored in sorted order. The pending member is gone
    // afterwards, because its content has taken effect.
    EXPECT_EQ(api->serverInterfacesIndexEnabledPut(3, request).getMessage(), "Network interface change applied.");
    EXPECT_EQ(stored()["server"]["networkInterfaces"], json({{"disabledInterfaceNames", {"en2", "enB"}}}));
    EXPECT_EQ(links.loaded.back(), (std::vector<std::string>{"en2", "enB"}));
    ASSERT_EQ(managers.windows.size(), 1u);
    EXPECT_EQ(managers.windows[0].length, std::chrono::seconds(40));
    EXPECT_FALSE(managers.windows[0].promotePassive);

    request.setEnabled(true);
    // Index 1 is en0, which was not disabled. The list stays the same, yet a second discovery
    // window is opened.
    api->serverInterfacesIndexEnabledPut(1, request);
    EXPECT_EQ(stored()["server"]["networkInterfaces"]["disabledInterfaceNames"], json::array({"en2", "enB"}));
    EXPECT_EQ(managers.windows.size(), 2u);
}

// A patch whose merged document holds a value the live record cannot read is refused with the member's
// name and stores nothing: stored, it would fail every later snapshot of the network.
TEST_F(ServerApiTest, PatchesWithValuesTheReadersCannotTakeAreRefused) {
    const json before = {{"client", {{"hideController", false}}},
                         {"server", {{"sensorPolling", {{"mode", "on_demand"}}}, {"protocols", {{"rdm", {{"mode", "active"}}}}}}}};
    // Each row breaks one member, and the message must name its full path. Wrong interval values
    // share the interval message even when the type is at fault. The value 4294967296 is 2^32,
    // which would become 0 if it were cut to 32 bits.
    const std::vector<std::pair<json, std::string>> cases = {
        {json{{"client", {{"hideController", "no"}}}}, "Invalid setting client.hideController: must be a boolean"},
        {json{{"client", {{"verticalSpacing", true}}}}, "Invalid setting client.verticalSpacing: must be a number"},
        {json{{"client", {{"layoutDirection", 3}}}}, "Invalid setting client.layoutDirection: must be text"},
        {json{{"server", {{"sensorPolling", {{"mode", 1}}}}}}, "Invalid setting server.sensorPolling.mode: must be text"},
        {json{{"server", {{"sensorPolling", {{"intervalSeconds", 4294967296LL}}}}}}, kInvalidInterval},
        {json{{"server", {{"sensorPolling", {{"intervalSeconds", "60"}}}}}}, kInvalidInterval},
        {json{{"server", {{"sensorPolling", {{"allowPassiveTransport", "yes"}}}}}},
         "Invalid setting server.sensorPolling.allowPassiveTransport: must be a boolean"},
        {json{{"server", {{"sensorPolling", 5}}}}, "Invalid setting server.sensorPolling: must be an object"},
        {json{{"server", {{"protocols", "all"}}}}, "Invalid setting server.protocols: must be an object"},
        {json{{"server", 5}}, "Invalid setting server: must be an object"},
        {json{{"client", 5}}, "Invalid setting client: must be an object"},
        {json{{"client", json::array({1})}}, "Invalid setting client: must be an object"},
        {json{{"server", {{"sensorPolling", {{"intervalSeconds", -5}}}}}}, kInvalidInterval},
        {json{{"server", {{"sensorPolling", {{"intervalSeconds", 0}}}}}}, kInvalidInterval},
    };
    for (const auto& [document, message] : cases) {
        // Restored before each row, so that a patch saved by mistake cannot affect the rows after
        // it.
        ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings, before));
        EXPECT_EQ(refusal(document), message) << document.dump();
        EXPECT_EQ(stored(), before) << document.dump();
    }
    // Checked once after the loop: none of the refused patches got as far as changing a protocol
    // mode.
    EXPECT_TRUE(managers.modeChanges.empty());
    // A member the record does not know is the client's own, kept as sent.
    EXPECT_EQ(patch(json{{"client", {{"theme", 7}}}}), "Settings saved");
    EXPECT_EQ(stored()["client"]["theme"], 7);
}
