/*
 * Builds a ServerApiNX over a temporary store, fake links, managers and network controller, and a
 * null device controller, so that a test can call the API methods directly. Settings go in through
 * patch() or refusal() as nested JSON, and stored() reads back what reached the settings
 * repository. The repositories share the one store, so a test can also change a row behind the
 * service and then ask the service again.
 */
#pragma once
// The server service's test fixture (ServerApiNX*_test.cpp): the service over a test store, links, managers
// and devices.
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

// A named namespace: the tests of each file must find the same fixture class.
namespace serverapitest {

class ServerApiTest : public ::testing::Test {
protected:
    ServerApiTest() : store(root.open()), settings(*store), metadata(*store), dashboards(*store) {
        SentryUtils::sentryEnabled = false;
        // The pointers are positional: metadata is the seventh argument and dashboards the ninth,
        // and the services passed as nullptr are absent in these tests.
        api = std::make_unique<ServerApiNX>(settings, links, managers, controller, devices, nullptr, &metadata, nullptr,
                                            &dashboards, nullptr, nullptr);
    }

    // A failed load fails the test, while a setting that was never stored comes back as JSON null.
    json stored() {
        std::optional<json> value;
        EXPECT_TRUE(settings.load(SettingsField::KorvsetSettings, value));
        return value ? *value : json();
    }
    // Splits the document into its top-level members, the form the endpoint takes; nested objects
    // stay whole.
    std::string patch(const json& document) {
        std::map<std::string, json> map;
        for (auto it = document.begin(); it != document.end(); ++it) map[it.key()] = it.value();
        return api->serverSettingsPost(map).getMessage();
    }
    static json signetPatch(const json& signet) { return json{{"server", {{"protocols", {{"signet", signet}}}}}}; }
    // Returns the exception's text, or "accepted" when patch() goes through, so one string
    // comparison covers both outcomes.
    std::string refusal(const json& document) {
        try {
            patch(document);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "accepted";
    }

    // Declaration order matters: root opens the store, the repositories need the store, and api
    // comes last so it is destroyed first.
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

} // namespace serverapitest

using serverapitest::ServerApiTest;
