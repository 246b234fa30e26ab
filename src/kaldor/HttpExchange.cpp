#include "kaldor/HttpExchange.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "foundation/NXSystemTimeInterface.h"
#include "foundation/ThreadSignalStack.h"

namespace kaldor_http {

// ---------------------------------------------------------------------------------------------------------
// CancelSignal

CancelSignal::CancelSignal() : eventFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelSignal::~CancelSignal() {
    if (eventFd_ >= 0)
        ::close(eventFd_);
}

void CancelSignal::cancel() {
    std::lock_guard lock(mutex_);
    if (cancelled_)
        return;
    cancelled_ = true;
    if (socketFd_ >= 0)
        ::shutdown(socketFd_, SHUT_RDWR); // also ends a connect in progress and a blocking send
    if (eventFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(eventFd_, &one, sizeof one);
    }
}

bool CancelSignal::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool CancelSignal::attachSocket(int fd) {
    std::lock_guard lock(mutex_);
    if (cancelled_)
        return false;
    socketFd_ = fd;
    return true;
}

void CancelSignal::detachSocket() {
    std::lock_guard lock(mutex_);
    socketFd_ = -1;
}

// ---------------------------------------------------------------------------------------------------------

const char* toString(TransportError error) noexcept {
    switch (error) {
    case TransportError::None: return "success";
    case TransportError::InvalidRequest: return "request refused (invalid host, port or path)";
    case TransportError::Resolve: return "host name does not resolve";
    case TransportError::Connect: return "connection refused or unreachable";
    case TransportError::ConnectTimeout: return "connection timed out";
    case TransportError::Send: return "failed to send request";
    case TransportError::Receive: return "failed to receive reply";
    case TransportError::Timeout: return "reply timed out";
    case TransportError::Deadline: return "exchange deadline exceeded";
    case TransportError::Cancelled: return "cancelled";
    case TransportError::Reply: return "unusable reply";
    case TransportError::Body: return "request body could not be read";
    case TransportError::Internal: return "system resources exhausted";
    }
    return "unknown";
}

std::int64_t monotonicNowUs() { return NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds(); }

bool isSafeHeaderText(std::string_view text) noexcept {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F || c == '"';
    });
}

bool isSafeToken(std::string_view text) noexcept {
    return isSafeHeaderText(text) && text.find(' ') == std::string_view::npos;
}

namespace {

constexpr std::size_t kReceiveChunkBytes = 16 * 1024;

enum class Wait { Ready, Timeout, Deadline, Cancelled, Error };

// Waits until `fd` reports `events`, the silence limit `idleMs` passes, the deadline passes or the
// exchange is cancelled. Re-reads the clock after every wake-up.
Wait waitFor(int fd, short events, std::uint32_t idleMs, std::int64_t deadlineUs, CancelSignal* cancel) {
    const std::int64_t idleUntil = monotonicNowUs() + static_cast<std::int64_t>(idleMs) * 1000;
    const int cancelFd = cancel != nullptr ? cancel->eventFd() : -1;
    for (;;) {
        if (cancel != nullptr && cancel->cancelled())
            return Wait::Cancelled;
        const std::int64_t now = monotonicNowUs();
        const std::int64_t until = std::min(idleUntil, deadlineUs);
        if (now >= until)
            return now >= deadlineUs ? Wait::Deadline : Wait::Timeout;
        const std::int64_t leftMs = std::min<std::int64_t>((until - now + 999) / 1000, INT_MAX);
        pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
        const int n = ::poll(fds, cancelFd >= 0 ? 2 : 1, static_cast<int>(leftMs));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Wait::Error;
        }
        // The flag is raised before cancel() shuts the socket down, so a wake-up by that shutdown is
        // seen as a cancel even before the eventfd is written.
        if ((cancelFd >= 0 && fds[1].revents != 0) || (cancel != nullptr && cancel->cancelled()))
            return Wait::Cancelled;
        if (n > 0 && fds[0].revents != 0)
            return Wait::Ready;
    }
}

TransportError fromWait(Wait wait, TransportError onTimeout, TransportError onError) {
    switch (wait) {
    case Wait::Ready: return TransportError::None;
    case Wait::Timeout: return onTimeout;
    case Wait::Deadline: return TransportError::Deadline;
    case Wait::Cancelled: return TransportError::Cancelled;
    case Wait::Error: return onError;
    }
    return onError;
}

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = 0;
    int socketType = 0;
    int protocol = 0;
};

