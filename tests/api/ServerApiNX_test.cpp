#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ApiTestSupport.h"
#include "NullDeviceController.h"
#include "../support/FakeDeviceController.h"
#include "controllers/FirmwareCatalog.h"
#include "support/Eventually.h"
#include "support/FilesAndWaits.h"
#include "rest/model/FirmwareUpdateBatchAcceptedItem.h"
#include "rest/model/FirmwareUpdateBatchRejectedItem.h"
#include "rest/model/FirmwareUpdateBatchSkippedItem.h"
#include "api/DashboardImageStore.h"
#include "api/ServerApiNX.h"
#include "db/DashboardWorkspaceRepository.h"
#include "db/MetadataRepository.h"
#include "db/SettingsRepository.h"
#include "db/StoreTestSupport.h"
#include "foundation/NXConfig.h"
#include "foundation/SessionContext.h"
#include "rest/model/FirmwareUpdateBatchStartRequest.h"
#include "rest/model/FirmwareUpdateBatchStartResponse.h"
#include "rest/model/MessageStatusResponse.h"
#include "rest/model/NetworkInterfaceSetEnabledRequest.h"
#include "signet/CredentialTestSupport.h"
#include "signet/SettingsSupport.h"
#include "signet/SignetCredentialStore.h"
#include "signet/SignetTestSupport.h"
#include "support/FilesAndWaits.h"
#include "telemetry/SentryUtils.h"

using json = nlohmann::json;
using namespace apitest;
using namespace org::openapitools::server::model;

namespace {

class ServerApiTest : public ::testing::Test {
protected:
    ServerApiTest() : store(root.open()), settings(*store), metadata(*store), dashboards(*store) {
        SentryUtils::sentryEnabled = false;
        api = std::make_unique<ServerApiNX>(settings, links, managers, controller, devices, nullptr, &metadata, nullptr,
                                            &dashboards, nullptr, nullptr);
    }

