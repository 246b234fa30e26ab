// The gateway family: the controller's own gateway manager (the "kaldor" phase ticks it, a reset pause
// delivers replies but starts no read, and disabling the protocol clears it under the tick lock with its
// records detached), the family's brand, and the probe that registers the family's devices.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "ControllerFakes.h"
#include "controller/NXController.h"
#include "controller/NxGateways.h"
#include "devicemodel/NameTables.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "kaldor/KaldorManager.h"
#include "net/NXX86NetworkLink.h"
#include "net/NXX86NetworkLinkManager.h"
#include "support/ScriptedGatewayClient.h"

using namespace controllertest;
using namespace std::chrono_literals;

namespace {

// The body a gateway returns for index.json, the first page the manager reads from a newly added
// device.
const std::string kControllerGatewayIndex =
    R"({"code":200,"data":{"FirmwareVer":"V1","WebVer":"W1","MACAddress":"02:00:00:00:00:61","RDMUID":"","OnTime":"1"}})";

// Runs the controller with its real gateway manager while HTTP exchanges are held in a scripted
// wire. A request is recorded there and stays open until the test answers it, which lets a reply
// arrive at a chosen moment, such as during a pause.
struct ControllerGatewayRig {
    ControllerGatewayRig() {
        // The client factory is a plain function that cannot carry a pointer to this rig, so the
        // wire is published through a global before the controller is built. Two rigs alive at
        // once would therefore share the later one's wire.
        korvtest::gManagerWire = &wire;
        // The null first argument makes the controller use its own gateway manager; other tests
        // pass a fake there.
        rig = std::make_unique<ControllerRig>(nullptr, &korvtest::makeManagerWireClient);
        manager = dynamic_cast<kaldor::KaldorManager*>(rig->controller->getKaldorManager());
    }
    ~ControllerGatewayRig() {
        // The controller goes first, while the wire and the global that leads to it are still
        // valid.
        rig.reset();
        korvtest::gManagerWire = nullptr;
    }
    // Gives nullptr when no unified device has the address. The text must be a valid IPv4 address,
    // since the parse result is dereferenced unchecked.
    const UnifiedDevice* unifiedAt(const char* ip) {
        return rig->controller->getUnifiedDeviceManager()->findDeviceByIp(*IPv4::tryParse(ip));
    }

