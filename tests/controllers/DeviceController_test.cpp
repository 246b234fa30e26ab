/*
 * Tests how a device id becomes a resolved snapshot and how writes made with that snapshot pick a
 * transport, submit commands and react to their outcome. A typical test adds a device to a Rig,
 * resolves it, calls the controller, then plays the verdict with finishLast or a stored Sig-Net
 * confirmation and inspects what was recorded. Verdicts drive fall-back, the identify preference
 * and the follow-up of address changes. The device model and the protocol stores are shared under
 * the tick lock, which the tests hold for short scopes and release before calling tick(). Time
 * comes from rig.now, so windows pass without waiting.
 */
#include <gtest/gtest.h>

#include <thread>

#include "controllers/DeviceControllerFixture.h"
#include "support/NullKaldorManager.h"
#include "artnet/ArtNetTestSupport.h"
#include "foundation/CapturedLog.h"
#include "kaldor/HttpResult.h"
#include "kaldor/KaldorDevice.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "rest/model/KaldorIpConfigUpdate.h"
#include "commands/KaldorCommandRunner.h"
#include "catalogue/IDeviceActivityLogger.h"
#include "catalogue/UIDeviceRegistry.h"
#include "commands/PropertyUpdateTracker.h"
#include "rest/model/KaldorRunCue.h"
#include "kaldor/IHttpClient.h"
#include "kaldor/KaldorDevice.h"
#include "rest/model/KaldorCueOption.h"
#include "rest/model/KaldorCueSettings.h"
#include "rest/model/KaldorDeviceSettingsUpdate.h"
#include "rest/model/KaldorDmxInputUpdate.h"
#include "rest/model/KaldorDmxMergeUpdate.h"
#include "rest/model/KaldorDmxPortUpdate.h"
#include "rest/model/KaldorEmergencyCueUpdate.h"
#include "rest/model/KaldorLoadFactoryPreset.h"
#include "rest/model/KaldorLoadUserPreset.h"
#include "rest/model/KaldorNetworkIgmp.h"
#include "rest/model/KaldorNetworkQoS.h"
#include "rest/model/KaldorNetworkVlan.h"
#include "rest/model/KaldorOutputPortUpdate.h"
#include "rest/model/KaldorRemoteInputSettingsUpdate.h"
#include "rest/model/KaldorRemoteInputUpdate.h"
#include "rest/model/KaldorSaveCue.h"
#include "rest/model/KaldorSaveUserPreset.h"

using namespace dctest;
using Candidate = DeviceController::IdentifyCandidate;
using Path = DeviceController::IpConfigPath;
using Scope = DeviceController::IpTransportScope;

namespace {

const IPv4 kIp = IPv4::fromOctets(10, 0, 0, 5);
const IPv4 kNewIp = IPv4::fromOctets(10, 0, 0, 77);
const IPv4 kMask = IPv4::fromOctets(255, 255, 255, 0);
// The two UIDs share the manufacturer half and differ in the device half. The second one serves
// where another RDM device has to exist without colliding with the first, for example to occupy a
// table slot.
const RdmUid kUid{0x7a70, 0x00000001};
const RdmUid kOtherUid{0x7a70, 0x00000099};

// Reduces a refused command to its error kind. A result that succeeded, or that holds another
// error alternative, gives Kind(99), so the caller's comparison reports the mismatch instead of
// std::get throwing. The has_value() test has to come first, because error() may not be read on a
// success.
DeviceError::Kind deviceError(const CommandResult& result) {
    EXPECT_FALSE(result.has_value());
    if (result.has_value() || !std::holds_alternative<DeviceError>(result.error())) return DeviceError::Kind(99);
    return std::get<DeviceError>(result.error()).kind;
}

// The overloads turn candidate lists into text and keep their order, so one EXPECT_EQ checks both
// membership and order, and a mismatch prints route names instead of raw enum values.
std::vector<std::string> names(const std::vector<Candidate>& list) {
    std::vector<std::string> out;
    for (auto c : list) out.push_back(identifyCandidateName(c));
    return out;
}
std::vector<std::string> names(const std::vector<Path>& list) {
    std::vector<std::string> out;
    for (auto p : list) out.push_back(ipConfigPathName(p));
    return out;
}

// Matches a substring in any captured line, so an expected text may be just the stable part of a
// message. A hit can come from any earlier step of the same test, which is why tests that need
// separate evidence per case create a new CapturedLog in each round.
bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace

// --- resolution

TEST(DeviceControllerResolve, MalformedAndUnknownIdsYieldOnlyTheIdAndLogWhy) {
    // The log is created before the rig, so it also captures what is logged while the rig is
    // built, and it is destroyed after the rig.
    CapturedLog log;
    Rig rig;
    // A malformed id is not reported as an error. The result still carries the given text and the
    // managers pointer, while the device pointer is null and the transport list empty, so callers
    // detect the case by checking unifiedDevice.
    const ResolvedDevice bad = rig.controller->resolveDevice("not-a-uuid");
    EXPECT_EQ(bad.deviceId, "not-a-uuid");
    EXPECT_EQ(bad.networkManagers, &rig.managers);
    EXPECT_EQ(bad.unifiedDevice, nullptr);
    EXPECT_TRUE(bad.transports.empty());
    EXPECT_TRUE(contains(log.lines(), "Could not parse device ID as UUID"));

    // Neither the model nor the lists know it.
    const std::string unknown = uuidText(uuidOf(42));
    // This id is a well-formed UUID, so it passes the parsing that stopped the first one and fails
    // at the model lookup. The different log line is what tells the two cases apart.
    const ResolvedDevice missing = rig.controller->resolveDevice(unknown);
    EXPECT_EQ(missing.unifiedDevice, nullptr);
    EXPECT_EQ(missing.uiDevice, nullptr);
    EXPECT_TRUE(contains(log.lines(), "Could not find device in UnifiedDeviceManager"));
}

TEST(DeviceControllerResolve, ADeviceOnlyTheListsKnowKeepsItsRecordForReadsAndNoTransport) {
    Rig rig;
    // Listed (disconnected, its last known record) while the model no longer holds it.
    const std::string listed = uuidText(uuidOf(43));
    // The record is placed in the device list only and never in the unified model, which is the
    // situation of a device that has gone but is still displayed.
    auto record = std::make_shared<UIDevice>(listed);
    record->setConnectionStatus("disconnected");
    rig.network.devices[listed] = record;
    const ResolvedDevice offline = rig.controller->resolveDevice(listed);
    // This compares pointers: the resolution hands out the very record the list holds, not a copy
    // of it.
    EXPECT_EQ(offline.uiDevice, record);
    EXPECT_EQ(offline.unifiedDevice, nullptr);  // what every write refuses on
    EXPECT_EQ(offline.artNetDevice, nullptr);
    EXPECT_FALSE(offline.hasRdmDevice());
    EXPECT_TRUE(offline.transports.empty());
}

TEST(DeviceControllerResolve, FillsEveryPathOfADevice) {
    Rig rig;
    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).uid(kUid).artNetRecord(true).artNetNode(true).rdmRecord(true).llrpRecord(true).inTod(true).signet(signetNode({})));
    // The list entry is stored separately under the id that rig.add returned. The uiDevice pointer
    // is filled from this map and not from the unified model.
    rig.network.devices[id] = std::make_shared<UIDevice>();
    const ResolvedDevice d = rig.controller->resolveDevice(id);
    ASSERT_NE(d.unifiedDevice, nullptr);
    EXPECT_NE(d.artNetDevice, nullptr);
    EXPECT_NE(d.uiDevice, nullptr);
    EXPECT_TRUE(d.hasRdmHandle);
    EXPECT_TRUE(d.hasLlrpHandle);
    EXPECT_TRUE(d.artNetTodReachable);
    // Without profile routing the order is Art-Net, LLRP, Sig-Net. Art-Net appears because the UID
    // is in a table of devices, LLRP because of its record, and Sig-Net because the device has a
    // non-zero UID besides its Sig-Net node.
    EXPECT_EQ(d.transports, (std::vector<RdmTransport>{RdmTransport::ArtNet, RdmTransport::Llrp, RdmTransport::SigNet}));
    // The spec asked for no gateway record, so this stays empty although the other paths are
    // filled.
    EXPECT_FALSE(d.kaldorDevice);
}

TEST(DeviceControllerResolve, LlrpOnlyUidGetsAnRdmRecordAndSignetJoins) {
    Rig rig;
    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).uid(kUid).llrpRecord(true).signet(signetNode({})));
    // Precondition for the check below: the RDM store does not know the UID yet, so a record found
    // after resolution must have been created by resolveDevice itself.
    ASSERT_EQ(rig.rdm.getRemoteDevice(kUid), nullptr);
    // Resolving has a side effect here. The UID is known through LLRP alone, and the resolution
    // adds an RDM record for it, so that the RDM handle is filled just as for a device discovered
    // over Art-Net.
    const ResolvedDevice d = rig.controller->resolveDevice(id);
    EXPECT_NE(rig.rdm.getRemoteDevice(kUid), nullptr);
    EXPECT_TRUE(d.hasRdmHandle);
    EXPECT_TRUE(d.hasRdmDevice());
    // Art-Net is missing because the UID was never put in a table of devices. Creating the RDM
    // record does not make the device reachable that way.
    EXPECT_EQ(d.transports, (std::vector<RdmTransport>{RdmTransport::Llrp, RdmTransport::SigNet}));
}

TEST(DeviceControllerResolve, ZeroUidNeverTakesSignetAsAnRdmTransport) {
    Rig rig;
    // No uid() in the spec leaves the UID at zero. RDM requests are addressed by UID, so a Sig-Net
    // node alone must not put Sig-Net in the RDM transport list.
    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).signet(signetNode({})));
    const ResolvedDevice d = rig.controller->resolveDevice(id);
    ASSERT_NE(d.unifiedDevice, nullptr);
    EXPECT_FALSE(d.hasRdmHandle);
    EXPECT_TRUE(d.transports.empty());
    // Identify still has its Sig-Net path, as read at resolution.
    EXPECT_TRUE(d.speaksSignet);
    EXPECT_TRUE(d.canIdentify());
}

TEST(DeviceControllerResolve, NodeAnsweringAtItsRecordsOwnAddressIsFound) {
    Rig rig;
    const IPv4 own = IPv4::fromOctets(10, 0, 0, 9);
    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).artNetRecord(true).artNetNode(true).artNetOwnAddress(own));
    EXPECT_NE(rig.controller->resolveDevice(id).artNetDevice, nullptr);
}

TEST(DeviceControllerResolve, StaleStoreAfterClearGivesNoRecord) {
    Rig rig;
    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).uid(kUid).rdmRecord(true).llrpRecord(true));
    // Taken before the stores are cleared. The rest of the test asks this old snapshot, not a new
    // one, whether its records still exist.
    const ResolvedDevice d = rig.controller->resolveDevice(id);
    ASSERT_TRUE(d.hasRdmDevice());
    {
        const TickLock lock = rig.tickLock();
        rig.rdm.clearAll();
        rig.llrp.clearAll();
        // Re-creating the same UID is the hard part of the case. If the snapshot merely looked up
        // its UID again, it would accept the new record; its handles have to notice that the store
        // was cleared in between.
        rig.rdm.getOrCreateRemoteDevice(kUid, false);  // the same UID found again since
        rig.llrp.addRemoteDevice(kUid);
    }
    // Both answers turn to false although equal UIDs are present again. A caller that wants to use
    // the new records has to resolve the device again.
    EXPECT_FALSE(d.hasRdmDevice());
    EXPECT_FALSE(d.canLlrpRdm());
}

