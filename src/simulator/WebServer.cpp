/*
 * Serves HTTP from one thread that drives Asio's asynchronous operations one at a time: each step
 * starts an operation and runs the I/O context until its completion handler sets a flag. `run`
 * accepts a connection, `serveConnection` reads the request with its body going to a file,
 * `dispatch` picks a handler or page, and the reply is written before the next accept. `stop`
 * reaches that thread only through a posted `cancelAll`, so the acceptor, connection and pause
 * pointers need no lock.
 */
#include "simulator/WebServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "foundation/Asio.h"
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "foundation/NXLogging.h"
#include "foundation/StringFunctions.h"
#include "simulator/WebUiAssets.h"
#include "web/HostCheck.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

namespace {

constexpr auto kHeaderDeadline = std::chrono::seconds(10);
constexpr auto kBodyDeadline = std::chrono::seconds(30);
constexpr auto kUploadDeadline = std::chrono::seconds(600);
constexpr auto kWriteDeadline = std::chrono::seconds(30);
// Repeated accept failures (out of descriptors) are retried after this pause instead of spinning.
constexpr auto kAcceptErrorPause = std::chrono::milliseconds(100);
constexpr int kListenBacklog = 128;
constexpr std::size_t kReadBufferBytes = 256 * 1024;

using Response = http::response<http::string_body>;

Response makeTextResponse(unsigned status, std::string body, const std::string& contentType) {
    Response response;
    response.version(11);
    response.result(status);
    response.set(http::field::server, "KorvResponder");
    response.set(http::field::content_type, contentType);
    response.set(http::field::cache_control, "no-store");
    response.body() = std::move(body);
    // Sets Content-Length from the body, so the body must be in place before this call.
    response.prepare_payload();
    return response;
}

Response fromResult(const WebServer::UploadCgiResult& result) {
    Response response = makeTextResponse(result.status, result.body, result.contentType);
    // `set` replaces a field of the same name, so a handler's header overrides the defaults above,
    // such as Cache-Control.
    for (const auto& [name, value] : result.headers) response.set(name, value);
    return response;
}

// Removes the request's body file when the connection ends, on every path.
struct RequestBodyCleanup {
    std::string path;
    ~RequestBodyCleanup() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads the same as an empty body.
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

struct WebServer::Impl {
    std::string bindAddress;
    uint16_t port = 0;
    TextProvider rawConfigProvider;
    TextProvider devicesJsonProvider;
    UploadCgiHandler uploadCgiHandler;
    TextProvider updateTipsPageProvider;
    TextProvider uploadInfoPageProvider;
    ApiHandler apiHandler;
    RouteConfig routes;
    std::string name;
    std::string bodyDirectory;

    asio::io_context io;
    std::optional<tcp::acceptor> acceptor;
    beast::tcp_stream* connection = nullptr;  // the connection in progress; server thread only
    // Set only while the accept loop waits after an error, so that a stop can cut the wait short.
    asio::steady_timer* pause = nullptr;

    // Runs the I/O context until `done`; false when it ran out of work first.
    bool runUntil(const bool& done) {
        // A context that ran out of work stays stopped, and `run_one` would return 0 at once; each
        // wait therefore restarts it.
        io.restart();
        while (!done)
            if (io.run_one() == 0) return false;
        return true;
    }

    // Closes everything the server thread may be waiting on; runs on the server thread (posted).
    void cancelAll() {
        // Closing or cancelling completes the pending operation with an error. Its handler then
        // sets the flag `runUntil` waits for, which is how the server thread wakes up.
        beast::error_code ignored;
        if (acceptor) acceptor->close(ignored);
        if (connection) connection->socket().close(ignored);
        if (pause) pause->cancel();
    }

    // A body file: exclusive creation, mode 0600, a random name in the private directory.
    int createBodyFile(std::string& path) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            path = bodyDirectory + "/korvresponder-http-body-" + StringFunctions::generateRandomId() + ".tmp";
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) return fd;
            // Only a name clash is worth another try, four in all. On failure the path is cleared
            // so that the caller's cleanup does not unlink a file this request did not create.
            if (errno != EEXIST) break;
        }
        path.clear();
        return -1;
    }

    Response dispatch(http::request<http::file_body>& request, const std::string& bodyPath, const std::string& peer,
                      const std::string& localAddress);
    std::optional<Response> refuseForeignHost(const http::request<http::file_body>& request,
                                              const std::string& localAddress) const;
    void serveConnection(tcp::socket socket, const std::atomic<bool>& running);
};

