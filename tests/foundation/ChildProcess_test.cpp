/*
 * Starts real child processes and checks what they inherit, how they end and where their output
 * goes. Most tests run a stub program that writes a record of its own state into a directory; the
 * test waits for that record before acting, then compares it or ends the child. Process state is
 * read separately from the handle, so a child that ended but was not reaped can be told from one
 * that is gone. The later tests drive a small Python child through two FIFOs to control exactly
 * how its output reaches the log. Waits poll with a limit of 20 seconds, so a slow machine delays
 * a test and a hang still fails it.
 */
#include "foundation/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/DemoStub.h"
#include "support/Eventually.h"
#include "support/FilesAndWaits.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using korvtest::eventually;

namespace {

ks::ChildProcessOptions stubOptions(const fs::path& root, const std::string& mode) {
    // The mode reaches the stub through the environment, which the child inherits unchanged.
    ::setenv("KORV_DEMO_STUB", mode.c_str(), 1);
    // The two empty fields are the working directory and the log file; tests that need them fill
    // them in afterwards. The stub gets this process's pid as its parent.
    return {korvtest::demoStubPath(), {"--writable-root", root.string(), "--parent-pid", std::to_string(::getpid())}, {}, {}};
}

// The record is null until the stub has written it, so this doubles as the signal that the stub is
// up and its signal handling is in place.
bool stubRecorded(const fs::path& root) { return !korvtest::demoStubRecord(root).is_null(); }

// The count includes the descriptor the directory iterator itself holds. That one is present in
// each call, so it cancels out when two counts are compared.
std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

std::int64_t elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

TEST(ChildProcess, LogDirectoryIsCreatedAndRunsAppendToOnePrivateFile) {
    korvtest::PrivateTempDir dir;
    const fs::path log = dir.path() / "not" / "there" / "console.log";
    for (int run = 0; run < 2; ++run) {
        auto options = stubOptions(dir.path() / "root", "exit-early");
        options.logFile = log.string();
        auto child = ks::spawnChildProcess(options);
        // Each run has ended before the next one starts and before the file is read.
        ASSERT_TRUE(eventually([&] { return !child->alive(); }, 20s));
    }
    const std::string text = korvtest::readText(log.string());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;  // a line each on stdout and stderr, twice
    EXPECT_NE(text.find("diagnostics on stderr"), std::string::npos);
    // The comparison is exact: mode 0600, readable and writable by the owner and by nobody else.
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ChildProcess, ChildKeepsNoDescriptorsAndNoBlockedOrIgnoredStopSignals) {
    korvtest::PrivateTempDir dir;
    // A descriptor without close-on-exec, SIGINT ignored for the process, SIGTERM blocked on the spawning
    // thread: none of it may reach the child.
    const int marker = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(marker, 0);
    // A duplicate made by dup2 does not carry the close-on-exec flag, so 200 stays open across
    // exec unless the spawn code closes it. The high number cannot be confused with the standard
    // streams.
    ASSERT_GE(::dup2(marker, 200), 0);
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &previous);

