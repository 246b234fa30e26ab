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

// Writer needs the fixture's name for its function signature and the fixture needs the complete
// Writer as its parameter type, so this declaration breaks the circle.
class SnapshotCacheWritersTest;

// What the pass after a write does with the devices, where a row says so.
enum class NextPass {
    // Only the full-pass flag and the snapshots themselves are checked; the read and retimed
    // counts are left open.
    Any,
    Retimed,  // the write repeated what the device holds: one device is retimed, none is read
    Read,     // the write changed a value: the written device is read
};

// One row of the table. Rows are filled in by position, which is why a row that sets `next` must
// also spell out `structural`, usually as false.
struct Writer {
    const char* name;
    // Runs once, between the baseline pass and the pass under test. An ASSERT inside it leaves
    // only this function, so the test body carries on with its own checks afterwards.
    std::function<void(SnapshotCacheWritersTest&)> write;
    // The write adds or removes a device or changes an identity: the pass after it compares everything.
    bool structural = false;
    NextPass next = NextPass::Any;
};

// GoogleTest finds this overload through the argument's namespace and uses it in failure messages;
// without it the row would be printed as raw bytes.
void PrintTo(const Writer& writer, std::ostream* out) { *out << writer.name; }

// Drives a snapshot cache directly, without an updater or a registry, over the device model that
// the controller fixture fills. The using-declarations stand in the public part because the rows
// are free lambdas and not members: through them a row can send datagrams, move the clock or look
// up a device.
class SnapshotCacheWritersTest : public ControllerFixture, public ::testing::WithParamInterface<Writer> {
public:
    using ControllerFixture::controller;
    using ControllerFixture::node;
    using ControllerFixture::time;
    using ControllerFixture::tod;
    using ControllerFixture::udm;
    using Snapshots = std::map<const UnifiedDevice*, UIDeviceSnapshotCache::SnapshotPtr>;

    // Builds the state that every row starts from. The order follows discovery: the node replies,
    // its table names the two responders, and only then do those responders answer parameters. A
    // row named "Repeats" must send the bytes used here, so changing a value here means changing
    // its row too.
    void SetUp() override {
        ControllerFixture::SetUp();
        time.setCurrentTimeInMicroseconds(kWritersWall);
        // Only the stamps bring a device to be read between the passes of a test.
        cache.setFullPassInterval(std::chrono::hours(1));
        nodeReply();
        tod("10.0.0.20", {.uidTotal = 2, .uids = {kWritersSpot, kWritersWash}});
        answer(kWritersSpot, rdm::RDMParameterID::DEVICE_LABEL, {'S', 'p', 'o', 't'});
        answer(kWritersWash, rdm::RDMParameterID::DEVICE_LABEL, {'W', 'a', 's', 'h'});
        // Start address 1, high byte first; the row with a new address sends 0x0065, which is 101.
        answer(kWritersSpot, rdm::RDMParameterID::DMX_START_ADDRESS, {0x00, 0x01});
        // A value of each kind of parameter handler, which the rows answer again, the same or anew.
        answer(kWritersSpot, rdm::RDMParameterID::DMX_PERSONALITY_DESCRIPTION, {0x01, 0x00, 0x04, 'M', 'o', 'd', 'e'});
        answer(kWritersSpot, rdm::RDMParameterID::DMX_PERSONALITY, kPersonality);
        answer(kWritersSpot, rdm::RDMParameterID::DEVICE_INFO, kDeviceInfo);
        answer(kWritersSpot, rdm::RDMParameterID::SENSOR_DEFINITION, kSensorDefinition);
        answer(kWritersSpot, rdm::RDMParameterID::SENSOR_VALUE, kSensorValue);
        answer(kWritersSpot, rdm::RDMParameterID::SLOT_INFO, kSlotInfo);
        answer(kWritersSpot, rdm::RDMParameterID::SLOT_DESCRIPTION, {0x00, 0x00, 'D', 'i', 'm'});
        answer(kWritersSpot, rdm::RDMParameterID::DEFAULT_SLOT_VALUE, {0x00, 0x00, 0x00});
        answer(kWritersSpot, rdm::RDMParameterID::PRODUCT_DETAIL_ID_LIST, {0x00, 0x01});
        answer(kWritersSpot, rdm::RDMParameterID::LANGUAGE_CAPABILITIES, {'e', 'n'});
        // Interface 1 with hardware type 1. The interface answers that follow all begin with the
        // same four-byte interface number.
        answer(kWritersWash, rdm::RDMParameterID::LIST_INTERFACES, {0, 0, 0, 1, 0x00, 0x01});
        answer(kWritersWash, rdm::RDMParameterID::IPV4_CURRENT_ADDRESS, kCurrentAddress);
        answer(kWritersWash, rdm::RDMParameterID::INTERFACE_LABEL, {0, 0, 0, 1, 'e', 't', 'h', '0'});
        answer(kWritersWash, rdm::RDMParameterID::INTERFACE_HARDWARE_ADDRESS_TYPE1, {0, 0, 0, 1, 2, 0, 0, 0, 0, 0x32});
        // No DHCP mode is answered here, yet a later row sends mode 0 and expects only a retiming:
        // the wash's record has to read as mode 0 already by the end of this setup.
        answer(kWritersWash, rdm::RDMParameterID::IPV4_DEFAULT_ROUTE, {0, 0, 0, 1, 10, 0, 0, 1});
    }

