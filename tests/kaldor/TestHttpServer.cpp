/*
 * Runs a scriptable HTTP server and a few socket helpers on loopback for the client tests. An
 * accept thread hands each connection to a thread of its own, which runs a copy of the current
 * behaviour; that behaviour usually calls readRequest, which records the request with the server,
 * and then sends a reply or stays quiet. The mutex guards the behaviour, the recorded requests and
 * the list of open descriptors that stop() shuts down. Waiting loops wake at short intervals to
 * look at the stopping flag, so stop() can join the threads without waiting for the peer.
 */
#include "TestHttpServer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

namespace kaldor_test {

namespace {

// The lambda takes unsigned char because tolower is undefined for negative char values, which
// bytes above 0x7F would give where char is signed.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

int listenLoopback(int backlog, std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so parallel test runs do not collide; getsockname
    // below reads back which one it chose.
    addr.sin_port = 0;
    // The raw descriptor has no owner yet, so it has to be closed here before the throw.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, backlog) < 0) {
        ::close(fd);
        throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

} // namespace

// Starts at the first CRLF, which skips the request line. Each pass looks at the text between one
// CRLF and the next, and the loop ends at the blank line, where nothing follows pos + 2. A missing
// field and an empty one both give an empty string.
std::string RecordedRequest::header(const std::string& name) const {
    const std::string wanted = lower(name) + ":";
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        const std::size_t end = head.find("\r\n", pos + 2);
        const std::string line = head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
        // The colon is part of the comparison, so asking for "Content" does not match
        // "Content-Length: 5".
        if (lower(line.substr(0, wanted.size())) == wanted) {
            std::string value = line.substr(wanted.size());
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            return value;
        }
        pos = end;
    }
    return {};
}

// ---------------------------------------------------------------------------------------------------------

bool Connection::stopping() const { return server_.stopping(); }

// Collects bytes in `buffer` until the blank line shows up, then counts body bytes straight into
// `out`. With keepBody false the body is still read and counted but not stored, so bodyBytes stays
// right while body is empty. The request is recorded only once it is complete; a peer that leaves
// early or a stop leaves no record.
bool Connection::readRequest(RecordedRequest& out, bool keepBody) {
    std::string buffer;
    char chunk[65536];
    std::size_t headEnd = std::string::npos;
    std::uint64_t wanted = 0;
    while (true) {
        if (headEnd == std::string::npos) {
            headEnd = buffer.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                out.head = buffer.substr(0, headEnd + 4);
                const std::size_t sp1 = out.head.find(' ');
                const std::size_t sp2 = out.head.find(' ', sp1 + 1);
                out.method = out.head.substr(0, sp1);
                out.target = out.head.substr(sp1 + 1, sp2 - sp1 - 1);
                const std::string length = out.header("Content-Length");
                wanted = length.empty() ? 0 : std::strtoull(length.c_str(), nullptr, 10);
                // The read that completed the head may already hold body bytes. With
                // Content-Length 5 and "ab" after the blank line, bodyBytes starts at 2 and three
                // more bytes are awaited.
                const std::string rest = buffer.substr(headEnd + 4);
                out.bodyBytes = rest.size();
                if (keepBody)
                    out.body = rest;
            }
        }
        // Tested before polling, because a request without a body is complete as soon as its head
        // is, and another wait would block on a client that is itself waiting for the reply.
        if (headEnd != std::string::npos && out.bodyBytes >= wanted) {
            server_.record(out);
            return true;
        }
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit bounds how long a stop goes unnoticed while the peer sends nothing.
        const int n = ::poll(&p, 1, 50);
        if (stopping())
            return false;
        if (n <= 0)
            continue;
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0)
            return false;
        if (headEnd == std::string::npos) {
            buffer.append(chunk, static_cast<std::size_t>(got));
        } else {
            out.bodyBytes += static_cast<std::uint64_t>(got);
            if (keepBody)
                out.body.append(chunk, static_cast<std::size_t>(got));
        }
    }
}

