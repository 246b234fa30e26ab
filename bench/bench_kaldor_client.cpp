// Resident memory of idle production clients (two worker threads each): target <= 150 KiB per client.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kaldor/AsyncKaldorHttpClient.h"

namespace {

long rssKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

void BM_IdleClientRss(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    double perClientKiB = 0;
    for (auto _ : state) {
        { // one client first, so that one-time costs (allocator arenas, libraries) are not counted
            auto warm = kaldor::createKaldorHttpClient();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const long before = rssKiB();
        std::vector<std::unique_ptr<kaldor::IHttpClient>> clients;
        clients.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            clients.push_back(kaldor::createKaldorHttpClient());
            clients.back()->setTimeout(32000);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // every worker has started and waits
        perClientKiB = static_cast<double>(rssKiB() - before) / count;
    }
    state.counters["rss_per_client_KiB"] = perClientKiB;
}
BENCHMARK(BM_IdleClientRss)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
