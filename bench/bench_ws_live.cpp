// Speed of the WebSocket side: an envelope parse plus a reply, one network/live pass of 1,000 devices to
// 50 sessions (through the logging broadcaster, the push thinned), the logger's share of a thinned push,
// a subscriber snapshot of a 50-session topic, the network summary of 4,000 devices (on its own thread,
// beside the pushes), and the memory of idle sessions.
// Targets: parse + reply <= 2 us; live pass <= 30 ms CPU; logger share <= 50 us; snapshot <= 2 us;
// summary pass of 4,000 devices <= 50 ms; idle session <= 64 KiB.
#include "ws/WsTestSupport.h"

#include "foundation/LogInit.h"
#include "foundation/NXSystemTimeInterface.h"
#include "BenchDevice.h"
#include "rest/model/Device.h"
#include "web/EventLoop.h"
#include "web/HttpApp.h"
#include "ws/NetworkLivePublisher.h"
#include "ws/WsPayloadLogger.h"
#include "ws/WsRouter.h"
#include "ws/WsServer.h"
#include "ws/WsSubscriptionStore.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

namespace model = org::openapitools::server::model;
using nlohmann::json;

using benchdata::makeDevice;


class BenchProvider final : public INetworkLiveProvider {
public:
    explicit BenchProvider(int devices)
    {
        json data = model::LiveData();
        data["devices"] = json::array();
        data["disconnected"] = json::array();
        for (int n = 0; n < devices; ++n)
            data["devices"].push_back(json(makeDevice(n)).get<model::DeviceSummary>());
        record_ = json{{"data", data}, {"status", "RUNNING"}, {"sessionId", "s-1"}}.get<model::LiveDataResponse>();
        shared_ = std::make_shared<const model::LiveDataResponse>(record_);
    }
    model::LiveDataResponse getNetworkLiveData() override { return record_; }
    // Kept, as the network service keeps its record.
    std::shared_ptr<const model::LiveDataResponse> getNetworkLiveRecord() override { return shared_; }

private:
    model::LiveDataResponse record_;
    std::shared_ptr<const model::LiveDataResponse> shared_;
};

class SinkConnection final : public web::WebSocketConnection {
public:
    explicit SinkConnection(std::uint64_t id) : id_(id) {}
    bool send(std::string text) override
    {
        bytes_ += text.size();
        return true;
    }
    bool sendBinary(std::string) override { return false; }
    bool connected() const override { return true; }
    void close(std::uint16_t, std::string) override {}
    std::uint64_t id() const override { return id_; }
    const std::string& peerAddress() const override { return peer_; }

private:
    std::uint64_t id_;
    std::string peer_ = "127.0.0.1";
    std::atomic<std::size_t> bytes_{0};
};