    json stored() {
        std::optional<json> value;
        EXPECT_TRUE(settings.load(SettingsField::KorvsetSettings, value));
        return value ? *value : json();
    }
    std::string patch(const json& document) {
        std::map<std::string, json> map;
        for (auto it = document.begin(); it != document.end(); ++it) map[it.key()] = it.value();
        return api->serverSettingsPost(map).getMessage();
    }
    static json signetPatch(const json& signet) { return json{{"server", {{"protocols", {{"signet", signet}}}}}}; }
    std::string refusal(const json& document) {
        try {
            patch(document);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "accepted";
    }

    dbtest::StoreRoot root;
    std::unique_ptr<Rideduvez> store;
    SettingsRepository settings;
    MetadataRepository metadata;
    DashboardWorkspaceRepository dashboards;
    FakeLinkManager links;
    FakeManagers managers;
    FakeNetworkController controller;
    NullDeviceController devices;
    std::unique_ptr<ServerApiNX> api;
};

} // namespace

TEST_F(ServerApiTest, TelemetryBlockReadsTheStoredConsent) {
    json telemetry = api->serverConfigGet()["telemetry"];
    EXPECT_EQ(telemetry["consentGranted"], false);
    EXPECT_EQ(telemetry["consentVersion"], 0);
    EXPECT_EQ(telemetry["consentPromptRequired"], true);
    EXPECT_EQ(telemetry["variant"], "korvset");

    EXPECT_EQ(api->setTelemetryConsent(true).getMessage(), "Telemetry enabled");
    telemetry = api->serverConfigGet()["telemetry"];
    EXPECT_EQ(telemetry["consentGranted"], true);
    EXPECT_EQ(telemetry["consentVersion"], 1);
    EXPECT_EQ(telemetry["consentPromptRequired"], false);

    const std::pair<const char*, int> versions[] = {{"2", 2}, {"7abc", 7}, {"x", 0}, {"99999999999999", 0}};
    for (const auto& [text, value] : versions) {
        ASSERT_TRUE(metadata.storeMetadata({{"consent_version", text}, {"consent_granted", "TRUE"}}));
        telemetry = api->serverConfigGet()["telemetry"];
        EXPECT_EQ(telemetry["consentVersion"], value) << text;
        EXPECT_EQ(telemetry["consentGranted"], false);
        EXPECT_EQ(telemetry["consentPromptRequired"], value != 1);
    }
}

TEST_F(ServerApiTest, ConfigurationKeepsItsMembersButTheTelemetryBlock) {
    std::ostringstream report;
    ASSERT_TRUE(NXConfig::instance()->loadFromString(R"({"telemetry": {"x": 1}, "server": {"port": 1}})", "test", report));
    const json config = api->serverConfigGet();
    EXPECT_EQ(config["server"]["port"], 1);
    EXPECT_FALSE(config["telemetry"].contains("x"));
    ASSERT_TRUE(NXConfig::instance()->loadFromString("{}", "test", report));
}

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
        ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings, json{{"vectors", json::parse(vector[0])}}));
        ASSERT_EQ(patch(json{{"vectors", json::parse(vector[1])}}), "Settings saved");
        const json expected = json::parse(vector[2]);
        const json document = stored();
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
    const std::vector<std::pair<P, ::ProtocolMode>> expected = {{P::ARTNET, ::ProtocolMode::Passive},
                                                              {P::RDM, ::ProtocolMode::Active},
                                                              {P::LLRP, ::ProtocolMode::Active},
                                                              {P::KALDOR, ::ProtocolMode::Disabled},
                                                              {P::SIGNET, ::ProtocolMode::Passive}};
    EXPECT_EQ(managers.modeChanges, expected);
    EXPECT_EQ(api->clientSettingsGet(), json({{"hideController", false}}));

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
    managers.onSetProtocolMode = [&](UnifiedDevice::Protocol, ::ProtocolMode) {
        std::unique_lock lock(mutex);
        if (thisThread() != aThread) return;
        aHeld = true;
        changed.notify_all();
        changed.wait(lock, [&] { return !holdA; });
    };
    std::thread a([&] {
        {
            const std::lock_guard lock(mutex);
            aThread = thisThread();
        }
        patch(signetPatch({{"scopes", {"patch-a"}}, {"securityMode", "open"}}));
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return aHeld; }));
    }
    std::thread b([&] { patch(signetPatch({{"scopes", {"patch-b"}}})); });
    EXPECT_TRUE(korvtest::eventually(
        [&] { return stored()["server"]["protocols"]["signet"].value("scope", "") == "patch-b"; }));
    {
        const std::lock_guard lock(mutex);
        holdA = false;
    }
    changed.notify_all();
    a.join();
    b.join();
    ASSERT_NE(managers.signetConfig, nullptr);
    EXPECT_EQ(managers.signetConfig->scope, "patch-b");
}

TEST_F(ServerApiTest, SensorPollingIntervalIsCheckedBeforeTheSave) {
    ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings, json{{"client", {{"a", 1}}}}));
    EXPECT_EQ(refusal(json{{"client", {{"a", 2}}}, {"server", {{"sensorPolling", {{"mode", "interval"}, {"intervalSeconds", 30}}}}}}),
              "Invalid sensor polling interval");
    EXPECT_EQ(stored(), json({{"client", {{"a", 1}}}}));
    EXPECT_TRUE(managers.modeChanges.empty());

    patch(json{{"server", {{"sensorPolling", {{"mode", "onDemand"}, {"intervalSeconds", 30}}}}}});
    ASSERT_TRUE(managers.pollingInterval.has_value());
    EXPECT_FALSE(managers.pollingInterval->has_value());
    patch(json{{"server", {{"sensorPolling", {{"mode", "interval"}, {"intervalSeconds", 900}, {"allowPassiveTransport", true}}}}}});
    EXPECT_EQ(managers.pollingInterval, std::optional<std::optional<std::chrono::seconds>>(std::chrono::seconds(900)));
    EXPECT_EQ(managers.passivePolling, true);
}

