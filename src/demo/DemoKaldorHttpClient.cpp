#include "demo/DemoKaldorHttpClient.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "demo/DemoRuntime.h"
#include "foundation/NXLogging.h"
#include "foundation/TickWake.h"
#include "kaldor/FormEncoding.h"
#include "kaldor/IHttpClient.h"
#include "simulator/ResponderApp.h"

namespace ks::demo {

namespace {

using kaldor::HttpResult;

constexpr const char* kBoundary = "KorvSetDemoBoundary";
constexpr std::string_view kMultipartType = "multipart/form-data";

struct Router {
    // Serializes every routed request of the process, the device's handling included. Taken after the
    // caller's lock (the tick mutex), before the runtime's fleet lock (shared) and the device's own locks.
    std::mutex mutex;
    DemoRuntime* runtime = nullptr;
    std::filesystem::path root;
};

Router& router() {
    static Router instance;
    return instance;
}

// Spool files are numbered across every client of the process.
std::atomic<std::uint64_t> nextUploadId{1};

struct SplitUrl {
    std::string host;
    std::string path;
};

SplitUrl splitUrl(const std::string& url) {
    const auto scheme = url.find("://");
    const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const auto slash = url.find('/', hostStart);
    SplitUrl out;
    out.path = slash == std::string::npos ? std::string("/") : url.substr(slash);
    out.host = url.substr(hostStart, slash == std::string::npos ? std::string::npos : slash - hostStart);
    if (const auto colon = out.host.find(':'); colon != std::string::npos) out.host.resize(colon);
    return out;
}

HttpResult resultForStatus(unsigned status) {
    if (status >= 200 && status <= 299) return HttpResult::Success;
    if (status == 401 || status == 403) return HttpResult::AuthenticationRequired;
    if (status == 404) return HttpResult::NotFound;
    return HttpResult::GatewayError;
}

// One part's head, content and line end. `content` is the part's bytes, or null with `filePath` to read.
bool appendPart(std::string& body, const std::string& name, const std::string& filename, const std::string& contentType,
                const std::vector<uint8_t>* content, const std::string& filePath) {
    body += "--";
    body += kBoundary;
    body += "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!filename.empty()) body += "; filename=\"" + filename + "\"";
    body += "\r\n";
    if (!contentType.empty()) body += "Content-Type: " + contentType + "\r\n";
    body += "\r\n";
    if (content) {
        body.append(content->begin(), content->end());
    } else {
        std::ifstream in(filePath, std::ios::binary);
        if (!in) return false;
        body.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return false;
    }
    body += "\r\n";
    return true;
}

void appendClosing(std::string& body) {
    body += "--";
    body += kBoundary;
    body += "--\r\n";
}

// The whole multipart body, or nothing when a file part cannot be read: a cut body would hand the device
// a truncated firmware image.
std::optional<std::string> buildMultipartBody(const std::vector<kaldor::IHttpClient::MultipartPart>& parts) {
    std::string body;
    std::size_t inlineBytes = 0;
    for (const auto& part : parts)
        if (part.filePath.empty()) inlineBytes += part.data.size();
    body.reserve(inlineBytes + 256 * (parts.size() + 1));
    for (const auto& part : parts)
        if (!appendPart(body, part.name, part.filename, part.contentType,
                        part.filePath.empty() ? &part.data : nullptr, part.filePath))
            return std::nullopt;
    appendClosing(body);
    return body;
}

struct Routed {
    HttpResult result = HttpResult::Unreachable;
    std::string body;
};

// Hands one request to the device of the URL's host. Multipart bodies go to the device as a spool file
// (the upload handler reads the request body from a file), written before the router's lock is taken, so
// the gateway requests of other threads never wait for a disk write, and removed once the device has
// answered.
Routed route(const std::string& method, const std::string& url, const std::string& contentType, std::string body) {
    const SplitUrl target = splitUrl(url);
    Routed out;
    Router& r = router();
    std::filesystem::path spool;
    if (contentType.compare(0, kMultipartType.size(), kMultipartType) == 0) {
        std::filesystem::path root;
        {
            std::lock_guard lock(r.mutex);
            root = r.root;
        }
        if (!root.empty()) {
            const std::filesystem::path dir = root / "uploads" / "kaldor" / "demo-router";
            std::error_code ec;
            std::filesystem::create_directories(dir, ec);
            spool = dir / ("multipart-" + std::to_string(nextUploadId.fetch_add(1)) + ".body");
            bool written = !ec;
            if (written) {
                std::ofstream file(spool, std::ios::binary | std::ios::trunc);
                file.write(body.data(), std::streamsize(body.size()));
                file.close();
                written = !file.fail();
            }
            if (!written) {
                std::filesystem::remove(spool, ec);
                NXLOG_WARNING().kv("path", spool.string()).message("Demo gateway upload could not be spooled");
                out.result = HttpResult::GatewayError;
                return out;
            }
            body = spool.string();
        }
    }
    {
        std::lock_guard lock(r.mutex);
        if (r.runtime) {
            r.runtime->withResponderForHost(target.host, [&](ResponderApp* device) {
                if (!device) return;
                auto response = device->handleKaldorRequest(method, target.path, contentType, body, kDemoRouterRequester);
                if (!response) return;
                out.result = resultForStatus(response->status);
                if (out.result == HttpResult::Success) out.body = std::move(response->body);
            });
        }
    }
    if (!spool.empty()) {
        std::error_code ignored;
        std::filesystem::remove(spool, ignored);
    }
    return out;
}

class Client final : public kaldor::IHttpClient {
public:
    void get(const std::string& url, TextCompletion completion, const std::string&) override {
        request("GET", url, {}, {}, {}, std::move(completion));
    }

