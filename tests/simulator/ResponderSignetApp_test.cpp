// The simulated device's Sig-Net node in its hosted form: start-up (key migration, session, saved
// settings, open and offboarded modes) and the node's hooks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "HostedDeviceSupport.h"
#include "SimulatorTestSupport.h"
#include "foundation/CapturedLog.h"
#include "foundation/HexDigit.h"
#include "signet/Datagram.h"
#include "signet/KeyDerivation.h"
#include "signet/ManagerPackets.h"
#include "signet/Uri.h"
#include "signet/NodeReceiver.h"
#include "signet/NodeService.h"
#include "simulator/KaldorCompatibility.h"
#include "simulator/ResponderArtNetDeviceInfoManager.h"
#include "simulator/ResponderIntegrationFiles.h"
#include "support/FilesAndWaits.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// 64 hex digits, so 32 bytes. The tests parse the same text to derive their own copies of the
// device's keys.
constexpr const char* kK0 = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// Builds configurations for a Sig-Net device that runs against fake sockets and a fake clock.
// Within one test the paths stay the same, so a second start finds the session and credential
// files the first one left.
class SignetDevice : public simtest::HostedDeviceTest {
protected:
    // The default document with Sig-Net on, written to dir/device.json and loaded from there.
    ResponderConfig signetConfig(const std::function<void(json&)>& edit = {}) {
        json document = json::parse(responder::defaultConfigDocument());
        document["web"]["enabled"] = false;
        document["protocols"]["signet"] = {{"enabled", true}, {"security_mode", "secure"}};
        document["device"]["signet"]["k0_hex"] = kK0;
        document["device"]["signet"]["device_label"] = "Sig Node";
        // Runs last, so a test can override or erase anything set above, and before the file is
        // written, so file and loaded configuration agree.
        if (edit) edit(document);
        configPath = (dir / "device.json").string();
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the device works on it. Each call overwrites the file and puts the K0 back unless edit
        // erases it.
        std::ofstream(configPath) << document.dump(2);
        std::ostringstream errors;
        auto config = ResponderConfig::loadFromJson(document, configPath, errors);
        EXPECT_TRUE(config) << errors.str();
        return *config;
    }
    std::string sessionPath() const { return configPath + ".signet-session"; }
    std::string credentialPath() const { return configPath + ".signet-credentials"; }
    // The reference is good only while app lives. After app.reset() and a new start it has to be
    // fetched again.
    signet::NodeReceiver& receiver() { return *app->signetReceiver(); }

    std::string configPath;
};

// Gives the permission bits without the file type. A failed stat gives 0, so a check against 0700
// or 0600 also proves that the path exists.
unsigned modeBits(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 0777 : 0;
}

