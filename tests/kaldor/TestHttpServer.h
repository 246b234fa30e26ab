#pragma once
// A small HTTP server on 127.0.0.1 (port 0) for the transport tests, written on raw sockets so that it
// can misbehave on purpose: chunked or gzip replies, slow drips, truncated or garbage replies, resets,
// oversized headers or bodies, silence. Each connection runs on its own thread; stop() (or the
// destructor) ends them all.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kaldor_test {

struct RecordedRequest {
    std::string head;        // request line and header fields, up to and including the blank line
    std::string body;        // as many body bytes as Content-Length announced (unless discarded)
    std::uint64_t bodyBytes = 0;
    std::string method;
    std::string target;
    std::string header(const std::string& name) const; // first field of that name, case-insensitive
};

class TestHttpServer;

// The server side of one accepted connection, handed to the behaviour.
class Connection {
public:
    Connection(TestHttpServer& server, int fd) : server_(server), fd_(fd) {}
    // Reads one request (head and Content-Length body). False when the peer closed first.
    bool readRequest(RecordedRequest& out, bool keepBody = true);
    bool send(const std::string& bytes);
    // Sends `bytes` in pieces of `piece` bytes with `pause` between them; stops early on stop().
    bool drip(const std::string& bytes, std::size_t piece, std::chrono::milliseconds pause);
    // Closes with a reset (SO_LINGER 0) instead of an orderly close.
    void reset();
    // Waits until the server stops or the peer closes.
    void waitForClose();
    bool stopping() const;
    int fd() const { return fd_; }
    // Closes the connection now (orderly).
    void close();

private:
    TestHttpServer& server_;
    int fd_;
};

using Behaviour = std::function<void(Connection&)>;

class TestHttpServer {
public:
    explicit TestHttpServer(Behaviour behaviour);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    void setBehaviour(Behaviour behaviour);
    void stop();

    std::vector<RecordedRequest> requests() const;
    int connectionCount() const { return connections_.load(); }
    void record(RecordedRequest request);
    // Forgets `fd` before a connection closes it, so that stop() never touches a reused descriptor.
    void release(int fd);
    bool stopping() const { return stopping_.load(); }

private:
    void acceptLoop();

    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    Behaviour behaviour_;
    std::vector<RecordedRequest> requests_;
    std::vector<int> openFds_;
    std::vector<std::thread> threads_;
    std::thread acceptThread_;
};

// --- Behaviours

// Reads the request, answers `status` with `body` and Content-Length, closes.
Behaviour respond(int status, std::string body, std::string extraHeaders = {});
// Reads the request, answers with a chunked body cut into `pieces`, closes.
Behaviour respondChunked(int status, std::vector<std::string> pieces);
// Reads the request, answers with `body` gzip-compressed (Content-Encoding: gzip), closes.
Behaviour respondGzip(int status, const std::string& body);
// Sends `raw` verbatim after reading the request, then closes (or keeps open when `keepOpen`).
Behaviour respondRaw(std::string raw, bool keepOpen = false);
// Reads the request and never answers (until the server stops or the client goes).
Behaviour silent();
// Reads the request and resets the connection.
Behaviour resetAfterRequest();

// A reply held back until the test opens the gate: `waiting` counts the requests read so far.
struct Gate {
    std::atomic<bool> open{false};
    std::atomic<int> waiting{0};
    // Reads the request, waits for the gate (or the server's stop), answers 200 with `body`.
    Behaviour behaviour(std::string body);
};

// gzip of `data`, for replies and tests.
std::string gzipCompress(const std::string& data);

// A listener whose accept queue is full, so that a further connect to it hangs in SYN_SENT.
class FullBacklogListener {
public:
    FullBacklogListener();
    ~FullBacklogListener();
    std::uint16_t port() const { return port_; }
    bool ready() const { return ready_; } // false if the queue could not be filled here
    // The connects to it hanging now (sockets in SYN_SENT towards its port, from /proc/net/tcp).
    int hangingConnects() const;

private:
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
    bool ready_ = false;
};

// A loopback port with no listener (connects are refused).
std::uint16_t unusedPort();

// A fresh directory under the system temp dir, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

} // namespace kaldor_test
