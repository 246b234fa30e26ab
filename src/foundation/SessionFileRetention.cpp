/*
 * Deletes old sets of session files from one directory in two passes. The first only reads: it
 * groups files by the set name a naming rule returns and adds up their sizes and newest times. The
 * second walks the sets from newest to oldest, keeps what fits the limits and removes the rest.
 * The general pruning knows nothing of file names; the log pruning at the end supplies the naming
 * rule and age rank for server logs.
 */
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

constexpr std::string_view kLogPrefix = "korvset-server-"; // as SessionContext::buildLogFilePath names it
constexpr std::string_view kLogExtension = ".log";
// Nine digits give at most 999999999, so the conversion to a number in the age rank below cannot
// overflow. A longer run of digits counts as part of the session id, not as a roll number.
constexpr std::size_t kMaxRollDigits = 9;

bool allDigits(std::string_view text) {
    return !text.empty() && text.size() <= kMaxRollDigits &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// The part of a server log's name between the prefix and the extension; empty for other names.
std::string_view logStem(std::string_view fileName) {
    // The prefix has 15 characters and the extension 4, so a name needs at least 20:
    // "korvset-server-a.log" gives "a". The length test keeps the two from overlapping and the
    // subtraction below from wrapping.
    if (fileName.size() <= kLogPrefix.size() + kLogExtension.size() || !fileName.starts_with(kLogPrefix) ||
        !fileName.ends_with(kLogExtension))
        return {};
    // A view into the caller's name, valid only as long as that name lives.
    return fileName.substr(kLogPrefix.size(), fileName.size() - kLogPrefix.size() - kLogExtension.size());
}

struct ListedFile {
    fs::path path;
    std::uintmax_t size = 0;
    fs::file_time_type written;
    std::uint64_t ageRank = 0;
};

struct FileSet {
    std::vector<ListedFile> files;
    std::uintmax_t bytes = 0;
    fs::file_time_type newest = fs::file_time_type::min();
};

// Deletes `file`, counted in `result`; false when it could not be deleted (logged).
bool removeFile(const ListedFile& file, SessionSetPruneResult& result, const SessionSetMessages& messages) {
    std::error_code removeError;
    // A file that is already gone makes remove return false without an error: it is neither
    // counted nor logged.
    if (fs::remove(file.path, removeError)) {
        ++result.filesRemoved;
        result.bytesRemoved += file.size;
        return true;
    }
    if (removeError) {
        NXLOG_WARNING().kv("path", file.path.string()).errorMessage(removeError.message()).message(messages.deleteFailed);
    }
    return false;
}

SessionSetPruneResult pruneListed(const fs::path& directory, const SessionSetOf& setOf, const SessionFileAgeRank& ageRank,
                                  const SessionSetRetention& retention, const SessionSetMessages& messages) {
    SessionSetPruneResult result;
    std::map<std::string, FileSet> sets;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        // Separate from `error`, which ends the loop: one unreadable entry is skipped and the
        // listing goes on.
        std::error_code entryError;
        if (!it->is_regular_file(entryError) || entryError) continue;
        const std::string name = it->path().filename().string();
        const std::string set = setOf(name);
        if (set.empty()) continue;
        const std::uintmax_t size = it->file_size(entryError);
        if (entryError) continue;
        const fs::file_time_type written = it->last_write_time(entryError);
        if (entryError) continue;
        FileSet& entry = sets[set];
        entry.files.push_back({it->path(), size, written, ageRank ? ageRank(name) : 0});
        entry.bytes += size;
        entry.newest = std::max(entry.newest, written);
    }
    // A listing broken off halfway shows only some of the sets and their ages, so nothing is
    // deleted on the strength of it.
    if (error) {
        NXLOG_WARNING().kv("path", directory.string()).errorMessage(error.message()).message(messages.listFailed);
        return result;
    }

    // The pointers stay valid because the map is not changed from here on.
    std::vector<FileSet*> newestFirst;
    for (auto& [name, set] : sets) newestFirst.push_back(&set);
    std::sort(newestFirst.begin(), newestFirst.end(),
              [](const FileSet* a, const FileSet* b) { return a->newest > b->newest; });
    int kept = 0;
    bool cut = false;  // a set was cut or dropped: every older one goes
    for (FileSet* set : newestFirst) {
        // The count and the byte cap must both allow the set. With a cap of 100, a first set of 60
        // is kept; a second of 60, with files of 30, 25 and 5 from newest to oldest, would make
        // 120 and goes on to the trimming below.
        if (!cut && kept < retention.keptStarts && result.bytesKept + set->bytes <= retention.maxBytes) {
            ++kept;
            result.bytesKept += set->bytes;
            continue;
        }
        if (!cut && kept < retention.keptStarts && retention.trimsSets) {
            // The newest set that does not fit whole keeps its newest files within the cap (a long session's
            // last part is the log a user sends); its older files go, and every older set with them.
            std::sort(set->files.begin(), set->files.end(), [](const ListedFile& a, const ListedFile& b) {
                return a.written != b.written ? a.written > b.written : a.ageRank < b.ageRank;
            });
            bool fits = true;
            bool keptAny = false;
            bool removedAny = false;
            for (const ListedFile& file : set->files) {
                // Once one file does not fit, `fits` stays false, so no older, smaller file slips
                // in. In the example 30 brings the total to 90, 25 would make 115 and goes, and 5
                // goes too although 95 would fit.
                fits = fits && result.bytesKept + file.size <= retention.maxBytes;
                if (fits) {
                    result.bytesKept += file.size;
                    keptAny = true;
                } else if (removeFile(file, result, messages)) {
                    removedAny = true;
                }
            }
            // A set whose newest file alone exceeds the remaining room keeps nothing and counts as
            // removed, not trimmed. When no deletion worked, neither counter moves.
            if (removedAny) ++(keptAny ? result.setsTrimmed : result.setsRemoved);
            cut = true;
            continue;
        }
        cut = true;
        bool removedAny = false;
        for (const ListedFile& file : set->files) {
            if (removeFile(file, result, messages)) removedAny = true;
        }
        if (removedAny) ++result.setsRemoved;
    }
    if (result.filesRemoved > 0) {
        NXLOG_INFO()
            .kv("starts", result.setsRemoved)
            .kv("trimmedStarts", result.setsTrimmed)
            .kv("files", result.filesRemoved)
            .kv("bytes", static_cast<std::int64_t>(result.bytesRemoved))
            .kv("keptBytes", static_cast<std::int64_t>(result.bytesKept))
            .message(messages.deleted);
    }
    return result;
}

} // namespace

