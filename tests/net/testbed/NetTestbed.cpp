/*
 * Builds small networks out of Linux network namespaces for tests that need real interfaces.
 * NetTestbed creates the namespaces and joins them by veth pairs or through a bridge, and
 * NetNamespace runs code or programs inside one. Nearly all set-up goes through the ip program:
 * runIp throws when a step fails, while clean-up uses runCommand and ignores the result, so that
 * destructors do not throw. One counter, raised for each namespace, pair and bridge, keeps names
 * unique and gives later routes a higher metric. Root is needed, so tests ask skipReason first.
 */
#include "net/testbed/NetTestbed.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace korvtest {
namespace {

// The owner's process id follows directly after this prefix. The NetTestbed constructor writes
// that form and removeStaleNamespaces parses it, so the two have to change together.
constexpr const char* kNamespacePrefix = "korvtb";

// Returns an empty string when nothing executable is found. A name with a slash is returned
// unchecked, so a wrong path shows only when it is started.
std::string findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = getenv("PATH");
    std::string search = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    // ip often lives in an sbin directory, which the PATH of an ordinary login may lack.
    search += ":/usr/sbin:/sbin";
    std::stringstream parts(search);
    std::string dir;
    while (std::getline(parts, dir, ':')) {
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// The pointers lead into the given strings, so the vector must outlive the result and stay
// unchanged. The closing null is how exec finds the end of the list.
std::vector<char*> cStrings(const std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (const std::string& s : strings) result.push_back(const_cast<char*>(s.c_str()));
    result.push_back(nullptr);
    return result;
}

std::string joined(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& part : argv) text += (text.empty() ? "" : " ") + part;
    return text;
}

void check(const CommandResult& result, const std::vector<std::string>& argv) {
    if (result.exitCode != 0)
        throw std::runtime_error("test bed: '" + joined(argv) + "' failed (" + std::to_string(result.exitCode) +
                                 "): " + result.output);
}

CommandResult runIp(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult result = runCommand(argv);
    check(result, argv);
    return result;
}

// A program ended by a signal gives -1, which no exit status from 0 to 255 can be mistaken for.
int waitStatusToExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Removes namespaces of earlier test processes that ended without cleaning up (crash, SIGKILL).
void removeStaleNamespaces() {
    const CommandResult list = runCommand({"ip", "netns", "list"});
    std::istringstream lines(list.output);
    std::string line;
    while (std::getline(lines, line)) {
        // A line may go on with an id after the name, as in "name (id: 0)", so only the first word
        // is taken.
        const std::string name = line.substr(0, line.find(' '));
        if (name.rfind(kNamespacePrefix, 0) != 0) continue;
        const std::string rest = name.substr(std::strlen(kNamespacePrefix));
        // strtol stops at the dash: "korvtb1234-0a" gives 1234. A name without digits gives 0 and
        // is skipped below, which matters because kill with 0 would address our own process group.
        const pid_t owner = pid_t(std::strtol(rest.c_str(), nullptr, 10));
        if (owner <= 0 || owner == getpid()) continue;
        // Signal 0 only asks whether the process exists. ESRCH alone proves that it is gone; with
        // another error such as EPERM it is there, and its namespace stays.
        if (kill(owner, 0) == 0 || errno != ESRCH) continue;
        runCommand({"ip", "netns", "del", name});
    }
}

}  // namespace

// Runs a program to its end and returns its output, with stdout and stderr mixed in the order
// written. An empty argv throws from at(). If the program is missing or cannot be started, the
// result keeps its default exit code.
CommandResult runCommand(const std::vector<std::string>& argv) {
    CommandResult result;
    const std::string program = findProgram(argv.at(0));
    if (program.empty()) {
        result.output = argv[0] + ": not found";
        return result;
    }
    int pipeFds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child. The copies made by dup2
    // lose that flag, so descriptors 1 and 2 stay open there.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    auto args = cStrings(argv);
    pid_t pid = -1;
    // posix_spawn returns the error number and need not set errno, hence strerror(error) below.
    const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (error != 0) {
        ::close(pipeFds[0]);
        result.output = "spawn failed: " + std::string(strerror(error));
        return result;
    }
    char buffer[4096];
    ssize_t got;
    // Read to the end before waiting: a child with more output than the pipe holds would block in
    // write and never exit. The end comes only once every write end is closed, which is why the
    // parent closed its own above.
    while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) result.output.append(buffer, size_t(got));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = waitStatusToExitCode(status);
    return result;
}

