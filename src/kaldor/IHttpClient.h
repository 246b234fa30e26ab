#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kaldor/HttpResult.h"

namespace kaldor {

// The one HTTP client that gateway code talks through. Which implementation is used is chosen by the
// process-wide factory below (the worker-thread client in production, a simulated one in the demo).
//
// Contract of every client handed to gateway code:
// 1. A request call returns at once; it never waits for the network.
// 2. Each completion is called at most once, only from inside processPendingCallbacks and on the thread
//    that calls it (the tick thread); never from inside the request call, never on a transport thread.
//    Progress callbacks follow the same rule.
// 3. A request's progress reports come before its completion, in the order they were made; callbacks
//    of different requests may interleave.
// 4. After cancelAll every request still completes once: one that was still queued ends unsent with
//    Unreachable; completions already due are delivered. Once the client is destroyed, none runs.
// 5. An empty completion is allowed: the request is carried out and its outcome dropped.
// 6. A client that runs exchanges itself ends each one by the exchange deadline in force on the thread that
//    made the request (kaldor/ExchangeDeadline.h), if there is one.
//
// Only Success carries a body; every other code comes with an empty one.
class IHttpClient {
public:
    // One part of a multipart form upload.
    struct MultipartPart {
        std::string name;        // form field name ("webUpgradeFile", "uploadfile", ...)
        std::string filename;    // empty for a plain field
        std::string contentType; // e.g. "application/octet-stream"; empty: no Content-Type line
        std::vector<uint8_t> data;
        std::string filePath;    // when not empty the content is read from this file and `data` is unused
    };

    using FormFields = std::vector<std::pair<std::string, std::string>>;
    using TextCompletion = std::function<void(HttpResult, const std::string&)>;
    using BytesCompletion = std::function<void(HttpResult, const std::vector<uint8_t>&)>;
    // (bytes transferred so far, total bytes)
    using Progress = std::function<void(uint64_t, uint64_t)>;

    virtual ~IHttpClient() = default;

    // Request calls copy what they need before returning. `requestContext` is written as the request id
    // of the transport's log lines; it may be empty.
    virtual void get(const std::string& url, TextCompletion completion, const std::string& requestContext) = 0;
    // Sends the fields URL-encoded as application/x-www-form-urlencoded, in the given order.
    virtual void post(const std::string& url, const FormFields& fields, TextCompletion completion,
                      const std::string& requestContext) = 0;
    // One in-memory file as a multipart form with a single "application/octet-stream" part.
    virtual void uploadFile(const std::string& url, const std::string& fieldName, const std::string& fileName,
                            const std::vector<uint8_t>& data, Progress progress, TextCompletion completion,
                            const std::string& requestContext) = 0;
    virtual void uploadMultipart(const std::string& url, const std::vector<MultipartPart>& parts,
                                 Progress progress, TextCompletion completion,
                                 const std::string& requestContext) = 0;
    virtual void downloadFile(const std::string& url, Progress progress, BytesCompletion completion,
                              const std::string& requestContext) = 0;
    // Time limit in milliseconds for exchanges that start after the call.
    virtual void setTimeout(uint32_t timeoutMs) = 0;
    // Ends queued work unsent (its completions get Unreachable) and aborts uploads in flight; what has
    // finished is still delivered.
    virtual void cancelAll() = 0;
    // Delivers the callbacks that are ready, on the calling thread.
    virtual void processPendingCallbacks() {}
    // Whether processPendingCallbacks has something to deliver now. A client that cannot tell answers
    // true (it is then drained at every pass). A client whose callbacks become ready on another thread
    // wakes the tick thread when one does (ks::tickwake::request).
    virtual bool hasPendingCallbacks() const { return true; }
};

// A plain function that makes a new client (or none).
using HttpClientFactory = std::unique_ptr<IHttpClient> (*)();

// Installs `factory` (or none), replacing the one installed before. Written by the controller while it
// initialises and when it is destroyed.
void setHttpClientFactory(HttpClientFactory factory);
HttpClientFactory getHttpClientFactory();
// A client from the installed factory, or none when no factory is installed (no log, no error).
std::unique_ptr<IHttpClient> createHttpClient();

} // namespace kaldor
