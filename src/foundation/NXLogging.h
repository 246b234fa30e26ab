#pragma once
#include <atomic>
#include <concepts>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// Structured logging: every component writes one JSON object per line through NXLogging::LogBuilder,
// normally via the NXLOG_* macros, which test the level before anything is built:
//
//   NXLOG_WARNING().event("net.socket.bind_failed").kv("port", port).message("Bind failed");
//
// Context shared by many lines lives in LogContext records at three levels (process, thread, one
// builder) and is merged when the line is written. Sinks and initialisation: foundation/LogInit.h.
//
// Threads: any thread may log. A builder belongs to the thread that made it. The thread context is
// thread-local; the global context is written once at start-up (setGlobalContext) before other threads
// log, and read without a lock afterwards.

namespace NXLogging {

// Stored as a signed 32-bit number; the values are part of the configuration contract.
enum class LogLevel : std::int32_t {
    verbose = 0,
    debug = 1,
    info = 2,
    warning = 3,
    error = 4,
    fatal = 5,
    none = 6,
};

namespace detail {
// Lowest level that is written; none (6) until logging is initialised, so every line is dropped.
inline std::atomic<std::int32_t> minimumLevel{static_cast<std::int32_t>(LogLevel::none)};
// The calling thread's own lowest level (ScopedThreadLevel); verbose (0): the process level decides.
inline thread_local std::int32_t threadMinimumLevel = 0;
} // namespace detail

// True when a line at `level` would be written. This is the whole cost of a filtered statement.
inline bool isEnabled(LogLevel level) noexcept {
    const auto value = static_cast<std::int32_t>(level);
    return value < static_cast<std::int32_t>(LogLevel::none) &&
           value >= detail::minimumLevel.load(std::memory_order_relaxed) && value >= detail::threadMinimumLevel;
}

// Raises the lowest level written by the calling thread to `level` for the guard's lifetime (never
// below the process level), then restores the previous one. Code that runs with a level of its own
// inside this process (a hosted simulated device logs at its configured level) writes through it.
// Must be destroyed on the thread that made it.
class ScopedThreadLevel {
public:
    explicit ScopedThreadLevel(LogLevel level) noexcept : previous_(detail::threadMinimumLevel) {
        detail::threadMinimumLevel = static_cast<std::int32_t>(level);
    }
    ~ScopedThreadLevel() { detail::threadMinimumLevel = previous_; }
    ScopedThreadLevel(const ScopedThreadLevel&) = delete;
    ScopedThreadLevel& operator=(const ScopedThreadLevel&) = delete;

private:
    std::int32_t previous_;
};

struct LogContext {
    std::optional<std::string> requestId;
    std::optional<std::string> event;
    std::optional<std::string> origin;
    std::optional<std::string> sessionId;
    std::optional<std::string> userId;
    std::optional<std::string> deviceId;
    std::optional<std::string> deviceIp;
    std::optional<std::string> status;
    // Insertion order; the same key may appear more than once.
    std::vector<std::pair<std::string, std::string>> metadata;

    // Appends (key, value); a null value gives the empty string, an empty key is ignored.
    LogContext& kv(std::string key, const char* value);
};

} // namespace NXLogging

namespace ks::logging {

// Outcome of a request step; written as the text of `status`.
enum class Status : std::uint32_t {
    requested = 0,
    succeeded = 1,
    failed = 2,
    rejected = 3,
    fallback = 4,
    timeout = 5,
};

// "requested" … "timeout"; "unknown" for any other value.
const char* statusText(Status status) noexcept;

} // namespace ks::logging

namespace NXLogging {

namespace detail {

// Text of a kv value of a built-in type.
std::string kvText(bool value);
std::string kvText(double value);
std::string kvText(long long value);
std::string kvText(unsigned long long value);

template <class T>
concept LogInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                     !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                     !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

// A type of another area becomes a kv value through a free function found by argument-dependent
// lookup in the type's own namespace: `std::string toLogString(const T&)`.
template <class T>
concept HasLogString = requires(const T& value) {
    { toLogString(value) } -> std::convertible_to<std::string>;
};

} // namespace detail

class LogBuilder {
public:
    // `file` and `function` must outlive the builder (normally __FILE__ and __func__).
    LogBuilder(const char* file, const char* function, int line);
    LogBuilder(const char* file, const char* function, int line, const LogContext& context);
    LogBuilder(const LogBuilder&) = default;
    LogBuilder& operator=(const LogBuilder&) = default;
    ~LogBuilder() = default;

    LogBuilder& level(LogLevel value);
    LogBuilder& event(std::string value);
    LogBuilder& origin(std::string value);
    LogBuilder& sessionId(std::string value);
    LogBuilder& commandId(std::string value);
    LogBuilder& property(std::string value);
    LogBuilder& payload(std::string value);
    LogBuilder& requestId(std::string value);    // also an empty one (the key is then written empty)
    LogBuilder& errorMessage(std::string value); // also an empty one
    LogBuilder& deviceId(std::string value);     // an empty value is ignored
    LogBuilder& deviceIp(std::string value);     // an empty value is ignored
    LogBuilder& status(ks::logging::Status value);
    LogBuilder& durationMs(std::int64_t value);
    LogBuilder& timeoutMs(std::int64_t value);
    LogBuilder& groupSize(std::int32_t value);
    LogBuilder& payloadBytes(std::int64_t value);
    LogBuilder& payloadLoggedBytes(std::int64_t value);
    LogBuilder& payloadTruncated(bool value);

