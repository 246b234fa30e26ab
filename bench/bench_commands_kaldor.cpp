// The gateway runner's costs on the caller's and the tick thread: one settings submission (record laid
// over the cached section, command built and started, the gateway request queued) with its end, one
// settings read-back compare (the read section converted to the client record and matched against the
// request), the read-back compare of 16 DMX ports, and a 1 GiB image streamed to a gateway over loopback.
// Goals: a submission within 50 µs, a settings compare within 100 µs, a 16-port compare within 200 µs,
// and the streamed image growing the resident set by less than 10 MiB.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "commands/CommandCoordinator.h"
#include "commands/KaldorCommandOutcomes.h"
#include "commands/KaldorCommandRunner.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "commands/KaldorUploadFile.h"
#include "kaldor/AsyncKaldorHttpClient.h"
#include "kaldor/IKaldorGateway.h"
#include "kaldor/KaldorDevice.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "kaldor/KaldorRestConversion.h"
#include "llrp/ResolvedDevice.h"
#include "rest/model/KaldorDeviceSettings.h"
#include "rest/model/KaldorDeviceSettingsUpdate.h"
#include "rest/model/KaldorDmxPort.h"
#include "rest/model/KaldorDmxPortUpdate.h"
#include "support/NullNetworkManagers.h"
#include "support/ScriptedGatewayClient.h"

