// The universe graph: owners by address, processing edges, data timeouts and synchronisation.
#include <gtest/gtest.h>

#include "DmxTestSupport.h"
#include "dmx/UniverseManager.h"
#include "foundation/CapturedLog.h"
#include "foundation/NXSystemTimeInterface.h"

namespace {

using dmxtest::RecordingNode;
using namespace std::chrono_literals;

constexpr int64_t kGraphStart = 1'000'000'000;

class Graph : public ::testing::Test {
protected:
    NXManualSystemTime time{0, kGraphStart};
    UniverseManager manager{time};
};

// An owner that passes every change of its sources on (a chain link).
class RelayOwner : public BufferedUniverseOwner {
public:
    using BufferedUniverseOwner::BufferedUniverseOwner;
    void handleChangedData(const DataChangeInfo* info) override { updateUniverseAndNotify(info->view); }
};

// A processor that lets go of its source while it is told.
class SelfRemovingNode : public UniverseGraphNode {
public:
    void handleChangedData(const DataChangeInfo* info) override {
        ++changes;
        UniverseManager::instance()->removeProcessingEdge(info->owner, this);
    }
    int changes = 0;
};

TEST(UniverseAddressTest, LayoutOrderAndLogNumber) {
    const UniverseAddress a = UniverseAddress::make(5, 2, 0x1234);
    EXPECT_EQ(a.value, 0x12340205u);
    EXPECT_EQ(a.kind(), 5);
    EXPECT_EQ(a.subIndex(), 2);
    EXPECT_EQ(a.universe(), 0x1234);
    EXPECT_EQ(a.logNumber(), 5u * 16777216u + 2u * 65536u + 0x1234u);
    EXPECT_EQ(UniverseAddress::sacn(1).value, 0x00010005u);
    EXPECT_EQ(UniverseAddress::artNet(0x7FFF).value, 0x7FFF000Au);
    // Kind first, then sub-index, then universe, whatever the raw values say.
    EXPECT_LT(UniverseAddress::make(5, 0, 60000), UniverseAddress::make(5, 1, 1));
    EXPECT_LT(UniverseAddress::make(5, 9, 60000), UniverseAddress::make(6, 0, 1));
    EXPECT_LT(UniverseAddress::make(5, 0, 1), UniverseAddress::make(5, 0, 2));
    EXPECT_FALSE(UniverseAddress().isValid());
}

TEST(UniverseViewTest, EqualityComparesLengthAndBytes) {
    const uint8_t a[3] = {1, 2, 3}, b[3] = {1, 2, 3}, c[3] = {1, 2, 4};
    EXPECT_EQ(UniverseView(a, 3), UniverseView(b, 3));
    EXPECT_FALSE(UniverseView(a, 3) == UniverseView(c, 3));
    EXPECT_FALSE(UniverseView(a, 2) == UniverseView(b, 3));
    std::array<uint8_t, 512> full{};
    full[0] = 1;
    EXPECT_TRUE(UniverseView(full.data(), 512) == full);
    EXPECT_FALSE(UniverseView(full.data(), 511) == full);  // a view equals an array only at 512 bytes
}

TEST_F(Graph, WritesStoreAtMost512BytesAndStampMonotonicTime) {
    UniverseInput input(UniverseAddress::artNet(1));
    std::vector<uint8_t> big(600, 7);
    time.setCurrentTimeInMicroseconds(42);  // the wall clock plays no part
    input.processDmxDataFromNetwork(big);
    EXPECT_EQ(input.getOwnedUniverse().length, 512);
    EXPECT_EQ(input.getOwnedUniverse().lastDataWriteTime, kGraphStart);
    EXPECT_FALSE(input.getOwnedUniverse().timedOut);
    input.getOwnedUniverse().setDataLength(1000);
    EXPECT_EQ(input.getOwnedUniverse().length, 512);
}

TEST_F(Graph, OwnerTableRefusesASecondOwnerAtOneAddress) {
    CapturedLog log;
    UniverseInput first(UniverseAddress::sacn(7)), second(UniverseAddress::sacn(7));
    EXPECT_TRUE(manager.addOwner(&first));
    EXPECT_FALSE(manager.addOwner(&second));
    EXPECT_FALSE(manager.addOwner(nullptr));
    EXPECT_EQ(manager.getUniverseOwner(UniverseAddress::sacn(7)), &first);
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("UniverseManager: Tried to add universe owner with already existing address83886087(7)"),
              std::string::npos)
        << lines.back();
    EXPECT_TRUE(manager.removeOwner(&second));  // removes whatever sits under that address
    EXPECT_EQ(manager.getUniverseOwner(UniverseAddress::sacn(7)), nullptr);
    EXPECT_FALSE(manager.removeOwner(&first));
}

