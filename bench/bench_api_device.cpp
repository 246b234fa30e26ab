// The device service over fakes: the RDM-response observer on an unrelated response, alert readings
// per device, one write through the frame (log lines written), a 1 MiB RDM file download over the
// exchange with the responder on its own thread.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/DeviceApiTestSupport.h"
#include "foundation/LogInit.h"
#include "foundation/SessionContext.h"
#include "rest/model/CommandResponse.h"
#include "rest/model/Sensor.h"
#include "rest/model/UpdateDmxStartAddressRequest.h"

using namespace api_test;

namespace {

// Answers each request on its own thread, as the tick thread delivers responses.
class ThreadedNetworkManagers : public FakeNetworkManagers {
public:
    ThreadedNetworkManagers() : worker_([this] { run(); }) {}
    // Requests still queued at this point are dropped unanswered, because run() tests stop_ before
    // it takes anything from the queue.
    ~ThreadedNetworkManagers() override {
        {
            // Setting stop_ under the mutex closes the gap between the worker testing its wait
            // condition and going to sleep; without the lock the notification could fall into that
            // gap and join() would wait forever.
            const std::lock_guard lock(queueMutex_);
            stop_ = true;
        }
        cv_.notify_all();
        worker_.join();
    }
    // Returns true as soon as the request is queued, before an answer exists. The answer comes
    // later through deliver(), on the worker thread.
    bool sendRdmPacket(const ResolvedDevice&, std::vector<char> packet) override {
        {
            const std::lock_guard lock(queueMutex_);
            queue_.emplace_back(packet.begin(), packet.end());
        }
        cv_.notify_all();
        return true;
    }

private:
    void run() {
        for (;;) {
            std::vector<uint8_t> request;
            {
                std::unique_lock lock(queueMutex_);
                cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                if (stop_) return;
                // Moved out while the lock is held, so the request belongs to this thread alone
                // once the block ends.
                request = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs with the mutex released: sendRdmPacket() can queue more meanwhile, even when
            // called from inside deliver() on this thread, where a held std::mutex would deadlock.
            const std::vector<uint8_t> answer = responder(request);
            // An empty answer stands for silence: nothing is delivered for that request.
            if (!answer.empty()) deliver(answer);
        }
    }
    std::mutex queueMutex_;
    std::condition_variable cv_;
    std::deque<std::vector<uint8_t>> queue_;
    bool stop_ = false;
    // Declared last so that the mutex, condition variable, queue and flag are constructed before
    // the thread starts using them.
    std::thread worker_;
};

void BM_ObserveUnrelatedResponse(benchmark::State& state) {
    FakeNetworkManagers network;
    FakeDeviceController controller{network};
    DeviceApiNX api{controller, nullptr, &network, nullptr};
    std::vector<uint8_t> message = makeResponse(kDeviceUid, 1, 0, 0x21, 0x0060, std::vector<uint8_t>(19, 0));  // DEVICE_INFO
    // Resized before data() is taken below, since growing the vector may move its storage and
    // leave the earlier pointer dangling.
    message.resize(rdm::kMaxMessageSize, 0);
    RdmResponseDetails details;
    details.packet = RdmPacketMembers::over(message.data());
    for (auto _ : state) api.observeRdmResponse(details);
}
BENCHMARK(BM_ObserveUnrelatedResponse);

void BM_AlertReadingsPerDevice(benchmark::State& state) {
    SessionContext::currentSession().setRigId("rig-1");
    FakeNetworkManagers network;
    FakeDeviceController controller{network};
    DeviceApiNX api{controller, nullptr, &network, nullptr};
    api.setTimeSource(&network.time);
    ResolvedDevice& device = controller.addDevice(kDeviceId, {.rdm = true, .artNetTod = true});
    // The sensor goes onto a copy of the device's UIDevice, which then replaces the original
    // pointer.
    auto ui = std::make_shared<UIDevice>(*device.uiDevice);
    org::openapitools::server::model::Sensor sensor;
    sensor.setId(0);
    // The samples below carry 15, inside this 10 to 20 range.
    sensor.setNormalMin(10);
    sensor.setNormalMax(20);
    ui->setSensors({sensor});
    device.uiDevice = ui;
    network.timelines[0] = std::vector<SensorTimelineSample>(720, SensorTimelineSample{1'700'000'000'000'000, 15, 15, 0, 0, 0});
    const std::set<std::string> signals = {"device.error", "device.warning", "sensor.outOfRange:0", "sensor.value:0"};
    api.alertReadings("rig-1", kDeviceId, signals);  // the first reading polls; the rest read the table
    for (auto _ : state) benchmark::DoNotOptimize(api.alertReadings("rig-1", kDeviceId, signals));
    SessionContext::currentSession().setRigId("");
}
BENCHMARK(BM_AlertReadingsPerDevice)->Unit(benchmark::kMicrosecond);

void BM_DmxAddressWrite(benchmark::State& state) {
    FakeNetworkManagers network;
    FakeDeviceController controller{network};
    DeviceApiNX api{controller, nullptr, &network, nullptr};
    controller.addDevice(kDeviceId, {.rdm = true, .artNet = true});
    org::openapitools::server::model::UpdateDmxStartAddressRequest request;
    request.setDmxStartAddress(42);
    for (auto _ : state) {
        benchmark::DoNotOptimize(api.deviceDeviceIdDmxStartAddressPost(kDeviceId, request));
        // Emptied in each pass so the fake's record does not grow with the iteration count; the
        // clearing is part of the measured time.
        controller.calls.clear();
    }
}
BENCHMARK(BM_DmxAddressWrite)->Unit(benchmark::kMicrosecond);

void BM_Download1MiB(benchmark::State& state) {
    ThreadedNetworkManagers network;
    FakeDeviceController controller{network};
    DeviceApiNX api{controller, nullptr, &network, nullptr};
    FtcDevice device;
    device.files[1] = std::vector<uint8_t>(1 << 20, 0x5A);
    // Set before the first request is queued, because the worker reads responder without holding
    // the queue mutex.
    network.responder = [&](std::span<const uint8_t> request) { return device.answer(request); };
    controller.addDevice(kDeviceId, {.rdm = true, .artNetTod = true});
    api.setFtcSleeper([](std::chrono::milliseconds) {});  // the responder announces no delays
    for (auto _ : state) {
        std::string name;
        const auto bytes = api.deviceDeviceIdRdmFtcFileDownloadGet(kDeviceId, 1, {}, name);
        // 1u << 20 is 1,048,576 bytes, the size of file 1 above. A shorter or longer result marks
        // the run as an error, so its time is not reported as a valid one.
        if (bytes.size() != (1u << 20)) state.SkipWithError("short download");
    }
}
// Three fixed passes, 3 MiB in all, instead of a count chosen by the library.
BENCHMARK(BM_Download1MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    // Log lines are built and written as in production (info level), into /dev/null.
    NXLogging::Config config;
    config.level = NXLogging::LogLevel::info;
    config.console = false;
    config.filePath = "/dev/null";
    // Logging must be up before the benchmarks run and shut down only after the last one, so main
    // is written out here instead of using BENCHMARK_MAIN().
    NXLogging::init(config);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    NXLogging::shutdown();
    return 0;
}
