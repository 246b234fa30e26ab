// The gateway manager on a manual clock with scripted clients: the device table, the time-out rule,
// demand and the refresh pass, the section stores, address changes and the bridge into the unified
// device model.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <unistd.h>
#include <string>
#include <vector>

#include "KaldorTestSupport.h"
#include "artnet/ArtNetRemoteDeviceInfo.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/TickWake.h"
#include "kaldor/KaldorDevice.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "kaldor/KaldorManager.h"
#include "kaldor/KaldorUnifiedDeviceBridge.h"
#include "support/ScriptedGatewayClient.h"

namespace kaldor {
namespace {

using namespace kaldor_test;
using korvtest::gManagerWire;
using korvtest::makeManagerWireClient;
using korvtest::ManagerWire;
using korvtest::RecordingHttpStatistics;
using namespace std::chrono_literals;

const std::string kManagerFixtures = std::string(KORV_SOURCE_DIR) + "/tests/kaldor/fixtures/";

std::string managerFixture(const std::string& name) { return readFile(kManagerFixtures + name); }

// The RDMUID key is written even when uid is empty, so the default gives a gateway that reports an
// empty UID, not one that leaves it out.
std::string indexBody(const std::string& mac = "aa:bb:cc:dd:ee:01", const std::string& uid = "") {
    return R"({"code":200,"data":{"FirmwareVer":"V2.3.1","WebVer":"W3.2","MACAddress":")" + mac +
           R"(","RDMUID":")" + uid + R"(","OnTime":"1d 02:03:04"}})";
}

std::string settingsBody(const std::string& deviceType) {
    return R"({"code":200,"data":{"DeviceName":"Rack","DeviceType":")" + deviceType + R"("}})";
}

// A log file of this process alone, empty at the start.
std::string freshManagerLog(const std::string& name) {
    const std::string path = ::testing::TempDir() + name + "-" + std::to_string(::getpid()) + ".log";
    // Clears what an earlier process with the same id may have left, since the tests count lines
    // in the file.
    std::remove(path.c_str());
    return path;
}

std::string url(const std::string& ip, const std::string& path) { return "http://" + ip + path; }

// Runs a KaldorManager without network or real time. Requests end up as entries in wire.exchanges,
// where a test answers them by index or through a standing serve() entry, and time moves only
// through advance(). A reply takes effect when tick() or processHttpCallbacks() delivers it, not
// when it is answered.
class KaldorManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = getHttpClientFactory();
        // The client factory has no parameter for the wire and finds it through this global, so it
        // is set before a device can be made.
        gManagerWire = &wire;
        setHttpClientFactory(&makeManagerWireClient);
        manager = std::make_unique<KaldorManager>(&clock);
        manager->setStatisticsReporter(&statistics);
        // The later tests count from this value: a gateway is timed out after more than 32 s of
        // silence, and a read is given up after more than 32 + 5 = 37 s.
        manager->setRequestTimeout(32000ms);
    }
    void TearDown() override {
        // The manager goes first, while the wire, the clock and the statistics it was given are
        // still there; only then are the factory and the global put back.
        manager.reset();
        setHttpClientFactory(previous_);
        gManagerWire = nullptr;
    }
    // The intervals the controller configures: every section but identify, 30 s; active 3 s.
    void configureLikeController() {
        IKaldorManager::EndpointIntervals intervals;
        // Walks the enum by number, so it relies on the sections being numbered from 0 without
        // gaps. Identify is left out on purpose: it then falls back to its own one-second
        // interval.
        for (int value = 0; value < kKaldorEndpointCount; ++value)
            if (KaldorEndpoint(value) != KaldorEndpoint::identify) intervals[KaldorEndpoint(value)] = 30s;
        manager->setEndpointRefreshIntervals(intervals);
        manager->setActiveRefreshInterval(3s);
    }
    void advance(std::chrono::microseconds step) { clock.advance(step); }
    // The URLs requested since `from`.
    std::vector<std::string> urlsFrom(std::size_t from) const {
        // The clamp turns a start past the end into an empty list instead of an invalid range.
        const auto all = wire.urls();
        return {all.begin() + std::ptrdiff_t(std::min(from, all.size())), all.end()};
    }

    // The manager is declared after the wire, the clock and the statistics, so it would be
    // destroyed before them even without TearDown.
    ManagerWire wire;
    NXManualSystemTime clock{1'700'000'000'000'000, 5'000'000'000};
    RecordingHttpStatistics statistics;
    std::unique_ptr<KaldorManager> manager;

private:
    HttpClientFactory previous_ = nullptr;
};

// ---------------------------------------------------------------- device table and time-out rule

TEST_F(KaldorManagerTest, TableKeepsTextOrderAndRefusesDuplicatesAndNonAddresses) {
    ASSERT_TRUE(manager->addDevice("10.0.0.9", 80, ""));
    ASSERT_TRUE(manager->addDevice("10.0.0.10", 80, ""));
    // The order is that of the text, not of the numbers: after "10.0.0." the 1 of 10 sorts before
    // 9.
    EXPECT_EQ(manager->trackedIps(), (std::vector<std::string>{"10.0.0.10", "10.0.0.9"}));

    KaldorDeviceInfo* info = manager->findMutableDeviceInfo("10.0.0.9");
    ASSERT_NE(info, nullptr);
    // The state and the moved clock make a reset visible: adding a tracked address again is
    // refused and must leave its record as it is.
    info->state = 1;
    const auto seen = info->lastSeen;
    advance(1s);
    EXPECT_EQ(manager->addDevice("10.0.0.9", 80, ""), nullptr);
    EXPECT_EQ(info->state, 1);
    EXPECT_EQ(info->lastSeen, seen);

    // In turn: an octet above 255, three octets, a host name, nothing, a leading space and a
    // trailing letter. An address must match as a whole.
    for (const char* text : {"192.168.1.300", "192.168.1", "gateway.local", "", " 10.0.0.1", "10.0.0.1x"})
        EXPECT_EQ(manager->addDevice(text, 80, ""), nullptr) << text;
    EXPECT_EQ(manager->trackedIps().size(), 2u);
}