    korvtest::ManagerWire wire;
    std::unique_ptr<ControllerRig> rig;
    kaldor::KaldorManager* manager = nullptr;
};

TEST(NXControllerGateways, TheKaldorPhaseTicksTheManagerAndAPauseOnlyDeliversReplies) {
    ControllerGatewayRig g;
    ASSERT_NE(g.manager, nullptr);
    NXController& controller = *g.rig->controller;
    {
        // The tick uses the same manager, so the device is added under the tick lock. The block
        // ends before tick() is called, which takes the lock itself.
        const TickLock lock = controller.lockTickExecution();
        ASSERT_TRUE(g.manager->addDevice("10.0.0.61", 80, ""));
    }
    controller.tick();
    ASSERT_EQ(g.wire.urls(), std::vector<std::string>{"http://10.0.0.61/index.json"});

    controller.pauseForReset();
    // Completes the one open exchange during the pause; the next tick has to deliver it.
    g.wire.answer(0, kaldor::HttpResult::Success, kControllerGatewayIndex);
    // Makes every page due again. Without this the absence of a second request would prove
    // nothing, since there might simply be nothing to read.
    g.manager->clearAllPollTimes("10.0.0.61");
    controller.tick();
    EXPECT_EQ(g.wire.exchanges.size(), 1u) << "no read starts during the pause";
    ASSERT_NE(g.unifiedAt("10.0.0.61"), nullptr) << "the reply landed";
    // The unified device points at the manager's own record, not at a copy. That is why disabling
    // the protocol has to detach the pointer before the records are destroyed.
    EXPECT_EQ(g.unifiedAt("10.0.0.61")->getDeviceInfo(UnifiedDevice::KALDOR), g.manager->findMutableDeviceInfo("10.0.0.61"));

    controller.resumeAfterReset();
    controller.tick();
    // The poll times cleared during the pause are still due, so the first pass after it starts the
    // read that was held back.
    EXPECT_EQ(g.wire.exchanges.size(), 2u);

    controller.setKaldorEnabled(false);
    EXPECT_FALSE(g.manager->hasDevice("10.0.0.61"));
    // The unified device itself stays in the model; just its gateway record is gone.
    EXPECT_EQ(g.unifiedAt("10.0.0.61")->getDeviceInfo(UnifiedDevice::KALDOR), nullptr) << "detached before cleared";
    // Gives any remaining poll time to fall due, so that an unchanged exchange count shows that
    // the disabled manager reads nothing.
    g.rig->clock.advance(1s);
    controller.tick();
    EXPECT_EQ(g.wire.exchanges.size(), 2u);
    controller.setKaldorEnabled(true);
    EXPECT_TRUE(controller.isKaldorEnabled());
}

TEST(NXControllerTick, GatewayProbeSkipsDevicesThatAreNotGateways) {
    FakeKaldorManager kaldor;
    ControllerRig rig(&kaldor);
    NXController& controller = *rig.controller;
    // The device has an address but no protocol record, so there is no maker to judge it by and
    // the probe leaves it alone.
    UnifiedDevice device;
    device.setIpId(IPv4::fromOctets(10, 0, 0, 50));
    controller.getUnifiedDeviceManager()->addDevice(device);
    controller.probeKaldorForNewIpDevices();
    EXPECT_TRUE(kaldor.added.empty());
    kaldor.mode_ = ProtocolMode::Passive;
    controller.tick();
    EXPECT_EQ(kaldor.ticks, 1) << "a passive gateway manager still ticks";

    NxKaldorGateway gateway(controller);
    EXPECT_EQ(gateway.markCommandInFlight("10.0.0.50", 1000ms), 1u);
    gateway.suppressPolling("10.0.0.50", 1000ms);
    // The fake notes its calls in order, which shows that the gateway object passes both on to the
    // controller's manager.
    EXPECT_EQ(kaldor.calls, (std::vector<std::string>{"inFlight 10.0.0.50 on", "suppress 10.0.0.50"}));
}

// The shipped registry table names no maker of the gateway family; this lookup gives one to a
// prototype id, which no registry row can ever hold.
constexpr uint16_t kFamilyMaker = 0x7FF0;
// Names just the one prototype id and leaves the others to the shipped table, so kFamilyMaker + 1
// stays a maker outside the family.
std::string namesWithTheFamily(uint16_t id) { return id == kFamilyMaker ? "Brasken Lighting Ltd" : EstaManId::to_string(id); }

TEST(NXControllerTick, GatewayProbeRegistersDevicesOfTheFamilyOnAHostSubnet) {
    // Says which protocol record carries the maker code. The last value attaches two records that
    // disagree.
    enum class Record { ArtNet, Rdm, Llrp, OtherArtNetMakerBeforeRdm };
    struct Case {
        const char* what;
        Record record;
        const char* address;
        bool hostLinks;
        bool trackedBefore;
        bool registered;
    };
    const Case cases[] = {
        {"Art-Net maker, on the host subnet", Record::ArtNet, "10.0.0.50", true, false, true},
        {"RDM maker", Record::Rdm, "10.0.0.51", true, false, true},
        {"LLRP maker", Record::Llrp, "10.0.0.52", true, false, true},
        {"no host-link list: no subnet test", Record::ArtNet, "192.168.7.50", false, false, true},
        {"off every host subnet", Record::ArtNet, "192.168.7.50", true, false, false},
        {"already tracked", Record::ArtNet, "10.0.0.53", true, true, false},
        {"an Art-Net record of another maker decides alone", Record::OtherArtNetMakerBeforeRdm, "10.0.0.54", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<artnettest::FakeLinkManager> links;
        if (c.hostLinks) {
            // The rig is not handed this object: the fake takes effect by existing, so it is
            // created before the controller and outlives it.
            links.emplace();
            links->addLink("10.0.0.1", "255.255.255.0");
            // An unconfigured link. With a zero mask every address would match it, so the case off
            // every host subnet also shows that such a link is skipped.
            links->addLink("0.0.0.0", "0.0.0.0");
        }
        FakeKaldorManager kaldor;
        if (c.trackedBefore) kaldor.tracked.insert(c.address);
        ControllerRig rig(&kaldor, &noHttpClient, &namesWithTheFamily);
        NXController& controller = *rig.controller;

        ArtNetRemoteDeviceInfo node;
        RdmDevice responder(RdmUid(kFamilyMaker, 0x00000050));
        NX::LLRP::LlrpTargetRecord target;
        target.info.uid = RdmUid(kFamilyMaker, 0x00000051);
        UnifiedDevice device;
        device.setIpId(*IPv4::tryParse(c.address));
        switch (c.record) {
        // An Art-Net record has a field for the maker, whereas RDM and LLRP records give it
        // through the manufacturer half of their UID.
        case Record::ArtNet: node.info.estaManufacturer = kFamilyMaker; device.addDevice(UnifiedDevice::ARTNET, &node); break;
        case Record::Rdm: device.addDevice(UnifiedDevice::RDM, &responder); break;
        case Record::Llrp: device.addDevice(UnifiedDevice::LLRP, &target); break;
        case Record::OtherArtNetMakerBeforeRdm:
            // The Art-Net record names another maker and the RDM record names the family. The
            // device must not count as a gateway, so the RDM record is not used as a fallback.
            node.info.estaManufacturer = kFamilyMaker + 1;
            device.addDevice(UnifiedDevice::ARTNET, &node);
            device.addDevice(UnifiedDevice::RDM, &responder);
            break;
        }
        EXPECT_EQ(NXController::isKaldorBrandUnifiedDevice(device, &namesWithTheFamily), c.record != Record::OtherArtNetMakerBeforeRdm);
        EXPECT_FALSE(NXController::isKaldorBrandUnifiedDevice(device)) << "the shipped table names no maker of the family";
        ASSERT_TRUE(controller.getUnifiedDeviceManager()->addDevice(device));
        controller.probeKaldorForNewIpDevices();
        // The second call finds the same devices again and must not register them twice.
        controller.probeKaldorForNewIpDevices();
        const std::vector<std::string> expected =
            c.registered ? std::vector<std::string>{std::string(c.address) + ":80 ''"} : std::vector<std::string>{};
        EXPECT_EQ(kaldor.added, expected) << "registered once, at port 80 with an empty base path";
    }
}

// Counts the lookups of the maker names, to see how often the gateway probe names a maker.
std::atomic<int> makerNameLookups{0};
// The controller takes the lookup as a plain function, so the count is kept in a global and has to
// be reset by the test that uses it.
std::string countedNamesWithTheFamily(uint16_t id) {
    ++makerNameLookups;
    return namesWithTheFamily(id);
}

TEST(NXControllerTick, GatewayProbeNamesEachMakerOncePerSetOfMakerCodes) {
    artnettest::FakeLinkManager links;
    links.addLink("10.0.0.1", "255.255.255.0");
    FakeKaldorManager kaldor;
    ControllerRig rig(&kaldor, &noHttpClient, &countedNamesWithTheFamily);
    NXController& controller = *rig.controller;
    ArtNetRemoteDeviceInfo family;
    family.info.estaManufacturer = kFamilyMaker;
    ArtNetRemoteDeviceInfo other;
    other.info.estaManufacturer = kFamilyMaker + 1;
    std::vector<UnifiedDevice> devices(3);
    const char* addresses[] = {"10.0.0.60", "10.0.0.61", "10.0.0.62"};
    for (size_t i = 0; i < devices.size(); ++i) {
        devices[i].setIpId(*IPv4::tryParse(addresses[i]));
        // The first two devices share the family's record and the third has the other maker, which
        // makes three devices but two maker codes.
        devices[i].addDevice(UnifiedDevice::ARTNET, i == 2 ? &other : &family);
        ASSERT_TRUE(controller.getUnifiedDeviceManager()->addDevice(devices[i]));
    }
    // Reset after the devices are added, so that lookups made on the way do not count.
    makerNameLookups = 0;
    for (int pass = 0; pass < 3; ++pass) controller.probeKaldorForNewIpDevices();
    // Three devices in three passes would cost nine lookups if the names were not remembered.
    EXPECT_EQ(makerNameLookups.load(), 2) << "one lookup for each of the two makers, not one a device and pass";
    EXPECT_EQ(kaldor.added, (std::vector<std::string>{"10.0.0.60:80 ''", "10.0.0.61:80 ''"}));

    // A device of a maker not seen yet is named on its first pass.
    RdmDevice responder(RdmUid(kFamilyMaker + 2, 0x00000070));
    UnifiedDevice late;
    late.setIpId(*IPv4::tryParse("10.0.0.63"));
    late.addDevice(UnifiedDevice::RDM, &responder);
    ASSERT_TRUE(controller.getUnifiedDeviceManager()->addDevice(late));
    controller.probeKaldorForNewIpDevices();
    // The two earlier lookups plus one for the new code; the makers already known are not looked
    // up again.
    EXPECT_EQ(makerNameLookups.load(), 3);
}

// The probe walks the devices in the pass in which something it goes by has changed (a device new, its
// address or maker, the tracked gateways, the host links), and in no pass with nothing new; such a change
// made outside a pass makes the pass due. The fake gateway manager counts the look-ups of a walk. Over
// host links that keep no version and over the host's, whose version tells that they are as they were.
class GatewayProbeOverLinks : public ::testing::TestWithParam<bool> {};

// Runs a list of changes, each followed by two passes. The first must walk the devices exactly
// when the change matters to the probe, and the second must not walk at all. The clock stands
// still throughout, so a pass can become due through the change but not through elapsed time.
TEST_P(GatewayProbeOverLinks, WalksInThePassOfAChangeAndInNoOther) {
    std::optional<artnettest::FakeLinkManager> unversioned;
    std::optional<NXX86NetworkLinkManager> versioned;
    // Points at the live link of whichever manager is in use, so that one step can move the host's
    // address in both variants.
    NXNetworkLinkInterface* hostLink = nullptr;
    if (GetParam()) {
        versioned.emplace([] {
            NXX86NetworkLink link("eth0");
            link.setIpAddress(IPv4::fromOctets(10, 0, 0, 1));
            link.setSubnetMask(IPv4::fromOctets(255, 255, 255, 0));
            return std::vector<NXX86NetworkLink>{link};
        });
        // The manager has no links to hand out until this call has run the function given above.
        versioned->updateNetworkLinks();
        hostLink = versioned->snapshotNetworkLinks().at(0);
        // Makes sure that this variant really tests links with a version.
        ASSERT_NE(versioned->linksVersion(), 0u);
    } else {
        hostLink = unversioned.emplace().addLink("10.0.0.1", "255.255.255.0");
    }
    FakeKaldorManager kaldor;
    kaldor.plansNothing = true;
    ControllerRig rig(&kaldor, &noHttpClient, &namesWithTheFamily);
    NXController& controller = *rig.controller;
    UnifiedDeviceManager& devices = *controller.getUnifiedDeviceManager();
    ArtNetRemoteDeviceInfo family, other;
    family.info.estaManufacturer = kFamilyMaker;
    other.info.estaManufacturer = kFamilyMaker + 1;
    // The device keeps the address of the record and not its contents, so a later step can change
    // the maker through the same variable.
    const auto appear = [&](const char* address, ArtNetRemoteDeviceInfo& record) {
        UnifiedDevice device;
        device.setIpId(*IPv4::tryParse(address));
        device.addDevice(UnifiedDevice::ARTNET, &record);
        ASSERT_TRUE(devices.addDevice(device));
    };
    controller.tick();  // the first pass: nothing stored yet

    struct Step {
        const char* what;
        std::function<void()> change;
        std::vector<std::string> registered;  // by the pass right after the change
        bool walks;
    };
    const Step steps[] = {
        {"a device of the family appears", [&] { appear("10.0.0.50", family); }, {"10.0.0.50:80 ''"}, true},
        {"nothing new", [] {}, {}, false},
        {"a device of another maker appears", [&] { appear("10.0.0.51", other); }, {}, true},
        {"nothing new", [] {}, {}, false},
        {"its record's maker changes in place (its bridge tells the model)",
         [&] {
             other.info.estaManufacturer = kFamilyMaker;
             // Writing to the record goes unnoticed by the model, so this call is what makes the
             // next pass due.
             devices.noteDeviceChanged();
         },
         {"10.0.0.51:80 ''"}, true},
        {"a device's address changes",
         [&] {
             UnifiedDevice* moved = devices.findDeviceByIp(*IPv4::tryParse("10.0.0.50"));
             ASSERT_NE(moved, nullptr);
             moved->setIpId(*IPv4::tryParse("10.0.0.52"));
             // The model finds devices through an index by address. After the address is changed
             // the index needs both the old and the new one, or lookups would still go by
             // 10.0.0.50.
             devices.updateDeviceIpIndex(moved, *IPv4::tryParse("10.0.0.50"), *IPv4::tryParse("10.0.0.52"));
         },
         {"10.0.0.52:80 ''"}, true},
        {"a gateway stops being tracked", [&] { kaldor.drop("10.0.0.51"); }, {"10.0.0.51:80 ''"}, true},
        {"a device of the family off every host subnet appears", [&] { appear("10.0.1.60", family); }, {}, true},
        {"nothing new", [] {}, {}, false},
        {"a host link moves onto its subnet", [&] { hostLink->setIpAddress(*IPv4::tryParse("10.0.1.1")); },
         {"10.0.1.60:80 ''"}, true},
        {"a device of the family appears while the gateway manager is passive",
         [&] {
             // While the manager is passive the new device causes no walk, but the change is not
             // lost: the step that makes the manager active again registers 10.0.1.70.
             kaldor.mode_ = ProtocolMode::Passive;
             appear("10.0.1.70", family);
         },
         {}, false},
        {"the gateway manager is active again", [&] { kaldor.mode_ = ProtocolMode::Active; }, {"10.0.1.70:80 ''"}, true},
        {"nothing new", [] {}, {}, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Cleared for each step, so that the comparison sees just the registrations of this one.
        kaldor.added.clear();
        step.change();
        // Reset after the change, because the change may look up gateways itself and only the pass
        // is to be counted.
        kaldor.lookups = 0;
        // The false says that the caller has handed nothing over, so the controller must notice
        // the change by itself. The result tells whether it ran a pass.
        EXPECT_EQ(controller.tickIfDue(false), step.walks) << "a change made outside a pass makes it due";
        EXPECT_EQ(kaldor.added, step.registered);
        EXPECT_EQ(kaldor.lookups != 0, step.walks);
        kaldor.lookups = 0;
        // Unlike tickIfDue, this runs a pass in any case, so a count of zero means that the probe
        // itself found nothing new.
        controller.tick();
        EXPECT_EQ(kaldor.lookups, 0) << "the pass after it has nothing new";
    }
}

// Runs the whole list once with links that have no version (false) and once with versioned ones
// (true).
INSTANTIATE_TEST_SUITE_P(NXControllerTick, GatewayProbeOverLinks, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // GoogleTest uses this as part of the test name, so it may hold only
                             // letters, digits and underscores.
                             return std::string(info.param ? "versionedLinks" : "linksWithoutVersion");
                         });

// Letter case does not matter and the company suffix may be missing, but the first word of the
// maker's name alone is not enough.
TEST(NXControllerBrand, NamesOfTheGatewayFamily) {
    const std::pair<const char*, bool> cases[] = {
        {"KALDOR Systems", true}, {"Brasken Lighting Ltd", true}, {"bRaSkEn LiGhTiNg", true},
        {"Brasken", false},       {"Unknown (0x4c41)", false},    {"", false},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(NXController::isKaldorBrandName(name), expected) << name;
    UnifiedDevice device;
    // A device without any protocol record has no maker and so does not belong to the family.
    EXPECT_FALSE(NXController::isKaldorBrandUnifiedDevice(device));
}

}  // namespace
