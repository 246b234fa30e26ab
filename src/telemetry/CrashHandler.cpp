#include "telemetry/CrashHandler.h"

#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr std::array<int, 5> kSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kPathCapacity = 4096;
constexpr std::size_t kTextCapacity = 256;
constexpr int kMaxFrames = 64;

char recordPath[kPathCapacity];     // <dir>/<id>.dmp
char partialPath[kPathCapacity];    // <dir>/<id>.dmp.part, renamed once complete
char releaseText[kTextCapacity];
char sessionText[kTextCapacity];
struct sigaction previousActions[kSignals.size()];
std::atomic<bool> armed{false};
std::atomic<int> handling{0};
std::atomic<bool> installedState{false};
std::atomic<bool> recordWritten{false};
// How long a second crashing thread waits for the first one's record before it dies.
constexpr int kSecondCrashWaitSteps = 200; // of 10 ms

// --- async-signal-safe writing helpers --------------------------------------------------------------

void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}
void writeText(int fd, const char* text) { writeAll(fd, text, std::strlen(text)); }
void writeUnsigned(int fd, unsigned long long value) {
    char buf[24];
    int pos = sizeof(buf);
    do {
        buf[--pos] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    writeAll(fd, buf + pos, sizeof(buf) - static_cast<std::size_t>(pos));
}
void writeSigned(int fd, long long value) {
    if (value < 0) {
        writeText(fd, "-");
        writeUnsigned(fd, static_cast<unsigned long long>(-(value + 1)) + 1);
    } else {
        writeUnsigned(fd, static_cast<unsigned long long>(value));
    }
}
void writeHex(int fd, std::uintptr_t value) {
    char buf[2 + 2 * sizeof(value)];
    buf[0] = '0';
    buf[1] = 'x';
    for (std::size_t i = 0; i < 2 * sizeof(value); ++i)
        buf[2 + i] = "0123456789abcdef"[(value >> (4 * (2 * sizeof(value) - 1 - i))) & 0xF];
    writeAll(fd, buf, sizeof(buf));
}

// Copies the executable mappings of /proc/self/maps (addresses, offsets and file names only).
void writeModules(int fd) {
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0)
        return;
    char line[1024];
    std::size_t used = 0;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(maps, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            if (used < sizeof(line))
                line[used++] = buf[i];
            if (buf[i] != '\n')
                continue;
            // "start-end perms offset dev inode path": keep lines whose permissions include x.
            const char* space = static_cast<const char*>(std::memchr(line, ' ', used));
            if (space && space + 3 < line + used && space[3] == 'x')
                writeAll(fd, line, used);
            used = 0;
        }
    }
    ::close(maps);
}

void handleCrash(int signo, siginfo_t* info, void* /*context*/) {
    // Only the first crash writes. Another thread crashing meanwhile waits (bounded) for that record, so
    // the process does not die half-way through it; a fault inside the writer itself goes straight on.
    if (handling.fetch_add(1) != 0) {
        const timespec step{0, 10 * 1000 * 1000};
        for (int i = 0; i < kSecondCrashWaitSteps && armed.load() && !recordWritten.load(); ++i)
            ::nanosleep(&step, nullptr);
    } else if (armed.load()) {
        const int fd = ::open(partialPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            writeText(fd, "korvset-crash-record 1\nsignal ");
            writeSigned(fd, signo);
            writeText(fd, "\ncode ");
            writeSigned(fd, info ? info->si_code : 0);
            writeText(fd, "\naddress ");
            writeHex(fd, info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0);
            writeText(fd, "\nthread ");
            writeSigned(fd, static_cast<long long>(::syscall(SYS_gettid)));
            writeText(fd, "\nrelease ");
            writeText(fd, releaseText);
            writeText(fd, "\nsession ");
            writeText(fd, sessionText);
            writeText(fd, "\nbacktrace\n");
            void* frames[kMaxFrames];
            const int count = ::backtrace(frames, kMaxFrames);
            for (int i = 0; i < count; ++i) {
                writeHex(fd, reinterpret_cast<std::uintptr_t>(frames[i]));
                writeText(fd, "\n");
            }
            writeText(fd, "modules\n");
            writeModules(fd);
            writeText(fd, "end\n");
            ::fsync(fd);
            ::close(fd);
            ::rename(partialPath, recordPath);
        }
        recordWritten.store(true);
    }
    // Default action and re-raise: the signal is blocked while we run, so it is delivered (and kills
    // the process as before) once the handler returns; a fault re-executes and faults again.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(signo, &dfl, nullptr);
    ::raise(signo);
}

bool copyText(char* dst, std::size_t capacity, const std::string& text) {
    if (text.size() + 1 > capacity)
        return false;
    std::memcpy(dst, text.c_str(), text.size() + 1);
    return true;
}

} // namespace

namespace CrashHandler {

bool install(const std::string& directory, const std::string& release, const std::string& sessionId) {
    unsigned char random[16];
    if (RAND_bytes(random, sizeof(random)) != 1)
        return false;
    char id[33];
    for (std::size_t i = 0; i < sizeof(random); ++i)
        std::snprintf(id + 2 * i, 3, "%02x", random[i]);
    const std::string record = directory + "/" + id + ".dmp";
    armed.store(false);
    if (!copyText(recordPath, kPathCapacity, record) || !copyText(partialPath, kPathCapacity, record + ".part"))
        return false;
    copyText(releaseText, kTextCapacity, release.substr(0, kTextCapacity - 1));
    copyText(sessionText, kTextCapacity, sessionId.substr(0, kTextCapacity - 1));

    // backtrace() loads its unwinder on first use, which allocates: do that now, not in the handler.
    void* warm[2];
    (void)::backtrace(warm, 2);

    if (!installed()) {
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            struct sigaction action {};
            action.sa_sigaction = handleCrash;
            action.sa_flags = SA_SIGINFO | SA_ONSTACK;
            sigemptyset(&action.sa_mask);
            if (::sigaction(kSignals[i], &action, &previousActions[i]) != 0) {
                for (std::size_t j = 0; j < i; ++j)
                    ::sigaction(kSignals[j], &previousActions[j], nullptr);
                return false;
            }
        }
        installedState.store(true);
    }
    handling.store(0);
    recordWritten.store(false);
    armed.store(true);
    return true;
}

void remove() {
    if (!installed())
        return;
    armed.store(false);
    for (std::size_t i = 0; i < kSignals.size(); ++i)
        ::sigaction(kSignals[i], &previousActions[i], nullptr);
    installedState.store(false);
}

bool installed() { return installedState.load(); }

} // namespace CrashHandler
