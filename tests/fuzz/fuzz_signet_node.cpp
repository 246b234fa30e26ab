// Fuzzes the node side with what a network peer controls. The first byte picks the path; the rest is:
//   0: the TLV payload of an Open manager packet to the node (root, endpoint 1 or all endpoints), so that
//      every GET/SET/RDM/TOD/offboard/reboot rule is reached;
//   1: the TLV payload of an Open level or sync packet for the level merge;
//   2: a raw datagram, handed to a dispatcher with a node service and the level merge behind it.
// Everything the node builds in answer must parse back and fit the datagram limits.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/NXSystemTimeInterface.h"
#include "signet/Dispatcher.h"
#include "signet/LevelMergeReceiver.h"
#include "signet/NodeReceiver.h"
#include "signet/NodeService.h"
#include "signet/Uri.h"

namespace {

using namespace signet;

// Drives a node receiver, a level merge or a dispatcher, each made afresh for the input, while one
// manual clock runs on across inputs. For the first two routes the fuzzed bytes become the payload
// of a well-formed Open frame, so they get past the envelope. Node replies on the first route go
// through check(), and the merge callback traps on a level count out of range.
const Tuid NODE{0x7F, 0xF7, 0xA1, 0xB2, 0xC3, 0xD4};
const Tuid MANAGER{0x7F, 0xF7, 0, 0, 0, 1};

NXManualSystemTime& fuzz_clock() {
    static NXManualSystemTime time(0, 100'000'000);
    return time;
}

// CoAP codes each option number as a difference from the one before, so header, URI path, security
// options and payload must be added in this order.
std::vector<std::uint8_t> open_frame(const std::string& uri, const SenderId& sender, Bytes payload) {
    SecurityOptions security;
    security.mode = SecurityMode::Open;
    security.senderId = sender;
    security.hmacLength = 0;
    PacketBuffer frame;
    const auto segments = split_uri_path(uri);
    std::uint16_t previous = 0;
    build_coap_header(frame, 1);
    append_uri_path(frame, segments, previous);
    append_security_options_complete(frame, security);
    append_payload(frame, payload);
    return frame.vector();
}

// Traps unless datagram and payload each keep to their own limit and parse_packet() accepts the
// bytes.
void check(const BuiltPacket& packet) {
    if (packet.datagram.size() > MAX_DATAGRAM_SIZE || packet.payload.size() > MAX_APPLICATION_PAYLOAD) __builtin_trap();
    if (!parse_packet(packet.datagram)) __builtin_trap();
}

// A new receiver for each input keeps a SET in one input from changing what the next one meets.
// Every handler is set and reports success, so requests are not turned away for want of one.
std::unique_ptr<NodeReceiver> make_receiver() {
    NodeConfig config;
    config.tuid = NODE;
    config.securityMode = SecurityMode::Open;
    NodeRootData root;
    root.roleCapability = ROLE_NODE;
    root.endpointCount = 1;
    root.network = NodeNetworkData{};
    NodeEndpointData ep;
    ep.endpoint = 1;
    ep.universe = 1;
    // Gives 0x2F: the six low bits without bit 4.
    ep.capability = 0x3F & ~0x10u;
    ep.direction = 0x05;
    ep.multOverride = IPv4{};
    ep.inputPriority = std::vector<std::uint8_t>{100};
    ep.failoverMode = 0;
    ep.failoverSceneSupported = true;
    ep.dmxTiming = 0;
    ep.protocol = 0;
    ep.identify = 0;
    ep.rdmFifoAvailable = 4;
    ep.rdmFifoCapacity = 4;
    auto receiver = std::make_unique<NodeReceiver>(config, root, ep, &fuzz_clock());
    // These two accept any change and store nothing, so a run touches neither files nor network
    // settings.
    receiver->persistConfiguration = [](const NodeConfig&, const NodeRootData&, const NodeEndpointData&) { return true; };
    receiver->applyNetworkConfiguration = [](const NodeNetworkData&) { return true; };
    receiver->setOffboardHandler([] { return true; });
    receiver->setRebootHandler([](RebootKind) { return true; });
    // Echoes the command as its own response, so fuzzed bytes reach the reply path too.
    receiver->setRdmCommandHandler([](Bytes command, std::uint16_t) { return std::optional(std::vector<std::uint8_t>(command.begin(), command.end())); });
    receiver->setRdmTodProvider([](std::uint16_t, bool full) {
        // At 6 bytes a UID, a full list comes to 2400 bytes and the other to 18, so both long and
        // short answers are built. All entries are the same UID.
        return std::optional(std::vector<RdmUidBytes>(full ? 400 : 3, RdmUidBytes{0x7F, 0xF7, 0, 0, 0, 1}));
    });
    return receiver;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Two bytes are needed because data[1] is read below as a selector.
    if (size < 2) return 0;
    // Past the start-up guard of every receiver made so far.
    fuzz_clock().advance(std::chrono::seconds(3));
    const Bytes rest{data + 2, size - 2};
    const Key32 key{};

    switch (data[0] % 3) {
        case 0: {
            auto receiver = make_receiver();
            // The remainder picks the root, endpoint 1 or all endpoints: a byte of 7 gives 1, and
            // 8 gives 0xFFFF.
            const std::uint16_t endpoint = data[1] % 3 == 0 ? 0 : data[1] % 3 == 1 ? 1 : 0xFFFF;
            const auto datagram =
                open_frame(build_manager_uri({NODE, endpoint}, "local"), make_sender_id(MANAGER, 0), rest);
            const auto result = receiver->handleManagerPacket(datagram, key, key, endpoint, IPv4::fromOctets(10, 0, 0, 9));
            if (result) {
                check(result->packet);
                for (const BuiltPacket& more : result->morePackets) check(more);
                receiver->completeManagerReply(*result, true);
                // Asked for once the reply is completed; a notice, if there is one, must pass the
                // same check as the reply.
                if (const auto notice = receiver->rollbackNetworkConfiguration(key, 5)) check(*notice);
            }
            break;
        }
        case 1: {
            LevelMergeReceiver merge;
            merge.configure(SecurityMode::Open, {}, {"local"});
            merge.subscribe(1);
            merge.onLevels = [](std::uint16_t, Bytes levels) {
                // A DMX universe has at most 512 slots, and a level set handed on must hold at
                // least one.
                if (levels.empty() || levels.size() > 512) __builtin_trap();
            };
            // Bit 0 set makes a sync packet; clear makes levels for universe 1, the one subscribed
            // to above.
            const std::string uri = data[1] & 1 ? build_sync_uri("local") : build_level_uri(1, "local");
            const auto datagram = open_frame(uri, make_sender_id(MANAGER, 1), rest);
            const auto packet = parse_packet(datagram);
            const auto parsedUri = packet ? parse_uri(packet->uri) : std::nullopt;
            if (packet && parsedUri) {
                ConnectionInfo connection;
                const DispatchContext context{connection, datagram, *packet, *parsedUri};
                merge.handlePacket(context, std::chrono::seconds(1));
                // The times are passed in rather than read from the fuzz clock: the tick comes
                // four seconds after the packet, with nothing received in between.
                merge.tick(std::chrono::seconds(5));
            }
            break;
        }
        default: {
            auto receiver = make_receiver();
            Dispatcher dispatcher(nullptr);
            // Declared after the receiver and dispatcher it is given, so it is destroyed before
            // them.
            NodeService service(*receiver, dispatcher, key, key, key, nullptr);
            service.configureLevelReception({}, {"local"}, [](std::uint16_t, Bytes) {});
            service.bind(1, nullptr);
            ConnectionInfo connection;
            connection.sourceIp = IPv4::fromOctets(10, 0, 0, 9);
            // This route has no selector, so the datagram starts at data[1] and not at rest; the
            // shortest input gives a datagram of one byte.
            dispatcher.handlePacket(connection, Bytes{data + 1, size - 1});
            service.tick();
            break;
        }
    }
    return 0;
}
