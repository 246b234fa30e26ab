#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

// Every start of the server leaves files of its own in the logs directory (its log files, its packet
// captures) that nothing else deletes. At start the sets of earlier starts are pruned: the newest
// `keptStarts` are kept as long as together they stay within `maxBytes`; older sets, and sets beyond the
// cap, are deleted oldest first (once one set goes, every older one goes too). With `trimsSets`, the
// newest set that does not fit whole first keeps its newest files within the cap and loses only its
// older ones (the last part of one long session is the log a user sends for support). A kept file is
// never older than a deleted one.
//
// A set is the regular files directly in the directory that a naming rule gives the same set name; its
// age is that of its newest file. The rule gives no set to the files of the session starting now, nor to
// any file that is not of its kind: those are never touched.
namespace ks::files {

struct SessionSetRetention {
    // Earlier starts whose sets are kept, besides the one starting now.
    int keptStarts = 0;
    // The kept sets together stay within this size.
    std::uintmax_t maxBytes = 0;
    // A set's files are parts of one record, newest last (rolled logs): the set that does not fit whole
    // keeps its newest part. Without it, such a set goes whole.
    bool trimsSets = false;
};

struct SessionSetPruneResult {
    int setsRemoved = 0;
    int setsTrimmed = 0;  // sets that lost their older files only
    int filesRemoved = 0;
    std::uintmax_t bytesRemoved = 0;
    std::uintmax_t bytesKept = 0;
};

// The messages of the log lines a pruning writes.
struct SessionSetMessages {
    const char* listFailed;   // the directory could not be listed (warning)
    const char* deleteFailed; // one file could not be deleted (warning)
    const char* deleted;      // what was deleted (info, only when something was)
};

// The set of a file by its name (without directory); empty for a file to leave alone.
using SessionSetOf = std::function<std::string(const std::string& fileName)>;

// Orders the files of one set that were last written at the same time: the larger, the older.
using SessionFileAgeRank = std::function<std::uint64_t(const std::string& fileName)>;

// Deletes what the rules above do not keep. Within a set, files are older by their last write time, then
// by `ageRank` (none: equal). A file that cannot be read or deleted is skipped (logged). Never throws.
SessionSetPruneResult pruneSessionSets(const std::filesystem::path& directory, const SessionSetOf& setOf,
                                       const SessionSetRetention& retention, const SessionSetMessages& messages,
                                       const SessionFileAgeRank& ageRank = {});

// The server's log files: each session writes "korvset-server-<session id>.log" (SessionContext) and
// rolls it to "korvset-server-<session id>.<k>.log" (LogFileSink), up to 5 GiB a session.
struct SessionLogRetention {
    int keptStarts = 5;
    std::uintmax_t maxBytes = std::uintmax_t{1024} * 1024 * 1024;
};

// Prunes the log files of earlier sessions by the rules above. Every name the running session's files
// have or may get (`currentSessionId`, active and rolled) is left alone.
SessionSetPruneResult pruneSessionLogs(const std::filesystem::path& directory, const std::string& currentSessionId,
                                       const SessionLogRetention& retention = {});

// The session a server log file belongs to, or empty when the name is not a server log's. A session id
// may itself end in ".<digits>", so "korvset-server-a.1.log" counts as a rolled file of session "a".
std::string sessionLogSetOf(const std::string& fileName);

} // namespace ks::files
