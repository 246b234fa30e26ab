#include "foundation/SessionFileRetention.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/NXLogging.h"
#include "foundation/SessionContext.h"

namespace fs = std::filesystem;

namespace ks::files {

namespace {

struct FileSet {
    std::vector<std::pair<fs::path, std::uintmax_t>> files;
    std::uintmax_t bytes = 0;
    fs::file_time_type newest = fs::file_time_type::min();
};

constexpr std::string_view kLogPrefix = "korvset-server-"; // as SessionContext::buildLogFilePath names it
constexpr std::string_view kLogExtension = ".log";
constexpr std::size_t kMaxRollDigits = 9;

bool allDigits(std::string_view text) {
    return !text.empty() && text.size() <= kMaxRollDigits &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// The part of a server log's name between the prefix and the extension; empty for other names.
std::string_view logStem(std::string_view fileName) {
    if (fileName.size() <= kLogPrefix.size() + kLogExtension.size() || !fileName.starts_with(kLogPrefix) ||
        !fileName.ends_with(kLogExtension))
        return {};
    return fileName.substr(kLogPrefix.size(), fileName.size() - kLogPrefix.size() - kLogExtension.size());
}

SessionSetPruneResult pruneListed(const fs::path& directory, const SessionSetOf& setOf,
                                  const SessionSetRetention& retention, const SessionSetMessages& messages) {
    SessionSetPruneResult result;
    std::map<std::string, FileSet> sets;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        std::error_code entryError;
        if (!it->is_regular_file(entryError) || entryError) continue;
        const std::string set = setOf(it->path().filename().string());
        if (set.empty()) continue;
        const std::uintmax_t size = it->file_size(entryError);
        if (entryError) continue;
        const fs::file_time_type written = it->last_write_time(entryError);
        if (entryError) continue;
        FileSet& entry = sets[set];
        entry.files.emplace_back(it->path(), size);
        entry.bytes += size;
        entry.newest = std::max(entry.newest, written);
    }
    if (error) {
        NXLOG_WARNING().kv("path", directory.string()).errorMessage(error.message()).message(messages.listFailed);
        return result;
    }

    std::vector<FileSet*> newestFirst;
    for (auto& [name, set] : sets) newestFirst.push_back(&set);
    std::sort(newestFirst.begin(), newestFirst.end(),
              [](const FileSet* a, const FileSet* b) { return a->newest > b->newest; });
    int kept = 0;
    for (FileSet* set : newestFirst) {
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
                NXLOG_WARNING().kv("path", file.string()).errorMessage(removeError.message()).message(messages.deleteFailed);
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
            .message(messages.deleted);
    }
    return result;
}

} // namespace

SessionSetPruneResult pruneSessionSets(const fs::path& directory, const SessionSetOf& setOf,
                                       const SessionSetRetention& retention, const SessionSetMessages& messages) {
    try {
        return pruneListed(directory, setOf, retention, messages);
    } catch (...) {
        return {}; // out of memory listing the directory: nothing is deleted this start
    }
}

std::string sessionLogSetOf(const std::string& fileName) {
    std::string_view session = logStem(fileName);
    if (const std::size_t dot = session.rfind('.'); dot != std::string_view::npos && allDigits(session.substr(dot + 1)))
        session = session.substr(0, dot);
    if (!SessionContext::isValidSessionId(session)) return {};
    return std::string(session);
}

SessionSetPruneResult pruneSessionLogs(const fs::path& directory, const std::string& currentSessionId,
                                       const SessionLogRetention& retention) {
    const auto setOf = [&currentSessionId](const std::string& fileName) -> std::string {
        const std::string_view stem = logStem(fileName);
        if (stem == currentSessionId ||
            (stem.starts_with(currentSessionId) && stem.size() > currentSessionId.size() &&
             stem[currentSessionId.size()] == '.' && allDigits(stem.substr(currentSessionId.size() + 1))))
            return {}; // the running session's, active or rolled
        return sessionLogSetOf(fileName);
    };
    return pruneSessionSets(directory, setOf, SessionSetRetention{retention.keptStarts, retention.maxBytes},
                            SessionSetMessages{"Log files could not be listed", "Old log file could not be deleted",
                                               "Old session logs deleted"});
}

} // namespace ks::files
