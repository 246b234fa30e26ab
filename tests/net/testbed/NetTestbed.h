#pragma once
// Test bed for network tests: network namespaces joined by veth pairs, created by the test and removed
// again when the objects go (also when a test fails; namespaces left by a crashed test process are
// removed by the next test bed of any process). Traffic stays inside these namespaces.
//
//   korvtest::NetTestbed bed;                       // skip first when bed.skipReason() is not empty
//   auto& a = bed.addNamespace("a");
//   auto& b = bed.addNamespace("b");
//   auto veth = bed.connect(a, b, 1);               // 10.201.1.1/24 in a, 10.201.1.2/24 in b
//   { auto inside = a.enter(); /* sockets made here live in a */ }
//   auto peer = b.spawn({"olad", "-c", dir}, "nobody");
//
// Every veth address has a broadcast address and each namespace a 224.0.0.0/4 route on its veths, so
// broadcasts and multicast work; the loopback interface of each namespace is up.
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvtest {

struct CommandResult {
    int exitCode = -1;   // -1 when the program could not be started or was killed by a signal
    std::string output;  // standard output and standard error together
};

// Runs a program (searched in PATH) with the given arguments, no shell; waits for it.
CommandResult runCommand(const std::vector<std::string>& argv);

// A started program; terminated (SIGTERM, then SIGKILL after 5 s) and reaped when the object goes.
class Process {
public:
    Process() = default;
    explicit Process(pid_t pid) : pid_(pid) {}
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    ~Process();

    pid_t pid() const { return pid_; }
    bool running();
    // Sends SIGTERM and waits; exit status, or -1.
    int terminate();
    // Waits up to `timeoutMs` for the program to end by itself; its exit status or nullopt.
    std::optional<int> waitFor(int timeoutMs);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

class NetNamespace {
public:
    // Puts the calling thread into a namespace and back again.
    class Scope {
    public:
        explicit Scope(int targetFd);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        int previousFd_ = -1;
    };

    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;
    ~NetNamespace();

    const std::string& name() const { return name_; }
    // The calling thread works inside this namespace until the scope ends; sockets created meanwhile
    // stay in it.
    Scope enter() const { return Scope(fd_); }
    // Runs `fn` on a thread inside the namespace and waits for it.
    void run(const std::function<void()>& fn) const;
    // `ip -n <name> <args...>`.
    CommandResult ip(const std::vector<std::string>& args) const;
    // Runs a program inside the namespace, optionally as another user (name from the password file),
    // with extra environment entries ("KEY=value", replacing inherited ones of that name) and standard output
    // and error appended to `logPath`.
    Process spawn(const std::vector<std::string>& argv, const std::string& user = {},
                  const std::vector<std::string>& environment = {}, const std::string& logPath = {}) const;
    // Runs a program inside the namespace and waits for it.
    CommandResult exec(const std::vector<std::string>& argv) const;

private:
    friend class NetTestbed;
    explicit NetNamespace(std::string name);

    std::string name_;
    int fd_ = -1;
};

struct VethLink {
    std::string namespaceA;
    std::string namespaceB;
    std::string interfaceA;  // in the first namespace
    std::string interfaceB;  // in the second
    std::string addressA;    // dotted decimal, /24
    std::string addressB;
    std::string broadcast;
};

class NetTestbed {
public:
    NetTestbed();
    ~NetTestbed();
    NetTestbed(const NetTestbed&) = delete;
    NetTestbed& operator=(const NetTestbed&) = delete;

    // Empty when the bed can be built here; otherwise why not (not root, no `ip`). Tests skip with it.
    static std::string skipReason();

    // A new namespace with its loopback interface up. Throws std::runtime_error on failure.
    NetNamespace& addNamespace(const std::string& suffix);
    // A veth pair between two namespaces on 10.201.<subnet>.0/24: .1 in `a`, .2 in `b`. Throws on failure.
    VethLink connect(NetNamespace& a, NetNamespace& b, uint8_t subnet);
    // Deletes a veth pair of connect() (both ends vanish).
    static void removeLink(const VethLink& link);
    // Several namespaces on one segment, as peers on a switch: a bridge in `hub` on 10.201.<subnet>.0/24
    // (made by the first call, address .1) and a veth from it to `peer`, whose end gets the next free
    // address (.2, .3, ...). interfaceA and addressA name the bridge, so everything that listens in `hub`
    // binds to one interface and hears every peer. Throws on failure.
    VethLink connectToHub(NetNamespace& hub, NetNamespace& peer, uint8_t subnet);

private:
    struct Hub {
        std::string namespaceName;
        uint8_t subnet = 0;
        std::string bridge;
        int peers = 0;
    };
    std::string prefix_;
    int counter_ = 0;
    std::vector<Hub> hubs_;
    std::vector<std::unique_ptr<NetNamespace>> namespaces_;
};

// curl inside `where` with these arguments (-sS and a 60 s bound added): the HTTP status (0 when no
// answer came) and the body.
inline std::pair<int, std::string> curlIn(const NetNamespace& where, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const CommandResult result = where.exec(argv);
    const size_t split = result.output.rfind('\n');
    if (split == std::string::npos) return {0, result.output};
    return {std::atoi(result.output.c_str() + split + 1), result.output.substr(0, split)};
}

}  // namespace korvtest
