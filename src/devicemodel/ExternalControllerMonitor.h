#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/IPv4.h"

class NXSystemTimeInterface;

// Notices other lighting controllers on the network (consoles, other management servers): sources of
// ArtPoll (Art-Net controllers) and of LLRP probe requests (LLRP managers) that are not this server. The
// Art-Net receive path asks it whether an ArtDmx sender is a known controller; the live network data
// shows a snapshot.
//
// One process-wide instance (instance()), created on first use and never reset: it outlives rigs.
// Tests build their own with an injected clock and host-address list.
//
// Memory is bounded whatever the traffic: 8 sources per protocol (the least recently heard one goes
// first) and 256 of our own probe transactions, none older than 120 s after each pruning.
//
// Threads: fed from the protocol handlers (tick and receive threads), read from request threads. One
// mutex guards the three maps and is held for the whole of each operation that touches them; the check
// against the host's own addresses runs before it is taken. Nothing is called out to under it. Times are
// monotonic (the process time source).
class ExternalControllerMonitor {
public:
    using Clock = std::chrono::microseconds;  // monotonic time of the process time source

    static constexpr size_t kMaxSourcesPerProtocol = 8;
    static constexpr size_t kMaxLocalProbeTransactions = 256;
    static constexpr std::chrono::seconds kLocalProbeRetention{120};  // our own probes come back within it

    struct PerSourceState {
        Clock lastSeen{0};
        // The source used this product family's ESTA manufacturer id and Art-Net OEM code (Art-Net only).
        bool ownIdentity = false;
    };

    struct ControllerObservation {
        IPv4 ip;
        int64_t msAgo = 0;  // whole milliseconds since last heard
        bool ownIdentity = false;
    };

    struct ProtocolState {
        bool active = false;        // at least one source heard within the window
        int64_t lastSeenMsAgo = 0;  // the smallest msAgo among them, 0 when none
        std::vector<IPv4> sourceIps;
        bool anyOwnIdentity = false;
        std::vector<ControllerObservation> observations;  // one per source, in sourceIps order
    };

    struct Snapshot {
        ProtocolState artNet;
        ProtocolState llrp;
        bool hasAny = false;
    };

    using SourceMap = std::unordered_map<IPv4, PerSourceState>;
    // The IPv4 addresses of the host's network links.
    using HostAddressProvider = std::function<std::vector<IPv4>()>;

    static ExternalControllerMonitor& instance();

    // A null clock reads the process time source on every call; an empty provider reads the registered
    // network link manager (no addresses when there is none).
    explicit ExternalControllerMonitor(const NXSystemTimeInterface* clock = nullptr,
                                       HostAddressProvider hostAddresses = {});
    ExternalControllerMonitor(const ExternalControllerMonitor&) = delete;
    ExternalControllerMonitor& operator=(const ExternalControllerMonitor&) = delete;

    // Records an ArtPoll from another controller and returns true; returns false and records nothing for
    // address 0, 127.x.x.x, the receiving interface's address or any address of this host. `estaMan` and
    // `oem` are the poll's codes in host order.
    bool observeArtPoll(IPv4 source, IPv4 receiver, uint16_t estaMan, uint16_t oem);
    // Records an LLRP probe request unless it comes from this host or carries the transaction number of
    // one of our own recent probes.
    void observeLlrpProbeRequest(IPv4 source, uint32_t transaction, IPv4 receiver);
    // Remembers a probe request this server sends, so that it is not taken for another controller.
    void markLocalLlrpProbeRequest(uint32_t transaction);

    // Whether `ip` sent an ArtPoll no longer than `window` ago; false for address 0.
    bool isKnownArtNetController(IPv4 ip, std::chrono::seconds window) const;
    // The sources of both protocols heard within `window` (boundary included).
    Snapshot snapshot(std::chrono::seconds window) const;

    static std::string ipToString(IPv4 ip) { return ip.toString(); }

private:
    Clock now() const;
    bool isThisHost(IPv4 source, IPv4 receiver) const;
    void pruneLocalProbes(Clock now);
    static void rememberPerSourceState(SourceMap& map, IPv4 address, Clock time, bool ownIdentity);
    static ProtocolState buildProtocolState(const SourceMap& map, Clock now, std::chrono::seconds window);

    const NXSystemTimeInterface* clock_;
    HostAddressProvider hostAddresses_;
    // Guards the source maps and probe transactions; a leaf lock (the host link list is read before it).
    mutable std::mutex mutex_;
    SourceMap artNetSources_;
    SourceMap llrpSources_;
    std::unordered_map<uint32_t, Clock> localProbeTransactions_;
};
