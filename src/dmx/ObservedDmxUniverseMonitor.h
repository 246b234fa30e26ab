#pragma once
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "foundation/IPv4.h"

class NXSystemTimeInterface;

// The process-wide registry of DMX universes seen on the wire, per protocol (Art-Net, sACN, Sig-Net
// levels, Sig-Net preview): for each universe the time of its last packet, that packet's slot count and
// up to eight source addresses. It holds no DMX data. The receivers record every DMX packet; readers take
// a snapshot of what was seen within a maximum age. Entries do not expire (at most 65536 per protocol);
// clearObservations empties it.
//
// Time: monotonic, from the time source given (the process time source for instance()).
//
// Threads: any. One mutex guards the four tables; the host-interface list is read before it is taken,
// so it is never held while the link manager's lock is.
class ObservedDmxUniverseMonitor {
public:
    static constexpr size_t kMaxSources = 8;

    struct SeenUniverseState {
        int64_t lastSeen = 0;  // monotonic microseconds
        uint16_t slotCount = 0;
        std::vector<IPv4> sources;  // distinct, in order of their first packet, the oldest dropped first
    };
    struct UniverseState {
        uint16_t universe = 0;
        uint16_t slotCount = 0;
        int64_t ageMs = 0;
        std::vector<IPv4> sources;
        friend bool operator==(const UniverseState&, const UniverseState&) = default;
    };
    struct Snapshot {
        std::vector<UniverseState> artNet;
        std::vector<UniverseState> sacn;
        std::vector<UniverseState> signet;
        std::vector<UniverseState> signetPreview;
    };

    // The process-wide registry, created on first use.
    static ObservedDmxUniverseMonitor& instance();

    // A private registry (tests, tools). Null `time`: the process time source.
    explicit ObservedDmxUniverseMonitor(const NXSystemTimeInterface* time = nullptr) : time_(time) {}
    ObservedDmxUniverseMonitor(const ObservedDmxUniverseMonitor&) = delete;
    ObservedDmxUniverseMonitor& operator=(const ObservedDmxUniverseMonitor&) = delete;

    // `local` is the address of the receiving host interface, 0.0.0.0 when unknown. Packets from 0.0.0.0,
    // 127.0.0.0/8, `local` or any host interface address are not recorded.
    void observeArtNetUniverse(uint16_t universe, uint16_t slotCount, IPv4 source, IPv4 local);
    void observeSacnUniverse(uint16_t universe, uint16_t slotCount, IPv4 source, IPv4 local);
    // A universe a source lists in its universe discovery: seen now, its slot count kept (0 when new).
    void observeAnnouncedSacnUniverse(uint16_t universe, IPv4 source, IPv4 local);
    // A slot count of 0 (a universe announcement) keeps the stored count.
    void observeSignetUniverse(uint16_t universe, uint16_t slotCount, IPv4 source, IPv4 local);
    void observeSignetPreviewUniverse(uint16_t universe, uint16_t slotCount, IPv4 source, IPv4 local);
    // Removes the source from a universe of the Sig-Net level table, and the universe when none is left.
    void forgetSignetUniverse(uint16_t universe, IPv4 source);
    // Removes a universe from the Sig-Net preview table (its preview ended or its monitor went).
    void forgetSignetPreviewUniverse(uint16_t universe);

    // Every universe seen within `maxAgeSeconds` (inclusive), each list sorted by universe.
    Snapshot snapshot(int64_t maxAgeSeconds) const;
    void clearObservations();

private:
    using Table = std::unordered_map<uint16_t, SeenUniverseState>;

    void observe(Table& table, uint16_t universe, uint16_t slotCount, IPv4 source, IPv4 local, bool keepCountOnZero);
    int64_t now() const;

    const NXSystemTimeInterface* time_;
    // Guards the four tables; taken after the host-link snapshot (never with the link manager's lock held);
    // a leaf lock.
    mutable std::mutex mutex_;
    Table artNet_, sacn_, signet_, signetPreview_;
};
