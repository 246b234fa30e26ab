#pragma once
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"
#include "web/HttpTypes.h"
#include "web/RequestStream.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

using HttpHandler = std::function<void(const HttpRequestPtr&, ResponseCallback&&)>;
using StreamHandler = std::function<void(const HttpRequestPtr&, RequestStreamPtr, ResponseCallback&&)>;

struct RouteOptions {
    // Largest body this route takes, in bytes; unset: the server's default (HttpAppOptions).
    std::optional<std::uint64_t> maxBodyBytes;
    // The path as the log lines about a request write it, for paths that carry a secret (a token segment
    // as "{token}"); empty: the request's own path.
    std::string logPath{};
    // A streaming route whose handler keeps the body in memory (it does not spool it): its bytes count
    // against HttpAppOptions::maxMemoryBodyBytesInFlight as a buffered route's do.
    bool bodyInMemory = false;
};

// The route table. Paths are matched as given (case-sensitive) against the decoded request path:
// exact paths first, then patterns ("{name}" segments) and regular expressions in registration order.
// A path registered exactly is answered by its own methods only: another method is 405, even where a
// pattern would take the path.
// Registering the same method on the same path or expression again replaces the earlier handler in place.
// Not thread-safe: fill it before serving (or on the I/O thread).
class Router {
public:
    enum class Kind { Path, Regex };

    struct Target {
        HttpHandler handler;
        StreamHandler streamHandler; // set for streaming routes instead of handler
        RouteOptions options;
    };

    enum class Outcome { Found, MethodNotAllowed, NotFound };

    struct Match {
        Outcome outcome = Outcome::NotFound;
        const Target* target = nullptr;
        std::vector<std::string> parameters;                      // {name} values or regex groups, in order
        std::vector<std::pair<std::string, std::string>> named;   // {name} values by name
        std::vector<HttpMethod> allowed;                          // for 405: methods of the matched paths
    };

    Router();
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    // Throws std::invalid_argument for an empty method list, a path that does not start with "/" or a
    // malformed {name} segment, and boost's regex error for an invalid expression.
    void add(Kind kind, const std::string& pattern, const std::vector<HttpMethod>& methods, Target target);

    // HEAD falls back to a GET route when the path has no HEAD route of its own.
    Match match(HttpMethod method, std::string_view path) const;

    // Every registered (method, path or expression): exact paths sorted, then patterns and expressions in
    // registration order.
    std::vector<std::pair<HttpMethod, std::string>> routes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace web