TEST_F(SignetDevice, FirstStartMigratesTheKeysAndEveryStartRunsANewSession) {
    // Capturing begins before the start, so the lines written during key migration are searched
    // too.
    CapturedLog log;
    start(signetConfig());
    ASSERT_NE(app->signetReceiver(), nullptr);
    EXPECT_EQ(receiver().config.securityMode, signet::SecurityMode::Secure);
    EXPECT_EQ(receiver().config.sessionId, 1u);
    EXPECT_EQ(modeBits(credentialPath()), 0700u);
    EXPECT_EQ(modeBits(credentialPath() + "/master.key"), 0600u);
    EXPECT_EQ(fs::file_size(credentialPath() + "/master.key"), 32u);
    const std::string credential = korvtest::readText(credentialPath() + "/operational-keys.credential");
    EXPECT_EQ(credential.size(), 164u);
    EXPECT_EQ(credential.substr(0, 8), "KRSIG001");
    EXPECT_EQ(korvtest::readText(sessionPath()), "{\n  \"session_id\": 1\n}\n");
    const std::string configText = korvtest::readText(configPath);
    // The K0 has to leave both places: the file on disk here and the running configuration in the
    // next check.
    EXPECT_EQ(configText.find("k0_hex"), std::string::npos);
    EXPECT_TRUE(app->config().signet.k0_hex.empty());

    // No log line holds the K0 or a key derived from it.
    signet::Key32 k0{};
    ASSERT_TRUE(ResponderIntegrationFiles::parseHexBytes(kK0, k0));
    // The K0 is searched for as the configuration spells it and as hexText prints it; the derived
    // keys are added below in both forms hexText offers.
    std::vector<std::string> secrets = {kK0, hexText(k0)};
    for (const auto role : {signet::KeyRole::ManagerGlobal, signet::KeyRole::Sender, signet::KeyRole::Citizen}) {
        signet::Key32 key{};
        ASSERT_TRUE(signet::derive_role_key(k0, role, key));
        secrets.push_back(hexText(key));
        secrets.push_back(hexText(key, true));
    }
    for (const std::string& line : log.lines())
        for (const std::string& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;

    // A restart loads the stored keys and runs session 2.
    app.reset();
    // Without k0_hex the stored credential is the only source of keys, so Secure mode after this
    // start shows that it was read back.
    start(signetConfig([](json& d) { d["device"]["signet"].erase("k0_hex"); }));
    EXPECT_EQ(receiver().config.sessionId, 2u);
    EXPECT_EQ(receiver().config.securityMode, signet::SecurityMode::Secure);
}

// Calls the receiver's hooks directly instead of sending datagrams. Offboarding comes last because
// it deletes the credential and leaves the node in another mode for the restart.
TEST_F(SignetDevice, HooksKeepSettingsRefuseIpv6ChangesAndAnswerRdm) {
    start(signetConfig());
    signet::NodeReceiver& r = receiver();

    // Configuration persistence, then a restart takes the label back.
    signet::NodeRootData root = r.root;
    // Only this copy changes. The new label reaches the device through the persist hook.
    root.deviceLabel = "Renamed Node";
    ASSERT_TRUE(r.persistConfiguration(r.config, root, r.endpointData));
    // Read back with the file loader, so the check covers what is on disk and not what the node
    // holds in memory.
    EXPECT_EQ(ResponderIntegrationFiles::loadSignetConfiguration(sessionPath())->deviceLabel, "Renamed Node");

    // The network query accepts IPv4 changes only.
    signet::NodeNetworkData wanted = *r.root.network;
    // The other fields keep the link's current values, so the address is the single difference and
    // the request is acceptable.
    wanted.ipv4Address = IPv4::fromOctets(10, 0, 0, 77);
    EXPECT_TRUE(r.validateNetworkConfiguration(wanted));
    struct Case {
        const char* name;
        void (*change)(signet::NodeNetworkData&);
    };
    const Case refused[] = {
        {"IPv6 gateway", [](signet::NodeNetworkData& n) { n.ipv6Gateway[15] = 1; }},
        {"DHCP", [](signet::NodeNetworkData& n) { n.ipv4Mode = 1; }},
        {"zero address", [](signet::NodeNetworkData& n) { n.ipv4Address = IPv4{}; }},
        {"holes in the mask", [](signet::NodeNetworkData& n) { n.ipv4Netmask = IPv4::fromOctets(255, 0, 255, 0); }},
        {"another MAC", [](signet::NodeNetworkData& n) { n.macAddress[0] ^= 1; }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // A fresh copy per case; otherwise the changes would pile up and an earlier one could
        // cause the refusal.
        signet::NodeNetworkData bad = wanted;
        c.change(bad);
        EXPECT_FALSE(r.validateNetworkConfiguration(bad));
    }

    // The network SET writes the IP request file and moves the link.
    CapturedLog log;
    ASSERT_TRUE(r.applyNetworkConfiguration(wanted));
    // Address first, then netmask, one per line. The mask was not part of the change and is still
    // written.
    EXPECT_EQ(korvtest::readText((dir / "ip").string()), "10.0.0.77\n255.255.255.0\n");
    EXPECT_EQ(app->selectedLink()->getIpAddress(), IPv4::fromOctets(10, 0, 0, 77));
    EXPECT_TRUE(korvtest::logged(log, "Sig-Net Network SET: wrote requested IP 10.0.0.77"));

    // The TOD of endpoint 1 is the root alone; RDM reaches the root device.
    const auto tod = r.rdmTodProvider(1, false);
    ASSERT_TRUE(tod);
    ASSERT_EQ(tod->size(), 1u);
    const auto rootWire = kRoot.toWire();
    EXPECT_TRUE(std::equal(rootWire.begin(), rootWire.end(), (*tod)[0].begin()));
    // Endpoint 2 has no device list at all, which differs from an empty list. The command hook
    // below treats it the same way and gives no answer.
    EXPECT_FALSE(r.rdmTodProvider(2, false));
    const auto answer = r.rdmCommandHandler(simtest::rdmRequest(kRoot, simtest::kController, 7, 0x20, 0x0082), 1);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)[20], 0x21);
    // Byte 2 of an RDM message is its length without the two checksum bytes, so the whole answer
    // is two bytes longer.
    EXPECT_EQ(answer->size(), std::size_t((*answer)[2]) + 2);
    EXPECT_FALSE(r.rdmCommandHandler(simtest::rdmRequest(kRoot, simtest::kController, 8, 0x20, 0x0082), 2));

    // Offboarding erases the keys and keeps the session.
    ASSERT_TRUE(r.offboardHandler());
    EXPECT_FALSE(fs::exists(credentialPath()));
    // The whole document is compared, so the label saved earlier must be gone, while session id 1
    // stays.
    EXPECT_EQ(json::parse(korvtest::readText(sessionPath())),
              json::parse(R"({"change_count":0,"offboarded":true,"session_id":1})"));
    app.reset();
    // The K0 is left out again, so the start has no key text to migrate and the saved offboarded
    // mark decides the mode.
    start(signetConfig([](json& d) { d["device"]["signet"].erase("k0_hex"); }));
    EXPECT_EQ(receiver().config.securityMode, signet::SecurityMode::Offboarded);
    EXPECT_TRUE(app->signetService()->beaconing());
}