void BM_ParseEnvelopeAndReply(benchmark::State& state)
{
    const std::string text =
        R"({"id":"7d1c2f0a-9b8e-4c3d-a2b1-0f9e8d7c6b5a","op":"device/identify","type":"request","payload":{"deviceId":"3f0c2a9e-5b7d-4e21-9c1a-100000000042","identify":true,"timeoutMs":30000}})";
    for (auto _ : state) {
        auto envelope = ks::ws::detail::parseEnvelope(text);
        auto reply = ws_helpers::buildAck(envelope->id, envelope->op, "request");
        benchmark::DoNotOptimize(reply);
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseEnvelopeAndReply);

// What a handler adds when it reads the payload as JSON.
void BM_ParsePayload(benchmark::State& state)
{
    const ks::ws::WsEnvelope envelope{"r", "request", "device/identify",
                                      R"({"deviceId":"3f0c2a9e-5b7d-4e21-9c1a-100000000042","identify":true,"timeoutMs":30000})"};
    for (auto _ : state)
        benchmark::DoNotOptimize(ws_helpers::parsePayload(envelope));
}
BENCHMARK(BM_ParsePayload);

void BM_NetworkLivePass(benchmark::State& state)
{
    BenchProvider provider(1000);
    auto store = std::make_shared<ks::ws::WsSubscriptionStore>();
    auto logger = std::make_shared<ks::ws::WsPayloadLogger>();
    auto server = std::make_shared<ks::ws::WsServer>(nullptr, store, logger);
    ks::ws::LoggingWsBroadcaster broadcaster(server, logger);
    std::vector<std::shared_ptr<SinkConnection>> connections;
    for (int i = 0; i < 50; ++i) {
        connections.push_back(std::make_shared<SinkConnection>(i));
        store->subscribe("network/live", server->getOrCreateSession(connections.back())->id());
    }
    ks::ws::NetworkLivePublisher publisher(provider, *store, broadcaster);
    logger->shouldLogForOp("out", "network/live"); // the push is thinned, as 29 of every 30 are
    for (auto _ : state)
        publisher.publishSnapshot();
}
BENCHMARK(BM_NetworkLivePass)->Unit(benchmark::kMillisecond);

void BM_LoggerThinnedPush(benchmark::State& state)
{
    BenchProvider provider(1000);
    std::string record;
    writeJsonText(record, provider.getNetworkLiveData());
    const std::string text = ws_helpers::wrapEnvelope("", "network/live", record, "response");
    ks::ws::WsPayloadLogger logger;
    logger.shouldLogForOp("out", "network/live");
    const std::vector<std::string> sessions(50, "ws-1");
    for (auto _ : state)
        logger.logOutbound(sessions, text);
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_LoggerThinnedPush)->Unit(benchmark::kMicrosecond);

// The network summary of a flood-sized rig (4,000 devices): its payload from the record, and the info
// line's changed entries against the last summary (one device fewer).
void BM_NetworkSummaryBuild(benchmark::State& state)
{
    BenchProvider provider(4000);
    const auto record = provider.getNetworkLiveRecord();
    for (auto _ : state)
        benchmark::DoNotOptimize(ks::ws::NetworkLivePublisher::buildSummaryPayload(*record));
}
BENCHMARK(BM_NetworkSummaryBuild)->Unit(benchmark::kMillisecond);

void BM_NetworkSummaryChanged(benchmark::State& state)
{
    const auto previous = ks::ws::NetworkLivePublisher::summaryEntries(BenchProvider(3999).getNetworkLiveData());
    const auto summary = ks::ws::NetworkLivePublisher::summaryEntries(BenchProvider(4000).getNetworkLiveData());
    for (auto _ : state)
        benchmark::DoNotOptimize(ks::ws::NetworkLivePublisher::changedSummaryPayload(summary, previous));
}
BENCHMARK(BM_NetworkSummaryChanged)->Unit(benchmark::kMillisecond);

// A whole summary pass without subscribers (the verbose line off, as by default): every pass is 30 s
// after the last and the rig alternates between 4,000 and 4,001 devices, so each one logs.
void BM_NetworkSummaryPass(benchmark::State& state)
{
    class Alternating final : public INetworkLiveProvider {
    public:
        model::LiveDataResponse getNetworkLiveData() override { return *getNetworkLiveRecord(); }
        std::shared_ptr<const model::LiveDataResponse> getNetworkLiveRecord() override
        {
            flip_ = !flip_;
            return flip_ ? a_ : b_;
        }
        LivePushTexts getNetworkLivePushTexts() override { return {}; }

    private:
        bool flip_ = false;
        std::shared_ptr<const model::LiveDataResponse> a_ = BenchProvider(4000).getNetworkLiveRecord();
        std::shared_ptr<const model::LiveDataResponse> b_ = BenchProvider(4001).getNetworkLiveRecord();
    } provider;
    NXManualSystemTime clock(0, 1'000'000);
    ks::ws::WsSubscriptionStore store;
    auto logger = std::make_shared<ks::ws::WsPayloadLogger>();
    ks::ws::LoggingWsBroadcaster broadcaster(nullptr, logger);
    ks::ws::NetworkLivePublisher publisher(provider, store, broadcaster);
    for (auto _ : state) {
        publisher.runPass();
        clock.advance(std::chrono::seconds(30));
    }
}
BENCHMARK(BM_NetworkSummaryPass)->Unit(benchmark::kMillisecond);

void BM_SnapshotSubscribers50(benchmark::State& state)
{
    ks::ws::WsSubscriptionStore store;
    for (int i = 0; i < 50; ++i)
        store.subscribe("network/live", "ws-" + std::to_string(i + 1));
    for (auto _ : state)
        benchmark::DoNotOptimize(store.snapshotSubscribers("network/live"));
}
BENCHMARK(BM_SnapshotSubscribers50);

// Heap bytes per idle WebSocket session: a real HttpApp with WsServer, N clients upgraded over loopback.
void BM_IdleSessionMemory(benchmark::State& state)
{
    const int sessions = 200;
    for (auto _ : state) {
        web::EventLoop loop;
        auto app = std::make_unique<web::HttpApp>(loop);
        auto store = std::make_shared<ks::ws::WsSubscriptionStore>();
        auto router = std::make_shared<ks::ws::WsRouter>(nullptr, nullptr, nullptr, nullptr);
        auto server = std::make_shared<ks::ws::WsServer>(router, store, nullptr);
        server->initPathRouting(*app);
        const auto port = *app->listen("127.0.0.1", 0);
        std::thread thread([&] { loop.run(); });
        auto handshake = [&] {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            const std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            char buffer[1024];
            ::recv(fd, buffer, sizeof buffer, 0);
            return fd;
        };
        std::vector<int> fds;
        fds.push_back(handshake()); // warm-up
        while (server->sessionCount() < 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto before = mallinfo2().uordblks;
        for (int i = 0; i < sessions; ++i)
            fds.push_back(handshake());
        while (server->sessionCount() < static_cast<std::size_t>(sessions + 1))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto after = mallinfo2().uordblks;
        state.counters["bytesPerSession"] = static_cast<double>(after - before) / sessions;
        for (int fd : fds)
            ::close(fd);
        loop.quit();
        thread.join();
    }
}
BENCHMARK(BM_IdleSessionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Payload records are built as in production (debug level) and thrown away.
    NXLogging::Config config;
    config.level = NXLogging::LogLevel::debug;
    config.console = false;
    config.filePath = "/dev/null";
    NXLogging::init(config);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    NXLogging::shutdown();
    return 0;
}
