#pragma once
#include <expected>
#include <filesystem>
#include <string>

struct zip;

// A zip archive of log files that exists on disk only once it is complete: entries are collected first
// and read from their files when commit() writes the archive (to a temporary file that libzip renames
// into place). Callers delete the archived files only after commit() succeeded.
//
// Not thread-safe; one archive belongs to one thread.
class LogArchive {
public:
    // Opens a new archive at `path`; fails when the file exists or cannot be created.
    static std::expected<LogArchive, std::string> create(const std::filesystem::path& path);

    LogArchive(LogArchive&& other) noexcept;
    LogArchive& operator=(LogArchive&& other) noexcept;
    LogArchive(const LogArchive&) = delete;
    LogArchive& operator=(const LogArchive&) = delete;
    // Discards an archive that was not committed: nothing is written.
    ~LogArchive();

    // Adds `file` as the entry `entryName`, deflated at level 6. The file is read at commit().
    std::expected<void, std::string> add(const std::filesystem::path& file, const std::string& entryName);
    // Writes and closes the archive. On failure nothing is left at the archive's path.
    std::expected<void, std::string> commit();

    std::size_t entries() const { return entries_; }
    const std::filesystem::path& path() const { return path_; }

private:
    LogArchive(zip* archive, std::filesystem::path path) : archive_(archive), path_(std::move(path)) {}

    zip* archive_ = nullptr;
    std::filesystem::path path_;
    std::size_t entries_ = 0;
};
