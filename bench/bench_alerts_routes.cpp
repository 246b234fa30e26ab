// The alert overview on a real HttpServer over the real alert service and a store on a fresh root, while
// its monitor ticks and a webhook test hangs, measured with wrk -t2 -c20 on 127.0.0.1:
//   BM_WrkAlertOverview   GET /api/server/alerts of a rig with 100 rules (all incidents open), 200 webhook
//                         deliveries and 32 destinations (goal: p99 <= 20 ms); also the process's CPU time
//                         per answered request, which a busy machine changes far less than the latencies
// A webhook test hangs for the lookup's 3 s: the destinations' names are asked of a silent resolver on
// loopback (the resolver's test seam), so nothing leaves the host. The scripts come from $KORV_DB_SCRIPTS,
// else from the source tree. The server runs with its own heap settings (--default-heap: glibc's).
#include "BenchAlerts.h"
#include "BenchServerHeap.h"
#include "BenchStore.h"
#include "BenchWrk.h"
#include "BenchWrkStore.h"
#include "alerts/AlertHttpService.h"
#include "alerts/WebhookSend.h"
#include "api/INetworkLiveProvider.h"
#include "controllers/INetworkController.h"
#include "foundation/SessionContext.h"
#include "http/HttpServer.h"
#include "rest/UIDevice.h"
#include "rest/model/HostNetworkInterface.h"
#include "rest/model/LiveDataResponse.h"
#include "rest/model/RdmDeviceChain.h"
#include "support/IdleNetworkController.h"

#include <SQLiteCpp/Database.h>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kBenchRules = 100;
constexpr int kBenchDestinations = 32;
constexpr int kWrkSeconds = 10;

// User and system CPU seconds of this process (the server's threads; not the curl children).
double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A UDP socket on loopback that never answers: every lookup sent to it waits for its time-out.
class SilentResolver {
public:
    SilentResolver() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~SilentResolver() { ::close(fd_); }
    std::string servers() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

struct AlertBenchServer {
    bench::BenchStore base{"korv-bench-alert-routes"};
    korvtest::IdleNetworkController controller;
    std::unique_ptr<ks::http::HttpServer> server;
    ks::alerts::AlertHttpService* service = nullptr;
    std::thread thread;
    std::uint16_t port = 0;

    AlertBenchServer() {
        SessionContext::packetCaptureEnabledBeforeInitialization = false;
        {
            StoreLock lock = base.store().lock();
            base.store().database().exec("INSERT INTO rigs (id, name) VALUES ('rig-1', 'Bench')");
        }
        ks::http::HttpServer::Services services;
        services.liveProvider = std::make_shared<korvtest::EmptyLiveProvider>();
        // Every device offline: each rule keeps an incident open.
        services.refreshNetworkLiveData = [] { return std::make_shared<const json>(bench::alertLiveDocument(kBenchRules, true)); };
        ks::http::HttpServer::RigServices rigs;
        rigs.activeRuntimeRig = [] { return std::string("rig-1"); };
        server = std::make_unique<ks::http::HttpServer>(services, controller, ks::http::HttpServer::WsPayloadLogOptions{},
                                                        [] { return true; }, rigs);
        server->setAlertsRequireSessionUser(false);
        const std::filesystem::path data = base.dataFolder();
        server->setAlertServiceFactory([this, data](ks::http::AlertServiceParams params) {
            auto made = std::make_shared<ks::alerts::AlertHttpService>(
                base.store(), data / "alert-private", data / "alert-keys", std::move(params.rigProvider), nullptr,
                params.requireSessionUser);
            service = made.get();
            return made;
        });
        std::promise<std::uint16_t> serving;
        auto ready = serving.get_future();
        server->setOnServing([&serving](std::uint16_t p) { serving.set_value(p); });
        thread = std::thread([this] { (void)server->run(0, "127.0.0.1", 1); });
        port = ready.get();
    }
    ~AlertBenchServer() {
        server->quit();
        thread.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    void seed() {
        for (int d = 0; d < kBenchDestinations; ++d)
            service->webhookStore().save("rig-1", "hook-" + std::to_string(d),
                                         {{"revision", 0},
                                          {"name", "Hook " + std::to_string(d)},
                                          {"url", "https://hook-" + std::to_string(d) + ".bench.invalid/in"},
                                          {"auth", "bearer"},
                                          {"secret", "bench-token"}});
        for (int r = 0; r < kBenchRules; ++r) {
            const json rule = {
                {"version", 1},
                {"name", "Offline " + std::to_string(r)},
                {"perDevice", true},
                {"expression", {{"op", "compare"}, {"signal", "device.offline"}, {"comparison", "eq"}, {"value", true}}},
                {"scope", {{"devices", {"rdm:7FF7:" + std::to_string(10000000 + r)}}}},  // the stable ids
                {"webhooks",
                 {{{"id", "hook-" + std::to_string(r % kBenchDestinations)}},
                  {{"id", "hook-" + std::to_string((r + 1) % kBenchDestinations)}}}}};
            service->repository().putRule("rig-1", "rule-" + std::to_string(r), rule, 0,
                                          ks::alerts::AlertHttpService::wallTime());
        }
    }
};

void BM_WrkAlertOverview(benchmark::State& state) {
    if (!bench::wrkAndStoreReady(state))
        return;
    SilentResolver resolver;
    ks::alerts::setWebhookResolverServersForTesting(resolver.servers());
    AlertBenchServer bench;
    bench.seed();
    // The monitor opens every incident once the discovery grace after the rig opened has passed.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::size_t incidents = 0, deliveries = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const json overview = json::parse(bench::runCommand("curl -s " + bench.url("/api/server/alerts")), nullptr, false);
        if (overview.is_object()) {
            incidents = overview.value("incidents", json::array()).size();
            deliveries = overview.value("webhookDeliveries", json::array()).size();
        }
        if (incidents >= kBenchRules)
            break;
        std::this_thread::sleep_for(500ms);
    }
    if (incidents < kBenchRules) {
        state.SkipWithError("the incidents did not open");
        return;
    }
    // Webhook tests that hang on the silent resolver, one after another, all through the measurement.
    std::atomic<bool> testing{true};
    std::thread tester([&] {
        for (int d = 0; testing.load(); d = (d + 1) % kBenchDestinations)
            bench::runCommand("curl -s -m 20 -X POST " + bench.url("/api/server/alerts/webhooks/hook-" +
                                                                 std::to_string(d) + "/test"));
    });
    bench::WrkFigures f;
    double cpuSeconds = 0;
    for (auto _ : state) {
        const double cpuBefore = processCpuSeconds();
        f = bench::wrk("-t2 -c20 -d" + std::to_string(kWrkSeconds) + "s " + bench.url("/api/server/alerts"));
        cpuSeconds = processCpuSeconds() - cpuBefore;
        if (f.requestsPerSecond == 0 || f.non2xx)
            state.SkipWithError(("wrk failed: " + f.output).c_str());
    }
    testing = false;
    tester.join();
    ks::alerts::setWebhookResolverServersForTesting("");
    state.counters["req_per_s"] = f.requestsPerSecond;
    state.counters["p50_ms"] = f.p50;
    state.counters["p99_ms"] = f.p99;
    if (f.requestsPerSecond > 0)
        state.counters["cpu_ms_per_request"] = cpuSeconds * 1000.0 / (f.requestsPerSecond * kWrkSeconds);
    state.counters["incidents"] = static_cast<double>(incidents);
    state.counters["webhook_deliveries"] = static_cast<double>(deliveries);
}
BENCHMARK(BM_WrkAlertOverview)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) { return bench::runWithServerHeap(argc, argv); }
