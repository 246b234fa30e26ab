// The manager against signet-node over the network: a harness (socket on 5683, dispatcher, Manager,
// ManagerReceiver, the unified-device bridge, one thread draining the inbox under a mutex and expiring
// beacon observations) in one namespace; three nodes in namespaces of their own, each joined to the
// harness by a veth pair: one with the public test passphrase and 250 RDM responders, one with another
// passphrase, one without key (offboarded, beaconing). The harness's traffic to the first node is
// captured and decoded by tshark's CoAP dissector.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "ManagerTestSupport.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "net/BoostUdpSocket.h"
#include "net/NXX86NetworkLinkManager.h"
#include "net/testbed/NetTestbed.h"
#include "signet/Dispatcher.h"
#include "signet/Multicast.h"
#include "signet/manager/ManagerReceiver.h"
#include "signet/manager/UnifiedDeviceHelper.h"
#include "support/Capture.h"
#include "support/FilesAndWaits.h"
#include "support/Peers.h"

namespace signet::test {
namespace {

using namespace std::chrono_literals;
using korvtest::NetNamespace;
using korvtest::NetTestbed;
using korvtest::Process;
using korvtest::readText;
using korvtest::runCommand;

// Drives a Manager through discovery, query, SET, TOD, RDM and offboard exchanges with real node
// processes, then checks its tables, the unified device store and the captured traffic. Received
// packets are handled on the harness's tick thread, where the manager's callbacks log them in
// HarnessState and pass them to the bridge. The test thread builds packets and reads results
// through `with` and `waitUntil`, which take the same mutex as the tick, and sends the finished
// datagrams outside that lock. The steps depend on their order: node A must be discovered first,
// because later blocks dereference its record.
const std::string kSignetNode = std::string(KORV_BINARY_DIR) + "/tests/tools/signet-node";
// Far beyond the event's time on a busy machine.
constexpr auto kWait = 15s;
// Offboarded nodes beacon every 5 s; an observation not refreshed for 30 s expires.
constexpr std::int64_t kBeaconMaxAgeUs = 30'000'000;

// Logs of what the manager's callbacks delivered, to be read under the harness lock. The harness
// only appends, so index 0 is the first event of the whole run, and a test can wait for a list to
// become non-empty.
struct HarnessState {
    std::vector<DiscoveryUpdate> updates;
    std::vector<ObservedDevice> observations;
    std::vector<RdmTodUpdate> tods;
    std::vector<RdmResponseUpdate> responses;
    // The node record as it stood when the reply came in, with the reply's message id. The reply's
    // TLVs are not kept.
    std::vector<std::pair<DiscoveredNode, std::uint16_t>> setReplies;
    std::vector<std::uint16_t> securityEvents;
};

class ManagerHarness {
public:
    // Builds the chain from the socket up to the bridge, sets the callbacks and starts the tick
    // thread last, when everything it touches exists. The key sets are copied into the member
    // first, since the parameter is moved into the receiver further down and `globalKey` still
    // needs them.
    ManagerHarness(const NetNamespace& ns, const std::vector<std::string>& interfaces, std::vector<DiscoveryKeySet> keySets)
        : keySets_(keySets) {
        {
            // A network namespace belongs to a thread, and a socket stays in the one it was
            // created in. Only listing the interfaces and opening the socket therefore need to
            // happen inside; the guard ends with this block and the rest runs outside.
            auto inside = ns.enter();
            for (auto& candidate : NXX86NetworkLinkManager::enumerateInterfacesPlatformPosix()) {
                for (const std::string& name : interfaces) {
                    if (candidate.interfaceName() == name) links_.push_back(candidate);
                }
            }
            socket_.open(SIGNET_UDP_PORT);
        }
        // Each name must match one interface: three names with two matches throws. This happens
        // before the tick thread starts, so no running thread is left behind by the failed
        // constructor.
        if (links_.size() != interfaces.size()) throw std::runtime_error("harness links missing");
        dispatcher_ = std::make_unique<Dispatcher>(&socket_);
        ManagerConfig config = manager_config();
        manager_ = std::make_unique<Manager>(config, NXSystemTimeInterface::current(), &socket_);
        for (auto& link : links_) manager_->subscribeDefaultGroups(&link);
        receiver_ = std::make_unique<ManagerReceiver>(*manager_, std::move(keySets), dispatcher_.get(),
                                                      std::make_shared<ManagerInbox>(NXSystemTimeInterface::current()));
        bridge_ = std::make_unique<UnifiedDeviceHelper>(&devices_);
        // Beacon records of this TUID leave the store before the discovered record goes in, so a
        // node that was seen keyless and now answers is not kept in both forms. The callbacks take
        // no lock themselves and rely on running in the tick's locked section.
        receiver_->setDiscoveryCallback([this](const DiscoveryUpdate& u) {
            state_.updates.push_back(u);
            bridge_->removeBeaconObservations(u.node.tuid);
            bridge_->applyDiscoveryUpdate(u);
        });
        manager_->setObservationCallback([this](const ObservedDevice& o) {
            state_.observations.push_back(o);
            bridge_->applyObservation(o);
        });
        // Observations leave the manager in two ways: evicted, reported here, or expired by the
        // tick below. Both must also remove them from the device store, or it would show devices
        // that the manager has dropped.
        manager_->setObservationEvictedCallback([this](const ObservedDevice& o) { bridge_->removeObservation(o); });
        manager_->setRdmTodCallback([this](const RdmTodUpdate& u) { state_.tods.push_back(u); });
        manager_->setRdmResponseCallback([this](const RdmResponseUpdate& u) { state_.responses.push_back(u); });
        manager_->setSetReplyCallback([this](const DiscoveredNode& n, std::uint16_t id, std::span<const ParsedTlv>) { state_.setReplies.push_back({n, id}); });
        manager_->setSecurityEventCallback(
            [this](std::uint16_t e, IPv4, const std::string&) { state_.securityEvents.push_back(e); });
        // Binding follows the callbacks, so the first packet already finds all of them in place.
        receiver_->bind();
        // The owner's tick: drain the inbox and expire beacon observations, under the one lock.
        tick_ = std::thread([this] {
            while (!stop_) {
                {
                    // The inner block releases the lock before the sleep. Holding it through the
                    // 10 ms would leave `with` and `waitUntil` hardly any chance to get in.
                    const std::lock_guard lock(mutex_);
                    receiver_->drain();
                    // An observation last refreshed at 12 s goes at about 42 s, on the first tick
                    // that finds it too old.
                    for (const ObservedDevice& gone : manager_->expireBeaconObservations(manager_->now(), kBeaconMaxAgeUs))
                        bridge_->removeObservation(gone);
                }
                std::this_thread::sleep_for(10ms);  // the tick's period, not a wait for an event
            }
        });
    }
    // The thread is joined first because it uses the receiver, manager and bridge. The socket is
    // closed before the receiver goes. The other members follow in reverse order of declaration,
    // so the manager is destroyed before the dispatcher and the socket.
    ~ManagerHarness() {
        stop_ = true;
        tick_.join();
        socket_.close();
        receiver_.reset();
        bridge_.reset();
    }