    // Protocol version 1.0, model 0x1234, category 0x0101, software 1, footprint 4, personality 1 of 1,
    // start address 1, no sub-devices, one sensor.
    static inline const std::vector<uint8_t> kDeviceInfo = {0x01, 0x00, 0x12, 0x34, 0x01, 0x01, 0, 0, 0, 1,
                                                            0x00, 0x04, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01};
    // Personality 1 is current, out of 1.
    static inline const std::vector<uint8_t> kPersonality = {0x01, 0x01};
    // Sensor 0: temperature in degrees, -40..100, normal 0..80, no recorded values, "Temp".
    static inline const std::vector<uint8_t> kSensorDefinition = {0x00, 0x01, 0x01, 0x00, 0xff, 0xd8, 0x00, 0x64,
                                                                  0x00, 0x00, 0x00, 0x50, 0x00, 'T', 'e', 'm', 'p'};
    // Sensor 0 reads 0x0019, which is 25; the lowest, highest and recorded values after it are
    // zero.
    static inline const std::vector<uint8_t> kSensorValue = {0x00, 0x00, 0x19, 0, 0, 0, 0, 0, 0};
    // Five bytes for each slot: offset 0, slot type 0, label id 0x0001.
    static inline const std::vector<uint8_t> kSlotInfo = {0x00, 0x00, 0x00, 0x00, 0x01};
    // Interface 1: 10.0.0.32/24, static.
    static inline const std::vector<uint8_t> kCurrentAddress = {0, 0, 0, 1, 10, 0, 0, 32, 24, 0};

    // The defaults are what SetUp sends, so a call without arguments repeats the node's reply
    // exactly, and a row passes just the part it wants to differ.
    void nodeReply(const char* longName = "Rack A", std::vector<uint8_t> swOut = {1}) {
        reply({.ip = "10.0.0.20", .swOut = std::move(swOut), .longName = longName});
    }
    // A GET answer of `uid`, through the RDM intake as an ArtRdm payload reaches it.
    void answer(const RdmUid& uid, rdm::RDMParameterID pid, std::vector<uint8_t> data) {
        // Nothing is returned or checked here. If the intake dropped a row's frame, no snapshot
        // would change, and the test's final check on `shows` would report it.
        const auto frame = rdm_test::makeFrame(uid, kWritersController, rdm::RDMCommandClass::GET_COMMAND_RESPONSE,
                                               static_cast<uint16_t>(pid), data);
        rdm_test::ReplyBuffer reply;
        rdmIntake.receivedMessage(frame, reply.response, RdmTransport::ArtNet);
    }
    // Looks the responder up afresh on each call, so a row works on the record the model holds at
    // that moment. The test has checked both responders for null before it runs a row.
    UnifiedDevice* responder(const RdmUid& uid) { return udm.findDeviceByRdmUid(uid); }

