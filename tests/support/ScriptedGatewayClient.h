#pragma once
// Scripted gateway HTTP clients for the gateway manager's tests (kaldor, controller, controllers): every
// client the factory makes joins one wire, which records each request and answers it from the page
// rules at once (or when the test says so). Completions run from the client's processPendingCallbacks,
// as the transport's do. Install with kaldor::setHttpClientFactory(&korvtest::makeManagerWireClient)
// after pointing korvtest::gManagerWire at the test's wire.
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "artnet/IStatisticsReporter.h"
#include "foundation/NXSystemTimeInterface.h"
#include "kaldor/ExchangeDeadline.h"
#include "kaldor/IHttpClient.h"

namespace korvtest {

class ManagerWireClient;

struct ManagerWire {
    struct Exchange {
        std::string url;
        std::string requestId;
        kaldor::IHttpClient::TextCompletion completion;
        ManagerWireClient* client = nullptr;
        bool answered = false;
        kaldor::IHttpClient::FormFields form;  // what a post carried
        std::optional<std::int64_t> deadlineUs;  // the exchange deadline it was made under
    };
    std::vector<Exchange> exchanges;
    // Full URL -> the answer every request of it gets at once.
    std::map<std::string, std::pair<kaldor::HttpResult, std::string>> rules;
    std::set<ManagerWireClient*> clients;

    void serve(const std::string& url, kaldor::HttpResult result, std::string body = {}) {
        rules[url] = {result, std::move(body)};
    }
    // Queues the answer of exchange `i` on its client (dropped when the client is gone).
    void answer(std::size_t i, kaldor::HttpResult result, std::string body = {});
    std::size_t count(std::string_view urlPart) const {
        std::size_t n = 0;
        for (const auto& exchange : exchanges) n += exchange.url.find(urlPart) != std::string::npos;
        return n;
    }
    std::vector<std::string> urls() const {
        std::vector<std::string> list;
        for (const auto& exchange : exchanges) list.push_back(exchange.url);
        return list;
    }
};

inline ManagerWire* gManagerWire = nullptr;

class ManagerWireClient final : public kaldor::IHttpClient {
public:
    explicit ManagerWireClient(ManagerWire& wire) : wire_(wire) { wire_.clients.insert(this); }
    ~ManagerWireClient() override { wire_.clients.erase(this); }
    void get(const std::string& url, TextCompletion completion, const std::string& requestId) override {
        wire_.exchanges.push_back({url, requestId, std::move(completion), this, false, {}, kaldor::exchangeDeadline()});
        if (const auto rule = wire_.rules.find(url); rule != wire_.rules.end())
            wire_.answer(wire_.exchanges.size() - 1, rule->second.first, rule->second.second);
    }
    void post(const std::string& url, const FormFields& form, TextCompletion completion,
              const std::string& id) override {
        wire_.exchanges.push_back({url, id, std::move(completion), this, false, form, kaldor::exchangeDeadline()});
    }
    void uploadFile(const std::string&, const std::string&, const std::string&, const std::vector<uint8_t>&, Progress,
                    TextCompletion, const std::string&) override {}
    void uploadMultipart(const std::string&, const std::vector<MultipartPart>&, Progress, TextCompletion,
                         const std::string&) override {}
    void downloadFile(const std::string&, Progress, BytesCompletion, const std::string&) override {}
    void setTimeout(uint32_t) override {}
    // As the transport: what is answered stays due; what is not counts as in flight (answered later by
    // the test, or never).
    void cancelAll() override {}
    void processPendingCallbacks() override {
        while (!ready.empty()) {
            auto next = std::move(ready.front());
            ready.pop_front();
            next();
        }
    }
    bool hasPendingCallbacks() const override { return !ready.empty(); }
    std::deque<std::function<void()>> ready;

private:
    ManagerWire& wire_;
};

inline void ManagerWire::answer(std::size_t i, kaldor::HttpResult result, std::string body) {
    Exchange& exchange = exchanges.at(i);
    exchange.answered = true;
    if (!clients.contains(exchange.client)) return;
    auto completion = exchange.completion;
    exchange.client->ready.push_back([completion, result, body] {
        if (completion) completion(result, body);
    });
}

inline std::unique_ptr<kaldor::IHttpClient> makeManagerWireClient() {
    return std::make_unique<ManagerWireClient>(*gManagerWire);
}

// Every gateway HTTP outcome the manager reported.
class RecordingHttpStatistics final : public IStatisticsReporter {
public:
    void recordDetectionSent(std::string_view) override {}
    void recordDetectionReceived(std::string_view) override {}
    void recordUnicastSent(std::string_view, std::string_view) override {}
    void recordUnicastReceived(std::string_view, std::string_view) override {}
    void recordHttpRequest(std::string_view endpoint, bool success) override {
        requests.emplace_back(std::string(endpoint), success);
    }
    std::vector<std::pair<std::string, bool>> requests;
};

}  // namespace korvtest
