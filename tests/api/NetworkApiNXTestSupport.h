/*
 * Builds one network service whose collaborators a test can drive, and gives it two ways to be
 * read. liveJson turns the record that service serves into JSON. fullBuildText has a second,
 * short-lived service write the same state from scratch. Both work on the same repositories,
 * controller and monitors, so a difference between their texts points to what the first one kept.
 */
#pragma once
// The network service over a real store (settings and groups), a fake controller and managers: the
// fixture of the network service's tests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ApiTestSupport.h"
#include "api/NetworkApiNX.h"
#include "db/DatabaseResetRepository.h"
#include "db/DeviceRepository.h"
#include "db/GroupRepository.h"
#include "db/SettingsRepository.h"
#include "db/StoreTestSupport.h"
#include "devicemodel/ExternalControllerMonitor.h"
#include "rest/RecordJson.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/SessionContext.h"
#include "rest/model/LiveDataResponse.h"

namespace apitest {

class NetworkApiTest : public ::testing::Test {
protected:
    NetworkApiTest()
        : store(root.open()), settings(*store), groups(*store), devices(*store), resets(*store), dmx(&clock),
          controllers(&clock, [] { return std::vector<IPv4>{}; }) {
        SessionContext::currentSession().setRigId("rig-1");
        api = std::make_unique<NetworkApiNX>(controller, managers, settings, groups);
        api->observedDmxMonitor = &dmx;
        api->externalControllerMonitor = &controllers;
        api->notificationPublisher = &publisher;
        api->deviceRepository = &devices;
        api->databaseResetRepository = &resets;
    }
    ~NetworkApiTest() override {
        // The service goes first, while the rig id is still set and the members it points to are
        // alive.
        api.reset();
        SessionContext::currentSession().setRigId("");
    }

    // The text of the live record a service with nothing kept builds from the same inputs.
    std::string fullBuildText() {
        NetworkApiNX full(controller, managers, settings, groups);
        // Errors and port conflicts set on api do not reach this service, so a test that sets them
        // cannot compare the two texts.
        full.observedDmxMonitor = &dmx;
        full.externalControllerMonitor = &controllers;
        std::string text;
        writeJsonText(text, full.refreshNetworkLiveData());
        return text;
    }

    nlohmann::json liveJson() {
        nlohmann::json j;
        to_json(j, api->getNetworkLiveData());
        return j;
    }

    // Members are built in this order and destroyed in reverse: the clock comes before the
    // monitors given its address, the root before the store, the store before its repositories.
    NXManualSystemTime clock{1'700'000'000'000'000, 1'000'000'000};
    dbtest::StoreRoot root;
    std::unique_ptr<Rideduvez> store;
    SettingsRepository settings;
    GroupRepository groups;
    DeviceRepository devices;
    DatabaseResetRepository resets;
    ObservedDmxUniverseMonitor dmx;
    ExternalControllerMonitor controllers;
    FakeNetworkController controller;
    FakeManagers managers;
    RecordingPublisher publisher;
    std::unique_ptr<NetworkApiNX> api;
};

} // namespace apitest