SessionSetPruneResult pruneSessionSets(const fs::path& directory, const SessionSetOf& setOf,
                                       const SessionSetRetention& retention, const SessionSetMessages& messages,
                                       const SessionFileAgeRank& ageRank) {
    try {
        return pruneListed(directory, setOf, ageRank, retention, messages);
    } catch (...) {
        return {}; // out of memory listing the directory: nothing is deleted this start
    }
}

std::string sessionLogSetOf(const std::string& fileName) {
    std::string_view session = logStem(fileName);
    // Only the last suffix is taken off: "a.1.2" becomes "a.1", while "a.b" stays whole.
    if (const std::size_t dot = session.rfind('.'); dot != std::string_view::npos && allDigits(session.substr(dot + 1)))
        session = session.substr(0, dot);
    if (!SessionContext::isValidSessionId(session)) return {};
    return std::string(session);
}

SessionSetPruneResult pruneSessionLogs(const fs::path& directory, const std::string& currentSessionId,
                                       const SessionLogRetention& retention) {
    const auto setOf = [&currentSessionId](const std::string& fileName) -> std::string {
        const std::string_view stem = logStem(fileName);
        // Compared with the full id before any suffix is cut off. Otherwise the active file of a
        // running session "a.1" would land in set "a" through sessionLogSetOf and could be
        // deleted.
        if (stem == currentSessionId ||
            (stem.starts_with(currentSessionId) && stem.size() > currentSessionId.size() &&
             stem[currentSessionId.size()] == '.' && allDigits(stem.substr(currentSessionId.size() + 1))))
            return {}; // the running session's, active or rolled
        return sessionLogSetOf(fileName);
    };
    // A rolled file ".<k>.log" is older the larger its k; the active file (no k) is the newest.
    const auto ageRank = [](const std::string& fileName) -> std::uint64_t {
        const std::string_view stem = logStem(fileName);
        const std::size_t dot = stem.rfind('.');
        if (dot == std::string_view::npos || !allDigits(stem.substr(dot + 1))) return 0;
        return std::stoull(std::string(stem.substr(dot + 1)));
    };
    return pruneSessionSets(directory, setOf, SessionSetRetention{retention.keptStarts, retention.maxBytes, true},
                            SessionSetMessages{"Log files could not be listed", "Old log file could not be deleted",
                                               "Old session logs deleted"},
                            ageRank);
}

} // namespace ks::files