TEST(DeviceControllerResolve, FullRdmTableLeavesAnLlrpDeviceWithoutRdmRecord) {
    CapturedLog log;
    // The argument limits the RDM table to a single record, which kOtherUid takes below, so that
    // resolving kUid has no room to create its own.
    Rig rig(1);
    {
        const TickLock lock = rig.tickLock();
        rig.rdm.getOrCreateRemoteDevice(kOtherUid, false);
    }
    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).uid(kUid).llrpRecord(true));
    const ResolvedDevice d = rig.controller->resolveDevice(id);
    // A full table costs the device its RDM handle but not its LLRP route. Resolution goes on and
    // logs the reason, so a device list larger than the table keeps partly working devices instead
    // of dropping them.
    EXPECT_FALSE(d.hasRdmHandle);
    EXPECT_TRUE(d.hasLlrpHandle);
    EXPECT_EQ(d.transports, std::vector<RdmTransport>{RdmTransport::Llrp});
    EXPECT_TRUE(contains(log.lines(), "RDM device table is full"));
}

TEST(DeviceControllerResolve, ProfileOrderKeepsOnlyAvailableTransportsThenAddsTheRest) {
    struct Case {
        bool tod, llrp, signet;
        std::vector<RdmTransport> expected;
    };
    // In the first case the profile's LLRP is dropped because there is no LLRP record. In the
    // second both named transports come in profile order and Sig-Net, which the profile does not
    // name, is appended. In the third Art-Net is dropped: the RDM record exists, but the UID is in
    // no table of devices.
    const std::vector<Case> cases = {
        {true, false, false, {RdmTransport::ArtNet}},
        {true, true, true, {RdmTransport::Llrp, RdmTransport::ArtNet, RdmTransport::SigNet}},
        {false, true, false, {RdmTransport::Llrp}},
    };
    for (const Case& c : cases) {
        Rig rig;
        // LLRP before Art-Net is the reverse of the order used without routing, so the second case
        // can only pass if the profile was applied.
        rig.profiles.routing = DeviceProfileRouting{{RdmTransport::Llrp, RdmTransport::ArtNet}};
        std::optional<signet::DeviceInfo> signet;
        // The optional stays empty for cases without Sig-Net, so that the same spec line builds a
        // device with or without a node.
        if (c.signet) signet = signetNode({});
        const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).uid(kUid).rdmRecord(true).llrpRecord(c.llrp).inTod(c.tod).signet(signet));
        EXPECT_EQ(rig.controller->resolveDevice(id).transports, c.expected);
    }
}

// --- transport candidates

TEST(DeviceControllerCandidates, IpChangeOrders) {
    Rig rig;
    const std::string all = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).uid(kUid).artNetRecord(true).artNetNode(true).rdmRecord(true).llrpRecord(true).inTod(true));
    // Not const, because the test edits d.transports below. The candidate builder reads the order
    // from the snapshot it is given and does not resolve the device again.
    ResolvedDevice d = rig.controller->resolveDevice(all);
    auto& c = *rig.controller;
    // A gateway asks for Art-Net IP programming first; without one the RDM paths lead.
    EXPECT_EQ(names(c.buildIpConfigCandidates(d, Scope::Any, true)),
              (std::vector<std::string>{"ARTNET_IPPROG", "RDM_ART_RDM", "RDM_LLRP"}));
    EXPECT_EQ(names(c.buildIpConfigCandidates(d, Scope::Any, false)),
              (std::vector<std::string>{"RDM_ART_RDM", "RDM_LLRP", "ARTNET_IPPROG"}));
    // Swapping the transports swaps the two RDM paths, while Art-Net IP programming keeps its
    // place behind them for a caller that does not ask for it first.
    d.transports = {RdmTransport::Llrp, RdmTransport::ArtNet};
    EXPECT_EQ(names(c.buildIpConfigCandidates(d, Scope::Any, false)),
              (std::vector<std::string>{"RDM_LLRP", "RDM_ART_RDM", "ARTNET_IPPROG"}));
    // A scope filters and also orders. Art-Net scope puts IP programming ahead of Art-Net RDM even
    // though the last argument is false, and drops LLRP; LLRP scope leaves one path and therefore
    // no fall-back.
    EXPECT_EQ(names(c.buildIpConfigCandidates(d, Scope::ArtNet, false)),
              (std::vector<std::string>{"ARTNET_IPPROG", "RDM_ART_RDM"}));
    EXPECT_EQ(names(c.buildIpConfigCandidates(d, Scope::Llrp, false)), (std::vector<std::string>{"RDM_LLRP"}));
    // An empty transport list does not mean no candidates. The records in the snapshot are still
    // usable, so a fixed order applies, led by Art-Net IP programming and with LLRP ahead of
    // Art-Net RDM.
    d.transports.clear();
    EXPECT_EQ(names(c.buildIpConfigCandidates(d, Scope::Any, false)),
              (std::vector<std::string>{"ARTNET_IPPROG", "RDM_LLRP", "RDM_ART_RDM"}));
}

TEST(DeviceControllerCandidates, IdentifyOrders) {
    Rig rig;
    // A node with RDM behind it and a Sig-Net root that identifies: Sig-Net first, then RDM (no gateway).
    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).uid(kUid).artNetRecord(true).artNetNode(true).rdmRecord(true).llrpRecord(true).inTod(true).signet(signetNode({0x0607})));
    const ResolvedDevice d = rig.controller->resolveDevice(id);
    // Within the list the two RDM entries follow the resolved transport order, Art-Net before
    // LLRP, and the plain Art-Net identify comes last for a device that is not a gateway.
    EXPECT_EQ(names(rig.controller->buildIdentifyCandidates(d)),
              (std::vector<std::string>{"SIGNET", "RDM_ART_RDM", "RDM_LLRP", "ARTNET"}));

    // A gateway record that is not a fixture puts the node paths first.
    const std::string gateway = rig.add(Rig::DeviceSpec{}.n(2).ip(IPv4::fromOctets(10, 0, 0, 6)).uid(kOtherUid).artNetRecord(true).artNetNode(true).rdmRecord(true).llrpRecord(true).gatewayRecord(true));
    const ResolvedDevice g = rig.controller->resolveDevice(gateway);
    // No RDM_ART_RDM entry appears because this spec does not set inTod, so the UID cannot be
    // reached through the node. What remains is the node itself and then LLRP.
    EXPECT_EQ(names(rig.controller->buildIdentifyCandidates(g)), (std::vector<std::string>{"ARTNET", "RDM_LLRP"}));
}

// --- identify chain and preference

TEST(DeviceControllerIdentify, FailedFirstCandidateFallsBackAndTheWinnerLeadsNextTime) {
    CapturedLog log;
    Rig rig;
    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).uid(kUid).artNetRecord(true).artNetNode(true).rdmRecord(true).llrpRecord(true));
    const ResolvedDevice d = rig.controller->resolveDevice(id);
    // Establishes the starting order, since the rest of the test is about how it changes. Without
    // a table of devices entry there are two candidates, and LLRP leads for a device that is no
    // gateway.
    ASSERT_EQ(names(rig.controller->buildIdentifyCandidates(d)), (std::vector<std::string>{"RDM_LLRP", "ARTNET"}));

    // The request id given by the caller comes back in the result unchanged. It names the whole
    // request, which may run through several commands before it ends.
    const CommandResult first = rig.controller->identify(d, 1, std::string("req-1"));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(commandResultRequestId(*first), "req-1");
    ASSERT_TRUE(rig.finishLast(CommandCheckStatus::Failure, "no answer"));  // RDM_LLRP fails
    // Both calls are listed after a single identify(): the failure verdict itself submitted the
    // next candidate, without another call from the requester.
    EXPECT_EQ(rig.submitter.callList(), (std::vector<std::string>{"rdm.identify.LLRP", "artnet.identify"}));
    ASSERT_TRUE(rig.finishLast(CommandCheckStatus::Success));
    // The preference is written when an attempt succeeds, under the device id, and names the route
    // that worked rather than the one that was tried first.
    EXPECT_EQ(rig.controller->identifyPreference(id), "ARTNET");

    // The same old snapshot is used again. The new order comes from the controller's preference
    // table and not from the snapshot, so a device need not be resolved again to profit from it.
    const CommandResult second = rig.controller->identify(d, 0, std::string());
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(commandResultRequestId(*second).empty());  // an empty id is replaced
    EXPECT_EQ(rig.submitter.callList().back(), "artnet.identify");
    // The line shows that the preference reorders only the candidates. The RDM transport order
    // stays as resolved, with LLRP as its one entry, while ARTNET moves ahead of RDM_LLRP.
    EXPECT_TRUE(contains(log.lines(), "Identify routing for device " + id +
                                          ": requestedState=0 kaldor=0 artNet=1 rdm=1 llrp=1 rdmTransportOrder=[LLRP] "
                                          "candidates=[ARTNET, RDM_LLRP]"));
}

TEST(DeviceControllerIdentify, PartialSuccessMovesOnAndIsNotRemembered) {
    Rig rig;
    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).uid(kUid).artNetRecord(true).artNetNode(true).rdmRecord(true).llrpRecord(true));
    const ResolvedDevice d = rig.controller->resolveDevice(id);
    ASSERT_TRUE(rig.controller->identify(d, 1, std::nullopt).has_value());
    // For identify a partial success is treated like a failure: the second candidate is submitted
    // and no preference is stored. Address changes are different, as a partial success there does
    // start the follow-up.
    ASSERT_TRUE(rig.finishLast(CommandCheckStatus::PartialSuccess));
    EXPECT_EQ(rig.submitter.callList().size(), 2u);
    EXPECT_FALSE(rig.controller->identifyPreference(id));
}

TEST(DeviceControllerIdentify, StateAboveTwoSkipsSignetAtOnce) {
    Rig rig;
    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).uid(kUid).rdmRecord(true).llrpRecord(true).signet(signetNode({0x0607})));
    const ResolvedDevice d = rig.controller->resolveDevice(id);
    // States up to 2 can go to Sig-Net; 3 cannot. The request is still accepted because LLRP can
    // carry it.
    ASSERT_TRUE(rig.controller->identify(d, 3, std::nullopt).has_value());
    // Sig-Net is left out before anything is sent. Had it been tried and had it failed, a SET
    // would be recorded here and the requester would have waited for that verdict.
    EXPECT_TRUE(rig.managers.sets.empty());
    EXPECT_EQ(rig.submitter.callList(), std::vector<std::string>{"rdm.identify.LLRP"});
}

TEST(DeviceControllerIdentify, PreferenceTableHoldsAtMost256Devices) {
    Rig rig;
    std::vector<ResolvedDevice> devices;
    for (int n = 0; n < 256; ++n)
        rig.add(Rig::DeviceSpec{}.n(uint8_t(n)).ip(IPv4{uint32_t(0x0a000100 + n)}).artNetRecord(true).artNetNode(true));
    // uuidOf has 256 values: build the 257th with a distinct UUID.
    {
        const TickLock lock = rig.tickLock();
        UUIDv4 extra = uuidOf(7);
        // Changing one byte after uuidOf(7) gives an id that none of the 256 values can equal. The
        // same two steps are repeated further down to rebuild the id, and both places must stay
        // alike.
        extra[1] = 0x77;
        UnifiedDevice device(UnifiedDeviceId(extra, IPv4::fromOctets(10, 9, 9, 9), RdmUid{}, AcnCid{}));
        auto record = std::make_unique<ArtNetRemoteDeviceInfo>();
        // The unified device receives a raw pointer, so the record has to outlive it. The rig
        // takes ownership on the next line; moving the unique_ptr does not move the record, and
        // the pointer stays valid.
        device.addDevice(UnifiedDevice::ARTNET, record.get());
        rig.records.push_back(std::move(record));
        // The node store needs an entry at the device's address as well. The unified record says
        // that the device speaks Art-Net, the store entry is the node that resolution finds.
        rig.artNet.getRemoteDevices()[ArtNetDeviceIdentifier(IPv4::fromOctets(10, 9, 9, 9))] =
            std::make_unique<ArtNetRemoteDeviceInfo>();
        rig.unified.addDevice(device);
    }
    std::vector<std::string> ids;
    for (int n = 0; n < 256; ++n) ids.push_back(uuidText(uuidOf(uint8_t(n))));
    UUIDv4 extra = uuidOf(7);
    extra[1] = 0x77;
    ids.push_back(uuidText(extra));
    for (const std::string& id : ids) {
        const ResolvedDevice d = rig.controller->resolveDevice(id);
        ASSERT_NE(d.unifiedDevice, nullptr) << id;
        ASSERT_TRUE(rig.controller->identify(d, 1, std::nullopt).has_value());
        // Each command is finished with success, because nothing but a successful identify writes
        // a preference. Without this line the table would stay empty and the limit would not be
        // reached.
        ASSERT_TRUE(rig.finishLast(CommandCheckStatus::Success));
    }
    // A full table turns the newcomer away instead of evicting an older entry: the 257th device
    // has no preference, while the first one keeps its own. Identify still works for the newcomer,
    // it just starts from the normal order.
    EXPECT_EQ(rig.controller->identifyPreferenceCount(), 256u);
    EXPECT_FALSE(rig.controller->identifyPreference(ids.back()));
    EXPECT_EQ(rig.controller->identifyPreference(ids.front()), "ARTNET");
}

