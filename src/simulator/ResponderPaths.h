#pragma once
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// Where a simulated device keeps its own files (the installation identity and the settings copy), and
// the writers that replace a file only after its new content is complete and on disk.
//
// Threads: no shared state and no lock. Two writers of the same target path share one temporary name:
// callers must not write the same path from two threads at once.
namespace ResponderPaths {

// The state directory, created by nobody here: KORVRESPONDER_STATE_DIR when set and non-empty (used
// unchanged, a relative value too); else $XDG_DATA_HOME/Nolvar/KorvResponder when XDG_DATA_HOME is
// absolute; else $HOME/.local/share/Nolvar/KorvResponder when HOME is non-empty; else "state" beside the
// executable.
std::filesystem::path stateDirectory();
// stateDirectory()/installation-identity.json
std::filesystem::path installationIdentity();
// stateDirectory()/korvresponder-settings.json
std::filesystem::path savedWebConfig();

}  // namespace ResponderPaths

// Writes `document` (two-space indent, final line feed) to `path` through "<path>.tmp": written, synced
// to disk, then renamed over `path`. Creates the missing parent directories. On failure one line goes to
// `errors`, false is returned and the document at `path` is untouched.
bool installConfigDocument(const nlohmann::json& document, const std::string& path, std::ostream& errors);

// The two steps of every replacing write of the simulated device's own files, for writers that stage
// several files before installing any of them.
namespace ResponderFiles {

enum class Written { ok, openFailed, writeFailed };
// Writes `text` to `temporary` (created or truncated), syncs and closes it. A failed write leaves the file.
Written writeSynced(const std::string& temporary, std::string_view text);
// Renames `temporary` over `target` and syncs the directory. A failed rename removes `temporary` and
// leaves `target` as it was.
bool install(const std::string& temporary, const std::string& target);

}  // namespace ResponderFiles

namespace ResponderSavedSettings {

// Replaces `path` with `text` through "<path>.tmp" (written, synced, renamed); creates the parent
// directories when it can. False on failure; writes no message.
bool replaceFile(const std::string& path, const std::string& text);
// As replaceFile; empty on success, otherwise what failed: "could not create", "could not write" (the
// temporary) or "could not install" (the file), with the quoted path.
std::string replaceFileFailure(const std::string& path, const std::string& text);
// Reads all of `source` and replaceFile(destination, content).
bool copyFile(const std::string& source, const std::string& destination);

}  // namespace ResponderSavedSettings
