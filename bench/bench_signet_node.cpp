// Node-side Sig-Net figures: the receive path of level data (dispatcher, HMAC check, replay check and merge)
// for two senders of 512 slots, and one merge of 4 and of 32 sources.
#include <benchmark/benchmark.h>

#include <vector>

#include "foundation/ConnectionInfo.h"
#include "signet/Dispatcher.h"
#include "signet/KeyDerivation.h"
#include "signet/LevelMergeReceiver.h"
#include "signet/PacketBuilder.h"
#include "signet/Payloads.h"
#include "signet/Tlv.h"
#include "signet/Uri.h"

namespace {

using namespace signet;

// Used both for the URI of the generated packets and for the receiver's subscription, so the two
// must stay the same value.
constexpr std::uint16_t UNIVERSE = 7;
// Length of each prebuilt stream. One round is 2 * 4096 = 8192 datagrams, after which the
// benchmarks pause to reset the receiver.
constexpr std::size_t PACKETS_PER_SENDER = 4096;

// Derives the key from a fixed byte pattern (1, 8, 15, ...), so runs are repeatable. The same key
// signs the streams and is handed to the receiver.
Key32 sender_key() {
    Key32 k0{};
    for (std::size_t i = 0; i < k0.size(); ++i) k0[i] = static_cast<std::uint8_t>(i * 7 + 1);
    Key32 key{};
    derive_role_key(k0, KeyRole::Sender, key);
    return key;
}

// Signs a whole stream before timing starts. Sequence numbers rise from 1 without gaps, and
// senderNumber ends the Tuid, so the two streams come from different senders.
std::vector<std::vector<std::uint8_t>> level_stream(std::uint8_t senderNumber, const Key32& key) {
    const Tuid tuid{0x7F, 0xF7, 0, 0, 0, senderNumber};
    std::vector<std::vector<std::uint8_t>> packets;
    packets.reserve(PACKETS_PER_SENDER);
    std::vector<std::uint8_t> levels(512);
    for (std::uint32_t sequence = 1; sequence <= PACKETS_PER_SENDER; ++sequence) {
        // The cast wraps at 256: slot 255 of sender 1 at sequence 1 is 257, stored as 1. From one
        // packet to the next each slot moves up by one, so the receiver keeps getting changed
        // levels.
        for (std::size_t i = 0; i < levels.size(); ++i) levels[i] = static_cast<std::uint8_t>(i + sequence + senderNumber);
        PacketBuffer payload;
        build_dmx_level_payload(payload, levels);
        packets.push_back(build_packet(build_level_uri(UNIVERSE, "local"),
                                       PacketParameters{SecurityMode::Secure, make_sender_id(tuid, 1), 1, sequence, 1},
                                       payload.bytes(), key)
                              ->datagram);
    }
    return packets;
}

// Datagrams as the socket hands them over: dispatcher, security and replay checks, merge, delivery.
void BM_DispatchAndMergeTwoSenders(benchmark::State& state) {
    const Key32 key = sender_key();
    const auto a = level_stream(1, key);
    const auto b = level_stream(2, key);
    Dispatcher dispatcher(nullptr);
    LevelMergeReceiver merge;
    merge.configure(SecurityMode::Secure, {key}, {"local"});
    merge.subscribe(UNIVERSE);
    std::size_t delivered = 0;
    // The running total gives the callback a visible effect. DoNotOptimize reads it after the
    // loop, so the delivery work cannot be dropped as unused.
    merge.onLevels = [&](std::uint16_t, Bytes levels) { delivered += levels.size(); };
    // The clock stands still for the whole run, so the receiver sees no time pass between packets,
    // however long the benchmark lasts.
    const LevelMergeReceiver::TimePoint now = std::chrono::seconds(10);
    // The handler holds merge and now by reference. Both are declared earlier and so are destroyed
    // after the subscription; keep that order.
    auto subscription = dispatcher.subscribe({UriClass::Level}, [&](const DispatchContext& context) {
        merge.handlePacket(context, now);
    });
    ConnectionInfo connection;
    connection.sourceIp = IPv4::fromOctets(10, 0, 0, 9);
    connection.sourcePort = SIGNET_UDP_PORT;

    std::size_t index = 0;
    for (auto _ : state) {
        // Sends the whole of a, then the whole of b. Index 5000 gives 5000 / 4096 = 1, so stream
        // b, and 5000 % 4096 = 904, which is the packet with sequence 905.
        const auto& packets = (index / PACKETS_PER_SENDER) % 2 == 0 ? a : b;
        const auto& datagram = packets[index % PACKETS_PER_SENDER];
        dispatcher.handlePacket(connection, datagram);
        if (++index == 2 * PACKETS_PER_SENDER) {
            // Both streams used up: start again with a fresh replay tracker.
            state.PauseTiming();
            // Without this the next round would offer sequence 1 again after 4096, and the figure
            // would be that of repeated packets.
            merge.configure(SecurityMode::Secure, {key}, {"local"});
            index = 0;
            state.ResumeTiming();
        }
    }
    benchmark::DoNotOptimize(delivered);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchAndMergeTwoSenders);

// Interleaved senders, the realistic order (the tracker is reset between rounds as above).
void BM_DispatchAndMergeTwoSendersInterleaved(benchmark::State& state) {
    const Key32 key = sender_key();
    const auto a = level_stream(1, key);
    const auto b = level_stream(2, key);
    Dispatcher dispatcher(nullptr);
    LevelMergeReceiver merge;
    merge.configure(SecurityMode::Secure, {key}, {"local"});
    merge.subscribe(UNIVERSE);
    std::size_t delivered = 0;
    merge.onLevels = [&](std::uint16_t, Bytes levels) { delivered += levels.size(); };
    auto subscription = dispatcher.subscribe({UriClass::Level}, [&](const DispatchContext& context) {
        merge.handlePacket(context, std::chrono::seconds(10));
    });
    ConnectionInfo connection;
    std::size_t index = 0;
    for (auto _ : state) {
        // Even indexes take a and odd ones b, while index / 2 picks the packet: 0 is a[0], 1 is
        // b[0], 2 is a[1], and 8191 is b[4095]. Both senders thus advance together.
        const auto& packets = index % 2 == 0 ? a : b;
        dispatcher.handlePacket(connection, packets[(index / 2) % PACKETS_PER_SENDER]);
        if (++index == 2 * PACKETS_PER_SENDER) {
            state.PauseTiming();
            merge.configure(SecurityMode::Secure, {key}, {"local"});
            index = 0;
            state.ResumeTiming();
        }
    }
    benchmark::DoNotOptimize(delivered);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchAndMergeTwoSendersInterleaved);

// One merge of N sources with 512 slots each, mixed priorities (4: the DMX monitor's usual case; 32: the cap).
void BM_MergeSources(benchmark::State& state) {
    // Neither configured nor subscribed: publish is called directly on a hand-built universe
    // state, so no dispatcher, HMAC or replay work enters the figure.
    LevelMergeReceiver merge;
    std::size_t delivered = 0;
    merge.onLevels = [&](std::uint16_t, Bytes levels) { delivered += levels.size(); };
    LevelMergeReceiver::UniverseState universe;
    for (std::uint8_t n = 0; n < state.range(0); ++n) {
        LevelMergeReceiver::SourceState source;
        for (std::size_t i = 0; i < 512; ++i) {
            source.levels[i] = static_cast<std::uint8_t>(i * 31 + n * 17);
            // Priorities run from 90 to 109 and shift by one per source. In slot 17, sources 0 to
            // 3 have 107, 108, 109 and 90, so the highest source changes along the frame. With 32
            // sources, n and n + 20 tie in every slot.
            source.priorities[i] = static_cast<std::uint8_t>(90 + (i + n) % 20);
        }
        source.levelCount = 512;
        source.hasLevels = true;
        // Runs after levels, priorities and count are filled in and before the source is copied
        // into the universe; a later change to the local source would not reach that copy.
        source.prepareMerge();
        universe.sources.emplace(make_sender_id(Tuid{0x7F, 0xF7, 0, 0, 0, n}, 1), source);
    }
    for (auto _ : state) {
        // The same state is published on each pass, so the merge itself is repeated with unchanged
        // input. ClobberMemory makes the compiler treat the written results as needed.
        merge.publish(UNIVERSE, universe);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(delivered);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MergeSources)->Arg(4)->Arg(32);

}  // namespace

BENCHMARK_MAIN();
