// Speed and memory of the web area:
//   BM_RouterMatch*        route lookup
//   BM_MultipartParse      incremental multipart parsing throughput
//   BM_WrkJsonRoute        wrk against a JSON route on 127.0.0.1, one I/O thread (goal: >= 20k req/s, p99 < 2 ms)
//   BM_StreamedUpload1GiB  a 1 GiB multipart upload to a streaming route (goal: server RSS growth < 10 MiB)
#include "BenchWrk.h"
#include "web/EventLoop.h"
#include "web/HttpApp.h"
#include "web/MultipartParser.h"
#include "web/Router.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

namespace {

using M = web::HttpMethod;

// The 60 exact paths, two placeholder patterns and two regexes let each lookup benchmark aim at
// one kind of route while the others are present. Only match() is timed; the empty targets are
// never called.
web::Router makeRouter() {
    web::Router router;
    auto noop = web::Router::Target{[](const auto&, auto&&) {}, nullptr, {}};
    for (int i = 0; i < 60; ++i)
        router.add(web::Router::Kind::Path, "/api/group" + std::to_string(i) + "/items", {M::Get, M::Post}, noop);
    router.add(web::Router::Kind::Path, "/api/device/{deviceId}/dmx-start-address", {M::Post}, noop);
    router.add(web::Router::Kind::Path, "/api/device/{deviceId}/identify/{status}", {M::Post}, noop);
    router.add(web::Router::Kind::Regex, "^/api/sets/([^/]+)/mvr/apply$", {M::Post}, noop);
    // The lookahead rejects paths that end in a dot and alphanumerics:
    // "/client/devices/42/settings" matches, "/client/app.js" does not.
    router.add(web::Router::Kind::Regex, R"(^/client/(?!.*\.[a-zA-Z0-9]+$).*$)", {M::Get}, noop);
    return router;
}

void BM_RouterMatchExact(benchmark::State& state) {
    const auto router = makeRouter();
    for (auto _ : state)
        benchmark::DoNotOptimize(router.match(M::Get, "/api/group42/items"));
}
BENCHMARK(BM_RouterMatchExact);

void BM_RouterMatchPattern(benchmark::State& state) {
    const auto router = makeRouter();
    for (auto _ : state)
        benchmark::DoNotOptimize(router.match(M::Post, "/api/device/2b5c7e1a-0000-4000-8000-000000000001/identify/on"));
}
BENCHMARK(BM_RouterMatchPattern);

// This path equals no exact route and fits neither placeholder pattern; of the routes in the
// table, only the last regex accepts it.
void BM_RouterMatchRegexFallback(benchmark::State& state) {
    const auto router = makeRouter();
    for (auto _ : state)
        benchmark::DoNotOptimize(router.match(M::Get, "/client/devices/42/settings"));
}
BENCHMARK(BM_RouterMatchRegexFallback);

void BM_MultipartParse(benchmark::State& state) {
    const std::string boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fw.bin\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n";
    std::string payload(4 * 1024 * 1024, '\0');
    // The shifted term keeps the low byte from repeating every 256 positions: i = 0 gives 0x00, i
    // = 256 gives 0x8300 ^ 2, so 0x02.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>((i * 131) ^ (i >> 7)); // includes CR and '-' bytes
    body += payload + "\r\n--" + boundary + "--\r\n";
    std::size_t seen = 0;
    for (auto _ : state) {
        web::MultipartParser::Callbacks callbacks;
        callbacks.onPartData = [&](std::string_view chunk) { seen += chunk.size(); };
        web::MultipartParser parser(boundary, callbacks);
        // The body is 4 MiB plus its framing, so this feeds 64 full pieces and a short 65th, which
        // substr() cuts to what is left.
        for (std::size_t pos = 0; pos < body.size(); pos += 65536)
            parser.feed(std::string_view(body).substr(pos, 65536));
        benchmark::DoNotOptimize(parser.finish());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    if (seen != state.iterations() * payload.size())
        state.SkipWithError("parser lost data");
}
BENCHMARK(BM_MultipartParse)->Unit(benchmark::kMillisecond);

// A server with a JSON route and a streaming upload route, its loop on a thread.
struct BenchServer {
    // The app is constructed from the loop, so the loop must be declared before it and is
    // destroyed after it.
    web::EventLoop loop;
    web::HttpApp app{loop};
    std::uint16_t port = 0;
    std::thread thread;
    // Written on the loop's thread and read on the benchmark's, hence atomic. It is never reset
    // during the server's life.
    std::atomic<std::uint64_t> uploaded{0};

    BenchServer() {
        app.registerHandler("/api/server/config", {M::Get}, [](const auto&, auto&& callback) {
            // Static, so built once, on the first request. The outer list becomes a JSON object
            // because each element is a pair starting with a string; the three strings of "rigs"
            // become an array.
            static const nlohmann::json config = {{"listenIp", "127.0.0.1"}, {"listenPort", 3080},
                                                  {"version", "0.1.0"}, {"rigs", {"a", "b", "c"}}};
            callback(web::HttpResponse::newJsonResponse(config));
        });
        app.registerStreamHandler(
            "/api/upload", {M::Post},
            [this](const web::HttpRequestPtr& request, web::RequestStreamPtr stream, web::ResponseCallback&& callback) {
                // Part headers are ignored and part data is only counted, so the route itself
                // keeps nothing of the upload that could raise the measured memory.
                stream->setStreamReader(web::RequestStreamReader::newMultipartReader(
                    request, [](const web::MultipartHeader&) {},
                    [this](const char*, std::size_t length) { uploaded += length; },
                    [callback = std::move(callback)](std::optional<std::string> error) {
                        // The reply is sent from the end callback, so the client's recv() also
                        // waits for the parsing. An error gives 400 with its text, otherwise the
                        // answer is 200 "ok".
                        callback(web::HttpResponse::newTextResponse(error.value_or("ok"), error ? 400 : 200));
                    }));
            },
            web::RouteOptions{std::uint64_t{2} * 1024 * 1024 * 1024});
        // Port 0 lets the system pick a free port. If listening fails, value() throws before the
        // thread exists, so nothing is left to join.
        port = app.listen("127.0.0.1", 0).value();
        thread = std::thread([this] { loop.run(); });
    }
    // Without quit() first, join() would wait forever. The join must come before the members go:
    // the thread uses them, and destroying a joinable std::thread terminates the program.
    ~BenchServer() {
        loop.quit();
        thread.join();
    }
};

void BM_WrkJsonRoute(benchmark::State& state) {
    if (!bench::wrkInstalled()) {
        state.SkipWithError("wrk is not installed (scripts/install-deps)");
        return;
    }
    BenchServer server;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/api/server/config";
    bench::WrkFigures f;
    for (auto _ : state) {
        f = bench::wrk("-t2 -c32 -d5s " + url);
        if (f.non2xx || f.requestsPerSecond == 0)
            state.SkipWithError(("wrk failed: " + f.output).c_str());
    }
    state.counters["req_per_s"] = f.requestsPerSecond;
    state.counters["p50_ms"] = f.p50;
    state.counters["p99_ms"] = f.p99;
}
// One iteration, because a wrk run already lasts five seconds; the reported time is that fixed
// length, and the counters carry the result.
BENCHMARK(BM_WrkJsonRoute)->Iterations(1)->Unit(benchmark::kSecond);

// For "VmRSS:  20480 kB", substr(6) drops the label, stoull() skips the blanks and stops at " kB",
// giving 20480 * 1024 = 20,971,520 bytes. Without such a line the result is 0.
std::uint64_t rssBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// Client and server share this process, so the growth covers both. The client's share stays flat
// because it sends one 1 MiB block, allocated before the baseline, over and over.
void BM_StreamedUpload1GiB(benchmark::State& state) {
    constexpr std::uint64_t kPayload = std::uint64_t{1} << 30;
    BenchServer server;
    const std::string boundary = "korvbenchboundary";
    const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n";
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    std::string block(1024 * 1024, 'k');
    double growthMiB = 0;
    double seconds = 0;
    for (auto _ : state) {
        const std::uint64_t before = rssBytes();
        std::atomic<bool> sampling{true};
        // Starting at the baseline keeps the unsigned subtraction below from wrapping. Only the
        // sampler writes it, so a plain compare and store is enough.
        std::atomic<std::uint64_t> peak{before};
        std::thread sampler([&] {
            while (sampling) {
                const auto now = rssBytes();
                if (now > peak)
                    peak = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        const auto start = std::chrono::steady_clock::now();
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(server.port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error return instead of a SIGPIPE that would end the program.
        auto sendAll = [fd](std::string_view data) {
            while (!data.empty()) {
                const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
                if (n <= 0)
                    return false;
                data.remove_prefix(static_cast<std::size_t>(n));
            }
            return true;
        };
        // Content-Length covers the multipart framing too, but not the request's headers. It fits
        // the bytes sent because the block divides the payload evenly: 1 GiB / 1 MiB = 1,024
        // sends.
        const std::uint64_t length = head.size() + kPayload + tail.size();
        sendAll("POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
                boundary + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + head);
        for (std::uint64_t sent = 0; sent < kPayload; sent += block.size())
            sendAll(block);
        sendAll(tail);
        char reply[512];
        const auto n = ::recv(fd, reply, sizeof reply, 0);
        ::close(fd);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Cleared before the join, or the sampler would never end; after the join the peak is
        // final.
        sampling = false;
        sampler.join();
        growthMiB = static_cast<double>(peak - before) / (1024.0 * 1024.0);
        // n is tested first, since -1 cast to size_t would make a huge view. The server's count is
        // cumulative, so comparing it with one payload relies on the single iteration.
        if (n <= 0 || std::string_view(reply, static_cast<std::size_t>(n)).find(" 200 ") == std::string_view::npos ||
            server.uploaded != kPayload)
            state.SkipWithError("upload failed");
    }
    state.counters["rss_growth_MiB"] = growthMiB;
    state.counters["MiB_per_s"] = 1024.0 / seconds;
}
BENCHMARK(BM_StreamedUpload1GiB)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