TEST_F(ServerApiTest, PatchWithoutARunningRuntimeIsOnlyStored) {
    api->acquireRuntimeScope = [] { return std::shared_ptr<void>(); };
    EXPECT_EQ(patch(json{{"server", {{"protocols", {{"rdm", {{"mode", "disabled"}}}}}}}}), "Settings saved");
    EXPECT_EQ(stored()["server"]["protocols"]["rdm"]["mode"], "disabled");
    EXPECT_TRUE(managers.modeChanges.empty());
}

TEST_F(ServerApiTest, SignetKeysAreNeverStoredInTheClear) {
    const std::string secret = std::string(64, 'a');
    EXPECT_EQ(refusal(json{{"server", {{"protocols", {{"signet", {{"k0Hex", secret}}}}}}}}),
              "KorvSet could not securely save the Sig-Net keys. Please try again.");
    EXPECT_EQ(refusal(json{{"server", {{"protocols", {{"signet", {{"credentialReference", "x"}}}}}}}}),
              "These Sig-Net key settings cannot be changed manually.");
    EXPECT_EQ(refusal(signetPatch({{"keySets", {{{"id", "a"}, {"credentialReference", "x"}}}}})),
              "These Sig-Net key settings cannot be changed manually.");
    EXPECT_TRUE(stored().is_null());
    store.reset();
    EXPECT_EQ(dbtest::readBytes(root.databaseFile()).find(secret), std::string::npos);
}

TEST_F(ServerApiTest, SignetPassphraseGoesIntoTheCredentialStoreAndConfiguresDiscovery) {
    signet::test::CredentialTempDir keys;
    ks::signet_credentials::EncryptedFileSignetCredentialStore credentials(keys.path() / "signet-credentials");
    api->signetCredentialStore = &credentials;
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
    EXPECT_EQ(managers.modeChanges.back(), std::make_pair(UnifiedDevice::SIGNET, ::ProtocolMode::Active));
    ASSERT_NE(managers.signetConfig, nullptr);
    EXPECT_EQ(signet::test::to_hex(managers.signetConfig->managerGlobalKey.bytes()), signet::test::kVectorManagerGlobalHex);

    // A new passphrase: a new reference, and the old envelope is erased once the settings are saved.
    ASSERT_EQ(patch(signetPatch({{"k0Passphrase", "Another-Passphrase-9"}, {"name", "Main"}})), "Settings saved");
    signet = stored()["server"]["protocols"]["signet"];
    const std::string next = signet["keySets"][0]["credentialReference"];
    EXPECT_NE(next, reference);
    EXPECT_EQ(credentials.load(reference).code, ks::signet_credentials::CredentialStatusCode::NotFound);
    ASSERT_EQ(patch(signetPatch({{"deleteKeySetId", "default"}})), "Settings saved. Removed Sig-Net key set: default");
    EXPECT_EQ(credentials.load(next).code, ks::signet_credentials::CredentialStatusCode::NotFound);
    EXPECT_EQ(managers.modeChanges.back(), std::make_pair(UnifiedDevice::SIGNET, ::ProtocolMode::Passive));

    store.reset();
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

    const json lists[] = {json::array(), json::array({{{"id", "b"}, {"name", "Stage"}}}), json(nullptr)};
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
    std::filesystem::resize_file(credentials.masterKeyPath(), 16);

    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(refusal(signetPatch({{"k0Passphrase", "Another-Passphrase-9"}, {"id", "b"}})),
                  ks::settings::kSignetKeyStoreDamaged);
    }
    EXPECT_EQ(stored(), before);
    EXPECT_TRUE(std::filesystem::exists(credentials.credentialPath(reference)));
    EXPECT_EQ(std::filesystem::file_size(credentials.masterKeyPath()), 16u);

    EXPECT_EQ(patch(signetPatch({{"deleteKeySetId", "a"}})), "Settings saved. Removed Sig-Net key set: a");
    EXPECT_EQ(patch(signetPatch({{"k0Passphrase", "Another-Passphrase-9"}, {"id", "b"}})), "Settings saved");
    EXPECT_EQ(stored()["server"]["protocols"]["signet"]["keySets"][0]["id"], "b");
}

