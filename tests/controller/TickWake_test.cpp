#include "foundation/TickWake.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ControllerFakes.h"
#include "ControllerTestSupport.h"
#include "artnet/ArtNetControllerTestSupport.h"
#include "artnet/ArtNetPackets.h"
#include "artnet/ArtNetScheduler.h"
#include "controller/NXController.h"
#include "devicemodel/TickMutex.h"
#include "dmx/UniverseOwner.h"
#include "rdm/RdmPacket.h"

using namespace controllertest;

namespace {

// Installs a wake handler for one test that notes whether it was called.
struct WakeProbe {
    WakeProbe() : token(ks::tickwake::install([this] { woken.store(true); })) {}
    ~WakeProbe() { ks::tickwake::uninstall(token); }
    // Runs `work` on a thread of its own (as the tick thread when asked) and tells whether it woke the
    // tick thread.
    bool wakes(const std::function<void()>& work, bool onTickThread = false) {
        ks::tickwake::consume();
        woken.store(false);
        std::thread([&] {
            ks::tickwake::markTickThread(onTickThread);
            work();
        }).join();
        return woken.load() && ks::tickwake::pending();
    }
    std::atomic<bool> woken{false};
    int token;
};

// What another thread hands the tick over wakes it; the tick thread's own work does not (it plans its
// wait after the pass).
TEST(TickWake, WorkHandedOverByAnotherThreadWakesTheTick) {
    WakeProbe probe;
    TestClock clock;
    ArtNetScheduler scheduler(clock, nullptr);
    const std::array<uint8_t, 14> packet{'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x20, 0, 14, 0, 0};
    const auto recurring = scheduler.addRecurringBytes(1'000'000, packet, IPv4{}, nullptr);
    ASSERT_TRUE(recurring.has_value());
    TickMutex mutex;
    const std::pair<std::string, std::function<void()>> producers[] = {
        {"a change under the tick mutex", [&] { const std::lock_guard lock(mutex); }},
        {"a packet queued", [&] { ASSERT_TRUE(scheduler.addPacketAt(scheduler.now(), packet, IPv4(0x0A000009), nullptr, true)); }},
        {"a recurring packet queued", [&] { ASSERT_TRUE(scheduler.addRecurringBytes(500'000, packet, IPv4{}, nullptr)); }},
        {"a recurring packet made due", [&] { ASSERT_TRUE(scheduler.makeRecurringDueNow(*recurring)); }},
    };
    for (const auto& [name, work] : producers) {
        EXPECT_TRUE(probe.wakes(work)) << name;
        EXPECT_FALSE(probe.wakes(work, true)) << name << " on the tick thread";
    }
}

// A section that only reads what the tick keeps (the periodic refreshes) leaves the tick asleep; what it
// hands over after all still wakes it, and the next section that changes something wakes it again.
TEST(TickWake, AReadOnlySectionLeavesTheTickAsleep) {
    WakeProbe probe;
    TickMutex mutex;
    const auto readOnly = [&] {
        TickLock lock(mutex);
        lock.markReadOnly();
    };
    EXPECT_FALSE(probe.wakes(readOnly)) << "a read-only section";
    EXPECT_FALSE(probe.wakes([&] {
        const std::lock_guard lock(mutex);
        mutex.markReadOnly();
    })) << "a read-only section under a plain guard";
    EXPECT_TRUE(probe.wakes([&] {
        TickLock lock(mutex);
        lock.markReadOnly();
        ks::tickwake::request();
    })) << "a read-only section that hands work over";
    EXPECT_TRUE(probe.wakes([&] {
        readOnly();
        const std::lock_guard lock(mutex);
    })) << "a change after a read-only section";
}

}  // namespace

namespace {

const IPv4 kWakeNode = IPv4::fromOctets(10, 0, 0, 9);

// A datagram taken in on the Art-Net receive thread wakes the tick thread only when what it left is due
// before the pass the thread planned (a field due at once, a packet queued, a new UID, a device list the
// gateway probe has not seen), or when the thread has no pass planned (it is in a pass or planning one).
TEST(TickWake, AReceivedDatagramWakesTheTickOnlyWhenItBringsThePlannedPassForward) {
    WakeProbe probe;
    FakeKaldorManager gateways;
    gateways.plansNothing = true;  // its own due times stay out of the way; its probe looks at the device list
    ControllerRig rig(&gateways);
    NXController& controller = *rig.controller;
    FakeUdpSocket* socket = rig.factory.socketFor(6454);
    ASSERT_NE(socket, nullptr);
    const auto deliver = [&](IPv4 source, const std::vector<uint8_t>& bytes) { socket->deliver(source, bytes); };
    const auto node = [](const char* address, bool rdm) {
        return artnetctl::bytesOf(artnetctl::pollReply({.ip = address, .rdm = rdm}));
    };
    const RdmUid target(0x4C41, 0x00000020), second(0x4C41, 0x00000021);

    // A node with one responder that keeps answering ArtPoll, polled past its burst mode: its GETs leave
    // at their intervals.
    const auto tod = artnetctl::todData({.uidTotal = 1, .uids = {target}});
    auto answeredAt = rig.clock.now();
    // Every GET sent is answered before the next pass.
    const auto responderAnswers = [&] {
        const std::vector<SentGet> gets = sentGets(rig.factory);
        rig.factory.clearSent();
        for (const SentGet& sent : gets) deliver(kWakeNode, artRdm(dimmerAnswer(sent)));
    };
    const auto nodeAlive = [&] {
        if (rig.clock.now() - answeredAt < 2s) return;
        answeredAt = rig.clock.now();
        deliver(kWakeNode, node("10.0.0.9", true));
        deliver(kWakeNode, tod);
    };
    const auto nodeAnswers = [&] {
        responderAnswers();
        nodeAlive();
    };
    deliver(kWakeNode, node("10.0.0.9", true));
    deliver(kWakeNode, tod);
    passUntil(rig.clock, controller, rig.clock.now() + 30s, nodeAnswers);
    // The next background GET goes out.
    responderAnswers();
    passUntil(rig.clock, controller, rig.clock.now() + 120s, nodeAlive, [&] { return lastGet(rig.factory).has_value(); });
    deliver(kWakeNode, node("10.0.0.9", true));
    deliver(kWakeNode, tod);
    controller.tick();
    const std::optional<SentGet> get = lastGet(rig.factory);
    ASSERT_TRUE(get.has_value());
    ASSERT_EQ(get->uid, target);

    std::optional<SentGet> burstGet;
    // The new responder's first GET past its first round (its DEVICE_INFO and DEVICE_LABEL answered, and
    // whatever of the first responder's waited behind them).
    const auto burstGetLeaves = [&] {
        for (int asked = 0; asked < 8; ++asked) {
            rig.factory.clearSent();
            passUntil(rig.clock, controller, rig.clock.now() + 1s, [] {}, [&] { return lastGet(rig.factory).has_value(); });
            burstGet = lastGet(rig.factory);
            if (!burstGet || (burstGet->uid == second && burstGet->pid != rdm::RDMParameterID::DEVICE_INFO &&
                              burstGet->pid != rdm::RDMParameterID::DEVICE_LABEL))
                return;
            deliver(kWakeNode, artRdm(dimmerAnswer(*burstGet)));
        }
    };
    const ArtPollMembers poll;
    const std::vector<uint8_t> pollBytes(poll.bytes.begin(), poll.bytes.begin() + poll.wireLength());
    const struct {
        const char* name;
        std::function<void()> before;  // on the tick thread, before its pass
        std::function<void()> datagram;
        bool planned;
        bool wakes;
    } cases[] = {
        {"the answer to a background GET", {}, [&] { deliver(kWakeNode, artRdm(dimmerAnswer(*get))); }, true, false},
        {"a known node's ArtPollReply as before", {}, [&] { deliver(kWakeNode, node("10.0.0.9", true)); }, true, false},
        {"a datagram while no pass is planned", {}, [&] { deliver(kWakeNode, node("10.0.0.9", true)); }, false, true},
        {"a new UID in the node's TOD", {},
         [&] { deliver(kWakeNode, artnetctl::todData({.uidTotal = 2, .uids = {target, second}})); }, true, true},
        {"an answer in burst mode (its next field due well before the planned pass)", burstGetLeaves,
         [&] {
             ASSERT_TRUE(burstGet && burstGet->uid == second);
             deliver(kWakeNode, artRdm(dimmerAnswer(*burstGet)));
         },
         true, true},
        {"a new node (a device list the gateway probe has not seen)", {},
         [&] { deliver(IPv4::fromOctets(10, 0, 0, 30), node("10.0.0.30", false)); }, true, true},
        // The send queue wakes the tick for what it queues from another thread, whatever the section.
        {"an ArtPoll (its reply queued)", {}, [&] { deliver(IPv4::fromOctets(10, 0, 0, 77), pollBytes); }, true, true},
    };
    for (const auto& c : cases) {
        if (c.before) c.before();
        // As the tick thread plans its wait: after the pass, with nothing due at once.
        const auto nothingDue = [&] {
            const auto due = controller.nextDueTime();
            return !due || *due > rig.clock.now();
        };
        passUntil(rig.clock, controller, rig.clock.now() + 5s, [] {}, nothingDue);
        ASSERT_TRUE(nothingDue()) << c.name;
        const auto due = controller.nextDueTime();
        controller.publishPlannedTickDue(c.planned ? std::optional(due.value_or(rig.clock.now() + 1s)) : std::nullopt);
        EXPECT_EQ(probe.wakes(c.datagram), c.wakes) << c.name;
        controller.publishPlannedTickDue(std::nullopt);
    }
}

// DMX data (a console's ArtDmx) is decided without the whole due computation: it wakes the tick thread
// only when a universe's time-out may now come before the planned pass (a universe written for the first
// time or after its data timed out) or the gateway probe has a new device to look at (a new console).
TEST(TickWake, ArtDmxWakesTheTickOnlyWhenATimeOutComesSoonerOrTheProbeHasWork) {
    WakeProbe probe;
    FakeKaldorManager gateways;
    gateways.plansNothing = true;
    ControllerRig rig(&gateways);
    NXController& controller = *rig.controller;
    FakeUdpSocket* socket = rig.factory.socketFor(6454);
    ASSERT_NE(socket, nullptr);
    UniverseGraphNode tap;
    const UniverseAddress live = UniverseAddress::artNet(1), quick = UniverseAddress::artNet(2);
    ASSERT_TRUE(controller.connectUniverseOutput(live, &tap));
    ASSERT_TRUE(controller.connectUniverseOutput(quick, &tap));
    // The second universe times out 20 ms after its last write: an ArtDmx that brings it back arms a
    // time-out well before anything else is due.
    auto* quickOwner = dynamic_cast<BufferedUniverseOwner*>(controller.ensureUniverseMonitorOwner(quick));
    ASSERT_NE(quickOwner, nullptr);
    quickOwner->setDataTimeout(20'000);
    uint8_t sequence = 0;
    const auto artDmx = [&](uint16_t portAddress) {
        const std::vector<uint8_t> data(512, 0x80);
        const ArtDmxMembers record(++sequence, 0, portAddress, data);
        return std::vector<uint8_t>(record.bytes.begin(), record.bytes.begin() + record.wireLength());
    };
    const IPv4 console = IPv4::fromOctets(10, 0, 0, 40);
    const auto send = [&](IPv4 source, uint16_t portAddress) {
        return [&, source, portAddress] { socket->deliver(source, artDmx(portAddress)); };
    };
    // The console is known and the first universe live; the second has timed out.
    send(console, 1)();
    send(console, 2)();
    const auto liveAndSettled = [&] {
        const auto due = controller.nextDueTime();
        return !due || *due > rig.clock.now() + 20ms;
    };
    passUntil(rig.clock, controller, rig.clock.now() + 1s, send(console, 1), liveAndSettled);
    ASSERT_TRUE(liveAndSettled());

    const struct {
        const char* name;
        std::function<void()> datagram;
        bool wakes;
    } cases[] = {
        {"a write to a live universe", send(console, 1), false},
        {"a write to a universe nobody monitors", send(console, 3), false},
        {"a write that brings a timed-out universe back", send(console, 2), true},
        {"a new console (a device list the gateway probe has not seen)", send(IPv4::fromOctets(10, 0, 0, 41), 1), true},
    };
    for (const auto& c : cases) {
        passUntil(rig.clock, controller, rig.clock.now() + 1s, send(console, 1), liveAndSettled);
        ASSERT_TRUE(liveAndSettled()) << c.name;
        controller.publishPlannedTickDue(controller.nextDueTime().value_or(rig.clock.now() + 1s));
        EXPECT_EQ(probe.wakes(c.datagram), c.wakes) << c.name;
        controller.publishPlannedTickDue(std::nullopt);
    }
    controller.disconnectUniverseOutput(live, &tap);
    controller.disconnectUniverseOutput(quick, &tap);
}

}  // namespace