// The node's own datagrams (announce, poll replies): every sent datagram that parses as Sig-Net.
std::vector<signet::ParsedUri> sentSignet(artnettest::FakeSocketFactory& factory) {
    // The list follows the order of the sockets and, within a socket, the order of sending.
    // Datagrams of other protocols drop out at parse_packet.
    std::vector<signet::ParsedUri> uris;
    for (const auto& socket : factory.sockets)
        for (const auto& sent : socket->sent())
            if (const auto packet = signet::parse_packet(sent.data))
                if (const auto uri = signet::parse_uri(packet->uri)) uris.push_back(*uri);
    return uris;
}

// The announcement has to come first: it shows which of the fake sockets belongs to Sig-Net, and
// the poll is then delivered to that one.
TEST_F(SignetDevice, AnnouncesAndAnswersAPollWithItsKeys) {
    start(signetConfig());
    // The fake clock moves by hand, and the tick after it lets the device send what has come due.
    time.advance(std::chrono::milliseconds(1100));
    app->tickOnce();
    const auto announced = sentSignet(factory);
    ASSERT_FALSE(announced.empty());
    EXPECT_EQ(announced.front().uri_class, signet::UriClass::Node);

    // A poll signed with the manager global key of the same K0 reaches the node through its socket.
    signet::Key32 k0{};
    ASSERT_TRUE(ResponderIntegrationFiles::parseHexBytes(kK0, k0));
    signet::Key32 pollKey{};
    // The test derives the key itself from the K0. The node holds only its stored keys, so an
    // answer shows that both sides arrive at the same one.
    ASSERT_TRUE(signet::derive_role_key(k0, signet::KeyRole::ManagerGlobal, pollKey));
    signet::PollRequest poll;
    poll.managerTuid = {0x7F, 0xF7, 0x80, 0, 0, 1};
    // From all zeros to all ones, the range takes in every TUID, so the node is polled whatever
    // its own is.
    poll.tuidLow = {0, 0, 0, 0, 0, 0};
    poll.tuidHigh = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    poll.sessionId = 1;
    poll.sequence = 1;
    poll.messageId = 1;
    const auto packet = signet::build_poll_packet(poll, pollKey);
    ASSERT_TRUE(packet);
    artnettest::FakeUdpSocket* signetSocket = nullptr;
    // There is no early exit, so the last socket that sent a Sig-Net packet wins. Before the
    // announcement this search would find none.
    for (const auto& socket : factory.sockets)
        for (const auto& sent : socket->sent())
            if (signet::parse_packet(sent.data)) signetSocket = socket.get();
    ASSERT_NE(signetSocket, nullptr);
    // Counted right before the delivery, so the announcements already sent are not taken for a
    // reply.
    const std::size_t before = sentSignet(factory).size();
    signetSocket->deliver(packet->datagram, IPv4::fromOctets(10, 0, 0, 5), IPv4::fromOctets(239, 254, 255, 253),
                          app->selectedLink());
    // The reply is looked for after a further step of the clock and a tick, not right after
    // delivery.
    time.advance(std::chrono::milliseconds(1100));
    app->tickOnce();
    const auto after = sentSignet(factory);
    ASSERT_GT(after.size(), before) << "no poll reply";
    EXPECT_EQ(after.back().uri_class, signet::UriClass::Node);
    ASSERT_TRUE(after.back().endpoint_address);
    // The address in the reply must carry the node's own TUID, not the manager's from the poll.
    EXPECT_EQ(after.back().endpoint_address->tuid, receiver().config.tuid);
}

