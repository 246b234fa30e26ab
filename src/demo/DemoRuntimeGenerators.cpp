/*
 * Turns the scene's `dmxGenerators` entries into simulated senders and streams their DMX levels
 * over the demo network. buildDmxGenerators gives an entry its link, its socket and, where the
 * waveform can be tabled, a frame table shared with equal waveforms. Later pumpNetwork calls work
 * out one time in ms since the simulation epoch, take the levels for it and send them as sACN,
 * Sig-Net or Art-Net. The links belong to `ownedLinks_` and a generator only points at its own, so
 * those links must outlive the generators.
 */
#include "demo/DemoRuntime.h"

#include <stdexcept>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "demo/DemoDmxPackets.h"
#include "demo/DemoNetworkLink.h"
#include "demo/DemoRuntimeInternal.h"
#include "demo/DemoUdpSocket.h"
#include "demo/DmxWaveform.h"
#include "dmx/SacnPacket.h"
#include "signet/Multicast.h"
#include "signet/Types.h"

// The venue's DMX generators: one link and socket each, built with the venue, and their frames (with
// the sACN and Sig-Net universe announcements), sent by pumpNetwork on the tick thread.

namespace ks::demo {

namespace {

constexpr uint16_t kArtNetPort = 6454;
constexpr uint16_t kSacnPort = 5568;
constexpr uint16_t kSacnDiscoveryUniverse = 64214;
constexpr int64_t kSacnDiscoveryIntervalUs = 10'000'000; // E1.31 universe discovery interval
constexpr uint64_t kSacnCidConstant = 0x4E7862447A656D6FULL;

}  // namespace

// `spec` is an owning raw pointer that starts on a JSON null rather than nullptr, so the build can
// assign through it at once.
DemoRuntime::DmxGenerator::DmxGenerator() : spec(new nlohmann::json()) {}
// The source gives up `spec`, so only one destructor deletes it; a moved-from generator has no
// spec to read. `socket` stays valid because the factory it came from changes owner without
// changing address.
DemoRuntime::DmxGenerator::DmxGenerator(DmxGenerator&& other) noexcept
    : spec(other.spec), frames(std::move(other.frames)), protocol(std::move(other.protocol)), link(other.link),
      udpFactory(std::move(other.udpFactory)), socket(other.socket), sequence(other.sequence), cid(other.cid), lastDiscoveryUs(other.lastDiscoveryUs) {
    other.spec = nullptr;
    other.socket = nullptr;
}
DemoRuntime::DmxGenerator& DemoRuntime::DmxGenerator::operator=(DmxGenerator&& other) noexcept {
    // Without this test a self-assignment would delete the very spec it is about to keep.
    if (this != &other) {
        delete spec;
        spec = other.spec;
        other.spec = nullptr;
        frames = std::move(other.frames);
        protocol = std::move(other.protocol);
        link = other.link;
        udpFactory = std::move(other.udpFactory);
        socket = other.socket;
        other.socket = nullptr;
        sequence = other.sequence;
        cid = other.cid;
        lastDiscoveryUs = other.lastDiscoveryUs;
    }
    return *this;
}
DemoRuntime::DmxGenerator::~DmxGenerator() { delete spec; }

// Appends to `ownedLinks_` and `dmxGenerators_` without clearing them. A scene whose
// `dmxGenerators` is missing or not an array adds nothing, while an entry without `universe` or
// `sourceIp` throws.
void DemoRuntime::buildDmxGenerators(IPv4 mask) {
    const nlohmann::json& scene = *scene_;
    auto generators = scene.find("dmxGenerators");
    if (generators != scene.end() && generators->is_array()) {
        uint16_t g = 0;
        // The venue's copies repeat its waveforms: each distinct one is tabled once.
        std::unordered_map<std::string, std::shared_ptr<const DmxFrameTable>> tables;
        for (const auto& generatorJson : *generators) {
            int64_t universe = generatorJson.at("universe").get<int64_t>();
            // Read before this link is added, so the index grows with each generator: with 3 links
            // already owned it is 5, then 6 for the next one.
            uint32_t index = uint32_t(ownedLinks_.size()) + 2;
            auto link = std::make_unique<::demo::DemoNetworkLink>(
                "demo-dmx-" + std::to_string(universe), IPv4{parseIp(generatorJson.at("sourceIp").get<std::string>())},
                mask, ::demo::DemoNetworkLink::macForIndex(index), index);
            DmxGenerator generator;
            generator.link = link.get();
            ownedLinks_.push_back(std::move(link));
            generator.protocol = runtime_detail::textOr(generatorJson, "protocol", "artnet");
            *generator.spec = generatorJson;
            if (const auto waveform = generatorJson.find("waveform"); waveform != generatorJson.end()) {
                // The key is the waveform's serialized text, so equal waveforms share one table.
                // If building it throws a JSON exception the entry stays null, `frames` is null
                // too, and pumpNetwork evaluates the waveform itself.
                auto& table = tables[waveform->dump()];
                try {
                    if (!table) table = std::make_shared<const DmxFrameTable>(*waveform);
                } catch (const nlohmann::json::exception&) {
                    // A waveform the tables cannot read is evaluated at each frame (and refused there).
                }
                generator.frames = table;
            }
            generator.udpFactory = std::make_unique<::demo::DemoUdpSocketFactory>(*fabric_, generator.link,
                                                                                   runtime_detail::kMaxSocketsPerLink);
            generator.socket = &generator.udpFactory->createSocket();
            // Source ports follow the order in the scene: the first generator opens 10000, the
            // third 10002.
            generator.socket->open(uint16_t(10000 + g));
            if (generator.protocol == "sacn") {
                // The constant goes in low byte first, then the universe likewise, so sources on
                // different universes have different CIDs: universe 258 gives `cid[8]` = 2 and
                // `cid[9]` = 1.
                for (int i = 0; i < 8; ++i) generator.cid[size_t(i)] = uint8_t(kSacnCidConstant >> (8 * i));
                uint16_t u = uint16_t(universe);
                generator.cid[8] = uint8_t(u);
                generator.cid[9] = uint8_t(u >> 8);
            }
            dmxGenerators_.push_back(std::move(generator));
            ++g;
        }
    }
}

void DemoRuntime::pumpNetwork() {
    // Comes before the pause and interval checks, so the server's sockets are pumped on every
    // call, even while the generators are silent.
    serverUdpFactory_->pumpAll();
    const uint64_t now = uint64_t(clock_->getMonotonicTimeInMicroseconds());
    if (paused_.load()) return;
    // Zero means nothing was sent yet, so the first call passes. After a send at 1,000,000 µs, a
    // call at 1,049,999 returns and one at 1,050,000 sends. Late calls are not made up for, since
    // the next interval counts from `now`.
    if (lastPumpUs_ != 0 && now - lastPumpUs_ < runtime_detail::kGeneratorIntervalUs) return;
    lastPumpUs_ = now;
    std::optional<int64_t> epochUs;
    {
        // The lock covers only the copy of the epoch and is released before any packet is built or
        // sent.
        std::lock_guard lock(stateMutex_);
        epochUs = simulationEpoch_;
    }
    const int64_t epoch = epochUs ? *epochUs : int64_t(now);
    // Without an epoch, or with one still ahead, the waveforms stand at 0. Otherwise whole ms
    // count: 250,999 µs after the epoch gives 250. All generators use this one value, which keeps
    // equal waveforms in step.
    const int64_t t = int64_t(now) < epoch ? 0 : (int64_t(now) - epoch) / 1000;
    std::array<uint8_t, kSacnDataPacketSize> buffer;
    for (auto& generator : dmxGenerators_) {
        const nlohmann::json& spec = *generator.spec;
        const std::array<uint8_t, 512> levels =
            generator.frames ? generator.frames->frame(t) : evaluateDmxFrame(spec.at("waveform"), t);
        const uint16_t universe = spec.at("universe").get<uint16_t>();
        ++generator.sequence;
        if (generator.protocol == "sacn") {
            size_t length = buildVenueSacnData(std::span<uint8_t, kSacnDataPacketSize>(buffer), generator.cid,
                                               generator.sequence, universe, levels);
            generator.socket->sendPacket(venueSacnDestination(universe), kSacnPort,
                                         std::span<const uint8_t>(buffer.data(), length), generator.link);
            // As a standard source does: its universe list on the discovery universe every 10 s, so that
            // a receiver knows what is sent before it joins.
            if (generator.lastDiscoveryUs < 0 || int64_t(now) - generator.lastDiscoveryUs >= kSacnDiscoveryIntervalUs) {
                // A negative stamp means never announced, so a generator's first frame is followed
                // at once by its universe list.
                generator.lastDiscoveryUs = int64_t(now);
                const auto discovery = NX::ACN::buildDiscoveryPacket(AcnCid(generator.cid), "KorvSet Demo Venue", 0, 0,
                                                                     std::vector<uint16_t>{universe});
                generator.socket->sendPacket(IPv4{NX::ACN::multicastGroupOf(kSacnDiscoveryUniverse)}, kSacnPort, discovery,
                                             generator.link);
            }
        } else if (generator.protocol == "signet") {
            // A console's levels to the universe's level group, where the universe's nodes (and the server,
            // once the universe is announced or a client watches it) listen.
            const std::vector<uint8_t> datagram = buildVenueSignetLevels(generator.sequence, universe, levels);
            if (const auto group = signet::universe_to_multicast_ip(universe); group && !datagram.empty())
                generator.socket->sendPacket(*group, signet::SIGNET_UDP_PORT, datagram, generator.link);
            // As a Sig-Net sender does: it announces the universe it sends (every 10 s here, as the sACN
            // generators' discovery), so that a receiver joins the group before anyone watches it.
            if (generator.lastDiscoveryUs < 0 || int64_t(now) - generator.lastDiscoveryUs >= kSacnDiscoveryIntervalUs) {
                // Stamped before the announcement is built, so an empty one is tried again only
                // after the full interval.
                generator.lastDiscoveryUs = int64_t(now);
                const std::vector<uint8_t> announcement = buildVenueSignetAnnouncement(generator.sequence, universe);
                if (!announcement.empty())
                    generator.socket->sendPacket(signet::node_send_multicast_ip(), signet::SIGNET_UDP_PORT,
                                                 announcement, generator.link);
            }
        } else {
            // Any protocol text other than the two above ends up here, as does a missing one,
            // which the build reads as "artnet". The packet uses the front of the sACN-sized
            // buffer, and the destination is fixed rather than derived from the scene's mask.
            size_t length = buildVenueArtDmx(std::span<uint8_t, kArtDmxPacketSize>(buffer.data(), kArtDmxPacketSize),
                                             generator.sequence, universe, levels);
            generator.socket->sendPacket(IPv4::fromOctets(10, 42, 0, 255), kArtNetPort,
                                         std::span<const uint8_t>(buffer.data(), length), generator.link);
        }
    }
}

}  // namespace ks::demo