// The source gives up the pid, or its destructor would stop the child that now belongs to this
// object.
Process::Process(Process&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // The child held so far is stopped first, which can take up to ten seconds if it ignores
        // SIGTERM.
        terminate();
        pid_ = other.pid_;
        status_ = other.status_;
        other.pid_ = -1;
    }
    return *this;
}

Process::~Process() { terminate(); }

// Polls until the child has ended or the time is up. The exit code is kept, because a child can be
// reaped only once and a second waitpid would fail.
std::optional<int> Process::waitFor(int timeoutMs) {
    // Without a child there must be no waitpid: a pid of -1 would reap any child of the test
    // process. After terminate this still returns the code.
    if (pid_ <= 0) return status_;
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = waitStatusToExitCode(status);
            return status_;
        }
        if (done < 0 && errno != EINTR) return std::nullopt;
        // Checked after waitpid, so a timeout of 0 still looks once. running() relies on that.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool Process::running() { return pid_ > 0 && !waitFor(0); }

// Asks with SIGTERM, then forces with SIGKILL, giving each up to five seconds. Returns the exit
// code, or -1 if a signal ended the child or none is held, as on a second call.
int Process::terminate() {
    if (pid_ <= 0) return -1;
    // Once the child is reaped its pid may belong to another process, so no signal may be sent.
    if (!status_) {
        kill(pid_, SIGTERM);
        if (!waitFor(5000)) {
            kill(pid_, SIGKILL);
            waitFor(5000);
        }
    }
    pid_ = -1;
    return status_.value_or(-1);
}

NetNamespace::Scope::Scope(int targetFd) {
    // setns moves only the calling thread, so the way back has to be this thread's namespace and
    // not that of the process's main thread.
    previousFd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (previousFd_ < 0 || setns(targetFd, CLONE_NEWNET) != 0)
        throw std::runtime_error(std::string("test bed: cannot enter namespace: ") + strerror(errno));
}

NetNamespace::Scope::~Scope() {
    if (previousFd_ >= 0) {
        setns(previousFd_, CLONE_NEWNET);
        ::close(previousFd_);
    }
}

NetNamespace::NetNamespace(std::string name) : name_(std::move(name)) {
    runIp({"netns", "add", name_});
    fd_ = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    // The destructor does not run when a constructor throws, so the namespace just added is
    // deleted here.
    if (fd_ < 0) {
        runCommand({"ip", "netns", "del", name_});
        throw std::runtime_error("test bed: cannot open namespace " + name_);
    }
    runIp({"-n", name_, "link", "set", "lo", "up"});
}

NetNamespace::~NetNamespace() {
    if (fd_ >= 0) ::close(fd_);
    runCommand({"ip", "netns", "del", name_});
}

