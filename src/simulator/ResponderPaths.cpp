#include "simulator/ResponderPaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "foundation/AppPaths.h"
#include "foundation/ExclusiveFileWriter.h"
#include "simulator/ConfigReaders.h"
#include "simulator/ResponderConfig.h"
#include "simulator/DefaultConfigDocument.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

enum class WriteResult { ok, openFailed, writeFailed, renameFailed };

WriteResult writeThroughTemporary(const std::string& temporary, const std::string& target, std::string_view text) {
    switch (ResponderFiles::writeSynced(temporary, text)) {
    case ResponderFiles::Written::ok:
        break;
    case ResponderFiles::Written::openFailed:
        return WriteResult::openFailed;
    case ResponderFiles::Written::writeFailed:
        return WriteResult::writeFailed;
    }
    return ResponderFiles::install(temporary, target) ? WriteResult::ok : WriteResult::renameFailed;
}

bool createParentDirectories(const fs::path& path) {
    const fs::path parent = path.parent_path();
    if (parent.empty())
        return true;
    std::error_code ec;
    fs::create_directories(parent, ec);
    return !ec && fs::is_directory(parent, ec);
}

}  // namespace

namespace ResponderFiles {

Written writeSynced(const std::string& temporary, std::string_view text) {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return Written::openFailed;
    size_t written = 0;
    bool ok = true;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        written += size_t(n);
    }
    // Synced before any rename: a crash must never leave a short document under the real name.
    if (ok && ::fsync(fd) != 0)
        ok = false;
    if (::close(fd) != 0)
        ok = false;
    return ok ? Written::ok : Written::writeFailed;
}

bool install(const std::string& temporary, const std::string& target) {
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    const fs::path parent = fs::path(target).parent_path();
    ks::files::syncDirectory(parent.empty() ? fs::path(".") : parent);
    return true;
}

}  // namespace ResponderFiles

namespace ResponderPaths {

fs::path stateDirectory() {
    if (std::string dir = environment("KORVRESPONDER_STATE_DIR"); !dir.empty())
        return fs::path(dir);
    if (std::string xdg = environment("XDG_DATA_HOME"); !xdg.empty() && fs::path(xdg).is_absolute())
        return fs::path(xdg) / "Nolvar" / "KorvResponder";
    if (std::string home = environment("HOME"); !home.empty())
        return fs::path(home) / ".local" / "share" / "Nolvar" / "KorvResponder";
    return ks::paths::executableDirectory() / "state";
}

fs::path installationIdentity() { return stateDirectory() / "installation-identity.json"; }

fs::path savedWebConfig() { return stateDirectory() / "korvresponder-settings.json"; }

}  // namespace ResponderPaths

bool installConfigDocument(const json& document, const std::string& path, std::ostream& errors) {
    using responder::quotePath;
    if (!createParentDirectories(path)) {
        errors << "Could not create KorvResponder state directory: " << quotePath(fs::path(path).parent_path().string())
               << "\n";
        return false;
    }
    const std::string temporary = path + ".tmp";
    const std::string text = document.dump(2) + "\n";
    switch (writeThroughTemporary(temporary, path, text)) {
    case WriteResult::ok:
        return true;
    case WriteResult::openFailed:
        errors << "Could not create the KorvResponder configuration: " << quotePath(temporary) << "\n";
        return false;
    case WriteResult::writeFailed:
        errors << "Could not write the KorvResponder configuration: " << quotePath(temporary) << "\n";
        return false;
    case WriteResult::renameFailed:
        errors << "Could not install the KorvResponder configuration: " << quotePath(path) << "\n";
        return false;
    }
    return false;
}

namespace ResponderSavedSettings {

bool replaceFile(const std::string& path, const std::string& text) { return replaceFileFailure(path, text).empty(); }

std::string replaceFileFailure(const std::string& path, const std::string& text) {
    using responder::quotePath;
    createParentDirectories(path);  // a failure shows when the file cannot be opened
    const std::string temporary = path + ".tmp";
    switch (writeThroughTemporary(temporary, path, text)) {
    case WriteResult::ok:
        return {};
    case WriteResult::openFailed:
        return "could not create " + quotePath(temporary);
    case WriteResult::writeFailed:
        return "could not write " + quotePath(temporary);
    case WriteResult::renameFailed:
        return "could not install " + quotePath(path);
    }
    return "could not write " + quotePath(temporary);
}

bool copyFile(const std::string& source, const std::string& destination) {
    auto content = responder::readFileText(source);
    return content && replaceFile(destination, *content);
}

}  // namespace ResponderSavedSettings

std::optional<ResponderConfig> ResponderConfig::installAndLoadPublicDefault(const std::string& path,
                                                                            std::ostream& errors) {
    const json document = json::parse(responder::defaultConfigDocument(), nullptr, false);
    if (document.is_discarded()) {
        errors << "The embedded KorvResponder default configuration is invalid\n";
        return std::nullopt;
    }
    if (!installConfigDocument(document, path, errors))
        return std::nullopt;
    return loadFromJson(document, path, errors);
}

std::optional<ResponderConfig> ResponderConfig::installAndLoadSaved(const std::string& savedPath,
                                                                    const std::string& path, std::ostream& errors) {
    auto text = responder::readFileText(savedPath);
    const json document = text ? json::parse(*text, nullptr, false) : json();
    if (!text || document.is_discarded() || !document.is_object()) {
        errors << "The saved KorvResponder settings could not be read: " << responder::quotePath(savedPath) << "\n";
        return std::nullopt;
    }
    // A saved document that does not load never replaces the installed one.
    if (!loadFromJson(document, path, errors))
        return std::nullopt;
    if (!installConfigDocument(document, path, errors))
        return std::nullopt;
    return loadFromJson(document, path, errors);
}
