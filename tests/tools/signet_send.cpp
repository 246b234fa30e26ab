// signet-send: sends Sig-Net level data (and, on request, preview data and universe announcements) from
// one host interface, as one or more senders, for a while or until SIGTERM or SIGINT.
//
//   signet-send --interface NAME --tuid HEX --endpoint N --universe U[,U...] (--k0-file F | --passphrase-file F
//               | --open) [--priority P | --priorities HEX] [--levels HEX | --ramp] [--rate HZ] [--session N]
//               [--sources N] [--preview] [--announce] [--seconds S]
//
// --sources N sends as N senders of the TUID (endpoints N, N+1, ...). Level, priority and preview TLVs are
// signed with the sender key of the root key, announcements (once a second, from the TUID's root) with its
// citizen key. Values the protocol refuses (a priority above 200, endpoint 0 or above 65280) are sent as
// given: the tool also makes bad input for the receivers' tests. Prints one line with the number of
// datagrams sent when it stops.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/program_options.hpp>

#include "SignetToolSupport.h"
#include "foundation/NXSystemTimeInterface.h"
#include "net/BoostUdpSocket.h"
#include "net/NXX86NetworkLinkManager.h"
#include "signet/Multicast.h"
#include "signet/PacketBuilder.h"
#include "signet/Tid.h"
#include "signet/Tlv.h"
#include "ToolOptions.h"

namespace po = boost::program_options;
using namespace signet;

