#pragma once
// The exclusive key writer: small secret files (keys, seeds, encrypted envelopes) written whole or not at
// all, owner-only from the first byte, and durable once installed. Every writer of such a file in the code
// base goes through it.
//
// A write goes to a staging file in the target's directory (".staged-" + 16 lower-case hex digits of 8
// random bytes; O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, mode exactly 0600), which is written, fsync'd and
// closed, then installed: hard-linked to the target (CreateOnly: fails with AlreadyExists when anything is
// there, so of several concurrent creators exactly one wins and nobody removes the winner's file) or
// renamed over it (Replace: a reader sees the old or the new file, never a torn one). The staging name is
// removed and the directory fsync'd, so a power cut after the call returns keeps the file.
//
// Nothing logs; the caller turns the outcome into its own message. No state, no locks: any thread.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace ks::files {

// Staging files start with this; a name of 24 characters in all.
inline constexpr std::string_view kStagingPrefix = ".staged-";

enum class InstallMode {
    CreateOnly,  // link: never replaces anything
    Replace,     // rename: atomically replaces a file of that name
};

enum class WriteOutcome {
    Installed,      // the target holds the bytes and the directory entry is synced
    AlreadyExists,  // CreateOnly and the target name was taken: nothing changed
    StageFailed,    // no random name, or the staging file could not be created, written or synced
    InstallFailed,  // the link or rename failed, or the directory could not be synced afterwards
};

struct WriteOptions {
    InstallMode mode = InstallMode::CreateOnly;
    // Test seam, empty by default: runs after the staging file is written, synced and closed, and before
    // it is installed.
    std::function<void()> beforeInstall;
};

// Writes `bytes` to `target` as described above. The staging file never outlives the call (unless the
// process dies inside it).
WriteOutcome writeFileExclusively(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                  const WriteOptions& options = {});

enum class RemoveOutcome { Removed, NotFound, Failed };

// Unlinks `target` (a symbolic link itself, never what it points to) and syncs its directory.
RemoveOutcome removeFileDurably(const std::filesystem::path& target);

enum class ReadOutcome {
    Ok,
    NotFound,    // nothing of that name
    NotRegular,  // a symbolic link, directory, FIFO or device: never followed or read
    TooLarge,    // larger than the limit
    Failed,      // any other error
};

// Reads the whole regular file at `path` (opened with O_NOFOLLOW, checked with fstat) of at most `maxBytes`
// into `out`, which is sized once: no partial copy of the content is left in freed memory. On any outcome
// but Ok, `out` is empty (wiped first when something had been read).
ReadOutcome readRegularFile(const std::filesystem::path& path, std::size_t maxBytes, std::vector<std::uint8_t>& out);

// fsync of the directory itself (its entries); false when it cannot be opened or synced.
bool syncDirectory(const std::filesystem::path& directory);

}  // namespace ks::files
