/*
 * Checks the telemetry block that serverConfigGet() builds from stored metadata, how that block
 * replaces the one in the loaded configuration, and how a service without its optional
 * repositories behaves. The tests write metadata or the process-wide NXConfig directly and then
 * read the result through the API.
 */
#include "ServerApiNXTestSupport.h"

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

    // A version is read from its leading digits, so "7abc" gives 7; text without digits or too
    // large for the number gives 0. The stored "TRUE" does not count as consent.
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
    // NXConfig is one instance for the process, so the test empties it again for the tests that
    // follow.
    ASSERT_TRUE(NXConfig::instance()->loadFromString("{}", "test", report));
}

TEST_F(ServerApiTest, UnavailableOperations) {
    // Without metadata the configuration still answers, with consent version 0, while the
    // dashboard and firmware calls throw.
    ServerApiNX bare(settings, links, managers, controller, devices, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_THROW(bare.dashboardWorkspaceGet(), std::runtime_error);
    EXPECT_EQ(bare.serverConfigGet()["telemetry"]["consentVersion"], 0);
    EXPECT_THROW(bare.serverKaldorFirmwareUpdateBatchPost({}), std::runtime_error);
}