bool Connection::send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // A send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return; otherwise SIGPIPE would end the whole test process.
        const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// `piece` must be at least 1, since it is what advances the offset. Ten bytes with a piece of 4 go
// out as 4, 4 and 2, with a pause after each, the last included.
bool Connection::drip(const std::string& bytes, std::size_t piece, std::chrono::milliseconds pause) {
    for (std::size_t off = 0; off < bytes.size(); off += piece) {
        if (stopping() || !send(bytes.substr(off, piece)))
            return false;
        std::this_thread::sleep_for(pause);
    }
    return true;
}

void Connection::reset() {
    if (fd_ < 0)
        return;
    // Linger on with zero seconds makes close() drop unsent data and send RST in place of FIN.
    linger lg{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    // Released before the close: once closed, the number can be given to another socket, which
    // stop() would then shut down. Setting fd_ to -1 afterwards turns the close() that follows
    // every behaviour into a no-op.
    server_.release(fd_);
    ::close(fd_);
    fd_ = -1;
}

void Connection::close() {
    if (fd_ < 0)
        return;
    server_.release(fd_);
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
}

// Reads and discards whatever the peer still sends, and returns on end of stream or an error. It
// does not close the socket itself.
void Connection::waitForClose() {
    char chunk[4096];
    while (!stopping() && fd_ >= 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && ::recv(fd_, chunk, sizeof chunk, 0) <= 0)
            return;
    }
}

// ---------------------------------------------------------------------------------------------------------

TestHttpServer::TestHttpServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    listenFd_ = listenLoopback(64, port_);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

TestHttpServer::~TestHttpServer() { stop(); }

std::string TestHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Affects connections accepted from now on; those already running hold their own copy.
void TestHttpServer::setBehaviour(Behaviour behaviour) {
    std::lock_guard lock(mutex_);
    behaviour_ = std::move(behaviour);
}

void TestHttpServer::record(RecordedRequest request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
}

// Returns a copy made under the lock, so the caller can look through it while connection threads
// go on recording.
std::vector<RecordedRequest> TestHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void TestHttpServer::release(int fd) {
    std::lock_guard lock(mutex_);
    std::erase(openFds_, fd);
}

void TestHttpServer::acceptLoop() {
    while (!stopping_.load()) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        connections_.fetch_add(1);
        // Held while the descriptor is listed, the behaviour copied and the thread stored, so
        // setBehaviour cannot change the behaviour during the copy.
        std::lock_guard lock(mutex_);
        openFds_.push_back(fd);
        threads_.emplace_back([this, fd, behaviour = behaviour_] {
            Connection connection(*this, fd);
            // An exception leaving a thread function would call std::terminate, so whatever a
            // behaviour throws ends here and the connection is still closed.
            try {
                if (behaviour)
                    behaviour(connection);
            } catch (...) {
            }
            connection.close();
        });
    }
}

