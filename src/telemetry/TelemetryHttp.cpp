/*
 * Performs one HTTP/1.1 request and blocks the caller until there is a reply, an error or a stop.
 * runHttpExchange fills a request with a body from memory or a file; exchange then runs a chain of
 * asynchronous steps (resolve, connect, TLS handshake, send, receive) on a private io_context in
 * the calling thread. Between short slices it checks the stop callback, the overall deadline and
 * the limit of the current step. parseBaseUrl and transportRefusal judge addresses, and
 * runHttpExchange calls neither, so they have to be applied beforehand.
 */
#include "telemetry/TelemetryHttp.h"

#include "foundation/Asio.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/Version.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <stdexcept>

namespace telemetry {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kPollSlice = std::chrono::milliseconds(100); // how soon a cancel or the deadline is seen

// The step under way and when it (or its last read) began, for the per-phase limits of the poll loop.
enum class Phase { Connect, Io };

// Links the callbacks of the chain with the poll loop. Both run on the calling thread, so no lock
// is needed. `done` is set on success and on failure; an empty `error` tells the two apart.
struct ExchangeState {
    bool done = false;
    beast::error_code error;
    std::string failedStep;
    HttpReply reply;
    Phase phase = Phase::Connect;
    std::chrono::microseconds phaseStart{0};
};

// Each callback starts the next step or ends the chain through fail. The callbacks capture `this`
// and the members are mostly references, so the object and everything it refers to must live until
// `done` is set.
template <class Stream, class Body>
class Exchange {
public:
    Exchange(Stream& stream, tcp::resolver& resolver, http::request<Body>& request, const Endpoint& endpoint,
             const HttpRequestSpec& spec, bool tls, ExchangeState& state)
        : stream_(stream), resolver_(resolver), request_(request), endpoint_(endpoint), spec_(spec), tls_(tls),
          state_(state) {
        // The parser takes a 32-bit header limit. Without the clamp a larger size would wrap:
        // 4294967297 would become a limit of 1 byte.
        parser_.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(spec.replyHeadLimit, UINT32_MAX)));
        parser_.body_limit(spec.replyBodyLimit);
    }

    void start() {
        enter(Phase::Connect);
        // A given address skips name resolution, while the Host header, the TLS server name and
        // the certificate check still use the endpoint's host.
        if (!spec_.connectAddress.empty()) {
            beast::error_code ec;
            const auto address = asio::ip::make_address(spec_.connectAddress, ec);
            if (ec)
                return fail(ec, "connect address");
            const tcp::endpoint target(address, endpoint_.port);
            beast::get_lowest_layer(stream_).socket().async_connect(target, [this](beast::error_code ec2) {
                if (ec2)
                    return fail(ec2, "connect");
                onConnected();
            });
            return;
        }
        resolver_.async_resolve(endpoint_.host, std::to_string(endpoint_.port),
                                [this](beast::error_code ec, tcp::resolver::results_type results) {
                                    if (ec)
                                        return fail(ec, "resolve");
                                    onResolved(results);
                                });
    }

private:
    void onResolved(const tcp::resolver::results_type& results) {
        // Tries the resolved addresses in turn. The phase is not entered again, so a single
        // connect limit covers the lookup and all these attempts together.
        beast::get_lowest_layer(stream_).async_connect(results,
                                                       [this](beast::error_code ec, const tcp::endpoint&) {
                                                           if (ec)
                                                               return fail(ec, "connect");
                                                           onConnected();
                                                       });
    }
    void onConnected() {
        // The TLS handshake falls under the I/O limit, so a stall there is reported as "timed out"
        // and not as a connect failure.
        enter(Phase::Io);
        // Decided at compile time because a plain tcp_stream has no async_handshake and the call
        // would not compile for it.
        if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
            if (tls_) {
                stream_.async_handshake(asio::ssl::stream_base::client, [this](beast::error_code ec) {
                    if (ec)
                        return fail(ec, "TLS handshake");
                    write();
                });
                return;
            }
        }
        write();
    }
    void write() {
        // The clock restarts for the send, but only once: the whole request, however large its
        // body, must go out within one I/O limit.
        enter(Phase::Io);
        http::async_write(stream_, request_, [this](beast::error_code ec, std::size_t) {
            if (ec)
                return fail(ec, "send");
            read();
        });
    }
    // Piece by piece, so that every arrival restarts the per-read limit.
    void read() {
        enter(Phase::Io);
        http::async_read_some(stream_, buffer_, parser_, [this](beast::error_code ec, std::size_t) {
            if (ec)
                return fail(ec, "receive");
            // Reads again until the parser has the complete reply. Passing the header or body
            // limit arrives as an error and ends the chain as a "receive" failure.
            if (!parser_.is_done())
                return read();
            state_.reply.status = parser_.get().result_int();
            state_.reply.body = std::move(parser_.get().body());
            state_.done = true;
        });
    }
    void enter(Phase phase) {
        state_.phase = phase;
        state_.phaseStart = NXSystemTimeInterface::current().getMonotonicTime();
    }
    // Records the failed step's name for the error text; setting `done` is what ends the poll
    // loop.
    void fail(beast::error_code ec, const char* step) {
        state_.error = ec;
        state_.failedStep = step;
        state_.done = true;
    }

    Stream& stream_;
    tcp::resolver& resolver_;
    http::request<Body>& request_;
    const Endpoint& endpoint_;
    const HttpRequestSpec& spec_;
    bool tls_;
    ExchangeState& state_;
    beast::flat_buffer buffer_;
    http::response_parser<http::string_body> parser_;
};

