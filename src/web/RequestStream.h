#pragma once
#include "web/HttpRequest.h"
#include "web/MultipartParser.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace web {

// Receives the body of a request on a streaming route, chunk by chunk, on the connection's I/O thread.
// Callbacks must not block: the next chunk is read only when they return.
class RequestStreamReader {
public:
    using DataCallback = std::function<void(std::string_view chunk)>;
    // Called once: nullopt after the whole body arrived, else the reason it did not (malformed multipart
    // data, body over the route's limit, connection lost, or the request answered before its body).
    using FinishCallback = std::function<void(std::optional<std::string> error)>;
    using MultipartHeaderCallback = std::function<void(const MultipartHeader& header)>;
    // One call per chunk of a part's content, and one call with length 0 at the end of each part.
    using MultipartDataCallback = std::function<void(const char* data, std::size_t length)>;

    virtual ~RequestStreamReader() = default;
    virtual void onData(std::string_view chunk) = 0;
    virtual void onFinish(std::optional<std::string> error) = 0;

    // Hands the raw body bytes (chunked transfer coding already removed) to the callbacks.
    static std::shared_ptr<RequestStreamReader> newReader(DataCallback data, FinishCallback finish);
    // Parses a multipart/form-data body incrementally. A request without a multipart/form-data content type
    // and boundary finishes with an error at once.
    static std::shared_ptr<RequestStreamReader> newMultipartReader(const HttpRequestPtr& request,
                                                                   MultipartHeaderCallback header,
                                                                   MultipartDataCallback data,
                                                                   FinishCallback finish);
};

// The body side of a request on a streaming route, handed to its handler. Reading starts when a reader is
// set; a handler that answers without setting one refuses the body, and the connection is closed after the
// answer so that unread body bytes are never taken for a next request.
class RequestStream {
public:
    virtual ~RequestStream() = default;
    // Call once, on the I/O thread (normally inside the handler).
    virtual void setStreamReader(std::shared_ptr<RequestStreamReader> reader) = 0;
};

using RequestStreamPtr = std::shared_ptr<RequestStream>;

} // namespace web
