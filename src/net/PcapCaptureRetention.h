#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

// The recordings of the capturing sockets (PcapCapturingUdpSocket) pile up in the logs directory: every
// start writes a set of files of its own, up to the capture window's worth (some 180 MB for eight
// universes of Art-Net DMX at 44 Hz). At start the sets of earlier starts are pruned (by the rules of
// ks::files::pruneSessionSets, which the session logs keep too): the newest
// `keptStarts` are kept as long as together they stay within `maxBytes`; older sets, and sets beyond the
// cap, are deleted oldest first.
//
// A set is the .pcap files whose names share everything before their "_port<digits>" part (the capture
// prefix and the session id of the start that wrote them: "<prefix>-<session id>"); its age is that of
// its newest file. The sets of the session starting now are left alone (its sockets start their files
// afresh). Files that are not .pcap files, or not named as a capture, are never touched.
namespace ks::net {

struct PcapCaptureRetention {
    // Earlier starts whose recordings are kept, besides the one starting now.
    int keptStarts = 3;
    // The recordings of earlier starts together stay within this size.
    std::uintmax_t maxBytes = std::uintmax_t{512} * 1024 * 1024;
};

struct PcapPruneResult {
    int setsRemoved = 0;
    int filesRemoved = 0;
    std::uintmax_t bytesRemoved = 0;
    std::uintmax_t bytesKept = 0;
};

// Deletes what the rules above do not keep. A file that cannot be read or deleted is skipped (logged).
// Never throws.
PcapPruneResult prunePcapCaptures(const std::filesystem::path& directory, const std::string& currentSessionId,
                                  const PcapCaptureRetention& retention = {});

// The set a capture file belongs to: the name before its last "_port<digits>", or empty when the name is
// not a capture's.
std::string pcapCaptureSetOf(const std::string& fileName);

}  // namespace ks::net