TEST_F(ServerApiTest, UnwritableCredentialStoreLeavesTheSettingsAsTheyWere) {
    signet::test::CredentialTempDir keys;
    std::ofstream(keys.path() / "signet-credentials") << "a file where the directory belongs";
    ks::signet_credentials::EncryptedFileSignetCredentialStore credentials(keys.path() / "signet-credentials");
    api->signetCredentialStore = &credentials;
    ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings, json{{"client", {{"a", 1}}}}));
    EXPECT_EQ(refusal(signetPatch({{"k0Passphrase", signet::test::kVectorPassphrase}})),
              "KorvSet could not securely save the Sig-Net keys. Please try again.");
    EXPECT_EQ(stored(), json({{"client", {{"a", 1}}}}));
    EXPECT_EQ(refusal(signetPatch({{"k0Passphrase", "short"}})),
              "Sig-Net K0 passphrase invalid: Passphrase must be at least 10 characters");
    EXPECT_EQ(refusal(signetPatch({{"scope", "front of house"}})), "Sig-Net scope must be 1-32 URI-safe characters");
    EXPECT_EQ(stored(), json({{"client", {{"a", 1}}}}));
}

TEST_F(ServerApiTest, TheManagerSessionIdNeverGoesBack) {
    const auto storedSession = [&] { return stored()["server"]["protocols"]["signet"]["managerSessionId"]; };
    ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings,
                              signetPatch({{"managerTuidHex", "7FF7800000AB"}, {"managerSessionId", 7u}, {"securityMode", "open"}})));
    for (const json& sent : {json(3u), json(nullptr), json("bad"), json(-1), json(4294967296u)}) {
        ASSERT_EQ(patch(signetPatch({{"managerSessionId", sent}})), "Settings saved") << sent;
        EXPECT_EQ(storedSession(), 7u) << sent;
    }
    // Switching from open to secure advances it once, whatever the patch says about it.
    ASSERT_EQ(patch(signetPatch({{"securityMode", "secure"}, {"managerSessionId", 2u}})), "Settings saved");
    EXPECT_EQ(storedSession(), 8u);
    ASSERT_EQ(patch(signetPatch({{"securityMode", "open"}})), "Settings saved");
    EXPECT_EQ(storedSession(), 8u);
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
            std::lock_guard lock(ks::settings::settingsDocumentMutex());
            std::optional<json> document;
            ASSERT_TRUE(settings.load(SettingsField::KorvsetSettings, document));
            json& interfaces = (*document)["server"]["networkInterfaces"];
            interfaces["disabledInterfaceNames"] = interfaces["pendingDisabledInterfaceNames"];
            interfaces.erase("pendingDisabledInterfaceNames");
            ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings, *document));
        });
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
        api->serverInterfacesIndexEnabledPut(-1, request);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Network interface index must be >= 0");
    }
    EXPECT_THROW(api->serverInterfacesIndexEnabledPut(9, request), std::runtime_error);

    ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings,
                              json{{"server", {{"networkInterfaces", {{"disabledInterfaceNames", {"en1"}},
                                                                      {"pendingDisabledInterfaceNames", {"enB"}}}}}}}));
    EXPECT_EQ(api->serverInterfacesIndexEnabledPut(3, request).getMessage(), "Network interface change applied.");
    EXPECT_EQ(stored()["server"]["networkInterfaces"], json({{"disabledInterfaceNames", {"en2", "enB"}}}));
    EXPECT_EQ(links.loaded.back(), (std::vector<std::string>{"en2", "enB"}));
    ASSERT_EQ(managers.windows.size(), 1u);
    EXPECT_EQ(managers.windows[0].length, std::chrono::seconds(40));
    EXPECT_FALSE(managers.windows[0].promotePassive);

    request.setEnabled(true);
    api->serverInterfacesIndexEnabledPut(1, request);
    EXPECT_EQ(stored()["server"]["networkInterfaces"]["disabledInterfaceNames"], json::array({"en2", "enB"}));
    EXPECT_EQ(managers.windows.size(), 2u);
}