// The exchange makes a second call return at once, as when the destructor follows an explicit
// stop(). The accept thread is joined first, so no descriptor or thread is added after that.
// Shutting the sockets down then wakes threads blocked in send or recv.
void TestHttpServer::stop() {
    if (stopping_.exchange(true))
        return;
    if (acceptThread_.joinable())
        acceptThread_.join();
    {
        std::lock_guard lock(mutex_);
        for (const int fd : openFds_)
            ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the mutex, because a finishing connection takes it in release() and would
    // otherwise deadlock with this loop.
    for (std::thread& t : threads_)
        if (t.joinable())
            t.join();
    if (listenFd_ >= 0)
        ::close(listenFd_);
    listenFd_ = -1;
}

// ---------------------------------------------------------------------------------------------------------

namespace {
std::string statusLine(int status) { return "HTTP/1.1 " + std::to_string(status) + " Reason\r\n"; }
} // namespace

// Captures by value, so the behaviour outlives the caller's arguments. `extraHeaders` is pasted
// between two header lines, so each field in it must end with CRLF.
Behaviour respond(int status, std::string body, std::string extraHeaders) {
    return [=](Connection& c) {
        RecordedRequest request;
        if (!c.readRequest(request))
            return;
        c.send(statusLine(status) + "Content-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders +
               "Connection: close\r\n\r\n" + body);
    };
}

Behaviour respondChunked(int status, std::vector<std::string> pieces) {
    return [=](Connection& c) {
        RecordedRequest request;
        if (!c.readRequest(request))
            return;
        std::string reply = statusLine(status) + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        for (const std::string& piece : pieces) {
            char size[32];
            // Chunk sizes are hexadecimal: a piece of 26 bytes is announced as "1a". An empty
            // piece would be written as the zero chunk, which ends the body early.
            std::snprintf(size, sizeof size, "%zx", piece.size());
            reply += std::string(size) + "\r\n" + piece + "\r\n";
        }
        reply += "0\r\n\r\n";
        c.send(reply);
    };
}

// Compresses once, when the behaviour is made; Content-Length therefore gives the compressed size.
Behaviour respondGzip(int status, const std::string& body) {
    const std::string compressed = gzipCompress(body);
    return respond(status, compressed, "Content-Encoding: gzip\r\n");
}

Behaviour respondRaw(std::string raw, bool keepOpen) {
    return [=](Connection& c) {
        RecordedRequest request;
        if (!c.readRequest(request))
            return;
        c.send(raw);
        if (keepOpen)
            c.waitForClose();
    };
}

Behaviour silent() {
    return [](Connection& c) {
        RecordedRequest request;
        c.readRequest(request);
        c.waitForClose();
    };
}

// Captures `this`, so the gate must outlive the server that runs the behaviour. `waiting` goes up
// after the request is read and never comes down, and once open the gate holds back no later
// request either.
Behaviour Gate::behaviour(std::string body) {
    return [this, body](Connection& c) {
        RecordedRequest r;
        if (!c.readRequest(r))
            return;
        waiting.fetch_add(1);
        while (!open.load() && !c.stopping())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    };
}

Behaviour resetAfterRequest() {
    return [](Connection& c) {
        RecordedRequest request;
        if (c.readRequest(request))
            c.reset();
    };
}

std::string gzipCompress(const std::string& data) {
    z_stream stream{};
    // 15 is the largest window, and adding 16 asks zlib for a gzip header and trailer in place of
    // its own format.
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // The output is sized for the worst case so that a single deflate call with Z_FINISH can write
    // everything; the string is cut to total_out afterwards.
    std::string out(deflateBound(&stream, data.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// ---------------------------------------------------------------------------------------------------------

FullBacklogListener::FullBacklogListener() {
    // Nothing ever accepts from this listener, so completed connections stay in its queue.
    listenFd_ = listenLoopback(0, port_);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    // Connect until one connect no longer completes: from then on the queue drops every SYN.
    for (int i = 0; i < 16 && !ready_; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        pollfd p{fd, POLLOUT, 0};
        // A loopback connect normally finishes at once, so 200 ms without an event means the queue
        // is full. That socket is closed, which keeps it out of hangingConnects(), while the
        // earlier ones stay open in fillers_ to keep their places.
        if (::poll(&p, 1, 200) == 0) {
            ready_ = true;
            ::close(fd);
            break;
        }
        fillers_.push_back(fd);
    }
}

FullBacklogListener::~FullBacklogListener() {
    for (const int fd : fillers_)
        ::close(fd);
    ::close(listenFd_);
}

int FullBacklogListener::hangingConnects() const {
    // Lines: "sl local rem st ...", addresses as hex "IP:PORT"; state 02 is SYN_SENT.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    // Holds a colon, four hex digits and the terminator. Port 8080 becomes ":1F90", matching the
    // end of a remote address such as "0100007F:1F90".
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port_);
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "02" && remote.ends_with(wanted))
            ++count;
    }
    return count;
}

std::uint16_t unusedPort() {
    std::uint16_t port = 0;
    const int fd = listenLoopback(1, port);
    ::close(fd);
    return port;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kaldor-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer, and `pattern`
    // holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

} // namespace kaldor_test