TEST_F(Graph, SecondManagerIsRegisteredWithAnErrorAndUnregistersItself) {
    CapturedLog log;
    {
        UniverseManager second(time);
        EXPECT_EQ(UniverseManager::instance(), &second);
        EXPECT_NE(log.lines().at(0).find("Created at least two instances of UniverseManager."), std::string::npos);
    }
    EXPECT_EQ(UniverseManager::instance(), nullptr);  // the newest was registered; the first stays unregistered
}

TEST_F(Graph, ChangeInputUniverseMovesARegisteredOwnerOnly) {
    UniverseInput registered(UniverseAddress::artNet(1)), loose(UniverseAddress::artNet(2));
    ASSERT_TRUE(manager.addOwner(&registered));
    manager.changeInputUniverse(UniverseAddress::artNet(1), UniverseAddress::artNet(9));
    EXPECT_EQ(manager.getUniverseOwner(UniverseAddress::artNet(1)), nullptr);
    EXPECT_EQ(manager.getUniverseOwner(UniverseAddress::artNet(9)), &registered);
    EXPECT_EQ(registered.getUniverseAddress(), UniverseAddress::artNet(9));

    loose.setUniverseAddress(UniverseAddress::artNet(3));  // not registered: stays unregistered
    EXPECT_EQ(loose.getUniverseAddress(), UniverseAddress::artNet(3));
    EXPECT_EQ(manager.getUniverseOwner(UniverseAddress::artNet(3)), nullptr);
}

TEST_F(Graph, EdgesAreUniqueAndToldInConnectionOrder) {
    UniverseInput input(UniverseAddress::artNet(1));
    RecordingNode a, b;
    std::vector<const UniverseGraphNode*> order;
    struct OrderNode : UniverseGraphNode {
        std::vector<const UniverseGraphNode*>* order;
        void handleChangedData(const DataChangeInfo*) override { order->push_back(this); }
    } first, second;
    first.order = second.order = &order;
    manager.addProcessingEdge(&input, &second);
    manager.addProcessingEdge(&input, &first);
    manager.addProcessingEdge(&input, &a);
    manager.addProcessingEdge(&input, &a);  // once only
    input.processDmxDataFromNetwork(std::vector<uint8_t>{1, 2});
    EXPECT_EQ(order, (std::vector<const UniverseGraphNode*>{&second, &first}));
    EXPECT_EQ(a.changes, 1);

    manager.removeProcessingEdge(&input, &a);
    input.processDmxDataFromNetwork(std::vector<uint8_t>{3});
    EXPECT_EQ(a.changes, 1);

    EXPECT_EQ(manager.getFirstSourceNode(&first), &input);
    EXPECT_EQ(manager.getFirstSourceNode(&b), nullptr);
    EXPECT_EQ(manager.getFirstSourceNode(nullptr), nullptr);
    manager.removeProcessingEdgesToNode(&first);
    manager.removeProcessingEdgesToNode(nullptr);
    EXPECT_EQ(manager.getFirstSourceNode(&first), nullptr);
    EXPECT_EQ(manager.getFirstSourceNode(&second), &input);
}

TEST_F(Graph, ChainedOwnersDeliverOneChangePerWrite) {
    UniverseInput input(UniverseAddress::artNet(1));
    RelayOwner relay(UniverseAddress::make(16, 0, 1));
    RecordingNode consumer;
    manager.addProcessingEdge(&input, &relay);
    manager.addProcessingEdge(&relay, &consumer);
    input.processDmxDataFromNetwork(std::vector<uint8_t>{9, 8, 7});
    EXPECT_EQ(consumer.changes, 1);
    EXPECT_EQ(consumer.last, (std::vector<uint8_t>{9, 8, 7}));
    EXPECT_EQ(consumer.lastOwner, &relay);
}