TEST(DeviceControllerIdentify, ArtNetFailureInsideAReplyHookFallsBackToRdmAndCompletes) {
    Rig rig;
    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).uid(kUid).artNetRecord(true).artNetNode(true).rdmRecord(true).inTod(true).gatewayRecord(true));
    const ResolvedDevice d = rig.controller->resolveDevice(id);
    // The gateway record puts the node path first, so the failure comes from an Art-Net attempt
    // and the fall-back has to submit an RDM command from inside the reply hook.
    ASSERT_EQ(names(rig.controller->buildIdentifyCandidates(d)), (std::vector<std::string>{"ARTNET", "RDM_ART_RDM"}));
    ASSERT_TRUE(rig.controller->identify(d, 1, std::nullopt).has_value());
    // The Art-Net verdict arrives on a receive thread that holds the tick lock, as reply hooks do.
    std::thread reply([&] { rig.finishLast(CommandCheckStatus::Failure, "no ArtPollReply"); });
    // The join is part of the check. If the fall-back waited for something that the receive thread
    // already holds, the thread would never end and the test would hang here.
    reply.join();
    EXPECT_EQ(rig.submitter.callList(), (std::vector<std::string>{"artnet.identify", "rdm.identify.ART_RDM"}));
    std::thread second([&] { rig.finishLast(CommandCheckStatus::Success); });
    second.join();
    // The second verdict arrived on yet another thread, and the preference is visible here after
    // its join. It names the fall-back route, as that is the one that succeeded.
    EXPECT_EQ(rig.controller->identifyPreference(id), "RDM_ART_RDM");
}

// --- Sig-Net SETs

TEST(DeviceControllerSignet, SetBytesAndLimits) {
    Rig rig;
    // The list holds the three TLV type ids used below: 0x0901 carries a universe, 0x0902 an
    // endpoint name and 0x0605 the device label.
    signet::DeviceInfo node = signetNode({0x0901, 0x0902, 0x0605});
    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).signet(node));
    {
        const TickLock lock = rig.tickLock();
        // The pointer is looked up and used under one lock scope, as the model may change whenever
        // the lock is free. The port gives endpoint 3 a Sig-Net entry that the writes below can
        // address.
        UnifiedDevice* device = rig.unified.findDeviceByUuid(uuidOf(1));
        UnifiedDevice::PortInformation port;
        port.protocol = UnifiedDevice::SIGNET;
        port.universe = 7;
        port.name = "ep";
        device->addPort(3, port);
    }
    const ResolvedDevice d = rig.controller->resolveDevice(id);

    // 0x1234 has two different bytes, so the check shows the byte order: the universe goes out
    // high byte first, as 0x12 and then 0x34.
    ASSERT_TRUE(rig.controller->setDmxUniverse(d, 3, PortOwner::Signet, 0x1234).has_value());
    ASSERT_EQ(rig.managers.sets.size(), 1u);
    EXPECT_EQ(rig.managers.sets[0].endpoint, 3);
    // The SET is addressed by the node's TUID and the endpoint number. The device's IP address
    // plays no part in what is recorded here.
    EXPECT_EQ(rig.managers.sets[0].tuid, node.tuid);
    ASSERT_EQ(rig.managers.sets[0].tlvs.size(), 1u);
    EXPECT_EQ(rig.managers.sets[0].tlvs[0].typeId, 0x0901);
    EXPECT_EQ(rig.managers.sets[0].tlvs[0].value, (std::vector<uint8_t>{0x12, 0x34}));

    ASSERT_TRUE(rig.controller->setSignetDeviceLabel(d, "abc", std::nullopt).has_value());
    // A device label belongs to the node as a whole and goes to endpoint 0, unlike the universe,
    // which went to the endpoint of its port.
    EXPECT_EQ(rig.managers.sets[1].endpoint, 0);
    EXPECT_EQ(rig.managers.sets[1].tlvs[0].typeId, 0x0605);
    // Text values start with a 0x00 byte that is not part of the text, so "abc" takes four bytes.
    // The length limit further down applies to the text without this byte.
    EXPECT_EQ(rig.managers.sets[1].tlvs[0].value, (std::vector<uint8_t>{0x00, 0x61, 0x62, 0x63}));

    // 64 bytes of UTF-8 pass, 65 do not ("é" is two bytes).
    std::string name64;
    for (int i = 0; i < 32; ++i) name64 += "\xC3\xA9";
    ASSERT_TRUE(rig.controller->setArtNetPort(d, 3, PortOwner::Signet, name64, std::nullopt, std::nullopt).has_value());
    // 32 characters of two bytes make 64 bytes of text, and the leading zero byte brings the value
    // to 65.
    EXPECT_EQ(rig.managers.sets.back().tlvs[0].value.size(), 65u);
    // One more ASCII letter makes 33 characters but 65 bytes, and the name is refused. The limit
    // counts encoded bytes, so counting characters would let it through.
    EXPECT_EQ(deviceError(rig.controller->setArtNetPort(d, 3, PortOwner::Signet, name64 + "x", std::nullopt, std::nullopt)),
              DeviceError::Unsupported);
    EXPECT_EQ(deviceError(rig.controller->setSignetDeviceLabel(d, name64 + "x", std::nullopt)), DeviceError::Unsupported);
    // A protocol change or no field at all: refused, no Art-Net fall-back.
    EXPECT_EQ(deviceError(rig.controller->setArtNetPort(d, 3, PortOwner::Signet, std::nullopt, std::nullopt, true)), DeviceError::Unsupported);
    EXPECT_EQ(deviceError(rig.controller->setArtNetPort(d, 3, PortOwner::Signet, std::nullopt, std::nullopt, std::nullopt)),
              DeviceError::Unsupported);
    // Sig-Net SETs go out through the network managers and never show up in the submitter's list.
    // An empty list therefore proves that neither the accepted nor the refused writes touched
    // Art-Net.
    EXPECT_TRUE(rig.submitter.callList().empty());
    // Port 0 goes to Art-Net.
    ASSERT_TRUE(rig.controller->setDmxUniverse(d, 0, PortOwner::ArtNet, 5).has_value());
    EXPECT_EQ(rig.submitter.callList(), std::vector<std::string>{"artnet.port"});

    // Beside an Art-Net port of the endpoint's number, each owner's write reaches its own entry.
    {
        const TickLock lock = rig.tickLock();
        UnifiedDevice::PortInformation port;
        port.protocol = UnifiedDevice::ARTNET;
        port.universe = 1;
        // The device now has two entries numbered 3, one per protocol. From here on the port
        // number is ambiguous and the PortOwner argument alone decides which entry a write is for.
        rig.unified.findDeviceByUuid(uuidOf(1))->addPort(3, port);
    }
    // The count before the Art-Net write lets the next checks show that this write added no
    // Sig-Net SET, whatever was sent earlier.
    const std::size_t signetSets = rig.managers.sets.size();
    ASSERT_TRUE(rig.controller->setArtNetPort(d, 3, PortOwner::ArtNet, std::nullopt, uint16_t{6}, std::nullopt));
    EXPECT_EQ(rig.submitter.callList(), (std::vector<std::string>{"artnet.port", "artnet.port"}));
    EXPECT_EQ(rig.managers.sets.size(), signetSets);
    ASSERT_TRUE(rig.controller->setArtNetPort(d, 3, PortOwner::Signet, std::nullopt, uint16_t{0x0203}, std::nullopt));
    ASSERT_EQ(rig.managers.sets.size(), signetSets + 1);
    EXPECT_EQ(rig.managers.sets.back().endpoint, 3);
    // 0x0203 is sent as the bytes 2 and 3. No name was given, so the universe is the first TLV of
    // this SET.
    EXPECT_EQ(rig.managers.sets.back().tlvs[0].value, (std::vector<uint8_t>{0x02, 0x03}));
    EXPECT_EQ(rig.submitter.callList().size(), 2u);
}

