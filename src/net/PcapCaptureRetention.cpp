/*
 * Groups packet capture files into sets by their names and prunes the old sets. prunePcapCaptures
 * passes pruneSessionSets a naming function built on pcapCaptureSetOf, along with the limits and
 * the log messages, and copies the outcome into its own result type. The naming function marks
 * files to leave alone by returning an empty set name.
 */
#include "net/PcapCaptureRetention.h"

#include <cctype>
#include <string_view>

#include "foundation/SessionFileRetention.h"

namespace fs = std::filesystem;

namespace ks::net {

std::string pcapCaptureSetOf(const std::string& fileName) {
    static constexpr std::string_view kExtension = ".pcap";
    static constexpr std::string_view kPort = "_port";
    if (fileName.size() <= kExtension.size() || !fileName.ends_with(kExtension)) return {};
    const std::string_view stem(fileName.data(), fileName.size() - kExtension.size());
    // The last "_port" is the capture's own (a session id may hold the text too, a link address never).
    const std::size_t at = stem.rfind(kPort);
    // A marker at position zero would leave an empty set name, which already means that the file
    // is no capture.
    if (at == std::string_view::npos || at == 0) return {};
    const std::size_t digits = at + kPort.size();
    std::size_t end = digits;
    while (end < stem.size() && std::isdigit(static_cast<unsigned char>(stem[end]))) ++end;
    // One to five digits must follow the port marker, then the end of the stem or a link part. For
    // example, x-7_port6454_link10.0.0.5.pcap belongs to set x-7, while x-7_port.pcap and
    // x-7_port123456.pcap belong to none.
    if (end == digits || end - digits > 5 || (end != stem.size() && !stem.substr(end).starts_with("_link"))) return {};
    return std::string(stem.substr(0, at));
}

PcapPruneResult prunePcapCaptures(const fs::path& directory, const std::string& currentSessionId,
                                  const PcapCaptureRetention& retention) {
    const std::string currentSuffix = "-" + currentSessionId;
    const auto setOf = [&currentSuffix](const std::string& fileName) -> std::string {
        std::string set = pcapCaptureSetOf(fileName);
        if (set.ends_with(currentSuffix)) return {};  // this start's sockets write them afresh
        return set;
    };
    const ks::files::SessionSetPruneResult pruned = ks::files::pruneSessionSets(
        directory, setOf, ks::files::SessionSetRetention{retention.keptStarts, retention.maxBytes},
        ks::files::SessionSetMessages{"Packet captures could not be listed", "Old packet capture could not be deleted",
                                      "Old packet captures deleted"});
    return PcapPruneResult{pruned.setsRemoved, pruned.filesRemoved, pruned.bytesRemoved, pruned.bytesKept};
}

}  // namespace ks::net