    // Appends (key, text of value) to the line's metadata; every value is written as a JSON string.
    // An empty key adds nothing.
    LogBuilder& kv(std::string key, std::string value) { return addPair(std::move(key), std::move(value)); }
    LogBuilder& kv(std::string key, std::string_view value) { return addPair(std::move(key), std::string(value)); }
    LogBuilder& kv(std::string key, const char* value) {
        return addPair(std::move(key), value ? std::string(value) : std::string());
    }
    LogBuilder& kv(std::string key, char value) { return addPair(std::move(key), std::string(1, value)); }
    LogBuilder& kv(std::string key, bool value) { return addPair(std::move(key), detail::kvText(value)); }
    LogBuilder& kv(std::string key, double value) { return addPair(std::move(key), detail::kvText(value)); }
    LogBuilder& kv(std::string key, float value) {
        return addPair(std::move(key), detail::kvText(static_cast<double>(value)));
    }
    // Integers in decimal; an 8-bit value is a number, not a character.
    template <detail::LogInteger T>
    LogBuilder& kv(std::string key, T value) {
        if constexpr (std::is_signed_v<T>)
            return addPair(std::move(key), detail::kvText(static_cast<long long>(value)));
        else
            return addPair(std::move(key), detail::kvText(static_cast<unsigned long long>(value)));
    }
    template <class T>
        requires(!std::is_arithmetic_v<std::remove_cvref_t<T>> &&
                 !std::is_convertible_v<const T&, std::string_view> && detail::HasLogString<T>)
    LogBuilder& kv(std::string key, const T& value) {
        if (key.empty())
            return *this;
        return addPair(std::move(key), std::string(toLogString(value)));
    }

    // Builds one single-line JSON object and writes it at the builder's level. The builder is not
    // changed: every call writes a further line with a fresh time stamp and the then current contexts.
    void message(std::string_view text) const;

    // The line message() would write at this moment (without writing it); for tests and tools.
    std::string buildLine(std::string_view text) const;

private:
    LogBuilder& addPair(std::string key, std::string value);

    LogContext context_;
    const char* file_;
    const char* function_;
    std::int32_t line_;
    LogLevel level_ = LogLevel::info;
    std::optional<std::string> event_, origin_, requestId_, sessionId_, deviceId_, deviceIp_, commandId_,
        property_, status_, errorMessage_, payload_;
    std::optional<std::int64_t> durationMs_, timeoutMs_;
    std::optional<std::int32_t> groupSize_;
    std::optional<std::int64_t> payloadBytes_, payloadLoggedBytes_;
    std::optional<bool> payloadTruncated_;
    std::vector<std::pair<std::string, std::string>> metadata_;
};

// Replaces the process-wide context. Called once at start-up, right after init(), before other threads
// log: the global context is read without a lock.
void setGlobalContext(LogContext context);

// Writes one plain (non-JSON) line, as the socket layer and other low-level code do. The file sink
// wraps it in a small JSON object; the console shows the text as it is.
void logPlain(LogLevel level, std::string_view text,
              std::source_location where = std::source_location::current());

namespace detail {

LogContext& globalContextStorage();
// The calling thread's context; empty in every new thread.
extern thread_local std::optional<LogContext> threadContext;

// The effective context for `context`: the global one, overwritten and extended by the thread's, then
// by `context`. Call it with an empty context to capture what is in force before handing work to
// another thread, and install the result there with a ScopedContext.
LogContext mergeContexts(const LogContext& context);

// Local date and time of `seconds` since 1970: YYYY-MM-DDTHH:MM:SS.mmm, no zone designator.
std::string formatIsoDateTime(long seconds, int milliseconds);

// JSON string body of `text`: tab, LF, CR, quote and backslash as two-character escapes, every other
// byte below 0x20 as \u00XX, each invalid UTF-8 sequence as U+FFFD. The result is always valid UTF-8.
std::string escapeJson(std::string_view text);
void appendEscapedJson(std::string& out, std::string_view text);

// If `value` is set (even empty): ',' unless first, then "key":"escaped value"; clears `first`.
void appendOptString(std::string& out, bool& first, const char* key, const std::optional<std::string>& value);

} // namespace detail

// Makes `context` the calling thread's context for the guard's lifetime, then restores the previous one.
// Must be destroyed on the thread that made it.
class ScopedContext {
public:
    explicit ScopedContext(const LogContext& context);
    ~ScopedContext();
    ScopedContext(const ScopedContext&) = delete;
    ScopedContext& operator=(const ScopedContext&) = delete;

private:
    std::optional<LogContext> previous_;
};

} // namespace NXLogging

// The level test comes first, so a filtered statement builds nothing and evaluates none of its
// arguments. The `if … {} else` form keeps a following `else` of the caller attached to the caller's `if`.
#define NXLOG(lvl)                                                                                       \
    if (!::NXLogging::isEnabled(lvl)) {                                                                  \
    } else                                                                                               \
        ::NXLogging::LogBuilder(__FILE__, __func__, __LINE__).level(lvl)

// The same with an explicit context for this one line.
#define NXLOG_CTX(lvl, ctx)                                                                              \
    if (!::NXLogging::isEnabled(lvl)) {                                                                  \
    } else                                                                                               \
        ::NXLogging::LogBuilder(__FILE__, __func__, __LINE__, (ctx)).level(lvl)

#define NXLOG_VERBOSE() NXLOG(::NXLogging::LogLevel::verbose)
#define NXLOG_DEBUG() NXLOG(::NXLogging::LogLevel::debug)
#define NXLOG_INFO() NXLOG(::NXLogging::LogLevel::info)
#define NXLOG_WARNING() NXLOG(::NXLogging::LogLevel::warning)
#define NXLOG_ERROR() NXLOG(::NXLogging::LogLevel::error)
#define NXLOG_FATAL() NXLOG(::NXLogging::LogLevel::fatal)