// A confirmed SET is reported field by field as the node's reply holds the written values.
TEST(DeviceControllerSignet, ConfirmedSetReportsTheFieldsAsTheReplyHoldsThem) {
    // The tracker requires an activity logger; this one drops each event, as the test reads the
    // tracker's own state.
    struct NoActivity : IDeviceActivityLogger {
        void log(DeviceActivityEvent) override {}
    };
    using Write = std::function<CommandResult(DeviceController&, const ResolvedDevice&)>;
    using Fields = std::vector<std::pair<std::string, UpdateResult>>;
    // These helpers build what the node claims to hold. The encoding has to match that of the
    // SETs, since the written and the reported values are compared: universe(7), for instance,
    // becomes the bytes 0 and 7.
    const auto label = [](std::string text) { return NXSignetSetTlv{0x0605, signetTextValue(text)}; };
    const auto epLabel = [](std::string text) { return NXSignetSetTlv{0x0902, signetTextValue(text)}; };
    const auto universe = [](uint16_t u) { return NXSignetSetTlv{0x0901, {uint8_t(u >> 8), uint8_t(u)}}; };
    struct Case {
        const char* name;
        Write write;
        std::optional<std::vector<NXSignetSetTlv>> reported;  // none: the reply echoes what was written
        // Names and results are compared in order, so a case also fixes the sequence in which the
        // fields are reported.
        Fields fields;
        // The overall result follows from the fields: all successful gives Success, all failed
        // gives Failure, and a mix gives PartialSuccess.
        UpdateResult result;
    };
    const Write rename = [](DeviceController& c, const ResolvedDevice& d) {
        return c.setSignetDeviceLabel(d, "Renamed", std::nullopt);
    };
    const Write repatch = [](DeviceController& c, const ResolvedDevice& d) { return c.setDmxUniverse(d, 3, PortOwner::Signet, 0x0102); };
    const Write port = [](DeviceController& c, const ResolvedDevice& d) {
        return c.setArtNetPort(d, 3, PortOwner::Signet, std::string("Stage L"), uint16_t{9}, std::nullopt);
    };
    // Writes the name and leaves the universe out. The expected fields still include the universe
    // as successful, because the port update reports both and nothing in the reply contradicts it.
    const Write portName = [](DeviceController& c, const ResolvedDevice& d) {
        return c.setArtNetPort(d, 3, PortOwner::Signet, std::string("Stage L"), std::nullopt, std::nullopt);
    };
    const Write identify = [](DeviceController& c, const ResolvedDevice& d) { return c.identify(d, 1, std::nullopt); };
    const Write readdress = [](DeviceController& c, const ResolvedDevice& d) {
        return c.setIpAndSubnet(d, kNewIp, kMask, std::nullopt);
    };
    const Write dhcp = [](DeviceController& c, const ResolvedDevice& d) { return c.enableDhcp(d); };
    const NXSignetSetTlv oldAddress{0x0503, {10, 0, 0, 5}};
    // Three kinds of replies are covered. An echo confirms each field. A value missing from the
    // reply counts as confirmed, as in the empty list. A different value fails its own field only:
    // port writes name "Stage L" and universe 9, the reply holds "Stage L" and 7, so the name
    // succeeds, the universe fails and the whole is a partial success.
    const std::vector<Case> cases = {
        {"label", rename, std::nullopt, {{"rdmDeviceLabel", UpdateResult::Success}}, UpdateResult::Success},
        {"universe", repatch, std::nullopt, {{"dmxUniverse", UpdateResult::Success}}, UpdateResult::Success},
        {"port name and universe", port, std::nullopt,
         {{"portName", UpdateResult::Success}, {"universe", UpdateResult::Success}}, UpdateResult::Success},
        {"port name alone", portName, std::nullopt,
         {{"portName", UpdateResult::Success}, {"universe", UpdateResult::Success}}, UpdateResult::Success},
        {"identify", identify, std::nullopt, {{"identify", UpdateResult::Success}}, UpdateResult::Success},
        {"static IPv4", readdress, std::nullopt, {{"ip", UpdateResult::Success}, {"subnetMask", UpdateResult::Success}},
         UpdateResult::Success},
        {"DHCP", dhcp, std::nullopt, {{"ipMode", UpdateResult::Success}}, UpdateResult::Success},
        {"label the reply leaves out", rename, std::vector<NXSignetSetTlv>{},
         {{"rdmDeviceLabel", UpdateResult::Success}}, UpdateResult::Success},
        {"label held shorter", rename, std::vector{label("Renam")}, {{"rdmDeviceLabel", UpdateResult::Failure}},
         UpdateResult::Failure},
        {"universe held as before", repatch, std::vector{universe(7)}, {{"dmxUniverse", UpdateResult::Failure}},
         UpdateResult::Failure},
        {"port with the universe held as before", port, std::vector{epLabel("Stage L"), universe(7)},
         {{"portName", UpdateResult::Success}, {"universe", UpdateResult::Failure}}, UpdateResult::PartialSuccess},
        {"static IPv4 with the address held as before", readdress, std::vector{oldAddress},
         {{"ip", UpdateResult::Failure}, {"subnetMask", UpdateResult::Success}}, UpdateResult::PartialSuccess},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        UIDeviceRegistry registry;
        NoActivity activity;
        PropertyUpdateTracker tracker(registry, activity);
        // Registered before the write, so that the tracker sees the command from its start and
        // knows its fields when the confirmation comes.
        rig.coordinator.addObserver(&tracker);
        // The node lists the type ids of all the writes in the table, so no case ends early
        // because the node lacks support for it.
        signet::DeviceInfo node = signetNode({0x0502, 0x0503, 0x0504, 0x0505, 0x0605, 0x0607, 0x0901, 0x0902});
        node.network = signet::NetworkBlock{};
        node.network->presence = signet::NetworkBlock::kIpv4Current;
        const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).signet(node));
        {
            const TickLock lock = rig.tickLock();
            UnifiedDevice* device = rig.unified.findDeviceByUuid(uuidOf(1));
            UnifiedDevice::PortInformation info;
            info.protocol = UnifiedDevice::SIGNET;
            info.universe = 7;
            info.name = "ep";
            device->addPort(3, info);
        }
        const ResolvedDevice d = rig.controller->resolveDevice(id);
        ASSERT_TRUE(c.write(*rig.controller, d).has_value());
        // Accepting a SET does not complete the command. The manager keeps one confirmation
        // callback for it, and the command stays open until that callback runs.
        ASSERT_EQ(rig.managers.confirmations.size(), 1u);
        // Without a reply of its own, a case feeds back the TLVs that were just sent, which makes
        // the reported values equal to the written ones.
        const std::vector<NXSignetSetTlv> reported = c.reported ? *c.reported : rig.managers.sets[0].tlvs;
        // The flag is true in all cases, even where the values differ. A failed field can
        // therefore only come from comparing the reported values with the written ones.
        rig.managers.confirmations[0](true, "Sig-Net SET confirmed", reported);

        const std::vector<PropertyUpdateState> done = tracker.getCompletedUpdates();
        ASSERT_EQ(done.size(), 1u);
        Fields fields;
        for (const FieldUpdate& field : done[0].fields) fields.emplace_back(field.name, field.result);
        EXPECT_EQ(fields, c.fields);
        EXPECT_EQ(done[0].result, c.result);
    }
}

TEST(DeviceControllerSignet, ObservedOnlyAndOffboardedNodesGetNothing) {
    for (int which = 0; which < 2; ++which) {
        Rig rig;
        // The node supports the label TLV, and the same node without either flag accepts the write
        // in other tests. The refusal is thus caused by the flag set on the next line.
        signet::DeviceInfo node = signetNode({0x0605});
        (which == 0 ? node.observedOnly : node.offboarded) = true;
        const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).signet(node));
        const ResolvedDevice d = rig.controller->resolveDevice(id);
        // The device has no RDM or Art-Net path to fall back on, so refusing the Sig-Net route
        // leaves the whole request unsupported.
        EXPECT_EQ(deviceError(rig.controller->setSignetDeviceLabel(d, "x", std::nullopt)), DeviceError::Unsupported);
        EXPECT_TRUE(rig.managers.sets.empty());
    }
}

TEST(DeviceControllerSignet, EmptyRequestIdIsReplacedAndConfirmationEndsTheCommand) {
    Rig rig;
    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).signet(signetNode({0x0605})));
    const ResolvedDevice d = rig.controller->resolveDevice(id);
    const CommandResult result = rig.controller->setSignetDeviceLabel(d, "abc", std::string());
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(commandResultRequestId(*result).empty());
    // Checked before the thread starts, because the thread calls the first entry without looking
    // at the size.
    ASSERT_EQ(rig.managers.confirmations.size(), 1u);
    // The manager confirms later from its own processing (here: another thread).
    std::thread confirm([&] { rig.managers.confirmations[0](false, "Sig-Net SET was not confirmed after five retransmissions", {}); });
    confirm.join();
    // A negative confirmation ends the command just as a positive one would. A command left active
    // here would hold its request open for good.
    EXPECT_EQ(rig.coordinator.activeCount(), 0u);
}

TEST(DeviceControllerSignet, RefusedSetFailsToSchedule) {
    Rig rig;
    // The managers turn the SET down although the device and its label TLV are fine. That gives
    // ScheduleFailed, which callers can tell apart from Unsupported: a route exists, but the
    // command could not be handed over.
    rig.managers.acceptSets = false;
    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).signet(signetNode({0x0605})));
    const ResolvedDevice d = rig.controller->resolveDevice(id);
    EXPECT_EQ(deviceError(rig.controller->setSignetDeviceLabel(d, "abc", std::nullopt)), DeviceError::ScheduleFailed);
}

// --- IP, DHCP and the follow-up

TEST(DeviceControllerIp, BadSettingsAreRefusedOnEveryPathBeforeAnythingLeaves) {
    Rig rig;
    // One device is reachable by Sig-Net alone, the other by Art-Net, Art-Net RDM and LLRP.
    // Running the same bad settings on both shows that the checks come before the choice of a
    // route.
    signet::DeviceInfo node = signetNode({0x0502, 0x0503, 0x0504, 0x0505});
    node.network = signet::NetworkBlock{};
    node.network->presence = signet::NetworkBlock::kIpv4Current;
    const std::string sig = rig.add(Rig::DeviceSpec{}.n(2).ip(IPv4::fromOctets(10, 0, 0, 8)).signet(node));
    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).uid(kUid).artNetRecord(true).artNetNode(true).rdmRecord(true).llrpRecord(true).inTod(true));
    const ResolvedDevice d = rig.controller->resolveDevice(id);
    const ResolvedDevice s = rig.controller->resolveDevice(sig);
    const IPv4 holey = IPv4::fromOctets(255, 0, 255, 0);
    const IPv4 outside = IPv4::fromOctets(192, 168, 1, 1);
    auto& c = *rig.controller;
    // Each call spoils one value: a mask with a gap, the zero address, a loopback address, a
    // multicast address and a gateway that the new address could not reach directly.
    for (const ResolvedDevice* device : {&d, &s}) {
        EXPECT_EQ(deviceError(c.setIpAndSubnet(*device, kNewIp, holey, std::nullopt)), DeviceError::InvalidParameter);
        EXPECT_EQ(deviceError(c.setIpAndSubnet(*device, IPv4{}, kMask, std::nullopt)), DeviceError::InvalidParameter);
        EXPECT_EQ(deviceError(c.setIpAndSubnet(*device, IPv4::fromOctets(127, 0, 0, 1), kMask, std::nullopt)),
                  DeviceError::InvalidParameter);
        EXPECT_EQ(deviceError(c.setIpAndSubnet(*device, IPv4::fromOctets(239, 1, 1, 1), kMask, std::nullopt)),
                  DeviceError::InvalidParameter);
        EXPECT_EQ(deviceError(c.setIpAndSubnet(*device, kNewIp, kMask, outside)), DeviceError::InvalidParameter);
    }
    // The entry points that are limited to one transport apply the same checks. They can be called
    // directly, so they cannot rely on setIpAndSubnet having checked the values.
    EXPECT_EQ(deviceError(c.setIpAndSubnetArtNet(d, kNewIp, kMask, outside)), DeviceError::InvalidParameter);
    EXPECT_EQ(deviceError(c.setIpAndSubnetLlrp(d, IPv4::fromOctets(255, 255, 255, 255), kMask, std::nullopt)),
              DeviceError::InvalidParameter);
    // Commands leave through the submitter and Sig-Net SETs through the managers, so both lists
    // have to be empty to show that nothing was sent.
    EXPECT_TRUE(rig.submitter.callList().empty());
    EXPECT_TRUE(rig.managers.sets.empty());
}

TEST(DeviceControllerIp, SignetIpSetBytes) {
    Rig rig;
    signet::DeviceInfo node = signetNode({0x0502, 0x0503, 0x0504, 0x0505});
    node.network = signet::NetworkBlock{};
    node.network->presence = signet::NetworkBlock::kIpv4Current;
    node.network->ipv4Gateway = IPv4::fromOctets(10, 0, 0, 1);
    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).signet(node));
    const ResolvedDevice d = rig.controller->resolveDevice(id);
    // No gateway is requested. As the SET carries one anyway, the controller fills in the address
    // that the node reports, and the change does not wipe the node's gateway.
    ASSERT_TRUE(rig.controller->setIpAndSubnet(d, kNewIp, kMask, std::nullopt).has_value());
    ASSERT_EQ(rig.managers.sets.size(), 1u);
    const auto& tlvs = rig.managers.sets[0].tlvs;
    // The settings travel in one SET in the order mode, address, mask, gateway. The node thus
    // receives them together and not as separate steps that could leave it half configured.
    ASSERT_EQ(tlvs.size(), 4u);
    // The first TLV is the address mode: 0 here for a static address, 1 in the DHCP request
    // further down.
    EXPECT_EQ(tlvs[0].value, std::vector<uint8_t>{0});
    EXPECT_EQ(tlvs[1].value, (std::vector<uint8_t>{10, 0, 0, 77}));
    EXPECT_EQ(tlvs[2].value, (std::vector<uint8_t>{255, 255, 255, 0}));
    EXPECT_EQ(tlvs[3].value, (std::vector<uint8_t>{10, 0, 0, 1}));  // the gateway the node reports
    ASSERT_TRUE(rig.controller->enableDhcp(d).has_value());
    EXPECT_EQ(rig.managers.sets[1].tlvs[0].value, std::vector<uint8_t>{1});
    EXPECT_TRUE(rig.controller->pendingNetworkChanges().empty());  // no follow-up for Sig-Net
}

