// Fuzzes the manager's intake with what a network peer controls. The first byte picks the path; the
// rest is:
//   0: the TLV payload of an Open node packet (root, endpoint 1, all endpoints or an unaddressable one),
//      so that the envelope, discovery parser, TOD assembly and RDM response rules are reached past the
//      security checks;
//   1: a raw datagram for a Secure manager with a fixed key set.
// The managers live across inputs on a manual clock that moves on, so their tables fill up to their caps
// and expire. Every table must stay within its cap.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/NXSystemTimeInterface.h"
#include "signet/KeyDerivation.h"
#include "signet/PacketBuilder.h"
#include "signet/Uri.h"
#include "signet/manager/Manager.h"

namespace {

using namespace signet;

const Tuid NODE{0x7F, 0xF7, 0xA1, 0xB2, 0xC3, 0xD4};
const Tuid MANAGER{0x7F, 0xF7, 0, 0, 0, 1};

NXManualSystemTime& fuzz_clock() {
    static NXManualSystemTime time(0, 100'000'000);
    return time;
}

ManagerConfig config(SecurityMode mode) {
    ManagerConfig c;
    c.managerTuid = MANAGER;
    c.manufacturerCode = 0x7FF7;
    c.securityMode = mode;
    return c;
}

std::vector<DiscoveryKeySet>& key_sets() {
    static std::vector<DiscoveryKeySet> sets = [] {
        Key32 k0{};
        k0.fill(0x42);
        DiscoveryKeySet set;
        set.id = "default";
        set.name = "Default";
        set.k0.assign(k0);
        Key32 key{};
        derive_role_key(k0, KeyRole::ManagerGlobal, key);
        set.managerGlobalKey.assign(key);
        derive_role_key(k0, KeyRole::Citizen, key);
        set.citizenKey.assign(key);
        return std::vector<DiscoveryKeySet>{set};
    }();
    return sets;
}

void check_caps(const Manager& manager) {
    if (manager.observations().size() > MAX_OBSERVATIONS) __builtin_trap();
    if (manager.todAssemblyCount() > MAX_TOD_ASSEMBLIES) __builtin_trap();
    if (manager.nodeTable().nodes().size() > RemoteDeviceManager::MAX_NODES) __builtin_trap();
}

void exercise(Manager& manager, Bytes datagram) {
    ConnectionInfo connection;
    connection.sourceIp = IPv4::fromOctets(10, 0, 0, 2);
    connection.sourcePort = SIGNET_UDP_PORT;
    manager.handleIncomingPacket(connection, datagram, key_sets());
    manager.parsePollReplyPacket(datagram, key_sets(), connection.sourceIp, connection.sourcePort);
    if (const auto packet = parse_packet(datagram)) manager.parseDiscoveryPacket(*packet, connection.sourceIp, 5683);
    fuzz_clock().advance(std::chrono::milliseconds(50));
    manager.checkForTimeouts(5'000'000);
    manager.expireBeaconObservations(manager.now(), 30'000'000);
    check_caps(manager);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static Manager openManager(config(SecurityMode::Open), fuzz_clock());
    static Manager secureManager(config(SecurityMode::Secure), fuzz_clock());
    const Bytes rest(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        if (rest.size() < 1) return 0;
        static constexpr std::uint16_t endpoints[] = {0, 1, 0xFFFF, 0xFF10};
        const std::uint16_t endpoint = endpoints[rest[0] % 4];
        const std::string uri = rest[0] & 0x80 ? build_node_lost_uri(NODE, "local") : build_node_uri({NODE, endpoint}, "local");
        const PacketParameters parameters{SecurityMode::Open, make_sender_id(NODE, rest[0] & 0x80 ? 0 : endpoint), 0, 0, 7};
        const Key32 unused{};
        if (const auto packet = build_packet(uri, parameters, rest.subspan(1), unused)) exercise(openManager, packet->datagram);
        return 0;
    }
    exercise(secureManager, rest);
    return 0;
}