namespace {

json dashboard(const std::string& id, int widgets = 0) {
    json list = json::array();
    for (int i = 0; i < widgets; ++i) {
        list.push_back(json{{"id", "w" + std::to_string(i)}, {"type", "t"}, {"config", json::object()},
                            {"layout", {{"column", 0}, {"row", 0}, {"width", 1.5}, {"height", 1}}}, {"order", i}});
    }
    return json{{"id", id}, {"name", ""}, {"widgets", list}};
}

json body(std::int64_t revision, json dashboards) {
    return json{{"expectedRevision", revision}, {"workspace", {{"schemaVersion", 1}, {"dashboards", std::move(dashboards)}, {"extra", 1}}}};
}

std::string refusalOf(ServerApiNX& api, const json& request) {
    try {
        api.dashboardWorkspacePut(request);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "accepted";
}

} // namespace

TEST_F(ServerApiTest, DashboardRevisionsAndConflicts) {
    EXPECT_EQ(api->dashboardWorkspaceGet(), json({{"workspace", nullptr}}));
    EXPECT_EQ(refusalOf(*api, body(7, json::array())), "Failed to save dashboard workspace");
    json reply = api->dashboardWorkspacePut(body(0, json::array({dashboard("d1")})));
    EXPECT_EQ(reply["status"], "ok");
    EXPECT_EQ(reply["workspace"]["revision"], 1);
    EXPECT_FALSE(reply["workspace"].contains("extra"));
    EXPECT_EQ(api->dashboardWorkspacePut(body(1, json::array({dashboard("d2")})))["workspace"]["revision"], 2);
    reply = api->dashboardWorkspacePut(body(1, json::array({dashboard("d3")})));
    EXPECT_EQ(reply["status"], "conflict");
    EXPECT_EQ(reply["workspace"]["dashboards"][0]["id"], "d2");
    EXPECT_EQ(api->dashboardWorkspaceGet()["workspace"]["revision"], 2);
}

TEST_F(ServerApiTest, DashboardChecks) {
    json fractional = body(0, json::array());
    fractional["expectedRevision"] = 1.0;
    std::vector<json> fifty(50, dashboard("x"));
    for (int i = 0; i < 50; ++i) fifty[i]["id"] = "d" + std::to_string(i);
    std::vector<json> fiftyOne = fifty;
    fiftyOne.push_back(dashboard("d50"));
    json noHeight = dashboard("d", 1);
    noHeight["widgets"][0]["layout"].erase("height");
    json textWidth = dashboard("d", 1);
    textWidth["widgets"][0]["layout"]["width"] = "1";
    json fractionalOrder = dashboard("d", 1);
    fractionalOrder["widgets"][0]["order"] = 2.5;
    json sameWidget = dashboard("d", 2);
    sameWidget["widgets"][1]["id"] = "w0";
    const std::pair<json, std::string> cases[] = {
        {fractional, "expectedRevision and workspace are required"},
        {body(-1, json::array()), "expectedRevision must not be negative"},
        {json{{"expectedRevision", 0}, {"workspace", {{"dashboards", json::array()}}}}, "workspace must contain schemaVersion 1 and a dashboards array"},
        {body(0, fifty), "accepted"},
        {body(1, fiftyOne), "dashboard workspace contains too many dashboards"},
        {body(1, json::array({dashboard("d", 100)})), "accepted"},
        {body(2, json::array({dashboard("d", 101)})), "dashboard contains too many widgets"},
        {body(2, json::array({dashboard("a"), dashboard("a")})), "dashboard ids must be unique"},
        {body(2, json::array({dashboard("a", 1), dashboard("b", 1)})), "accepted"},
        {body(3, json::array({dashboard("")})), "dashboard entries require id, name, and widgets"},
        {body(3, json::array({noHeight})), "widget layout fields must be numeric"},
        {body(3, json::array({textWidth})), "widget layout fields must be numeric"},
        {body(3, json::array({fractionalOrder})), "widget entries require id, type, config, layout, and order"},
        {body(3, json::array({sameWidget})), "widget ids must be unique within a dashboard"},
    };
    for (const auto& [request, expected] : cases) {
        EXPECT_EQ(refusalOf(*api, request), expected) << request.dump().substr(0, 200);
    }
}

TEST_F(ServerApiTest, DashboardSizeLimitIsOneMebibyteOfCompactJson) {
    json workspace = {{"schemaVersion", 1}, {"dashboards", {{{"id", "d"}, {"name", ""}, {"widgets", json::array()}, {"pad", ""}}}}};
    const std::size_t base = workspace.dump().size();
    workspace["dashboards"][0]["pad"] = std::string(ServerApiNX::kMaxDashboardWorkspaceBytes - base, 'x');
    ASSERT_EQ(workspace.dump().size(), ServerApiNX::kMaxDashboardWorkspaceBytes);
    EXPECT_EQ(refusalOf(*api, json{{"expectedRevision", 0}, {"workspace", workspace}}), "accepted");
    workspace["dashboards"][0]["pad"] = std::string(ServerApiNX::kMaxDashboardWorkspaceBytes - base + 1, 'x');
    EXPECT_EQ(refusalOf(*api, json{{"expectedRevision", 1}, {"workspace", workspace}}), "dashboard workspace exceeds the 1 MiB limit");
}

TEST_F(ServerApiTest, UnavailableOperations) {
    ServerApiNX bare(settings, links, managers, controller, devices, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_THROW(bare.dashboardWorkspaceGet(), std::runtime_error);
    EXPECT_EQ(bare.serverConfigGet()["telemetry"]["consentVersion"], 0);
    EXPECT_THROW(bare.serverKaldorFirmwareUpdateBatchPost({}), std::runtime_error);
}

// Images are named in widget configurations: a save deletes what it no longer names; a conflict deletes
// nothing.
TEST_F(ServerApiTest, AWorkspaceSaveDeletesTheDashboardImagesItNoLongerNames) {
    const std::string dir = korvtest::makeSharedTempDir("korv-api-images");
    ASSERT_FALSE(dir.empty());
    api->dashboardImages = std::make_shared<const ks::core::DashboardImageStore>(dir);
    const std::string kept = "00000001-0000-4000-8000-000000000000.png";
    const std::string dropped = "00000002-0000-4000-8000-000000000000.jpg";
    for (const std::string& name : {kept, dropped}) {
        std::ofstream(std::filesystem::path(dir) / name) << "image";
        std::filesystem::last_write_time(std::filesystem::path(dir) / name,
                                         std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
    }
    json board = dashboard("d1", 2);
    board["widgets"][0]["config"]["image"] = "/api/server/dashboard/images/" + kept;
    board["widgets"][1]["config"]["image"] = "/api/server/dashboard/images/" + dropped;
    ASSERT_EQ(api->dashboardWorkspacePut(body(0, json::array({board})))["status"], "ok");
    board["widgets"].erase(1);
    EXPECT_EQ(api->dashboardWorkspacePut(body(7, json::array({dashboard("d2")})))["status"], "conflict");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir) / dropped)) << "a conflict deletes nothing";
    ASSERT_EQ(api->dashboardWorkspacePut(body(1, json::array({board})))["status"], "ok");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir) / kept));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir) / dropped));
    korvtest::finishTempDir(dir, HasFailure(), "dashboard images");
}

