#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// One blocking HTTP/1.1 exchange of the telemetry area, plain or over TLS. The caller's thread runs it;
// it never runs on the HTTP server's I/O thread.
namespace telemetry {

// Where reports go, taken apart from a DSN's base address ("https://host[:port]").
struct Endpoint {
    std::string scheme; // "http" or "https"
    std::string host;   // without brackets
    std::uint16_t port = 0;
};

// Parses "scheme://host[:port]"; nothing for another scheme or a malformed host or port.
std::optional<Endpoint> parseBaseUrl(const std::string& baseUrl);
// 127.0.0.0/8, ::1 and "localhost".
bool isLoopbackHost(const std::string& host);
// Why reports may not go to this endpoint, or empty when they may: HTTPS anywhere, plain HTTP only to
// loopback.
std::string transportRefusal(const Endpoint& endpoint);

// RFC 3986 percent-encoding of everything outside the unreserved set.
std::string percentEncode(std::string_view text);

// Asked every 100 ms while the exchange runs; true ends it ("cancelled"). Null: never.
using StopCheck = std::function<bool()>;

struct HttpRequestSpec {
    std::string method = "POST";
    std::string target;                                       // path and query, already encoded
    std::vector<std::pair<std::string, std::string>> headers; // besides Host, Content-Length
    std::string body;                                         // used when bodyFile is empty
    std::filesystem::path bodyFile;                           // streamed from disk when set
    std::chrono::milliseconds timeout{60000};                 // the whole exchange
    // IP address text to connect to instead of resolving `Endpoint::host`, which still names the server
    // for TLS (server name, certificate check) and the Host header. Empty: resolve the host.
    std::string connectAddress;
    // Limits of single phases beside `timeout` (zero: none): the TCP connect, and each write or read of
    // the exchange (a reply that keeps trickling resets the read limit; `timeout` still bounds it).
    std::chrono::milliseconds connectTimeout{0};
    std::chrono::milliseconds ioTimeout{0};
    // Reply caps: a larger head or body ends the exchange without a reply.
    std::size_t replyHeadLimit = 16 * 1024;
    std::size_t replyBodyLimit = 1u << 20;
};

struct HttpReply {
    unsigned status = 0;
    std::string body; // at most 1 MiB is kept
};

// Runs the exchange: TLS 1.2 or newer with certificate and host-name checks for "https" (the system's
// trust store; SSL_CERT_FILE and SSL_CERT_DIR work), plain TCP for "http". The error text says what
// failed ("timed out", "connect: timed out" when no connection was made in time, "cancelled", "connect: "
// and a socket message for a refused connect, a resolver, TLS or socket message). A header name or value with CR,
// LF or NUL is refused before anything is sent. No compression is asked for; redirects are the reply.
std::expected<HttpReply, std::string> runHttpExchange(const Endpoint& endpoint, const HttpRequestSpec& request,
                                                      const StopCheck& shouldStop);

} // namespace telemetry
