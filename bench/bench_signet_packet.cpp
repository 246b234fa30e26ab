// Receive-path cost of Sig-Net: parsing a secure level datagram, its URI and its HMAC; the replay check
// with a full table of senders; and building a signed level packet.
#include <benchmark/benchmark.h>

#include <vector>

#include "signet/Datagram.h"
#include "signet/KeyDerivation.h"
#include "signet/PacketBuilder.h"
#include "signet/PacketSecurity.h"
#include "signet/Payloads.h"
#include "signet/ReplayTracker.h"
#include "signet/Uri.h"

namespace {

// Fixed input bytes 0, 1, 2, ... give the same key on each call, so a datagram signed with one
// call's key verifies with another's.
signet::Key32 sender_key() {
    signet::Key32 k0{};
    for (std::size_t i = 0; i < k0.size(); ++i) k0[i] = static_cast<std::uint8_t>(i);
    signet::Key32 key{};
    signet::derive_role_key(k0, signet::KeyRole::Sender, key);
    return key;
}

// Builds one signed 512-slot datagram with constant content. The receive benchmarks call it before
// their loops, so signing is not part of their figures.
std::vector<std::uint8_t> level_datagram(const signet::Key32& key) {
    signet::PacketBuffer payload;
    signet::build_dmx_level_payload(payload, std::vector<std::uint8_t>(512, 0x7F));
    const signet::Tuid tuid{0x7F, 0xF7, 1, 2, 3, 4};
    const auto built = signet::build_packet(signet::build_level_uri(1001, "local"),
                                            signet::PacketParameters{signet::SecurityMode::Secure,
                                                                     signet::make_sender_id(tuid, 1), 7, 1000, 1},
                                            payload.bytes(), key);
    return built->datagram;
}

void BM_SignetReceiveSecureLevel(benchmark::State& state) {
    const auto key = sender_key();
    const auto datagram = level_datagram(key);
    state.counters["datagram_bytes"] = static_cast<double>(datagram.size());
    for (auto _ : state) {
        auto packet = signet::parse_packet(datagram);
        auto uri = signet::parse_uri(packet->uri);
        const bool ok = signet::verify_packet_hmac(*packet, key);
        benchmark::DoNotOptimize(uri);
        benchmark::DoNotOptimize(ok);
        // A refused packet marks the run as failed; otherwise a quick rejection could pass for a
        // fast receive path.
        if (!ok || !uri) state.SkipWithError("level packet refused");
    }
}
BENCHMARK(BM_SignetReceiveSecureLevel);

// The first part of the receive path alone. Set beside the full receive and the HMAC-only figures,
// it shows where the time goes.
void BM_SignetParsePacketOnly(benchmark::State& state) {
    const auto datagram = level_datagram(sender_key());
    for (auto _ : state) benchmark::DoNotOptimize(signet::parse_packet(datagram));
}
BENCHMARK(BM_SignetParsePacketOnly);

void BM_SignetVerifyHmacOnly(benchmark::State& state) {
    const auto key = sender_key();
    const auto datagram = level_datagram(key);
    // Parsed once outside the loop, which leaves the HMAC as the timed work. The datagram stays
    // alive as long as the packet parsed from it.
    const auto packet = signet::parse_packet(datagram);
    for (auto _ : state) benchmark::DoNotOptimize(signet::verify_packet_hmac(*packet, key));
}
BENCHMARK(BM_SignetVerifyHmacOnly);

// Payload and URI are prepared once, so the loop times build_packet alone, with its signing. The
// rising sequence makes each message differ from the one before.
void BM_SignetBuildSecureLevel(benchmark::State& state) {
    const auto key = sender_key();
    signet::PacketBuffer payload;
    signet::build_dmx_level_payload(payload, std::vector<std::uint8_t>(512, 0x7F));
    const std::string uri = signet::build_level_uri(1001, "local");
    std::uint32_t sequence = 0;
    for (auto _ : state) {
        auto built = signet::build_packet(uri,
                                          signet::PacketParameters{signet::SecurityMode::Secure,
                                                                   signet::SenderId{0x7F, 0xF7, 1, 2, 3, 4, 0, 1}, 7,
                                                                   ++sequence, 1},
                                          payload.bytes(), key);
        benchmark::DoNotOptimize(built);
    }
}
BENCHMARK(BM_SignetBuildSecureLevel);

// Accepted packets from a table of 256 tracked senders (the worst case for the linear searches).
void BM_SignetReplayCheck256Senders(benchmark::State& state) {
    signet::ReplayTracker tracker;
    std::vector<signet::SecurityOptions> senders(signet::ReplayTracker::MAX_SENDERS);
    for (std::size_t i = 0; i < senders.size(); ++i) {
        // Splits i into a Tuid byte and the second argument so that no two senders share an id: i
        // = 37 gives 37 / 16 = 2 and 37 % 16 = 5.
        senders[i].senderId = signet::make_sender_id(signet::Tuid{0x7F, 0xF7, 0, 0, static_cast<std::uint8_t>(i / 16), 0},
                                                     static_cast<std::uint16_t>(i % 16));
        senders[i].sessionId = 3;
        senders[i].sequence = 1;
        // This first packet enters the sender in the table, so the timed loop meets known senders.
        tracker.evaluate(senders[i], signet::ReplayTracker::TimePoint{});
    }
    std::size_t next = senders.size() - 1;  // start with the last-added, the slowest to find
    signet::ReplayTracker::TimePoint now{};
    for (auto _ : state) {
        // A reference, because the raised sequence must persist: when this sender's turn comes
        // again, its number has to be higher than the last one evaluated.
        auto& s = senders[next];
        ++s.sequence;
        // Time moves forward by 1 µs per check, so a full round of 256 senders spans 256 µs.
        now += std::chrono::microseconds(1);
        const auto verdict = tracker.evaluate(s, now);
        benchmark::DoNotOptimize(verdict);
        // Walks backwards through the senders and wraps from 0 to the last. The test comes first
        // because next is unsigned and 0 - 1 would become a huge index.
        next = next == 0 ? senders.size() - 1 : next - 1;
    }
}
BENCHMARK(BM_SignetReplayCheck256Senders);

}  // namespace

BENCHMARK_MAIN();
