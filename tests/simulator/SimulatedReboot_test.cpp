// A reboot of the simulated device where its host has no scripts to run (the demo venue): the device is
// away on every protocol for its gap on the device's clock, then answers as before.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "HostedDeviceSupport.h"
#include "SimulatorTestSupport.h"
#include "llrp/LlrpConstants.h"
#include "llrp/layers/ProbeRequestLayer.h"
#include "signet/Datagram.h"
#include "signet/KeyDerivation.h"
#include "signet/ManagerPackets.h"
#include "signet/Uri.h"
#include "simulator/ResponderIntegrationFiles.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Longer than the probes of every protocol together.
constexpr auto kGap = 20000ms;
// 64 hex digits, so 32 bytes. The device's configuration and the Sig-Net probe share it; with
// different keys the probe's polls would not match the node's.
constexpr const char* kRebootK0 = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// Drives a hosted device through a reboot on a fake clock and fake sockets. rebootingConfig
// prepares the device, probes finds its sockets and returns one question per protocol, and the
// test asks the same questions before, during and after the gap. Time moves when the helpers
// advance the clock, so no real waiting is involved. The probes must be built after start and
// before the reboot, since they rely on the sockets that the fresh device opened.
class SimulatedReboot : public simtest::HostedDeviceTest {
protected:
    ResponderConfig rebootingConfig() {
        json document = json::parse(responder::defaultConfigDocument());
        document["web"]["enabled"] = false;
        document["protocols"]["signet"] = {{"enabled", true}, {"security_mode", "secure"}};
        document["device"]["signet"]["k0_hex"] = kRebootK0;
        document["protocols"]["kaldor"]["enabled"] = true;
        document["integration"]["reboot_gap_ms"] = int(kGap.count());
        // The node keeps its keys and session beside its configuration file.
        const std::string path = (dir / "device.json").string();
        // Written in a single statement, so the temporary stream is flushed and closed before the
        // configuration is loaded with this path.
        std::ofstream(path) << document.dump(2);
        std::ostringstream errors;
        auto loaded = ResponderConfig::loadFromJson(document, path, errors);
        EXPECT_TRUE(loaded) << errors.str();
        ResponderConfig config = *loaded;
        // Set on the loaded object and not in the document, so device.json does not contain these
        // three changes. With no script paths, the last flag lets a reboot or factory reset count
        // as carried out.
        config.integration.shutdown_script_path.clear();
        config.integration.factory_reset_script_path.clear();
        config.integration.unconfigured_scripts_succeed = true;
        return config;
    }

    // Everything the device sent since the last call, as the socket of each protocol recorded it.
    std::vector<artnettest::FakeUdpSocket::Sent> takeSent() {
        // The result is grouped by socket, not sorted by time. Clearing is part of the job: the
        // entries have been moved from, and old ones would pass for answers to the next probe.
        std::vector<artnettest::FakeUdpSocket::Sent> all;
        for (const auto& socket : factory.sockets) {
            for (auto& sent : socket->sent()) all.push_back(std::move(sent));
            socket->clearSent();
        }
        return all;
    }
    // Runs passes over `span` of the device's clock.
    void pass(std::chrono::milliseconds span) {
        // Goes in steps of 100 ms, moving the clock before the tick, so 1200 ms makes 12 ticks. A
        // span that is no multiple is rounded up: 250 ms runs three steps.
        for (auto left = span; left > 0ms; left -= 100ms) {
            time.advance(100ms);
            app->tickOnce();
        }
    }
    // Returns the first socket with a matching datagram still on record, or null. It clears
    // nothing, so it must run before takeSent removes the evidence. The socket stays owned by the
    // factory.
    artnettest::FakeUdpSocket* socketSending(const std::function<bool(const std::vector<uint8_t>&)>& is) {
        for (const auto& socket : factory.sockets)
            for (const auto& sent : socket->sent())
                if (is(sent.data)) return socket.get();
        return nullptr;
    }

