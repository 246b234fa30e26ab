#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ks {

// A log file is kept at most this size: what would make it larger goes to a fresh file once the full one
// has been moved to "<file>.1" (replacing the older one).
inline constexpr std::uint64_t kChildLogRotateBytes = 10ull * 1024 * 1024;

// What to start as a child of the server. Paths are best absolute: the existence check is resolved
// against the server's current directory, the program inside the child after it has entered
// `workingDirectory`, and a relative log file against `workingDirectory` (when given).
struct ChildProcessOptions {
    std::string program;                 // also the child's first argument
    std::vector<std::string> arguments;  // after the program, in order
    std::string workingDirectory;        // empty: the server's own
    std::string logFile;                 // standard output and error, appended; empty: inherited
    std::uint64_t logFileMaxBytes = kChildLogRotateBytes;  // the bound of `logFile` while the child runs
    std::int64_t partialLineHoldMs = 500;  // how long the start of a line waits for its end before it is written
};

// A started child. Owned by one caller, who serialises the calls; the child is reaped by this object only.
class IChildProcess {
public:
    virtual ~IChildProcess() = default;
    // Asks without waiting whether the child still runs; the first call that sees it gone reaps it.
    virtual bool alive() = 0;
    // SIGTERM, then SIGKILL once `timeoutMs` has passed; returns as soon as the child is reaped and after
    // at most the timeout plus 2000 ms. Nothing when the child has already been reaped.
    virtual void terminate(std::int64_t timeoutMs) = 0;
    // The child's process id, also after it has ended.
    virtual std::int32_t pid() const = 0;
};

// Starts the program without a shell: standard input the null device, no descriptor of this process but
// 0 to 2, no blocked signals and default dispositions for the stop signals, this process's environment.
// With a `logFile` the child's output goes through a pipe that a thread of this process copies to the file
// (0600, appended), rotating it to "<file>.1" whenever a write would take it past `logFileMaxBytes`
// (at a line's end: each file begins with a whole line unless a line is longer than the bound or its start
// waited longer than `partialLineHoldMs` for its end), so a child that writes without end leaves two
// bounded files; a file already
// larger is moved aside before the spawn. Once alive() or terminate() has seen the child gone, everything
// it wrote is in the file. The destructor of the handle terminates a child that still runs (2000 ms
// grace). Throws std::runtime_error "No binary given to spawn", "Executable does not exist: <p>",
// "Unable to enter working directory <d>" or "Unable to start <p>: <system text>" (also for a log file
// that cannot be opened).
std::unique_ptr<IChildProcess> spawnChildProcess(const ChildProcessOptions& options);

namespace process {

// The one spawn set-up of the server's child processes (the launcher above and the script executor).
struct SpawnRequest {
    std::string path;               // used literally, no PATH search
    std::vector<std::string> argv;  // argv[0] first
    std::string workingDirectory;   // entered in the child only; empty: ours
    std::string outputFile;         // descriptors 1 and 2, appended, created 0600; empty: inherited
    int outputDescriptor = -1;      // when not -1 (and no outputFile): duplicated onto descriptors 1 and 2
};

// posix_spawn with: stdin from /dev/null, descriptors 3 and up closed, an empty signal mask, default
// dispositions for SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE and SIGCHLD, and this process's environment.
// 0 and the child's pid in `pid`, or the error number.
int spawnIsolated(const SpawnRequest& request, pid_t& pid);

} // namespace process

} // namespace ks
