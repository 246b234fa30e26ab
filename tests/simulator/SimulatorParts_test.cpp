// The simulated device's building blocks: failure rules, wire timing, queued responses, command log,
// IP request file, integration scripts and simulation sockets.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/NXSystemTimeInterface.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rdm/RdmResponse.h"
#include "simulator/RdmCommandLog.h"
#include "simulator/RdmQueuedResponseSimulator.h"
#include "simulator/RdmWireTransmissionSimulator.h"
#include "simulator/ResponderFailureInjector.h"
#include "simulator/ResponderIntegrationFiles.h"
#include "simulator/ScriptExecutor.h"
#include "simulator/SimulationUdpSocket.h"
#include "simulator/SimulatedRdmDevice.h"
#include "simulator/SimulatorTestSupport.h"

namespace fs = std::filesystem;
using namespace simtest;

namespace {

fs::path tempDir(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("korv-sim-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// --- failure rules

TEST(FailureInjector, ParsesBodiesAsTheApiReceivesThem) {
    const std::string deepRule =
        R"({"target":"rdm:0x82","mode":"nack","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
    struct Case {
        const char* body;
        const char* error;   // null: parsed
        const char* target;  // expected target
        uint32_t count;
    } cases[] = {
        {R"({"target":"rdm:DEVICE_LABEL","mode":"no_response"})", nullptr, "rdm:0x0082", 1},
        {R"({"target":"rdm:device_label","mode":"nack"})", nullptr, "rdm:device_label", 1},
        {R"({"target":"rdm:0x82","mode":"nack","count":0})", nullptr, "rdm:0x82", 1},
        {R"({"target":"kaldor:Status.json","mode":"http_error","count":3})", nullptr, "kaldor:Status.json", 3},
        {R"({"target":"rdm:IDENTIFY_DEVICE","mode":"ack_no_change","count":-1})", nullptr, "rdm:0x1000", 1},
        {R"({"target":"rdm:X","mode":"NACK"})",
         "Invalid mode; expected no_response|no_response_after_state|nack|http_error|http_timeout|ack_no_change|"
         "delayed_change",
         nullptr, 0},
        {R"([{"target":"rdm:X","mode":"nack"}])", "Required string fields: target, mode", nullptr, 0},
        {R"({"target":7,"mode":"nack"})", "Required string fields: target, mode", nullptr, 0},
        {"{not json", "Invalid JSON body", nullptr, 0},
        {deepRule.c_str(), "Invalid JSON body", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const auto parsed = ResponderFailureInjector::parseFromJson(c.body);
        if (c.error) {
            ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
            EXPECT_EQ(std::get<std::string>(parsed), c.error);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<ResponderFailureInjector::Rule>(parsed));
        const auto& rule = std::get<ResponderFailureInjector::Rule>(parsed);
        EXPECT_EQ(rule.target, c.target);
        EXPECT_EQ(rule.count, c.count);
        EXPECT_EQ(rule.delay_ms, 0u);
    }
}

TEST(FailureInjector, RulesAreReplacedPeekedAndUsedUp) {
    ResponderFailureInjector injector;
    injector.inject({"rdm:0x0082", ResponderFailureInjector::Mode::nack, 0, 5, 0});
    injector.inject({"rdm:0x00F0", ResponderFailureInjector::Mode::no_response, 0, 1, 0});
    injector.inject({"rdm:0x0082", ResponderFailureInjector::Mode::no_response, 0, 2, 0});  // replaces, count too
    EXPECT_EQ(injector.size(), 2u);
    EXPECT_EQ(injector.peek("rdm:0x0082"), ResponderFailureInjector::Mode::no_response);
    EXPECT_EQ(injector.checkAndConsume("rdm:0x0082")->count, 2u);
    EXPECT_EQ(injector.checkAndConsume("rdm:0x0082")->count, 1u);
    EXPECT_FALSE(injector.checkAndConsume("rdm:0x0082"));
    EXPECT_FALSE(injector.peek("rdm:0x0082"));
    injector.clearAll();
    EXPECT_EQ(injector.size(), 0u);
}

// --- wire timing

struct Delivered {
    std::vector<std::vector<uint8_t>> frames;
    RdmWireTransmissionSimulator::Deliver sink() {
        return [this](std::span<const uint8_t> bytes) { frames.emplace_back(bytes.begin(), bytes.end()); };
    }
};

RdmWireTransmissionSimulator::Config wireConfig(ResponderConfig::WireCollisionPolicy policy, uint32_t limit = 16) {
    RdmWireTransmissionSimulator::Config config;
    config.enabled = true;
    config.collision_policy = policy;
    config.queue_limit = limit;
    return config;
}

TEST(WireTiming, TheWorkedExampleUnderEachCollisionPolicy) {
    using P = ResponderConfig::WireCollisionPolicy;
    const std::vector<uint8_t> first(26, 0x11), second(26, 0x22);
    for (const P policy : {P::discard_new, P::queue_new, P::corrupt_current}) {
        SCOPED_TRACE(int(policy));
        RdmWireTransmissionSimulator wire(wireConfig(policy));
        EXPECT_EQ(wire.transmissionDurationUs(26), 1144u + 176 + 12);
        Delivered out;
        EXPECT_TRUE(wire.submit("artnet:1", first, 1000, out.sink()));
        ASSERT_TRUE(wire.activeTransmission("artnet:1", 1000));
        EXPECT_EQ(wire.activeTransmission("artnet:1", 1000)->readyAtUs, 1000u + 1508);
        EXPECT_EQ(wire.submit("artnet:1", second, 1500, out.sink()), policy == P::queue_new);
        wire.tick(2507);
        EXPECT_TRUE(out.frames.empty());
        wire.tick(2508);  // due exactly now: delivered
        ASSERT_EQ(out.frames.size(), 1u);
        std::vector<uint8_t> expected = first;
        if (policy == P::corrupt_current) expected.back() = uint8_t(~expected.back());
        EXPECT_EQ(out.frames[0], expected);
        wire.tick(2508 + 1507);
        EXPECT_EQ(out.frames.size(), 1u);
        wire.tick(2508 + 1508);
        EXPECT_EQ(out.frames.size(), policy == P::queue_new ? 2u : 1u);
        EXPECT_EQ(wire.pendingCount(), 0u);
    }
}

TEST(WireTiming, PortsLimitsAndSwitchingOff) {
    using P = ResponderConfig::WireCollisionPolicy;
    Delivered out;
    RdmWireTransmissionSimulator wire(wireConfig(P::queue_new, 1));
    const std::vector<uint8_t> frame(26, 1);
    EXPECT_TRUE(wire.submit("artnet:1", frame, 0, out.sink()));
    // Another line is not busy, but the limit counts every pending frame: it is not a collision, so it queues.
    EXPECT_TRUE(wire.submit("artnet:2", frame, 0, out.sink()));
    EXPECT_FALSE(wire.submit("artnet:1", frame, 10, out.sink()));  // busy and the queue is full
    EXPECT_EQ(wire.pendingCount(), 2u);

    // Corrupting twice inverts once; a frame of no bytes waits only for break, MAB and turnaround.
    RdmWireTransmissionSimulator corrupting(wireConfig(P::corrupt_current));
    Delivered hit;
    EXPECT_TRUE(corrupting.submit("p", frame, 0, hit.sink()));
    EXPECT_FALSE(corrupting.submit("p", frame, 1, hit.sink()));
    EXPECT_FALSE(corrupting.submit("p", frame, 2, hit.sink()));
    corrupting.tick(10'000);
    ASSERT_EQ(hit.frames.size(), 1u);
    EXPECT_EQ(hit.frames[0].back(), uint8_t(~1));
    EXPECT_TRUE(corrupting.submit("p", {}, 0, hit.sink()));
    EXPECT_EQ(corrupting.activeTransmission("p", 0)->readyAtUs, 176u + 12 + 176);

    // Switched off: new frames go out at once, frames already waiting still go at their time.
    auto config = wire.config();
    config.enabled = false;
    wire.setConfig(config);
    EXPECT_TRUE(wire.submit("artnet:1", frame, 20, out.sink()));
    EXPECT_EQ(out.frames.size(), 1u);
    EXPECT_EQ(wire.pendingCount(), 2u);
    wire.tick(1'000'000);
    EXPECT_EQ(out.frames.size(), 3u);
}

// --- queued responses

class QueuedResponses : public ::testing::Test {
protected:
    static constexpr RdmUid kResponder{0x7FF7, 0x20000001};
    static constexpr RdmUid kControllerA{0x4A4B, 1};
    static constexpr RdmUid kControllerB{0x4A4B, 2};

    void SetUp() override {
        RdmDevice& device = store.getLocalDevice();
        device.uid = kResponder;
        device.deviceLabel = makeRdmLabel("Sim Fixture 2");
        device.dmxFootprint = 16;
        device.dmxStartAddress = 9;
    }

    RdmResponse answer(RdmQueuedResponseSimulator& simulator, const std::vector<uint8_t>& request, uint64_t nowUs) {
        reply.fill(0);
        RdmResponse response;
        response.buffer = reply.data();
        response.bufferSize = reply.size();
        simulator.handleRequest(controller, request, response, nowUs, RdmTransport::ArtNet);
        return response;
    }
    std::vector<uint8_t> get(RdmUid from, uint8_t tn, uint16_t pid, std::vector<uint8_t> data = {}) {
        return rdmRequest(kResponder, from, tn, 0x20, pid, std::move(data));
    }
    std::span<const uint8_t> replyBytes() const { return {reply.data(), size_t(reply[2]) + 2}; }

    NXManualSystemTime time{0, 0};
    RdmDeviceInfoManager store;
    RdmControllerManager controller{store, time};
    std::array<uint8_t, 257> reply{};
};

TEST_F(QueuedResponses, AckTimerEstimatesThenTheAnswerWithTheRequestsTransaction) {
    RdmQueuedResponseSimulator simulator({{0x0082, 1500}});
    ASSERT_TRUE(answer(simulator, get(kControllerA, 7, 0x0082), 0).answered);
    EXPECT_EQ(reply[16], 0x01);  // ACK_TIMER
    EXPECT_EQ(u16(reply, 24), 15);
    EXPECT_EQ(reply[15], 7);
    EXPECT_TRUE(checksumGood(replyBytes()));

    answer(simulator, get(kControllerA, 8, 0x0020, {0x04}), 200'000);
    EXPECT_EQ(reply[16], 0x01);
    EXPECT_EQ(u16(reply, 24), 13);
    EXPECT_EQ(u16(reply, 21), 0x0020);

    // Controller B has nothing held here.
    answer(simulator, get(kControllerB, 1, 0x0020, {0x04}), 1'600'000);
    EXPECT_EQ(reply[16], 0x02);
    EXPECT_EQ(u16(reply, 24), 0x0006);

    answer(simulator, get(kControllerA, 9, 0x0020), 1'500'000);  // PDL 0 is served like PDL 1
    EXPECT_EQ(reply[16], 0x00);
    EXPECT_EQ(u16(reply, 21), 0x0082);
    EXPECT_EQ(reply[20], 0x21);
    EXPECT_EQ(reply[17], 0);
    EXPECT_EQ(reply[15], 9);  // the QUEUED_MESSAGE request's transaction number
    EXPECT_TRUE(checksumGood(replyBytes()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.data() + 24), reply[23]), "Sim Fixture 2");
    EXPECT_EQ(simulator.heldCount(), 0u);
}

TEST_F(QueuedResponses, OrderCountsZeroDelayNacksAndDisabledPids) {
    RdmQueuedResponseSimulator simulator({{0x0082, 0}, {0x00F0, 100}});
    answer(simulator, get(kControllerA, 1, 0x0082), 0);
    EXPECT_EQ(u16(reply, 24), 0);
    EXPECT_EQ(reply[17], 1);
    answer(simulator, get(kControllerA, 2, 0x00F0), 0);
    answer(simulator, get(kControllerA, 3, 0x00F0), 0);
    uint8_t counts[3];
    uint16_t pids[3];
    for (int i = 0; i < 3; ++i) {
        answer(simulator, get(kControllerA, uint8_t(10 + i), 0x0020, {1}), 100'000);
        counts[i] = reply[17];
        pids[i] = u16(reply, 21);
    }
    EXPECT_EQ((std::vector<int>{counts[0], counts[1], counts[2]}), (std::vector<int>{2, 1, 0}));
    EXPECT_EQ((std::vector<int>{pids[0], pids[1], pids[2]}), (std::vector<int>{0x0082, 0x00F0, 0x00F0}));

    // A NACK of the responder is not held.
    answer(simulator, rdmRequest(kResponder, kControllerA, 4, 0x30, 0x00F0, {0x01}), 0);  // wrong length
    EXPECT_EQ(reply[16], 0x02);
    EXPECT_EQ(simulator.heldCount(), 0u);
    // QUEUED_MESSAGE with two data bytes, and a disabled PID.
    answer(simulator, get(kControllerA, 5, 0x0020, {1, 2}), 0);
    EXPECT_EQ(u16(reply, 24), 0x0001);
    store.setDisabledPids({rdm::RDMParameterID(0x0082)});
    answer(simulator, get(kControllerA, 6, 0x0082), 0);
    EXPECT_EQ(reply[16], 0x02);
    EXPECT_EQ(u16(reply, 24), 0x0000);
}

TEST_F(QueuedResponses, HeldAnswersAreBoundedAndExpire) {
    RdmQueuedResponseSimulator simulator({{0x0082, 10}});
    for (int i = 0; i < 70; ++i) answer(simulator, get(kControllerA, uint8_t(i), 0x0082), uint64_t(i));
    EXPECT_EQ(simulator.heldCount(), RdmQueuedResponseSimulator::kMaxPerPair);
    EXPECT_EQ(simulator.droppedCount(), 6u);
    for (uint32_t c = 0; c < 20; ++c)
        for (int i = 0; i < 60; ++i) answer(simulator, get(RdmUid{0x1000, c}, 0, 0x0082), 100);
    EXPECT_EQ(simulator.heldCount(), RdmQueuedResponseSimulator::kMaxTotal);
    // Never collected: gone a minute after they became ready.
    answer(simulator, get(kControllerA, 1, 0x0020, {1}), 10'000 + RdmQueuedResponseSimulator::kExpiryUs + 200);
    EXPECT_EQ(reply[16], 0x02);
    EXPECT_EQ(u16(reply, 24), 0x0006);
    EXPECT_EQ(simulator.heldCount(), 0u);
}

// --- command log

TEST(CommandLog, KeepsTheLastThousandNewestFirstInJson) {
    for (int i = 0; i < 1001; ++i) recordLastRdmCommand(uint16_t(i), i % 2 == 1, "t" + std::to_string(i), std::nullopt);
    const auto entries = lastRdmCommands();
    ASSERT_EQ(entries.size(), 1000u);
    EXPECT_EQ(entries.front().target, "t1");
    EXPECT_EQ(entries.back().commandClass, "GET");
    recordLastRdmCommand(0x0082, true, "Sim Fixture 2 (7FF7:20000001)", uint8_t(3));
    const std::string json = lastRdmCommandsJson();
    EXPECT_NE(json.find(R"x("commands": [
    {
      "command_class": "SET",
      "pid": 130,
      "pid_name": "DEVICE_LABEL",
      "port": 3,
      "target": "Sim Fixture 2 (7FF7:20000001)",)x"),
              std::string::npos)
        << json.substr(0, 400);
    EXPECT_NE(json.find(R"("max_entries": 1000)"), std::string::npos);
}

// --- IP request file

TEST(IpRequestFile, WritesTwoLinesCreatesDirectoriesAndFailsCleanly) {
    const fs::path dir = tempDir("ipfile");
    const fs::path path = dir / "sub" / "ip";
    ASSERT_TRUE(ResponderIntegrationFiles::writeIpRequestFile(path, IPv4::fromOctets(10, 1, 2, 3),
                                                              IPv4::fromOctets(255, 255, 0, 0), "test"));
    EXPECT_EQ(readAll(path), "10.1.2.3\n255.255.0.0\n");
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
    ASSERT_TRUE(ResponderIntegrationFiles::writeIpRequestFile(path, IPv4{}, IPv4{}, nullptr));
    EXPECT_EQ(readAll(path), "0.0.0.0\n0.0.0.0\n");
    EXPECT_FALSE(ResponderIntegrationFiles::writeIpRequestFile("", IPv4{}, IPv4{}, "test"));
    // The target is a directory: rename fails, removal fails, nothing is half written.
    fs::create_directories(dir / "blocked" / "x");
    EXPECT_FALSE(ResponderIntegrationFiles::writeIpRequestFile(dir / "blocked", IPv4{1}, IPv4{2}, "test"));
    EXPECT_FALSE(fs::exists(dir / "blocked.tmp"));
    fs::remove_all(dir);
}

// --- scripts

bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

TEST(Scripts, ArgumentsArriveUnchangedAndABurstStartsOneRun) {
    const fs::path dir = tempDir("scripts");
    const fs::path script = dir / "a'b c.sh";
    {
        std::ofstream out(script);
        out << "printf '%s|' \"$#\" \"$@\" >> \"" << (dir / "marker").string() << "\"\nsleep 0.3\n";
    }
    auto executor = ScriptExecutor::create();
    EXPECT_TRUE(executor->executeDetached(script, {"", "x'y"}, "test"));
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(executor->executeDetached(script, {}, "test"));
    ASSERT_TRUE(waitFor([&] { return executor->runningCount() == 0; }));
    EXPECT_EQ(readAll(dir / "marker"), "2||x'y|");
    EXPECT_EQ(quotePosixShell("a'b"), "'a'\\''b'");

    const fs::path failing = dir / "fail.sh";
    std::ofstream(failing) << "exit 1\n";
    EXPECT_FALSE(executor->executeBlocking(failing, {}, "test"));
    EXPECT_TRUE(executor->executeDetached(failing, {}, nullptr));  // started; its status is only logged
    ASSERT_TRUE(waitFor([&] { return executor->runningCount() == 0; }));
    fs::remove_all(dir);
}

// --- simulation sockets

class CountingSocket : public NXUdpSocket {
public:
    void open(uint16_t) override {}
    void close() override {}
    bool sendPacket(IPv4, uint16_t, std::span<const uint8_t>, NXNetworkLinkInterface*) override { return true; }
    void subscribeMulticast(IPv4, NXNetworkLinkInterface*) override {}
    void unsubscribeMulticast(IPv4, NXNetworkLinkInterface*) override {}
    void receive() {
        ConnectionInfo info;
        const uint8_t byte = 1;
        if (callback_) callback_(info, std::span<const uint8_t>(&byte, 1));
    }
};

class CountingFactory : public UdpSocketFactory {
public:
    bool canCreateSocket() override { return true; }
    NXUdpSocket& createSocket() override {
        auto socket = std::make_unique<CountingSocket>();
        last = socket.get();
        pending = std::move(socket);
        return *pending;
    }
    std::unique_ptr<NXUdpSocket> takeSocket(NXUdpSocket* socket) override {
        return socket == pending.get() ? std::move(pending) : nullptr;
    }
    std::unique_ptr<NXUdpSocket> pending;
    CountingSocket* last = nullptr;
};

TEST(SimulationSockets, DatagramsWaitForTheDeviceLockAndStopAtClose) {
    std::recursive_timed_mutex lock;
    CountingFactory inner;
    SimulationUdpFactory factory(inner, lock);
    NXUdpSocket& socket = factory.createSocket();
    std::atomic<int> received{0};
    socket.registerCallback([&](ConnectionInfo&, std::span<const uint8_t>) { ++received; });
    socket.open(6454);

    std::unique_lock held(lock);  // a tick pass
    std::thread receiver([&] { inner.last->receive(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(received.load(), 0);
    held.unlock();
    receiver.join();
    EXPECT_EQ(received.load(), 1);

    // Closed while waiting for the lock: never delivered.
    held.lock();
    std::thread late([&] { inner.last->receive(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    socket.close();
    late.join();
    held.unlock();
    EXPECT_EQ(received.load(), 1);
    socket.open(6454);
    inner.last->receive();
    EXPECT_EQ(received.load(), 2);

    CountingSocket foreign;
    EXPECT_FALSE(factory.takeSocket(&foreign));
    EXPECT_EQ(factory.socketCount(), 1u);
    EXPECT_TRUE(factory.takeSocket(&socket));
    EXPECT_EQ(factory.socketCount(), 0u);
}

// --- address helpers

TEST(AddressHelpers, PrefixesAndUidKeys) {
    EXPECT_EQ(responder::subnetPrefixBitsFromMask(IPv4::fromOctets(255, 255, 255, 0)), 24);
    EXPECT_FALSE(responder::subnetPrefixBitsFromMask(IPv4::fromOctets(255, 0, 255, 0)));
    EXPECT_EQ(responder::subnetPrefixBitsFromMask(IPv4{}), 0);
    EXPECT_EQ(responder::maskFromPrefix(32), IPv4::fromOctets(255, 255, 255, 255));
    EXPECT_EQ(responder::maskFromPrefix(0), IPv4{});
    EXPECT_EQ(responder::uidKey(RdmUid{0x7ff7, 0x2a}), "7FF7:0000002A");
}

}  // namespace
