#pragma once
#include "web/HttpTypes.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

namespace detail {
struct RequestBuilder;
}

// One HTTP request as the handlers see it. The framework fills it on the I/O thread; afterwards it is
// read-only and may be read from any thread (handlers hand it to worker threads).
class HttpRequest {
public:
    using Pairs = std::vector<std::pair<std::string, std::string>>;

    HttpRequest();
    ~HttpRequest();
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;

    HttpMethod method() const { return method_; }
    // The method token as received ("GET", or an unknown token).
    const std::string& methodString() const { return methodString_; }

    // The path, percent-decoded once, without the query string. Case is kept.
    const std::string& path() const { return path_; }
    // The path as log lines write it: the route's logPath when it has one (secret segments left out),
    // else path().
    const std::string& logPath() const { return logPath_.empty() ? path_ : logPath_; }
    // The request target as received (path and query, not decoded).
    const std::string& target() const { return target_; }
    // The raw query string (after "?", not decoded); empty when there is none.
    const std::string& query() const { return query_; }

    // Decoded query parameters in order. getParameter gives the first value of a name, or "".
    const Pairs& parameters() const { return parameters_; }
    const std::string& getParameter(std::string_view name) const;
    bool hasParameter(std::string_view name) const;

    // Header fields as received, in order. getHeader compares names without regard to case and gives the
    // first value, or "" when the field is absent.
    const Pairs& headers() const { return headers_; }
    const std::string& getHeader(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    // The Content-Type header ("" when absent).
    const std::string& contentType() const { return getHeader("Content-Type"); }

    // The whole body (empty for streaming routes, which receive it through their RequestStream).
    const std::string& body() const { return body_; }
    // Moves the body out (an upload handed on without a copy); body() is empty afterwards. Only the
    // handler that owns the request calls it, once nothing else reads the body.
    std::string takeBody() { return std::exchange(body_, std::string()); }

    // The body parsed as JSON, only when the Content-Type's media type is application/json and the body
    // is valid JSON; null otherwise. Parsed on first use; the result stays valid as long as the request.
    const nlohmann::json* jsonObject() const;

    // Path parameters: the {name} segments of a pattern route, or the capture groups of a regex route,
    // in order.
    const std::vector<std::string>& routeParameters() const { return routeParameters_; }
    // A {name} parameter by its name ("" when there is no such parameter).
    const std::string& pathParameter(std::string_view name) const;

    // The peer's address "ip:port", its IP text and port; the local (listening) address likewise.
    const std::string& peerAddress() const { return peerAddress_; }
    const std::string& peerIp() const { return peerIp_; }
    std::uint16_t peerPort() const { return peerPort_; }
    const std::string& localIp() const { return localIp_; }
    std::uint16_t localPort() const { return localPort_; }

    // HTTP version as 10 or 11.
    unsigned version() const { return version_; }

private:
    friend struct detail::RequestBuilder;

    HttpMethod method_ = HttpMethod::Other;
    std::string methodString_;
    std::string path_;
    std::string logPath_;
    std::string target_;
    std::string query_;
    Pairs parameters_;
    Pairs headers_;
    std::string body_;
    std::vector<std::string> routeParameters_;
    Pairs namedParameters_;
    std::string peerAddress_;
    std::string peerIp_;
    std::uint16_t peerPort_ = 0;
    std::string localIp_;
    std::uint16_t localPort_ = 0;
    unsigned version_ = 11;

    mutable std::once_flag jsonOnce_;
    mutable std::unique_ptr<nlohmann::json> json_;
};

using HttpRequestPtr = std::shared_ptr<HttpRequest>;

// The media type of a Content-Type value, lower-cased and without parameters ("application/json").
std::string mediaType(std::string_view contentType);

} // namespace web
