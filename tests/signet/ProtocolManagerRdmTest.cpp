#include "ProtocolManagerTestSupport.h"

namespace signet::test {
namespace {

// A well-formed RDM GET of DEVICE_LABEL to `uid`.
std::vector<std::uint8_t> rdm_get_label(const RdmUidBytes& uid) {
    std::vector<std::uint8_t> f{0xCC, 0x01, 24};
    f.insert(f.end(), uid.begin(), uid.end());
    f.insert(f.end(), {0x7F, 0xF7, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0x20, 0x00, 0x82, 0});
    std::uint16_t sum = 0;
    for (std::uint8_t b : f) sum = static_cast<std::uint16_t>(sum + b);
    f.push_back(std::uint8_t(sum >> 8));
    f.push_back(std::uint8_t(sum));
    return f;
}

// Endpoint states fed as discovery updates, TODs and responses, as the intake would hand them over.
class ProtocolManagerRdmTest : public ProtocolManagerTest {
protected:
    void SetUp() override {
        ProtocolManagerTest::SetUp();
        pm.tick();
        ASSERT_NE(pm.service(), nullptr);
    }
    static RdmUidBytes uid(std::uint8_t n) { return {0x12, 0x34, 0, 0, 0, n}; }
    void endpoint(const Tuid& tuid, std::uint16_t ep, std::uint8_t direction, std::optional<std::pair<int, int>> fifo,
                  DiscoveryUpdateKind kind = DiscoveryUpdateKind::Changed, bool fresh = true) {
        DiscoveryUpdate u;
        u.kind = kind;
        u.node.tuid = tuid;
        u.node.endpoint = ep;
        u.node.replyScope = "local";
        u.node.scope = "local";
        u.node.keySetId = "default";
        u.node.hasDirection = true;
        u.node.direction = direction;
        u.node.endpointCapability = 4;
        if (fifo) {
            u.rdmFlowControlReported = fresh;
            u.node.hasRdmFlowControl = true;
            u.node.rdmFifoCapacity = std::uint8_t(fifo->first);
            u.node.rdmFifoAvailable = std::uint8_t(fifo->second);
        }
        pm.handleDiscoveryUpdate(u);
    }
    void tod(const Tuid& tuid, std::uint16_t ep, std::vector<RdmUidBytes> uids) {
        pm.handleRdmTodUpdate(RdmTodUpdate{tuid, ep, std::move(uids), PM_NODE_ADDRESS});
    }
    void lose(const Tuid& tuid) {
        DiscoveryUpdate u;
        u.kind = DiscoveryUpdateKind::Lost;
        u.node.tuid = tuid;
        pm.handleDiscoveryUpdate(u);
    }
    const Tuid a = hex_array<6>("7ff7000000a1");
    const Tuid b = hex_array<6>("7ff7000000b2");
};

TEST_F(ProtocolManagerRdmTest, RoutesFollowTheLatestTodAndDieWithTheNode) {
    endpoint(a, 1, 4, std::pair{4, 4});
    EXPECT_EQ(sentWithId(PM_MANAGER_GROUP, ProtocolManager::TOD_QUERY_MESSAGE_ID).size(), 1u) << "the TOD query";
    endpoint(b, 1, 4, std::pair{4, 4});
    tod(a, 1, {uid(1), uid(2)});
    tod(b, 1, {uid(2)});
    EXPECT_EQ(pm.routeOf(uid(1)), (ProtocolManager::EndpointKey{a, 1}));
    EXPECT_EQ(pm.routeOf(uid(2)), (ProtocolManager::EndpointKey{b, 1})) << "the last to report it";
    // A lost node takes every UID of its TODs with it, also one routed elsewhere.
    tod(a, 1, {uid(1), uid(2)});
    lose(b);
    EXPECT_FALSE(pm.routeOf(uid(2)));
    EXPECT_TRUE(pm.routeOf(uid(1)));
    // Losing the RDM bit: the state stays, its routes go, commands fail.
    endpoint(a, 1, 0, std::nullopt);
    EXPECT_FALSE(pm.routeOf(uid(1)));
    const auto get = rdm_get_label(uid(1));
    EXPECT_FALSE(pm.sendRdmCommand(uid(1), get, 1));
    EXPECT_FALSE(pm.queueRdmCommand(uid(1), get, 1, 1000));
    // TOD refresh every 15 s while the endpoint carries RDM.
    endpoint(a, 1, 4, std::pair{4, 4});
    const std::size_t before = sentWithId(PM_MANAGER_GROUP, ProtocolManager::TOD_QUERY_MESSAGE_ID).size();
    time.advance(15s);
    pm.tick();
    EXPECT_EQ(sentWithId(PM_MANAGER_GROUP, ProtocolManager::TOD_QUERY_MESSAGE_ID).size(), before + 1);
}

TEST_F(ProtocolManagerRdmTest, BudgetAndFlowControlRefresh) {
    endpoint(a, 1, 4, std::pair{4, 4});
    tod(a, 1, {uid(1)});
    const auto get = rdm_get_label(uid(1));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(pm.sendRdmCommand(uid(1), get, std::uint16_t(10 + i))) << i;
    EXPECT_FALSE(pm.sendRdmCommand(uid(1), get, 14));
    // Another reply of the endpoint that reports no queue (its merged record still holds the old report)
    // leaves the budget spent.
    endpoint(a, 1, 4, std::pair{4, 4}, DiscoveryUpdateKind::Changed, false);
    EXPECT_FALSE(pm.sendRdmCommand(uid(1), get, 14));
    EXPECT_EQ(pm.rdmFifoAvailable(uid(1)), std::optional<std::uint8_t>(0));
    time.advance(400ms);
    pm.tick();
    EXPECT_TRUE(sentWithId(PM_MANAGER_GROUP, 0x5001).empty());
    time.advance(200ms);
    pm.tick();
    EXPECT_EQ(sentWithId(PM_MANAGER_GROUP, 0x5001).size(), 1u) << "the flow-control query";

    // Queued while the budget is 0; sent once a response reports budget again, in order; one past its
    // deadline is dropped without notice.
    EXPECT_TRUE(pm.queueRdmCommand(uid(1), get, 20, 100));
    EXPECT_TRUE(pm.queueRdmCommand(uid(1), get, 21, 5000));
    EXPECT_TRUE(pm.queueRdmCommand(uid(1), get, 22, 5000));
    time.advance(200ms);
    pm.tick();
    EXPECT_EQ(pm.queuedRdmCommandCount(), 2u);
    // The answer to command 10: one place left.
    pm.handleRdmResponseUpdate(RdmResponseUpdate{a, 1, 10, {}, std::uint8_t{4}, std::uint8_t{1}, PM_NODE_ADDRESS});
    pm.tick();
    EXPECT_EQ(pm.queuedRdmCommandCount(), 1u);
    EXPECT_EQ(sentWithId(PM_MANAGER_GROUP, 21).size(), 1u);
    EXPECT_TRUE(sentWithId(PM_MANAGER_GROUP, 22).empty());
}

// A report written before the node read the commands on their way says the queue is emptier than it is:
// the budget never exceeds the places the unanswered commands leave, until they are answered or given up.
TEST_F(ProtocolManagerRdmTest, AReportThatCrossesCommandsOnTheirWayOverfillsNoQueue) {
    endpoint(a, 1, 4, std::pair{4, 4});
    tod(a, 1, {uid(1)});
    const auto get = rdm_get_label(uid(1));
    EXPECT_TRUE(pm.sendRdmCommand(uid(1), get, 10));
    EXPECT_TRUE(pm.sendRdmCommand(uid(1), get, 11));
    endpoint(a, 1, 4, std::pair{4, 4});  // a poll reply the node wrote before 10 and 11 reached it
    EXPECT_EQ(pm.rdmFifoAvailable(uid(1)), std::optional<std::uint8_t>(2));
    EXPECT_TRUE(pm.sendRdmCommand(uid(1), get, 12));
    EXPECT_TRUE(pm.sendRdmCommand(uid(1), get, 13));
    EXPECT_FALSE(pm.sendRdmCommand(uid(1), get, 14)) << "four on their way or queued";
    // The answer to 10, written before 11-13 were read: one place.
    pm.handleRdmResponseUpdate(RdmResponseUpdate{a, 1, 10, {}, std::uint8_t{4}, std::uint8_t{4}, PM_NODE_ADDRESS});
    EXPECT_EQ(pm.rdmFifoAvailable(uid(1)), std::optional<std::uint8_t>(1));
    // A report of less than that is taken as it is.
    pm.handleRdmResponseUpdate(RdmResponseUpdate{a, 1, 11, {}, std::uint8_t{4}, std::uint8_t{0}, PM_NODE_ADDRESS});
    EXPECT_EQ(pm.rdmFifoAvailable(uid(1)), std::optional<std::uint8_t>(0));
    // Commands never answered stop counting after the limit: the next report gives the whole queue.
    time.advance(std::chrono::microseconds(ProtocolManager::RDM_UNANSWERED_LIMIT_US));
    endpoint(a, 1, 4, std::pair{4, 4});
    EXPECT_EQ(pm.rdmFifoAvailable(uid(1)), std::optional<std::uint8_t>(4));
}

TEST_F(ProtocolManagerRdmTest, QueueRefusalsAndCap) {
    endpoint(a, 1, 4, std::pair{4, 0});
    tod(a, 1, {uid(1)});
    const auto good = rdm_get_label(uid(1));
    auto badStart = good;
    badStart[0] = 0xCD;
    auto badSum = good;
    badSum.back() ^= 1;
    std::vector<std::uint8_t> tooLong(258, 0);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint32_t timeoutMs;
    };
    const Case refused[] = {
        {"25 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 25), 1000},
        {"258 bytes", tooLong, 1000},
        {"start code", badStart, 1000},
        {"checksum", badSum, 1000},
        {"zero timeout", good, 0},
    };
    for (const Case& c : refused) EXPECT_FALSE(pm.queueRdmCommand(uid(1), c.bytes, 1, c.timeoutMs)) << c.name;
    EXPECT_FALSE(pm.queueRdmCommand(uid(9), good, 1, 1000)) << "no route";
    EXPECT_EQ(pm.queuedRdmCommandCount(), 0u);
    for (std::size_t i = 0; i < ProtocolManager::MAX_QUEUED_RDM_COMMANDS; ++i)
        ASSERT_TRUE(pm.queueRdmCommand(uid(1), good, 1, 60000)) << i;
    EXPECT_FALSE(pm.queueRdmCommand(uid(1), good, 1, 60000));
    pm.setMode(ProtocolMode::Passive);
    pm.clearRemoteDevices();
    endpoint(a, 1, 4, std::pair{4, 4});
    tod(a, 1, {uid(1)});
    EXPECT_FALSE(pm.sendRdmCommand(uid(1), good, 1));
}

TEST_F(ProtocolManagerRdmTest, RouteCapWarnsOncePerMinute) {
    CapturedLog log(NXLogging::LogLevel::warning);
    std::vector<RdmUidBytes> uids;
    for (std::uint32_t n = 0; n < ProtocolManager::MAX_UID_ROUTES; ++n)
        uids.push_back({0x12, 0x34, 0, std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
    for (std::uint16_t ep = 1; ep <= 3; ++ep) endpoint(a, ep, 4, std::pair{4, 4});
    tod(a, 1, uids);
    EXPECT_EQ(pm.uidRouteCount(), ProtocolManager::MAX_UID_ROUTES);
    tod(a, 2, {uid(200) /* already routed: re-routed */, {0x99, 0, 0, 0, 0, 1}});
    tod(a, 3, {{0x99, 0, 0, 0, 0, 2}});
    EXPECT_EQ(pm.uidRouteCount(), ProtocolManager::MAX_UID_ROUTES);
    EXPECT_EQ(pm.routeOf(RdmUidBytes{0x12, 0x34, 0, 0, 0, 200}), (ProtocolManager::EndpointKey{a, 2}));
    EXPECT_EQ(korvtest::linesWith(log, "SigNet: RDM route table full"), 1u);
    time.advance(61s);
    tod(a, 3, {{0x99, 0, 0, 0, 0, 2}});
    EXPECT_EQ(korvtest::linesWith(log, "SigNet: RDM route table full"), 2u);
}

TEST_F(ProtocolManagerRdmTest, CommandThreadsQueueWhileTheTickDrainsAndResets) {
    // Two command threads queue and read budgets while this (tick) thread drains node replies, routes
    // and resets the configuration; clean under ThreadSanitizer, nothing lost but by its deadline.
    std::atomic<bool> stop{false};
    std::atomic<int> queued{0};
    const auto get = rdm_get_label(uid(1));
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                if (pm.queueRdmCommand(uid(1), get, 1, 50)) queued.fetch_add(1);
                (void)pm.rdmFifoAvailable(uid(1));
                std::this_thread::yield();
            }
        });
    }
    const std::vector<std::string> scopes[] = {{"local"}, {"stage"}};
    for (int i = 0; i < 200; ++i) {
        endpoint(a, 1, 4, std::pair{4, 4});
        tod(a, 1, {uid(1)});
        socket.deliver(node.make([&](PacketBuffer& b) { node.pollReply(b); }).datagram, PM_NODE_ADDRESS);
        time.advance(20ms);
        pm.tick();
        if (i % 50 == 49) {
            pm.setConfiguredScopes(scopes[(i / 50) % 2]);
            pm.tick();
        }
    }
    // The threads queue once a route stands again.
    endpoint(a, 1, 4, std::pair{4, 4});
    tod(a, 1, {uid(1)});
    EXPECT_TRUE(korvtest::eventually([&] { return queued.load() > 0; }));
    stop = true;
    for (auto& thread : threads) thread.join();
    time.advance(1s);
    pm.tick();
    EXPECT_EQ(pm.queuedRdmCommandCount(), 0u) << "every command sent or past its deadline";
}

