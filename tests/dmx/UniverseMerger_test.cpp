// The two-input merger of the sACN port in each mode, and the source ids.
#include <gtest/gtest.h>

#include "DmxTestSupport.h"
#include "dmx/RollingIdGenerator.h"
#include "dmx/UniverseMerger.h"
#include "foundation/NXSystemTimeInterface.h"

namespace {

using dmxtest::cid;
using dmxtest::RecordingNode;
using Bytes = std::vector<uint8_t>;

class Merger : public ::testing::Test {
protected:
    Merger() {
        for (auto* input : {&a, &b}) manager.addProcessingEdge(input, &merger);
        manager.addProcessingEdge(&merger, &consumer);
    }
    NXManualSystemTime time{0, 1'000'000'000};
    UniverseManager manager{time};
    UniverseInput a{UniverseAddress::make(5, 1, 1)}, b{UniverseAddress::make(5, 2, 1)};
    UniverseMerger<2> merger{UniverseMerger<2>::kModeHighestTakesPrecedence};
    RecordingNode consumer;
};

TEST_F(Merger, AddressesComeFromTheRollingCounter) {
    UniverseMerger<2> first(1), second(1);
    EXPECT_EQ(first.getUniverseAddress().kind(), UniverseAddress::kKindSacnMerger);
    EXPECT_EQ(uint16_t(second.getUniverseAddress().universe() - first.getUniverseAddress().universe()), 1);
}

TEST_F(Merger, HighestTakesPrecedencePerSlotAndTellsOnlyChanges) {
    a.processDmxDataFromNetwork(Bytes{10, 200, 30});
    b.processDmxDataFromNetwork(Bytes{50, 100});
    EXPECT_EQ(consumer.last, (Bytes{50, 200, 30}));  // as long as the longest input
    EXPECT_EQ(consumer.changes, 2);
    b.processDmxDataFromNetwork(Bytes{50, 100});  // nothing changes: nobody is told
    EXPECT_EQ(consumer.changes, 2);
    merger.removeInput(a.getUniverseAddress());
    EXPECT_EQ(consumer.last, (Bytes{50, 100}));
    merger.handleTimeout(&b);  // the last input went: the merger's processors hear of it once
    merger.handleTimeout(&b);
    EXPECT_EQ(consumer.timeouts, 1);
    EXPECT_EQ(consumer.lastTimedOut, &merger);
}

TEST_F(Merger, FirstInputKeepsTheUniverseAndLastInputFollowsTheSender) {
    merger.setMode(UniverseMerger<2>::kModeFirstInput);
    a.processDmxDataFromNetwork(Bytes{1});
    b.processDmxDataFromNetwork(Bytes{2});
    EXPECT_EQ(consumer.last, Bytes{1});
    EXPECT_EQ(merger.firstInput(), &a);
    merger.handleTimeout(&a);
    b.processDmxDataFromNetwork(Bytes{3});
    EXPECT_EQ(consumer.last, Bytes{3});
    EXPECT_EQ(merger.firstInput(), &b);

    merger.setMode(UniverseMerger<2>::kModeLastInput);
    a.processDmxDataFromNetwork(Bytes{4});
    EXPECT_EQ(consumer.last, Bytes{4});
    b.processDmxDataFromNetwork(Bytes{5});
    EXPECT_EQ(consumer.last, Bytes{5});

    merger.setMode(UniverseMerger<2>::kModeNone);
    a.processDmxDataFromNetwork(Bytes{6});
    EXPECT_EQ(consumer.last, Bytes{5});
}

TEST(RollingIds, GivesOneAndTwoThenRefusesAndReusesFreedIds) {
    RollingIdGenerator<uint8_t, AcnCid, 2> ids;
    EXPECT_EQ(ids.get(cid(1)), 1);
    EXPECT_EQ(ids.get(cid(2)), 2);
    EXPECT_EQ(ids.get(cid(1)), 1);
    EXPECT_EQ(ids.get(cid(3)), 0xFF);
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_TRUE(ids.release(cid(1)));
    EXPECT_FALSE(ids.release(cid(1)));
    EXPECT_EQ(ids.find(cid(3)), 0xFF);
    EXPECT_EQ(ids.get(cid(3)), 1);  // tried from the last id given (2), wrapping to 1
    ids.clear();
    EXPECT_EQ(ids.get(cid(4)), 1);
}

}  // namespace