TEST(DeviceControllerIp, LlrpScopeRunsTheSingleAttemptRdmLlrp) {
    CapturedLog log;
    Rig rig;
    const std::string none = rig.add(Rig::DeviceSpec{}.n(2).ip(IPv4::fromOctets(10, 0, 0, 6)).artNetRecord(true).artNetNode(true));
    // This node could take an address over Art-Net IP programming. The LLRP entry point refuses
    // all the same, since its scope must not switch to another transport.
    EXPECT_EQ(deviceError(rig.controller->setIpAndSubnetLlrp(rig.controller->resolveDevice(none), kNewIp, kMask, std::nullopt)),
              DeviceError::Unsupported);
    EXPECT_TRUE(contains(log.lines(), "Device does not support LLRP IP configuration"));
    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).uid(kUid).artNetRecord(true).artNetNode(true).rdmRecord(true).llrpRecord(true).inTod(true));
    const ResolvedDevice d = rig.controller->resolveDevice(id);
    // The device also offers Art-Net and RDM over Art-Net, yet the LLRP entry points submit LLRP
    // commands only.
    ASSERT_TRUE(rig.controller->setIpAndSubnetLlrp(d, kNewIp, kMask, std::nullopt).has_value());
    ASSERT_TRUE(rig.controller->enableDhcpLlrp(d).has_value());
    // A gateway the route cannot write reaches the runner as asked for, which ends it as a partial success.
    ASSERT_TRUE(rig.controller->setIpAndSubnetLlrp(d, kNewIp, kMask, IPv4::fromOctets(10, 0, 0, 254)).has_value());
    EXPECT_EQ(rig.submitter.callList(), (std::vector<std::string>{"rdm.ip.LLRP", "rdm.dhcp.LLRP", "rdm.ip.LLRP"}));
    // The fake notes one flag for each address change and none for the DHCP request, so two
    // entries stand for three commands. The second flag shows that the requested gateway was
    // passed on.
    EXPECT_EQ(rig.rdmRunner.ipGatewayRequested, (std::vector<bool>{false, true}));
    EXPECT_TRUE(contains(log.lines(), "IP config routing for device " + id + ": candidates=[RDM_LLRP]"));
    EXPECT_TRUE(contains(log.lines(), "DHCP config routing for device " + id + ": candidates=[RDM_LLRP]"));
}

TEST(DeviceControllerIp, RdmChangeIsFollowedUntilSeenAtTheNewAddressWithinTheWindow) {
    CapturedLog log;
    // A partial success is followed as well, because the device may already be on its way to the
    // new address. After a failure there is nothing to wait for.
    for (const auto& [status, tracked] : std::vector<std::pair<CommandCheckStatus, bool>>{
             {CommandCheckStatus::Success, true}, {CommandCheckStatus::PartialSuccess, true}, {CommandCheckStatus::Failure, false}}) {
        Rig rig;
        const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).uid(kUid).rdmRecord(true).llrpRecord(true));
        const ResolvedDevice d = rig.controller->resolveDevice(id);
        ASSERT_TRUE(rig.controller->setIpAndSubnet(d, kNewIp, kMask, std::nullopt).has_value());
        // Tracking starts with the verdict and not when the command is submitted, so the result of
        // the write decides whether an entry appears.
        ASSERT_TRUE(rig.finishLast(status));
        const auto pending = rig.controller->pendingNetworkChanges();
        EXPECT_EQ(pending.size(), tracked ? 1u : 0u) << commandStatusName(status);
        // This counter covers changes whose command is still running. It has to return to zero on
        // each verdict, including a failure.
        EXPECT_EQ(rig.controller->pendingIpChangeCount(), 0u);
        // After a failure the list is empty, so the element checks below must not run.
        if (!tracked) continue;
        EXPECT_EQ(pending[0].expectedIp, "10.0.0.77");
        EXPECT_FALSE(pending[0].isDhcp);
    }
    EXPECT_TRUE(contains(log.lines(), "Tracking pending static IP change, awaiting rediscovery"));
}

TEST(DeviceControllerIp, TheSixtySecondWindow) {
    // The window includes its end: at exactly 60 seconds the change still resolves, one nanosecond
    // later it has timed out.
    for (const auto& [age, resolved] : std::vector<std::pair<std::chrono::nanoseconds, bool>>{
             {60s, true}, {60s + 1ns, false}}) {
        CapturedLog log;
        Rig rig;
        const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).uid(kUid).rdmRecord(true).llrpRecord(true));
        rig.controller->trackPendingNetworkChangeConfirmation({id, "10.0.0.5", "10.0.0.77", "255.255.255.0", false, false});
        // The controller reads this clock, so moving it ages the entry without any real delay.
        rig.now += age;
        {
            // Discovery sees the device at its new address.
            const TickLock lock = rig.tickLock();
            UnifiedDevice* device = rig.unified.findDeviceByUuid(uuidOf(1));
            // The device reaches its new address in both rounds. In the second round the tick
            // still reports a timeout, so the age of an entry counts before the address is looked
            // at.
            device->setIpId(kNewIp);
        }
        rig.controller->tick();
        // The entry is gone either way, which is why the two log lines are needed to tell a
        // resolved change from an expired one.
        EXPECT_TRUE(rig.controller->pendingNetworkChanges().empty());
        EXPECT_EQ(contains(log.lines(), "IP change resolved"), resolved);
        EXPECT_EQ(contains(log.lines(), "Pending network change timed out"), !resolved);
    }
}

TEST(DeviceControllerIp, StaticChangeWaitsForTheExactAddressDhcpForAnyOther) {
    Rig rig;
    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).uid(kUid).rdmRecord(true));
    // Plays discovery. The lock is released when the lambda returns, so each tick() below starts
    // without it.
    const auto moveTo = [&](IPv4 ip) {
        const TickLock lock = rig.tickLock();
        rig.unified.findDeviceByUuid(uuidOf(1))->setIpId(ip);
    };
    rig.controller->trackPendingNetworkChangeConfirmation({id, "10.0.0.5", "10.0.0.77", "255.255.255.0", false, false});
    moveTo(IPv4::fromOctets(10, 0, 0, 78));
    rig.controller->tick();
    EXPECT_EQ(rig.controller->pendingNetworkChanges().size(), 1u);
    moveTo(kNewIp);
    rig.controller->tick();
    EXPECT_TRUE(rig.controller->pendingNetworkChanges().empty());

    rig.controller->trackPendingDhcpChange(id, "10.0.0.77", false);
    moveTo(IPv4{});
    rig.controller->tick();
    EXPECT_EQ(rig.controller->pendingNetworkChanges().size(), 1u);  // 0.0.0.0 is no address
    moveTo(IPv4::fromOctets(10, 0, 0, 200));
    rig.controller->tick();
    EXPECT_TRUE(rig.controller->pendingNetworkChanges().empty());
}

TEST(DeviceControllerIp, ArtNetIpChangeDeletesTheDeviceAndItsChildrenOnTheNextTick) {
    CapturedLog log;
    Rig rig;
    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).artNetRecord(true).artNetNode(true));
    // The child has a UID and an RDM record but no address of its own. It is reached through the
    // parent's port, which is set up next.
    const std::string child = rig.add(Rig::DeviceSpec{}.n(2).uid(kUid).rdmRecord(true));
    {
        const TickLock lock = rig.tickLock();
        UnifiedDevice* parent = rig.unified.findDeviceByUuid(uuidOf(1));
        UnifiedDevice::PortInformation port;
        // The port's target is what makes the second device a child of the first. Without this
        // link the deletion would leave it in the model.
        port.setTargetDevice(rig.unified.findDeviceByUuid(uuidOf(2)));
        port.deviceManager = &rig.unified;
        parent->addPort(1, port);
    }
    // The controller installed this callback when it was built. The test calls it the way the
    // Art-Net runner does after it has changed an address.
    ASSERT_TRUE(rig.artNetRunner.onIpChange);
    rig.artNetRunner.onIpChange(id);
    rig.artNetRunner.onIpChange(id);  // twice in one tick: deleted once, then found missing
    rig.controller->tick();
    {
        const TickLock lock = rig.tickLock();
        EXPECT_EQ(rig.unified.findDeviceByUuid(uuidOf(1)), nullptr);
        // The child disappears with its parent, as it can no longer be reached through the old
        // address. Both are expected back through discovery.
        EXPECT_EQ(rig.unified.findDeviceByUuid(uuidOf(2)), nullptr);
    }
    // The device list hears about the parent once per request, even when the second request no
    // longer finds it in the model. The child's removal does not go through this list.
    EXPECT_EQ(rig.network.removed, (std::vector<std::string>{id, id}));
    EXPECT_TRUE(contains(log.lines(), "Removing RDM child device during IP change"));
    EXPECT_TRUE(contains(log.lines(), "Deleted device after IP change (will be rediscovered)"));
    (void)child;
}

TEST(DeviceControllerIp, ArtNetIpChangeWithAPendingNetworkChangeDeletesNothing) {
    Rig rig;
    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).artNetRecord(true).artNetNode(true));
    // The pending entry waits to see this very device at another address. Deleting the device
    // would take away what the follow-up looks at, so the deletion is skipped.
    rig.controller->trackPendingDhcpChange(id, "10.0.0.5", false);
    rig.artNetRunner.onIpChange(id);
    rig.controller->tick();
    EXPECT_TRUE(rig.network.removed.empty());
}

TEST(DeviceControllerIp, DhcpOverArtNetIpProgStartsTracking) {
    Rig rig;
    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).artNetRecord(true).artNetNode(true));
    const ResolvedDevice d = rig.controller->resolveDevice(id);
    ASSERT_TRUE(rig.controller->enableDhcp(d).has_value());
    EXPECT_EQ(rig.submitter.callList(), std::vector<std::string>{"artnet.dhcp"});
    ASSERT_TRUE(rig.finishLast(CommandCheckStatus::Success));
    const auto pending = rig.controller->pendingNetworkChanges();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_TRUE(pending[0].isDhcp);
    // The old address is kept in the entry, because a DHCP change is recognised by the device
    // having an address different from it.
    EXPECT_EQ(pending[0].oldIp, "10.0.0.5");

    // A static change over Art-Net IP programming is followed by deletion, not tracked.
    Rig other;
    const std::string node = other.add(Rig::DeviceSpec{}.n(1).ip(kIp).artNetRecord(true).artNetNode(true));
    ASSERT_TRUE(other.controller->setIpAndSubnet(other.controller->resolveDevice(node), kNewIp, kMask, std::nullopt));
    ASSERT_TRUE(other.finishLast(CommandCheckStatus::Success));
    EXPECT_TRUE(other.controller->pendingNetworkChanges().empty());
}

TEST(DeviceControllerIp, PresetLossReplacesAnEntryAndRestartsItsWindow) {
    Rig rig;
    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).gatewayRecord(true));
    rig.controller->trackPendingDhcpChange(id, "10.0.0.5", true);
    rig.now += 50s;
    rig.controller->onPresetConnectionLost(id, "10.0.0.5");
    rig.now += 20s;
    rig.controller->tick();
    const auto pending = rig.controller->pendingNetworkChanges();
    // Exactly one entry per device: the new one takes the place of the old one and is not added
    // beside it.
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_TRUE(pending[0].isKaldorGateway);
}

TEST(DeviceControllerIp, GatewayDhcpResolutionUpdatesTheGatewayRecord) {
    Rig rig;
    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).gatewayRecord(true));
    // Starting the follow-up already writes to the gateway record: the checks below find DHCP
    // switched on while the old address is still shown.
    rig.controller->trackPendingDhcpChange(id, "10.0.0.5", true);
    {
        const TickLock lock = rig.tickLock();
        UnifiedDevice* device = rig.unified.findDeviceByUuid(uuidOf(1));
        auto* record = dynamic_cast<kaldor::KaldorDeviceInfo*>(device->getDeviceInfo(UnifiedDevice::KALDOR));
        ASSERT_TRUE(record->ipConfig);
        EXPECT_TRUE(record->ipConfig->isDhcp);
        EXPECT_EQ(record->ipConfig->ipAddress, "10.0.0.5");
        // Set to a non-zero value so that the reset to 0, done when the change resolves, can be
        // seen.
        record->state = 1;
        device->setIpId(IPv4::fromOctets(10, 0, 0, 50));
    }
    rig.controller->tick();
    // Held until the end of the test, because the record is read through raw pointers into the
    // model.
    const TickLock lock = rig.tickLock();
    UnifiedDevice* device = rig.unified.findDeviceByUuid(uuidOf(1));
    auto* record = dynamic_cast<kaldor::KaldorDeviceInfo*>(device->getDeviceInfo(UnifiedDevice::KALDOR));
    EXPECT_EQ(record->state, 0);
    // The resolution writes the address that discovery found into the record, and the DHCP flag
    // stays set.
    EXPECT_EQ(record->ipConfig->ipAddress, "10.0.0.50");
    EXPECT_TRUE(record->ipConfig->isDhcp);
}