    // The same probe is called repeatedly; a call puts a new question and does not reuse an
    // earlier answer.
    struct Probe {
        const char* protocol;
        // Asks the device something; true when it answered within a few passes.
        std::function<bool()> answered;
    };
    std::vector<Probe> probes() {
        const auto isSignet = [](const std::vector<uint8_t>& data) { return signet::parse_packet(data).has_value(); };
        pass(1200ms);  // the Sig-Net node announces itself: its socket is the one that sent that
        signetSocket = socketSending(isSignet);
        EXPECT_NE(signetSocket, nullptr);
        // Found by position: LLRP is taken to be the second socket the device opened. Changing the
        // order in which sockets are created would point this probe at another protocol.
        llrpSocket = factory.sockets.size() > 1 ? factory.sockets[1].get() : nullptr;
        return {
            {"Art-Net", [this] {
                 // Drops earlier traffic, so a reply found below was sent after this poll.
                 takeSent();
                 artnet->deliver(artnettest::wire(ArtPollMembers()), simtest::kControllerIp);
                 pass(1500ms);
                 for (const auto& sent : takeSent())
                     if (sent.opCode() == artnet::OpPollReply) return true;
                 return false;
             }},
            {"RDM", [this] {
                 return !exchange(simtest::rdmRequest(kRoot, simtest::kController, 1, 0x20, 0x0082)).empty();
             }},
            {"LLRP", [this] {
                 takeSent();
                 // The UID range runs from the lowest to the highest value, so the device lies
                 // inside it whatever its UID.
                 const auto probe = NX::LLRP::buildProbeRequest(AcnCid({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}), 7,
                                                                RdmUid{0, 0}, RdmUid{0xFFFF, 0xFFFFFFFF}, 0);
                 if (!llrpSocket) return false;
                 llrpSocket->deliver(probe.span(), simtest::kControllerIp, NX::LLRP::kRequestGroup, app->selectedLink());
                 pass(3000ms);
                 // The passes run the whole device, so other protocols may have sent too; port and
                 // response group pick out LLRP.
                 for (const auto& sent : takeSent())
                     if (sent.port == NX::LLRP::kLlrpPort && sent.ip == NX::LLRP::kResponseGroup) return true;
                 return false;
             }},
            {"Sig-Net", [this, isSignet] {
                 takeSent();
                 signet::PollRequest poll;
                 poll.managerTuid = {0x7F, 0xF7, 0x80, 0, 0, 1};
                 poll.tuidHigh = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
                 poll.sessionId = 1;
                 // Counted up before use and kept across reboots and triggers, so no poll repeats
                 // a number: the first trigger's three probes use 1, 2 and 3, the next one's start
                 // at 4.
                 poll.sequence = ++signetSequence;
                 poll.messageId = signetSequence;
                 signet::Key32 k0{}, pollKey{};
                 // The poll is built with a role key derived from K0, not with K0 itself. A
                 // failure here returns false, which looks like silence, but the same probe must
                 // also answer before and after the gap.
                 if (!ResponderIntegrationFiles::parseHexBytes(kRebootK0, k0) ||
                     !signet::derive_role_key(k0, signet::KeyRole::ManagerGlobal, pollKey))
                     return false;
                 const auto packet = signet::build_poll_packet(poll, pollKey);
                 if (!packet || !signetSocket) return false;
                 signetSocket->deliver(packet->datagram, simtest::kControllerIp, IPv4::fromOctets(239, 254, 255, 253),
                                       app->selectedLink());
                 pass(1200ms);
                 // Any packet that parses as Sig-Net counts, so during the gap the node may not
                 // send unprompted ones either.
                 for (const auto& sent : takeSent())
                     if (isSignet(sent.data)) return true;
                 return false;
             }},
            {"gateway", [this] {
                 // The gateway is called directly, without a socket or a pass of the clock; away
                 // means that no reply object comes back.
                 return app->handleKaldorRequest("GET", "/updatetips.html", "", "", "10.0.0.5").has_value();
             }},
        };
    }

    artnettest::FakeUdpSocket* signetSocket = nullptr;
    artnettest::FakeUdpSocket* llrpSocket = nullptr;
    uint32_t signetSequence = 0;
};

TEST_F(SimulatedReboot, EveryProtocolIsSilentForTheGapAndAnswersAfterIt) {
    struct Trigger {
        const char* name;
        std::function<bool()> reboot;  // true when the device accepted it
    };
    const Trigger triggers[] = {
        {"RDM RESET_DEVICE warm",
         [this] {
             const auto replies = exchange(simtest::rdmRequest(kRoot, simtest::kController, 2, 0x30, 0x1001, {0x01}));
             // Byte 16 is the response type of an RDM reply when the start code is byte 0, and
             // 0x00 is the acknowledgement. The size is tested first, so an empty list is never
             // indexed.
             return replies.size() == 1 && replies[0][16] == 0x00;  // the acknowledgement still leaves
         }},
        {"RDM RESET_DEVICE cold",
         [this] {
             const auto replies = exchange(simtest::rdmRequest(kRoot, simtest::kController, 2, 0x30, 0x1001, {0xFF}));
             return replies.size() == 1 && replies[0][16] == 0x00;
         }},
        {"gateway Reboot form",
         [this] {
             const auto reply = app->handleKaldorRequest("POST", "/Reboot_Device", "application/x-www-form-urlencoded",
                                                           "", "10.0.0.5");
             return reply && reply->status == 200;
         }},
        {"gateway factory reset",
         [this] {
             const auto reply = app->handleKaldorRequest("POST", "/Reset_Default", "application/x-www-form-urlencoded",
                                                           "", "10.0.0.5");
             return reply && reply->status == 200;
         }},
    };
    for (const Trigger& trigger : triggers) {
        SCOPED_TRACE(trigger.name);
        // The old device goes before the sockets it used. Emptying the list matters as well,
        // because probes looks sockets up by position and by traffic, and leftovers would be found
        // first.
        app.reset();
        factory.sockets.clear();
        start(rebootingConfig());
        // Built once per trigger, so the sockets found here also serve after the reboot.
        const auto asked = probes();
        for (const Probe& probe : asked) EXPECT_TRUE(probe.answered()) << probe.protocol << " before the reboot";
        ASSERT_TRUE(trigger.reboot());
        EXPECT_TRUE(app->isRebooting());
        // The probes' own passes take 1500 + 3000 + 1200 = 5700 ms of the device's clock, well
        // inside the 20000 ms gap, so the last one still meets a rebooting device.
        for (const Probe& probe : asked) EXPECT_FALSE(probe.answered()) << probe.protocol << " during the reboot";
        // The gap runs on the device's clock alone.
        pass(kGap);
        EXPECT_FALSE(app->isRebooting());
        for (const Probe& probe : asked) EXPECT_TRUE(probe.answered()) << probe.protocol << " after the reboot";
    }
}

}  // namespace
