/*
 * Checks that a ProtocolManager ticked only when it asks to be loses nothing against one ticked
 * every 10 ms. A script of deliveries and calls runs against a rig on a manual clock, and a
 * recorder turns what the manager sends and changes into stamped text lines. One test compares the
 * traces of both pacings, one probes reported due times 1 us early and then on time, and one
 * checks that work handed over outside a pass sets the tick wake. The wake flag is shared by all
 * rigs in the process, so it is cleared before a test relies on it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ManagerTestSupport.h"
#include "SignetTestSupport.h"
#include "controller/TickPacing.h"
#include "foundation/TickWake.h"
#include "signet/DeviceStateTlv.h"
#include "signet/Dispatcher.h"
#include "signet/Payloads.h"
#include "signet/Tlv.h"
#include "signet/manager/ProtocolManager.h"

namespace signet::test {
namespace pm_due_times {
namespace {

using namespace std::chrono_literals;

const IPv4 DUE_NODE_ADDRESS = IPv4::fromOctets(10, 0, 0, 2);
const IPv4 DUE_NODE_NEW_ADDRESS = IPv4::fromOctets(10, 0, 0, 50);
const IPv4 DUE_PEER_ADDRESS = IPv4::fromOctets(10, 0, 0, 7);
const RdmUidBytes DUE_FIXTURE{0x12, 0x34, 0, 0, 0, 1};
constexpr std::int64_t DUE_START_US = 1'000'000;

// A protocol manager with its local role over a recording socket, on a manual clock, its jitter and
// back-offs drawn from a fixed seed, and another manager that polls the same scope.
struct DueRig {
    DueRig() {
        // Two rigs are later compared line by line, so both must draw the same random delays.
        pm.seedServices(11);
        ManagerConfig config = manager_config();
        config.roleCapability = 4;  // the local role announces itself and answers polls
        pm.setManagerConfig(config);
        std::vector<DiscoveryKeySet> sets;
        sets.push_back(key_set("default", "Default"));
        pm.setKeySets(std::move(sets));
    }
    // Does not tick: the callers decide when the next pass runs and look at whether the delivery
    // itself asked for one.
    void deliver(const std::function<void(PacketBuffer&)>& tlvs, std::uint16_t endpoint = 0,
                 std::uint16_t messageId = 77) {
        socket.deliver(node.make(
                                [&](PacketBuffer& b) {
                                    node.pollReply(b);
                                    tlvs(b);
                                },
                                endpoint, {}, messageId)
                           .datagram,
                       DUE_NODE_ADDRESS);
    }
    // Leaves out the poll reply TLVs, for packets that answer one request. The message id has to
    // be that of the request, as with 30 and 32 for the queued commands.
    void deliverBare(const std::function<void(PacketBuffer&)>& tlvs, std::uint16_t endpoint, std::uint16_t messageId) {
        socket.deliver(node.make(tlvs, endpoint, {}, messageId).datagram, DUE_NODE_ADDRESS);
    }
    bool queue(std::uint16_t messageId, std::uint32_t timeoutMs) {
        return pm.queueRdmCommand(DUE_FIXTURE, rdm_frame(26), messageId, timeoutMs);
    }
    bool set(std::vector<ManagerCommandTlv> tlvs) {
        return pm.sendManagerSet(node.tuid, 0, std::move(tlvs), UnauthenticatedLevelProtocolConfirmation::NotConfirmed,
                                 [this](bool ok, const std::string& text, std::span<const ManagerCommandTlv>) {
                                     outcomes.push_back((ok ? "confirmed: " : "failed: ") + text);
                                 });
    }

    // Declaration order matters: the manager is built from the clock and the dispatcher, and the
    // dispatcher from the address of the socket, so these must be constructed before it and
    // destroyed after it.
    NXManualSystemTime time{0, DUE_START_US};
    FakeSocket socket;
    std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>(&socket);
    ProtocolManager pm{time, nullptr, dispatcher};
    NodePacketMaker node;
    Manager peer{[] {
                     ManagerConfig c = manager_config();
                     c.managerTuid = hex_array<6>("7ff7000000c3");
                     return c;
                 }(),
                 time};
    std::vector<std::string> outcomes;
};

// What the other threads hand over (the socket's receive thread, API calls), at times on the 10 ms grid:
// a node with an RDM endpoint, its TOD and queue reports, another manager's poll while the service still
// listens, queued commands (one sent, one left to its deadline, one waiting for a place), a SET that is
// confirmed and starts an IPv4 verification that is never answered, a SET that is never answered, an
// unfinished TOD and the node falling silent.
struct DueStep {
    // Offset from the start of the run. A multiple of 10 ms, so that a pass of the every-interval
    // run falls at the same moment and both traces get the same stamp.
    std::chrono::milliseconds at;
    std::function<void(DueRig&)> run;
};

const std::vector<DueStep>& dueScript() {
    static const std::vector<DueStep> script = [] {
        std::vector<DueStep> s;
        s.push_back({2000ms, [](DueRig& r) { r.deliver([](PacketBuffer& b) { encode_tid_rt_device_label(b, "Due"); }); }});
        s.push_back({2000ms, [](DueRig& r) {
                         r.deliver(
                             [](PacketBuffer& b) {
                                 encode_tid_ep_universe(b, 1);
                                 encode_tid_ep_label(b, "Out");
                                 encode_tid_ep_capability(b, 0x05, 4);
                                 encode_tid_ep_direction(b, 0x05);
                                 encode_tid_rdm_flow_control(b, 1, 1);
                             },
                             1);
                     }});
        s.push_back({2500ms, [](DueRig& r) {
                         const RdmUidBytes uids[] = {DUE_FIXTURE};
                         r.deliverBare([&](PacketBuffer& b) { encode_tid_rdm_tod_data(b, 1, 1, uids); }, 1, 103);
                     }});
        // Nine replies, the last at 20 s, keep the node online. The silence after that leaves 50 s
        // of the run for its time-out to show.
        for (int second = 4; second <= 20; second += 2)
            s.push_back({std::chrono::milliseconds(second * 1000), [](DueRig& r) { r.deliver([](PacketBuffer&) {}); }});
        // Command 31 expires at 3000 + 1230 = 4230 ms, before the reply at 4800 ms frees a place,
        // so it meets its deadline while waiting. Command 32 has until 8000 ms and is still there
        // to be answered at 5500 ms.
        s.push_back({3000ms, [](DueRig& r) {
                         EXPECT_TRUE(r.queue(30, 2000));
                         EXPECT_TRUE(r.queue(31, 1230));
                         EXPECT_TRUE(r.queue(32, 5000));
                     }});
        s.push_back({4800ms, [](DueRig& r) {
                         r.deliverBare([](PacketBuffer& b) { encode_tid_rdm_flow_control(b, 1, 1); }, 1, 30);
                     }});
        s.push_back({5000ms, [](DueRig& r) {
                         const auto poll = r.peer.buildBroadcastPollPacket(role_key(KeyRole::ManagerGlobal), "local",
                                                                           QueryLevel::Heartbeat, 0xFFFF, 1);
                         ASSERT_TRUE(poll);
                         r.socket.deliver(poll->datagram, DUE_PEER_ADDRESS);
                     }});
        s.push_back({5500ms, [](DueRig& r) {
                         r.deliverBare([](PacketBuffer& b) { encode_tid_rdm_flow_control(b, 1, 1); }, 1, 32);
                     }});
        s.push_back({6000ms, [](DueRig& r) {
                         EXPECT_TRUE(r.set({{TID_NW_IPV4_MODE, {0}},
                                            {TID_NW_IPV4_ADDRESS, {10, 0, 0, 50}},
                                            {TID_NW_IPV4_NETMASK, {255, 255, 255, 0}},
                                            {TID_NW_IPV4_GATEWAY, {10, 0, 0, 1}}}));
                     }});
        // The first SET of a rig takes id 0x4001, and after one second it has not yet been resent
        // under a new one. Another SET placed before 6000 ms would shift the ids and leave this
        // reply without a match.
        s.push_back({7000ms, [](DueRig& r) {
                         r.deliverBare([](PacketBuffer& b) { encode_tid_set_reply(b, 0, 3); }, 0, 0x4001);
                     }});
        // Accepted only because the earlier SET was confirmed at 7000 ms, as a node's endpoint
        // takes one SET at a time. Unanswered, it fails 54 s later, at 62 s, inside the 70 s run.
        s.push_back({8000ms, [](DueRig& r) {
                         EXPECT_TRUE(r.set({{TID_RT_DEVICE_LABEL, {TEXT_ENCODING_UTF8_ASCII, 'N', 'e', 'w'}}}));
                     }});
        // Part 1 of 2 with no second part to follow, so the assembly opens and is later dropped by
        // a timer. The list at 2500 ms was 1 of 1.
        s.push_back({19000ms, [](DueRig& r) {
                         const RdmUidBytes uids[] = {DUE_FIXTURE};
                         r.deliverBare([&](PacketBuffer& b) { encode_tid_rdm_tod_data(b, 1, 2, uids); }, 1, 103);
                     }});
        // The replies from 4 s on were added before the commands at 3 s, so a sort is needed. It
        // must be stable because steps with equal times rely on their order of entry: at 2000 ms
        // the root reply goes before that of endpoint 1, at 6000 ms the node's reply goes before
        // the SET.
        std::stable_sort(s.begin(), s.end(), [](const DueStep& a, const DueStep& b) { return a.at < b.at; });
        return s;
    }();
    return script;
}

// Every datagram sent and every change of what the manager's timers drive, stamped with its time.
class DueRecorder {
public:
    explicit DueRecorder(DueRig& rig) : rig_(rig) {}
    std::size_t lines() const { return trace.size(); }
    // Call after a pass. It adds lines only for what is new since the last call, in a fixed order:
    // datagrams, SET outcomes, then changed values. A pass that did nothing adds none, which the
    // early-pass check relies on.
    void record(const std::string& stamp) {
        for (; sent_ < rig_.socket.sent.size(); ++sent_) {
            const FakeSocket::Sent& d = rig_.socket.sent[sent_];
            trace.push_back(stamp + "> " + d.ip.toString() + ":" + std::to_string(d.port) + " " + to_hex(d.data));
        }
        ManagerService* service = rig_.pm.service();
        note("service", service ? 1 : 0);
        if (service) {
            note("poll state", static_cast<std::int64_t>(service->pollState()));
            const auto node = service->manager().findDiscoveredNode(rig_.node.tuid);
            note("node state", node ? node->state : -1);
            note("TOD assemblies", static_cast<std::int64_t>(service->manager().todAssemblyCount()));
            note("local role tasks", static_cast<std::int64_t>(service->scheduler().pendingCount()));
        }
        note("pending SETs", static_cast<std::int64_t>(rig_.pm.pendingSetCount()));
        note("IPv4 verifications", static_cast<std::int64_t>(rig_.pm.ipv4VerificationCount()));
        note("queued RDM commands", static_cast<std::int64_t>(rig_.pm.queuedRdmCommandCount()));
        const auto fifo = rig_.pm.rdmFifoAvailable(DUE_FIXTURE);
        note("RDM places", fifo ? *fifo : -1);
        for (; outcomes_ < rig_.outcomes.size(); ++outcomes_) trace.push_back(stamp + rig_.outcomes[outcomes_]);
        for (std::string& line : pendingNotes_) trace.push_back(stamp + line);
        pendingNotes_.clear();
    }

    std::vector<std::string> trace;

private:
    void note(const std::string& what, std::int64_t value) {
        // A name seen for the first time has an empty optional, so its first value is written even
        // when it is 0: "pending SETs 0" stands in the first record, and the next line for it
        // comes when the count becomes 1.
        auto& last = values_[what];
        if (last && *last == value) return;
        last = value;
        pendingNotes_.push_back(what + " " + std::to_string(value));
    }

    DueRig& rig_;
    std::size_t sent_ = 0;
    std::size_t outcomes_ = 0;
    std::map<std::string, std::optional<std::int64_t>> values_;
    std::vector<std::string> pendingNotes_;
};

enum class DuePacing { EveryInterval, AtDueTimes };

constexpr auto DUE_INTERVAL = 10ms;
constexpr auto DUE_RUN_LENGTH = 70s;

// One pass on the tick thread: what the manager asks the tick to wake for from there is its own business.
void duePass(DueRig& rig) {
    // The mark surrounds tick() alone. Script steps run with it cleared and so count as work from
    // other threads, which is what lets them set the wake.
    ks::tickwake::markTickThread(true);
    rig.pm.tick();
    ks::tickwake::markTickThread(false);
}

// The script ticked every 10 ms, or (as the runtime paces the tick) at the manager's due times rounded up
// to the interval grid, at least once a second, and at once after a wake.
struct DueRun {
    std::vector<std::string> trace;
    std::chrono::nanoseconds longestWait{};
};

DueRun runDueScript(DuePacing pacing) {
    DueRig rig;
    DueRecorder recorder(rig);
    const auto start = ControllerClock::now(rig.time);
    const auto stamp = [&] {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(ControllerClock::now(rig.time) - start)
                                  .count()) +
               " ms ";
    };
    const auto advanceTo = [&](ControllerClock::time_point at) {
        rig.time.advance(std::chrono::duration_cast<std::chrono::microseconds>(at - ControllerClock::now(rig.time)));
    };
    const std::vector<DueStep>& script = dueScript();
    DueRun run;
    std::size_t next = 0;
    auto planned = start;
    // Clears a wake left by building the rig or by an earlier test, which would otherwise pass for
    // one caused by the first step.
    ks::tickwake::consume();
    while (true) {
        // A step due no later than the planned pass goes first. With a pass planned for 2600 ms
        // and a step at 2500 ms, the clock stops at 2500, the step runs, and its wake brings a
        // pass there and then. At equal times the step runs just before the pass that was planned
        // anyway.
        if (next < script.size() && start + script[next].at <= planned) {
            const auto at = start + script[next].at;
            advanceTo(at);
            for (; next < script.size() && start + script[next].at == at; ++next) script[next].run(rig);
            // What arrived between passes wakes the tick; without a wake the pass stays planned.
            if (!ks::tickwake::consume() && at != planned) continue;
        } else {
            if (planned > start + DUE_RUN_LENGTH) break;
            advanceTo(planned);
        }
        duePass(rig);
        recorder.record(stamp());
        const auto now = ControllerClock::now(rig.time);
        if (pacing == DuePacing::EveryInterval) {
            planned = now + DUE_INTERVAL;
        } else {
            // Asked after the pass, since the pass itself moves the timers. With no due time the 1
            // s limit decides alone.
            const auto due = rig.pm.nextTickDue();
            planned = nextTickPassAt(now, DUE_INTERVAL,
                                     due ? std::optional(ControllerClock::at(std::chrono::microseconds(*due)))
                                         : std::nullopt,
                                     1s);
            run.longestWait = std::max(run.longestWait, std::chrono::nanoseconds(planned - now));
        }
    }
    run.trace = std::move(recorder.trace);
    return run;
}

bool traceHas(const std::vector<std::string>& trace, const std::string& text) {
    return std::any_of(trace.begin(), trace.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST(ProtocolManagerDue, PassesAtTheDueTimesKeepEverySendAndChange) {
    const std::vector<std::string> everyInterval = runDueScript(DuePacing::EveryInterval).trace;
    const DueRun paced = runDueScript(DuePacing::AtDueTimes);
    // Equal traces prove little if the script stirred nothing, so the reference run has to show
    // first that these timers and outcomes occurred.
    for (const char* text : {"poll state 2", "poll state 3", "poll state 4", "node state 2", "IPv4 verifications 1",
                             "IPv4 verifications 0", "queued RDM commands 0", "TOD assemblies 1", "TOD assemblies 0",
                             "confirmed: ", "failed: ", "> 10.0.0.50:5683 "})
        EXPECT_TRUE(traceHas(everyInterval, text)) << "the script covers " << text;
    EXPECT_EQ(paced.trace, everyInterval);
    // Guards against a manager that reports a due time at every interval: the traces would still
    // match, but no pass would be saved.
    EXPECT_GT(paced.longestWait, 500ms) << "between its timers the manager lets the tick wait";
}

// The same script with a pass exactly at each due time the manager reports and one 1 us before it: the
// early pass sends and changes nothing, the pass at the due time acts, and after a pass nothing is due
// at once.
TEST(ProtocolManagerDue, APassBeforeTheDueTimeDoesNothingAndThePassAtItActs) {
    DueRig rig;
    DueRecorder recorder(rig);
    const std::vector<DueStep>& script = dueScript();
    const std::int64_t end = DUE_START_US + std::chrono::microseconds(DUE_RUN_LENGTH).count();
    std::size_t next = 0;
    const auto stampNow = [&] { return std::to_string(rig.time.getMonotonicTimeInMicroseconds() - DUE_START_US) + " us "; };
    ks::tickwake::consume();
    duePass(rig);
    recorder.record(stampNow());
    while (true) {
        const std::int64_t now = rig.time.getMonotonicTimeInMicroseconds();
        const std::optional<std::int64_t> due = rig.pm.nextTickDue();
        // A due time at or before now would keep the loop on the spot, and *due - 1 below could
        // turn the clock back.
        ASSERT_TRUE(!due || *due > now) << "due at once after the pass at " << stampNow();
        const std::int64_t stepAt =
            next < script.size() ? DUE_START_US + std::chrono::microseconds(script[next].at).count() : end + 1;
        // On a tie the step wins, so a single pass serves both and the 1 us probe is skipped. With
        // neither a step nor a due time both sides are end + 1 and the loop ends here.
        if (stepAt <= (due ? *due : end + 1)) {
            if (stepAt > end) break;
            rig.time.setMonotonicTimeInMicroseconds(stepAt);
            for (; next < script.size() && DUE_START_US + std::chrono::microseconds(script[next].at).count() == stepAt;
                 ++next)
                script[next].run(rig);
            EXPECT_TRUE(ks::tickwake::consume()) << "the step at " << stampNow() << "wakes the tick";
            duePass(rig);
            recorder.record(stampNow());
            continue;
        }
        // due holds a value here: without one the branch above is taken, as stepAt is at most end
        // + 1.
        if (*due > end) break;
        rig.time.setMonotonicTimeInMicroseconds(*due - 1);
        const std::size_t before = recorder.lines();
        duePass(rig);
        recorder.record(stampNow());
        EXPECT_EQ(recorder.lines(), before) << "a pass 1 us before the due time " << stampNow() << "acts: "
                                            << recorder.trace.back();
        rig.time.setMonotonicTimeInMicroseconds(*due);
        duePass(rig);
        recorder.record(stampNow());
        EXPECT_GT(recorder.lines(), before) << "the pass at the due time " << stampNow() << "does nothing";
    }
    EXPECT_TRUE(traceHas(recorder.trace, "failed: ")) << "the run reaches the SET's failure";
}

// What another thread hands over wakes the tick, so the pass after it plans with it.
TEST(ProtocolManagerDue, WorkFromOtherThreadsWakesTheTick) {
    DueRig rig;
    duePass(rig);
    const auto& script = dueScript();
    for (const DueStep& step : script) {
        // The clock stands still here; the times only pick the first four steps, which make the
        // node, its endpoint and the TOD known and queue three commands. Stopping at the first
        // later step is enough because the script is sorted.
        if (step.at > 3000ms) break;
        step.run(rig);
        duePass(rig);
    }
    ASSERT_TRUE(rig.pm.routeOf(DUE_FIXTURE));
    // In this order: the configuration change ends the service, and with it the subscriptions.
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"datagram", [&] { rig.deliver([](PacketBuffer&) {}); }},
        {"queued RDM command", [&] { EXPECT_TRUE(rig.queue(40, 1000)); }},
        {"SET", [&] { EXPECT_TRUE(rig.set({{TID_RT_DEVICE_LABEL, {TEXT_ENCODING_UTF8_ASCII, 'A'}}})); }},
        {"configuration", [&] { rig.pm.setConfiguredScopes(std::vector<std::string>{"stage"}); }},
        {"mode", [&] { rig.pm.setMode(ProtocolMode::Passive); }},
    };
    // The wake is cleared before each change, so what is pending afterwards comes from that change
    // alone.
    for (const auto& [what, change] : changes) {
        ks::tickwake::consume();
        change();
        EXPECT_TRUE(ks::tickwake::pending()) << what;
    }
    // The flag outlives this rig; clearing it keeps it out of the next test.
    ks::tickwake::consume();
}

}  // namespace
}  // namespace pm_due_times
}  // namespace signet::test