    // One complete round of the cache over every device the model visits. The model's change
    // version goes in at the start, and the pass counts are read from the cache after this
    // returns. The returned map holds on to the snapshots, so the baseline can still be compared
    // after a later pass has replaced what the cache keeps.
    Snapshots pass() {
        cache.beginPass(udm.changeVersion());
        Snapshots out;
        udm.visitDevices([&](const UnifiedDevice& device) {
            // The stable id is computed in the same way for the fresh extraction in the test, so a
            // mismatch there points to the snapshot's content and not to a different id.
            out[&device] = cache.of(device, StableDeviceId::compute(device));
            return true;
        });
        cache.endPass();
        return out;
    }

    // GoogleTest builds a new fixture object for each row, so no snapshot or count carries over
    // from one row to the next.
    UIDeviceSnapshotCache cache;
    // Works on the fixture's own store and clock, so its answers land in the records the model
    // shows and are timed by the clock the test advances. The `rdm` passed here is an object; in
    // `rdm::RDMParameterID` the same name still means the namespace, because a lookup before `::`
    // skips objects.
    RdmManager<false, kRdmHandlerCount> rdmIntake{rdm, time};
};

// Three passes: the first fills the cache, the second is the baseline, and the third follows the
// write. Each snapshot of the third is compared with a fresh extraction, which takes nothing from
// the cache.
TEST_P(SnapshotCacheWritersTest, TheNextPassShowsTheWrite) {
    ASSERT_NE(node("10.0.0.20"), nullptr);
    ASSERT_NE(responder(kWritersSpot), nullptr);
    ASSERT_NE(responder(kWritersWash), nullptr);
    pass();
    const Snapshots before = pass();
    // Both preconditions matter. A full pass, or a stamp left over from SetUp, would have devices
    // read regardless of the write, and a writer that does not stamp could then pass unnoticed.
    ASSERT_FALSE(cache.lastPass().full);
    ASSERT_EQ(cache.lastPass().unread, before.size()) << "every device is still before the write";

    // Moving the clock before the write gives a repeated answer a later last-seen time. That is
    // the one difference such a row makes, and both the retimed count and the `shows` check rely
    // on it. One second is far below the one-hour full-pass interval.
    time.advance(1s);
    GetParam().write(*this);
    const Snapshots after = pass();
    // Checked in both directions: an ordinary write must not set off a full pass, since that would
    // hide a missing stamp, and a structural one must.
    EXPECT_EQ(cache.lastPass().full, GetParam().structural);
    if (GetParam().next == NextPass::Retimed) {
        // A retimed device still counts as unread, so the unread count stays at the number of
        // devices while `retimed` is 1.
        EXPECT_EQ(cache.lastPass().unread, after.size()) << "a repeated value made the pass read a device";
        EXPECT_EQ(cache.lastPass().retimed, 1u);
    } else if (GetParam().next == NextPass::Read) {
        // This only proves that at least one device was read. That it was the right one follows
        // from the snapshot comparison below.
        EXPECT_LT(cache.lastPass().unread, after.size()) << "the changed device was not read";
    }

    // A device that vanished is not met in the loop below, so a change in the number of devices
    // has to be noticed here.
    bool shows = after.size() != before.size();
    for (const auto& [device, snapshot] : after) {
        // The clock has not moved since the pass, so the times in both extractions can be equal.
        const UIDeviceSnapshot fresh = UIDeviceFactory::extractSnapshot(*device, StableDeviceId::compute(*device));
        EXPECT_TRUE(*snapshot == fresh) << device->getIdAsString() << " shows what was there before the write";
        // The baseline is compared with the fresh extraction and not with the cached answer: a
        // stale cache then fails the check above without also making the row look as if it wrote
        // nothing.
        if (const auto it = before.find(device); it == before.end() || !(*it->second == fresh)) shows = true;
    }
    EXPECT_TRUE(shows) << "the write changed no snapshot: the row proves nothing";
}

