#pragma once
#include <filesystem>
#include <string_view>

// Every file location of the server comes from here; nothing else assembles a location itself.
//
// Three bases:
//  - the writable root (KORVSET_WRITABLE_ROOT, else $XDG_DATA_HOME/KorvSet, else ~/.local/share/KorvSet,
//    else the working directory) holds everything the server writes;
//  - the working directory holds read-only resources installed beside the server;
//  - the executable's directory holds companion programs and files shipped with the program.
//
// The functions keep no state: every call reads the environment and the file system afresh, so they may
// be called from any thread. Functions marked "creates" make the directory (and its parents) and throw
// std::runtime_error when it cannot be made a directory; the others never touch the file system except to
// read the working directory or the program's path.
namespace AppPaths {

namespace detail {
// The writable root, not created.
std::filesystem::path writableRoot();
// Makes sure `path` is an existing directory (creating it and its parents) and returns it.
// Throws std::runtime_error: "Writable path is not a directory: P", "Failed to create writable
// directory 'P': <reason>" or "Writable directory is unavailable: P".
std::filesystem::path ensureDir(const std::filesystem::path& path);
} // namespace detail

std::filesystem::path data();                          // root/data, creates
std::filesystem::path logs();                          // root/logs, creates
std::filesystem::path sentry();                        // root/sentry (crash-report database), creates
std::filesystem::path backup(std::string_view name);   // root/backup/<name>, creates
std::filesystem::path uploads();                       // root/uploads
std::filesystem::path kaldorUploads();                 // root/uploads/kaldor
std::filesystem::path dbFile();                        // root/data/rideduvez.db; creates root/data only
std::filesystem::path dbInitSql();                     // <program directory>/data/db/init.sql
std::filesystem::path dbMigrations();                  // <program directory>/data/db/migrations
std::filesystem::path kaldorFirmwareDir();             // <program directory>/data/Firmwares
std::filesystem::path deviceProfiles();                // server.device_profiles.path; relative: <cwd>/<path>
std::filesystem::path crashpadHandler();               // <cwd>/crashpad_handler
std::filesystem::path demoServerBinary();              // <exe dir>/korvset-demo-server
std::filesystem::path demoVenueScene();                // <exe dir>/venue.json
std::filesystem::path demoFirmwareCatalog();           // <exe dir>/demo-firmware-catalog.json

// Creates and checks the root and its standard directories (root, data, logs, sentry, backup, uploads,
// uploads/kaldor), in that order; the first failure ends the sequence with its std::runtime_error.
// Writes no file.
void validateWritableRoot();

} // namespace AppPaths

namespace ks::paths {
// The running program's own file (from /proc/self/exe), canonical; empty when it cannot be read.
std::filesystem::path executable();
// The directory of that file; the working directory when the program's path is unknown.
std::filesystem::path executableDirectory();
} // namespace ks::paths
