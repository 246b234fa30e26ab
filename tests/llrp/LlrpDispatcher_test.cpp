// The dispatcher's root-layer checks and the hand-over by LLRP vector.
#include <gtest/gtest.h>

#include "LlrpTestSupport.h"
#include "foundation/NXSystemTimeInterface.h"
#include "llrp/LlrpDispatcher.h"
#include "llrp/layers/ProbeRequestLayer.h"

using namespace NX::LLRP;
using namespace llrp_test;

namespace {

class RecordingHandler : public LlrpHandler {
public:
    explicit RecordingHandler(uint32_t vector) : LlrpHandler(vector) {}
    void handle(const LlrpLayer* layer, const ConnectionInfo& source, ILlrpScheduler&) override {
        sizes.push_back(layer ? layer->size() : 0);
        sources.push_back(source.sourceIp);
    }
    std::vector<size_t> sizes;
    std::vector<IPv4> sources;
};

// A datagram of `size` bytes with a valid preamble and root layer whose root length is `rootLength`.
Bytes datagram(size_t size, uint32_t rootLength, uint32_t vector = VECTOR_LLRP_PROBE_REQUEST) {
    Bytes d(std::max<size_t>(size, kHeaderSize), 0);
    writeCommonHeader(d.data(), kHeaderSize, cid(1), vector, llrpBroadcastCid(), 1);
    d.resize(size);
    if (size > 18) setPduLength(d, 16, rootLength);
    return d;
}

class LlrpDispatcherTest : public ::testing::Test {
protected:
    NXManualSystemTime clock{0, 1'000'000};
    RecordingHandler request{VECTOR_LLRP_PROBE_REQUEST};
    RecordingHandler reply{VECTOR_LLRP_PROBE_REPLY};
    // Deliberately out of order: the table is sorted once when the dispatcher is built.
    LlrpDispatcher<3>::Table table{{{VECTOR_LLRP_PROBE_REPLY, &reply}, {VECTOR_LLRP_RDM_CMD, nullptr}, {VECTOR_LLRP_PROBE_REQUEST, &request}}};
    LlrpDispatcher<3> dispatcher{table};
    FakeScheduler scheduler;
    CapturedLog log;

    void dispatch(const Bytes& d, const char* source = "10.0.0.7") { dispatcher.handleBuffer(d, from(source), scheduler); }
};

TEST_F(LlrpDispatcherTest, ShortDatagramsAreDroppedAndTheSmallestValidOneReachesItsHandler) {
    dispatch(datagram(65, 49));
    EXPECT_TRUE(request.sizes.empty());
    const std::string line = log.find("LLRP: dropping too-short packet");
    ASSERT_FALSE(line.empty());
    EXPECT_NE(line.find("\"srcIp\":\"10.0.0.7\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"len\":\"65\""), std::string::npos) << line;
    EXPECT_NE(line.find("protocol.llrp.probe"), std::string::npos) << line;

    dispatch(datagram(66, 50));
    EXPECT_EQ(request.sizes, (std::vector<size_t>{66}));
    EXPECT_EQ(request.sources, (std::vector<IPv4>{ip("10.0.0.7")}));
}

TEST_F(LlrpDispatcherTest, InvalidRootLayersAreDropped) {
    const std::vector<std::pair<const char*, std::function<void(Bytes&)>>> cases = {
        {"flags without the length flag (0x70)", [](Bytes& d) { d[16] = 0x70; }},
        {"preamble size", [](Bytes& d) { d[1] = 0x11; }},
        {"post-amble size", [](Bytes& d) { d[3] = 0x01; }},
        {"packet identifier", [](Bytes& d) { d[8] = 'X'; }},
        {"packet identifier padding", [](Bytes& d) { d[15] = 1; }},
        {"root vector", [](Bytes& d) { d[22] = 0x0B; }},
        {"root length below the LLRP header", [](Bytes& d) { setPduLength(d, 16, 49); }},
    };
    int sender = 0;
    for (const auto& [what, damage] : cases) {
        Bytes d = toBytes(buildProbeRequest(cid(1), 1, {}, RdmUid(0xFFFF, 0xFFFFFFFF), 0).span());
        damage(d);
        // One sender each: a sender's repeats within a minute are held back.
        dispatch(d, ("10.0.1." + std::to_string(++sender)).c_str());
        EXPECT_TRUE(request.sizes.empty()) << what;
    }
    EXPECT_EQ(log.count("LLRP: dropping invalid root layer"), cases.size());
}

// Drops pass the traffic throttle: one line per sender and kind a minute, the next with the count held back.
TEST_F(LlrpDispatcherTest, DropLinesAreLimitedPerSenderAndKind) {
    ASSERT_EQ(NXSystemTimeInterface::getInstance(), &clock);
    for (int i = 0; i < 100; ++i) dispatch(datagram(65, 49));
    EXPECT_EQ(log.count("LLRP: dropping too-short packet"), 1u);
    clock.advance(std::chrono::seconds(61));
    dispatch(datagram(65, 49));
    EXPECT_EQ(log.count("LLRP: dropping too-short packet"), 2u);
    EXPECT_EQ(log.count("(99 similar warnings suppressed)"), 1u);
    EXPECT_EQ(log.count("\"suppressedRepeats\":\"99\""), 1u);
    for (int i = 0; i < 100; ++i) dispatch(datagram(65, 49), "10.0.0.8");
    EXPECT_EQ(log.count("LLRP: dropping too-short packet"), 3u);
}

TEST_F(LlrpDispatcherTest, TruncatedDatagramsAreDroppedAndBytesBehindTheRootPduAreIgnored) {
    // Root length 68 promises 84 bytes.
    dispatch(datagram(80, 68));
    EXPECT_TRUE(request.sizes.empty());
    const std::string line = log.find("LLRP: dropping truncated packet");
    ASSERT_FALSE(line.empty());
    EXPECT_NE(line.find("\"expected\":\"84\""), std::string::npos) << line;

    // 12 bytes more than the root PDU: the handler sees the 84 that belong to it.
    dispatch(datagram(96, 68));
    EXPECT_EQ(request.sizes, (std::vector<size_t>{84}));
}

TEST_F(LlrpDispatcherTest, VectorsWithoutHandlerAreDroppedSilently) {
    const size_t before = log.lines().size();
    dispatch(datagram(84, 68, 4));
    dispatch(datagram(84, 68, VECTOR_LLRP_RDM_CMD));  // registered with a null handler
    dispatch(datagram(84, 68, 0x00010001));
    EXPECT_EQ(log.lines().size(), before);
    EXPECT_TRUE(request.sizes.empty());
    EXPECT_TRUE(reply.sizes.empty());
    dispatch(datagram(83, 67, VECTOR_LLRP_PROBE_REPLY));
    EXPECT_EQ(reply.sizes, (std::vector<size_t>{83}));
}

}  // namespace