// Most RDM values come as a pair of rows. The repeat must leave every device unread, which catches
// a handler that stamps too eagerly; the new value must cause a read, which catches one that does
// not stamp at all. A new parameter handler needs its starting value in SetUp before its repeat
// row can hold.
const Writer kSnapshotWriters[] = {
    {"ArtPollReplyRepeatsTheNode", [](SnapshotCacheWritersTest& t) { t.nodeReply(); }},
    {"ArtPollReplyRenamesTheNode", [](SnapshotCacheWritersTest& t) { t.nodeReply("Rack A, stage left"); }},
    {"ArtPollReplyMovesAPortToAnotherUniverse", [](SnapshotCacheWritersTest& t) { t.nodeReply("Rack A", {2}); }},
    {"NodeTimesOut",
     [](SnapshotCacheWritersTest& t) {
         // The later time is only handed to the timeout check; the clock itself stays where the
         // test put it, so the pass after this runs at the same moment as for other rows.
         t.controller.getRemoteDeviceManager().checkDevicesForTimeouts(t.time.getMonotonicTime() + 20s);
     }},
    {"TodDataLeavesAResponderOut",
     [](SnapshotCacheWritersTest& t) { t.tod("10.0.0.20", {.uidTotal = 1, .uids = {kWritersSpot}}); }},
    {"TodDataListsANewResponder",
     [](SnapshotCacheWritersTest& t) {
         // The first two entries repeat the known responders, so the third is the only addition.
         t.tod("10.0.0.20", {.uidTotal = 3, .uids = {kWritersSpot, kWritersWash, RdmUid(0x7a70, 0x33)}});
     },
     true},
    {"RdmAnswerRepeatsTheLabel",
     [](SnapshotCacheWritersTest& t) { t.answer(kWritersSpot, rdm::RDMParameterID::DEVICE_LABEL, {'S', 'p', 'o', 't'}); },
     false, NextPass::Retimed},
    {"RdmAnswerGivesANewLabel",
     [](SnapshotCacheWritersTest& t) { t.answer(kWritersSpot, rdm::RDMParameterID::DEVICE_LABEL, {'W', 'a', 's', 'h'}); },
     false, NextPass::Read},
    {"RdmAnswerRepeatsTheStartAddress",
     [](SnapshotCacheWritersTest& t) { t.answer(kWritersSpot, rdm::RDMParameterID::DMX_START_ADDRESS, {0x00, 0x01}); },
     false, NextPass::Retimed},
    {"RdmAnswerGivesANewStartAddress",
     [](SnapshotCacheWritersTest& t) { t.answer(kWritersSpot, rdm::RDMParameterID::DMX_START_ADDRESS, {0x00, 0x65}); },
     false, NextPass::Read},
    {"RdmAnswerGivesTheIdentifyState",
     [](SnapshotCacheWritersTest& t) { t.answer(kWritersWash, rdm::RDMParameterID::IDENTIFY_DEVICE, {0x01}); },
     false, NextPass::Read},
    {"RdmAnswerRepeatsTheDeviceInfo",
     [](SnapshotCacheWritersTest& t) { t.answer(kWritersSpot, rdm::RDMParameterID::DEVICE_INFO, t.kDeviceInfo); },
     false, NextPass::Retimed},
    {"RdmAnswerGivesANewDeviceInfo",
     [](SnapshotCacheWritersTest& t) {
         std::vector<uint8_t> info = t.kDeviceInfo;
         // The last of the 19 bytes is the sensor count, which goes from 1 to 2.
         info[18] = 2;  // a second sensor
         t.answer(kWritersSpot, rdm::RDMParameterID::DEVICE_INFO, info);
     },
     false, NextPass::Read},
    {"RdmAnswerRepeatsThePersonality",
     [](SnapshotCacheWritersTest& t) { t.answer(kWritersSpot, rdm::RDMParameterID::DMX_PERSONALITY, t.kPersonality); },
     false, NextPass::Retimed},
    {"RdmAnswerGivesANewPersonalityCount",
     [](SnapshotCacheWritersTest& t) { t.answer(kWritersSpot, rdm::RDMParameterID::DMX_PERSONALITY, {0x01, 0x02}); },
     false, NextPass::Read},
    {"RdmAnswerRepeatsThePersonalityDescription",
     [](SnapshotCacheWritersTest& t) {
         t.answer(kWritersSpot, rdm::RDMParameterID::DMX_PERSONALITY_DESCRIPTION, {0x01, 0x00, 0x04, 'M', 'o', 'd', 'e'});
     },
     false, NextPass::Retimed},
    {"RdmAnswerGivesANewPersonalityDescription",
     [](SnapshotCacheWritersTest& t) {
         // Still personality 1 with a footprint of 4; only the text differs, so the description
         // alone has to bring about the read.
         t.answer(kWritersSpot, rdm::RDMParameterID::DMX_PERSONALITY_DESCRIPTION, {0x01, 0x00, 0x04, 'R', 'G', 'B', 'W'});
     },
     false, NextPass::Read},
    {"RdmAnswerRepeatsTheSensorDefinition",
     [](SnapshotCacheWritersTest& t) {
         t.answer(kWritersSpot, rdm::RDMParameterID::SENSOR_DEFINITION, t.kSensorDefinition);
     },
     false, NextPass::Retimed},
    {"RdmAnswerGivesANewSensorDefinition",
     [](SnapshotCacheWritersTest& t) {
         std::vector<uint8_t> definition = t.kSensorDefinition;
         // Bytes 10 and 11 hold the upper normal limit, high byte first: 0x0050 is 80 and 0x005a
         // is 90.
         definition[11] = 0x5a;  // normal up to 90
         t.answer(kWritersSpot, rdm::RDMParameterID::SENSOR_DEFINITION, definition);
     },
     false, NextPass::Read},
    {"RdmAnswerRepeatsTheSensorValue",
     [](SnapshotCacheWritersTest& t) { t.answer(kWritersSpot, rdm::RDMParameterID::SENSOR_VALUE, t.kSensorValue); },
     false, NextPass::Retimed},
    {"RdmAnswerGivesANewSensorValue",
     [](SnapshotCacheWritersTest& t) {
         std::vector<uint8_t> value = t.kSensorValue;
         // Bytes 1 and 2 hold the present value, which goes from 25 to 26.
         value[2] = 0x1a;
         t.answer(kWritersSpot, rdm::RDMParameterID::SENSOR_VALUE, value);
     },
     false, NextPass::Read},
    {"RdmAnswerRepeatsTheSlotInfo",
     [](SnapshotCacheWritersTest& t) { t.answer(kWritersSpot, rdm::RDMParameterID::SLOT_INFO, t.kSlotInfo); },
     false, NextPass::Retimed},
    {"RdmAnswerGivesANewSlotInfo",
     [](SnapshotCacheWritersTest& t) {
         // Slot 0 is repeated unchanged and a second group of five bytes adds slot 1, with type 0
         // and label id 0x0205.
         t.answer(kWritersSpot, rdm::RDMParameterID::SLOT_INFO, {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x02, 0x05});
     },
     false, NextPass::Read},
    {"RdmAnswerRepeatsTheSlotDescription",
     [](SnapshotCacheWritersTest& t) { t.answer(kWritersSpot, rdm::RDMParameterID::SLOT_DESCRIPTION, {0x00, 0x00, 'D', 'i', 'm'}); },
     false, NextPass::Retimed},
    {"RdmAnswerGivesANewSlotDescription",
     [](SnapshotCacheWritersTest& t) {
         t.answer(kWritersSpot, rdm::RDMParameterID::SLOT_DESCRIPTION, {0x00, 0x00, 'M', 'a', 's', 't', 'e', 'r'});
     },
     false, NextPass::Read},
    {"RdmAnswerRepeatsTheDefaultSlotValue",
     [](SnapshotCacheWritersTest& t) { t.answer(kWritersSpot, rdm::RDMParameterID::DEFAULT_SLOT_VALUE, {0x00, 0x00, 0x00}); },
     false, NextPass::Retimed},
    {"RdmAnswerGivesANewDefaultSlotValue",
     [](SnapshotCacheWritersTest& t) { t.answer(kWritersSpot, rdm::RDMParameterID::DEFAULT_SLOT_VALUE, {0x00, 0x00, 0xff}); },
     false, NextPass::Read},
    {"RdmAnswerRepeatsTheProductDetails",
     [](SnapshotCacheWritersTest& t) { t.answer(kWritersSpot, rdm::RDMParameterID::PRODUCT_DETAIL_ID_LIST, {0x00, 0x01}); },
     false, NextPass::Retimed},
    {"RdmAnswerGivesNewProductDetails",
     [](SnapshotCacheWritersTest& t) {
         // Two bytes for each id, so the list grows from 0x0001 to 0x0001 and 0x0002.
         t.answer(kWritersSpot, rdm::RDMParameterID::PRODUCT_DETAIL_ID_LIST, {0x00, 0x01, 0x00, 0x02});
     },
     false, NextPass::Read},
    {"RdmAnswerRepeatsTheLanguages",
     [](SnapshotCacheWritersTest& t) { t.answer(kWritersSpot, rdm::RDMParameterID::LANGUAGE_CAPABILITIES, {'e', 'n'}); },
     false, NextPass::Retimed},
    {"RdmAnswerGivesNewLanguages",
     [](SnapshotCacheWritersTest& t) {
         // Two letters for each language: "en" stays and "de" is added.
         t.answer(kWritersSpot, rdm::RDMParameterID::LANGUAGE_CAPABILITIES, {'e', 'n', 'd', 'e'});
     },
     false, NextPass::Read},
    {"RdmAnswerListsANewInterface",
     [](SnapshotCacheWritersTest& t) {
         // Six bytes for each interface: interface 1 is repeated and interface 2 follows with the
         // same hardware type.
         t.answer(kWritersWash, rdm::RDMParameterID::LIST_INTERFACES, {0, 0, 0, 1, 0x00, 0x01, 0, 0, 0, 2, 0x00, 0x01});
     },
     false, NextPass::Read},
    {"RdmAnswerRepeatsTheCurrentAddress",
     [](SnapshotCacheWritersTest& t) { t.answer(kWritersWash, rdm::RDMParameterID::IPV4_CURRENT_ADDRESS, t.kCurrentAddress); },
     false, NextPass::Retimed},
    {"RdmAnswerGivesANewCurrentAddress",
     [](SnapshotCacheWritersTest& t) {
         std::vector<uint8_t> address = t.kCurrentAddress;
         address[7] = 33;
         t.answer(kWritersWash, rdm::RDMParameterID::IPV4_CURRENT_ADDRESS, address);
     },
     false, NextPass::Read},
    {"RdmAnswerGivesANewStaticAddress",
     [](SnapshotCacheWritersTest& t) {
         t.answer(kWritersWash, rdm::RDMParameterID::IPV4_STATIC_ADDRESS, {0, 0, 0, 1, 10, 0, 0, 34, 16});
     },
     false, NextPass::Read},
    {"RdmAnswerRepeatsTheInterfaceLabel",
     [](SnapshotCacheWritersTest& t) {
         t.answer(kWritersWash, rdm::RDMParameterID::INTERFACE_LABEL, {0, 0, 0, 1, 'e', 't', 'h', '0'});
     },
     false, NextPass::Retimed},
    {"RdmAnswerGivesANewInterfaceLabel",
     [](SnapshotCacheWritersTest& t) {
         t.answer(kWritersWash, rdm::RDMParameterID::INTERFACE_LABEL, {0, 0, 0, 1, 'l', 'a', 'n'});
     },
     false, NextPass::Read},
    {"RdmAnswerRepeatsTheHardwareAddress",
     [](SnapshotCacheWritersTest& t) {
         t.answer(kWritersWash, rdm::RDMParameterID::INTERFACE_HARDWARE_ADDRESS_TYPE1, {0, 0, 0, 1, 2, 0, 0, 0, 0, 0x32});
     },
     false, NextPass::Retimed},
    {"RdmAnswerGivesANewHardwareAddress",
     [](SnapshotCacheWritersTest& t) {
         // Only the last byte differs from SetUp's address, 0x33 in place of 0x32.
         t.answer(kWritersWash, rdm::RDMParameterID::INTERFACE_HARDWARE_ADDRESS_TYPE1, {0, 0, 0, 1, 2, 0, 0, 0, 0, 0x33});
     },
     false, NextPass::Read},
    {"RdmAnswerRepeatsTheDefaultRoute",
     [](SnapshotCacheWritersTest& t) {
         t.answer(kWritersWash, rdm::RDMParameterID::IPV4_DEFAULT_ROUTE, {0, 0, 0, 1, 10, 0, 0, 1});
     },
     false, NextPass::Retimed},
    {"RdmAnswerGivesANewDefaultRoute",
     [](SnapshotCacheWritersTest& t) {
         t.answer(kWritersWash, rdm::RDMParameterID::IPV4_DEFAULT_ROUTE, {0, 0, 0, 1, 10, 0, 0, 254});
     },
     false, NextPass::Read},
    {"RdmAnswerRepeatsTheDhcpMode",
     [](SnapshotCacheWritersTest& t) { t.answer(kWritersWash, rdm::RDMParameterID::IPV4_DHCP_MODE, {0, 0, 0, 1, 0}); },
     false, NextPass::Retimed},
    {"RdmAnswerGivesANewDhcpMode",
     [](SnapshotCacheWritersTest& t) { t.answer(kWritersWash, rdm::RDMParameterID::IPV4_DHCP_MODE, {0, 0, 0, 1, 1}); },
     false, NextPass::Read},
    {"RdmRecordWrittenThroughItsUnifiedDevice",
     [](SnapshotCacheWritersTest& t) {
         // As a command reflects what it set before the device confirms it.
         auto* record = dynamic_cast<RdmDevice*>(t.responder(kWritersWash)->getDeviceInfo(UnifiedDevice::RDM));
         ASSERT_NE(record, nullptr);
         // A plain field write with no noteChanged() after it. The row expects that fetching the
         // record through its unified device is enough for the next pass to show the new value.
         record->identify = 1;
     }},
    {"DeviceMarkedProblematic",
     [](SnapshotCacheWritersTest& t) { t.responder(kWritersSpot)->setProblematic("Duplicate start address"); }},
    {"NodePortRenamedInPlace",
     [](SnapshotCacheWritersTest& t) {
         UnifiedDevice::PortInformation* port = t.node("10.0.0.20")->getPortInformation(0);
         ASSERT_NE(port, nullptr);
         // The port is edited through a pointer into the node, so no call on the node itself
         // follows the change, and the next pass must show the name all the same.
         port->setName("Stage left");
     }},
    {"NodeMovesToAnotherAddressId",
     [](SnapshotCacheWritersTest& t) {
         UnifiedDevice* device = t.node("10.0.0.20");
         // Taken as a copy before the id changes, because the index update below needs the address
         // under which the device was filed.
         const IPv4 old = device->getId().getIp();
         device->setIpId(ip("10.0.0.21"));
         t.udm.updateDeviceIpIndex(device, old, ip("10.0.0.21"));
     },
     true},
};

// The row's name becomes the last part of the test's name, as in
// Writers/SnapshotCacheWritersTest.TheNextPassShowsTheWrite/NodeTimesOut. GoogleTest requires
// these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Writers, SnapshotCacheWritersTest, ::testing::ValuesIn(kSnapshotWriters),
                         [](const ::testing::TestParamInfo<Writer>& info) { return std::string(info.param.name); });

}  // namespace
