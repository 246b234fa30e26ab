// LLRP between network namespaces joined by veth pairs: the two test programs against each other with
// 50 targets, the capture decoded by Wireshark's RDMnet dissector, an address change followed through
// the unified device model, and several responders of one process sharing port 5569.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "LlrpTestSupport.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/NXSystemTimeInterface.h"
#include "llrp/LlrpManager.h"
#include "llrp/LlrpResponderManager.h"
#include "net/BoostUdpSocket.h"
#include "net/NXSocketManager.h"
#include "net/NXX86NetworkLinkManager.h"
#include "net/testbed/NetTestbed.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "support/Capture.h"
#include "support/Eventually.h"
#include "support/FilesAndWaits.h"
#include "support/Peers.h"

using namespace NX::LLRP;
using namespace std::chrono_literals;
using korvtest::NetNamespace;
using korvtest::NetTestbed;
using korvtest::VethLink;

namespace {

// Ends in a slash, so a program name can be appended directly.
const std::string kTools = std::string(KORV_BINARY_DIR) + "/tests/tools/";

std::string makeTempDir() {
    // mkdtemp() overwrites the six X in place, so it needs a writable string and not a literal. On
    // failure the result is an empty string, which SetUp() checks.
    std::string pattern = (std::filesystem::temp_directory_path() / "korv-llrp-XXXXXX").string();
    return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    // getline() yields no empty part after a final separator: "a|b|" would give two parts. The
    // extra one keeps a frame whose last field is empty at its full number of columns. Empty text
    // still gives no parts.
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

// The frames of a capture that Wireshark takes for RDMnet, or finds malformed: one map of field ->
// text (several occurrences joined by ",") per frame.
std::vector<std::map<std::string, std::string>> decode(const std::string& pcap, const std::vector<std::string>& fields) {
    // The heuristic dissector has to be switched on by name, or the datagrams stay plain UDP.
    // Columns are separated by "|" because "," already joins several occurrences of one field, as
    // in the three PDU flags of a frame.
    std::vector<std::string> argv{"tshark", "-r", pcap, "--enable-heuristic", "rdmnet_udp", "-Y", "rdmnet || _ws.malformed",
                                  "-T", "fields", "-E", "separator=|", "-E", "occurrence=a", "-E", "aggregator=,"};
    for (const std::string& field : fields) {
        argv.push_back("-e");
        argv.push_back(field);
    }
    const korvtest::CommandResult result = korvtest::runCommand(argv);
    // An EXPECT and not an ASSERT, because the ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::vector<std::map<std::string, std::string>> frames;
    for (const std::string& line : split(result.output, '\n')) {
        const auto values = split(line, '|');
        if (values.size() != fields.size()) continue;  // tshark's own messages
        std::map<std::string, std::string> frame;
        // tshark prints the columns in the order of the -e options, so the index alone ties a
        // value to its field name.
        for (size_t i = 0; i < fields.size(); ++i) frame[fields[i]] = values[i];
        frames.push_back(std::move(frame));
    }
    return frames;
}

class LlrpNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before anything is created. An empty reason means that the testbed can run here.
        if (const std::string reason = NetTestbed::skipReason(); !reason.empty()) KORV_NEEDS_PEER(reason);
        // A program that was not built is a failure, not a reason to leave the test out.
        if (!std::filesystem::exists(kTools + "llrp-probe")) FAIL() << "llrp-probe is not built";
        bed = std::make_unique<NetTestbed>();
        dir = makeTempDir();
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        // TearDown() also runs when SetUp() stopped early, and then dir is still empty.
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    // Destroyed with the fixture, after the test body's processes and sockets, which live in its
    // namespaces.
    std::unique_ptr<NetTestbed> bed;
    std::string dir;
};

TEST_F(LlrpNetwork, FiftyRespondersAreFoundTheirLabelsReadAndEveryFrameDecodes) {
    NetNamespace& probeSide = bed->addNamespace("probe");
    NetNamespace& targetSide = bed->addNamespace("targets");
    const VethLink veth = bed->connect(probeSide, targetSide, 61);

    const std::string pcap = dir + "/llrp.pcapng";
    // The capture starts before any probe is sent. The check on alternating filters counts from
    // the first probe, so a capture that began one probe late would fail it.
    korvtest::Process capture = korvtest::startCapture(probeSide, veth.interfaceA, pcap, dir + "/dumpcap.log");
    // The program's log file doubles as its ready signal: the wait below polls it for the line
    // written when all sockets are up.
    korvtest::Process responders = targetSide.spawn(
        {kTools + "llrp-responder", "--interface", veth.interfaceB, "--count", "50"}, {}, {}, dir + "/responders.log");
    // 50 sockets opened and joined.
    ASSERT_TRUE(korvtest::waitFor(
        [&] { return korvtest::readText(dir + "/responders.log").find("50 responders on") != std::string::npos; }, 30s))
        << korvtest::readText(dir + "/responders.log");

    const korvtest::CommandResult probe =
        probeSide.exec({kTools + "llrp-probe", "--interface", veth.interfaceA, "--seconds", "4"});
    // The capture is closed before the file is read. Capture and responders are both stopped
    // before the exit code is asserted, so a failed probe run does not skip these steps.
    korvtest::stopCapture(capture, pcap);
    responders.terminate();
    ASSERT_EQ(probe.exitCode, 0) << probe.output;
    // Linux reports twice the size asked for with SO_RCVBUF, so this real socket shows the same
    // figure as a request of 2097152 bytes.
    EXPECT_NE(probe.output.find("receive buffer 4194304 bytes"), std::string::npos) << probe.output;

    // --- What the probe program found
    nlohmann::json found;
    for (const std::string& line : split(probe.output, '\n'))
        if (line.rfind("{\"targets\"", 0) == 0) found = nlohmann::json::parse(line);
    ASSERT_TRUE(found.contains("targets")) << probe.output;
    const auto& targets = found["targets"];
    ASSERT_EQ(targets.size(), 50u) << probe.output;
    std::set<std::string> cids;
    for (size_t i = 0; i < targets.size(); ++i) {
        const auto& target = targets[i];
        char uid[32];
        // The list has to be in UID order: index 0 is 7ff7:00000001 and index 49 is 7ff7:00000032,
        // since 50 is 0x32.
        std::snprintf(uid, sizeof uid, "7ff7:%08zx", i + 1);
        EXPECT_EQ(target["uid"], uid);
        // All targets share one address, so only UID and CID tell them apart.
        EXPECT_EQ(target["ip"], veth.addressB);
        // Checked before the comparison, so that a label that was not read stops the test with the
        // whole entry printed.
        ASSERT_TRUE(target["label"].is_string()) << target.dump();
        EXPECT_EQ(target["label"], "Responder " + std::to_string(i + 1));
        cids.insert(target["cid"].get<std::string>());
    }
    EXPECT_EQ(cids.size(), 50u);

    // --- The same traffic as Wireshark reads it
    const std::vector<std::string> fields = {
        "_ws.malformed", "udp.length", "rdmnet.preamble_size", "rdmnet.postamble_size", "rdmnet.packet_identifier",
        "rdmnet.pdu.flags", "rdmnet.pdu.length", "rdmnet.protocol_id", "rdmnet.cid", "rdmnet.llrp_vector",
        "rdmnet.llrp.destination_cid", "rdmnet.llrp.transaction_number", "rdmnet.llrp.probe_request.pdu.length",
        "rdmnet.llrp.probe_request.lower_uid", "rdmnet.llrp.probe_request.upper_uid",
        "rdmnet.llrp.probe_request.filter_client_tcp_inactive", "rdmnet.llrp.probe_request.filter_brokers_only",
        "rdmnet.llrp.probe_reply.uid", "rdmnet.llrp.probe_reply.component_type", "rdmnet.llrp.rdm_command.start_code",
        "rdm.cc", "rdm.pid", "rdm.pd.device_label", "rdm.checksum.status", "ip.dst"};
    const auto frames = decode(pcap, fields);
    ASSERT_FALSE(frames.empty());

    std::string probeCid;
    std::vector<std::string> filters;
    std::set<std::string> replyUids, labels;
    size_t requests = 0, responses = 0;
    for (const auto& f : frames) {
        const std::string what = "frame with vector " + f.at("rdmnet.llrp_vector");
        // decode() lets malformed frames through its filter on purpose, so that they fail here and
        // do not vanish from the result.
        EXPECT_TRUE(f.at("_ws.malformed").empty()) << what;
        // The UDP length includes the 8 bytes of the UDP header.
        const size_t datagram = std::stoul(f.at("udp.length")) - 8;
        EXPECT_EQ(f.at("rdmnet.preamble_size"), "16");
        EXPECT_EQ(f.at("rdmnet.postamble_size"), "0");
        EXPECT_EQ(f.at("rdmnet.packet_identifier"), "ASC-E1.17");
        // One value for each of the three nested PDUs: root layer, LLRP layer and the probe or RDM
        // command inside.
        EXPECT_EQ(f.at("rdmnet.pdu.flags"), "0xf0,0xf0,0xf0") << what;
        EXPECT_EQ(f.at("rdmnet.protocol_id"), "10");
        // The root PDU starts after the 16-byte preamble and the LLRP PDU 23 bytes later, at 39;
        // each length runs to the end of the datagram. A probe request of 84 bytes gives "68,45".
        EXPECT_EQ(f.at("rdmnet.pdu.length"), std::to_string(datagram - 16) + "," + std::to_string(datagram - 39)) << what;
        // The innermost PDU starts at byte 66, so the 84-byte request gives 18. The dissector
        // fills this field for replies and RDM commands too, despite its name, so it is checked in
        // every frame.
        EXPECT_EQ(f.at("rdmnet.llrp.probe_request.pdu.length"), std::to_string(datagram - 66)) << what;

        const std::string vector = f.at("rdmnet.llrp_vector");
        // The vector tells the three messages apart: 1 is a probe request, 2 a probe reply and 3
        // an RDM command.
        if (vector == "1") {
            EXPECT_EQ(datagram, 84u);
            EXPECT_EQ(f.at("ip.dst"), "239.255.250.133");
            EXPECT_EQ(f.at("rdmnet.llrp.destination_cid"), "fbad822c-bd0c-4d4c-bdc8-7eabebc85aff");
            EXPECT_EQ(f.at("rdmnet.llrp.probe_request.lower_uid"), "00 00 00 00 00 00");
            EXPECT_EQ(f.at("rdmnet.llrp.probe_request.upper_uid"), "ff ff ff ff ff ff");
            EXPECT_EQ(f.at("rdmnet.llrp.probe_request.filter_brokers_only"), "0");
            filters.push_back(f.at("rdmnet.llrp.probe_request.filter_client_tcp_inactive"));
            // The first probe fixes the CID that every other frame is compared with, so a probe
            // has to come before the first reply in the capture.
            if (probeCid.empty()) probeCid = f.at("rdmnet.cid");
            EXPECT_EQ(f.at("rdmnet.cid"), probeCid);
        } else if (vector == "2") {
            EXPECT_EQ(datagram, 83u);
            EXPECT_EQ(f.at("ip.dst"), "239.255.250.134");
            EXPECT_EQ(f.at("rdmnet.llrp.destination_cid"), probeCid);
            EXPECT_EQ(f.at("rdmnet.llrp.probe_reply.component_type"), "255");
            // A set, because a target may answer more than one probe.
            replyUids.insert(f.at("rdmnet.llrp.probe_reply.uid"));
        } else if (vector == "3") {
            // 204 is 0xCC, the RDM start code. It travels as the vector of the innermost PDU and
            // is not part of the RDM bytes after it.
            EXPECT_EQ(f.at("rdmnet.llrp.rdm_command.start_code"), "204");
            EXPECT_EQ(f.at("rdm.checksum.status"), "1") << "bad RDM checksum";
            EXPECT_EQ(f.at("rdm.pid"), "0x0082");
            // Command class 0x20 is a GET and 0x21 its response. Requests and responses use
            // different groups, so the direction decides which address is expected.
            if (f.at("rdm.cc") == "0x20") {
                ++requests;
                // 66 bytes up to the innermost PDU, 3 for its flags and length, 1 for the start
                // code, then 25 bytes of an RDM message without parameter data.
                EXPECT_EQ(datagram, 70u + 25);
                EXPECT_EQ(f.at("ip.dst"), "239.255.250.133");
                EXPECT_EQ(f.at("rdmnet.cid"), probeCid);
            } else {
                ++responses;
                EXPECT_EQ(f.at("rdm.cc"), "0x21");
                EXPECT_EQ(f.at("ip.dst"), "239.255.250.134");
                EXPECT_EQ(f.at("rdmnet.llrp.destination_cid"), probeCid);
                labels.insert(f.at("rdm.pd.device_label"));
            }
        } else {
            ADD_FAILURE() << "unexpected LLRP vector " << vector;
        }
    }
    // Three probes are the least that show the filter going off and coming on again.
    ASSERT_GE(filters.size(), 3u);
    for (size_t i = 0; i < filters.size(); ++i) EXPECT_EQ(filters[i], i % 2 == 0 ? "1" : "0") << "probe " << i;
    EXPECT_EQ(replyUids.size(), 50u);
    // A lower limit, because a request may be repeated; the sets of UIDs and labels have to match
    // exactly.
    EXPECT_GE(requests, 50u);
    EXPECT_GE(responses, 50u);
    EXPECT_EQ(labels.size(), 50u);
}

// An in-process manager in namespace `ns`, ticked by a thread of its own under a tick mutex, with the
// unified device model behind it.
class ManagerSide {
public:
    // Entering comes first, because a socket belongs to the namespace its thread is in when it is
    // opened. The ticker thread inherits the namespace from this one, and the calling test stays
    // in it as long as this object lives.
    explicit ManagerSide(const NetNamespace& ns) : inside_(ns.enter()) {
        // init() joins groups on the links known at that moment, so they are read before it.
        links_.updateNetworkLinks();
        sockets_ = std::make_unique<NXSocketManager>(factory_, 0);
        manager_ = std::make_unique<LlrpManager>(*sockets_, time_, llrp_test::cid(77));
        manager_->localInfo().uid = RdmUid(0x7FF7, 0x00ABCDEF);
        // Short, so that the tests see a new target or address within a second or so.
        manager_->probeIntervalMs = 500;
        // The manager gets the same mutex that the ticker and the reading methods lock, so all of
        // them exclude each other.
        manager_->setTickMutex(&tick_);
        manager_->bridge().setUnifiedDeviceManager(&devices_);
        manager_->bridge().setOnDeviceIpChanged([this](const UUIDv4&, const std::string& oldIp, const std::string& newIp) {
            // The callback can run inside tick() while tick_ is held. The list has a mutex of its
            // own, so changes() does not have to wait for a tick.
            std::lock_guard lock(changesMutex_);
            changes_.emplace_back(oldIp, newIp);
        });
        devices_.registerProtocolManager(manager_.get());
        manager_->init();
        // Started last: from here on the manager, the links and the device model are used by two
        // threads.
        ticker_ = std::thread([this] {
            while (!stop_.load()) {
                {
                    // The link update and the tick share one lock, so a reader never sees the
                    // links renewed but the manager not yet ticked.
                    std::lock_guard lock(tick_);
                    links_.updateNetworkLinks();
                    manager_->tick();
                }
                // Sleeps outside the lock; otherwise the readers would hardly get a turn.
                std::this_thread::sleep_for(50ms);
            }
        });
    }
    ~ManagerSide() {
        stop_ = true;
        // The thread uses the manager and the links, so it has to end before either goes. The
        // manager is then destroyed before the sockets it was built on.
        ticker_.join();
        manager_.reset();
        sockets_.reset();
    }