namespace {

// Gives the runner a device table of its own with room for 16 devices; the settings bench puts one
// device in it and resolves that one by UUID.
struct BenchNetwork : NullNetworkManagers {
    UnifiedDeviceManager devices{16};
    UnifiedDeviceManager* unifiedDeviceManager() override { return &devices; }
};

// Every call does nothing. Each mark gets the same number, 1, which does no harm here because
// releasing a mark is a no-op too.
struct QuietGateway : kaldor::IKaldorGateway {
    void clearPollTime(const std::string&, kaldor::KaldorEndpoint) override {}
    void clearAllPollTimes(const std::string&) override {}
    void suppressPolling(const std::string&, std::chrono::milliseconds) override {}
    std::uint64_t markCommandInFlight(const std::string&, std::chrono::milliseconds) override { return 1; }
    void releaseCommandMark(std::uint64_t) override {}
};

// The runner with its coordinator on a frozen clock, the tick lock held as every caller holds it.
struct BenchRig {
    // The declaration order matters: the lock and the coordinator need the network's mutex, and
    // the runner holds on to the adapter and the coordinator. Destruction runs in reverse, so the
    // runner goes first and the lock is released only after the coordinator is gone.
    BenchNetwork network;
    const TickLock held = network.lockTickExecution();
    int64_t wall = 1'700'000'000'000'000;
    int64_t steady = 1'000'000'000;
    // Both clocks read members of this object through a captured this, so a rig has to stay where
    // it was constructed. Nothing advances them, so no time passes for the coordinator however
    // long the bench runs.
    CommandCoordinator coordinator{&network.mutex, [this] { return wall; }, [this] { return steady; }};
    QuietGateway adapter;
    KaldorCommandRunner runner{adapter, coordinator};
};

kaldor::DeviceSettings sampleSettings() {
    kaldor::DeviceSettings s;
    s.deviceName = "Stage left";
    s.deviceType = "KALDOR TZ12";
    s.displayBrightness = 3;
    return s;
}

// One iteration is a whole command: setSettings queues a request on the scripted wire, the answer
// ends it, and processPendingCallbacks delivers that end on this thread. Without the last two
// steps commands would pile up from one iteration to the next.
void BM_SettingsSubmitAndEnd(benchmark::State& state) {
    korvtest::ManagerWire wire;
    korvtest::gManagerWire = &wire;
    kaldor::setHttpClientFactory(&korvtest::makeManagerWireClient);
    BenchRig rig;
    BenchNetwork& network = rig.network;
    KaldorCommandRunner& runner = rig.runner;
    kaldor::KaldorDeviceInfo info;
    info.settings = sampleSettings();
    UnifiedDevice device;
    UUIDv4 uuid{};
    uuid[0] = 1;
    device.setUuid(uuid);
    device.addDevice(UnifiedDevice::KALDOR, &info);
    network.devices.addDevice(device);
    auto gateway = std::make_shared<kaldor::KaldorDevice>("127.0.0.1", 80, "");
    ResolvedDevice resolved;
    resolved.unifiedDevice = network.devices.findDeviceByUuid(uuid);
    resolved.deviceId = resolved.unifiedDevice->getIdAsString();
    resolved.networkManagers = &network;
    resolved.kaldorDevice = gateway;
    org::openapitools::server::model::KaldorDeviceSettingsUpdate update;
    // Both values differ from the cached section ("Stage left", 3), so the submission asks for a
    // real change; the device type is left unset.
    update.setDeviceName("Stage right");
    update.setDisplayBrightness(4);
    for (auto _ : state) {
        benchmark::DoNotOptimize(runner.setSettings(resolved, update, std::nullopt));
        // Answers the newest exchange. It relies on setSettings having queued one, since the index
        // is an unsigned size minus one.
        wire.answer(wire.exchanges.size() - 1, kaldor::HttpResult::AuthenticationRequired);
        gateway->processPendingCallbacks();
        // Keeps the list from growing with the iterations, which would add its memory cost to the
        // measurement.
        wire.exchanges.clear();
    }
    // Both references held here are dropped while the wire and the client factory are still
    // installed, because the wire is a local that the global only points to.
    gateway.reset();
    resolved.kaldorDevice.reset();
    kaldor::setHttpClientFactory(nullptr);
    korvtest::gManagerWire = nullptr;
}
BENCHMARK(BM_SettingsSubmitAndEnd);

void BM_SettingsReadBackCompare(benchmark::State& state) {
    const kaldor::DeviceSettings read = sampleSettings();
    org::openapitools::server::model::KaldorDeviceSettingsUpdate update;
    update.setDeviceName("Stage left");
    update.setDisplayBrightness(3);
    // Built once outside the loop: the request exists before the read-back, so only converting the
    // read section and matching it are timed.
    const nlohmann::json expected = update;
    // The requested values equal the read ones, so this times a compare that has to look at every
    // requested field and not one that can stop at a difference.
    for (auto _ : state) {
        const nlohmann::json actual = kaldor::toRest(read, kaldor::SwitchAreas{});
        benchmark::DoNotOptimize(KaldorJsonMatcher::jsonMatchesExpected(expected, actual));
    }
}
BENCHMARK(BM_SettingsReadBackCompare);

void BM_DmxPortsReadBackCompare16(benchmark::State& state) {
    std::vector<kaldor::DmxPort> read(16);
    nlohmann::json expected = nlohmann::json::array();
    for (size_t i = 0; i < read.size(); ++i) {
        read[i].label = "Port " + std::to_string(i + 1);
        read[i].universe = uint16_t(i);
        // The expected entry starts as the port's own client form, loses its status and device
        // count, and then passes through the update type, so it has the shape of a real request.
        // Port 0 gives label "Port 1" and universe 0.
        nlohmann::json shown = kaldor::toRest(read[i], true);
        shown.erase("status");
        shown.erase("deviceCount");
        expected.push_back(shown.get<org::openapitools::server::model::KaldorDmxPortUpdate>());
    }
    for (auto _ : state) {
        nlohmann::json actual = nlohmann::json::array();
        for (const kaldor::DmxPort& port : read) actual.push_back(kaldor::toRest(port, true));
        benchmark::DoNotOptimize(KaldorJsonMatcher::jsonMatchesExpectedSparseArrayPrefix(expected, actual));
    }
}
BENCHMARK(BM_DmxPortsReadBackCompare16);

// A gateway that reads every upload to its end, discarding it, and answers 200.
class SinkGateway {
public:
    SinkGateway() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The port was left at zero, so the kernel picks a free one and getsockname reads it back.
        // If a step fails, port_ stays 0 and no thread starts.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~SinkGateway() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // The join comes last because serve() blocks in accept(); shutting the socket down makes
        // that call fail, which ends the loop. The thread is not joinable if the constructor gave
        // up early.
        if (thread_.joinable()) thread_.join();
    }
    uint16_t port() const { return port_; }

private:
    // Takes one connection at a time and counts body bytes without keeping them, so the sink
    // itself adds next to nothing to the resident set being measured in this same process.
    void serve() {
        for (;;) {
            const int connection = ::accept(fd_, nullptr, nullptr);
            if (connection < 0) return;
            std::string head;
            std::vector<char> buffer(1 << 16);
            uint64_t body = 0;
            uint64_t length = 0;
            bool inBody = false;
            for (;;) {
                const ssize_t n = ::read(connection, buffer.data(), buffer.size());
                if (n <= 0) break;
                if (!inBody) {
                    head.append(buffer.data(), size_t(n));
                    const auto end = head.find("\r\n\r\n");
                    // The header may arrive in several reads, so it is collected until the blank
                    // line shows up.
                    if (end == std::string::npos) continue;
                    const auto at = head.find("Content-Length: ");
                    // 16 is the length of "Content-Length: ", and stoull stops at the line end.
                    // Without that header the length stays 0 and the reply goes out right after
                    // the head.
                    if (at != std::string::npos) length = std::stoull(head.substr(at + 16));
                    // The read that completes the head may already carry body bytes: 65,536 bytes
                    // with the blank line at 200 leave 65,332 of body.
                    body = head.size() - end - 4;
                    inBody = true;
                } else {
                    body += uint64_t(n);
                }
                if (inBody && body >= length) break;
            }
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";
            (void)!::write(connection, reply.data(), reply.size());
            ::close(connection);
        }
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// Resident set, and its peak since the last reset, in KiB.
int64_t statusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::string(key).size()));
    return -1;
}

