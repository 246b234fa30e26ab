#pragma once
#include <cstdint>
#include <string_view>

#include "foundation/NXLogging.h"

// Start-up of logging: connects NXLogging's lines to the console view and the rolling JSON-lines file.
namespace NXLogging {

struct Config {
    LogLevel level = LogLevel::debug; // lines below it are dropped; none drops all
    bool console = true;              // compact view on standard output
    bool file = true;                 // rolling JSON-lines file
    const char* filePath = nullptr;   // null: "default.log" in the working directory
    std::uint64_t maxFileSize = 0;    // bytes before the file is rolled; 0: 10 MiB (at least 1000)
    std::int32_t maxFiles = 0;        // files kept, the active one included; 0 or less: 10
};

// Sets up the synchronous logger: the console first, then the file, so the console shows a line before
// it is written to the file. With both off nothing is written at any level. Called once by the
// start-up sequence; later calls change nothing until shutdown(). A file that cannot be opened is not
// an error: the file stays empty and the console goes on.
void init(const Config& config);

// Drops the logger and closes the file; lines are discarded until init() runs again.
void shutdown();

// Changes the lowest level written while logging runs (a running device's configured level); nothing
// before init() or after shutdown().
void setLevel(LogLevel level);

// Level of a configured level name by its first letter, ignoring case: V verbose, I info, W warning,
// E error, F fatal, N none; anything else (D, T, an empty name) debug.
LogLevel levelFromName(std::string_view name);

} // namespace NXLogging