WebServer::WebServer(std::string bindAddress, uint16_t port, TextProvider rawConfigProvider,
                     TextProvider devicesJsonProvider, UploadCgiHandler uploadCgiHandler,
                     TextProvider updateTipsPageProvider, TextProvider uploadInfoPageProvider, ApiHandler apiHandler,
                     RouteConfig routes, std::string name)
    : impl_(std::make_unique<Impl>()) {
    impl_->bindAddress = std::move(bindAddress);
    impl_->port = port;
    impl_->rawConfigProvider = std::move(rawConfigProvider);
    impl_->devicesJsonProvider = std::move(devicesJsonProvider);
    impl_->uploadCgiHandler = std::move(uploadCgiHandler);
    impl_->updateTipsPageProvider = std::move(updateTipsPageProvider);
    impl_->uploadInfoPageProvider = std::move(uploadInfoPageProvider);
    impl_->apiHandler = std::move(apiHandler);
    impl_->routes = routes;
    impl_->name = std::move(name);
}

WebServer::~WebServer() {
    // The thread must be gone before the directory is removed, because it creates its body files
    // there.
    stop();
    if (!impl_->bodyDirectory.empty()) {
        std::error_code ignored;
        fs::remove_all(impl_->bodyDirectory, ignored);
    }
}

std::string WebServer::bodyDirectory() const { return impl_->bodyDirectory; }

