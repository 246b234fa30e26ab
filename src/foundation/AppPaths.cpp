#include "foundation/AppPaths.h"
#include "foundation/NXConfig.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

const char* nonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return (value != nullptr && *value != '\0') ? value : nullptr;
}

bool isDirectory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(fs::status(path, ec));
}

} // namespace

namespace AppPaths {

namespace detail {

fs::path writableRoot() {
    if (const char* root = nonEmptyEnv("KORVSET_WRITABLE_ROOT")) {
        return fs::path(root);
    }
    // XDG base directories: a relative XDG_DATA_HOME is invalid and must be ignored.
    if (const char* xdg = nonEmptyEnv("XDG_DATA_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
        return fs::path(xdg) / "KorvSet";
    }
    if (const char* home = nonEmptyEnv("HOME")) {
        return fs::path(home) / ".local" / "share" / "KorvSet";
    }
    return fs::current_path();
}

fs::path ensureDir(const fs::path& path) {
    std::error_code ec;
    const fs::file_status before = fs::status(path, ec);
    if (!ec && fs::exists(before) && !fs::is_directory(before)) {
        throw std::runtime_error("Writable path is not a directory: " + path.string());
    }
    ec.clear();
    fs::create_directories(path, ec);
    if (ec) {
        throw std::runtime_error("Failed to create writable directory '" + path.string() + "': " + ec.message());
    }
    if (!isDirectory(path)) {
        throw std::runtime_error("Writable directory is unavailable: " + path.string());
    }
    return path;
}

} // namespace detail

fs::path data() { return detail::ensureDir(detail::writableRoot() / "data"); }
fs::path logs() { return detail::ensureDir(detail::writableRoot() / "logs"); }
fs::path sentry() { return detail::ensureDir(detail::writableRoot() / "sentry"); }
fs::path backup(std::string_view name) { return detail::ensureDir(detail::writableRoot() / "backup" / fs::path(name)); }
fs::path uploads() { return detail::writableRoot() / "uploads"; }
fs::path kaldorUploads() { return detail::writableRoot() / "uploads" / "kaldor"; }
fs::path dbFile() { return data() / "rideduvez.db"; }
fs::path dbInitSql() { return ks::paths::executableDirectory() / "data" / "db" / "init.sql"; }
fs::path dbMigrations() { return ks::paths::executableDirectory() / "data" / "db" / "migrations"; }
fs::path kaldorFirmwareDir() { return ks::paths::executableDirectory() / "data" / "Firmwares"; }
fs::path deviceProfiles() {
    fs::path configured = NXConfig::instance()->serverDeviceProfilesPath();
    return configured.is_relative() ? fs::current_path() / configured : configured;
}
fs::path crashpadHandler() { return fs::current_path() / "crashpad_handler"; }
fs::path demoServerBinary() { return ks::paths::executableDirectory() / "korvset-demo-server"; }
fs::path demoVenueScene() { return ks::paths::executableDirectory() / "venue.json"; }
fs::path demoFirmwareCatalog() { return ks::paths::executableDirectory() / "demo-firmware-catalog.json"; }

void validateWritableRoot() {
    const fs::path root = detail::writableRoot();
    for (const fs::path& dir : {root, root / "data", root / "logs", root / "sentry", root / "backup", root / "uploads",
                                root / "uploads" / "kaldor"}) {
        detail::ensureDir(dir);
    }
}

} // namespace AppPaths

namespace ks::paths {

fs::path executable() {
    std::error_code ec;
    const fs::path link = fs::read_symlink("/proc/self/exe", ec);
    if (ec || link.empty()) {
        return {};
    }
    const fs::path canonical = fs::canonical(link, ec);
    return ec ? link : canonical;
}

fs::path executableDirectory() {
    const fs::path exe = executable();
    if (exe.empty() || !exe.has_parent_path()) {
        return fs::current_path();
    }
    return exe.parent_path();
}

} // namespace ks::paths