TEST(DeviceControllerIp, IpConfigFallbackUnderTheTickLockReturns) {
    Rig rig;
    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).uid(kUid).rdmRecord(true).llrpRecord(true).gatewayRecord(true));
    // This is the request that the gateway did not accept over HTTP. It has to carry address and
    // mask as text, since the generic route builds its own command from them.
    org::openapitools::server::model::KaldorIpConfigUpdate update;
    update.setIpAddress("10.0.0.77");
    update.setSubnetMask("255.255.255.0");
    bool taken = false;
    {
        // Delivered inside the controller tick.
        const TickLock lock = rig.tickLock();
        // The call runs on a thread that already owns the tick lock, so it must be able to resolve
        // the device and submit without waiting for that lock. If it could not, the test would
        // hang here.
        taken = rig.controller->onKaldorIpConfigHttpFailure(id, update, kaldor::HttpResult::Unreachable);
    }
    EXPECT_TRUE(taken);
    // The plain rdm.ip command is used here, not the rdm.ip.LLRP one that the LLRP entry points
    // submit.
    EXPECT_EQ(rig.submitter.callList(), std::vector<std::string>{"rdm.ip"});
    // The command has been submitted but not finished, so the change counts as running. Compare
    // the counter's return to zero after a verdict in the follow-up test above.
    EXPECT_EQ(rig.controller->pendingIpChangeCount(), 1u);

    // Address texts that do not parse are refused before anything is sent.
    org::openapitools::server::model::KaldorIpConfigUpdate garbage;
    garbage.setIpAddress("10.0.0.999");
    garbage.setSubnetMask("255.255.255.0");
    // 999 does not fit in an octet, so the text is no IPv4 address. The call size below stays at
    // one, which shows that nothing more was submitted.
    EXPECT_EQ(deviceError(rig.controller->routeKaldorIpConfigViaGenericTransport(rig.controller->resolveDevice(id), garbage)),
              DeviceError::InvalidParameter);
    EXPECT_EQ(rig.submitter.callList().size(), 1u);

    // Without LLRP record or TOD entry nothing is taken over.
    const std::string bare = rig.add(Rig::DeviceSpec{}.n(2).ip(IPv4::fromOctets(10, 0, 0, 6)).gatewayRecord(true));
    const TickLock lock = rig.tickLock();
    // False tells the caller that no other route took the change, so its own failure remains the
    // result of the request.
    EXPECT_FALSE(rig.controller->onKaldorIpConfigHttpFailure(bare, update, kaldor::HttpResult::Unreachable));
}

// --- gateways and the rest

TEST(DeviceControllerGateway, WithoutGatewayRunnerEveryGatewayOperationIsUnsupported) {
    // The rig's own controller is built without a gateway runner. The device does have a gateway
    // record, so the refusals below come from the missing runner and not from the kind of device.
    Rig rig;
    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).gatewayRecord(true));
    const ResolvedDevice d = rig.controller->resolveDevice(id);
    auto& c = *rig.controller;
    // Empty models are enough, because the missing runner is noticed before their content would
    // matter.
    org::openapitools::server::model::KaldorIpConfigUpdate ip;
    org::openapitools::server::model::KaldorRunCue cue;
    EXPECT_EQ(deviceError(c.setKaldorIpConfig(d, ip)), DeviceError::Unsupported);
    EXPECT_EQ(deviceError(c.kaldorRunCue(d, cue)), DeviceError::Unsupported);
    EXPECT_EQ(deviceError(c.kaldorRebootDevice(d, std::nullopt)), DeviceError::Unsupported);
    EXPECT_EQ(deviceError(c.kaldorFactoryResetDevice(d, std::nullopt)), DeviceError::Unsupported);
    EXPECT_EQ(deviceError(c.testKaldorEmergencyCue(d)), DeviceError::Unsupported);
    EXPECT_EQ(deviceError(c.kaldorUploadFirmware(d, {1, 2, 3}, "fw.bin")), DeviceError::Unsupported);
    EXPECT_EQ(deviceError(c.kaldorUploadFirmwareAndWebQuiet(d, {1}, "a", {2}, "b", std::nullopt)), DeviceError::Unsupported);
    // Calls that do not return a CommandResult have their own way of saying no: false, an idle or
    // inactive snapshot, or the plain resolution without a gateway object.
    EXPECT_FALSE(c.requestKaldorEndpoints(id, {kaldor::KaldorEndpoint::index}, kaldor::EndpointDemandPriority::active));
    EXPECT_EQ(c.ensureKaldorTransport(id).unifiedDevice, d.unifiedDevice);
    EXPECT_FALSE(c.isUpdateQuietModeActive());
    EXPECT_FALSE(c.abortQuietFirmwareUpdateSession("s"));
    EXPECT_EQ(c.getFirmwareUpdateSessionSnapshot(id).stage, "idle");
    EXPECT_FALSE(c.getQuietFirmwareUpdateSessionSnapshot().active);
    EXPECT_TRUE(rig.submitter.callList().empty());
}

TEST(DeviceControllerGateway, TheGatewayManagerFollowsResolutionDemandsMovesAndDeletions) {
    CapturedLog log;
    // The second argument adds a gateway manager to the rig; the first is large enough that the
    // RDM table limit plays no role.
    Rig rig(100000, true);
    kaldor::KaldorManager& gateways = *rig.gateways;
    DeviceController& c = *rig.controller;
    // The manager finds its entries by address text, not by device id. The entry must therefore
    // follow each change of address, which is what most of this test is about.
    const std::string ip = kIp.toString();
    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).gatewayRecord(true));
    EXPECT_FALSE(c.resolveDevice(id).kaldorDevice) << "not tracked yet";
    // A demand for a device without a manager entry is refused and does not create the entry. Only
    // ensureKaldorTransport does that.
    EXPECT_FALSE(c.requestKaldorEndpoints(id, {kaldor::KaldorEndpoint::settings}, kaldor::EndpointDemandPriority::normal));

    // A lost entry is re-created, and the resolution carries the manager's object.
    const ResolvedDevice ensured = c.ensureKaldorTransport(id);
    ASSERT_TRUE(ensured.kaldorDevice);
    // The resolution shares the manager's own object, so state read through one is the state of
    // the other.
    EXPECT_EQ(ensured.kaldorDevice, gateways.getDeviceShared(ip));
    EXPECT_TRUE(contains(log.lines(), "Kaldor transport missing for Kaldor device, recreating manager entry"));
    EXPECT_EQ(c.resolveDevice(id).kaldorDevice, ensured.kaldorDevice);

    EXPECT_TRUE(c.requestKaldorEndpoints(id, {kaldor::KaldorEndpoint::settings}, kaldor::EndpointDemandPriority::normal));
    EXPECT_TRUE(gateways.isEndpointDemanded(ip, kaldor::KaldorEndpoint::settings));
    // A release names the same endpoint and priority as the request did, and after it the manager
    // no longer regards the endpoint as demanded.
    c.releaseKaldorEndpoints(id, {kaldor::KaldorEndpoint::settings}, kaldor::EndpointDemandPriority::normal);
    EXPECT_FALSE(gateways.isEndpointDemanded(ip, kaldor::KaldorEndpoint::settings));

    // A confirmed change moves the manager's entry with the device.
    const std::string newIp = kNewIp.toString();
    {
        const TickLock lock = rig.tickLock();
        c.preserveKaldorDeviceOnIpChange(id, newIp, std::nullopt, std::nullopt);
    }
    EXPECT_FALSE(gateways.hasDevice(ip));
    // The object is the same one as before the move. Whoever holds a shared pointer to it keeps a
    // live gateway, and its state is not built up again.
    EXPECT_EQ(gateways.getDeviceShared(newIp), ensured.kaldorDevice);
    EXPECT_TRUE(contains(log.lines(), "Preserved KALDOR manager state during IP change"));
    {
        const TickLock lock = rig.tickLock();
        const auto* record = dynamic_cast<const kaldor::KaldorDeviceInfo*>(
            rig.unified.findDeviceByUuid(uuidOf(1))->getDeviceInfo(UnifiedDevice::KALDOR));
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->ip, kNewIp);
    }

    // A move the manager cannot make drops the record and the entry.
    {
        const TickLock lock = rig.tickLock();
        // Prepares a move that cannot work: the entry at the device's present address is gone, and
        // the target address is already taken by another gateway.
        ASSERT_TRUE(gateways.removeDevice(newIp));
        ASSERT_TRUE(gateways.addDevice("10.0.0.90", 80, ""));
        c.preserveKaldorDeviceOnIpChange(id, "10.0.0.90", std::nullopt, std::nullopt);
        EXPECT_TRUE(contains(log.lines(), "Failed to move KALDOR device, removing old entry"));
        // Only the gateway part is dropped. The unified device itself is still found, so its other
        // protocols would go on working.
        EXPECT_FALSE(rig.unified.findDeviceByUuid(uuidOf(1))->supportsProtocol(UnifiedDevice::KALDOR));
    }

    // A deletion on IP change removes the manager's entry at the device's address.
    const std::string other = rig.add(Rig::DeviceSpec{}.n(2).ip(IPv4::fromOctets(10, 0, 0, 91)).gatewayRecord(true));
    ASSERT_TRUE(c.ensureKaldorTransport(other).kaldorDevice);
    // Called without the tick lock, unlike preserveKaldorDeviceOnIpChange above, which runs inside
    // a lock scope.
    c.deleteDeviceOnIpChange(other);
    EXPECT_FALSE(gateways.hasDevice("10.0.0.91"));
}

TEST(DeviceControllerGateway, ResolvedAndWrittenAddressChangesAreRegisteredWithTheGatewayManager) {
    Rig rig(100000, true);
    kaldor::KaldorManager& gateways = *rig.gateways;
    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).gatewayRecord(true));
    rig.controller->trackPendingDhcpChange(id, kIp.toString(), true);
    {
        const TickLock lock = rig.tickLock();
        UnifiedDevice* device = rig.unified.findDeviceByUuid(uuidOf(1));
        // The old address must be read before setIpId overwrites it, because the index update
        // below needs it to move the device from its old key to the new one.
        const IPv4 old = device->getId().getIp();
        device->setIpId(IPv4::fromOctets(10, 0, 0, 50));
        rig.unified.updateDeviceIpIndex(device, old, IPv4::fromOctets(10, 0, 0, 50));
    }
    rig.controller->tick();
    // Resolving the follow-up tells the manager about the new address and also creates an entry
    // there, so the gateway is known before it is discovered again.
    EXPECT_TRUE(gateways.hasRegisteredIpChange("10.0.0.50"));
    EXPECT_TRUE(gateways.hasDevice("10.0.0.50")) << "pre-registered at the new address";

    // A gateway write that moved the gateway registers the change too.
    rig.controller->onKaldorIpChanged(id, "10.0.0.50", "10.0.0.51");
    EXPECT_TRUE(gateways.hasRegisteredIpChange("10.0.0.51"));
    EXPECT_TRUE(gateways.hasDevice("10.0.0.51"));
    EXPECT_FALSE(gateways.hasDevice("10.0.0.50")) << "moved with the device";
}