TEST_F(Graph, AProcessorMayLetGoWhileItIsTold) {
    UniverseInput input(UniverseAddress::artNet(1));
    SelfRemovingNode leaving;
    RecordingNode staying;
    manager.addProcessingEdge(&input, &leaving);
    manager.addProcessingEdge(&input, &staying);
    input.processDmxDataFromNetwork(std::vector<uint8_t>{1});
    input.processDmxDataFromNetwork(std::vector<uint8_t>{2});
    EXPECT_EQ(leaving.changes, 1);
    EXPECT_EQ(staying.changes, 2);
}

TEST_F(Graph, SilentInputTimesOutOnceAndRecoversOnTheNextWrite) {
    UniverseInput input(UniverseAddress::artNet(1));
    RecordingNode consumer;
    ASSERT_TRUE(manager.addOwner(&input));
    manager.addProcessingEdge(&input, &consumer);

    manager.checkTimeout();
    EXPECT_EQ(consumer.timeouts, 0);  // timed out from the start: nothing to report
    input.processDmxDataFromNetwork(std::vector<uint8_t>{1});
    time.advance(4s);
    manager.checkTimeout();
    EXPECT_EQ(consumer.timeouts, 0);  // exactly 4 s is not yet more than 4 s
    time.advance(1ms);
    manager.checkTimeout();
    manager.checkTimeout();
    EXPECT_EQ(consumer.timeouts, 1);
    EXPECT_EQ(consumer.lastTimedOut, &input);
    EXPECT_TRUE(input.getOwnedUniverse().timedOut);

    input.processDmxDataFromNetwork(std::vector<uint8_t>{2});
    EXPECT_FALSE(input.getOwnedUniverse().timedOut);
    time.advance(5s);
    manager.checkTimeout();
    EXPECT_EQ(consumer.timeouts, 2);
    manager.removeOwner(&input);
}

TEST_F(Graph, SyncHoldsDataUntilTheNextSyncAndLapsesAfterTheSyncTimeout) {
    UniverseInput input(UniverseAddress::artNet(1));
    RecordingNode consumer;
    ASSERT_TRUE(manager.addOwner(&input));
    manager.addProcessingEdge(&input, &consumer);

    input.processDmxDataFromNetwork(std::vector<uint8_t>{1});
    EXPECT_EQ(consumer.changes, 1);
    input.sync();  // the first sync only switches to synchronised mode
    EXPECT_EQ(consumer.changes, 1);
    EXPECT_TRUE(input.isSyncEnabled());

    input.processDmxDataFromNetwork(std::vector<uint8_t>{2, 2});
    input.processDmxDataFromNetwork(std::vector<uint8_t>{3, 3, 3});
    EXPECT_EQ(consumer.changes, 1);
    EXPECT_EQ(input.getOwnedUniverseData().length, 1);  // visible data unchanged while held
    input.sync();
    EXPECT_EQ(consumer.changes, 2);
    EXPECT_EQ(consumer.last, (std::vector<uint8_t>{3, 3, 3}));

    // Held data keeps the data timeout away; without syncs for more than 4 s the input writes through.
    time.advance(3s);
    input.processDmxDataFromNetwork(std::vector<uint8_t>{4});
    time.advance(1500ms);
    manager.checkTimeout();
    EXPECT_EQ(consumer.timeouts, 0);
    EXPECT_FALSE(input.isSyncEnabled());
    input.processDmxDataFromNetwork(std::vector<uint8_t>{5});
    EXPECT_EQ(consumer.changes, 3);
    EXPECT_EQ(consumer.last, (std::vector<uint8_t>{5}));
    manager.removeOwner(&input);
}

TEST_F(Graph, OwnerWithoutSyncBufferIgnoresSync) {
    BufferedUniverseOwner owner(UniverseAddress::make(16, 0, 3));
    owner.sync();
    EXPECT_FALSE(owner.isSyncEnabled());
}

}  // namespace