namespace {

struct BatchOutcome {
    std::vector<std::string> accepted;
    std::vector<std::string> skipped;   // "id reason"
    std::vector<std::string> rejected;  // "id reason message"
};

BatchOutcome outcomeOf(const FirmwareUpdateBatchStartResponse& response) {
    BatchOutcome outcome;
    for (const auto& item : response.getAccepted()) outcome.accepted.push_back(item.getDeviceId());
    for (const auto& item : response.getSkipped()) outcome.skipped.push_back(item.getDeviceId() + " " + item.getReason());
    for (const auto& item : response.getRejected())
        outcome.rejected.push_back(item.getDeviceId() + " " + item.getReason() + " " + item.getMessage());
    return outcome;
}

std::string batchRefusal(ServerApiNX& api, const std::vector<std::string>& ids) {
    FirmwareUpdateBatchStartRequest request;
    request.setDeviceIds(ids);
    try {
        api.serverKaldorFirmwareUpdateBatchPost(request);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "accepted";
}

}  // namespace

// The batch: each id lands in one list; a batch updates nothing a single request could not.
TEST_F(ServerApiTest, FirmwareUpdateBatch) {
    korvtest::PrivateTempDir dir;
    std::ofstream(dir.path() / "g8.bin", std::ios::binary) << std::string(100, 'f');
    std::ofstream(dir.path() / "w8.bin", std::ios::binary) << std::string(50, 'w');
    std::ofstream(dir.path() / "config.json") << R"([{"DeviceType": "Gate 8", "FirmwareFile": "g8.bin",
        "FirmwareVersion": "1.2", "WebImageFile": "w8.bin", "WebImageVersion": "3"}])";
    FirmwareCatalog catalog((dir.path() / "config.json").string());
    ASSERT_TRUE(catalog.load().loaded);
    korvtest::FakeNetworkManagers network;
    korvtest::FakeDeviceController gateways(network);
    ServerApiNX batchApi(settings, links, managers, controller, gateways, &catalog, nullptr, nullptr, nullptr, nullptr,
                         nullptr);
    const std::string gate = korvtest::kDeviceId;
    const std::string dimmer = korvtest::kOtherId;
    const std::string locked = "00000000-0000-0000-0000-0000000000bb";
    const std::string unknown = "00000000-0000-0000-0000-0000000000aa";
    gateways.addDevice(gate, {.gateway = true, .gatewayRecord = true});
    gateways.addDevice(dimmer, {.rdm = true});
    gateways.addDevice(locked, {.gateway = true, .gatewayRecord = true, .readOnly = true});
    {
        const TickLock lock = network.lockTickExecution();
        gateways.gatewayInfo.deviceType = "gate-8";
        gateways.gatewayInfo.firmwareVersion = "1.1";
        gateways.gatewayInfo.webVersion = "3";
    }

    FirmwareUpdateBatchStartRequest request;
    request.setDeviceIds({gate, gate, "abc", dimmer, locked, unknown});
    FirmwareUpdateBatchStartResponse response = batchApi.serverKaldorFirmwareUpdateBatchPost(request);
    EXPECT_EQ(response.getTotalRequested(), 6);
    EXPECT_FALSE(response.getBatchId().empty());
    BatchOutcome outcome = outcomeOf(response);
    EXPECT_EQ(outcome.accepted, std::vector<std::string>{gate});
    EXPECT_EQ(gateways.ops().back(), "kaldorUploadFirmwareAndWebQuiet");
    EXPECT_EQ(outcome.rejected, (std::vector<std::string>{
                                    "abc invalid_uuid Invalid uuid",
                                    dimmer + " not_kaldor Device does not support Kaldor firmware update",
                                    locked + " read_only Device is in read-only mode",
                                    unknown + " device_not_found Device not found",
                                }));

    // Current firmware and web interface: skipped, unless every gateway is asked for (web alone then).
    {
        const TickLock lock = network.lockTickExecution();
        gateways.gatewayInfo.firmwareVersion = "1.2";
    }
    request.setDeviceIds({gate});
    outcome = outcomeOf(batchApi.serverKaldorFirmwareUpdateBatchPost(request));
    EXPECT_EQ(outcome.skipped, std::vector<std::string>{gate + " up_to_date"});
    request.setOnlyIfOutdated(false);
    gateways.scripted["kaldorUploadWebInterfaceQuiet"] = {korvtest::fail(DeviceError{DeviceError::UpdateInProgress})};
    outcome = outcomeOf(batchApi.serverKaldorFirmwareUpdateBatchPost(request));
    EXPECT_EQ(outcome.rejected,
              std::vector<std::string>{gate + " scheduling_failed Device communication is paused for a firmware update"});

    // Request-wide refusals.
    EXPECT_EQ(batchRefusal(batchApi, {}), "At least one deviceId is required");
    EXPECT_EQ(batchRefusal(batchApi, std::vector<std::string>(1001, gate)), "At most 1000 deviceIds are allowed");
    EXPECT_EQ(batchRefusal(batchApi, std::vector<std::string>(1000, "abc")), "accepted");
    // Without a gateway candidate the catalogue is not asked, so its absence is no refusal.
    ServerApiNX noCatalogue(settings, links, managers, controller, gateways, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr);
    EXPECT_EQ(batchRefusal(noCatalogue, {dimmer}), "accepted");
    EXPECT_EQ(batchRefusal(noCatalogue, {gate}), "Firmware catalog is unavailable");
    gateways.quietMode = true;
    EXPECT_EQ(batchRefusal(batchApi, {gate}), "Device communication is paused for a firmware update");
}