TEST(DeviceControllerProperties, RdmLabelPrefersRdmThenArtNetAndDeviceLessCallsAreUnsupported) {
    Rig rig;
    // This device could take the label either way. The call list at the end shows rdm.label for
    // it, so the Art-Net long name is used only where RDM is not available, as for the second
    // device.
    const std::string rdm = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).uid(kUid).artNetRecord(true).artNetNode(true).rdmRecord(true));
    const std::string node = rig.add(Rig::DeviceSpec{}.n(2).ip(IPv4::fromOctets(10, 0, 0, 6)).artNetRecord(true).artNetNode(true));
    const std::string bare = rig.add(Rig::DeviceSpec{}.n(3).ip(IPv4::fromOctets(10, 0, 0, 7)));
    auto& c = *rig.controller;
    ASSERT_TRUE(c.setRdmDeviceLabel(c.resolveDevice(rdm), "moving light", std::nullopt));
    ASSERT_TRUE(c.setRdmDeviceLabel(c.resolveDevice(node), "node", std::nullopt));
    EXPECT_EQ(deviceError(c.setRdmDeviceLabel(c.resolveDevice(bare), "x", std::nullopt)), DeviceError::Unsupported);
    // The id is no UUID, so the snapshot has no unified device. Each write must check for this
    // before it uses the pointer and answer Unsupported.
    const ResolvedDevice none = c.resolveDevice("nope");
    EXPECT_EQ(deviceError(c.setDmxStartAddress(none, 1)), DeviceError::Unsupported);
    EXPECT_EQ(deviceError(c.identify(none, 1, std::nullopt)), DeviceError::Unsupported);
    EXPECT_EQ(deviceError(c.setIpAndSubnet(none, kNewIp, kMask, std::nullopt)), DeviceError::Unsupported);
    EXPECT_EQ(rig.submitter.callList(), (std::vector<std::string>{"rdm.label", "artnet.longName"}));
}

TEST(DeviceControllerConcurrency, RequestThreadsAgainstATickingController) {
    // No outcome is asserted. What counts is that the threads end without a deadlock or a crash,
    // and that a sanitizer build finds no data race.
    Rig rig;
    std::vector<std::string> ids;
    for (uint8_t n = 1; n <= 8; ++n)
        ids.push_back(rig.add(Rig::DeviceSpec{}.n(n).ip(IPv4{uint32_t(0x0a000000 + n)}).uid(RdmUid{0x7a70, n}).artNetRecord(true).artNetNode(true).rdmRecord(true).llrpRecord(n % 2 == 0).inTod(true)));
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop) {
            rig.controller->tick();
            // The return value is ignored, since often no command is waiting. Finishing commands
            // here runs the follow-up code of the verdicts on this thread while the workers submit
            // new ones.
            rig.finishLast(CommandCheckStatus::Success);
            {
                // Discovery moving devices around and a store being cleared now and then.
                const TickLock lock = rig.tickLock();
                // Advances this clock by 10 ms per round, under the lock because other threads may
                // read it.
                rig.steadyNanos += 10'000'000;
            }
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < 200; ++i) {
                // The offset w lets the workers start on different devices. There are 5 operations
                // and 8 devices, so after 40 rounds a worker has combined each operation with each
                // device, and 200 rounds repeat this five times.
                const std::string& id = ids[(i + w) % ids.size()];
                const ResolvedDevice d = rig.controller->resolveDevice(id);
                switch (i % 5) {
                    case 0: (void)rig.controller->identify(d, uint8_t(i % 2), std::nullopt); break;
                    case 1: (void)rig.controller->setDmxStartAddress(d, 10); break;
                    case 2: (void)rig.controller->setIpAndSubnet(d, IPv4{uint32_t(0x0a000100 + i % 200)}, kMask, std::nullopt); break;
                    case 3: (void)rig.controller->enableDhcp(d); break;
                    // Leads to deletions on the ticker thread, so later rounds also resolve
                    // devices that are gone, or write with a snapshot whose device has just been
                    // removed.
                    case 4: rig.artNetRunner.onIpChange(id); break;
                }
            }
        });
    }
    // The workers are joined first, so that the controller keeps ticking for as long as requests
    // come in. Only then is the ticker told to stop; a thread still joinable when it is destroyed
    // would end the program.
    for (auto& t : workers) t.join();
    stop = true;
    ticker.join();
    SUCCEED();
}

TEST(DeviceControllerStale, DeviceRemovedAfterResolutionIsUnsupportedAndEndsItsChain) {
    Rig rig;
    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).uid(kUid).artNetRecord(true).artNetNode(true)
                                       .rdmRecord(true).llrpRecord(true));
    const ResolvedDevice d = rig.controller->resolveDevice(id);
    ASSERT_TRUE(rig.controller->identify(d, 1, std::nullopt).has_value());
    {
        // The tick drops the device while its first attempt runs.
        const TickLock lock = rig.tickLock();
        // The snapshot d keeps its pointer to the device that is freed here. From now on that
        // pointer must not be followed; the controller has to find the device again by its id.
        rig.unified.deleteDevice(nullptr, rig.unified.findDeviceByUuid(uuidOf(1)));
    }
    // With the device present, this failure would lead on to the Art-Net candidate, as in the
    // fall-back test. The device is gone, so the chain ends and one call remains in the list.
    ASSERT_TRUE(rig.finishLast(CommandCheckStatus::Failure));
    EXPECT_EQ(rig.submitter.callList(), std::vector<std::string>{"rdm.identify.LLRP"});
    EXPECT_EQ(rig.coordinator.activeCount(), 0u);
    // The request group has to be closed as well as the command. A chain that stopped without
    // closing it would leave the request waiting for an attempt that never comes.
    EXPECT_EQ(rig.coordinator.requestGroupCount(), 0u);
    // New writes with the old snapshot are refused in the same way, although its unifiedDevice
    // pointer is not null.
    EXPECT_EQ(deviceError(rig.controller->setDmxStartAddress(d, 1)), DeviceError::Unsupported);
    EXPECT_EQ(deviceError(rig.controller->identify(d, 1, std::nullopt)), DeviceError::Unsupported);
}

// Every gateway write finds its device again under the tick lock, as the other writes do: one removed
// since its resolution is unsupported and reaches no runner, which would read the freed device's
// gateway record.
TEST(DeviceControllerStale, GatewayWritesOfARemovedDeviceAreUnsupportedAndReachNoRunner) {
    namespace model = org::openapitools::server::model;
    using Write = std::function<CommandResult(DeviceController&, const ResolvedDevice&)>;
    // Each entry is called twice with the same snapshot, once while the device exists and once
    // after its removal. A new gateway write belongs in this table, or its lookup goes unchecked.
    const std::pair<const char*, Write> writes[] = {
        {"settings", [](DeviceController& c, const ResolvedDevice& d) { return c.setKaldorSettings(d, {}, std::nullopt); }},
        {"IP", [](DeviceController& c, const ResolvedDevice& d) { return c.setKaldorIpConfig(d, {}); }},
        {"DMX ports", [](DeviceController& c, const ResolvedDevice& d) { return c.setKaldorDmxPorts(d, {}); }},
        {"DMX inputs", [](DeviceController& c, const ResolvedDevice& d) { return c.setKaldorDmxInputs(d, {}); }},
        {"DMX merge", [](DeviceController& c, const ResolvedDevice& d) { return c.setKaldorDmxMerge(d, {}); }},
        {"remote inputs", [](DeviceController& c, const ResolvedDevice& d) { return c.setKaldorRemoteInputs(d, {}); }},
        {"remote input settings", [](DeviceController& c, const ResolvedDevice& d) { return c.setKaldorRemoteInputSettings(d, {}); }},
        {"output ports", [](DeviceController& c, const ResolvedDevice& d) { return c.setKaldorOutputPorts(d, {}); }},
        {"emergency cue", [](DeviceController& c, const ResolvedDevice& d) { return c.setKaldorEmergencyCue(d, {}); }},
        {"emergency cue test", [](DeviceController& c, const ResolvedDevice& d) { return c.testKaldorEmergencyCue(d); }},
        {"switch ports", [](DeviceController& c, const ResolvedDevice& d) { return c.setKaldorNetworkPorts(d, {}); }},
        {"QoS", [](DeviceController& c, const ResolvedDevice& d) { return c.setKaldorNetworkQoS(d, {}); }},
        {"VLAN", [](DeviceController& c, const ResolvedDevice& d) { return c.setKaldorNetworkVlan(d, {}); }},
        {"IGMP", [](DeviceController& c, const ResolvedDevice& d) { return c.setKaldorNetworkIgmp(d, {}); }},
        {"cue option", [](DeviceController& c, const ResolvedDevice& d) { return c.setKaldorCueOption(d, {}); }},
        {"cue settings", [](DeviceController& c, const ResolvedDevice& d) { return c.kaldorSaveCueSettings(d, {}); }},
        {"run cue", [](DeviceController& c, const ResolvedDevice& d) { return c.kaldorRunCue(d, {}); }},
        {"save cue", [](DeviceController& c, const ResolvedDevice& d) { return c.kaldorSaveCue(d, {}); }},
        {"user preset load", [](DeviceController& c, const ResolvedDevice& d) { return c.kaldorLoadUserPreset(d, {}); }},
        {"factory preset", [](DeviceController& c, const ResolvedDevice& d) { return c.kaldorLoadFactoryPreset(d, {}); }},
        {"user preset save", [](DeviceController& c, const ResolvedDevice& d) { return c.kaldorSaveUserPreset(d, {}); }},
        {"reboot", [](DeviceController& c, const ResolvedDevice& d) { return c.kaldorRebootDevice(d, std::nullopt); }},
        {"factory reset", [](DeviceController& c, const ResolvedDevice& d) { return c.kaldorFactoryResetDevice(d, std::nullopt); }},
    };
    // A gateway object that sends nothing: only the writes that need one look at it.
    const kaldor::HttpClientFactory previousFactory = kaldor::getHttpClientFactory();
    // The factory is global, so the previous one is saved above and set again at the end. The
    // inner scope makes sure that the gateway object, the controller and the rig are gone by then.
    kaldor::setHttpClientFactory([]() -> std::unique_ptr<kaldor::IHttpClient> { return nullptr; });
    {
        Rig rig;
        KaldorRunnerFake runner;
        // Built by hand because a runner is needed here. The controller is declared after the
        // runner and the rig, which it refers to, so it is destroyed before them.
        DeviceController controller(rig.managers, rig.network, rig.profiles, rig.coordinator, rig.tracker, rig.tracker,
                                    rig.artNetRunner, rig.rdmRunner, &runner, 480s, [&rig] { return rig.now; });
        const auto gateway = std::make_shared<kaldor::KaldorDevice>("10.0.1.1", 80, "");
        uint8_t n = 0;
        for (const auto& [name, write] : writes) {
            SCOPED_TRACE(name);
            // Each write gets a device of its own, with a new UUID and the address 10.0.1.n,
            // because the previous round deleted its device.
            ++n;
            const std::string id = rig.add(Rig::DeviceSpec{}.n(n).ip(IPv4::fromOctets(10, 0, 1, n)).gatewayRecord(true));
            ResolvedDevice d = controller.resolveDevice(id);
            // There is no gateway manager to supply this object, so it is set by hand. Reboot and
            // factory reset are refused without one, and their first call would fail for the wrong
            // reason.
            d.kaldorDevice = gateway;
            // The write has to work once. Otherwise the refusal after the deletion could have any
            // other cause.
            ASSERT_TRUE(write(controller, d).has_value());
            EXPECT_EQ(runner.devicesSeen.back(), id);
            {
                const TickLock lock = rig.tickLock();
                ASSERT_TRUE(rig.unified.deleteDevice(nullptr, rig.unified.findDeviceByUuid(uuidOf(n))));
            }
            // The number of calls before the second attempt is kept, as the runner has already
            // recorded the first one.
            const size_t calls = runner.calls.size();
            EXPECT_EQ(deviceError(write(controller, d)), DeviceError::Unsupported);
            EXPECT_EQ(runner.calls.size(), calls);
        }
    }
    kaldor::setHttpClientFactory(previousFactory);
}

