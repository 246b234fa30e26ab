/*
 * Turns the fields gathered in a builder into one JSON line and passes JSON or plain lines on to
 * detail::writeToLogger(). message() and logPlain() first ask isEnabled(), then
 * TrafficLog::allowLine(), and do their formatting only after both agree. Context is read at the
 * moment a line is built, from the process-wide record, the calling thread's record (swapped in
 * and out by ScopedContext) and the builder's own copy. A single-valued field comes from the
 * narrowest place that sets it, while metadata pairs are joined. The process-wide record has no
 * lock, so it must be set before other threads log.
 */
#include "foundation/NXLogging.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <functional>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "foundation/LogBackend.h"
#include "foundation/WarningThrottle.h"

namespace ks::logging {

const char* statusText(Status status) noexcept {
    // There is no default label, so a compiler that checks switches over enums can report an
    // enumerator missing here.
    switch (status) {
    case Status::requested: return "requested";
    case Status::succeeded: return "succeeded";
    case Status::failed: return "failed";
    case Status::rejected: return "rejected";
    case Status::fallback: return "fallback";
    case Status::timeout: return "timeout";
    }
    return "unknown";
}

} // namespace ks::logging

namespace NXLogging {

namespace detail {

thread_local std::optional<LogContext> threadContext;

// Built on first use, so a line logged while other static objects are still being constructed
// finds a valid, empty context. Only that construction is synchronised; later writes through the
// reference are not.
LogContext& globalContextStorage() {
    static LogContext context;
    return context;
}

std::string kvText(bool value) { return value ? "1" : "0"; }

std::string kvText(double value) {
    // The default formatting of an output string stream: %g with 6 significant digits.
    char buffer[64];
    // Six significant digits lose precision on large values: 1234567.0 becomes 1.23457e+06. Pass
    // an integer type where the exact number matters.
    const int n = std::snprintf(buffer, sizeof buffer, "%g", value);
    return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string kvText(long long value) {
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room. It writes no terminating zero, which is why the string is built from the end pointer.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string kvText(unsigned long long value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

namespace {

// A field that is set in `from` replaces the one in `into`, even when it holds an empty string; an
// unset field leaves it alone. Metadata is appended instead, so a key present in both ends up
// twice, in order.
void overlay(LogContext& into, const LogContext& from) {
    auto take = [](std::optional<std::string>& to, const std::optional<std::string>& value) {
        if (value)
            to = value;
    };
    take(into.requestId, from.requestId);
    take(into.event, from.event);
    take(into.origin, from.origin);
    take(into.sessionId, from.sessionId);
    take(into.userId, from.userId);
    take(into.deviceId, from.deviceId);
    take(into.deviceIp, from.deviceIp);
    take(into.status, from.status);
    for (const auto& pair : from.metadata)
        if (!pair.first.empty())
            into.metadata.push_back(pair);
}

} // namespace

LogContext mergeContexts(const LogContext& context) {
    // Start from the widest level and overlay the narrower ones, since the last overlay wins. With
    // origin "a" global, "b" on the thread and unset in `context`, the result has "b".
    LogContext result = globalContextStorage();
    if (threadContext)
        overlay(result, *threadContext);
    overlay(result, context);
    return result;
}

} // namespace detail

LogContext& LogContext::kv(std::string key, const char* value) {
    if (!key.empty())
        metadata.emplace_back(std::move(key), value ? std::string(value) : std::string());
    return *this;
}

LogBuilder::LogBuilder(const char* file, const char* function, int line)
    : file_(file), function_(function), line_(line) {}

// The context is copied, so later changes to the caller's object do not reach this builder.
LogBuilder::LogBuilder(const char* file, const char* function, int line, const LogContext& context)
    : context_(context), file_(file), function_(function), line_(line) {}

LogBuilder& LogBuilder::level(LogLevel value) { level_ = value; return *this; }
LogBuilder& LogBuilder::event(std::string value) { event_ = std::move(value); return *this; }
LogBuilder& LogBuilder::origin(std::string value) { origin_ = std::move(value); return *this; }
LogBuilder& LogBuilder::sessionId(std::string value) { sessionId_ = std::move(value); return *this; }
LogBuilder& LogBuilder::commandId(std::string value) { commandId_ = std::move(value); return *this; }
LogBuilder& LogBuilder::property(std::string value) { property_ = std::move(value); return *this; }
LogBuilder& LogBuilder::payload(std::string value) { payload_ = std::move(value); return *this; }
LogBuilder& LogBuilder::requestId(std::string value) { requestId_ = std::move(value); return *this; }
LogBuilder& LogBuilder::errorMessage(std::string value) { errorMessage_ = std::move(value); return *this; }

LogBuilder& LogBuilder::deviceId(std::string value) {
    // Ignoring an empty value keeps an earlier device id and, if there was none, leaves the field
    // unset so that buildLine() can still take the id from a context. Storing the empty string
    // would hide that id.
    if (!value.empty())
        deviceId_ = std::move(value);
    return *this;
}

LogBuilder& LogBuilder::deviceIp(std::string value) {
    if (!value.empty())
        deviceIp_ = std::move(value);
    return *this;
}

LogBuilder& LogBuilder::status(ks::logging::Status value) {
    status_ = ks::logging::statusText(value);
    return *this;
}

LogBuilder& LogBuilder::durationMs(std::int64_t value) { durationMs_ = value; return *this; }
LogBuilder& LogBuilder::timeoutMs(std::int64_t value) { timeoutMs_ = value; return *this; }
LogBuilder& LogBuilder::groupSize(std::int32_t value) { groupSize_ = value; return *this; }
LogBuilder& LogBuilder::payloadBytes(std::int64_t value) { payloadBytes_ = value; return *this; }
LogBuilder& LogBuilder::payloadLoggedBytes(std::int64_t value) { payloadLoggedBytes_ = value; return *this; }
LogBuilder& LogBuilder::payloadTruncated(bool value) { payloadTruncated_ = value; return *this; }

LogBuilder& LogBuilder::addPair(std::string key, std::string value) {
    if (!key.empty())
        metadata_.emplace_back(std::move(key), std::move(value));
    return *this;
}

namespace {

using OptString = std::optional<std::string>;

// The effective value of one context member: the explicit context over the thread's over the global one.
const OptString& effective(OptString LogContext::*member, const LogContext& own,
                           const std::optional<LogContext>& thread, const LogContext& global) {
    // The test is whether the field is set, not whether it has text: an empty string here hides
    // the values of the wider levels.
    if (own.*member)
        return own.*member;
    if (thread && (*thread).*member)
        return (*thread).*member;
    return global.*member;
}

bool hasKeyedPair(const std::vector<std::pair<std::string, std::string>>& pairs) {
    for (const auto& pair : pairs)
        if (!pair.first.empty())
            return true;
    return false;
}

// The key is written without escaping, so it must be a plain literal. An unset value writes
// nothing and leaves `first` as it was, which keeps the commas right for the next field.
void appendInteger(std::string& out, bool& first, const char* key, const std::optional<std::int64_t>& value) {
    if (!value)
        return;
    if (!first)
        out += ',';
    first = false;
    out += '"';
    out += key;
    out += "\":";
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, *value);
    out.append(buffer, result.ptr);
}

// `firstPair` is carried from one list to the next, so several calls fill one JSON object. The
// pairs (a,1), (empty,x), (b,2) give "a":"1","b":"2": the skipped pair leaves no stray comma.
// Repeated keys are written again, not merged.
void appendPairs(std::string& out, bool& firstPair, const std::vector<std::pair<std::string, std::string>>& pairs) {
    for (const auto& [key, value] : pairs) {
        if (key.empty())
            continue;
        if (!firstPair)
            out += ',';
        firstPair = false;
        out += '"';
        detail::appendEscapedJson(out, key);
        out += "\":\"";
        detail::appendEscapedJson(out, value);
        out += '"';
    }
}

// getpid() is a system call (hundreds of ns on a virtual machine); the id only changes in a forked child.
std::atomic<pid_t> cachedProcessId{0};

// Runs in the child right after fork(). It does no more than an atomic store, because other
// threads of the parent may have held locks at that moment.
void forgetProcessId() { cachedProcessId.store(0, std::memory_order_relaxed); }

pid_t processId() {
    pid_t pid = cachedProcessId.load(std::memory_order_relaxed);
    if (pid == 0) {
        // The handler is registered once, and before the id is first cached; otherwise a child
        // forked in between could inherit the parent's id with nothing to clear it. Threads that
        // race here all store the same id, so relaxed order is enough.
        static const bool registered = (pthread_atfork(nullptr, nullptr, &forgetProcessId), true);
        (void)registered;
        pid = ::getpid();
        cachedProcessId.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// The kernel's id of the thread (as ps -L, top -H and gdb show it): a small positive number, never the
// hash of std::thread::id, which printed as a signed number came out negative.
std::int64_t currentThreadTag() {
    thread_local const std::int64_t tag = static_cast<std::int64_t>(::gettid());
    return tag;
}

} // namespace

// Picks each field by reference straight from the contexts instead of calling mergeContexts(),
// which would copy every string for every line. Precedence is builder field, builder context,
// thread context, global context.
std::string LogBuilder::buildLine(std::string_view text) const {
    const LogContext& global = detail::globalContextStorage();
    const std::optional<LogContext>& thread = detail::threadContext;
    // The spelled-out return type matters: without it the lambda would return a copy of the
    // optional string.
    auto pick = [&](const OptString& own, OptString LogContext::*member) -> const OptString& {
        return own ? own : effective(member, context_, thread, global);
    };

    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);

    std::string out;
    out.reserve(256 + text.size());
    out += "{\"ts\":\"";
    // Integer division cuts the nanoseconds down to 0..999 milliseconds: 987654321 gives 987.
    out += detail::formatIsoDateTime(static_cast<long>(now.tv_sec), static_cast<int>(now.tv_nsec / 1000000));
    out += '"';
    // The plain lines' level names: a file of both kinds is searched for warnings one way.
    out += ",\"level\":\"";
    out += levelName(level_);
    out += '"';
    // The time stamp and level are already in the object, so every helper from here on has to
    // begin with a comma.
    bool first = false;
    appendInteger(out, first, "pid", static_cast<std::int64_t>(processId()));
    appendInteger(out, first, "tid", currentThreadTag());

    out += ",\"fn\":\"";
    // Gives a value such as connect@42; a null function name leaves just @42.
    detail::appendEscapedJson(out, function_ ? std::string_view(function_) : std::string_view());
    out += '@';
    char buffer[16];
    const auto lineEnd = std::to_chars(buffer, buffer + sizeof buffer, line_);
    out.append(buffer, lineEnd.ptr);
    out += '"';

    // An empty text leaves the key out altogether, unlike the optional fields below, which are
    // written even when empty.
    if (!text.empty()) {
        out += ",\"message\":\"";
        detail::appendEscapedJson(out, text);
        out += '"';
    }
    detail::appendOptString(out, first, "event", pick(event_, &LogContext::event));
    detail::appendOptString(out, first, "origin", pick(origin_, &LogContext::origin));
    detail::appendOptString(out, first, "request_id", pick(requestId_, &LogContext::requestId));
    detail::appendOptString(out, first, "session_id", pick(sessionId_, &LogContext::sessionId));
    // The builder has no setter for the user id, so it can come only from a context. The reverse
    // holds for command_id, property, error_message and payload, which no context carries.
    detail::appendOptString(out, first, "user_id", effective(&LogContext::userId, context_, thread, global));
    detail::appendOptString(out, first, "device_id", pick(deviceId_, &LogContext::deviceId));
    detail::appendOptString(out, first, "device_ip", pick(deviceIp_, &LogContext::deviceIp));
    detail::appendOptString(out, first, "command_id", commandId_);
    detail::appendOptString(out, first, "property", property_);
    detail::appendOptString(out, first, "status", pick(status_, &LogContext::status));
    detail::appendOptString(out, first, "error_message", errorMessage_);
    detail::appendOptString(out, first, "payload", payload_);
    appendInteger(out, first, "duration_ms", durationMs_);
    appendInteger(out, first, "timeout_ms", timeoutMs_);
    if (groupSize_)
        appendInteger(out, first, "group_size", static_cast<std::int64_t>(*groupSize_));
    appendInteger(out, first, "payload_bytes", payloadBytes_);
    appendInteger(out, first, "payload_logged_bytes", payloadLoggedBytes_);
    if (payloadTruncated_)
        out += *payloadTruncated_ ? ",\"payload_truncated\":true" : ",\"payload_truncated\":false";

    // The global list counts even when all its keys are empty (it is copied whole into the effective
    // context); the thread's and the explicit context's pairs count only with a key.
    if (!global.metadata.empty() || (thread && hasKeyedPair(thread->metadata)) || hasKeyedPair(context_.metadata) ||
        !metadata_.empty()) {
        out += ",\"metadata\":{";
        // A fresh flag, because the nested object starts without a comma. Lists go from widest to
        // narrowest, so a parser that keeps the last of equal keys ends up with the most specific
        // value: zone=a global and zone=b on the builder give "zone":"a","zone":"b".
        bool firstPair = true;
        appendPairs(out, firstPair, global.metadata);
        if (thread)
            appendPairs(out, firstPair, thread->metadata);
        appendPairs(out, firstPair, context_.metadata);
        appendPairs(out, firstPair, metadata_);
        out += '}';
    }
    out += '}';
    return out;
}

void LogBuilder::message(std::string_view text) const {
    // Tested again although the macros did so already, since a builder can also be made directly
    // or have its level changed afterwards.
    if (!isEnabled(level_))
        return;
    uint64_t suppressed = 0;
    // Asked before buildLine(), so a refused line costs no formatting. The call site and level
    // identify the line, not its text.
    if (!TrafficLog::allowLine(file_, line_, static_cast<int>(level_), &suppressed))
        return;
    if (suppressed != 0) {
        // The count goes into a copy: this builder may write further lines, and they must not
        // carry a count that belongs to this one.
        LogBuilder counted = *this;
        TrafficLog::addSuppressed(counted, suppressed);
        const std::string line = counted.buildLine(TrafficLog::withSuppressed(text, suppressed));
        detail::writeToLogger(level_, line, true, file_, function_, line_);
        return;
    }
    const std::string line = buildLine(text);
    detail::writeToLogger(level_, line, true, file_, function_, line_);
}

// buildLine() holds references into this record while it formats, so replacing it during another
// thread's line would pull the strings from under it.
void setGlobalContext(LogContext context) { detail::globalContextStorage() = std::move(context); }

// The default argument is evaluated at the caller, so `where` names the calling line. A wrapper
// has to pass its own caller's location on, or all its lines share one call site in allowLine().
void logPlain(LogLevel level, std::string_view text, std::source_location where) {
    if (!isEnabled(level))
        return;
    uint64_t suppressed = 0;
    if (!TrafficLog::allowLine(where.file_name(), static_cast<int>(where.line()), static_cast<int>(level), &suppressed))
        return;
    if (suppressed != 0) {
        // A plain line has no metadata, so the count can travel only in the text.
        detail::writeToLogger(level, TrafficLog::withSuppressed(text, suppressed), false, where.file_name(),
                              where.function_name(), static_cast<int>(where.line()));
        return;
    }
    detail::writeToLogger(level, text, false, where.file_name(), where.function_name(),
                          static_cast<int>(where.line()));
}

// The new context replaces the thread's whole record and inherits nothing from it. If an outer
// guard set requestId and this one sets only event, lines written inside lose that id unless
// another level supplies it.
ScopedContext::ScopedContext(const LogContext& context) {
    LogContext installed = context; // first: `context` may be the thread's own context
    // Moving from an optional leaves it set with moved-from contents; the assignment that follows
    // overwrites them before any line can read them.
    previous_ = std::move(detail::threadContext);
    detail::threadContext = std::move(installed);
}

// Nested guards must end in reverse order of creation, because each puts back what it found.
// Ending the outer one first would let the inner one reinstall the outer's context for good.
ScopedContext::~ScopedContext() { detail::threadContext = std::move(previous_); }

} // namespace NXLogging