void copyAddresses(const addrinfo* list, std::vector<Address>& out) {
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        Address a;
        std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
        a.length = ai->ai_addrlen;
        a.family = ai->ai_family;
        a.socketType = ai->ai_socktype;
        a.protocol = ai->ai_protocol;
        out.push_back(a);
    }
}

// A name lookup that runs on its own detached thread, so that the exchange can stop waiting for it at its
// deadline or when cancelled. The thread touches nothing but this record.
struct LookupJob {
    // Guards the members below, shared by the lookup thread and the exchange that waits for it.
    std::mutex mutex;
    bool done = false;
    int rc = EAI_FAIL;
    addrinfo* result = nullptr;
    int eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~LookupJob() {
        if (result != nullptr)
            ::freeaddrinfo(result);
        if (eventFd >= 0)
            ::close(eventFd);
    }
};

TransportError resolve(const std::string& host, std::uint16_t port, const ExchangeOptions& options,
                       std::vector<Address>& out) {
    const std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc == 0) {
        copyAddresses(list, out);
        ::freeaddrinfo(list);
        return out.empty() ? TransportError::Resolve : TransportError::None;
    }
    if (rc != EAI_NONAME)
        return TransportError::Resolve;

    auto job = std::make_shared<LookupJob>();
    if (job->eventFd < 0)
        return TransportError::Internal;
    try {
        std::thread([job, host, service] {
            ThreadSignalStack signalStack;
            addrinfo lookupHints{};
            lookupHints.ai_family = AF_UNSPEC;
            lookupHints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            const int lookupRc = ::getaddrinfo(host.c_str(), service.c_str(), &lookupHints, &found);
            std::lock_guard lock(job->mutex);
            job->rc = lookupRc;
            job->result = lookupRc == 0 ? found : nullptr;
            job->done = true;
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(job->eventFd, &one, sizeof one);
        }).detach();
    } catch (const std::system_error&) {
        return TransportError::Internal;
    }
    const Wait wait = waitFor(job->eventFd, POLLIN, options.timeoutMs, options.deadlineUs, options.cancel);
    if (wait != Wait::Ready)
        return fromWait(wait, TransportError::Timeout, TransportError::Resolve);
    std::lock_guard lock(job->mutex);
    if (!job->done || job->rc != 0)
        return TransportError::Resolve;
    copyAddresses(job->result, out);
    return out.empty() ? TransportError::Resolve : TransportError::None;
}

// Owns the exchange's socket: detaches it from the cancel signal before closing it.
class SocketHolder {
public:
    explicit SocketHolder(CancelSignal* cancel) : cancel_(cancel) {}
    ~SocketHolder() { reset(); }
    SocketHolder(const SocketHolder&) = delete;
    SocketHolder& operator=(const SocketHolder&) = delete;

    int fd() const noexcept { return fd_; }
    bool adopt(int fd) {
        reset();
        fd_ = fd;
        return cancel_ == nullptr || cancel_->attachSocket(fd);
    }
    void reset() {
        if (fd_ < 0)
            return;
        if (cancel_ != nullptr)
            cancel_->detachSocket();
        ::close(fd_);
        fd_ = -1;
    }

private:
    CancelSignal* cancel_;
    int fd_ = -1;
};

TransportError connectAny(const std::vector<Address>& addresses, const ExchangeOptions& options,
                          SocketHolder& socket) {
    TransportError last = TransportError::Connect;
    for (const Address& a : addresses) {
        const int fd = ::socket(a.family, a.socketType | SOCK_CLOEXEC | SOCK_NONBLOCK, a.protocol);
        if (fd < 0) {
            last = TransportError::Internal;
            continue;
        }
        if (!socket.adopt(fd))
            return TransportError::Cancelled;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0)
            return TransportError::None;
        if (errno != EINPROGRESS) {
            last = TransportError::Connect;
            socket.reset();
            continue;
        }
        const Wait wait = waitFor(fd, POLLOUT, options.timeoutMs, options.deadlineUs, options.cancel);
        if (wait == Wait::Deadline || wait == Wait::Cancelled)
            return fromWait(wait, TransportError::ConnectTimeout, TransportError::Connect);
        if (wait == Wait::Ready) {
            int soError = 0;
            socklen_t len = sizeof soError;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0)
                return TransportError::None;
            last = TransportError::Connect;
        } else {
            last = fromWait(wait, TransportError::ConnectTimeout, TransportError::Connect);
        }
        socket.reset();
    }
    return last;
}

TransportError afterFailure(TransportError error, const ExchangeOptions& options) {
    if (options.cancel != nullptr && options.cancel->cancelled())
        return TransportError::Cancelled;
    return error;
}