    // The address of the unified device of `uid`, read under the tick mutex; 0 when there is none.
    IPv4 addressOf(const RdmUid& uid) {
        std::lock_guard lock(tick_);
        const UnifiedDevice* device = devices_.findDeviceByRdmUid(uid);
        // The device belongs to the model and may change once the lock is released, so only its
        // address is handed out, by value. A device known without LLRP counts as not found.
        return device && device->supportsProtocol(UnifiedDevice::LLRP) ? device->getId().getIp() : IPv4{};
    }
    size_t targetCount() {
        std::lock_guard lock(tick_);
        return manager_->deviceManager().getRemoteDevices().size();
    }
    std::vector<std::pair<std::string, std::string>> changes() {
        // Returns a copy, so the caller can look at it while the ticker goes on.
        std::lock_guard lock(changesMutex_);
        return changes_;
    }
    LlrpManager& manager() { return *manager_; }
    NXNetworkLinkInterface* link(const std::string& name) {
        for (NXNetworkLinkInterface* link : links_.snapshotNetworkLinks())
            if (link && link->getInterfaceName() == name) return link;
        return nullptr;
    }

private:
    // Declared first and so destroyed last: the namespace is left only after sockets and links are
    // gone.
    NetNamespace::Scope inside_;
    NXConcreteSystemTime time_;
    NXX86NetworkLinkManager links_;
    BoostUdpFactory factory_;
    std::unique_ptr<NXSocketManager> sockets_;
    TickMutex tick_;
    UnifiedDeviceManager devices_{1000};
    std::unique_ptr<LlrpManager> manager_;
    std::mutex changesMutex_;
    std::vector<std::pair<std::string, std::string>> changes_;
    std::atomic<bool> stop_{false};
    std::thread ticker_;
};

TEST_F(LlrpNetwork, AnAddressChangeOfAResponderReachesTheCallback) {
    NetNamespace& managerSide = bed->addNamespace("mgr");
    NetNamespace& targetSide = bed->addNamespace("dev");
    // 62 is the third octet of the link's subnet, so the address chosen below must begin with
    // 10.201.62.
    const VethLink veth = bed->connect(managerSide, targetSide, 62);
    korvtest::Process responder = targetSide.spawn(
        {kTools + "llrp-responder", "--interface", veth.interfaceB, "--count", "1", "--base-id", "4096"}, {}, {},
        dir + "/responder.log");
    // 4096 is the base id given to the responder program, which runs a single target with it.
    const RdmUid uid(0x7FF7, 4096);
    ManagerSide side(managerSide);
    ASSERT_TRUE(korvtest::eventually([&] { return side.addressOf(uid) == llrp_test::ip(veth.addressB.c_str()); }, 10s, 50ms));

    // Same subnet; the old address goes first, so that the new one is the interface's primary address.
    const std::string moved = "10.201.62.9";
    ASSERT_EQ(targetSide.ip({"addr", "del", veth.addressB + "/24", "dev", veth.interfaceB}).exitCode, 0);
    ASSERT_EQ(targetSide.ip({"addr", "add", moved + "/24", "brd", "+", "dev", veth.interfaceB}).exitCode, 0);
    // Linux drops an interface's routes together with its last IPv4 address, so the multicast
    // route is set again.
    targetSide.ip({"route", "replace", "224.0.0.0/4", "dev", veth.interfaceB});
    ASSERT_TRUE(korvtest::eventually([&] { return side.addressOf(uid) == llrp_test::ip(moved.c_str()); }, 15s, 50ms))
        << "still at " << side.addressOf(uid).toString();
    const auto changes = side.changes();
    // Exactly one entry: finding the target for the first time is not a change, and the later
    // replies from the new address do not report it again.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0], std::make_pair(veth.addressB, moved));
    // The target is known by its UID, so the new address updates the record and does not add a
    // second one.
    EXPECT_EQ(side.targetCount(), 1u);
}

TEST_F(LlrpNetwork, RespondersOfOneProcessShareThePortAndAnswerForThemselves) {
    NetNamespace& ns = bed->addNamespace("one");
    NetNamespace& peer = bed->addNamespace("peer");
    const VethLink veth = bed->connect(ns, peer, 63);
    ManagerSide side(ns);  // the manager, and below its responders, in one process on one link

    NXConcreteSystemTime time;
    BoostUdpFactory factory;
    struct Device {
        // Initialisation follows the order of declaration: rdm needs store, and responder needs
        // sockets. Each device has its own socket manager, so each opens a socket of its own on
        // the shared port.
        Device(UdpSocketFactory& factory, const NXSystemTimeInterface& time) : store(8), rdm(store, time), sockets(factory, 0), responder(sockets) {}
        RdmDeviceInfoManager store;
        RdmControllerManager rdm;
        NXSocketManager sockets;
        LlrpResponderManager responder;
    };
    std::vector<std::unique_ptr<Device>> devices;
    for (uint32_t i = 1; i <= 3; ++i) {
        auto device = std::make_unique<Device>(factory, time);
        // The UID is set twice, here for the RDM side and below for the probe replies; both have
        // to name the same device.
        device->store.getLocalDevice().uid = RdmUid(0x7FF7, 0x100 + i);
        LlrpLocalDeviceInfo& local = device->responder.getLocalDevice();
        local.uid = RdmUid(0x7FF7, 0x100 + i);
        local.cid = llrp_test::cid(uint8_t(100 + i));
        device->responder.setRdmManager(&device->rdm);
        // All settings are made before init(), which opens the socket.
        device->responder.setResponderEnabled(true);
        device->responder.setFixedLink(side.link(veth.interfaceA));
        device->responder.init();
        ASSERT_TRUE(device->responder.hasSocket()) << "responder " << i << " could not share UDP 5569";
        devices.push_back(std::move(device));
    }
    // The sharing works because every socket sets SO_REUSEADDR: a socket without it cannot bind the port.
    const int plain = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(plain, 0);
    // Zeroed, so the address is INADDR_ANY and the bind asks for the port on every interface.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kLlrpPort);
    EXPECT_NE(::bind(plain, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Read before close(), which could overwrite errno.
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(plain);

    // Three targets at one address: each responder has to receive the probe on its own socket and
    // answer with its own UID.
    ASSERT_TRUE(korvtest::eventually([&] { return side.targetCount() == 3; }, 10s, 50ms)) << side.targetCount();
    for (uint32_t i = 1; i <= 3; ++i)
        EXPECT_EQ(side.addressOf(RdmUid(0x7FF7, 0x100 + i)), llrp_test::ip(veth.addressA.c_str())) << i;
    // The responders hold a link that belongs to side, so they go before it does.
    devices.clear();
}

}  // namespace