TEST_F(SignetDevice, OpenModeAndStartFailures) {
    start(signetConfig([](json& d) {
        d["protocols"]["signet"]["security_mode"] = "open";
        d["device"]["signet"].erase("k0_hex");
    }));
    EXPECT_EQ(receiver().config.securityMode, signet::SecurityMode::Open);
    EXPECT_EQ(receiver().root.status & 0x08, 0x08u);
    // Open mode needs no keys and leaves neither a session file nor a credential directory behind.
    EXPECT_FALSE(fs::exists(sessionPath()));
    EXPECT_FALSE(fs::exists(credentialPath()));
    app.reset();

    // A tampered credential stops the start with the store's text.
    start(signetConfig());
    app.reset();
    const std::string credentialFile = credentialPath() + "/operational-keys.credential";
    std::string bytes = korvtest::readText(credentialFile);
    // One flipped bit leaves the length and the leading eight bytes alone, so a check of size or
    // header would not notice it.
    bytes[40] = char(bytes[40] ^ 0x10);
    std::ofstream(credentialFile, std::ios::binary) << bytes;
    // The device is built by hand here because the test needs the false from init and the text it
    // writes.
    platform.networkLinkManager = &links;
    platform.networkLink = links.getNetworkLinks().front();
    platform.udpFactory = &factory;
    platform.socketMode = 1;
    platform.clock = &time;
    // No k0_hex, so the damaged credential cannot be replaced from the configuration.
    ResponderApp device(signetConfig([](json& d) { d["device"]["signet"].erase("k0_hex"); }), platform);
    std::ostringstream out;
    EXPECT_FALSE(device.init(out));
    EXPECT_EQ(out.str(), "Sig-Net operational credential is unavailable or failed authentication\n");
}

}  // namespace

// A label a Sig-Net manager sets is a gateway's one name: its page and its Art-Net long name show it
// too. A device without gateway pages keeps its long name.
TEST_F(SignetDevice, AManagersLabelRenamesAGatewayOnEveryFace) {
    struct Case {
        const char* name;
        bool gateway;
        const char* longName;
    };
    // Both passes store the same label and differ only in whether the gateway pages are enabled.
    // The second starts beside the session file of the first, so the new label is already saved
    // there and the long name must still stay.
    for (const Case& c : {Case{"gateway", true, "Renamed Gateway"}, Case{"node", false, "Original Name"}}) {
        SCOPED_TRACE(c.name);
        app.reset();
        start(signetConfig([&](json& d) {
            // Both names start out equal and unlike the new label, so a rename shows on either
            // face.
            d["device"]["names"]["long"] = "Original Name";
            d["device"]["kaldor"]["device_name"] = "Original Name";
            d["protocols"]["kaldor"]["enabled"] = c.gateway;
        }));
        signet::NodeReceiver& r = receiver();
        signet::NodeRootData root = r.root;
        root.deviceLabel = "Renamed Gateway";
        ASSERT_TRUE(r.persistConfiguration(r.config, root, r.endpointData));
        // Held while the device data is read and released at the end of each pass, before the next
        // app.reset() destroys the mutex with its app.
        std::lock_guard lock(app->devicesMutex());
        EXPECT_EQ(app->artNetInfoManager()->getLocalDevice().longNameText(), c.longName);
        // Without the gateway there are no pages to ask for a name.
        if (c.gateway) {
            EXPECT_EQ(app->kaldorPages()->deviceName(), "Renamed Gateway");
        }
    }
}