    void post(const std::string& url, const FormFields& fields, TextCompletion completion,
              const std::string&) override {
        request("POST", url, "application/x-www-form-urlencoded", kaldor_http::encodeFormBody(fields), {},
                std::move(completion));
    }

    void uploadFile(const std::string& url, const std::string& fieldName, const std::string& fileName,
                    const std::vector<uint8_t>& data, Progress progress, TextCompletion completion,
                    const std::string&) override {
        // The image goes into the body once, with no part copied on the way.
        std::string body;
        body.reserve(data.size() + 512);
        appendPart(body, fieldName, fileName, "application/octet-stream", &data, {});
        appendClosing(body);
        sendMultipart(url, std::move(body), std::move(progress), std::move(completion));
    }

    void uploadMultipart(const std::string& url, const std::vector<MultipartPart>& parts, Progress progress,
                         TextCompletion completion, const std::string&) override {
        std::optional<std::string> body = buildMultipartBody(parts);
        if (!body) {
            NXLOG_WARNING().kv("url", url).message("Demo gateway upload has a file part that cannot be read");
            queue(Routed{HttpResult::GatewayError, {}}, std::move(completion));
            return;
        }
        sendMultipart(url, std::move(*body), std::move(progress), std::move(completion));
    }

    void downloadFile(const std::string& url, Progress progress, BytesCompletion completion,
                      const std::string&) override {
        TextCompletion asText = [progress = std::move(progress), completion = std::move(completion)](
                                    HttpResult result, const std::string& body) {
            const std::vector<uint8_t> bytes(body.begin(), body.end());
            if (progress) progress(bytes.size(), bytes.size());
            if (completion) completion(result, bytes);
        };
        request("GET", url, {}, {}, {}, std::move(asText));
    }

    void setTimeout(uint32_t timeoutMs) override { timeoutMs_.store(timeoutMs); }

    // Every exchange here has finished when it is requested, and what has finished is still delivered
    // after a cancel, as the transport does: the caller waiting for it gets its answer.
    void cancelAll() override {}

    void processPendingCallbacks() override {
        std::deque<std::function<void()>> taken;
        {
            std::lock_guard lock(mutex_);
            taken.swap(pending_);
        }
        for (auto& run : taken) run();
    }

    bool hasPendingCallbacks() const override {
        std::lock_guard lock(mutex_);
        return !pending_.empty();
    }

private:
    void sendMultipart(const std::string& url, std::string body, Progress progress, TextCompletion completion) {
        std::function<void()> report;
        if (progress) report = [progress = std::move(progress), size = uint64_t(body.size())] { progress(size, size); };
        request("POST", url, std::string(kMultipartType) + "; boundary=" + kBoundary, std::move(body),
                std::move(report), std::move(completion));
    }

    void request(const std::string& method, const std::string& url, const std::string& contentType,
                 std::string body, std::function<void()> progress, TextCompletion completion) {
        Routed routed;
        if (timeoutMs_.load() == 0)
            routed.result = HttpResult::Timeout;
        else
            routed = route(method, url, contentType, std::move(body));
        if (progress && routed.result != HttpResult::Timeout) queue(std::move(progress));
        queue(std::move(routed), std::move(completion));
    }

    void queue(Routed routed, TextCompletion completion) {
        if (!completion) return;
        queue([completion = std::move(completion), routed = std::move(routed)] {
            completion(routed.result, routed.body);
        });
    }

    void queue(std::function<void()> run) {
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(std::move(run));
        }
        // A request made off the tick thread (a command) is answered by the tick's next pass.
        ks::tickwake::request();
    }

    // Guards `pending_` (completions for the tick's next pass); a leaf lock, let go before they run.
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> pending_;
    std::atomic<uint32_t> timeoutMs_{5000};
};

}  // namespace

void installDemoKaldorRouter(DemoRuntime& runtime, std::filesystem::path root) {
    Router& r = router();
    std::lock_guard lock(r.mutex);
    if (r.runtime) throw std::runtime_error("Demo KALDOR router already installed");
    r.runtime = &runtime;
    r.root = std::move(root);
}

void clearDemoKaldorRouter() {
    Router& r = router();
    std::lock_guard lock(r.mutex);
    r.runtime = nullptr;
    r.root.clear();
}

std::unique_ptr<kaldor::IHttpClient> createDemoKaldorHttpClient() { return std::make_unique<Client>(); }

}  // namespace ks::demo