    // Runs `fn` under the harness lock (builders, tables, the device store).
    template <typename F>
    auto with(F fn) {
        // The mutex is not recursive: calling `with` or `waitUntil` from inside `fn` would
        // deadlock. The `auto` return type yields a copy, made while the lock is still held, so a
        // built packet can be used after it is released.
        const std::lock_guard lock(mutex_);
        return fn(*manager_, state_, devices_);
    }
    // Takes the lock anew for each check, every 20 ms, so the tick can drain between two checks.
    // The condition runs on the calling thread.
    bool waitUntil(const std::function<bool(Manager&, HarnessState&, UnifiedDeviceManager&)>& condition,
                   std::chrono::milliseconds timeout = kWait) {
        return korvtest::waitFor([&] { return with(condition); }, timeout, 20ms);
    }
    // To the group of the packet's URI class, on the link of `linkIndex`.
    bool send(const std::optional<BuiltPacket>& packet, std::size_t linkIndex) {
        // An empty packet means the builder refused. Returning false lets one assertion at the
        // call site cover both a failed build and a failed send.
        if (!packet) return false;
        const auto group = multicast_ip_for_uri(packet->uri);
        return group && socket_.sendPacketWithMulticastTtl(*group, SIGNET_UDP_PORT, packet->datagram, 4, &links_[linkIndex]);
    }
    // Needs at least one key set; the first one signs the polls.
    Key32 globalKey() const { return keySets_[0].managerGlobalKey.array(); }

private:
    std::vector<DiscoveryKeySet> keySets_;
    // The manager is given pointers to these elements, so the vector must not change after the
    // constructor has filled it.
    std::vector<NXX86NetworkLink> links_;
    BoostUdpSocket socket_;
    std::unique_ptr<Dispatcher> dispatcher_;
    std::unique_ptr<Manager> manager_;
    std::unique_ptr<ManagerReceiver> receiver_;
    UnifiedDeviceManager devices_{1000};
    std::unique_ptr<UnifiedDeviceHelper> bridge_;
    HarnessState state_;
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    // Must be joined before destruction: destroying a std::thread that is still joinable
    // terminates the program.
    std::thread tick_;
};

// Gives null for a null device, for one without a Sig-Net record and for a record of another type,
// so visitors can test the result alone. The pointer leads into the device store, so use it only
// under the harness lock.
const DeviceInfo* signet_record(const UnifiedDevice* device) {
    return device ? dynamic_cast<const DeviceInfo*>(device->getDeviceInfo(UnifiedDevice::SIGNET)) : nullptr;
}

class SignetManagerPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = NetTestbed::skipReason(); !reason.empty()) KORV_NEEDS_PEER(reason);
        if (!std::filesystem::exists(kSignetNode)) FAIL() << "signet-node is not built";
        // mkdtemp overwrites the X characters in place, which needs a writable array instead of a
        // string literal. `dir` is set only once the directory exists.
        char pattern[] = "/tmp/signet-manager-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // gtest calls TearDown even when SetUp failed or skipped; `dir` is then still empty and
        // there is nothing to remove.
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    // Returns once the log shows the ready line. On a time-out the test is marked failed but goes
    // on with the process it has. The state directory is named after the TUID, so nodes do not
    // share stored values, and without a passphrase option in `extra` the node runs keyless.
    Process startNode(const NetNamespace& ns, const std::string& interfaceName, const std::string& tuid,
                      const std::vector<std::string>& extra, const std::string& log) {
        std::vector<std::string> argv = {kSignetNode, "--interface", interfaceName, "--tuid", tuid, "--universes", "7",
                                         "--state-dir", dir + "/" + tuid};
        argv.insert(argv.end(), extra.begin(), extra.end());
        Process node = ns.spawn(argv, "", {}, log);
        EXPECT_TRUE(korvtest::waitFor([&] { return readText(log).find("signet-node ready") != std::string::npos; }, kWait,
                                      20ms))
            << readText(log);
        return node;
    }
    std::string writeFile(const std::string& name, const std::string& text) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is handed to a node.
        std::ofstream(dir + "/" + name) << text << "\n";
        return dir + "/" + name;
    }
    std::string dir;
};