// A socket whose sends wait while they are held.
class HoldingSocket : public FakeSocket {
public:
    bool sendPacket(IPv4 ip, std::uint16_t port, std::span<const std::uint8_t> data,
                    NXNetworkLinkInterface* link) override {
        wait();
        return FakeSocket::sendPacket(ip, port, data, link);
    }
    bool sendPacketWithMulticastTtl(IPv4 ip, std::uint16_t port, std::span<const std::uint8_t> data, std::uint8_t ttl,
                                    NXNetworkLinkInterface* link) override {
        wait();
        return FakeSocket::sendPacketWithMulticastTtl(ip, port, data, ttl, link);
    }
    void hold() {
        const std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            const std::lock_guard lock(mutex_);
            held_ = false;
        }
        released_.notify_all();
    }
    bool someoneWaits() {
        const std::lock_guard lock(mutex_);
        return waiting_ > 0;
    }

private:
    void wait() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        released_.wait(lock, [this] { return !held_; });
        --waiting_;
    }
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    int waiting_ = 0;
};

// A send that blocks (a full socket buffer) holds no lock that a command thread needs.
TEST(SignetProtocolManagerSend, ABlockedSendKeepsBudgetsReadable) {
    NXManualSystemTime time{0, 1'000'000};
    HoldingSocket socket;
    auto dispatcher = std::make_shared<Dispatcher>(&socket);
    ProtocolManager pm{time, nullptr, dispatcher};
    pm.setManagerConfig(manager_config());
    std::vector<DiscoveryKeySet> sets;
    sets.push_back(key_set("default", "Default"));
    pm.setKeySets(std::move(sets));
    pm.tick();
    ASSERT_NE(pm.service(), nullptr);
    const Tuid tuid = hex_array<6>("7ff7000000a1");
    DiscoveryUpdate u;
    u.kind = DiscoveryUpdateKind::Changed;
    u.node.tuid = tuid;
    u.node.endpoint = 1;
    u.node.replyScope = u.node.scope = "local";
    u.node.keySetId = "default";
    u.node.hasDirection = true;
    u.node.direction = 4;
    u.node.endpointCapability = 4;
    u.rdmFlowControlReported = u.node.hasRdmFlowControl = true;
    u.node.rdmFifoCapacity = u.node.rdmFifoAvailable = 4;
    pm.handleDiscoveryUpdate(u);
    const RdmUidBytes uid{0x12, 0x34, 0, 0, 0, 1};
    pm.handleRdmTodUpdate(RdmTodUpdate{tuid, 1, {uid}, PM_NODE_ADDRESS});
    ASSERT_EQ(pm.rdmFifoAvailable(uid), std::optional<std::uint8_t>(4));

    socket.hold();
    const auto get = rdm_get_label(uid);
    std::thread tick([&] { EXPECT_TRUE(pm.sendRdmCommand(uid, get, 1)); });
    ASSERT_TRUE(korvtest::eventually([&] { return socket.someoneWaits(); }));
    auto budget = std::async(std::launch::async, [&] { return pm.rdmFifoAvailable(uid); });
    // Only tells an answer from a hang: the answer needs no time at all.
    const bool answered = budget.wait_for(60s) == std::future_status::ready;
    socket.release();
    tick.join();
    EXPECT_TRUE(answered) << "a command thread waited behind the blocked send";
    EXPECT_EQ(budget.get(), std::optional<std::uint8_t>(3));
}

}  // namespace
}  // namespace signet::test
