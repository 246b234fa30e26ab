// The writers of what a device's snapshot shows, each through its own code path: the Art-Net controller
// side (datagrams through the socket's receive callback: dispatcher, handlers, remote device manager,
// TOD store, bridge), the RDM intake (dispatcher, parameter handlers, store), the unified device's own
// setters. After each write the very next pass, which is not a full one, answers for every device what a
// fresh extraction gives: a writer that fails to stamp what it wrote fails its row here.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "artnet/ArtNetControllerFixture.h"
#include "catalogue/UIDeviceFactory.h"
#include "catalogue/UIDeviceSnapshotCache.h"
#include "devicemodel/StableDeviceId.h"
#include "rdm/RdmManager.h"
#include "rdm/RdmTestSupport.h"

namespace {

using namespace artnetctl;
using namespace std::chrono_literals;

// Wall-clock time half a millisecond off an edge (the fixture's monotonic times are whole milliseconds):
// the last-seen times show away from an edge, so every device is kept.
constexpr int64_t kWritersWall = 1797510000000500;
const RdmUid kWritersSpot(0x7a70, 0x31), kWritersWash(0x7a70, 0x32);
const RdmUid kWritersController(0x7ff7, 0x01);

class SnapshotCacheWritersTest;

struct Writer {
    const char* name;
    std::function<void(SnapshotCacheWritersTest&)> write;
    // The write adds or removes a device or changes an identity: the pass after it compares everything.
    bool structural = false;
};

void PrintTo(const Writer& writer, std::ostream* out) { *out << writer.name; }

class SnapshotCacheWritersTest : public ControllerFixture, public ::testing::WithParamInterface<Writer> {
public:
    using ControllerFixture::controller;
    using ControllerFixture::node;
    using ControllerFixture::time;
    using ControllerFixture::tod;
    using ControllerFixture::udm;
    using Snapshots = std::map<const UnifiedDevice*, UIDeviceSnapshotCache::SnapshotPtr>;

    void SetUp() override {
        ControllerFixture::SetUp();
        time.setCurrentTimeInMicroseconds(kWritersWall);
        // Only the stamps bring a device to be read between the passes of a test.
        cache.setFullPassInterval(std::chrono::hours(1));
        nodeReply();
        tod("10.0.0.20", {.uidTotal = 2, .uids = {kWritersSpot, kWritersWash}});
        answer(kWritersSpot, rdm::RDMParameterID::DEVICE_LABEL, {'S', 'p', 'o', 't'});
        answer(kWritersWash, rdm::RDMParameterID::DEVICE_LABEL, {'W', 'a', 's', 'h'});
        answer(kWritersSpot, rdm::RDMParameterID::DMX_START_ADDRESS, {0x00, 0x01});
    }

    void nodeReply(const char* longName = "Rack A", std::vector<uint8_t> swOut = {1}) {
        reply({.ip = "10.0.0.20", .swOut = std::move(swOut), .longName = longName});
    }
    // A GET answer of `uid`, through the RDM intake as an ArtRdm payload reaches it.
    void answer(const RdmUid& uid, rdm::RDMParameterID pid, std::vector<uint8_t> data) {
        const auto frame = rdm_test::makeFrame(uid, kWritersController, rdm::RDMCommandClass::GET_COMMAND_RESPONSE,
                                               static_cast<uint16_t>(pid), data);
        rdm_test::ReplyBuffer reply;
        rdmIntake.receivedMessage(frame, reply.response, RdmTransport::ArtNet);
    }
    UnifiedDevice* responder(const RdmUid& uid) { return udm.findDeviceByRdmUid(uid); }

    Snapshots pass() {
        cache.beginPass(udm.changeVersion());
        Snapshots out;
        udm.visitDevices([&](const UnifiedDevice& device) {
            out[&device] = cache.of(device, StableDeviceId::compute(device));
            return true;
        });
        cache.endPass();
        return out;
    }

