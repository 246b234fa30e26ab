#include "foundation/ExclusiveFileWriter.h"

#include "foundation/HexDigit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace ks::files {

namespace fs = std::filesystem;

namespace {

fs::path directoryOf(const fs::path& target) {
    fs::path directory = target.parent_path();
    return directory.empty() ? fs::path(".") : directory;
}

// ".staged-" and 16 lower-case hex digits of 8 random bytes; empty when the generator fails.
fs::path stagingPath(const fs::path& directory) {
    std::array<std::uint8_t, 8> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return {};
    return directory / (std::string(kStagingPrefix) + hexText(random));
}

bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Creates, writes, syncs and closes the staging file; removes it again on failure.
bool stage(const fs::path& staging, std::span<const std::uint8_t> bytes) {
    const int fd = ::open(staging.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // Exactly 0600 whatever the umask left of it.
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (!ok) ::unlink(staging.c_str());
    return ok;
}

}  // namespace

WriteOutcome writeFileExclusively(const fs::path& target, std::span<const std::uint8_t> bytes,
                                  const WriteOptions& options) {
    const fs::path directory = directoryOf(target);
    const fs::path staging = stagingPath(directory);
    if (staging.empty() || !stage(staging, bytes)) return WriteOutcome::StageFailed;
    if (options.beforeInstall) options.beforeInstall();

    if (options.mode == InstallMode::Replace) {
        if (::rename(staging.c_str(), target.c_str()) != 0) {
            ::unlink(staging.c_str());
            return WriteOutcome::InstallFailed;
        }
    } else {
        const bool linked = ::link(staging.c_str(), target.c_str()) == 0;
        const int linkError = errno;
        ::unlink(staging.c_str());
        if (!linked) {
            // The staging name is gone; sync so that it does not come back after a power cut.
            syncDirectory(directory);
            return linkError == EEXIST ? WriteOutcome::AlreadyExists : WriteOutcome::InstallFailed;
        }
    }
    return syncDirectory(directory) ? WriteOutcome::Installed : WriteOutcome::InstallFailed;
}

RemoveOutcome removeFileDurably(const fs::path& target) {
    if (::unlink(target.c_str()) != 0) return errno == ENOENT ? RemoveOutcome::NotFound : RemoveOutcome::Failed;
    return syncDirectory(directoryOf(target)) ? RemoveOutcome::Removed : RemoveOutcome::Failed;
}

ReadOutcome readRegularFile(const fs::path& path, std::size_t maxBytes, std::vector<std::uint8_t>& out) {
    if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
    out.clear();
    // O_NONBLOCK: opening a FIFO planted under the name must not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return ReadOutcome::NotFound;
        return errno == ELOOP ? ReadOutcome::NotRegular : ReadOutcome::Failed;
    }
    struct stat st{};
    ReadOutcome outcome = ReadOutcome::Ok;
    if (::fstat(fd, &st) != 0) {
        outcome = ReadOutcome::Failed;
    } else if (!S_ISREG(st.st_mode)) {
        outcome = ReadOutcome::NotRegular;
    } else if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        outcome = ReadOutcome::TooLarge;
    } else {
        out.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < out.size()) {
            const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        // A file that shrank or grew while it was read is not the file that was measured.
        std::uint8_t extra = 0;
        ssize_t more = 0;
        do {
            more = ::read(fd, &extra, 1);
        } while (more < 0 && errno == EINTR);
        OPENSSL_cleanse(&extra, 1);
        if (got != out.size() || more != 0) outcome = ReadOutcome::Failed;
    }
    ::close(fd);
    if (outcome != ReadOutcome::Ok) {
        if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
        out.clear();
    }
    return outcome;
}

bool syncDirectory(const fs::path& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

}  // namespace ks::files
