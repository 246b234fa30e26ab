#include "db/PreMigrationBackup.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/LogArchive.h"
#include "foundation/AppPaths.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"

namespace fs = std::filesystem;

namespace PreMigrationBackup {
namespace {

// Flushes a file or directory to stable storage; false with errno set on failure.
bool syncPath(const fs::path& path, bool directory) {
    const int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    const int savedErrno = errno;
    ::close(fd);
    errno = savedErrno;
    return ok;
}

std::string utcStamp() {
    const std::int64_t micros = NXSystemTimeInterface::current().getCurrentTimeInMicroseconds();
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%SZ", &tm);
    return text;
}

// logs-<UTC time>.zip, with a counter when a backup of the same second exists already.
fs::path newArchivePath(const fs::path& directory) {
    const std::string stem = "logs-" + utcStamp();
    fs::path candidate = directory / (stem + ".zip");
    std::error_code ec;
    for (int counter = 2; fs::exists(candidate, ec); ++counter) {
        candidate = directory / (stem + "-" + std::to_string(counter) + ".zip");
    }
    return candidate;
}

bool copyDatabase(SQLite::Database& database, const fs::path& backupDirectory, PreMigrationBackupReport& report) {
    const fs::path partial = backupDirectory / kPartialCopyName;
    const fs::path target = backupDirectory / kDatabaseCopyName;
    try {
        std::error_code ec;
        // Left behind by a start that was killed during its backup.
        fs::remove(partial, ec);
        if (ec) {
            throw std::runtime_error("cannot remove " + partial.string() + ": " + ec.message());
        }
        SQLite::Statement vacuum(database, "VACUUM INTO ?");
        vacuum.bind(1, partial.string());
        vacuum.exec();
        if (!syncPath(partial, false)) {
            throw std::runtime_error(std::string("cannot sync the copy: ") + std::strerror(errno));
        }
        fs::rename(partial, target);
        syncPath(backupDirectory, true);
        report.databaseCopy = target;
        NXLOG_INFO().kv("path", target.string()).message("Backup: database copied");
        return true;
    } catch (const std::exception& e) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        NXLOG_ERROR().errorMessage(e.what()).message("Backup: failed to copy database");
        return false;
    }
}

bool sameFile(const fs::path& a, const std::string& b) {
    if (b.empty()) {
        return false;
    }
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

void archiveLogs(const fs::path& backupDirectory, const std::string& currentLogFile,
                 PreMigrationBackupReport& report) {
    const fs::path logsDirectory = AppPaths::logs();
    const fs::path archivePath = newArchivePath(backupDirectory);
    auto archive = LogArchive::create(archivePath);
    if (!archive) {
        NXLOG_ERROR()
            .kv("path", archivePath.string())
            .errorMessage(archive.error())
            .message("Backup: failed to create logs archive");
        return;
    }

    std::vector<fs::path> added;
    std::error_code ec;
    for (fs::directory_iterator it(logsDirectory, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        std::error_code statError;
        if (!fs::is_regular_file(path, statError) || sameFile(path, currentLogFile)) {
            continue;
        }
        const std::string name = path.filename().string();
        if (::access(path.c_str(), R_OK) != 0) {
            NXLOG_WARNING().kv("file", name).message("Backup: cannot open log for archiving");
            continue;
        }
        if (auto result = archive->add(path, name); !result) {
            NXLOG_WARNING().kv("file", name).errorMessage(result.error()).message("Backup: failed to open zip entry");
            continue;
        }
        added.push_back(path);
    }

    if (added.empty()) {
        // libzip writes no file for an archive without entries.
        NXLOG_INFO().kv("path", backupDirectory.string()).message("Backup: pre-migration backup complete");
        return;
    }
    if (auto result = archive->commit(); !result) {
        for (const fs::path& path : added) {
            NXLOG_WARNING()
                .kv("file", path.filename().string())
                .errorMessage(result.error())
                .message("Backup: failed to write zip entry");
        }
        return;
    }
    // The logs are deleted only once their archive is on stable storage.
    if (!syncPath(archivePath, false) || !syncPath(backupDirectory, true)) {
        NXLOG_WARNING()
            .kv("path", archivePath.string())
            .errorMessage(std::strerror(errno))
            .message("Backup: cannot sync logs archive; logs kept");
        return;
    }
    report.logsArchive = archivePath;
    for (const fs::path& path : added) {
        report.archivedLogs.push_back(path.filename().string());
        std::error_code removeError;
        if (!fs::remove(path, removeError)) {
            NXLOG_WARNING()
                .kv("file", path.filename().string())
                .errorMessage(removeError.message())
                .message("Backup: failed to remove log after archiving");
        }
    }
    NXLOG_INFO().kv("path", backupDirectory.string()).message("Backup: pre-migration backup complete");
}

} // namespace

PreMigrationBackupReport run(SQLite::Database& database, const std::string& appVersion,
                             const std::string& databaseFile, const std::string& currentLogFile) {
    PreMigrationBackupReport report;
    report.backupDirectory = AppPaths::backup(appVersion);
    AppPaths::logs();
    NXLOG_INFO()
        .kv("from", databaseFile)
        .kv("path", report.backupDirectory.string())
        .message("Backup: starting pre-migration backup");
    copyDatabase(database, report.backupDirectory, report);
    archiveLogs(report.backupDirectory, currentLogFile, report);
    return report;
}

} // namespace PreMigrationBackup