bool WebServer::start() {
    // The exchange lets one caller through. A failed bind leaves `running_` set, so another start
    // takes effect only after a stop.
    if (running_.exchange(true)) return true;
    if (thread_.joinable()) thread_.join();  // a thread that ended by itself (failed bind)
    // No thread runs the context now. After a failed bind, a stop posted its cancel into it with nobody to
    // run it: drained here, it cannot close the acceptor the new thread is about to open.
    impl_->io.restart();
    impl_->io.poll();
    // The directory is kept across stop and start. When it could not be made the server still
    // runs, but closes each connection with a warning, and the next effective start tries again.
    if (impl_->bodyDirectory.empty()) {
        // Private to this server: mkdtemp creates it with mode 0700 under a fresh name.
        std::string pattern = (fs::temp_directory_path() / "korvresponder-http-XXXXXX").string();
        if (::mkdtemp(pattern.data())) impl_->bodyDirectory = pattern;
        else NXLOG_ERROR().message(impl_->name + ": cannot create the body file directory: " + std::strerror(errno));
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void WebServer::stop() {
    // `running_` is cleared before the cancel is posted, so the loop finds it false when it wakes.
    // Of several callers only the one that changed it posts.
    if (running_.exchange(false)) {
        Impl* impl = impl_.get();
        asio::post(impl->io, [impl] { impl->cancelAll(); });
    }
    // A thread cannot join itself, so a call from the server thread would only signal the end. The
    // join also collects a thread that ended on its own after a failed bind.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void WebServer::run() {
    Impl& s = *impl_;
    try {
        s.io.restart();
        const auto address = asio::ip::make_address(s.bindAddress);
        s.acceptor.emplace(s.io);
        const tcp::endpoint endpoint(address, s.port);
        s.acceptor->open(endpoint.protocol());
        // Lets a restarted server bind its port while connections of the previous run still linger
        // in TIME_WAIT.
        s.acceptor->set_option(asio::socket_base::reuse_address(true));
        s.acceptor->bind(endpoint);
        s.acceptor->listen(kListenBacklog);
        // Read back from the socket, because with a configured port of 0 the system picks the
        // number.
        boundPort_.store(s.acceptor->local_endpoint().port());
        const std::string host = s.bindAddress == "0.0.0.0" ? "localhost" : s.bindAddress;
        NXLOG_INFO().message(s.name + " listening on http://" + host + ":" + std::to_string(boundPort_.load()));
    } catch (const std::exception& error) {
        NXLOG_ERROR().message(std::string("Web server stopped: ") + error.what());
        boundPort_.store(0);
        s.acceptor.reset();
        return;
    }
    while (running_.load()) {
        bool accepted = false;
        beast::error_code acceptError;
        tcp::socket peer(s.io);
        s.acceptor->async_accept(peer, [&](beast::error_code ec) {
            acceptError = ec;
            accepted = true;
        });
        // A stop closes the acceptor, which ends the accept with an error. `running_` is already
        // false then, so the loop leaves here and does not log it as an accept failure.
        if (!s.runUntil(accepted) || !running_.load()) break;
        if (acceptError) {
            NXLOG_WARNING().message("Web accept failed: " + acceptError.message());
            asio::steady_timer pause(s.io, kAcceptErrorPause);
            bool waited = false;
            s.pause = &pause;
            pause.async_wait([&](beast::error_code) { waited = true; });
            s.runUntil(waited);
            // The timer is local to this block, so the pointer is cleared before the timer is
            // destroyed.
            s.pause = nullptr;
            continue;
        }
        // An exception costs only the connection it came from; the loop goes on to the next
        // accept.
        try {
            s.serveConnection(std::move(peer), running_);
        } catch (const std::exception& error) {
            NXLOG_ERROR().message(s.name + ": connection failed: " + error.what());
        }
    }
    beast::error_code ignored;
    if (s.acceptor) s.acceptor->close(ignored);
    s.acceptor.reset();
    boundPort_.store(0);
    // Drop whatever stop posted, so a later start begins clean.
    s.io.restart();
    s.io.poll();
}

// Takes one connection from the body file to the reply. A return before `write` closes the
// connection without an answer, as the stream is destroyed on the way out.
void WebServer::Impl::serveConnection(tcp::socket socket, const std::atomic<bool>& running) {
    beast::tcp_stream stream(std::move(socket));
    connection = &stream;
    // Declared after the stream and therefore destroyed before it, so `cancelAll` finds no pointer
    // to a dead stream, also when an exception leaves this function.
    struct Release {
        Impl& impl;
        ~Release() { impl.connection = nullptr; }
    } release{*this};

    // Declared before the parser, so on early returns the parser closes its file first and the
    // unlink follows.
    RequestBodyCleanup cleanup;
    const int fd = bodyDirectory.empty() ? -1 : createBodyFile(cleanup.path);
    if (fd < 0) {
        NXLOG_WARNING().message(name + ": cannot create a request body file; connection closed");
        return;
    }
    http::request_parser<http::file_body> parser;
    parser.header_limit(kHeaderLimitBytes);
    // The route is unknown until the header is read, so the widest limit applies at first;
    // ordinary routes are narrowed below when limits are enforced.
    parser.body_limit(kMaxBodyBytes);
    {
        beast::file file;
        // From here the file object owns the descriptor and closes it, also on the early returns.
        file.native_handle(fd);
        beast::error_code ec;
        parser.get().body().reset(std::move(file), ec);
        if (ec) return;
    }
    beast::flat_buffer buffer;
    // Beast reads at most the buffer's free capacity (but at least 512 bytes): a buffer sized for the
    // header alone would take a large body in 512-byte reads.
    buffer.reserve(kReadBufferBytes);
    // Starts one read and waits for its end. True only when it finished without an error, timeouts
    // included, and no stop came meanwhile; `start` is given the completion handler, so the header
    // and body reads share this.
    auto read = [&](auto&& start) {
        bool done = false;
        beast::error_code result;
        start([&](beast::error_code ec, std::size_t) {
            result = ec;
            done = true;
        });
        if (!runUntil(done)) return false;
        return !result && running.load();
    };
    // Sends the one reply and closes the connection. A write error is not reported, since the
    // connection ends either way.
    auto write = [&](Response& response) {
        if (routes.enforceLimits) stream.expires_after(kWriteDeadline);
        else stream.expires_never();
        bool done = false;
        beast::error_code result;
        http::async_write(stream, response, [&](beast::error_code ec, std::size_t) {
            result = ec;
            done = true;
        });
        runUntil(done);
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream.socket().close(ignored);
    };

    // Set once for the whole header: a client that sends it byte by byte does not gain time with
    // each byte.
    if (routes.enforceLimits) stream.expires_after(kHeaderDeadline);
    else stream.expires_never();
    if (!read([&](auto handler) { http::async_read_header(stream, buffer, parser, handler); })) return;

    const std::string target(parser.get().target());
    // Compares the whole target, so "/upload.cgi?x=1" is not the upload route and gets the
    // ordinary limits.
    const bool uploadRoute = routes.kaldorUploadRoutes && target == "/upload.cgi";
    if (routes.enforceLimits && !uploadRoute) {
        // Catches only a declared length: 1,048,576 bytes pass and 1,048,577 get the 413. A
        // chunked body declares none; the parser limit below stops it during the read, and the
        // connection then closes without a reply.
        if (const auto length = parser.content_length(); length && *length > kLimitedBodyBytes) {
            Response tooLarge =
                makeTextResponse(413, "This request is too large. Please reduce it and try again.\n", "text/plain");
            write(tooLarge);
            return;
        }
        // Must be set before any of the body is parsed; Beast does not allow a change after that.
        parser.body_limit(kLimitedBodyBytes);
        stream.expires_after(kBodyDeadline);
    } else if (routes.enforceLimits) {
        stream.expires_after(kUploadDeadline);
    } else {
        stream.expires_never();
    }
    if (!parser.is_done() && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        // Clients that wait for the interim reply (curl for large uploads) send the body at once.
        http::response<http::empty_body> proceed{http::status::continue_, 11};
        bool done = false;
        http::async_write(stream, proceed, [&](beast::error_code, std::size_t) { done = true; });
        runUntil(done);
    }
    // A request without a body is complete after its header, and there is nothing more to read.
    if (!parser.is_done() && !read([&](auto handler) { http::async_read(stream, buffer, parser, handler); })) return;
    {
        beast::error_code ignored;
        // The handlers open the body file by its path, so the parser's own descriptor is closed
        // first.
        parser.get().body().file().close(ignored);
    }
    // If an address lookup fails, the peer stays "unknown" and the local address stays empty; the
    // request is still served.
    std::string peer = "unknown";
    std::string localAddress;
    {
        beast::error_code ec;
        const auto remote = stream.socket().remote_endpoint(ec);
        if (!ec) peer = remote.address().to_string();
        const auto local = stream.socket().local_endpoint(ec);
        if (!ec) localAddress = local.address().to_string();
    }
    // The time a handler takes counts against no deadline; `write` sets a fresh one for the reply.
    stream.expires_never();
    Response response;
    try {
        response = dispatch(parser.get(), cleanup.path, peer, localAddress);
    } catch (const std::exception& error) {
        NXLOG_ERROR().message(name + ": request handler failed: " + error.what());
        response = makeTextResponse(500, "Internal Server Error\n", "text/plain");
    } catch (...) {
        NXLOG_ERROR().message(name + ": request handler failed");
        response = makeTextResponse(500, "Internal Server Error\n", "text/plain");
    }
    // After a stop during the handler the finished reply is dropped.
    if (!running.load()) return;
    write(response);
}

// Gathers the header fields that `web::checkHostAndOrigin` judges and turns its verdict into a
// reply; nullopt lets the request go on. The collected views point into the request, so they must
// not outlive it.
std::optional<Response> WebServer::Impl::refuseForeignHost(const http::request<http::file_body>& request,
                                                           const std::string& localAddress) const {
    web::HostRule rule;
    rule.localAddress = localAddress;
    // A wildcard address names no particular interface, so only a specific listen address is added
    // to the rule.
    if (bindAddress != "0.0.0.0" && bindAddress != "::") rule.listenAddresses.push_back(bindAddress);
    std::vector<std::string_view> hosts;
    std::optional<std::string_view> origin;
    web::RequestSource source;
    for (const auto& field : request) {
        const std::string_view value(field.value().data(), field.value().size());
        // Each Host field is collected, so the rule sees duplicates; of the other fields only the
        // first one counts.
        if (beast::iequals(field.name_string(), "Host")) hosts.push_back(value);
        else if (beast::iequals(field.name_string(), "Origin") && !origin) origin = value;
        else if (beast::iequals(field.name_string(), "Sec-Fetch-Site") && !source.secFetchSite) source.secFetchSite = value;
        else if (beast::iequals(field.name_string(), "Referer") && !source.referer) source.referer = value;
    }
    const std::string_view method(request.method_string().data(), request.method_string().size());
    source.changesState = web::methodChangesState(method);
    const web::HostRefusal refusal = web::checkHostAndOrigin(rule, hosts, origin, int(request.version()), source);
    if (refusal.status == 0) return std::nullopt;
    // The cause goes to the log only. The client gets a fixed text: 403 stays 403, and any other
    // refusal becomes 400.
    NXLOG_WARNING().message(name + ": request refused: " + refusal.cause);
    return refusal.status == 403
               ? makeTextResponse(403, "{\n  \"error\": \"Forbidden\"\n}\n", "application/json; charset=utf-8")
               : makeTextResponse(400, "{\n  \"error\": \"Bad Request\"\n}\n", "application/json; charset=utf-8");
}

Response WebServer::Impl::dispatch(http::request<http::file_body>& request, const std::string& bodyPath,
                                   const std::string& peer, const std::string& localAddress) {
    // Comes before every handler and page, so a refused request has no effect beyond its log line.
    if (routes.checkHostAndOrigin)
        if (auto refusal = refuseForeignHost(request, localAddress)) return std::move(*refusal);
    const std::string target(request.target());
    const bool isGet = request.method() == http::verb::get;
    if (routes.kaldorUploadRoutes && target == "/upload.cgi") {
        if (request.method() != http::verb::post) return makeTextResponse(405, "Method Not Allowed\n", "text/plain");
        if (!uploadCgiHandler) return makeTextResponse(404, "Not Found\n", "text/plain");
        // The handler gets the path and not the bytes. The file is unlinked when the connection
        // ends, so a handler that needs the content for longer must take it over before it
        // returns.
        return fromResult(uploadCgiHandler(std::string(request[http::field::content_type]), bodyPath, peer));
    }
    ks::webui::AuthRequest record;
    // For a method Beast does not know, `method_string` would return the client's own text; the
    // record carries a fixed marker instead.
    record.method = request.method() == http::verb::unknown ? "<unknown>" : std::string(request.method_string());
    record.target = target;
    record.contentType = std::string(request[http::field::content_type]);
    // Reads the whole body into memory. Upload requests have returned above, and with enforced
    // limits any other body is at most 1 MiB.
    record.body = readWholeFile(bodyPath);
    record.remoteAddress = peer;
    if (apiHandler) {
        // An empty result means the handler declined the request, and the built-in pages get their
        // turn.
        if (auto result = apiHandler(record)) return fromResult(*result);
    }
    if (!isGet) return makeTextResponse(405, "Method Not Allowed\n", "text/plain");
    if (routes.serveWebAssets) {
        // Comes before the fixed routes below, and they stay reachable because the lookup returns
        // nothing for their paths: "/api/devices" passes through, while "/settings" gets the index
        // page if the pack has one.
        if (const auto asset = korvresponder_webui::findWebAsset(target)) {
            // The stored gzip form goes to a client that takes gzip; any other gets the plain file.
            const bool stored = asset->encoding.empty() ||
                                (asset->encoding == "gzip" &&
                                 korvresponder_webui::acceptsGzip(std::string(request[http::field::accept_encoding])));
            if (stored) {
                Response response = makeTextResponse(
                    200, std::string(reinterpret_cast<const char*>(asset->data), asset->size), std::string(asset->contentType));
                if (!asset->encoding.empty()) {
                    response.set(http::field::content_encoding, std::string(asset->encoding));
                    // Both forms of a compressed asset carry Vary, so a cache does not hand the
                    // gzip bytes to a client that cannot read them.
                    response.set(http::field::vary, "Accept-Encoding");
                }
                return response;
            }
            // Inflated anew for each such request. An asset that cannot be inflated as gzip ends
            // in the 500 below.
            if (auto plain = korvresponder_webui::inflatedAsset(*asset)) {
                Response response = makeTextResponse(200, std::move(*plain), std::string(asset->contentType));
                response.set(http::field::vary, "Accept-Encoding");
                return response;
            }
            return makeTextResponse(500, "Internal Server Error\n", "text/plain");
        }
    }
    // This route and the next compare the whole target, so a query string after the path leads to
    // the 404 at the end.
    if (routes.serveRawConfig && target == "/api/config/raw")
        return makeTextResponse(200, rawConfigProvider ? rawConfigProvider() : std::string(),
                                "application/json; charset=utf-8");
    if (routes.serveDevicesJson && target == "/api/devices")
        return makeTextResponse(200, devicesJsonProvider ? devicesJsonProvider() : std::string("{\"devices\":[]}\n"),
                                "application/json; charset=utf-8");
    if (routes.kaldorUploadRoutes && target == "/updatetips.html")
        return makeTextResponse(200, updateTipsPageProvider ? updateTipsPageProvider() : std::string(),
                                "text/html; charset=utf-8");
    // A prefix match, unlike the routes above: "/upload_info?id=1" is answered too.
    if (routes.kaldorUploadRoutes && target.rfind("/upload_info", 0) == 0)
        return makeTextResponse(200, uploadInfoPageProvider ? uploadInfoPageProvider() : std::string(),
                                "text/html; charset=utf-8");
    return makeTextResponse(404, "Not Found\n", "text/plain");
}