    UIDeviceSnapshotCache cache;
    RdmManager<false, kRdmHandlerCount> rdmIntake{rdm, time};
};

TEST_P(SnapshotCacheWritersTest, TheNextPassShowsTheWrite) {
    ASSERT_NE(node("10.0.0.20"), nullptr);
    ASSERT_NE(responder(kWritersSpot), nullptr);
    ASSERT_NE(responder(kWritersWash), nullptr);
    pass();
    const Snapshots before = pass();
    ASSERT_FALSE(cache.lastPass().full);
    ASSERT_EQ(cache.lastPass().unread, before.size()) << "every device is still before the write";

    time.advance(1s);
    GetParam().write(*this);
    const Snapshots after = pass();
    EXPECT_EQ(cache.lastPass().full, GetParam().structural);

    bool shows = after.size() != before.size();
    for (const auto& [device, snapshot] : after) {
        const UIDeviceSnapshot fresh = UIDeviceFactory::extractSnapshot(*device, StableDeviceId::compute(*device));
        EXPECT_TRUE(*snapshot == fresh) << device->getIdAsString() << " shows what was there before the write";
        if (const auto it = before.find(device); it == before.end() || !(*it->second == fresh)) shows = true;
    }
    EXPECT_TRUE(shows) << "the write changed no snapshot: the row proves nothing";
}

const Writer kSnapshotWriters[] = {
    {"ArtPollReplyRepeatsTheNode", [](SnapshotCacheWritersTest& t) { t.nodeReply(); }},
    {"ArtPollReplyRenamesTheNode", [](SnapshotCacheWritersTest& t) { t.nodeReply("Rack A, stage left"); }},
    {"ArtPollReplyMovesAPortToAnotherUniverse", [](SnapshotCacheWritersTest& t) { t.nodeReply("Rack A", {2}); }},
    {"NodeTimesOut",
     [](SnapshotCacheWritersTest& t) {
         t.controller.getRemoteDeviceManager().checkDevicesForTimeouts(t.time.getMonotonicTime() + 20s);
     }},
    {"TodDataLeavesAResponderOut",
     [](SnapshotCacheWritersTest& t) { t.tod("10.0.0.20", {.uidTotal = 1, .uids = {kWritersSpot}}); }},
    {"TodDataListsANewResponder",
     [](SnapshotCacheWritersTest& t) {
         t.tod("10.0.0.20", {.uidTotal = 3, .uids = {kWritersSpot, kWritersWash, RdmUid(0x7a70, 0x33)}});
     },
     true},
    {"RdmAnswerRepeatsTheLabel",
     [](SnapshotCacheWritersTest& t) { t.answer(kWritersSpot, rdm::RDMParameterID::DEVICE_LABEL, {'S', 'p', 'o', 't'}); }},
    {"RdmAnswerGivesANewLabel",
     [](SnapshotCacheWritersTest& t) { t.answer(kWritersSpot, rdm::RDMParameterID::DEVICE_LABEL, {'W', 'a', 's', 'h'}); }},
    {"RdmAnswerGivesANewStartAddress",
     [](SnapshotCacheWritersTest& t) { t.answer(kWritersSpot, rdm::RDMParameterID::DMX_START_ADDRESS, {0x00, 0x65}); }},
    {"RdmAnswerGivesTheIdentifyState",
     [](SnapshotCacheWritersTest& t) { t.answer(kWritersWash, rdm::RDMParameterID::IDENTIFY_DEVICE, {0x01}); }},
    {"RdmRecordWrittenThroughItsUnifiedDevice",
     [](SnapshotCacheWritersTest& t) {
         // As a command reflects what it set before the device confirms it.
         auto* record = dynamic_cast<RdmDevice*>(t.responder(kWritersWash)->getDeviceInfo(UnifiedDevice::RDM));
         ASSERT_NE(record, nullptr);
         record->identify = 1;
     }},
    {"DeviceMarkedProblematic",
     [](SnapshotCacheWritersTest& t) { t.responder(kWritersSpot)->setProblematic("Duplicate start address"); }},
    {"NodePortRenamedInPlace",
     [](SnapshotCacheWritersTest& t) {
         UnifiedDevice::PortInformation* port = t.node("10.0.0.20")->getPortInformation(0);
         ASSERT_NE(port, nullptr);
         port->setName("Stage left");
     }},
    {"NodeMovesToAnotherAddressId",
     [](SnapshotCacheWritersTest& t) {
         UnifiedDevice* device = t.node("10.0.0.20");
         const IPv4 old = device->getId().getIp();
         device->setIpId(ip("10.0.0.21"));
         t.udm.updateDeviceIpIndex(device, old, ip("10.0.0.21"));
     },
     true},
};

INSTANTIATE_TEST_SUITE_P(Writers, SnapshotCacheWritersTest, ::testing::ValuesIn(kSnapshotWriters),
                         [](const ::testing::TestParamInfo<Writer>& info) { return std::string(info.param.name); });

}  // namespace