TEST_F(KaldorManagerTest, TracksAtMostTheCapOfGateways) {
    for (std::size_t i = 0; i < KaldorManager::kMaxTrackedGateways; ++i)
        ASSERT_TRUE(manager->addDevice("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), 80, ""));
    EXPECT_EQ(manager->addDevice("10.9.9.9", 80, ""), nullptr);
    // Taking one gateway out frees exactly the place the refused one needs.
    ASSERT_TRUE(manager->removeDevice("10.1.0.0"));
    EXPECT_TRUE(manager->addDevice("10.9.9.9", 80, ""));
}

TEST_F(KaldorManagerTest, TimeoutRuleMarksSilentGatewaysOncePerFallAndNeverInPassiveMode) {
    CapturedLog log(freshManagerLog("kaldor-manager-timeout"), NXLogging::LogLevel::warning);
    manager->addDevice("10.0.0.1", 80, "");
    // Looks the record up on each call. The tests read state 0 as unknown, 1 as answering and 2 as
    // timed out.
    const auto state = [&] { return manager->findMutableDeviceInfo("10.0.0.1")->state; };
    manager->tick();  // the index read stays unanswered
    // The limit has to be exceeded, not reached: at 32 s the state is still 0, and one microsecond
    // later it is 2.
    advance(32s);
    manager->tick();
    EXPECT_EQ(state(), 0) << "at exactly 32 s it is still unknown";
    advance(1us);
    manager->tick();
    EXPECT_EQ(state(), 2);
    // Another pass over a gateway already marked; it must not log again, which the count of two
    // lines at the end checks.
    manager->tick();

    // One successful exchange brings it back; a second silence logs a second time.
    wire.answer(0, HttpResult::Success, indexBody());
    manager->tick();
    EXPECT_EQ(state(), 1);
    advance(33s);
    manager->tick();
    EXPECT_EQ(state(), 2);

    // Set by hand, so that a time-out in passive mode would have a state to change.
    manager->findMutableDeviceInfo("10.0.0.1")->state = 1;
    manager->setMode(ProtocolMode::Passive);
    advance(600s);
    manager->tick();
    EXPECT_EQ(state(), 1) << "passive mode never times a gateway out";

    const std::string text = log.text();
    // Counts occurrences by searching on from one past the last hit: one for each of the two
    // falls, none for the repeated pass or the passive one.
    std::size_t lines = 0;
    for (std::size_t at = text.find("Kaldor device timed out"); at != std::string::npos;
         at = text.find("Kaldor device timed out", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u);
    EXPECT_NE(text.find("\"timeoutSeconds\":\"32\""), std::string::npos) << text;
}

TEST_F(KaldorManagerTest, RequestTimeoutIsClampedToOneSecondToTenMinutes) {
    // Zero and negative values rise to 1 s, 32 s is left alone, and 1,000,000,000 ms is cut to
    // 600,000 ms, which is ten minutes.
    const std::pair<std::chrono::milliseconds, std::chrono::milliseconds> cases[] = {
        {0ms, 1000ms}, {-5ms, 1000ms}, {32000ms, 32000ms}, {std::chrono::milliseconds(1'000'000'000), 600000ms}};
    for (const auto& [requested, used] : cases) {
        manager->setRequestTimeout(requested);
        EXPECT_EQ(manager->requestTimeout(), used) << requested.count();
    }
}

TEST_F(KaldorManagerTest, ParsersAreStrict) {
    const std::pair<const char*, uint32_t> ips[] = {
        {"192.168.1.44", 0xC0A8012C}, {"192.168.1.300", 0}, {"192.168.1", 0}, {"10.0.0.1 ", 0}, {"", 0}};
    for (const auto& [text, value] : ips) EXPECT_EQ(KaldorManager::parseIp(text), value) << text;

    // A leading 0x, either separator and either letter case are accepted. The separator is
    // required, the parts may have at most 4 and 8 digits (12345:1 and 1:123456789 fail), and
    // nothing may follow. Failure is the default RdmUid.
    const std::pair<const char*, RdmUid> uids[] = {
        {"0x1234:56789ABC", RdmUid(0x1234, 0x56789ABC)}, {"1234-56789abc", RdmUid(0x1234, 0x56789ABC)},
        {"1234:56789abc", RdmUid(0x1234, 0x56789ABC)},   {"0x0001:00000002", RdmUid(1, 2)},
        {"123456789abc", RdmUid{}},                      {"12345:1", RdmUid{}},
        {"1:123456789", RdmUid{}},                       {"1:2 trailing", RdmUid{}},
        {"", RdmUid{}},                                  {"1:", RdmUid{}}};
    for (const auto& [text, uid] : uids) EXPECT_EQ(KaldorManager::parseRdmUid(text), uid) << text;

    // Only the colon form with two digits per byte is taken, and it comes back in capitals. The
    // all-zero address is refused like a malformed one; value_or turns the missing result into the
    // empty text compared here.
    const std::pair<const char*, const char*> macs[] = {{"aa:bb:cc:dd:ee:ff", "AA:BB:CC:DD:EE:FF"},
                                                        {"AA-BB-CC-DD-EE-FF", ""},
                                                        {"00:00:00:00:00:00", ""},
                                                        {"aa:bb:cc:dd:ee:f", ""},
                                                        {"aa:bb:cc:dd:ee:fg", ""}};
    for (const auto& [text, normal] : macs)
        EXPECT_EQ(KaldorUnifiedDeviceBridge::normalizeMacAddress(text).value_or(""), normal) << text;
}

// ---------------------------------------------------------------- the refresh pass

TEST_F(KaldorManagerTest, IndexFallBackSettlesTheBasePathEitherWay) {
    struct Case {
        const char* name;
        HttpResult first, second;
        std::string basePath;
        uint8_t state;
    };
    const Case cases[] = {
        {"second succeeds", HttpResult::NotFound, HttpResult::Success, "/web-api", 1},
        {"both fail", HttpResult::Unreachable, HttpResult::Unreachable, "", 2},
        {"unreadable first still retries", HttpResult::InvalidResponse, HttpResult::Success, "/web-api", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with a new device object at the same address, because a base path once
        // settled would not be tried again.
        manager->clear();
        wire.exchanges.clear();
        auto device = manager->addDevice("10.0.0.2", 80, "");
        manager->tick();
        ASSERT_EQ(wire.urls(), std::vector<std::string>{url("10.0.0.2", "/index.json")});
        wire.answer(0, c.first);
        // This pass delivers the failure, and the second attempt goes out as part of the same
        // read.
        manager->tick();
        ASSERT_EQ(wire.exchanges.size(), 2u);
        EXPECT_EQ(wire.exchanges[1].url, url("10.0.0.2", "/web-api/index.json"));
        EXPECT_TRUE(manager->isRequestInFlight("10.0.0.2")) << "the hold spans both attempts";
        wire.answer(1, c.second, c.second == HttpResult::Success ? indexBody() : "");
        manager->processHttpCallbacks();
        // The second path is kept only when it answered. When both fail the base path stays empty,
        // so later reads use the plain path, and the state becomes 2.
        EXPECT_EQ(device->basePath(), c.basePath);
        EXPECT_TRUE(device->basePathSettled());
        EXPECT_EQ(manager->findMutableDeviceInfo("10.0.0.2")->state, c.state);
        EXPECT_FALSE(manager->isRequestInFlight("10.0.0.2"));

        // Settled: a later failure never tries the other path again; an unreadable index changes nothing.
        advance(30s);
        manager->tick();
        ASSERT_EQ(wire.exchanges.size(), 3u);
        EXPECT_EQ(wire.exchanges[2].url, url("10.0.0.2", c.basePath + "/index.json"));
        const uint8_t before = manager->findMutableDeviceInfo("10.0.0.2")->state;
        // The same result that led to a second attempt in the third case above. With the base path
        // settled it starts none and leaves the state alone.
        wire.answer(2, HttpResult::InvalidResponse);
        manager->tick();
        EXPECT_EQ(wire.exchanges.size(), 3u);
        EXPECT_EQ(manager->findMutableDeviceInfo("10.0.0.2")->state, before);
    }
}

TEST_F(KaldorManagerTest, PassiveModeReadsOnlyWhatIsDemanded) {
    configureLikeController();
    manager->setMode(ProtocolMode::Passive);
    manager->addDevice("10.0.0.3", 80, "");
    manager->tick();
    // The sections have intervals, but in passive mode an interval alone causes no read, not even
    // of the index.
    EXPECT_TRUE(wire.exchanges.empty());
    wire.serve(url("10.0.0.3", "/Setting.json"), HttpResult::Success, managerFixture("Setting.json"));
    manager->requestEndpoints("10.0.0.3", {KaldorEndpoint::settings}, EndpointDemandPriority::normal);
    manager->tick();
    // The second pass shows that the demand is met for now: the section is next due after its 30
    // s, and the clock has not moved.
    manager->tick();
    EXPECT_EQ(wire.urls(), std::vector<std::string>{url("10.0.0.3", "/Setting.json")});
    ASSERT_TRUE(manager->findMutableDeviceInfo("10.0.0.3")->settings);
    EXPECT_EQ(manager->findMutableDeviceInfo("10.0.0.3")->settings->deviceName, "FOH Rack A");
}

TEST_F(KaldorManagerTest, PendingFirstReadsComeBeforeTheIndexAndTheDemandLoopAfterIt) {
    configureLikeController();
    manager->addDevice("10.0.0.4", 80, "");
    manager->requestEndpoints("10.0.0.4", {KaldorEndpoint::networkVlans, KaldorEndpoint::cueStatus},
                              EndpointDemandPriority::normal);
    // One exchange per pass: each is answered before the next tick, because a gateway with a read
    // outstanding gets no other. NotFound is enough to finish a first read and, for the index,
    // leads to the second base path.
    for (int pass = 0; pass < 3; ++pass) {
        manager->tick();
        wire.answer(wire.exchanges.size() - 1, HttpResult::NotFound);
    }
    EXPECT_EQ(wire.urls(), (std::vector<std::string>{url("10.0.0.4", "/CuesStatus.json"),
                                                     url("10.0.0.4", "/index.json"),
                                                     url("10.0.0.4", "/web-api/index.json")}));
    // The VLAN section was demanded together with the cue status but has no place in the
    // first-read order, so it waits for the demand loop, which runs after the index.
    manager->tick();
    wire.answer(wire.exchanges.size() - 1, HttpResult::NotFound);
    EXPECT_EQ(wire.urls().back(), url("10.0.0.4", "/NetVlanSet.json"));
}

TEST_F(KaldorManagerTest, ActiveDemandNarrowsTheGatewaysReadsUntilReleased) {
    configureLikeController();
    manager->setMode(ProtocolMode::Passive);
    manager->addDevice("10.0.0.5", 80, "");
    // NotFound still ends a read, so the gateway is free for the next pass without a fixture.
    for (const char* page : {"/Setting.json", "/DMXPorts.json", "/DMXPortsGet.json"})
        wire.serve(url("10.0.0.5", page), HttpResult::NotFound);
    manager->requestEndpoints("10.0.0.5", {KaldorEndpoint::dmxPorts}, EndpointDemandPriority::active);
    manager->requestEndpoints("10.0.0.5", {KaldorEndpoint::settings}, EndpointDemandPriority::normal);
    // The passes run at 0, 1, 2, 3 and 4 s. The ports are read at 0 and again at 3, hence two
    // reads, while the settings wait although their demand stands.
    for (int i = 0; i < 5; ++i) {
        manager->tick();
        advance(1s);
    }
    EXPECT_EQ(wire.count("/Setting.json"), 0u);
    EXPECT_EQ(wire.count("/DMXPorts.json"), 2u) << "every 3 s while active";

    manager->releaseEndpoints("10.0.0.5", {KaldorEndpoint::dmxPorts}, EndpointDemandPriority::active);
    // With the active demand gone the normal one is served on the very next pass.
    manager->tick();
    EXPECT_EQ(wire.count("/Setting.json"), 1u);

    // An empty active request still narrows the gateway to nothing, until an empty release.
    manager->requestEndpoints("10.0.0.5", {}, EndpointDemandPriority::active);
    // Makes the settings due again, so that only the empty active demand can be what holds them
    // back.
    manager->clearAllPollTimes("10.0.0.5");
    manager->tick();
    EXPECT_EQ(wire.count("/Setting.json"), 1u);
    manager->releaseEndpoints("10.0.0.5", {}, EndpointDemandPriority::active);
    manager->tick();
    EXPECT_EQ(wire.count("/Setting.json"), 2u);
}

TEST_F(KaldorManagerTest, DemandCountsEachRequestAndReleaseChangesOnlyWhatWasRequested) {
    // Demand is kept by address and needs no tracked gateway. Naming a section twice in one
    // request counts twice.
    manager->requestEndpoints("10.0.0.6", {KaldorEndpoint::cues, KaldorEndpoint::cues}, EndpointDemandPriority::normal);
    // Takes one of the two counts off cues. Presets was not requested and is passed over, so cues
    // stays demanded.
    manager->releaseEndpoints("10.0.0.6", {KaldorEndpoint::cues, KaldorEndpoint::presets}, EndpointDemandPriority::normal);
    EXPECT_TRUE(manager->isEndpointDemanded("10.0.0.6", KaldorEndpoint::cues));
    EXPECT_TRUE(manager->hasPendingFirstRead("10.0.0.6", KaldorEndpoint::cues));
    // The count reaches 0, and the first read that was still pending is dropped with it.
    manager->releaseEndpoints("10.0.0.6", {KaldorEndpoint::cues}, EndpointDemandPriority::normal);
    EXPECT_FALSE(manager->isEndpointDemanded("10.0.0.6", KaldorEndpoint::cues));
    EXPECT_FALSE(manager->hasPendingFirstRead("10.0.0.6", KaldorEndpoint::cues));
    // Releasing at an address without any demand must not leave an entry behind that would look
    // like active demand.
    manager->releaseEndpoints("10.0.0.7", {KaldorEndpoint::cues}, EndpointDemandPriority::active);
    EXPECT_FALSE(manager->hasActiveDemand("10.0.0.7"));
}

// Two commands hold the gateway: the first to finish does not release it while the other is still out.
TEST_F(KaldorManagerTest, CommandMarksAreReleasedOnlyWhenEveryCommandHasFinished) {
    configureLikeController();
    manager->addDevice("10.0.0.8", 80, "");
    // Each mark has its own non-zero number. The gateway is held as long as one of them stands, so
    // a finished command must release its own mark and not the gateway as a whole.
    const auto first = manager->markCommandInFlight("10.0.0.8", 60s);
    const auto second = manager->markCommandInFlight("10.0.0.8", 60s);
    EXPECT_NE(first, second);
    EXPECT_NE(first, 0u);
    manager->releaseCommandMark(first);
    manager->tick();
    EXPECT_TRUE(wire.exchanges.empty()) << "one command is still out";
    manager->releaseCommandMark(second);
    manager->tick();
    // With no mark left, the index that was due from the start is read at once.
    EXPECT_EQ(wire.count("/index.json"), 1u);
    // A release of a spent or unknown mark holds nothing back, and takes nothing from a later mark.
    manager->releaseCommandMark(second);
    manager->releaseCommandMark(0);
    // Taken while the first index read is still unanswered. The answer and the 31 s that follow
    // make the index due again, so this mark, good for 60 s, is the only thing that can hold the
    // pass back.
    manager->markCommandInFlight("10.0.0.8", 60s);
    wire.answer(0, HttpResult::Success, indexBody());
    advance(31s);
    manager->tick();
    EXPECT_EQ(wire.count("/index.json"), 1u) << "the later mark holds";
}

// A mark belongs to the gateway: a command whose gateway moved (it changed the address, or was found
// at another) releases it at the new address; a mark whose release never comes ends at its own limit.
TEST_F(KaldorManagerTest, CommandMarksFollowTheGatewayAndEndAtTheirLimit) {
    struct Case {
        const char* name;
        bool merged;    // found at another address (merge) rather than moved
        bool released;  // the command answers; otherwise its limit runs out
    };
    const Case cases[] = {
        {"moved, then released", false, true},
        {"merged, then released", true, true},
        {"never released", false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configureLikeController();
        // A fresh pair of addresses for each case, .1 and .2, then .3 and .4, then .5 and .6, so
        // that one case's gateway is not counted in another.
        const std::string oldIp = "10.0.4." + std::to_string(2 * n + 1);
        const std::string newIp = "10.0.4." + std::to_string(2 * n + 2);
        ++n;
        manager->addDevice(oldIp, 80, "");
        const auto mark = manager->markCommandInFlight(oldIp, 20s);
        if (c.merged) {
            manager->addDevice(newIp, 80, "");
            // A merge joins two tracked entries, so the new address is added first; a move re-keys
            // the one entry and needs nothing at the new address.
            manager->mergeTrackedDeviceState(oldIp, newIp);
        } else {
            ASSERT_TRUE(manager->moveDevice(oldIp, newIp));
        }
        const auto indexReads = [&] {
            std::size_t reads = 0;
            // Adds 1 for a URL that has both the new address and the index page; reads of the
            // gateways of earlier cases are left out.
            for (const std::string& url : wire.urls())
                reads += url.find(newIp) != std::string::npos && url.find("/index.json") != std::string::npos;
            return reads;
        };
        manager->tick();
        EXPECT_EQ(indexReads(), 0u) << "the command still holds the gateway at its new address";
        if (c.released) {
            manager->releaseCommandMark(mark);
        } else {
            // 19 s is inside the mark's 20 s and 19 + 2 = 21 s is past it. The limit runs from the
            // marking, and the move does not restart it.
            advance(19s);
            manager->tick();
            EXPECT_EQ(indexReads(), 0u) << "within the command's limit";
            advance(2s);
        }
        manager->tick();
        EXPECT_EQ(indexReads(), 1u);
    }
}

TEST_F(KaldorManagerTest, HoldsKeepTheGatewayOffThePass) {
    configureLikeController();
    manager->addDevice("10.0.0.8", 80, "");
    // The suppression covers the passes at 0 and 4999 ms and would end at 5000 ms.
    manager->suppressPolling("10.0.0.8", 5000ms);
    manager->tick();
    advance(4999ms);
    manager->tick();
    EXPECT_TRUE(wire.exchanges.empty());
    // Marked one millisecond before the suppression ends, so the two holds overlap and the pass at
    // 5000 ms finds the gateway held by the mark alone.
    const auto hold = manager->markCommandInFlight("10.0.0.8", 60s);
    advance(1ms);
    manager->tick();
    EXPECT_TRUE(wire.exchanges.empty());
    manager->releaseCommandMark(hold);
    manager->tick();
    EXPECT_EQ(wire.count("/index.json"), 1u);
    // The index read from the pass above is still unanswered, and that is the hold which has to
    // survive the request below.
    manager->suppressPolling("10.0.0.8", 60000ms);
    manager->requestEndpoints("10.0.0.8", {KaldorEndpoint::cues}, EndpointDemandPriority::normal);
    EXPECT_TRUE(manager->isRequestInFlight("10.0.0.8")) << "a request lifts suppression, not the read hold";
}

TEST_F(KaldorManagerTest, IdentifyWithoutIntervalIsReadAtOneSecondAndLetsOtherSectionsThrough) {
    configureLikeController();
    manager->setMode(ProtocolMode::Passive);
    manager->addDevice("10.0.0.11", 80, "");
    wire.serve(url("10.0.0.11", "/Identify.json"), HttpResult::Success, managerFixture("Identify.json"));
    wire.serve(url("10.0.0.11", "/Setting.json"), HttpResult::Success, managerFixture("Setting.json"));
    manager->requestEndpoints("10.0.0.11", {KaldorEndpoint::identify, KaldorEndpoint::settings},
                              EndpointDemandPriority::normal);
    EXPECT_EQ(manager->refreshInterval(KaldorEndpoint::identify), 1s);
    // The passes run at 0, 300, 600 and 900 ms: identify is read in the first, the settings in the
    // second, and nothing is due in the other two. The loop leaves the clock at 1200 ms, so the
    // extra second brings it to 2200 ms and identify comes due.
    for (int pass = 0; pass < 4; ++pass) {
        manager->tick();
        advance(300ms);
    }
    // Pending first reads (identify, settings), then identify once its second has passed.
    EXPECT_EQ(wire.count("/Identify.json"), 1u);
    EXPECT_EQ(wire.count("/Setting.json"), 1u);
    advance(1s);
    manager->tick();
    EXPECT_EQ(wire.count("/Identify.json"), 2u);
    ASSERT_TRUE(manager->findMutableDeviceInfo("10.0.0.11")->identifyState);
}

TEST_F(KaldorManagerTest, ACancelledReadIsReleasedAfterTheTimeoutAndGrace) {
    CapturedLog log(freshManagerLog("kaldor-manager-stuck"), NXLogging::LogLevel::warning);
    configureLikeController();
    manager->addDevice("10.0.0.12", 80, "");
    manager->tick();
    ASSERT_EQ(wire.exchanges.size(), 1u);
    // The exchange is dropped without a reply, so nothing will ever end the hold on the gateway
    // except the time limit.
    manager->getDevice("10.0.0.12")->cancelAll();  // as a quiet-update abort does
    // Exactly 32 s time-out plus 5 s grace. As with the time-out the limit must be exceeded, so
    // the read is let go only on the pass one second later.
    advance(37s);
    manager->tick();
    EXPECT_EQ(wire.exchanges.size(), 1u);
    advance(1s);
    manager->tick();
    EXPECT_EQ(wire.exchanges.size(), 2u);
    EXPECT_NE(log.text().find("Kaldor read never completed"), std::string::npos);
}

// Some reads consist of two exchanges, the second started when the first is answered. The limit of
// 37 s belongs to the exchange that is running; measured over the whole read it would cut off a
// slow but living gateway.
TEST_F(KaldorManagerTest, AReadOfTwoExchangesIsJudgedByItsRunningOne) {
    struct Case {
        const char* what;
        std::optional<KaldorEndpoint> demanded;  // none: the index read of an active manager
        const char* first;
        HttpResult firstResult;
        const char* firstBody;
        const char* second;
    };
    const Case cases[] = {
        {"DMX ports, then their status", KaldorEndpoint::dmxPorts, "/DMXPorts.json", HttpResult::Success, "DMXPorts.json",
         "/DMXPortsGet.json"},
        {"output source, then the output ports", KaldorEndpoint::outputPorts, "/OutputSource.json", HttpResult::Success,
         "OutputSource.json", "/OutputPorts.json"},
        {"index, then its second base path", std::nullopt, "/index.json", HttpResult::Unreachable, nullptr,
         "/web-api/index.json"},
    };
    configureLikeController();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CapturedLog log(freshManagerLog("kaldor-manager-two-step"), NXLogging::LogLevel::warning);
        const std::string ip = "10.0.0.20";
        // Starts the case with a new device object, whose base path is not settled yet; the index
        // case depends on that. In the first round there is nothing to remove.
        manager->removeDevice(ip);
        // Passive mode keeps the index out of the cases that look at a demanded section; the index
        // case needs the active mode to be read at all.
        manager->setMode(c.demanded ? ProtocolMode::Passive : ProtocolMode::Active);
        manager->addDevice(ip, 80, "");
        if (c.demanded) manager->requestEndpoints(ip, {*c.demanded}, EndpointDemandPriority::normal);
        // The list of exchanges grows over the cases, so each one looks only at what came after
        // this point.
        const std::size_t from = wire.exchanges.size();
        manager->tick();
        ASSERT_EQ(urlsFrom(from), std::vector<std::string>{url(ip, c.first)});

        // The first exchange answers late; the second starts then.
        advance(30s);
        wire.answer(from, c.firstResult, c.firstBody ? managerFixture(c.firstBody) : std::string());
        manager->tick();
        ASSERT_EQ(urlsFrom(from), (std::vector<std::string>{url(ip, c.first), url(ip, c.second)}));
        // 66 s after the read began, 36 s into its second exchange: still within that exchange's limit.
        advance(36s);
        manager->tick();
        EXPECT_EQ(wire.exchanges.size(), from + 2) << "no second read while the first is out";
        EXPECT_TRUE(manager->isRequestInFlight(ip));
        // Past the running exchange's time-out and grace: the read is stuck and the gateway is free again.
        advance(2s);
        manager->tick();
        EXPECT_GT(wire.exchanges.size(), from + 2);
        EXPECT_NE(log.text().find("Kaldor read never completed"), std::string::npos);
        // The next case uses the same address and must start with its own demand only.
        if (c.demanded) manager->releaseEndpoints(ip, {*c.demanded}, EndpointDemandPriority::normal);
    }
}

// ---------------------------------------------------------------- section stores

TEST_F(KaldorManagerTest, DmxInputsPageFollowsTheCachedDeviceType) {
    configureLikeController();
    manager->setMode(ProtocolMode::Passive);
    manager->addDevice("10.0.0.13", 80, "");
    wire.serve(url("10.0.0.13", "/DMXInputab.json"), HttpResult::Success, managerFixture("DMXInputab.json"));
    wire.serve(url("10.0.0.13", "/DMXInputAB.json"), HttpResult::Success, managerFixture("DMXInputAB_TQ10.json"));
    manager->requestEndpoints("10.0.0.13", {KaldorEndpoint::dmxInputs}, EndpointDemandPriority::normal);
    // The page is chosen by an exact comparison with the cached type: another letter case, a
    // trailing space or no settings at all lead to the common page. The two pages differ only in
    // the case of their last letters.
    const std::pair<const char*, const char*> cases[] = {
        {nullptr, "/DMXInputab.json"},
        {"KALDOR TQ10", "/DMXInputAB.json"},
        {"kaldor tq10", "/DMXInputab.json"},
        {"KALDOR TQ10 ", "/DMXInputab.json"},
    };
    for (const auto& [type, page] : cases) {
        // Written straight into the record, because the manager goes by the cached settings and
        // does not read them for this.
        if (type) manager->findMutableDeviceInfo("10.0.0.13")->settings = DeviceSettings{"Rack", type};
        const std::size_t from = wire.exchanges.size();
        // Makes the section due again without moving the clock.
        manager->clearPollTime("10.0.0.13", KaldorEndpoint::dmxInputs);
        manager->tick();
        EXPECT_EQ(urlsFrom(from), std::vector<std::string>{url("10.0.0.13", page)}) << (type ? type : "no settings");
        manager->processHttpCallbacks();
        EXPECT_TRUE(manager->findMutableDeviceInfo("10.0.0.13")->dmxInputs);
    }
}

TEST_F(KaldorManagerTest, StoresReplaceOnSuccessKeepOnFailureAndReportByCategory) {
    configureLikeController();
    manager->setMode(ProtocolMode::Passive);
    manager->addDevice("10.0.0.14", 80, "");
    const std::string ip = "10.0.0.14";
    // Active demand repeats the section every 3 s; the cue reads below are therefore exchanges 0,
    // 1 and 2.
    manager->requestEndpoints(ip, {KaldorEndpoint::cues}, EndpointDemandPriority::active);
    manager->tick();
    wire.answer(0, HttpResult::Success, managerFixture("Cues.json"));
    manager->tick();
    // The reference is kept through the passes that follow: a reply changes the record in place.
    KaldorDeviceInfo& info = *manager->findMutableDeviceInfo(ip);
    ASSERT_TRUE(info.cues);
    ASSERT_FALSE(info.cues->empty());
    advance(3s);
    manager->tick();
    wire.answer(1, HttpResult::Timeout);
    manager->processHttpCallbacks();
    EXPECT_FALSE(info.cues->empty()) << "a failure keeps the last good list";
    advance(3s);
    manager->tick();
    wire.answer(2, HttpResult::Success, R"({"code":200,"data":[]})");
    manager->processHttpCallbacks();
    ASSERT_TRUE(info.cues);
    EXPECT_TRUE(info.cues->empty()) << "an empty list replaces a full one";
    manager->releaseEndpoints(ip, {KaldorEndpoint::cues}, EndpointDemandPriority::active);

    // The output ports: a failed source still reads the ports; neither reports.
    manager->requestEndpoints(ip, {KaldorEndpoint::outputPorts}, EndpointDemandPriority::active);
    manager->tick();
    ASSERT_EQ(wire.exchanges.back().url, url(ip, "/OutputSource.json"));
    wire.answer(wire.exchanges.size() - 1, HttpResult::NotFound);
    // Delivering the failed source is what starts the ports exchange; no tick is needed, and the
    // read hold continues across both.
    manager->processHttpCallbacks();
    ASSERT_EQ(wire.exchanges.back().url, url(ip, "/OutputPorts.json"));
    EXPECT_TRUE(manager->isRequestInFlight(ip));
    wire.answer(wire.exchanges.size() - 1, HttpResult::Success, managerFixture("OutputPorts.json"));
    manager->processHttpCallbacks();
    EXPECT_FALSE(info.outputSource);
    ASSERT_TRUE(info.outputPorts);
    EXPECT_FALSE(manager->isRequestInFlight(ip));

    // Only the three cue reads are here, the failed one as false. The two exchanges for the output
    // ports add nothing.
    EXPECT_EQ(statistics.requests, (std::vector<std::pair<std::string, bool>>{
                                       {"other", true}, {"other", false}, {"other", true}}));
    statistics.requests.clear();
    manager->releaseEndpoints(ip, {KaldorEndpoint::outputPorts}, EndpointDemandPriority::active);
    for (const KaldorEndpoint endpoint : {KaldorEndpoint::identify, KaldorEndpoint::settings})
        wire.serve(url(ip, endpoint == KaldorEndpoint::identify ? "/Identify.json" : "/Setting.json"), HttpResult::Success,
                   managerFixture(endpoint == KaldorEndpoint::identify ? "Identify.json" : "Setting.json"));
    manager->requestEndpoints(ip, {KaldorEndpoint::identify, KaldorEndpoint::settings}, EndpointDemandPriority::active);
    // One read per gateway at a time, so two sections need more than one pass. Neither is due
    // again, since the clock stands still.
    manager->tick();
    manager->tick();
    manager->tick();
    // The active demand has not been released: it narrows the sections, but the index is still
    // read once the mode allows it.
    manager->setMode(ProtocolMode::Active);
    wire.serve(url(ip, "/index.json"), HttpResult::Success, indexBody());
    manager->tick();
    manager->tick();
    EXPECT_EQ(statistics.requests, (std::vector<std::pair<std::string, bool>>{
                                       {"identify", true}, {"settings", true}, {"index", true}}));
}

TEST_F(KaldorManagerTest, RepliesOfAnObjectNoLongerTrackedStoreNothing) {
    configureLikeController();
    manager->setMode(ProtocolMode::Passive);
    const std::string ip = "10.0.0.15";
    manager->addDevice(ip, 80, "");
    manager->requestEndpoints(ip, {KaldorEndpoint::settings}, EndpointDemandPriority::active);
    manager->tick();
    ASSERT_EQ(wire.exchanges.size(), 1u);
    // Removing the device takes it out of the table only; this reference keeps the object, and a
    // reply can still arrive at it.
    auto old = manager->getDeviceShared(ip);  // keeps the old object (and its queued reply) alive
    ASSERT_TRUE(manager->removeDevice(ip));
    manager->addDevice(ip, 80, "");
    manager->requestEndpoints(ip, {KaldorEndpoint::settings}, EndpointDemandPriority::active);
    manager->tick();
    ASSERT_EQ(wire.exchanges.size(), 2u);
    wire.answer(0, HttpResult::Success, managerFixture("Setting.json"));
    // The manager no longer knows this object, so its queue has to be drained by hand. Its
    // callback runs although another object now has the same address, and the address alone must
    // not be enough for it to store, to report or to end the new object's read.
    old->processPendingCallbacks();
    EXPECT_FALSE(manager->findMutableDeviceInfo(ip)->settings);
    EXPECT_TRUE(manager->isRequestInFlight(ip)) << "the new object's read still holds the gateway";
    EXPECT_TRUE(statistics.requests.empty());

    // After a move the reply under the old text is dropped as well.
    manager->tick();
    // The reply is queued but not delivered before the move, so it belongs to the old address when
    // the callback runs.
    wire.answer(1, HttpResult::Success, settingsBody("X"));
    ASSERT_TRUE(manager->moveDevice(ip, "10.0.0.16"));
    // The move ends the read hold, since the reply that would have ended it is going to be
    // dropped.
    EXPECT_FALSE(manager->isRequestInFlight("10.0.0.16"));
    manager->processHttpCallbacks();
    EXPECT_FALSE(manager->findMutableDeviceInfo("10.0.0.16")->settings);
}

// ---------------------------------------------------------------- due times

// What a pass changes that a test can see: the requests made, the gateway's state, the register.
std::string passOutcome(const ManagerWire& wire, KaldorManager& manager, const std::string& ip) {
    const KaldorDeviceInfo* info = manager.findMutableDeviceInfo(ip);
    return std::to_string(wire.urls().size()) + " requests, state " + (info ? std::to_string(info->state) : "-") +
           (manager.hasRegisteredIpChange("10.0.9.9") ? ", change registered" : "");
}

class KaldorManagerDueTest : public KaldorManagerTest {
protected:
    std::chrono::microseconds now() const { return clock.getMonotonicTime(); }
    std::chrono::microseconds due() {
        const auto time = manager->nextTickDue();
        EXPECT_TRUE(time);
        // No due time is recorded as a failure and becomes the largest value, which
        // expectActionAtDue() takes as a reason to stop.
        return time.value_or(std::chrono::microseconds::max());
    }
    // The manager's due time is that of its next action: a pass just before it changes nothing, the pass
    // at it does. Returns the due time.
    std::chrono::microseconds expectActionAtDue(const std::string& ip, const std::string& what) {
        const std::chrono::microseconds at = due();
        EXPECT_GT(at, now()) << what << ": nothing is due before its time";
        // Without this the clock would be moved backwards or to the end of its range.
        if (at <= now() || at == std::chrono::microseconds::max()) return at;
        const std::string before = passOutcome(wire, *manager, ip);
        // Stops one microsecond short: with the time-out due at 32 s + 1 us, the first pass runs
        // at exactly 32 s and the second at the due time.
        advance(at - now() - 1us);
        manager->tick();
        EXPECT_EQ(passOutcome(wire, *manager, ip), before) << what << ": a pass before the due time";
        advance(1us);
        manager->tick();
        EXPECT_NE(passOutcome(wire, *manager, ip), before) << what << ": the pass at the due time";
        return at;
    }
};

TEST_F(KaldorManagerDueTest, TheDueTimeIsThatOfTheNextReadTimeOutOrExpiry) {
    configureLikeController();
    const std::string ip = "10.0.0.5";
    // No value means that the caller need not tick at all until something changes.
    EXPECT_EQ(manager->nextTickDue(), std::nullopt) << "no gateway, nothing registered";
    manager->addDevice(ip, 80, "");
    EXPECT_LE(due(), now()) << "a new gateway's index is read at once";
    const auto start = now();
    manager->tick();
    ASSERT_EQ(wire.urls().size(), 1u);

    // Unanswered: the time-out marks it at 32 s, then the read is let go at 32 s + 5 s and read again.
    EXPECT_EQ(expectActionAtDue(ip, "time-out"), start + 32s + 1us);
    EXPECT_EQ(manager->findMutableDeviceInfo(ip)->state, 2);
    EXPECT_EQ(expectActionAtDue(ip, "stuck read"), start + 37s + 1us);
    ASSERT_EQ(wire.urls().size(), 2u);

    // An answer is due at once; then the index comes due again 30 s after its read started.
    const auto read = now();
    wire.answer(1, HttpResult::Success, indexBody());
    // A reply waiting for delivery makes the manager due at once, so it is not left until the next
    // scheduled read.
    EXPECT_EQ(due(), now());
    manager->tick();
    EXPECT_EQ(manager->findMutableDeviceInfo(ip)->state, 1);
    EXPECT_EQ(expectActionAtDue(ip, "index"), read + 30s);
    wire.answer(2, HttpResult::Success, indexBody());
    manager->tick();

    // Active demand reads its section at the active interval; a hold puts the next read off to its end.
    manager->requestEndpoints(ip, {KaldorEndpoint::identify}, EndpointDemandPriority::active);
    EXPECT_LE(due(), now());
    const auto identify = now();
    manager->tick();
    ASSERT_EQ(wire.urls().size(), 4u);
    wire.answer(3, HttpResult::Success, R"({"code":200,"data":{"Identify":0}})");
    manager->tick();
    EXPECT_EQ(expectActionAtDue(ip, "active section"), identify + 3s);
    wire.answer(4, HttpResult::Success, R"({"code":200,"data":{"Identify":0}})");
    manager->tick();
    // The active section would be due in 3 s, so the later end of the hold is what has to come
    // out.
    manager->suppressPolling(ip, 10s);
    const auto held = now();
    EXPECT_EQ(expectActionAtDue(ip, "hold"), held + 10s);

    // A command's mark keeps the gateway off the pass: only its time-out is left.
    const std::size_t last = wire.urls().size() - 1;
    wire.answer(last, HttpResult::Success, R"({"code":200,"data":{"Identify":0}})");
    manager->tick();
    // The reply above has just been delivered, so the silence starts at the same moment as the
    // mark, and 32 s + 1 us comes before the mark's own 60 s.
    const auto mark = manager->markCommandInFlight(ip, 60s);
    const auto marked = now();
    EXPECT_EQ(expectActionAtDue(ip, "time-out under a command"), marked + 32s + 1us);
    manager->releaseCommandMark(mark);
    // The section came due long ago under the mark, so releasing it makes the gateway due
    // immediately.
    EXPECT_LE(due(), now());

    // A registered address change expires 60 s after it was registered.
    manager->clear();
    const auto registered = now();
    manager->registerIpChange("10.0.9.1", "10.0.9.9");
    EXPECT_EQ(expectActionAtDue(ip, "expiry"), registered + 60s);
    EXPECT_EQ(manager->nextTickDue(), std::nullopt);
}

// A section outside the first-read order is read by the demand loop; its first read does not stay pending
// and keep the gateway due at every pass while the demand lasts.
TEST_F(KaldorManagerDueTest, ASectionOutsideTheFirstReadOrderIsNotDueAtEveryPass) {
    configureLikeController();
    manager->setMode(ProtocolMode::Passive);
    const std::string ip = "10.0.0.5";
    manager->addDevice(ip, 80, "");
    manager->requestEndpoints(ip, {KaldorEndpoint::dmxInputs}, EndpointDemandPriority::normal);
    manager->tick();
    ASSERT_EQ(wire.urls().size(), 1u);
    // Even a failed reply has to end the pending first read; otherwise the due time would never
    // lie in the future and the manager would be woken without pause.
    wire.answer(0, HttpResult::NotFound);
    manager->tick();
    EXPECT_FALSE(manager->hasPendingFirstRead(ip, KaldorEndpoint::dmxInputs));
    EXPECT_TRUE(manager->isEndpointDemanded(ip, KaldorEndpoint::dmxInputs));
    EXPECT_GT(due(), now());
}

TEST_F(KaldorManagerDueTest, ChangesFromOtherThreadsWakeTheTick) {
    manager->addDevice("10.0.0.5", 80, "");
    manager->tick();
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"demand", [&] { manager->requestEndpoints("10.0.0.5", {KaldorEndpoint::settings}, EndpointDemandPriority::normal); }},
        {"poll time cleared", [&] { manager->clearPollTime("10.0.0.5", KaldorEndpoint::index); }},
        {"all poll times cleared", [&] { manager->clearAllPollTimes("10.0.0.5"); }},
        {"command finished", [&] {
             const auto mark = manager->markCommandInFlight("10.0.0.5", 60s);
             // Clears the flag between marking and releasing, so that the result tells of the
             // release alone.
             ks::tickwake::consume();
             manager->releaseCommandMark(mark);
         }},
        {"change registered", [&] { manager->registerIpChange("10.0.0.5", "10.0.0.6"); }},
        {"gateway added", [&] { manager->addDevice("10.0.0.7", 80, ""); }},
        {"mode", [&] { manager->setMode(ProtocolMode::Active); }},
    };
    for (const auto& [what, change] : changes) {
        // Drops a wake left by the setup or the change before, which would let this one pass
        // without having set the flag.
        ks::tickwake::consume();
        change();
        EXPECT_TRUE(ks::tickwake::pending()) << what;
    }
}

// ---------------------------------------------------------------- address changes

TEST_F(KaldorManagerTest, RegisteredChangesExpireAfterSixtySeconds) {
    manager->registerIpChange("10.0.0.5", "10.0.0.7");
    advance(30s);
    // Entries are kept by the new address. Registered at 30 s, this one lasts until 30 + 60 = 90
    // s, while the one it replaces would have ended at 60 s.
    manager->registerIpChange("10.0.0.6", "10.0.0.7");  // replaces, expiry restarts
    // Now at 89 s: past the first expiry and one second before the second.
    advance(59s);
    manager->tick();
    EXPECT_TRUE(manager->hasRegisteredIpChange("10.0.0.7"));
    manager->clear();
    EXPECT_TRUE(manager->hasRegisteredIpChange("10.0.0.7")) << "clear leaves the register alone";
    // Exactly 60 s after the registration is already too late, unlike the time-out, which has to
    // be exceeded.
    advance(1s);
    manager->tick();
    EXPECT_FALSE(manager->hasRegisteredIpChange("10.0.0.7"));
    manager->registerIpChange("10.0.0.5", "10.0.0.8");
    // Taking the change returns the old address and removes the entry, so it can be used only
    // once.
    EXPECT_EQ(manager->takeRegisteredIpChange("10.0.0.8"), "10.0.0.5");
    EXPECT_EQ(manager->takeRegisteredIpChange("10.0.0.8"), std::nullopt);
}

TEST_F(KaldorManagerTest, MergeAddsDemandAndMoveReplacesATrackedGateway) {
    manager->addDevice("10.0.1.1", 80, "");
    manager->addDevice("10.0.1.2", 80, "");
    manager->requestEndpoints("10.0.1.1", {KaldorEndpoint::settings, KaldorEndpoint::settings},
                              EndpointDemandPriority::normal);
    manager->requestEndpoints("10.0.1.2", {KaldorEndpoint::settings}, EndpointDemandPriority::normal);
    // The counts are added, 2 + 1 = 3, so the holders at both addresses can release in turn and
    // the demand ends with the third release.
    manager->mergeTrackedDeviceState("10.0.1.1", "10.0.1.2");
    EXPECT_FALSE(manager->hasDevice("10.0.1.1"));
    for (int release = 0; release < 3; ++release) {
        EXPECT_TRUE(manager->isEndpointDemanded("10.0.1.2", KaldorEndpoint::settings)) << release;
        manager->releaseEndpoints("10.0.1.2", {KaldorEndpoint::settings}, EndpointDemandPriority::normal);
    }
    EXPECT_FALSE(manager->isEndpointDemanded("10.0.1.2", KaldorEndpoint::settings));

    std::vector<std::string> moves;
    manager->setOnTrackedDeviceMoved([&](const std::string& from, const std::string& to) { moves.push_back(from + ">" + to); });
    // The target is tracked already, so the move has to replace its entry.
    manager->addDevice("10.0.1.3", 80, "");
    KaldorDeviceInfo* moving = manager->findMutableDeviceInfo("10.0.1.2");
    moving->settings = DeviceSettings{"Kept", "KALDOR TQ10"};
    moving->state = 1;
    // The same device object goes along and is pointed at the new address, so references held
    // elsewhere stay good.
    auto device = manager->getDeviceShared("10.0.1.2");
    ASSERT_TRUE(manager->moveDevice("10.0.1.2", "10.0.1.3"));
    EXPECT_EQ(manager->findMutableDeviceInfo("10.0.1.3"), moving) << "the same record, re-keyed";
    // The state starts again as unknown, because nothing has answered at the new address yet; the
    // cached settings are kept.
    EXPECT_EQ(moving->state, 0);
    EXPECT_EQ(moving->ip, IPv4::fromOctets(10, 0, 1, 3));
    ASSERT_TRUE(moving->settings);
    EXPECT_EQ(manager->getDeviceShared("10.0.1.3"), device);
    EXPECT_EQ(device->ipAddress(), "10.0.1.3");
    EXPECT_FALSE(manager->hasDevice("10.0.1.2"));
    // An untracked source, a move onto itself and an empty target are refused, and none of them
    // reaches the moved callback, as the single entry below shows.
    EXPECT_FALSE(manager->moveDevice("10.0.9.9", "10.0.1.4"));
    EXPECT_FALSE(manager->moveDevice("10.0.1.3", "10.0.1.3"));
    EXPECT_FALSE(manager->moveDevice("10.0.1.3", ""));
    EXPECT_EQ(moves, std::vector<std::string>{"10.0.1.2>10.0.1.3"});
}

TEST_F(KaldorManagerTest, QueryAllDevicesIndexSkipsAGatewayWithAReadOutstanding) {
    // Passive mode keeps the pass from reading the index by itself, so the second exchange can
    // only come from the query.
    manager->setMode(ProtocolMode::Passive);
    manager->addDevice("10.0.2.1", 80, "");
    manager->addDevice("10.0.2.2", 80, "");
    manager->requestEndpoints("10.0.2.1", {KaldorEndpoint::settings}, EndpointDemandPriority::active);
    // Sends the settings read for the first gateway and leaves it unanswered, which holds that
    // gateway.
    manager->tick();
    std::vector<std::string> replies;
    manager->queryAllDevicesIndex([&](const std::string& ip, HttpResult result, const DeviceIndex& index) {
        replies.push_back(ip + " " + std::to_string(int(result)) + " " + index.firmwareVersion);
    });
    ASSERT_EQ(wire.exchanges.size(), 2u);
    EXPECT_EQ(wire.exchanges[1].url, url("10.0.2.2", "/index.json"));
    wire.answer(1, HttpResult::Success, indexBody());
    manager->processHttpCallbacks();
    // One line, from the second gateway: the skipped one gets no callback at all, not one with an
    // error. The 0 is the number of HttpResult::Success.
    EXPECT_EQ(replies, std::vector<std::string>{"10.0.2.2 0 V2.3.1"});
    EXPECT_FALSE(manager->isRequestInFlight("10.0.2.2"));
}

// ---------------------------------------------------------------- the bridge

class KaldorBridgeTest : public KaldorManagerTest {
protected:
    void SetUp() override {
        KaldorManagerTest::SetUp();
        // From here on the index replies also go to the device model; the callback below notes
        // each address change the bridge finds as "old>new".
        manager->setUnifiedDeviceManager(&devices);
        manager->setOnDeviceIpChanged([this](const std::array<uint8_t, 16>&, const std::string& from,
                                             const std::string& to) { detected.push_back(from + ">" + to); });
    }
    void TearDown() override {
        // The base resets the manager here. devices belongs to the derived class and is destroyed
        // before the base's members, so without this the manager would outlive the model it points
        // to.
        KaldorManagerTest::TearDown();
    }
    // One index read of `ip` answered with `body`.
    void readIndex(const std::string& ip, const std::string& body) {
        // Makes the index due whatever the clock says, so the next pass reads it, provided that
        // the gateway isn't held by another read.
        manager->clearAllPollTimes(ip);
        const std::size_t from = wire.exchanges.size();
        manager->tick();
        // Answers only this gateway's index; reads the same pass started for other gateways stay
        // open.
        for (std::size_t i = from; i < wire.exchanges.size(); ++i)
            if (wire.exchanges[i].url == url(ip, "/index.json")) wire.answer(i, HttpResult::Success, body);
        manager->processHttpCallbacks();
    }
    const UnifiedDevice* gatewayDevice(const std::string& ip) {
        return devices.findDeviceByIp(IPv4{KaldorManager::parseIp(ip)});
    }

    UnifiedDeviceManager devices{1000};
    std::vector<std::string> detected;
};

TEST_F(KaldorBridgeTest, AnIndexReadMakesTheGatewayAUnifiedDeviceWithItsRecord) {
    manager->addDevice("10.0.3.1", 80, "");
    readIndex("10.0.3.1", indexBody("aa:bb:cc:dd:ee:01", "0x0001:00000002"));
    const UnifiedDevice* device = gatewayDevice("10.0.3.1");
    ASSERT_NE(device, nullptr);
    KaldorDeviceInfo* info = manager->findMutableDeviceInfo("10.0.3.1");
    // The model holds the manager's own record, not a copy, so the record must be detached before
    // the manager destroys it.
    EXPECT_EQ(device->getDeviceInfo(UnifiedDevice::KALDOR), info);
    EXPECT_EQ(info->macAddress, "AA:BB:CC:DD:EE:01");
    EXPECT_EQ(info->firmwareVersion, "V2.3.1");
    EXPECT_EQ(info->rdmUid, RdmUid(1, 2));
    EXPECT_EQ(device->getId().getRdmUid(), RdmUid(1, 2));
    EXPECT_EQ(info->state, 1);
    EXPECT_GT(info->lastHttpSuccess, 0);

    // A bad MAC keeps the cached one; an empty UID never clears a known one; one device throughout.
    readIndex("10.0.3.1", indexBody("AA-BB-CC-DD-EE-02", ""));
    EXPECT_EQ(info->macAddress, "AA:BB:CC:DD:EE:01");
    EXPECT_EQ(gatewayDevice("10.0.3.1")->getId().getRdmUid(), RdmUid(1, 2));
    EXPECT_EQ(devices.getDeviceCount(), 1u);

    ASSERT_TRUE(manager->removeDevice("10.0.3.1"));
    // The unified device itself stays in the model and only loses its link to the record.
    EXPECT_EQ(gatewayDevice("10.0.3.1")->getDeviceInfo(UnifiedDevice::KALDOR), nullptr) << "detached before destroyed";
}

TEST_F(KaldorBridgeTest, MacMatchGoesThroughTheArtNetRecordOnlyAndMovesTheDevice) {
    ArtNetRemoteDeviceInfo node;
    // The same address as the text in the index body below, given as bytes.
    node.info.macAddress = MacAddress(0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x07);
    const UUIDv4 nodeUuid = randomUuid();
    ASSERT_TRUE(devices.addDevice(UnifiedDevice(UnifiedDeviceId(nodeUuid, IPv4::fromOctets(10, 0, 4, 1), RdmUid{}, AcnCid{}))));
    devices.findDeviceByUuid(nodeUuid)->addDevice(UnifiedDevice::ARTNET, &node);
    // A second device whose ARTNET MAC differs: its KALDOR text would match, but it is not looked at.
    ArtNetRemoteDeviceInfo other;
    other.info.macAddress = MacAddress(0x02, 0, 0, 0, 0, 1);
    KaldorDeviceInfo decoy;
    decoy.macAddress = "AA:BB:CC:DD:EE:08";
    const UUIDv4 otherUuid = randomUuid();
    ASSERT_TRUE(devices.addDevice(UnifiedDevice(UnifiedDeviceId(otherUuid, IPv4::fromOctets(10, 0, 4, 2), RdmUid{}, AcnCid{}))));
    devices.findDeviceByUuid(otherUuid)->addDevice(UnifiedDevice::ARTNET, &other);
    devices.findDeviceByUuid(otherUuid)->addDevice(UnifiedDevice::KALDOR, &decoy);

    manager->addDevice("10.0.4.9", 80, "");
    readIndex("10.0.4.9", indexBody("aa:bb:cc:dd:ee:07"));
    EXPECT_EQ(devices.findDeviceByUuid(nodeUuid)->getId().getIp(), IPv4::fromOctets(10, 0, 4, 9));
    EXPECT_EQ(devices.findDeviceByUuid(nodeUuid)->getDeviceInfo(UnifiedDevice::KALDOR),
              manager->findMutableDeviceInfo("10.0.4.9"));
    EXPECT_EQ(detected, std::vector<std::string>{"10.0.4.1>10.0.4.9"});

    manager->addDevice("10.0.4.10", 80, "");
    readIndex("10.0.4.10", indexBody("aa:bb:cc:dd:ee:08"));
    EXPECT_EQ(devices.findDeviceByUuid(otherUuid)->getId().getIp(), IPv4::fromOctets(10, 0, 4, 2));
    EXPECT_EQ(devices.getDeviceCount(), 3u);
    devices.findDeviceByUuid(otherUuid)->removeDeviceInfo(UnifiedDevice::KALDOR);
}

TEST_F(KaldorBridgeTest, ARegisteredChangeFindsTheDeviceAtTheOldAddressAndMergesItsEntry) {
    manager->addDevice("10.0.5.5", 80, "");
    // Neither a MAC nor a UID, so only the registered change can later tie the two addresses
    // together.
    readIndex("10.0.5.5", indexBody(""));
    const UnifiedDevice* before = gatewayDevice("10.0.5.5");
    ASSERT_NE(before, nullptr);
    // Copied now, because the device is looked up again by this id after its address has changed.
    const UUIDv4 uuid = before->getId().getUuid();
    manager->requestEndpoints("10.0.5.5", {KaldorEndpoint::cues}, EndpointDemandPriority::normal);
    manager->registerIpChange("10.0.5.5", "10.0.5.7");
    // Half of the 60 s for which the registration holds.
    advance(30s);
    manager->addDevice("10.0.5.7", 80, "");
    readIndex("10.0.5.7", indexBody(""));
    const UnifiedDevice* after = devices.findDeviceByUuid(uuid);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->getId().getIp(), IPv4::fromOctets(10, 0, 5, 7));
    EXPECT_EQ(after->getDeviceInfo(UnifiedDevice::KALDOR), manager->findMutableDeviceInfo("10.0.5.7"));
    EXPECT_FALSE(manager->hasDevice("10.0.5.5")) << "merged away";
    // The demand placed at the old address came along with the merge, so its holder goes on being
    // served.
    EXPECT_TRUE(manager->isEndpointDemanded("10.0.5.7", KaldorEndpoint::cues));
    EXPECT_EQ(detected, std::vector<std::string>{"10.0.5.5>10.0.5.7"});
    EXPECT_EQ(devices.getDeviceCount(), 1u);
}

// The model re-keys a device when its stable key changes (a restart moves a gateway's from its MAC to its
// RDM UID): the record still leaves that device before it is destroyed, whatever UUID it carries now.
TEST_F(KaldorBridgeTest, ARecordLeavesItsDeviceAfterTheDeviceTookAnotherUuid) {
    manager->addDevice("10.0.6.9", 80, "");
    readIndex("10.0.6.9", indexBody(""));
    ASSERT_NE(gatewayDevice("10.0.6.9"), nullptr);
    const UUIDv4 before = gatewayDevice("10.0.6.9")->getId().getUuid();
    const UUIDv4 after = randomUuid();
    // Only the id changes. The next check makes sure the record is still attached, or the last one
    // would prove nothing.
    ASSERT_TRUE(devices.reassignUuid(before, after));
    ASSERT_NE(devices.findDeviceByUuid(after)->getDeviceInfo(UnifiedDevice::KALDOR), nullptr);
    manager->clear();
    EXPECT_EQ(devices.findDeviceByUuid(after)->getDeviceInfo(UnifiedDevice::KALDOR), nullptr);
}

TEST_F(KaldorBridgeTest, ClearAndUnbindingDetachEveryRecord) {
    for (const char* ip : {"10.0.6.1", "10.0.6.2"}) {
        manager->addDevice(ip, 80, "");
        readIndex(ip, indexBody(""));
        ASSERT_NE(gatewayDevice(ip)->getDeviceInfo(UnifiedDevice::KALDOR), nullptr);
    }
    manager->clear();
    for (const char* ip : {"10.0.6.1", "10.0.6.2"})
        EXPECT_EQ(gatewayDevice(ip)->getDeviceInfo(UnifiedDevice::KALDOR), nullptr) << ip;

    manager->addDevice("10.0.6.3", 80, "");
    readIndex("10.0.6.3", indexBody(""));
    ASSERT_NE(gatewayDevice("10.0.6.3")->getDeviceInfo(UnifiedDevice::KALDOR), nullptr);
    // Unbinding has to detach the records too: afterwards the manager can no longer reach the
    // model to do it.
    manager->setUnifiedDeviceManager(nullptr);
    EXPECT_EQ(gatewayDevice("10.0.6.3")->getDeviceInfo(UnifiedDevice::KALDOR), nullptr);
    // Unbound, index reads change nothing in the model.
    readIndex("10.0.6.3", indexBody("aa:bb:cc:dd:ee:33"));
    EXPECT_EQ(gatewayDevice("10.0.6.3")->getDeviceInfo(UnifiedDevice::KALDOR), nullptr);
    // The body had a valid MAC, yet the record stays without one: the index reply fills it only
    // while a model is bound.
    EXPECT_EQ(manager->findMutableDeviceInfo("10.0.6.3")->macAddress, "");
}

TEST_F(KaldorBridgeTest, MovingTheGatewayMovesItsUnifiedDevice) {
    manager->addDevice("10.0.7.1", 80, "");
    readIndex("10.0.7.1", indexBody(""));
    const UUIDv4 uuid = gatewayDevice("10.0.7.1")->getId().getUuid();
    ASSERT_TRUE(manager->moveDevice("10.0.7.1", "10.0.7.2"));
    // The same unified device under its old id: the move changes its address in the model, and it
    // does not wait for a new index read.
    EXPECT_EQ(gatewayDevice("10.0.7.2"), devices.findDeviceByUuid(uuid));
    EXPECT_EQ(gatewayDevice("10.0.7.1"), nullptr);
    EXPECT_EQ(devices.findDeviceByUuid(uuid)->getDeviceInfo(UnifiedDevice::KALDOR),
              manager->findMutableDeviceInfo("10.0.7.2"));
}

}  // namespace
}  // namespace kaldor
