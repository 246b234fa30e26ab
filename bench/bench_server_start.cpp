// The production server program from its start to an accepting listener, on an empty writable root each
// time (loopback only; OnDemand starts no network runtime), then SIGINT and the wait for its exit.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

void StartToListening(benchmark::State& state) {
    const fs::path base = fs::temp_directory_path() / ("korv-bench-start-" + std::to_string(::getpid()));
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path root = base / std::to_string(run++);
        fs::create_directories(base);
        const std::uint16_t port = freePort();
        const std::string rootEnv = "KORVSET_WRITABLE_ROOT=" + root.string();
        std::vector<std::string> args{KORVSET_SERVER_PROGRAM, "--no-console-log", "--sessionId", "bench",
                                      "--listen-port", std::to_string(port)};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<char*> env;
        for (char** e = environ; *e; ++e) env.push_back(*e);
        env.push_back(const_cast<char*>(rootEnv.c_str()));
        env.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        state.ResumeTiming();

        pid_t pid = -1;
        if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), env.data()) != 0) {
            state.SkipWithError("cannot start the server");
            break;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!accepts(port) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }

        state.PauseTiming();
        posix_spawn_file_actions_destroy(&actions);
        ::kill(pid, SIGINT);
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::error_code ec;
        fs::remove_all(root, ec);
        state.ResumeTiming();
    }
    std::error_code ec;
    fs::remove_all(base, ec);
}

} // namespace

BENCHMARK(StartToListening)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK_MAIN();
