// A 200 MB firmware image streamed to a local sink through the production client: RSS growth during the
// upload (target < 2 MiB) and throughput.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kaldor/AsyncKaldorHttpClient.h"

namespace {

// Streams a sparse image file through the production client to a loopback HTTP sink and reports
// memory growth and throughput. Each upload gets a fresh sink, which accepts a single connection
// on its own thread, while the calling thread polls the client's pending callbacks until
// completion is reported. Memory figures come from the kernel's per-process status, so the sink's
// thread and buffer count towards them too. A small upload goes first through the same client, so
// that the large one is measured on a warmed-up process.
constexpr std::uint64_t kImageBytes = 200ull * 1000 * 1000;

long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // The colon makes the match exact on the field name; strtol then skips the padding and stops
    // at the unit. A field that is not found gives -1.
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return -1;
}

// Accepts one connection, discards the request body, answers 200.
class SinkServer {
public:
    SinkServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so the kernel picks a free one; getsockname below reads it back for
        // the URL.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~SinkServer() {
        // The join comes before the close because the thread accepts on this socket. It returns
        // only once a client has connected and serve has finished.
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::uint64_t received() const { return received_.load(); }

private:
    void serve() {
        const int c = ::accept(fd_, nullptr, nullptr);
        static char buffer[65536];
        std::string head;
        std::uint64_t body = 0;
        // UINT64_MAX marks a header that is still incomplete, and keeps the loop running until the
        // real length is known.
        std::uint64_t wanted = UINT64_MAX;
        while (body < wanted) {
            const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            if (wanted == UINT64_MAX) {
                head.append(buffer, static_cast<std::size_t>(n));
                const std::size_t end = head.find("\r\n\r\n");
                if (end == std::string::npos)
                    continue;
                const std::size_t cl = head.find("Content-Length: ");
                wanted = std::strtoull(head.c_str() + cl + 16, nullptr, 10);
                // The read that completes the header may already hold body bytes. With the blank
                // line at offset 146 and 65536 bytes read, 65536 - 146 - 4 = 65386 count as body.
                body = head.size() - end - 4;
            } else {
                body += static_cast<std::uint64_t>(n);
            }
        }
        // Stored before the reply goes out, so the count is in place when the client reports
        // success and uploadOnce compares it.
        received_ = body;
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<std::uint64_t> received_{0};
    std::thread thread_;
};

// Runs one upload of `path` through `client` to a fresh sink; returns the RSS growth (KiB) during it.
long uploadOnce(kaldor::AsyncKaldorHttpClient& client, const std::string& path, std::uint64_t bytes, double& seconds,
                std::uint64_t& progressReports, bool& ok) {
    SinkServer sink;
    const long before = statusKiB("VmRSS");
    std::FILE* clear = std::fopen("/proc/self/clear_refs", "w");
    if (clear != nullptr) { // resets VmHWM to the current RSS
        std::fputs("5", clear);
        std::fclose(clear);
    }
    // The callbacks capture locals by reference, so the function must not return before the
    // completion callback has set this.
    bool done = false;
    kaldor::HttpResult result = kaldor::HttpResult::Unreachable;
    const auto start = std::chrono::steady_clock::now();
    client.uploadMultipart("http://127.0.0.1:" + std::to_string(sink.port()) + "/upload.cgi",
                           {{"webUpgradeFile", "fw.bin", "application/octet-stream", {}, path},
                            {"uploadfile", "", "text/plain", {'S', 't', 'a', 'r', 't'}, ""}},
                           [&](std::uint64_t, std::uint64_t) { ++progressReports; },
                           [&](kaldor::HttpResult r, const std::string&) {
                               result = r;
                               done = true;
                           },
                           "");
    while (!done) { // the tick thread drains every 90 ms in the server; drain more often here
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        client.processPendingCallbacks();
    }
    // Includes the polling sleep, so completion can be noticed some 10 ms late.
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The sink counts the multipart framing and the second field as well, hence at least the file
    // size rather than equality.
    ok = result == kaldor::HttpResult::Success && sink.received() >= bytes;
    // Peak minus starting RSS, which also catches memory freed before the end. If clear_refs could
    // not be opened, the peak dates from earlier in the process.
    return statusKiB("VmHWM") - before;
}

std::string sparseFile(const std::string& name, std::uint64_t bytes) {
    // The process id keeps concurrent runs from sharing a file.
    const std::string path = (std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()) + ".bin")).string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    [[maybe_unused]] const int rc = ::ftruncate(::fileno(f), static_cast<off_t>(bytes)); // sparse: no disk needed
    std::fclose(f);
    return path;
}

void BM_StreamedUpload200MB(benchmark::State& state) {
    const std::string small = sparseFile("kaldor-bench-small-", 1000 * 1000);
    const std::string large = sparseFile("kaldor-bench-large-", kImageBytes);
    kaldor::AsyncKaldorHttpClient client(2);
    client.setTimeout(32000);
    long firstKiB = 0;
    long growthKiB = 0;
    double seconds = 0;
    std::uint64_t progressReports = 0;
    for (auto _ : state) {
        bool ok = false;
        // Kept apart from the outer variables, so that throughput and report count describe the
        // large upload alone.
        double warmSeconds = 0;
        std::uint64_t warmReports = 0;
        // The first upload pays one-time costs: worker stacks and malloc arenas touched for the first time.
        firstKiB = uploadOnce(client, small, 1000 * 1000, warmSeconds, warmReports, ok);
        growthKiB = uploadOnce(client, large, kImageBytes, seconds, progressReports, ok);
        if (!ok)
            state.SkipWithError("upload failed");
    }
    std::filesystem::remove(small);
    std::filesystem::remove(large);
    state.counters["first_1MB_upload_rss_growth_KiB"] = static_cast<double>(firstKiB);
    state.counters["rss_growth_KiB"] = static_cast<double>(growthKiB);
    // Decimal megabytes: 200 MB in 0.5 s gives 400.
    state.counters["MB_per_s"] = static_cast<double>(kImageBytes) / 1e6 / seconds;
    state.counters["progress_reports"] = static_cast<double>(progressReports);
}
// One iteration, since progress_reports would otherwise add up over several uploads.
BENCHMARK(BM_StreamedUpload200MB)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
