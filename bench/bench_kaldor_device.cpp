// The gateway device object's own costs, without the network: reply cleaning (goal >= 500 MB/s), a
// 100-cue "/Cues.json" through the read pipeline (goal <= 3 ms) and one DMX port form (goal <= 10 us).
// The device runs on a client that answers from memory, so only the device's work is measured.
#include <benchmark/benchmark.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kaldor/IHttpClient.h"
#include "kaldor/KaldorDevice.h"

namespace {

using kaldor::HttpResult;
using kaldor::IHttpClient;

// Answers every GET with one fixed body and every POST with "OK", from processPendingCallbacks.
class InMemoryGatewayClient final : public IHttpClient {
public:
    static std::string body;

    void get(const std::string&, TextCompletion completion, const std::string&) override {
        ready_.push_back([completion = std::move(completion)] { completion(HttpResult::Success, body); });
    }
    void post(const std::string&, const FormFields& fields, TextCompletion completion, const std::string&) override {
        benchmark::DoNotOptimize(fields.data());
        ready_.push_back([completion = std::move(completion)] { completion(HttpResult::Success, "OK"); });
    }
    void uploadFile(const std::string&, const std::string&, const std::string&, const std::vector<uint8_t>&, Progress,
                    TextCompletion, const std::string&) override {}
    void uploadMultipart(const std::string&, const std::vector<MultipartPart>&, Progress, TextCompletion,
                         const std::string&) override {}
    void downloadFile(const std::string&, Progress, BytesCompletion, const std::string&) override {}
    void setTimeout(uint32_t) override {}
    void cancelAll() override { ready_.clear(); }
    void processPendingCallbacks() override {
        while (!ready_.empty()) {
            auto next = std::move(ready_.front());
            ready_.pop_front();
            next();
        }
    }

private:
    std::deque<std::function<void()>> ready_;
};
std::string InMemoryGatewayClient::body;

std::unique_ptr<IHttpClient> makeInMemoryClient() { return std::make_unique<InMemoryGatewayClient>(); }

// JSON-like text of `size` bytes with a control byte every 4 KiB, as a gateway that leaks them sends.
std::string replyText(std::size_t size) {
    std::string text;
    text.reserve(size);
    const std::string piece = R"({"ptLabel":"Port A","ptUniverse":1,"ptMode":2,"ptSendValue":255,"name":"Stage \u00e9"},)";
    while (text.size() < size)
        text += piece;
    text.resize(size);
    for (std::size_t i = 4096; i < text.size(); i += 4096)
        text[i] = '\x01';
    return text;
}

void BM_SanitizeReply(benchmark::State& state) {
    const std::string text = replyText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(kaldor::sanitizeJsonControlChars(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SanitizeReply)->Arg(64 * 1024)->Arg(8 * 1024 * 1024);

void BM_Read100Cues(benchmark::State& state) {
    std::string cues = "[";
    for (int i = 1; i <= 100; ++i) {
        if (i > 1)
            cues += ',';
        cues += R"({"name":"Cue )" + std::to_string(i) + R"( look","fadeTime":30,"holdTime":10,"linkCue":)" +
                std::to_string(i % 100 + 1) + R"(,"dmxdata":0})";
    }
    cues += "]";
    InMemoryGatewayClient::body = cues;
    kaldor::setHttpClientFactory(&makeInMemoryClient);
    kaldor::KaldorDevice device("10.0.0.5", 80, "");
    std::size_t count = 0;
    for (auto _ : state) {
        device.getCues([&](HttpResult, const std::vector<kaldor::Cue>& list) { count = list.size(); });
        device.processPendingCallbacks();
    }
    if (count != 100)
        state.SkipWithError("the cue list did not read");
    kaldor::setHttpClientFactory(nullptr);
}
BENCHMARK(BM_Read100Cues)->Unit(benchmark::kMicrosecond);

void BM_DmxPortForm(benchmark::State& state) {
    kaldor::setHttpClientFactory(&makeInMemoryClient);
    kaldor::KaldorDevice device("10.0.0.5", 80, "");
    kaldor::DmxPort port;
    port.label = "Stage left & right";
    for (auto _ : state) {
        device.setDmxPort(3, port, [](HttpResult) {});
        device.processPendingCallbacks();
    }
    kaldor::setHttpClientFactory(nullptr);
}
BENCHMARK(BM_DmxPortForm)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