// A patch whose merged document holds a value the live record cannot read is refused with the member's
// name and stores nothing: stored, it would fail every later snapshot of the network.
TEST_F(ServerApiTest, PatchesWithValuesTheReadersCannotTakeAreRefused) {
    const json before = {{"client", {{"hideController", false}}},
                         {"server", {{"sensorPolling", {{"mode", "on_demand"}}}, {"protocols", {{"rdm", {{"mode", "active"}}}}}}}};
    const std::vector<std::pair<json, std::string>> cases = {
        {json{{"client", {{"hideController", "no"}}}}, "Invalid setting client.hideController: must be a boolean"},
        {json{{"client", {{"verticalSpacing", true}}}}, "Invalid setting client.verticalSpacing: must be a number"},
        {json{{"client", {{"layoutDirection", 3}}}}, "Invalid setting client.layoutDirection: must be text"},
        {json{{"server", {{"sensorPolling", {{"mode", 1}}}}}}, "Invalid setting server.sensorPolling.mode: must be text"},
        {json{{"server", {{"sensorPolling", {{"intervalSeconds", 4294967296LL}}}}}},
         "Invalid setting server.sensorPolling.intervalSeconds: must be a whole number of seconds from 1 to 2147483647"},
        {json{{"server", {{"sensorPolling", {{"intervalSeconds", "60"}}}}}},
         "Invalid setting server.sensorPolling.intervalSeconds: must be a whole number of seconds from 1 to 2147483647"},
        {json{{"server", {{"sensorPolling", {{"allowPassiveTransport", "yes"}}}}}},
         "Invalid setting server.sensorPolling.allowPassiveTransport: must be a boolean"},
        {json{{"server", {{"sensorPolling", 5}}}}, "Invalid setting server.sensorPolling: must be an object"},
        {json{{"server", {{"protocols", "all"}}}}, "Invalid setting server.protocols: must be an object"},
        {json{{"server", 5}}, "Invalid setting server: must be an object"},
        {json{{"client", 5}}, "Invalid setting client: must be an object"},
        {json{{"client", json::array({1})}}, "Invalid setting client: must be an object"},
        {json{{"server", {{"sensorPolling", {{"intervalSeconds", -5}}}}}},
         "Invalid setting server.sensorPolling.intervalSeconds: must be a whole number of seconds from 1 to 2147483647"},
        {json{{"server", {{"sensorPolling", {{"intervalSeconds", 0}}}}}},
         "Invalid setting server.sensorPolling.intervalSeconds: must be a whole number of seconds from 1 to 2147483647"},
    };
    for (const auto& [document, message] : cases) {
        ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings, before));
        EXPECT_EQ(refusal(document), message) << document.dump();
        EXPECT_EQ(stored(), before) << document.dump();
    }
    EXPECT_TRUE(managers.modeChanges.empty());
    // A member the record does not know is the client's own, kept as sent.
    EXPECT_EQ(patch(json{{"client", {{"theme", 7}}}}), "Settings saved");
    EXPECT_EQ(stored()["client"]["theme"], 7);
}