// Whether the step under way has outlived its own limit.
bool phaseExpired(const ExchangeState& state, const HttpRequestSpec& spec, std::chrono::microseconds now) {
    // A limit of zero or less switches the check off. With a limit of 30 seconds, a step begun at
    // second 10 expires at second 40 exactly.
    const auto limit = state.phase == Phase::Connect ? spec.connectTimeout : spec.ioTimeout;
    return limit.count() > 0 && now - state.phaseStart >= limit;
}

// Drives one chain to its end and turns the outcome into a reply or an error text. An HTTP error
// status still counts as a reply, so the caller must look at the status.
template <class Body>
std::expected<HttpReply, std::string> exchange(const Endpoint& endpoint, http::request<Body>& request,
                                               const HttpRequestSpec& spec, const StopCheck& shouldStop) {
    const auto timeout = spec.timeout;
    asio::io_context io;
    tcp::resolver resolver(io);
    ExchangeState state;
    const bool tls = endpoint.scheme == "https";

    // Created for plain HTTP too, because the stream type needs a context; the trust store is
    // loaded only for https.
    asio::ssl::context ssl(asio::ssl::context::tls_client);
    if (tls) {
        // The system's trust store; OpenSSL reads SSL_CERT_FILE / SSL_CERT_DIR here.
        ssl.set_default_verify_paths();
        ssl.set_verify_mode(asio::ssl::verify_peer);
        SSL_CTX_set_min_proto_version(ssl.native_handle(), TLS1_2_VERSION);
    }
    beast::ssl_stream<beast::tcp_stream> stream(io, ssl);
    if (tls) {
        // Accepts a certificate only if it was issued for this host; verify_peer alone would
        // accept a trusted certificate for any name.
        stream.set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
        // Tells the server which host is wanted, so one that serves several names can choose the
        // matching certificate.
        if (!SSL_set_tlsext_host_name(stream.native_handle(), endpoint.host.c_str()))
            return std::unexpected("TLS: cannot set the server name");
    }

    std::expected<HttpReply, std::string> outcome = std::unexpected(std::string("not run"));
    const auto& clock = NXSystemTimeInterface::current();
    // Covers the entire exchange; the per-step limits apply in addition.
    const auto deadline = clock.getMonotonicTime() + std::chrono::duration_cast<std::chrono::microseconds>(timeout);
    std::string abortReason;

    // Generic, so the same loop serves the TLS stream and the bare TCP stream inside it.
    auto runChain = [&](auto& s) {
        Exchange<std::remove_reference_t<decltype(s)>, Body> chain(s, resolver, request, endpoint, spec, tls, state);
        chain.start();
        // Keeps running after an abort until the pending callback has reported. Leaving at once
        // would destroy `chain` while a callback still points to it.
        while (!state.done) {
            io.run_for(kPollSlice);
            if (state.done)
                break;
            // The first reason stands; later rounds only wait for the callback to come in.
            if (abortReason.empty()) {
                if (shouldStop && shouldStop())
                    abortReason = "cancelled";
                else if (const auto now = clock.getMonotonicTime(); now >= deadline || phaseExpired(state, spec, now))
                    // A connect that never completes failed as a connect does: the caller may try another address.
                    abortReason = state.phase == Phase::Connect ? "connect: timed out" : "timed out";
                if (!abortReason.empty()) {
                    // Cancelling the lookup and closing the socket make whichever step is pending
                    // complete with an error, which reaches fail and sets `done`.
                    resolver.cancel();
                    beast::error_code ignored;
                    beast::get_lowest_layer(s).socket().close(ignored);
                }
            }
            // A context that has run out of work counts as stopped, and run_for would return at
            // once until it is restarted.
            if (io.stopped())
                io.restart();
        }
    };
    if (tls)
        runChain(stream);
    else
        runChain(beast::get_lowest_layer(stream));

    // Takes precedence over the recorded error, which after an abort is merely the effect of
    // closing the socket.
    if (!abortReason.empty())
        return std::unexpected(abortReason);
    if (state.error)
        return std::unexpected(state.failedStep + ": " + state.error.message());
    // The parser has the full reply by now, so the connection is shut down at TCP level without a
    // TLS closing exchange.
    if (tls) {
        beast::error_code ignored;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    }
    return state.reply;
}