    std::unique_ptr<ks::IChildProcess> child;
    std::string error;
    // A signal mask belongs to one thread, and a new process starts with the mask of the thread
    // that created it. Blocking SIGTERM in a thread of its own sets up the case without changing
    // the thread that runs the test.
    std::thread spawner([&] {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, nullptr);
        // An exception leaving a thread's function would call std::terminate, so the message is
        // carried out in a string instead.
        try {
            auto options = stubOptions(dir.path(), "never");
            options.workingDirectory = dir.path().string();
            child = ks::spawnChildProcess(options);
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    // After the join, child and error can be read without a lock. SIGINT is put back only now
    // because its disposition is shared by the whole process and has to be "ignored" during the
    // spawn.
    spawner.join();
    ::sigaction(SIGINT, &previous, nullptr);
    ::close(200);
    ::close(marker);
    ASSERT_TRUE(child) << error;
    ASSERT_TRUE(eventually([&] { return stubRecorded(dir.path()); }, 20s));

    const auto record = korvtest::demoStubRecord(dir.path());
    std::vector<int> extra;
    for (const int fd : record["fds"].get<std::vector<int>>())
        if (fd > 2) extra.push_back(fd);
    // The stub needs one open descriptor to list its own descriptors, so one entry above 2 is
    // allowed; the marker and its copy at 200 would add more.
    EXPECT_LE(extra.size(), 1u) << record.dump() << " (only the stub's own listing descriptor)";
    EXPECT_TRUE(record["stdinIsNull"].get<bool>());
    EXPECT_EQ(record["cwd"], fs::canonical(dir.path()).string());
    EXPECT_EQ(record["stdout"], fs::read_symlink("/proc/self/fd/1").string()) << "no log file: our own output";
    for (const int signal : {SIGINT, SIGTERM}) {
        EXPECT_FALSE(korvtest::signalInMask(record["SigBlk"], signal)) << signal;
        EXPECT_FALSE(korvtest::signalInMask(record["SigIgn"], signal)) << signal;
    }

    const pid_t pid = child->pid();
    const auto begun = std::chrono::steady_clock::now();
    // The timeout is 60 seconds and the check below allows 10, so a terminate that simply slept
    // through its timeout would fail.
    child->terminate(60000);
    EXPECT_LT(elapsedMs(begun), 10000) << "SIGTERM ends it well before the timeout";
    // The state is '\0' once the pid no longer exists. A child that had ended without being reaped
    // would still show 'Z'.
    EXPECT_EQ(korvtest::processState(pid), '\0') << "reaped";
    EXPECT_FALSE(child->alive());
}

TEST(ChildProcess, ExitedChildIsReapedByTheFirstCheckWithoutWaitingForTheTimeout) {
    korvtest::PrivateTempDir dir;
    auto child = ks::spawnChildProcess(stubOptions(dir.path(), "exit-early"));
    const pid_t pid = child->pid();
    // Waits for the zombie state through processState and not through alive(), because alive()
    // would reap the child and leave terminate nothing to do.
    ASSERT_TRUE(eventually([&] { return korvtest::processState(pid) == 'Z'; }, 20s));
    const auto begun = std::chrono::steady_clock::now();
    child->terminate(60000);
    EXPECT_LT(elapsedMs(begun), 10000);
    EXPECT_EQ(korvtest::processState(pid), '\0');
    EXPECT_FALSE(child->alive());
}

TEST(ChildProcess, AliveReapsAnEndedChildAndALaterTerminateDoesNothing) {
    auto child = ks::spawnChildProcess({"/bin/true", {}, {}, {}});
    const pid_t pid = child->pid();
    ASSERT_TRUE(eventually([&] { return !child->alive(); }, 20s));
    EXPECT_EQ(korvtest::processState(pid), '\0');
    const auto begun = std::chrono::steady_clock::now();
    child->terminate(60000);
    EXPECT_LT(elapsedMs(begun), 5000);
    // The pid stays readable after the child is reaped, but the system may by then give that
    // number to another process.
    EXPECT_EQ(child->pid(), pid);
}

TEST(ChildProcess, ChildIgnoringSigtermIsKilledOnceTheTimeoutHasPassed) {
    korvtest::PrivateTempDir dir;
    auto child = ks::spawnChildProcess(stubOptions(dir.path(), "never,ignore-term"));
    const pid_t pid = child->pid();
    // Without this wait SIGTERM could arrive before the stub ignores it, end the child at once and
    // break the lower bound of 300 ms.
    ASSERT_TRUE(eventually([&] { return stubRecorded(dir.path()); }, 20s)) << "its SIGTERM handling is set";
    const auto begun = std::chrono::steady_clock::now();
    child->terminate(300);
    const auto took = elapsedMs(begun);
    // The lower bound proves that the child got its full grace period; the upper one, 7300 ms,
    // leaves room for the kill and a slow machine.
    EXPECT_GE(took, 300);
    EXPECT_LT(took, 300 + 2000 + 5000);
    EXPECT_EQ(korvtest::processState(pid), '\0');
    EXPECT_FALSE(child->alive());
}

TEST(ChildProcess, DestroyingTheHandleTerminatesTheChild) {
    korvtest::PrivateTempDir dir;
    auto child = ks::spawnChildProcess(stubOptions(dir.path(), "never"));
    const pid_t pid = child->pid();
    ASSERT_TRUE(eventually([&] { return stubRecorded(dir.path()); }, 20s));
    child.reset();
    // There is no polling here: the child must already be reaped when the destructor returns.
    EXPECT_EQ(korvtest::processState(pid), '\0');
}

TEST(ChildProcess, RefusedSpawnsNameTheirReason) {
    korvtest::PrivateTempDir dir;
    const fs::path plain = dir.path() / "plain.sh";
    std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
    // Read and write permission only, so the file exists but cannot be executed.
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path logDir = dir.path() / "logs";
    struct Case {
        ks::ChildProcessOptions options;
        std::string prefix;
    };
    // The cases fail at different stages: an empty name, a missing file, a directory or a
    // non-executable file that exists but cannot be started, and a working directory that is
    // missing or is a regular file. The message has to tell these apart, since it is what the
    // caller gets.
    const Case cases[] = {
        {{"", {}, {}, (logDir / "a.log").string()}, "No binary given to spawn"},
        {{(dir.path() / "missing").string(), {}, {}, {}}, "Executable does not exist: " + (dir.path() / "missing").string()},
        {{dir.path().string(), {}, {}, {}}, "Unable to start " + dir.path().string() + ": "},
        {{plain.string(), {}, {}, {}}, "Unable to start " + plain.string() + ": "},
        {{"/bin/true", {}, (dir.path() / "nowhere").string(), {}}, "Unable to enter working directory " + (dir.path() / "nowhere").string()},
        {{"/bin/true", {}, plain.string(), {}}, "Unable to enter working directory " + plain.string()},
    };
    for (const auto& c : cases) {
        try {
            ks::spawnChildProcess(c.options);
            // Reached only if the spawn did not throw. It records a failure and lets the remaining
            // cases run.
            ADD_FAILURE() << c.prefix;
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(c.prefix)) << e.what();
            // The prefix ends in ": ", so a longer message means that a reason follows it.
            if (c.prefix.starts_with("Unable to start")) { EXPECT_GT(std::string(e.what()).size(), c.prefix.size()); }
        }
    }
    EXPECT_FALSE(fs::exists(logDir)) << "nothing is made for an empty program";
}

TEST(ChildProcess, ManySpawnsLeaveNoDescriptorBehind) {
    // One leaked descriptor per spawn would raise the count by 100, and the comparison at the end
    // is exact.
    const auto before = openDescriptorCount();
    for (int i = 0; i < 100; ++i) {
        auto child = ks::spawnChildProcess({"/bin/true", {}, {}, {}});
        ASSERT_TRUE(eventually([&] { return !child->alive(); }, 20s));
    }
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(ChildProcess, OversizedLogIsMovedAsideBeforeTheSpawn) {
    korvtest::PrivateTempDir dir;
    const fs::path log = dir.path() / "console.log";
    std::ofstream(log) << "old";
    // Growing the file with resize_file puts it one byte over the limit without writing that much
    // data.
    fs::resize_file(log, ks::kChildLogRotateBytes + 1);
    std::ofstream(log.string() + ".1") << "older";
    auto child = ks::spawnChildProcess({"/bin/true", {}, {}, log.string()});
    ASSERT_TRUE(eventually([&] { return !child->alive(); }, 20s));
    // The size shows that the previous ".1" file, which held only "older", was replaced. /bin/true
    // prints nothing, so the new log stays empty.
    EXPECT_EQ(fs::file_size(log.string() + ".1"), ks::kChildLogRotateBytes + 1);
    EXPECT_EQ(fs::file_size(log), 0u);
}

namespace {

// A child that writes to its console exactly the pieces the test sends it, one write each, and answers
// each with a byte once written; the test sees when the log's pipe is empty, so a line can be made to
// reach the log in two reads.
class PieceWriter {
public:
    // Sets up both FIFOs before the child starts, because the script opens them by path. maxBytes
    // is the size at which the log rotates, and holdMs is how long the start of a line may wait
    // for its end.
    PieceWriter(const fs::path& dir, std::uint64_t maxBytes, std::int64_t holdMs) : log_(dir / "console.log") {
        const fs::path commands = dir / "commands";
        const fs::path answers = dir / "answers";
        EXPECT_EQ(::mkfifo(commands.c_str(), 0600), 0);
        EXPECT_EQ(::mkfifo(answers.c_str(), 0600), 0);
        // A non-blocking open for reading succeeds without a writer. It comes before the spawn
        // because the script's own open for writing would block until a reader exists.
        answers_ = ::open(answers.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // Each command is one line of hex, so a piece may itself contain newlines. The script uses
        // os.write, which bypasses Python's output buffer and makes each piece one write, and it
        // sends the answer byte only after that write has returned.
        ks::ChildProcessOptions options{"/usr/bin/python3",
                                        {"-c",
                                         "import os, sys\n"
                                         "commands = open(sys.argv[1], 'rb')\n"
                                         "answers = open(sys.argv[2], 'wb', buffering=0)\n"
                                         "for line in commands:\n"
                                         "    os.write(1, bytes.fromhex(line.decode().strip()))\n"
                                         "    answers.write(b'.')\n",
                                         commands.string(), answers.string()},
                                        {},
                                        log_.string()};
        options.logFileMaxBytes = maxBytes;
        options.partialLineHoldMs = holdMs;
        child_ = ks::spawnChildProcess(options);
        // Opens once the child reads the commands.
        EXPECT_TRUE(eventually([&] {
            // A non-blocking open for writing fails while the FIFO has no reader, so it is retried
            // until the script has opened its end.
            commands_ = ::open(commands.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return commands_ >= 0;
        }, 20s));
        // Clears O_NONBLOCK, which was needed only for the open, so that later writes wait for
        // room instead of failing.
        if (commands_ >= 0)
            ::fcntl(commands_, F_SETFL, 0);
        // The pipe the child writes to, opened here only to see how much of it the log has not taken yet.
        pipe_ = ::open(("/proc/" + std::to_string(child_->pid()) + "/fd/1").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(pipe_, 0);
    }
    // The descriptors close before the members are destroyed, so the script sees the end of its
    // input before the child's handle goes away. Negative values were not opened or are already
    // closed.
    ~PieceWriter() {
        for (const int fd : {commands_, answers_, pipe_})
            if (fd >= 0)
                ::close(fd);
    }

    // Writes `piece` through the child and waits until the log's side has read it from the pipe.
    void send(const std::string& piece) {
        std::string hex;
        // The unsigned type keeps both indexes in 0 to 15, also for bytes above 0x7f. For example
        // 'h' is 0x68 and becomes "68".
        for (const unsigned char c : piece) {
            static constexpr char kDigits[] = "0123456789abcdef";
            hex += kDigits[c >> 4];
            hex += kDigits[c & 15];
        }
        hex += '\n';
        ASSERT_EQ(::write(commands_, hex.data(), hex.size()), static_cast<ssize_t>(hex.size()));
        // The order of the two waits matters. The answer proves that the bytes are in the pipe,
        // and only then does an empty pipe mean that the log's side has taken them; checked
        // earlier, the pipe could be empty because nothing had been written yet.
        pollfd answer{answers_, POLLIN, 0};
        ASSERT_EQ(::poll(&answer, 1, 20000), 1);
        char byte = 0;
        ASSERT_EQ(::read(answers_, &byte, 1), 1) << "the child answers each piece";
        ASSERT_TRUE(eventually([&] {
            int unread = -1;
            return ::ioctl(pipe_, FIONREAD, &unread) == 0 && unread == 0;
        }, 20s));
    }

    // Ends the child; everything it wrote is then in the log.
    void end() {
        ::close(commands_);
        // Keeps the destructor from closing the same number again, which could by then belong to
        // another file.
        commands_ = -1;
        ASSERT_TRUE(eventually([&] { return !child_->alive(); }, 20s));
    }

    std::string newest() const { return korvtest::readText(log_.string()); }
    // The marker keeps "never rotated" apart from a rotated file that is empty.
    std::string older() const {
        const std::string path = log_.string() + ".1";
        return fs::exists(path) ? korvtest::readText(path) : "(none)";
    }

private:
    fs::path log_;
    std::unique_ptr<ks::IChildProcess> child_;
    int commands_ = -1;
    int answers_ = -1;
    int pipe_ = -1;
};

// Whole lines of 50 bytes, `bytes` in all.
std::string lines(std::size_t bytes) {
    std::string text;
    for (std::size_t n = 0; text.size() < bytes; ++n) {
        std::string line = "line " + std::to_string(n) + " ";
        // Pads or cuts to 49 characters; the newline makes 50. The running number makes a lost or
        // repeated line visible.
        line.resize(49, '.');
        text += line + '\n';
    }
    text.resize(bytes);
    return text;
}

} // namespace

// The console log rotates between lines: each file begins with a whole line, however the pipe cut the output.
TEST(ChildProcess, EachLogFileBeginsWithAWholeLine) {
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::string older;
        std::string newest;
    };
    const std::string head(40, 'h');
    const std::string tail = std::string(80, 't') + "\n";
    // The limit is 1000 bytes. 950 + 60 does not fit, so that line starts a new file. 900 + 40
    // would fit, but the whole line brings it to 1021, so its start must wait and move along. The
    // 2101-byte line fills two files with 1000 each and leaves 100 and the newline; only one older
    // file is kept, so the first lines are gone.
    const std::vector<Case> cases{
        {"a line that does not fit starts the next file", {lines(950), std::string(59, 'n') + "\n"}, lines(950),
         std::string(59, 'n') + "\n"},
        {"a line read in two pieces is not split", {lines(900), head, tail}, lines(900), head + tail},
        {"the start of a line the child ends without its end is written", {lines(100), "no end"}, "(none)",
         lines(100) + "no end"},
        {"a line longer than a whole file is cut at the bound", {lines(100), std::string(2100, 'x') + "\n"},
         std::string(1000, 'x'), std::string(100, 'x') + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        korvtest::PrivateTempDir dir;
        // A hold of 60 seconds keeps the start of a line from being written just because the test
        // runs slowly.
        PieceWriter child(dir.path(), 1000, 60000);
        for (const std::string& piece : c.pieces)
            child.send(piece);
        child.end();
        EXPECT_EQ(child.older(), c.older);
        EXPECT_EQ(child.newest(), c.newest);
    }
}

TEST(ChildProcess, TheStartOfALineIsWrittenOnceItHasWaitedForItsEnd) {
    korvtest::PrivateTempDir dir;
    // With a hold of 50 ms the prompt must appear although no newline has come. The rest then
    // follows it in the same file, with nothing added between the two.
    PieceWriter child(dir.path(), 1000, 50);
    child.send("ready> ");
    EXPECT_TRUE(eventually([&] { return child.newest() == "ready> "; }, 20s)) << child.newest();
    child.send("go\n");
    child.end();
    EXPECT_EQ(child.newest(), "ready> go\n");
}
