#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kaldor/IHttpClient.h"

namespace kaldor_http {
class CancelSignal;
}

namespace kaldor {

// The blocking gateway HTTP engine: each operation performs one exchange on the calling thread, calls
// its completion (and progress) on that thread, then returns. It is used only inside the asynchronous
// client, whose worker threads call it; it is never handed to gateway code.
//
// Every exchange opens its own connection ("Connection: close") and asks for an unencoded reply. Each
// has an overall deadline: the time limit for GETs, downloads and form posts; for uploads the time limit
// twice (connect and the gateway's answer) plus the body at a floor rate of 64 KiB/s. Within it, no
// phase may stay silent longer than the time limit. Replies are capped at 64 KiB of headers and 8 MiB
// of body. A GET, download or form post run under an exchange deadline (kaldor/ExchangeDeadline.h) ends
// by it; one whose deadline has already passed is not sent and completes with Timeout.
//
// Result mapping (status of the reply):
//   get:          200 Success; 401/403 AuthenticationRequired; 404 NotFound; else GatewayError
//   downloadFile: 200-299 Success; 401/403; 404; else GatewayError
//   uploads:      200-399 Success; 401/403; 404; else GatewayError
//   post:         200 Success; 401/403; else GatewayError (404 included)
//   no usable reply (connect, send, receive, time-out, cancel, malformed reply): Unreachable
//   request refused before sending (unsafe host, path or part name; upload not preparable): GatewayError
//
// Threads: any number of threads may run operations at once; each exchange keeps its state on its own
// stack. setTimeout, cancelAll and abortAll may be called from any thread. The mutex guards only the
// list of exchanges in flight and is never held during an exchange or a callback.
class SyncHttpClientImpl : public IHttpClient {
public:
    // The upload body rate below which an upload counts as stalled for its overall deadline.
    static constexpr std::uint64_t kUploadFloorBytesPerSecond = 64 * 1024;

    SyncHttpClientImpl() = default;
    ~SyncHttpClientImpl() override;

    void get(const std::string& url, TextCompletion completion, const std::string& requestContext) override;
    void post(const std::string& url, const FormFields& fields, TextCompletion completion,
              const std::string& requestContext) override;
    void uploadFile(const std::string& url, const std::string& fieldName, const std::string& fileName,
                    const std::vector<uint8_t>& data, Progress progress, TextCompletion completion,
                    const std::string& requestContext) override;
    void uploadMultipart(const std::string& url, const std::vector<MultipartPart>& parts, Progress progress,
                         TextCompletion completion, const std::string& requestContext) override;
    void downloadFile(const std::string& url, Progress progress, BytesCompletion completion,
                      const std::string& requestContext) override;
    void setTimeout(uint32_t timeoutMs) override;
    uint32_t timeout() const noexcept { return timeoutMs_.load(); }
    // Aborts the uploads in flight; they end with Unreachable. Other exchanges run to their end.
    void cancelAll() override;
    // Aborts every exchange in flight and every one started afterwards (they end with Unreachable at
    // once, without network traffic). For the owner's destruction.
    void abortAll();
    // The exchanges running now (registered, not yet ended): what cancelAll and abortAll would reach.
    std::size_t exchangesInFlight() const;

    // (base URL with scheme, path): the base is everything before the first "/" after the host start,
    // with "http://" put in front when it has no scheme; the path is the rest (a query stays in it), or
    // "/" when there is no slash.
    static std::pair<std::string, std::string> parseUrl(const std::string& url);

    struct HostAndPort {
        std::string host;
        uint16_t port = 80;
    };
    // Splits "host[:port]" at its last colon. A port text that does not begin with a number in 0..65535
    // gives port 80 and the whole text (colon included) as the host; text after the digits is ignored.
    static HostAndPort splitHostPort(const std::string& hostPart);

private:
    struct Fetched;
    struct ActiveExchange {
        std::shared_ptr<kaldor_http::CancelSignal> signal;
        bool upload = false;
    };

    Fetched fetch(const std::string& url, const std::string& requestContext, bool download);
    void runUpload(const std::string& url, const std::vector<MultipartPart>* parts, const std::string* fieldName,
                   const std::string* fileName, const std::vector<uint8_t>* fileData, const Progress& progress,
                   const TextCompletion& completion, const std::string& requestContext);
    std::shared_ptr<kaldor_http::CancelSignal> registerExchange(bool upload);
    // Removes the entry of `signal` (the engine's unregisterActiveUploadClient).
    void unregisterExchange(const std::shared_ptr<kaldor_http::CancelSignal>& signal);

    std::atomic<uint32_t> timeoutMs_{5000};
    mutable std::mutex activeMutex_; // guards activeExchanges_ and aborting_
    std::vector<ActiveExchange> activeExchanges_;
    bool aborting_ = false;
};

} // namespace kaldor