template <class Body>
void fillRequest(http::request<Body>& request, const Endpoint& endpoint, const HttpRequestSpec& spec) {
    request.method_string(spec.method);
    request.target(spec.target);
    request.version(11);
    // The port is named only when it differs from the scheme's default, and an IPv6 host gets its
    // brackets back: "::1" with port 8080 becomes "[::1]:8080", while "localhost" over http on
    // port 80 stays "localhost".
    const bool defaultPort = (endpoint.scheme == "https" && endpoint.port == 443) ||
                             (endpoint.scheme == "http" && endpoint.port == 80);
    std::string host = endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host;
    if (!defaultPort)
        host += ":" + std::to_string(endpoint.port);
    request.set(http::field::host, host);
    request.set(http::field::user_agent, "korvset/" KORVSET_VERSION);
    request.set(http::field::connection, "close");
    for (const auto& [name, value] : spec.headers) {
        // A line break would end the header early and let the rest smuggle headers or a second request.
        if (name.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
            value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            throw std::invalid_argument("header with a line break or NUL");
        // set replaces a field of the same name, so the caller's headers override those above, and
        // of a repeated name the last one wins.
        request.set(name, value);
    }
}

} // namespace

std::optional<Endpoint> parseBaseUrl(const std::string& baseUrl) {
    const auto sep = baseUrl.find("://");
    if (sep == std::string::npos)
        return std::nullopt;
    Endpoint endpoint;
    endpoint.scheme = baseUrl.substr(0, sep);
    for (auto& c : endpoint.scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (endpoint.scheme != "http" && endpoint.scheme != "https")
        return std::nullopt;
    std::string authority = baseUrl.substr(sep + 3);
    std::string portText;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos)
            return std::nullopt;
        endpoint.host = authority.substr(1, close - 1);
        // Only a port may follow the closing bracket, so "[::1]x" is refused.
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return std::nullopt;
            portText = rest.substr(1);
        }
    } else {
        // Splits at the first colon, so an IPv6 address without brackets is cut apart there and
        // fails the port check or loses its meaning; such hosts need brackets.
        const auto colon = authority.find(':');
        endpoint.host = authority.substr(0, colon);
        if (colon != std::string::npos)
            portText = authority.substr(colon + 1);
    }
    if (endpoint.host.empty())
        return std::nullopt;
    for (char c : endpoint.host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_'))
            return std::nullopt;
    endpoint.port = endpoint.scheme == "https" ? 443 : 80;
    if (!portText.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
        // The whole text must be consumed, so "80a" fails, as do 0 and 65536.
        if (ec != std::errc() || end != portText.data() + portText.size() || value == 0 || value > 65535)
            return std::nullopt;
        endpoint.port = static_cast<std::uint16_t>(value);
    }
    return endpoint;
}

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "::1")
        return true;
    beast::error_code ec;
    const auto address = asio::ip::make_address_v4(host, ec);
    return !ec && (address.to_uint() >> 24) == 127;
}

// An empty result means the endpoint may be used. Expects the lower-case scheme that parseBaseUrl
// produces.
std::string transportRefusal(const Endpoint& endpoint) {
    if (endpoint.scheme == "https")
        return {};
    if (endpoint.scheme == "http" && isLoopbackHost(endpoint.host))
        return {};
    return "plain HTTP is only used towards this machine";
}

// Works on bytes: '/' is 0x2F and becomes "%2F", and a multi-byte UTF-8 character becomes one
// escape per byte. An encoded value therefore cannot add a path segment to the request target.
std::string percentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::expected<HttpReply, std::string> runHttpExchange(const Endpoint& endpoint, const HttpRequestSpec& spec,
                                                      const StopCheck& shouldStop) {
    // Turns exceptions, such as the one fillRequest throws for a bad header, into error texts, so
    // callers have a single way to handle failure.
    try {
        // A body file takes precedence over the in-memory body, and it is read from disk as it is
        // sent instead of being loaded whole.
        if (!spec.bodyFile.empty()) {
            http::request<http::file_body> request;
            fillRequest(request, endpoint, spec);
            beast::error_code ec;
            request.body().open(spec.bodyFile.c_str(), beast::file_mode::scan, ec);
            if (ec)
                return std::unexpected("open " + spec.bodyFile.string() + ": " + ec.message());
            // Must follow the opening of the file, since Content-Length is taken from the body's
            // size.
            request.prepare_payload();
            return exchange(endpoint, request, spec, shouldStop);
        }
        http::request<http::string_body> request;
        fillRequest(request, endpoint, spec);
        request.body() = spec.body;
        request.prepare_payload();
        return exchange(endpoint, request, spec, shouldStop);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

} // namespace telemetry
