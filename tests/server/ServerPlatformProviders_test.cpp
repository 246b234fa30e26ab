/*
 * Checks the set of callbacks a server start is given and the rules around it: which factories
 * must be present, what the production set fills in, how the protocol tick budget is clamped,
 * which port a bootstrap falls back to and which listen addresses count as loopback. Two helpers
 * carry the validation tests: one builds a set with both factories, the other turns the outcome of
 * validate() into a string, so a test can remove one factory and compare the message. Those
 * factories return null pointers, so the bootstrap tests hold as long as constructing a
 * ServerBootstrap needs no real controller or link manager.
 */
#include "server/ServerPlatformProviders.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/NXController.h"
#include "foundation/AcnCid.h"
#include "foundation/NXConfig.h"
#include "server/ProductionPlatformProviders.h"
#include "server/ServerBootstrap.h"

namespace {

// An empty result means validate() returned normally. Only std::invalid_argument is turned into
// text; an exception of another type leaves the helper and fails the test.
std::string validationMessage(const ServerPlatformProviders& providers) {
    try {
        providers.validate();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// Validation looks at whether a factory is set, not at what it yields, so factories returning null
// are enough here. Tests that need a gap clear one member of the returned copy.
ServerPlatformProviders providersWithFactories() {
    ServerPlatformProviders providers;
    providers.createNetworkLinkManager = [] { return std::shared_ptr<NXX86NetworkLinkManager>(); };
    providers.createController = [](const ServerBootstrapOptions&, NXConfig&, const AcnCid&) {
        return std::shared_ptr<NXController>();
    };
    return providers;
}

} // namespace

TEST(ServerPlatformProviders, ValidateRequiresBothFactories) {
    ServerPlatformProviders none;
    // With both factories absent the link manager is the one reported, which pins the order of the
    // checks as well as the text.
    EXPECT_EQ(validationMessage(none), "ServerPlatformProviders.createNetworkLinkManager must be set");

    ServerPlatformProviders noController = providersWithFactories();
    noController.createController = nullptr;
    EXPECT_EQ(validationMessage(noController), "ServerPlatformProviders.createController must be set");

    ServerPlatformProviders noLinks = providersWithFactories();
    noLinks.createNetworkLinkManager = nullptr;
    EXPECT_EQ(validationMessage(noLinks), "ServerPlatformProviders.createNetworkLinkManager must be set");

    EXPECT_EQ(validationMessage(providersWithFactories()), "");
}

TEST(ServerPlatformProviders, ProductionProviders) {
    const ServerPlatformProviders providers = makeProductionPlatformProviders();
    EXPECT_NO_THROW(providers.validate());
    EXPECT_TRUE(providers.demoLifecycleEnabled);
    EXPECT_EQ(providers.runtimeMode, RuntimeMode::OnDemand);
    EXPECT_TRUE(providers.alertsRequireSessionUser);
    // From here on the members are callables, and an empty one tests false. A hook that the
    // production set starts to fill in has to be moved out of this list.
    EXPECT_FALSE(providers.beforeControllerTick);
    EXPECT_FALSE(providers.beforeTickPass);
    EXPECT_FALSE(providers.onHttpServerStopped);
    EXPECT_FALSE(providers.onRuntimeStopped);
    EXPECT_FALSE(providers.onDatabaseOpened);
    EXPECT_FALSE(providers.onShutdownRequested);
    EXPECT_FALSE(providers.onNetworkControllerCreated);
    EXPECT_FALSE(providers.onNetworkSetServiceCreated);
    EXPECT_FALSE(providers.resolveDeviceId);
    EXPECT_FALSE(providers.recordedSensorHistory);
    EXPECT_FALSE(providers.runtimeControls.state);
    EXPECT_FALSE(providers.runtimeControls.pause);
    EXPECT_FALSE(providers.runtimeControls.resume);
    EXPECT_FALSE(providers.runtimeControls.reset);

    // The link manager lists the host's interfaces; building it opens no socket.
    EXPECT_NE(providers.createNetworkLinkManager(), nullptr);
}

TEST(ServerPlatformProviders, ProtocolTickBudgetIsClamped) {
    struct Case {
        int configured;
        int effective;
    } cases[] = {{-5, 4}, {0, 4}, {1, 1}, {4, 4}, {999, 999}, {1000, 1000}, {1001, 1000}, {5000, 1000}};
    // Zero and negative values select the default of 4, values from 1 to 1000 pass unchanged, and
    // larger ones are cut to 1000: -5 gives 4, 999 stays 999, 1001 gives 1000.
    for (const Case& c : cases) {
        EXPECT_EQ(effectiveProtocolTickBudgetMs(c.configured), c.effective) << c.configured;
    }
}

TEST(ServerPlatformProviders, ReplayFileGivesAReplayControllerWithTheTickBudget) {
    ServerBootstrapOptions options;
    options.pcapReplayFile = KORV_SOURCE_DIR "/tests/fuzz/corpus/pcap_reader/two_datagrams.pcap";
    options.replaySpeed = 2.0;
    const std::shared_ptr<NXController> controller = createNXController(options, *NXConfig::instance(), AcnCid{});
    ASSERT_NE(controller, nullptr);
    // The options leave the budget alone, so the controller reports the default, converted from 4
    // ms to 4000 microseconds.
    EXPECT_EQ(controller->maxProtocolTickDuration(), std::chrono::microseconds(4000)) << "the default budget of 4 ms";

    options.pcapReplayFile = "/nonexistent/capture.pcap";
    EXPECT_ANY_THROW(createNXController(options, *NXConfig::instance(), AcnCid{}))
        << "a replay file that cannot be read fails the runtime start";
}

TEST(ServerBootstrap, ConstructorValidatesAndDefaultsThePort) {
    ServerBootstrapOptions options;
    EXPECT_EQ(options.listenPort, 0);
    EXPECT_EQ(options.listenIp, "127.0.0.1");
    EXPECT_TRUE(options.consoleLog);
    EXPECT_EQ(options.historyDebounceMs, 10000);
    EXPECT_EQ(options.historyRetentionDays, 30);
    // Port 0 stands for "not given": the bootstrap's own options then hold 3080, while an explicit
    // 4711 below is kept.
    ServerBootstrap defaulted(*NXConfig::instance(), options, providersWithFactories());
    EXPECT_EQ(defaulted.options().listenPort, 3080);

    options.listenPort = 4711;
    ServerBootstrap given(*NXConfig::instance(), options, providersWithFactories());
    EXPECT_EQ(given.options().listenPort, 4711);

    // The same options were accepted just above, so the exception can come only from the empty
    // provider set.
    EXPECT_THROW(ServerBootstrap(*NXConfig::instance(), options, ServerPlatformProviders{}), std::invalid_argument);
}

TEST(ServerBootstrap, LoopbackListenAddresses) {
    struct Case {
        const char* address;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true}, {"127.1.2.3", true},   {"::1", true},         {"localhost", true},
        {"0.0.0.0", false},  {"192.168.1.10", false}, {"::", false},      {"10.0.0.1", false},
        {"", false},         {"127.0.0", false},      {"example.org", false},
    };
    // The whole 127.x.x.x range counts, as do ::1 and the name localhost. Wildcard addresses, the
    // empty string and the three-part 127.0.0 do not.
    for (const Case& c : cases) {
        EXPECT_EQ(isLoopbackListenAddress(c.address), c.loopback) << c.address;
    }
}