TEST(DeviceControllerIp, DeviceSeenAtANewAddressIsMovedInPlace) {
    CapturedLog log;
    Rig rig;
    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).uid(kUid).artNetRecord(true).llrpRecord(true).rdmRecord(true));
    {
        // The LLRP bridge reports the move inside the controller tick.
        const TickLock lock = rig.tickLock();
        rig.controller->onDeviceIpMoved(id, "10.0.0.5", "10.0.0.77", "LLRP probe");
        rig.controller->onDeviceIpMoved(id, "10.0.0.77", "not an address", "LLRP probe");
        EXPECT_EQ(rig.unified.findDeviceByUuid(uuidOf(1))->getId().getIp(), kNewIp);  // same UUID, new address
    }
    EXPECT_TRUE(contains(log.lines(), "Device " + id + " IP changed from 10.0.0.5 to 10.0.0.77 (detected via LLRP probe)"));
    EXPECT_TRUE(contains(log.lines(), "Preserved device during IP change"));
    EXPECT_TRUE(contains(log.lines(), "IP change ignored: invalid target IP"));
    {
        const TickLock lock = rig.tickLock();
        // A move has to update the device and the address index together. If the index were left
        // alone, lookups by the new address would find nothing and those by the old one would
        // still return this device.
        EXPECT_EQ(rig.unified.findDeviceByIp(kNewIp), rig.unified.findDeviceByUuid(uuidOf(1)));  // re-indexed
        EXPECT_EQ(rig.unified.findDeviceByIp(kIp), nullptr);
    }
    // The id is unchanged and still resolves, now with its LLRP route. Art-Net is absent as a
    // transport because the UID is in no table of devices.
    EXPECT_EQ(rig.controller->resolveDevice(id).transports, std::vector<RdmTransport>{RdmTransport::Llrp});
}


TEST(DeviceControllerGateway, WithARunnerWritesAreForwardedAndItsCallbacksFollowTheGateway) {
    Rig rig;
    KaldorRunnerFake runner;
    DeviceController controller(rig.managers, rig.network, rig.profiles, rig.coordinator, rig.tracker, rig.tracker,
                                rig.artNetRunner, rig.rdmRunner, &runner, 480s, [&rig] { return rig.now; });
    // Six callbacks are installed, the three DMX ones left empty.
    EXPECT_TRUE(runner.callbacks.onIpChanged && runner.callbacks.onIpConfigHttpFailure && runner.callbacks.onDeviceReset &&
                runner.callbacks.onUploadAccepted && runner.callbacks.onUploadProgress &&
                runner.callbacks.onPresetConnectionLost);
    // An empty std::function converts to false, so this also fails if one of these three is ever
    // installed without the test being adapted.
    EXPECT_FALSE(runner.callbacks.onDmxPortsApplied || runner.callbacks.onDmxInputsApplied ||
                 runner.callbacks.onDmxMergeApplied);

    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).gatewayRecord(true));
    const ResolvedDevice d = controller.resolveDevice(id);
    org::openapitools::server::model::KaldorRunCue cue;
    ASSERT_TRUE(controller.kaldorRunCue(d, cue).has_value());
    // No gateway object without the gateway manager: reboot and factory reset stay unsupported.
    EXPECT_EQ(deviceError(controller.kaldorRebootDevice(d, std::nullopt)), DeviceError::Unsupported);

    // A static change is not tracked as DHCP; a DHCP change is.
    org::openapitools::server::model::KaldorIpConfigUpdate update;
    update.setIsDhcp(false);
    // The runner accepts the change, but a static address starts no follow-up at this point. Only
    // the DHCP request further down adds an entry.
    ASSERT_TRUE(controller.setKaldorIpConfig(d, update).has_value());
    EXPECT_TRUE(controller.pendingNetworkChanges().empty());
    update.setIsDhcp(true);
    ASSERT_TRUE(controller.setKaldorIpConfig(d, update).has_value());
    ASSERT_EQ(controller.pendingNetworkChanges().size(), 1u);
    // The entry is marked as belonging to a gateway, which makes its resolution update the gateway
    // record too.
    EXPECT_TRUE(controller.pendingNetworkChanges()[0].isKaldorGateway);
    // The refused reboot left no trace here: three forwarded writes, three calls.
    EXPECT_EQ(runner.calls, (std::vector<std::string>{"runCue", "ipConfig", "ipConfig"}));

    // While that change is pending, a move reported by a gateway write waits for it.
    {
        const TickLock lock = rig.tickLock();
        // The pending DHCP change owns the move of this device. Taking the address over now would
        // get ahead of the follow-up, so the device stays at 10.0.0.5.
        runner.callbacks.onIpChanged(id, "10.0.0.5", "10.0.0.77", nullptr);
        EXPECT_EQ(rig.unified.findDeviceByUuid(uuidOf(1))->getId().getIp(), kIp);
    }
    // A different gateway without pending change moves at once.
    const std::string other = rig.add(Rig::DeviceSpec{}.n(2).ip(IPv4::fromOctets(10, 0, 0, 6)).gatewayRecord(true));
    {
        const TickLock lock = rig.tickLock();
        runner.callbacks.onIpChanged(other, "10.0.0.6", "10.0.0.66", nullptr);
        EXPECT_EQ(rig.unified.findDeviceByUuid(uuidOf(2))->getId().getIp(), IPv4::fromOctets(10, 0, 0, 66));
    }
}

TEST(DeviceControllerGateway, AnIpChangeGoesOverLlrpOnlyWhenTheGatewaysOwnAddressIsOffEveryHostSubnet) {
    struct Case {
        const char* what;
        bool hostLinks;
        bool llrpRecord;
        // Two addresses are kept apart on purpose: this one is where the unified model has the
        // device, the text below is where the gateway object has it. They can differ for a while
        // after a move.
        IPv4 unifiedAddress;
        const char* gatewayAddress;
        bool viaLlrp;
    };
    const IPv4 away = IPv4::fromOctets(192, 168, 9, 5);
    // The first case is the only plain one that uses LLRP; the next three each take away one
    // condition. In the two "moved" cases the addresses disagree, and the outcome follows the
    // gateway's own address both times. If that address cannot be read, the normal HTTP route is
    // used.
    const Case cases[] = {
        {"off every host subnet, with an LLRP record", true, true, away, "192.168.9.5", true},
        {"no host list", false, true, away, "192.168.9.5", false},
        {"on a host subnet", true, true, kIp, "10.0.0.5", false},
        {"off every host subnet, without an LLRP record", true, false, away, "192.168.9.5", false},
        {"the gateway moved off the subnet, the unified device not yet", true, true, kIp, "192.168.9.5", true},
        {"the gateway moved onto the subnet, the unified device not yet", true, true, away, "10.0.0.5", false},
        {"a gateway address that does not parse", true, true, away, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The host's links exist only while this object does, and each round starts without them.
        // Leaving it empty is what produces the case without a host list.
        std::optional<artnettest::FakeLinkManager> links;
        if (c.hostLinks) {
            links.emplace();
            links->addLink("10.0.0.1", "255.255.255.0");
            // A link without an address must be skipped. Taken as a subnet, a zero mask would
            // match any address, and the first case could never count as off every subnet.
            links->addLink("0.0.0.0", "0.0.0.0");
        }
        Rig rig;
        KaldorRunnerFake runner;
        DeviceController controller(rig.managers, rig.network, rig.profiles, rig.coordinator, rig.tracker, rig.tracker,
                                    rig.artNetRunner, rig.rdmRunner, &runner, 480s, [&rig] { return rig.now; });
        const std::string id = rig.add(
            Rig::DeviceSpec{}.n(1).ip(c.unifiedAddress).uid(kUid).rdmRecord(true).llrpRecord(c.llrpRecord).gatewayRecord(true));
        ResolvedDevice d = controller.resolveDevice(id);
        d.kaldorDevice = std::make_shared<kaldor::KaldorDevice>(c.gatewayAddress, 80, "");
        org::openapitools::server::model::KaldorIpConfigUpdate update;
        update.setIsDhcp(false);
        update.setIpAddress("192.168.9.77");
        update.setSubnetMask("255.255.255.0");
        ASSERT_TRUE(controller.setKaldorIpConfig(d, update).has_value());
        // The two checks belong together: the change is sent over exactly one route, never over
        // both and never over none.
        EXPECT_EQ(rig.submitter.callList(), c.viaLlrp ? std::vector<std::string>{"rdm.ip.LLRP"} : std::vector<std::string>{});
        EXPECT_EQ(runner.calls, c.viaLlrp ? std::vector<std::string>{} : std::vector<std::string>{"ipConfig"});
    }
}

TEST(DeviceControllerStale, RunnersGetTheNodeAsItIsNowNotAsItWasResolved) {
    Rig rig;
    const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kIp).artNetRecord(true).artNetNode(true));
    const ResolvedDevice d = rig.controller->resolveDevice(id);
    ASSERT_NE(d.artNetDevice, nullptr);
    ASSERT_TRUE(rig.controller->setArtNetLongName(d, "a", std::nullopt));
    // While the node exists, the runner receives the same pointer that the snapshot holds.
    EXPECT_EQ(rig.artNetRunner.lastNode, d.artNetDevice);
    {
        // The node times out and its record is freed; the unified device stays.
        const TickLock lock = rig.tickLock();
        // Frees the node but not the unified device, so the write below still finds its device and
        // gets as far as the runner.
        rig.artNet.getRemoteDevices().clear();
    }
    (void)rig.controller->setArtNetLongName(d, "b", std::nullopt);
    // The snapshot still holds the old node address, which no longer points to a live object. The
    // null shows that the controller looked the node up again instead of passing the old pointer
    // on.
    EXPECT_EQ(rig.artNetRunner.lastNode, nullptr);
}

// A controller that goes away before the runners, the bridge and the command coordinator leaves none of its
// callbacks or observers behind (a later IP change, gateway event or command would otherwise call into freed
// memory: under AddressSanitizer the command below would report the controller's own observer).
TEST(DeviceControllerGateway, ADestroyedControllerLeavesNoCallbackBehind) {
    // Counts started commands only. One number is enough to tell whether the controller's
    // registration of this observer is still in place.
    struct CountingObserver : ICommandObserver {
        int started = 0;
        void onStarted(const Command&) override { ++started; }
        void onCompleted(const Command&, const CommandCheckResult&) override {}
        void onRequestCompleted(const RequestCompletionResult&) override {}
    } additional;
    // The rig, the runner and the observer are declared before the controller and go on living
    // after its reset(), which is the order of destruction under test.
    Rig rig;
    KaldorRunnerFake runner;
    auto controller = std::make_unique<DeviceController>(rig.managers, rig.network, rig.profiles, rig.coordinator,
                                                         rig.tracker, additional, rig.artNetRunner, rig.rdmRunner,
                                                         &runner, 480s, [&rig] { return rig.now; });
    const auto submitCommand = [&rig](const std::string& id) {
        Command command;
        command.commandId = id;
        command.deviceId = "d-" + id;
        command.operation = "api.device.test";
        command.timeout = 1000;
        // Sending succeeds at once and does nothing. The test needs only the start of the command,
        // which the observers are told about.
        command.send = [] { return std::expected<void, CommandError>(); };
        command.completion = std::make_unique<NoopCompletion>();
        // Submitting happens under the tick lock, taken just before the call and released when the
        // lambda returns.
        const TickLock lock = rig.tickLock();
        return rig.coordinator.submit(std::move(command)).has_value();
    };
    ASSERT_TRUE(rig.artNetRunner.onIpChange && runner.callbacks.onIpChanged);
    ASSERT_TRUE(submitCommand("before"));
    // Proves that the controller registered the observer. Without this, an unchanged count at the
    // end would say nothing about its removal.
    ASSERT_EQ(additional.started, 1) << "the observers are registered";

    controller.reset();
    EXPECT_FALSE(rig.artNetRunner.onIpChange);
    EXPECT_FALSE(runner.callbacks.onIpChanged || runner.callbacks.onIpConfigHttpFailure || runner.callbacks.onDeviceReset ||
                 runner.callbacks.onPresetConnectionLost);
    // The command must be accepted for the last check to mean anything: a refused one would leave
    // the count at 1 even with the observer still registered.
    ASSERT_TRUE(submitCommand("after"));
    EXPECT_EQ(additional.started, 1) << "both observers were removed with the controller";
}
