// The server's WebSocket message reader, fed over a loopback connection the way a client's frames arrive:
// the fuzz input becomes masked frames of any opcode, flags and length (or, after a marker, raw bytes).
// The session must never crash, and it must end the connection once the client has nothing more to say:
// a read that stays open after the client's end of stream is a hang and aborts.
#include "web/EventLoop.h"
#include "web/HttpApp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

class Echo final : public web::WebSocketController {
public:
    void handleNewConnection(const web::HttpRequestPtr&, const web::WebSocketConnectionPtr&) override {}
    void handleNewMessage(const web::WebSocketConnectionPtr& connection, std::string&& message,
                          web::WebSocketMessageType type) override {
        if (type == web::WebSocketMessageType::Text)
            connection->send(std::move(message));
        else
            connection->sendBinary(std::move(message));
    }
    void handleConnectionClosed(const web::WebSocketConnectionPtr&) override {}
};

// One server for the whole run, its loop on a thread of its own; never torn down (libFuzzer exits).
struct Server {
    Server() {
        web::HttpAppOptions options;
        options.wsMaxMessageBytes = 4096; // small, so that the over-size path is reached
        options.wsCloseTimeout = 200ms;
        app = std::make_unique<web::HttpApp>(loop, options);
        app->registerWebSocketController("/ws", std::make_shared<Echo>());
        const auto bound = app->listen("127.0.0.1", 0);
        if (!bound)
            std::abort();
        port = *bound;
        thread = std::thread([this] { loop.run(); });
    }
    web::EventLoop loop;
    std::unique_ptr<web::HttpApp> app;
    std::uint16_t port = 0;
    std::thread thread;
};

Server& server() {
    static Server* const instance = new Server;
    return *instance;
}

constexpr int kHangMs = 10000; // far beyond any answer on loopback, even under ASan

// A call that a signal cut short is made again: libFuzzer's timer (SIGALRM every -timeout/2 + 1 s) and the
// like interrupt poll, recv, send and connect, and an interrupted wait is no hang.
bool interrupted(long result) { return result < 0 && errno == EINTR; }

// Reads until `marker` (or the end of stream when empty) arrives; aborts when nothing comes for kHangMs.
std::string readUntil(int fd, const std::string& marker) {
    std::string out;
    char buffer[65536];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangMs);
    while (marker.empty() || out.find(marker) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{fd, POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&pfd, 1, static_cast<int>(left.count())) : 0;
        if (interrupted(ready))
            continue;
        if (ready <= 0) {
            std::fprintf(stderr, "the server neither answered nor closed within %d ms\n", kHangMs);
            std::abort();
        }
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (interrupted(n))
            continue;
        if (n <= 0)
            break;
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangMs);
        if (marker.empty())
            continue; // only the end counts
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Frames from the input: per frame its first byte as sent (FIN, RSV bits, opcode), a length byte (high
// bit: a 16-bit length follows) and the payload, masked; a first byte of 0xFF sends the rest raw.
std::string frames(const std::uint8_t* data, std::size_t size) {
    static constexpr std::uint8_t kMask[4] = {0x37, 0xfa, 0x21, 0x3d};
    std::string out;
    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t first = data[at++];
        if (first == 0xFF) {
            out.append(reinterpret_cast<const char*>(data + at), size - at);
            break;
        }
        std::size_t length = at < size ? data[at++] : 0;
        if (length & 0x80) {
            length = at + 1 < size ? (std::size_t{data[at]} << 8 | data[at + 1]) : (length & 0x7F);
            at = std::min(at + 2, size);
        }
        length = std::min(length, size - at);
        out.push_back(static_cast<char>(first));
        if (length < 126) {
            out.push_back(static_cast<char>(0x80 | length));
        } else {
            out.push_back(static_cast<char>(0x80 | 126));
            out.push_back(static_cast<char>(length >> 8));
            out.push_back(static_cast<char>(length & 0xFF));
        }
        out.append(reinterpret_cast<const char*>(kMask), 4);
        for (std::size_t i = 0; i < length; ++i)
            out.push_back(static_cast<char>(data[at + i] ^ kMask[i % 4]));
        at += length;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& s = server();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(s.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // After an interrupted connect the connection goes on being made: asking again tells when it is.
    for (int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address); result != 0;
         result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address)) {
        if (errno == EISCONN)
            break;
        if (errno != EINTR && errno != EALREADY)
            std::abort();
    }
    const std::string upgrade =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" + frames(data, size);
    std::size_t sent = 0;
    while (sent < upgrade.size()) {
        const auto n = ::send(fd, upgrade.data() + sent, upgrade.size() - sent, MSG_NOSIGNAL);
        if (interrupted(n))
            continue;
        if (n <= 0)
            break; // the server closed on a bad frame: fine
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    readUntil(fd, {});
    ::close(fd);
    return 0;
}
