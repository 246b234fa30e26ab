#include "net/PcapCaptureRetention.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/NXLogging.h"

namespace fs = std::filesystem;

namespace ks::net {

namespace {

struct CaptureSet {
    std::vector<std::pair<fs::path, std::uintmax_t>> files;
    std::uintmax_t bytes = 0;
    fs::file_time_type newest = fs::file_time_type::min();
};

}  // namespace

std::string pcapCaptureSetOf(const std::string& fileName) {
    static constexpr std::string_view kExtension = ".pcap";
    static constexpr std::string_view kPort = "_port";
    if (fileName.size() <= kExtension.size() || !fileName.ends_with(kExtension)) return {};
    const std::string_view stem(fileName.data(), fileName.size() - kExtension.size());
    // The last "_port" is the capture's own (a session id may hold the text too, a link address never).
    const std::size_t at = stem.rfind(kPort);
    if (at == std::string_view::npos || at == 0) return {};
    const std::size_t digits = at + kPort.size();
    std::size_t end = digits;
    while (end < stem.size() && std::isdigit(static_cast<unsigned char>(stem[end]))) ++end;
    if (end == digits || end - digits > 5 || (end != stem.size() && !stem.substr(end).starts_with("_link"))) return {};
    return std::string(stem.substr(0, at));
}

PcapPruneResult prunePcapCaptures(const fs::path& directory, const std::string& currentSessionId,
                                  const PcapCaptureRetention& retention) {
    PcapPruneResult result;
    const std::string currentSuffix = "-" + currentSessionId;
    std::map<std::string, CaptureSet> sets;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        std::error_code entryError;
        if (!it->is_regular_file(entryError) || entryError) continue;
        const std::string set = pcapCaptureSetOf(it->path().filename().string());
        if (set.empty() || set.ends_with(currentSuffix)) continue;
        const std::uintmax_t size = it->file_size(entryError);
        if (entryError) continue;
        const fs::file_time_type written = it->last_write_time(entryError);
        if (entryError) continue;
        CaptureSet& entry = sets[set];
        entry.files.emplace_back(it->path(), size);
        entry.bytes += size;
        entry.newest = std::max(entry.newest, written);
    }
    if (error) {
        NXLOG_WARNING()
            .kv("path", directory.string())
            .errorMessage(error.message())
            .message("Packet captures could not be listed");
        return result;
    }

    std::vector<CaptureSet*> newestFirst;
    for (auto& [name, set] : sets) newestFirst.push_back(&set);
    std::sort(newestFirst.begin(), newestFirst.end(),
              [](const CaptureSet* a, const CaptureSet* b) { return a->newest > b->newest; });
    int kept = 0;
    for (CaptureSet* set : newestFirst) {
        if (kept < retention.keptStarts && result.bytesKept + set->bytes <= retention.maxBytes) {
            ++kept;
            result.bytesKept += set->bytes;
            continue;
        }
        // Once one set goes, every older one goes too: a kept set is never older than a deleted one.
        kept = retention.keptStarts;
        bool removedAny = false;
        for (const auto& [file, size] : set->files) {
            std::error_code removeError;
            if (fs::remove(file, removeError)) {
                ++result.filesRemoved;
                result.bytesRemoved += size;
                removedAny = true;
            } else if (removeError) {
                NXLOG_WARNING()
                    .kv("path", file.string())
                    .errorMessage(removeError.message())
                    .message("Old packet capture could not be deleted");
            }
        }
        if (removedAny) ++result.setsRemoved;
    }
    if (result.filesRemoved > 0) {
        NXLOG_INFO()
            .kv("starts", result.setsRemoved)
            .kv("files", result.filesRemoved)
            .kv("bytes", static_cast<std::int64_t>(result.bytesRemoved))
            .kv("keptBytes", static_cast<std::int64_t>(result.bytesKept))
            .message("Old packet captures deleted");
    }
    return result;
}

}  // namespace ks::net