// The whole of `data` with one send call on a blocking socket (the kernel sends it all unless the send
// time-out expires or the socket is shut down). Nothing is sent a second time.
TransportError sendInOneCall(int fd, std::string_view data, const ExchangeOptions& options) {
    const std::int64_t leftUs = options.deadlineUs - monotonicNowUs();
    if (leftUs <= 0)
        return TransportError::Deadline;
    const std::int64_t limitUs = std::min<std::int64_t>(leftUs, static_cast<std::int64_t>(options.timeoutMs) * 1000);
    if (limitUs <= 0)
        return TransportError::Timeout;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limitUs / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(limitUs % 1000000);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0)
        return TransportError::Internal;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    ::fcntl(fd, F_SETFL, flags);
    if (n < 0 || static_cast<std::size_t>(n) != data.size())
        return afterFailure(TransportError::Send, options);
    return TransportError::None;
}

TransportError sendAll(int fd, std::string_view data, const ExchangeOptions& options) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const Wait wait = waitFor(fd, POLLOUT, options.timeoutMs, options.deadlineUs, options.cancel);
            if (wait != Wait::Ready)
                return fromWait(wait, TransportError::Timeout, TransportError::Send);
            continue;
        }
        return afterFailure(TransportError::Send, options);
    }
    return TransportError::None;
}

TransportError sendBody(int fd, const BodySource& body, const ExchangeOptions& options) {
    std::uint64_t offset = 0;
    TransportError sinkError = TransportError::None;
    const BodySource::Sink sink = [&](const char* data, std::size_t size) {
        sinkError = sendAll(fd, std::string_view(data, size), options);
        if (sinkError != TransportError::None)
            return false;
        offset += size;
        if (body.progress)
            body.progress(offset, body.totalLength);
        return true;
    };
    while (offset < body.totalLength) {
        const std::uint64_t before = offset;
        const bool ok = body.produce && body.produce(offset, body.totalLength - offset, sink);
        if (sinkError != TransportError::None)
            return sinkError;
        if (!ok || offset == before)
            return TransportError::Body;
    }
    return TransportError::None;
}

} // namespace

ExchangeResult performExchange(const std::string& host, std::uint16_t port, std::string_view head,
                               const BodySource* body, const ExchangeOptions& options) {
    ExchangeResult result;
    if (host.empty() || !isSafeToken(host)) {
        result.error = TransportError::InvalidRequest;
        return result;
    }
    if (options.cancel != nullptr && options.cancel->cancelled()) {
        result.error = TransportError::Cancelled;
        return result;
    }

    std::vector<Address> addresses;
    result.error = resolve(host, port, options, addresses);
    if (result.error != TransportError::None)
        return result;

    SocketHolder socket(options.cancel);
    result.error = connectAny(addresses, options, socket);
    if (result.error != TransportError::None)
        return result;
    const int fd = socket.fd();

    result.error = options.singleWrite ? sendInOneCall(fd, head, options) : sendAll(fd, head, options);
    if (result.error == TransportError::None && body != nullptr)
        result.error = sendBody(fd, *body, options);
    if (result.error != TransportError::None)
        return result;
    result.connected = true;

    HttpReplyParser parser;
    char buffer[kReceiveChunkBytes];
    TransportError stalled = TransportError::None;
    while (parser.state() == HttpReplyParser::State::Headers || parser.state() == HttpReplyParser::State::Body) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            parser.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
            continue;
        }
        if (n == 0) {
            if (options.cancel != nullptr && options.cancel->cancelled()) {
                stalled = TransportError::Cancelled; // our own shutdown, not the peer's close
                break;
            }
            parser.finish();
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const Wait wait = waitFor(fd, POLLIN, options.timeoutMs, options.deadlineUs, options.cancel);
            if (wait == Wait::Ready)
                continue;
            stalled = fromWait(wait, TransportError::Timeout, TransportError::Receive);
            break;
        }
        stalled = afterFailure(TransportError::Receive, options);
        break;
    }
    if (stalled != TransportError::None) {
        if (options.keepUnframedBodyOnStall && stalled != TransportError::Cancelled &&
            parser.state() == HttpReplyParser::State::Body && parser.bodyRunsToClose()) {
            parser.finish();
        } else {
            result.error = stalled;
            return result;
        }
    }
    if (parser.state() != HttpReplyParser::State::Complete) {
        result.error = TransportError::Reply;
        result.replyError = parser.error();
        return result;
    }
    result.hasStatus = true;
    result.status = parser.status();
    result.body = parser.takeBody();
    return result;
}

} // namespace kaldor_http