// Runs fn on a thread of its own, so the caller never leaves its namespace. Sockets opened by fn
// belong to the namespace they were made in and can still be used after the return.
void NetNamespace::run(const std::function<void()>& fn) const {
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            // Inside the try, so a failure to enter is passed on as well. An exception leaving the
            // thread function would end the whole program.
            Scope inside(fd_);
            fn();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

// Unlike runIp this does not throw when ip fails: the caller has to look at the exit code.
CommandResult NetNamespace::ip(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"ip", "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv);
}

// Returns only when the program has ended. Peers that keep running are started with spawn.
CommandResult NetNamespace::exec(const std::vector<std::string>& argv) const {
    std::vector<std::string> full{"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    return runCommand(full);
}

// Starts a program in the namespace and returns at once. The returned Process owns the child and
// stops it when destroyed, so the caller has to keep it. A failure in the child shows only as exit
// code 126 (set-up) or 127 (program not started).
Process NetNamespace::spawn(const std::vector<std::string>& argv, const std::string& user,
                            const std::vector<std::string>& environment, const std::string& logPath) const {
    // Everything the child needs is prepared here: after fork only async-signal-safe calls are made.
    const std::string program = findProgram(argv.at(0));
    if (program.empty()) throw std::runtime_error("test bed: program not found: " + argv[0]);
    uid_t uid = 0;
    gid_t gid = 0;
    const bool switchUser = !user.empty();
    // The given entries replace inherited ones of the same name (getenv takes the first it finds).
    std::vector<std::string> env;
    // Compares the part before the equals sign: a given "HOME=/tmp" drops an inherited
    // "HOME=/root".
    const auto given = [&environment](std::string_view entry) {
        const std::string_view name = entry.substr(0, entry.find('='));
        return std::any_of(environment.begin(), environment.end(), [name](const std::string& e) {
            return std::string_view(e).substr(0, e.find('=')) == name;
        });
    };
    for (char** entry = environ; *entry; ++entry) {
        if (!given(*entry)) env.emplace_back(*entry);
    }
    if (switchUser) {
        // The entry lies in static storage that a later lookup may overwrite, so the ids are
        // copied at once.
        passwd* entry = getpwnam(user.c_str());
        if (!entry) throw std::runtime_error("test bed: unknown user " + user);
        uid = entry->pw_uid;
        gid = entry->pw_gid;
    }
    env.insert(env.end(), environment.begin(), environment.end());
    auto args = cStrings(argv);
    // Taken only when env is complete, since adding entries could move the strings it points to.
    auto envp = cStrings(env);
    int logFd = -1;
    if (!logPath.empty()) {
        // Append mode lets several programs, or several runs of one, share a log without
        // overwriting each other.
        logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (logFd < 0) throw std::runtime_error("test bed: cannot open " + logPath);
        if (switchUser && fchown(logFd, uid, gid) != 0) {
            // The program may still write as root-owned file; not fatal.
        }
    }
    const int nsFd = fd_;
    const pid_t pid = fork();
    if (pid < 0) {
        if (logFd >= 0) ::close(logFd);
        throw std::runtime_error("test bed: fork failed");
    }
    if (pid == 0) {
        // Entering a namespace needs root, so it comes before the change of user.
        if (setns(nsFd, CLONE_NEWNET) != 0) _exit(126);
        const int devNull = ::open("/dev/null", O_RDWR);
        if (devNull >= 0) dup2(devNull, 0);
        if (logFd >= 0) {
            dup2(logFd, 1);
            dup2(logFd, 2);
        } else if (devNull >= 0) {
            dup2(devNull, 1);
            dup2(devNull, 2);
        }
        // Only the three standard descriptors go on: a pipe end or socket the test holds open must not
        // live on in a peer (a pipe's reader would never see its writer go).
        ::close_range(3, ~0U, 0);
        if (switchUser) {
            // The order matters: after setuid the process may no longer change its groups.
            // Clearing the extra groups keeps root's from being passed on.
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
        }
        execve(program.c_str(), args.data(), envp.data());
        // _exit and not exit: the child holds copies of the test's output buffers and exit
        // handlers, which must not run twice.
        _exit(127);
    }
    if (logFd >= 0) ::close(logFd);
    return Process(pid);
}

NetTestbed::NetTestbed() : prefix_(std::string(kNamespacePrefix) + std::to_string(getpid()) + "-") {
    // Without root or ip no command is run, so a test may construct the object before it decides
    // to skip.
    if (skipReason().empty()) removeStaleNamespaces();
}

NetTestbed::~NetTestbed() {
    // Namespaces go newest first; deleting a namespace deletes the veth ends inside it.
    while (!namespaces_.empty()) namespaces_.pop_back();
}

std::string NetTestbed::skipReason() {
    if (geteuid() != 0) return "network namespace tests need root (CI runs them as root)";
    if (findProgram("ip").empty()) return "network namespace tests need iproute2 (ip)";
    return {};
}

// With process id 1234 and counter 0, the suffix "a" gives "korvtb1234-0a". The reference stays
// valid when more namespaces are added, because the vector holds pointers.
NetNamespace& NetTestbed::addNamespace(const std::string& suffix) {
    const std::string name = prefix_ + std::to_string(counter_++) + suffix;
    namespaces_.push_back(std::unique_ptr<NetNamespace>(new NetNamespace(name)));
    return *namespaces_.back();
}

VethLink NetTestbed::connect(NetNamespace& a, NetNamespace& b, uint8_t subnet) {
    VethLink link;
    link.namespaceA = a.name();
    link.namespaceB = b.name();
    // Interface names are at most 15 characters and must not clash with other test processes' pairs
    // while they are created.
    const std::string stem = "kv" + std::to_string(getpid() % 1000000) + "x" + std::to_string(counter_++);
    // "kv", up to six digits, "x" and this letter take ten characters, which leaves five for the
    // counter.
    link.interfaceA = stem + "a";
    link.interfaceB = stem + "b";
    const std::string net = "10.201." + std::to_string(subnet) + ".";
    link.addressA = net + "1";
    link.addressB = net + "2";
    link.broadcast = net + "255";
    // Both ends are created directly in their namespaces, so neither shows up in the test's own.
    runIp({"link", "add", link.interfaceA, "netns", a.name(), "type", "veth", "peer", "name", link.interfaceB, "netns",
           b.name()});
    struct Side {
        const NetNamespace& ns;
        const std::string& interface;
        const std::string& address;
    };
    for (const Side& side : {Side{a, link.interfaceA, link.addressA}, Side{b, link.interfaceB, link.addressB}}) {
        runIp({"-n", side.ns.name(), "addr", "add", side.address + "/24", "brd", "+", "dev", side.interface});
        // Has to come before the route, which the kernel refuses on an interface that is down.
        runIp({"-n", side.ns.name(), "link", "set", side.interface, "up"});
        // One multicast route per veth; later veths of a namespace get a higher metric.
        runIp({"-n", side.ns.name(), "route", "add", "224.0.0.0/4", "dev", side.interface, "metric",
               std::to_string(counter_)});
    }
    return link;
}

// Joins any number of peers, up to 250, in one subnet through a bridge in the hub's namespace. The
// first call for a hub and subnet creates the bridge; later calls only add a port.
VethLink NetTestbed::connectToHub(NetNamespace& hub, NetNamespace& peer, uint8_t subnet) {
    const std::string net = "10.201." + std::to_string(subnet) + ".";
    auto found = std::find_if(hubs_.begin(), hubs_.end(),
                              [&](const Hub& h) { return h.namespaceName == hub.name() && h.subnet == subnet; });
    if (found == hubs_.end()) {
        Hub made{hub.name(), subnet, "kv" + std::to_string(getpid() % 1000000) + "x" + std::to_string(counter_++) + "h", 0};
        // Snooping off: the bridge floods every group to every port, as an unmanaged switch does, so a
        // member's join never races the first datagrams.
        runIp({"-n", hub.name(), "link", "add", made.bridge, "type", "bridge", "mcast_snooping", "0"});
        runIp({"-n", hub.name(), "addr", "add", net + "1/24", "brd", "+", "dev", made.bridge});
        runIp({"-n", hub.name(), "link", "set", made.bridge, "up"});
        runIp({"-n", hub.name(), "route", "add", "224.0.0.0/4", "dev", made.bridge, "metric", std::to_string(counter_)});
        hubs_.push_back(made);
        // push_back may have moved the vector's content, so the iterator is taken anew.
        found = std::prev(hubs_.end());
    }
    // Peer numbers 0 to 249 become host addresses .2 to .251, clear of the hub's .1 and the
    // broadcast .255.
    if (found->peers >= 250) throw std::runtime_error("test bed hub " + found->bridge + " is full");
    VethLink link;
    link.namespaceA = hub.name();
    link.namespaceB = peer.name();
    const std::string stem = "kv" + std::to_string(getpid() % 1000000) + "x" + std::to_string(counter_++);
    const std::string port = stem + "a";
    // The address sits on the bridge, so that is the hub's interface for every peer. The port
    // itself gets none.
    link.interfaceA = found->bridge;
    link.interfaceB = stem + "b";
    link.addressA = net + "1";
    link.addressB = net + std::to_string(2 + found->peers++);
    link.broadcast = net + "255";
    runIp({"link", "add", port, "netns", hub.name(), "type", "veth", "peer", "name", link.interfaceB, "netns", peer.name()});
    runIp({"-n", hub.name(), "link", "set", port, "master", found->bridge});
    runIp({"-n", hub.name(), "link", "set", port, "up"});
    runIp({"-n", peer.name(), "addr", "add", link.addressB + "/24", "brd", "+", "dev", link.interfaceB});
    runIp({"-n", peer.name(), "link", "set", link.interfaceB, "up"});
    runIp({"-n", peer.name(), "route", "add", "224.0.0.0/4", "dev", link.interfaceB, "metric", std::to_string(counter_)});
    return link;
}

void NetTestbed::removeLink(const VethLink& link) {
    // Deleting one end of a veth pair removes the other too. The result is ignored, so a link that
    // is already gone does not throw.
    runCommand({"ip", "-n", link.namespaceA, "link", "del", link.interfaceA});
}

}  // namespace korvtest
