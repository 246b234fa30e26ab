#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controllers/INetworkController.h"

class UIDevice;

// The snapshot of a set (version 2) built from a list of live devices. The network-set service feeds it
// the network controller's lists; it is pure otherwise, so tests and benchmarks call it directly.
namespace ks::sets {

struct SnapshotBuild {
    nlohmann::json snapshot;
    std::string completenessState;  // "complete" or "incomplete"
    DiscoveryProgress discovery;    // as read at the start of the build
};

// The snapshot of `devices` (connected first, then any offline ones) over the universes `requested`
// names (all when none valid is named). Consoles are left out; devices that report nothing, and devices
// without a hardware-derived stable id, are listed as skipped; port chains follow each device's first
// targeted port and never visit a device twice. RDM ports (a responder's link to the next one in its
// daisy chain) name no universe and start no chain. Texts that are not valid UTF-8 are stored with U+FFFD
// in place of each bad sequence, so one bad device text cannot make the Set unstorable.
// A device of `beingWritten` (a write to it has not ended) has every gateway section "notRead" and none of
// their values: what was read of it may be what the write replaces, and the write reads it again as it ends.
SnapshotBuild buildSnapshotOf(const std::vector<UIDevice>& devices, DiscoveryProgress progress,
                              const nlohmann::json& requested, const std::string& capturedAt,
                              const std::vector<std::string>& beingWritten = {});

// The universe selection a snapshot was captured over, for comparing and recalling it: its
// selectedUniverseKeys when its scope was chosen explicitly, else an empty array (the whole network).
nlohmann::json comparisonScope(const nlohmann::json& snapshot);

// {"settled", "identifyingDevices" (count), "identifyingDeviceIds"}.
nlohmann::json discoveryJson(const DiscoveryProgress& progress);

// A short hash of what a recall depends on: the comparable configuration, model fingerprint, read-only
// flag and universes of each device, and the topology in canonical order. Stable for the life of the
// process only; never stored or sent.
std::string snapshotFingerprint(const nlohmann::json& snapshot);

} // namespace ks::sets