TEST_F(SignetManagerPeer, DiscoversQueriesSetsAndRoutesRdmOfARealNode) {
    NetTestbed bed;
    auto& hub = bed.addNamespace("smh");
    auto& nsA = bed.addNamespace("sma");
    auto& nsB = bed.addNamespace("smb");
    auto& nsC = bed.addNamespace("smc");
    const auto vethA = bed.connect(hub, nsA, 81);
    const auto vethB = bed.connect(hub, nsB, 82);
    const auto vethC = bed.connect(hub, nsC, 83);
    // The node sits at the B end of the pair, so node A's address is `addressB`. `vethA.addressA`
    // is the harness's own end, used as the source filter for tshark at the end.
    const IPv4 addressA = *IPv4::tryParse(vethA.addressB);

    const std::string capture = dir + "/manager.pcapng";
    // Started before the harness, so its first packets are recorded too. Only the link to node A
    // is captured.
    Process dumpcap = korvtest::startCapture(hub, vethA.interfaceA, capture, dir + "/dumpcap.log");
    ManagerHarness harness(hub, {vethA.interfaceA, vethB.interfaceA, vethC.interfaceA}, {key_set("default", "Default")});

    const std::string passphrase = writeFile("passphrase", "SigNetT3stVector1!");
    const std::string otherPassphrase = writeFile("other-passphrase", "An0ther-Passphrase!x");
    const std::string logA = dir + "/a.log", logB = dir + "/b.log", logC = dir + "/c.log";
    Process nodeA = startNode(nsA, vethA.interfaceB, "7FF7A1B2C3D4",
                              {"--passphrase-file", passphrase, "--rdm-responders", "250"}, logA);
    // Taken after the ready line, so it is never earlier than the node's real start. Waiting 2.2 s
    // from here outlasts the node's 2 s guard by at least 0.2 s.
    const auto startedA = std::chrono::steady_clock::now();
    Process nodeB = startNode(nsB, vethB.interfaceB, "7FF7B0000002", {"--passphrase-file", otherPassphrase}, logB);
    Process nodeC = startNode(nsC, vethC.interfaceB, "7FF7C0000003", {}, logC);
    // NODE_TUID has to equal the text given to node A above.
    const Tuid tuidA = NODE_TUID, tuidB = hex_array<6>("7FF7B0000002"), tuidC = hex_array<6>("7FF7C0000003");

    // The keyless node's beacon: an OffboardedBeacon observation with its label.
    EXPECT_TRUE(harness.waitUntil([&](Manager& m, HarnessState&, UnifiedDeviceManager&) {
        for (const auto& o : m.observations())
            if (o.tuid == tuidC && o.reason == ObservationReason::OffboardedBeacon && o.claimedLabel == "signet-node") return true;
        return false;
    })) << readText(logC);

    // A level-2 broadcast poll on every link, signed with the passphrase's manager-global key.
    for (std::size_t link = 0; link < 3; ++link) {
        // The packet is built under the lock and sent after its release. A multicast datagram
        // leaves by one link only, hence one send for each.
        ASSERT_TRUE(harness.send(harness.with([&](Manager& m, auto&, auto&) {
            return m.buildBroadcastPollPacket(harness.globalKey(), QueryLevel::Full, 0xFFFF, 1);
        }), link));
    }
    // A record may be only partly filled at first, so this waits for root values (network,
    // supported TIDs) and endpoint values (label, flow control) together.
    ASSERT_TRUE(harness.waitUntil([&](Manager& m, HarnessState&, UnifiedDeviceManager&) {
        const auto n = m.findDiscoveredNode(tuidA);
        return n && n->endpoint == 1 && !n->endpointLabel.empty() && n->hasRdmFlowControl && n->hasNetwork &&
               !n->supportedTids.empty();
    })) << readText(logA);
    // The node with another passphrase reports the failed HMAC in its turn: behind its announce when that
    // still waits, so it may come after node A's replies.
    EXPECT_TRUE(harness.waitUntil([&](Manager&, HarnessState& s, UnifiedDeviceManager& devices) {
        bool observed = false;
        devices.visitDevices([&](const UnifiedDevice& d) {
            const DeviceInfo* r = signet_record(&d);
            if (r && r->tuid == tuidB) observed = true;
            return true;
        });
        return observed && std::find(s.securityEvents.begin(), s.securityEvents.end(), SECURITY_EVENT_HMAC_FAILURE) !=
                               s.securityEvents.end();
    })) << readText(logB);
    harness.with([&](Manager& m, HarnessState& s, UnifiedDeviceManager& devices) {
        // Only node A authenticates. The other two nodes appear as observations, not in the node
        // table.
        EXPECT_EQ(m.nodeTable().nodes().size(), 1u);
        const DiscoveredNode n = *m.findDiscoveredNode(tuidA);
        EXPECT_EQ(n.deviceLabel, "signet-node");
        EXPECT_EQ(n.modelName, "signet-node");
        EXPECT_EQ(n.firmwareVersionText, "korvset 0.1");
        EXPECT_EQ(n.protocolVersion, 1);
        EXPECT_EQ(n.roleCapability & ROLE_NODE, ROLE_NODE);
        EXPECT_EQ(n.universe, 7);
        EXPECT_EQ(n.endpointLabel, "Output 1");
        EXPECT_EQ(n.endpointMaxMergeSources, NODE_MAX_MERGE_SOURCES);  // the six-byte capability
        EXPECT_TRUE(n.hasDirection);
        EXPECT_EQ(n.rdmFifoCapacity, 4);
        // No RDM command has been sent yet, so all four places in the queue are free.
        EXPECT_EQ(n.rdmFifoAvailable, 4);
        EXPECT_EQ(n.network.ipv4CurrentAddress, addressA);
        EXPECT_EQ(n.sourceIp, addressA);

        UnifiedDevice* device = devices.findDeviceByIp(addressA);
        // Inside a lambda an ASSERT leaves only the lambda. It keeps the null pointer from being
        // used below, but the test itself carries on.
        ASSERT_TRUE(device);
        ASSERT_TRUE(device->getPortInformation(1));
        EXPECT_EQ(device->getPortInformation(1)->getName(), "Output 1");
        const DeviceInfo* info = signet_record(device);
        ASSERT_TRUE(info);
        EXPECT_TRUE(info->authenticationVerified);
        EXPECT_EQ(info->keySetName, "Default");

        // The node with another passphrase: security event 1 and an observed device.
        EXPECT_NE(std::find(s.securityEvents.begin(), s.securityEvents.end(), SECURITY_EVENT_HMAC_FAILURE),
                  s.securityEvents.end());
        bool observedB = false;
        devices.visitDevices([&](const UnifiedDevice& d) {
            const DeviceInfo* r = signet_record(&d);
            if (r && r->tuid == tuidB) {
                observedB = true;
                EXPECT_TRUE(r->observedOnly);
                EXPECT_FALSE(r->authenticationVerified);
                EXPECT_EQ(r->lastRejectReason, RejectReason::InvalidHmac);
            }
            return true;
        });
        EXPECT_TRUE(observedB);
    });

    // Query and SET of the label with the manager-local key, once the node's start-up guard is over.
    std::this_thread::sleep_until(startedA + 2200ms);  // the node refuses SETs for 2 s after it came up
    // Derived from node A's TUID, so this key signs commands for that node only.
    const Key32 local = role_key(KeyRole::ManagerLocal, &tuidA);
    const std::vector<std::uint16_t> labelTid{TID_RT_DEVICE_LABEL};
    ASSERT_TRUE(harness.send(harness.with([&](Manager& m, auto&, auto&) {
        return m.buildManagerQueryPacket(local, tuidA, 0, labelTid, 40);
    }), 0));
    const std::vector<ManagerCommandTlv> set{set_label("Desk")};
    ASSERT_TRUE(harness.send(harness.with([&](Manager& m, auto&, auto&) {
        return m.buildManagerSetPacket(local, "local", tuidA, 0, set, UnauthenticatedLevelProtocolConfirmation::NotConfirmed, 41);
    }), 0));
    ASSERT_TRUE(harness.waitUntil([](Manager&, HarnessState& s, UnifiedDeviceManager&) { return !s.setReplies.empty(); }))
        << readText(logA);
    harness.with([&](Manager& m, HarnessState& s, UnifiedDeviceManager&) {
        // The query before it had id 40, so 41 shows that the query's reply was not taken for a
        // SET reply.
        EXPECT_EQ(s.setReplies[0].second, 41);
        EXPECT_TRUE(s.setReplies[0].first.hasChangeCount);
        // The state directory is new, and this SET is the first change the node accepts.
        EXPECT_EQ(s.setReplies[0].first.changeCount, 1);
        EXPECT_EQ(m.findDiscoveredNode(tuidA)->deviceLabel, "Desk");
    });

    // The TOD (two blocks, in order) and an RDM GET DEVICE_LABEL through the node's gateway.
    ASSERT_TRUE(harness.send(harness.with([&](Manager& m, auto&, auto&) {
        return m.buildRdmTodControlPacket(local, "local", tuidA, 1, 0, 42);
    }), 0));
    ASSERT_TRUE(harness.waitUntil([](Manager&, HarnessState& s, UnifiedDeviceManager&) { return !s.tods.empty(); }))
        << readText(logA);
    // An RDM frame of 24 bytes plus a two-byte checksum. The length byte, 24, counts from the
    // start code and leaves out the checksum. The destination UID fills bytes 3 to 8, the source
    // UID bytes 9 to 14, the command class byte 20 and the parameter id bytes 21 and 22; the zero
    // in byte 23 means no parameter data.
    std::vector<std::uint8_t> get(26, 0);
    get[0] = 0xCC, get[1] = 0x01, get[2] = 24;
    const std::uint8_t destination[] = {0x7F, 0xF7, 0x53, 0, 0, 1}, source[] = {0x7F, 0xF7, 0, 0, 0, 1};
    std::copy(std::begin(destination), std::end(destination), get.begin() + 3);
    std::copy(std::begin(source), std::end(source), get.begin() + 9);
    get[16] = 1, get[20] = 0x20, get[21] = 0x00, get[22] = 0x82;  // GET DEVICE_LABEL
    std::uint16_t sum = 0;
    // Adds up the 24 bytes before the checksum, modulo 65536. Here the sum is 1225, or 0x04C9, so
    // byte 24 becomes 0x04 and byte 25 becomes 0xC9, high byte first.
    for (std::size_t i = 0; i < 24; ++i) sum = static_cast<std::uint16_t>(sum + get[i]);
    get[24] = std::uint8_t(sum >> 8), get[25] = std::uint8_t(sum);
    ASSERT_TRUE(harness.send(harness.with([&](Manager& m, auto&, auto&) {
        return m.buildRdmCommandPacket(local, "local", tuidA, 1, get, 43);
    }), 0));
    ASSERT_TRUE(harness.waitUntil([](Manager&, HarnessState& s, UnifiedDeviceManager&) { return !s.responses.empty(); }))
        << readText(logA);
    harness.with([&](Manager&, HarnessState& s, UnifiedDeviceManager&) {
        // Both blocks arrive as one update holding the complete list, from responder 1 to
        // responder 250.
        ASSERT_EQ(s.tods.size(), 1u);
        EXPECT_EQ(s.tods[0].uids.size(), 250u);
        EXPECT_EQ(s.tods[0].uids.front(), (RdmUidBytes{0x7F, 0xF7, 0x53, 0, 0, 1}));
        EXPECT_EQ(s.tods[0].uids.back(), (RdmUidBytes{0x7F, 0xF7, 0x53, 0, 0, 250}));
        const RdmResponseUpdate& r = s.responses[0];
        EXPECT_EQ(r.messageId, 43);
        ASSERT_EQ(r.responses.size(), 1u);
        EXPECT_EQ(r.responses[0][20], 0x21);  // GET_COMMAND_RESPONSE
        EXPECT_TRUE(r.rdmFifoCapacity.has_value());
    });
    // An offboard aimed at the node of another key set: refused there, but a manager packet kind for tshark.
    ASSERT_TRUE(harness.send(harness.with([&](Manager& m, auto&, auto&) {
        return m.buildOffboardPacket(local, "local", tuidB, 44);
    }), 0));

    // The keyless node stops: its observation expires 30 s after its last beacon.
    nodeC.terminate();
    // The time-out is 30 s + 15 s = 45 s, because the default 15 s would end before the
    // observation can expire.
    EXPECT_TRUE(harness.waitUntil(
        [&](Manager& m, HarnessState&, UnifiedDeviceManager&) {
            return std::none_of(m.observations().begin(), m.observations().end(),
                                [&](const ObservedDevice& o) { return o.tuid == tuidC; });
        },
        std::chrono::milliseconds(kBeaconMaxAgeUs / 1000) + kWait));

    nodeA.terminate();
    nodeB.terminate();
    // Read after the nodes were told to stop, since a leak report is written only when a process
    // exits.
    for (const std::string& log : {logA, logB, logC})
        EXPECT_EQ(readText(log).find("Sanitizer"), std::string::npos) << readText(log);

    // The capture must be finished before tshark reads the file. Whether tshark is installed is
    // checked only now, so the checks above run without it.
    korvtest::stopCapture(dumpcap, capture);
    if (const std::string reason = korvtest::missingProgram({"tshark"}); !reason.empty()) KORV_NEEDS_PEER(reason);
    // Empty output means no bad frame. A tshark that failed would print nothing either, but then
    // the URI check below finds nothing and fails.
    const auto errors = runCommand({"sh", "-c", "tshark -r '" + capture +
                                                    "' -d udp.port==5683,coap -Y '_ws.malformed || "
                                                    "_ws.expert.severity >= error' -T fields -e frame.number 2>/dev/null"});
    EXPECT_EQ(errors.output, "") << "malformed or erroneous frames";
    const auto uris = runCommand({"sh", "-c", "tshark -r '" + capture + "' -d udp.port==5683,coap -Y 'ip.src == " +
                                                  vethA.addressA +
                                                  "' -T fields -e coap.opt.uri_path_recon 2>/dev/null | sort -u"});
    // The last part of a manager URI is the endpoint: the query and SET went to 0, the TOD request
    // and RDM command to 1, and the offboard to node B's 0.
    for (const std::string uri : {"/sig-net/v1/local/poll", "/sig-net/v1/local/manager/7FF7A1B2C3D4/0",
                                  "/sig-net/v1/local/manager/7FF7A1B2C3D4/1", "/sig-net/v1/local/manager/7FF7B0000002/0"})
        EXPECT_NE(uris.output.find(uri), std::string::npos) << uri << " in:\n" << uris.output;
}

}  // namespace
}  // namespace signet::test
