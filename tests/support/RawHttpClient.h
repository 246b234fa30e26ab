#pragma once
// A blocking TCP client with timeouts for tests that need exact control over the bytes an HTTP server
// receives (slow, truncated or malformed requests) and see exactly what it answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvtest {

// A blocking TCP client with timeouts, for exact control over the bytes on the wire.
class RawClient {
public:
    // `source`: the loopback address to connect from (127.0.0.2 ...: another peer to the server); null: any.
    // `receiveBuffer`: the socket's receive buffer in bytes, set before the connection is made (the window
    // the server sees); 0: the system's.
    explicit RawClient(std::uint16_t port, const char* source = nullptr, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (source) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
                ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
                ::close(fd_);
                throw std::runtime_error("bind to the source address failed");
            }
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect failed");
    }
    ~RawClient() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool send(std::string_view data) {
        while (!data.empty()) {
            const auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads whatever arrives until the peer closes or nothing comes for `quiet`.
    std::string readUntilClosed(std::chrono::milliseconds quiet = std::chrono::milliseconds(3000)) {
        std::string out = std::move(pending_);
        pending_.clear();
        while (true) {
            const auto chunk = readSome(quiet);
            if (!chunk || chunk->empty())
                break;
            out += *chunk;
        }
        return out;
    }

    // Reads until `marker` has arrived (true), the peer closes, or nothing comes for `quiet`; what was read
    // stays readable.
    bool readUntilSeen(const std::string& marker, std::chrono::milliseconds quiet = std::chrono::milliseconds(5000)) {
        while (pending_.find(marker) == std::string::npos) {
            const auto chunk = readSome(quiet);
            if (!chunk || chunk->empty())
                return false;
            pending_ += *chunk;
        }
        return true;
    }

    // True when the peer closed the connection within the time (EOF or reset).
    bool closedWithin(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const auto chunk = readSome(left);
            if (!chunk)
                return false; // timeout
            if (chunk->empty())
                return true;
            pending_ += *chunk;
        }
        return false;
    }

    struct Response {
        int status = 0;
        std::string reason;
        std::map<std::string, std::string> headers; // lower-cased names
        std::string body;
        std::string header(const std::string& name) const {
            const auto it = headers.find(name);
            return it == headers.end() ? std::string() : it->second;
        }
    };

    // Reads one response (Content-Length framed, or up to the close). nullopt when nothing came.
    std::optional<Response> readResponse(bool headOnly = false,
                                         std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        while (pending_.find("\r\n\r\n") == std::string::npos) {
            const auto chunk = readSome(limit);
            if (!chunk || chunk->empty())
                return std::nullopt;
            pending_ += *chunk;
        }
        const auto end = pending_.find("\r\n\r\n");
        const std::string head = pending_.substr(0, end);
        pending_.erase(0, end + 4);
        Response r;
        std::size_t lineEnd = head.find("\r\n");
        const std::string statusLine = head.substr(0, lineEnd);
        r.status = std::stoi(statusLine.substr(9, 3));
        r.reason = statusLine.size() > 13 ? statusLine.substr(13) : std::string();
        while (lineEnd != std::string::npos) {
            const auto start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            for (auto& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            r.headers[name] = value;
        }
        if (headOnly || r.status == 100 || r.status == 204 || r.status == 304)
            return r;
        if (r.headers.contains("content-length")) {
            const auto length = std::stoull(r.headers["content-length"]);
            while (pending_.size() < length) {
                const auto chunk = readSome(limit);
                if (!chunk || chunk->empty())
                    break;
                pending_ += *chunk;
            }
            r.body = pending_.substr(0, length);
            pending_.erase(0, std::min<std::size_t>(length, pending_.size()));
        } else {
            r.body = readUntilClosed(limit);
        }
        return r;
    }

    int fd() const { return fd_; }

private:
    // nullopt on timeout; empty string on EOF or error.
    std::optional<std::string> readSome(std::chrono::milliseconds limit) {
        pollfd pfd{fd_, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(limit.count()));
        if (ready <= 0)
            return std::nullopt;
        char buffer[65536];
        const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return std::string();
        return std::string(buffer, static_cast<std::size_t>(n));
    }

    int fd_ = -1;
    std::string pending_;
};

// A TCP port on 127.0.0.1 that was free a moment ago, taken below the kernel's ephemeral range
// (32768-60999 on Linux): a port from that range is what any outgoing connection of another test may be
// given, so a program that listens on it again later (a restart on the same port) could find it taken.
// Ports here are only ever bound on purpose; a random start keeps tests that run side by side apart.
inline std::uint16_t freeLoopbackPort() {
    static std::atomic<std::uint32_t> draw{static_cast<std::uint32_t>(::getpid()) * 2654435761u ^
                                           static_cast<std::uint32_t>(
                                               std::chrono::steady_clock::now().time_since_epoch().count())};
    constexpr std::uint32_t kFirst = 20000, kCount = 12000;
    for (int attempt = 0; attempt < 256; ++attempt) {
        const std::uint32_t next = draw.fetch_add(7919) * 2654435761u;
        const auto port = static_cast<std::uint16_t>(kFirst + (next >> 8) % kCount);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        if (free) return port;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace korvtest