void BM_UploadSparseGiBStreamed(benchmark::State& state) {
    SinkGateway sink;
    kaldor::setHttpClientFactory(&kaldor::createKaldorHttpClient);
    BenchRig rig;
    BenchNetwork& network = rig.network;
    KaldorCommandRunner& runner = rig.runner;
    std::atomic<int> answered{0};
    KaldorCallbacks callbacks;
    // Counts an answer whatever its result, so a failed upload ends the wait below as well.
    callbacks.onUploadAccepted = [&](const std::string&, DevicePropertyType, const std::string&, const std::string&,
                                     kaldor::HttpResult, const std::string&) { ++answered; };
    runner.setCallbacks(callbacks);
    auto gateway = std::make_shared<kaldor::KaldorDevice>("127.0.0.1", sink.port(), "");
    ResolvedDevice resolved;
    resolved.deviceId = "bench";
    resolved.networkManagers = &network;
    resolved.kaldorDevice = gateway;
    const std::string path = (std::filesystem::temp_directory_path() / "bench-kaldor-image.bin").string();
    constexpr uint64_t kSize = uint64_t(1) << 30;
    int64_t growthKiB = 0;
    for (auto _ : state) {
        std::ofstream(path).close();
        // Extending an empty file leaves a hole that reads as zeros, so the 1 GiB image takes
        // almost no disk space or time to create.
        std::filesystem::resize_file(path, kSize);
        { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak restarts here
        const int64_t before = statusKiB("VmRSS:");
        // The count runs on across iterations, so each one waits for a change from its own
        // starting value.
        const int before_answers = answered.load();
        auto file = std::make_shared<const ks::core::KaldorUploadFile>(ks::core::KaldorUploadFile{path, "image.bin", kSize});
        benchmark::DoNotOptimize(runner.uploadFirmware(resolved, std::move(file), std::nullopt));
        while (answered.load() == before_answers) {
            gateway->processPendingCallbacks();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Peak since the reset minus the resident set just before the upload; the largest growth
        // of all iterations is kept.
        growthKiB = std::max(growthKiB, statusKiB("VmHWM:") - before);
        std::filesystem::remove(path);
    }
    state.counters["rss_growth_MiB"] = double(growthKiB) / 1024.0;
    // Each iteration counts as 1,024 MiB, and the rate divides by elapsed time: two uploads in 4 s
    // give 512.
    state.counters["MiB_per_s"] = benchmark::Counter(double(kSize) * double(state.iterations()) / (1 << 20),
                                                     benchmark::Counter::kIsRate);
    gateway.reset();
    resolved.kaldorDevice.reset();
    kaldor::setHttpClientFactory(nullptr);
}
// Wall time is needed because this thread mostly sleeps between polls, so its CPU time would make
// the rate far too high.
BENCHMARK(BM_UploadSparseGiBStreamed)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
