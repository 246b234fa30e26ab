// The controller's own gateway manager: the "kaldor" phase ticks it, a reset pause delivers replies but
// starts no read, and disabling the protocol clears it under the tick lock with its records detached.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ControllerFakes.h"
#include "controller/NXController.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "kaldor/KaldorManager.h"
#include "support/ScriptedGatewayClient.h"

using namespace controllertest;
using namespace std::chrono_literals;

namespace {

const std::string kControllerGatewayIndex =
    R"({"code":200,"data":{"FirmwareVer":"V1","WebVer":"W1","MACAddress":"02:00:00:00:00:61","RDMUID":"","OnTime":"1"}})";

struct ControllerGatewayRig {
    ControllerGatewayRig() {
        korvtest::gManagerWire = &wire;
        rig = std::make_unique<ControllerRig>(nullptr, &korvtest::makeManagerWireClient);
        manager = dynamic_cast<kaldor::KaldorManager*>(rig->controller->getKaldorManager());
    }
    ~ControllerGatewayRig() {
        rig.reset();
        korvtest::gManagerWire = nullptr;
    }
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
        const TickLock lock = controller.lockTickExecution();
        ASSERT_TRUE(g.manager->addDevice("10.0.0.61", 80, ""));
    }
    controller.tick();
    ASSERT_EQ(g.wire.urls(), std::vector<std::string>{"http://10.0.0.61/index.json"});

    controller.pauseForReset();
    g.wire.answer(0, kaldor::HttpResult::Success, kControllerGatewayIndex);
    g.manager->clearAllPollTimes("10.0.0.61");
    controller.tick();
    EXPECT_EQ(g.wire.exchanges.size(), 1u) << "no read starts during the pause";
    ASSERT_NE(g.unifiedAt("10.0.0.61"), nullptr) << "the reply landed";
    EXPECT_EQ(g.unifiedAt("10.0.0.61")->getDeviceInfo(UnifiedDevice::KALDOR), g.manager->findMutableDeviceInfo("10.0.0.61"));

    controller.resumeAfterReset();
    controller.tick();
    EXPECT_EQ(g.wire.exchanges.size(), 2u);

    controller.setKaldorEnabled(false);
    EXPECT_FALSE(g.manager->hasDevice("10.0.0.61"));
    EXPECT_EQ(g.unifiedAt("10.0.0.61")->getDeviceInfo(UnifiedDevice::KALDOR), nullptr) << "detached before cleared";
    g.rig->clock.advance(1s);
    controller.tick();
    EXPECT_EQ(g.wire.exchanges.size(), 2u);
    controller.setKaldorEnabled(true);
    EXPECT_TRUE(controller.isKaldorEnabled());
}

}  // namespace