namespace {

std::atomic<bool> stopRequested{false};
void onSignal(int) { stopRequested.store(true); }

// Hex digits in pairs (blanks ignored); nothing for an odd count, another character or more than 512 bytes.
std::optional<std::vector<std::uint8_t>> parseHexBytes(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == ':') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        digits.push_back(c);
    }
    if (digits.empty() || digits.size() % 2 != 0 || digits.size() > 1024) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) bytes.push_back(std::uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

struct Sender {
    SenderId id{};
    std::uint32_t sequence = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::string interfaceName, tuidText, universesText, k0File, passphraseFile, prioritiesText, levelsText;
    unsigned endpoint = 1, priority = 0, sources = 1;
    double rate = 44, seconds = 10;
    std::uint32_t session = 1;
    bool open = false, ramp = false, preview = false, announce = false;
    po::options_description description("signet-send options");
    description.add_options()
        ("help", "this text")
        ("interface", po::value(&interfaceName)->required(), "host interface to send from")
        ("tuid", po::value(&tuidText)->required(), "the senders' TUID, 12 hex digits")
        ("endpoint", po::value(&endpoint)->default_value(1), "endpoint of the first sender (0-65535)")
        ("universe", po::value(&universesText)->required(), "universes, comma-separated")
        ("k0-file", po::value(&k0File), "root key: 64 hex digits or 32 bytes")
        ("passphrase-file", po::value(&passphraseFile), "passphrase the root key is derived from")
        ("open", po::bool_switch(&open), "send Open packets (no keys)")
        ("priority", po::value(&priority), "one priority for every slot (0-255; above 200 is invalid on the wire)")
        ("priorities", po::value(&prioritiesText), "per-slot priorities, hex bytes")
        ("levels", po::value(&levelsText), "levels, hex bytes (default: 512 slots of 0)")
        ("ramp", po::bool_switch(&ramp), "512 slots changing every frame")
        ("rate", po::value(&rate)->default_value(44), "frames per second and universe (0.1-1000)")
        ("session", po::value(&session)->default_value(1), "session id")
        ("sources", po::value(&sources)->default_value(1), "senders (consecutive endpoints, 1-1000)")
        ("preview", po::bool_switch(&preview), "send preview data instead of levels")
        ("announce", po::bool_switch(&announce), "announce the universes once a second")
        ("seconds", po::value(&seconds)->default_value(10), "how long to send (0: until a signal)");
    po::variables_map values;
    if (const auto exit = tool_options::parse(argc, argv, description, "signet-send", &values)) return *exit;
    const auto tuid = tuid_from_hex(tuidText);
    const auto universes = signet_tool::parseUniverses(universesText);
    const int keyOptions = int(!k0File.empty()) + int(!passphraseFile.empty()) + int(open);
    if (!tuid || !universes || keyOptions != 1 || endpoint > 0xFFFF || sources < 1 || sources > 1000 ||
        endpoint + sources - 1 > 0xFFFF || priority > 255 || !(rate >= 0.1 && rate <= 1000) || seconds < 0 ||
        (values.count("priority") && !prioritiesText.empty()) || (ramp && !levelsText.empty())) {
        std::cerr << "signet-send: invalid --tuid, --universe, --endpoint, --sources, --priority, --rate or --seconds, "
                     "or not exactly one of --k0-file, --passphrase-file and --open\n";
        return 2;
    }
    std::optional<std::vector<std::uint8_t>> priorities;
    if (values.count("priority")) priorities = std::vector<std::uint8_t>{std::uint8_t(priority)};
    if (!prioritiesText.empty() && !(priorities = parseHexBytes(prioritiesText))) {
        std::cerr << "signet-send: --priorities must be 1-512 hex bytes\n";
        return 2;
    }
    std::vector<std::uint8_t> levels(512, 0);
    if (!levelsText.empty()) {
        const auto parsed = parseHexBytes(levelsText);
        if (!parsed) {
            std::cerr << "signet-send: --levels must be 1-512 hex bytes\n";
            return 2;
        }
        levels = *parsed;
    }

    Key32 senderKey{}, citizenKey{};
    const SecurityMode mode = open ? SecurityMode::Open : SecurityMode::Secure;
    if (!open) {
        std::string error;
        auto root = signet_tool::readRootKeyOption(k0File, passphraseFile, error);
        if (!root) {
            std::cerr << "signet-send: " << error << "\n";
            return 2;
        }
        const bool derived = derive_role_key(*root, KeyRole::Sender, senderKey) && derive_role_key(*root, KeyRole::Citizen, citizenKey);
        secure_wipe(*root);
        if (!derived) {
            std::cerr << "signet-send: the role keys could not be derived\n";
            return 2;
        }
    }

    struct sigaction action{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    std::optional<NXX86NetworkLink> found;
    for (auto& link : NXX86NetworkLinkManager::enumerateInterfacesPlatformPosix()) {
        if (link.interfaceName() == interfaceName && link.getIpAddress().value != 0) found = link;
    }
    if (!found) {
        std::cerr << "signet-send: no usable IPv4 interface " << interfaceName << "\n";
        return 3;
    }
    NXX86NetworkLink link = *found;
    BoostUdpSocket socket;
    try {
        // Any local port: the namespace's 5683 may belong to a node.
        socket.open(0, &link);
    } catch (const std::exception& error) {
        std::cerr << "signet-send: could not open a UDP socket: " << error.what() << "\n";
        return 4;
    }

    std::vector<Sender> senders(sources);
    for (unsigned i = 0; i < sources; ++i) senders[i].id = make_sender_id(*tuid, std::uint16_t(endpoint + i));
    Sender root{make_sender_id(*tuid, 0), 0};
    std::uint64_t sent = 0, refused = 0;
    const auto send = [&](Sender& sender, const std::string& uri, const PacketBuffer& payload, const Key32& key, IPv4 group) {
        const PacketParameters parameters{mode, sender.id, session, ++sender.sequence, std::uint16_t(sender.sequence)};
        const auto built = build_packet(uri, parameters, payload.bytes(), key);
        if (!built) {
            ++refused;
            return;
        }
        if (socket.sendPacketWithMulticastTtl(group, SIGNET_UDP_PORT, built->datagram, 4, &link)) ++sent;
    };

    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / rate));
    // Real-time pacing: this program is a peer on the network, outside the server's time source.
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    auto nextAnnouncement = start;
    std::uint64_t frame = 0;
    while (!stopRequested.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (seconds > 0 && now - start >= std::chrono::duration<double>(seconds)) break;
        if (announce && now >= nextAnnouncement) {
            PacketBuffer payload;
            for (std::uint16_t u : *universes)
                encode_tid_universe(payload, UniverseAnnouncementInfo{u, UNIVERSE_STATE_ANNOUNCE, IPv4{}, std::uint16_t(endpoint)});
            send(root, build_node_uri(EndpointAddress{*tuid, 0}, "local"), payload, citizenKey, NODE_SEND_MULTICAST_IP);
            nextAnnouncement = now + std::chrono::seconds(1);
        }
        if (ramp) {
            for (std::size_t i = 0; i < levels.size(); ++i) levels[i] = std::uint8_t(frame + i);
        }
        for (std::uint16_t u : *universes) {
            for (Sender& sender : senders) {
                PacketBuffer payload;
                if (preview) {
                    encode_tlv(payload, TID_PREVIEW, levels);
                    send(sender, build_preview_uri(u, "local"), payload, senderKey, PREVIEW_MULTICAST_IP);
                } else {
                    if (priorities) encode_tlv(payload, TID_PRIORITY, *priorities);
                    encode_tid_level(payload, levels);
                    send(sender, build_level_uri(u, "local"), payload, senderKey, *universe_to_multicast_ip(u));
                }
            }
        }
        ++frame;
        next += period;
        std::this_thread::sleep_until(next);
    }
    secure_wipe(senderKey);
    secure_wipe(citizenKey);
    socket.close();
    std::cout << "signet-send sent " << sent << " datagrams" << (refused ? ", " + std::to_string(refused) + " not built" : "")
              << std::endl;
    return 0;
}
