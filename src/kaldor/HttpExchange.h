#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "kaldor/HttpReplyParser.h"

// One HTTP/1.1 exchange with a gateway over a plain TCP socket: resolve, connect, send the request,
// read and decode the reply. Every wait is bounded by the exchange's overall deadline and can be cut
// short from another thread through a CancelSignal, in every phase (name lookup and connect included).
namespace kaldor_http {

enum class TransportError : int {
    None = 0,
    InvalidRequest = 1, // host, port or path refused before anything was sent
    Resolve = 2,        // the host name did not resolve
    Connect = 3,        // no address accepted the connection
    ConnectTimeout = 4, // no address answered within the time limit
    Send = 5,           // sending the request failed or was partial
    Receive = 6,        // receiving failed (reset by the peer, ...)
    Timeout = 7,        // the peer stayed silent for the whole time limit
    Deadline = 8,       // the exchange as a whole ran out of time
    Cancelled = 9,      // aborted through its CancelSignal
    Reply = 10,         // the reply was unusable (see ReplyError)
    Body = 11,          // the request body could not be produced (a file shrank or became unreadable)
    Internal = 12,      // a system resource (socket, thread) could not be had
};

// A short English text for log lines ("connection refused or unreachable", ...).
const char* toString(TransportError error) noexcept;

// Aborts one exchange from any thread. Cancelling wakes the exchange wherever it waits: a name lookup
// or connect through the signal's eventfd, a blocking send by shutting the socket down.
class CancelSignal {
public:
    CancelSignal();
    ~CancelSignal();
    CancelSignal(const CancelSignal&) = delete;
    CancelSignal& operator=(const CancelSignal&) = delete;

    void cancel();
    bool cancelled() const;
    // The descriptor that becomes readable once cancelled (-1 if eventfd was unavailable).
    int eventFd() const noexcept { return eventFd_; }

    // The exchange announces the socket it works on, so cancel() can shut it down. attachSocket returns
    // false when the signal was already raised. detachSocket must be called before the socket is closed.
    bool attachSocket(int fd);
    void detachSocket();

private:
    // Guards `cancelled_` and the two descriptors the cancel wakes; a leaf lock.
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    int socketFd_ = -1;
    int eventFd_ = -1;
};

// Monotonic time in microseconds from the process time source.
std::int64_t monotonicNowUs();

// True when `text` holds no control byte (below 0x20, or 0x7F), no space and no double quote: such a
// text can be written into a request line or header without changing its structure.
bool isSafeToken(std::string_view text) noexcept;
// True when `text` holds no control byte and no double quote (spaces are allowed): for file names and
// content types written inside header lines.
bool isSafeHeaderText(std::string_view text) noexcept;

// The request body of a streamed upload. `produce` is asked for the bytes at `offset` (at most
// `maxLength` of them) and hands them to `sink`; it returns false when it cannot, or when the sink
// refuses. It is called with increasing offsets until `totalLength` bytes were sent.
struct BodySource {
    using Sink = std::function<bool(const char* data, std::size_t size)>;
    std::uint64_t totalLength = 0;
    std::function<bool(std::uint64_t offset, std::uint64_t maxLength, const Sink& sink)> produce;
    std::function<void(std::uint64_t sent, std::uint64_t total)> progress; // may be empty
};

struct ExchangeOptions {
    std::uint32_t timeoutMs = 5000;  // connect timeout per address, and the longest silence while sending or receiving
    std::int64_t deadlineUs = 0;     // absolute monotonic time by which the whole exchange ends
    CancelSignal* cancel = nullptr;  // may be null
    bool singleWrite = false;        // the head holds the whole request and goes out in one send call
    bool keepUnframedBodyOnStall = false; // a body without framing ends at a time-out or error, not only at close
};

struct ExchangeResult {
    bool connected = false; // a connection was made and the whole request head was accepted
    bool hasStatus = false; // a complete, well-formed reply was read
    int status = -1;
    std::string body;       // decoded body when hasStatus
    TransportError error = TransportError::None;
    ReplyError replyError = ReplyError::None;
};

// Runs one exchange on the calling thread. `head` is the request line, header fields and blank line (and
// for a single write also the body); `body`, when given, is streamed after it. Never throws for network
// reasons; std::bad_alloc may pass.
ExchangeResult performExchange(const std::string& host, std::uint16_t port, std::string_view head,
                               const BodySource* body, const ExchangeOptions& options);

} // namespace kaldor_http
