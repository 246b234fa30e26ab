// The committed venue live, with the server's controller driven as the server's tick thread drives it
// (waitWhilePaused, pumpNetwork, tick every 10 ms) on the venue clock:
//   - BM_VenueDiscovery: venue seconds until every online device is an answering Art-Net node whose TOD
//     holds all its chain devices and LLRP has found its root (goal: at most 20 s);
//   - BM_VenueIdleCpu: once discovered, the process's CPU time per second of wall time while the venue
//     idles (goal: at most 25 % of one core);
//   - peak resident memory of the process after both (goal: at most 200 MiB), as a counter of each.
// One venue per process (its clock is the process time source): both run on the same venue, in order.
#include <benchmark/benchmark.h>

#include <openssl/rand.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <unistd.h>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "controller/NXController.h"
#include "controller/NxGateways.h"
#include "demo/DemoRuntime.h"
#include "demo/VenueScene.h"
#include "foundation/NXConfig.h"
#include "llrp/LlrpDeviceManager.h"
#include "llrp/LlrpManager.h"
#include "net/NXX86NetworkLinkManager.h"
#include "rdm/RdmDeviceInfoManager.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

double peakRssMiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class Venue {
public:
    Venue() {
        const json config = {{"protocols",
                              {{"artnet", {{"artpoll", {{"enabled", true}}}, {"todrequest", {{"enabled", true}}}}},
                               {"llrp", {{"proberequest", {{"enabled", true}}}}}}}};
        std::ostringstream errors;
        NXConfig::instance()->loadFromString(config.dump(), "bench", errors);
        state_ = std::filesystem::temp_directory_path() / ("korv-bench-venue-live-" + std::to_string(::getpid()));
        ::setenv("KORVRESPONDER_STATE_DIR", (state_ / "simulator").c_str(), 1);
        scene_ = ks::demo::loadVenueScene(std::filesystem::path(KORV_VENUE_SCENE));
        runtime_ = std::make_unique<ks::demo::DemoRuntime>(scene_, state_);
        links_ = runtime_->createLinkManager();
        AcnCid cid;
        while (!cid.isValid()) RAND_bytes(cid.bytes.data(), int(cid.bytes.size()));
        controller_ = runtime_->createController(cid);
        controller_->setOwnRdmUid(RdmUid(0x7FFE, 0x00000002));
        gateway_ = std::make_unique<NxRdmGateway>(*controller_);
        const std::string offline = scene_["network"].value("offlineDeviceId", "");
        for (const auto& device : scene_["devices"]) {
            if (device["id"] == offline) continue;
            ++online_;
            roots_.insert(device["rdmUid"].get<std::string>());
            for (const auto& port : device["responderConfig"]["device"]["artnet"]["ports"])
                chainDevices_ += port.value("rdm_devices", json::array()).size();
        }
        started_ = runtime_->clock().getMonotonicTimeInMicroseconds();
        tick_ = std::thread([this] {
            while (!stop_.load()) {
                runtime_->waitWhilePaused();
                runtime_->pumpNetwork();
                controller_->tick();
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    ~Venue() {
        stop_.store(true);
        tick_.join();
        runtime_->shutdown();
        gateway_.reset();
        controller_.reset();
        links_.reset();
        runtime_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(state_, ignored);
    }

    // Every online device found (nodes answering, all chain UIDs in TODs, every root over LLRP).
    bool discovered() {
        const TickLock lock = controller_->lockTickExecution();
        std::set<uint32_t> nodes;  // by IP: a node's pages are records of their own
        for (const auto& [key, record] : controller_->getArtNetControllerManager()->getRemoteDeviceManager().getRemoteDevices())
            if (record->info.state == 1 && !record->sourceOnly) nodes.insert(key.ip.value);
        size_t inTods = 0;
        for (const auto& [uid, device] : controller_->getRdmDeviceInfoManager()->getRemoteDevices())
            if (gateway_->findTodEntry(uid)) ++inTods;
        size_t llrp = 0;
        for (const auto& [uid, target] : controller_->getLlrpManager()->deviceManager().getRemoteDevices()) {
            char text[16];
            std::snprintf(text, sizeof text, "%04x:%08x", uid.manufacturerId, uid.deviceId);
            if (roots_.contains(text)) ++llrp;
        }
        lastNodes_ = nodes.size();
        lastInTods_ = inTods;
        return nodes.size() >= online_ && inTods >= chainDevices_ && llrp == online_;
    }
    size_t onlineDevices() const { return online_; }
    size_t chainDevices() const { return chainDevices_; }
    size_t lastNodes() const { return lastNodes_; }
    size_t lastInTods() const { return lastInTods_; }
    double venueSeconds() const { return double(runtime_->clock().getMonotonicTimeInMicroseconds() - started_) / 1e6; }

private:
    json scene_;
    std::filesystem::path state_;
    std::unique_ptr<ks::demo::DemoRuntime> runtime_;
    std::unique_ptr<NXX86NetworkLinkManager> links_;
    std::unique_ptr<NXController> controller_;
    std::unique_ptr<NxRdmGateway> gateway_;
    size_t online_ = 0;
    size_t chainDevices_ = 0;
    size_t lastNodes_ = 0;
    size_t lastInTods_ = 0;
    std::set<std::string> roots_;
    int64_t started_ = 0;
    std::atomic<bool> stop_{false};
    std::thread tick_;
};

// Built by the first benchmark, freed by main before the process's static objects go.
std::unique_ptr<Venue> theVenue;
Venue& venue() {
    if (!theVenue) theVenue = std::make_unique<Venue>();
    return *theVenue;
}

void BM_VenueDiscovery(benchmark::State& state) {
    double seconds = -1;
    for (auto _ : state) {
        Venue& v = venue();
        while (!v.discovered() && v.venueSeconds() < 120) std::this_thread::sleep_for(50ms);
        seconds = v.discovered() ? v.venueSeconds() : -1;
    }
    state.counters["venue_s"] = seconds;  // -1: not everything within 120 s
    state.counters["nodes"] = double(venue().lastNodes());
    state.counters["online_devices"] = double(venue().onlineDevices());
    state.counters["rdm_in_tods"] = double(venue().lastInTods());
    state.counters["chain_devices"] = double(venue().chainDevices());
    state.counters["peak_rss_MiB"] = peakRssMiB();
}
BENCHMARK(BM_VenueDiscovery)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_VenueIdleCpu(benchmark::State& state) {
    Venue& v = venue();
    double share = 0;
    for (auto _ : state) {
        const double cpuBefore = cpuSeconds();
        const auto wallBefore = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(10s);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        share = (cpuSeconds() - cpuBefore) / wall;
    }
    state.counters["core_percent"] = share * 100;
    state.counters["still_discovered"] = v.discovered() ? 1 : 0;
    state.counters["peak_rss_MiB"] = peakRssMiB();
}
BENCHMARK(BM_VenueIdleCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    theVenue.reset();
    benchmark::Shutdown();
    return 0;
}
