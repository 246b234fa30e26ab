#include "ws/WsPayloadLogger.h"

#include "foundation/BoundedJson.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <cctype>

namespace ks::ws {
namespace {

// Member names whose values never reach the log: a name matches when it equals one of these or ends with
// one, ignoring case. "pinnumber" is a gateway's front-panel PIN; "key" and "keyhex" cover key material
// such as signingKey or k0KeyHex.
constexpr std::array<std::string_view, 11> kSecretNameEndings = {
    "password", "passphrase", "secret", "token", "ticket", "proof", "pin", "pinnumber", "k0hex", "key", "keyhex",
};

constexpr std::string_view kMask = "\"***\"";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Index just past the string that starts at `start` (a quote); the text's end when it is not closed.
std::size_t skipString(std::string_view text, std::size_t start)
{
    for (std::size_t i = start + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return text.size();
}

// Index just past the JSON value that starts at `start`; tolerant of broken text.
std::size_t skipValue(std::string_view text, std::size_t start)
{
    if (start >= text.size())
        return start;
    const char first = text[start];
    if (first == '"')
        return skipString(text, start);
    if (first == '[' || first == '{') {
        std::size_t depth = 0;
        for (std::size_t i = start; i < text.size();) {
            const char c = text[i];
            if (c == '"') {
                i = skipString(text, i);
                continue;
            }
            if (c == '[' || c == '{')
                ++depth;
            else if ((c == ']' || c == '}') && --depth == 0)
                return i + 1;
            ++i;
        }
        return text.size();
    }
    std::size_t i = start;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !isSpace(text[i]))
        ++i;
    return i;
}

std::int64_t loggerMonotonicUs() { return NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds(); }

// The op of an envelope written by our builders ({"id":"…","op":"…",…}), read without parsing the
// whole text; nullopt when the text does not start that way or the strings hold escapes.
std::optional<std::string_view> quickOp(std::string_view text)
{
    constexpr std::string_view head = "{\"id\":\"";
    constexpr std::string_view middle = ",\"op\":\"";
    if (!text.starts_with(head))
        return std::nullopt;
    const auto idEnd = text.find_first_of("\"\\", head.size());
    if (idEnd == std::string_view::npos || text[idEnd] != '"')
        return std::nullopt;
    if (text.substr(idEnd + 1, middle.size()) != middle)
        return std::nullopt;
    const auto opStart = idEnd + 1 + middle.size();
    const auto opEnd = text.find_first_of("\"\\", opStart);
    if (opEnd == std::string_view::npos || text[opEnd] != '"')
        return std::nullopt;
    return text.substr(opStart, opEnd - opStart);
}

} // namespace

WsPayloadLogger::WsPayloadLogger(WsPayloadLoggingConfig config) : config_(config)
{
    if (config_.networkLiveIntervalMs <= 0)
        config_.networkLiveIntervalMs = 30000;
    if (config_.maxPayloadBytes <= 0)
        config_.maxPayloadBytes = 65536;
}

bool WsPayloadLogger::isThinnedTopic(std::string_view op) { return op.starts_with("network/dmx-universe/"); }

bool WsPayloadLogger::isThinnedOp(std::string_view op)
{
    return op == "network/live" || op == "network/dmx-overview" || isThinnedTopic(op);
}

bool WsPayloadLogger::isSecretName(std::string_view name)
{
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string_view view(lower);
    return std::any_of(kSecretNameEndings.begin(), kSecretNameEndings.end(),
                       [&](std::string_view ending) { return view.ends_with(ending); });
}

std::string WsPayloadLogger::redactSecrets(std::string_view text, bool* changed)
{
    std::string out;
    std::size_t copied = 0;
    bool any = false;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            ++i;
            continue;
        }
        const std::size_t end = skipString(text, i);
        std::size_t k = end;
        while (k < text.size() && isSpace(text[k]))
            ++k;
        if (k >= text.size() || text[k] != ':' || end - i < 2) {
            i = end;
            continue;
        }
        // A member name. Names with escapes are decoded, so "pass\u0077ord" is no way around the mask.
        std::string_view rawName = text.substr(i + 1, end - i - 2);
        std::string decoded;
        if (rawName.find('\\') != std::string_view::npos) {
            nlohmann::json name;
            if (ks::json::parseBounded(text.substr(i, end - i), name) && name.is_string())
                decoded = name.get<std::string>();
            else
                decoded = std::string(rawName);
            rawName = decoded;
        }
        if (!isSecretName(rawName)) {
            i = end;
            continue;
        }
        std::size_t valueStart = k + 1;
        while (valueStart < text.size() && isSpace(text[valueStart]))
            ++valueStart;
        const std::size_t valueEnd = skipValue(text, valueStart);
        if (!any)
            out.reserve(text.size());
        any = true;
        out.append(text.substr(copied, valueStart - copied));
        out.append(kMask);
        copied = valueEnd;
        i = std::max(valueEnd, valueStart + 1);
    }
    if (changed)
        *changed = any;
    if (!any)
        return std::string(text);
    if (copied < text.size())
        out.append(text.substr(copied));
    return out;
}

bool WsPayloadLogger::shouldLogForOp(std::string_view direction, std::string_view op)
{
    if (!isThinnedOp(op))
        return true;
    // The op text comes from clients too: a long one is keyed by its head, so that no key grows with it
    // (no topic this server pushes comes near that length).
    const std::string_view keyOp = op.substr(0, kMaxThrottleKeyOpBytes);
    // The key is looked up from a buffer on the stack; only a key seen for the first time is made a string.
    char keyBytes[kMaxThrottleKeyDirectionBytes + 1 + kMaxThrottleKeyOpBytes];
    const std::string_view keyDirection = direction.substr(0, kMaxThrottleKeyDirectionBytes);
    std::memcpy(keyBytes, keyDirection.data(), keyDirection.size());
    keyBytes[keyDirection.size()] = ':';
    std::memcpy(keyBytes + keyDirection.size() + 1, keyOp.data(), keyOp.size());
    const std::string_view key(keyBytes, keyDirection.size() + 1 + keyOp.size());
    const std::int64_t now = loggerMonotonicUs();
    const std::int64_t intervalUs = config_.networkLiveIntervalMs * 1000;
    std::lock_guard lock(mutex_);
    if (!isThinnedTopic(op)) {
        // network/live and the overview: two keys per direction, never dropped, so a flood of topics does
        // not change how they are thinned.
        const auto it = streamLastUs_.find(key);
        if (it != streamLastUs_.end()) {
            if (now - it->second < intervalUs)
                return false;
            it->second = now;
            return true;
        }
        streamLastUs_.emplace(std::string(key), now);
        return true;
    }
    const auto it = topicLastUs_.find(key);
    if (it != topicLastUs_.end()) {
        if (now - it->second.lastUs < intervalUs)
            return false;
        it->second.lastUs = now;
        topicOrder_.splice(topicOrder_.end(), topicOrder_, it->second.order);
        return true;
    }
    // Full: the topic logged longest ago goes (it is then logged once more than its interval allows).
    while (!topicOrder_.empty() && topicLastUs_.size() + streamLastUs_.size() >= kMaxThrottleKeys) {
        topicLastUs_.erase(topicLastUs_.find(*topicOrder_.front()));
        topicOrder_.pop_front();
    }
    const auto added = topicLastUs_.emplace(std::string(key), TopicSlot{now, {}}).first;
    added->second.order = topicOrder_.insert(topicOrder_.end(), &added->first);
    return true;
}

std::size_t WsPayloadLogger::throttleKeyCount()
{
    std::lock_guard lock(mutex_);
    return streamLastUs_.size() + topicLastUs_.size();
}

WsPayloadLogger::PreparedPayload WsPayloadLogger::preparePayload(std::string_view text) const
{
    PreparedPayload prepared;
    prepared.totalBytes = text.size();
    prepared.text = redactSecrets(text);
    const auto limit = static_cast<std::size_t>(config_.maxPayloadBytes);
    if (prepared.text.size() > limit) {
        prepared.text.resize(limit); // may cut a multi-byte character; the log sink repairs the UTF-8
        prepared.truncated = true;
    }
    prepared.loggedBytes = prepared.text.size();
    return prepared;
}

std::optional<WsEnvelope> WsPayloadLogger::parseEnvelope(std::string_view text)
{
    return detail::parseEnvelope(text);
}

// A thinned stream's record: its op and size, not its text.
static void logSizeOnly(NXLogging::LogBuilder& builder, std::string_view op, std::size_t bytes)
{
    builder.kv("op", op)
        .payloadBytes(static_cast<std::int64_t>(bytes))
        .payloadLoggedBytes(0)
        .message("payload not logged (high-rate stream)");
}

void WsPayloadLogger::logInbound(const std::string& sessionId, std::string_view rawText,
                                 const std::optional<WsEnvelope>& envelope)
{
    if (!config_.enabled || !NXLogging::isEnabled(NXLogging::LogLevel::debug))
        return;
    const std::string_view op = envelope ? std::string_view(envelope->op) : std::string_view();
    if (!shouldLogForOp("in", op))
        return;
    NXLogging::LogBuilder builder(__FILE__, "logInbound", __LINE__);
    builder.level(NXLogging::LogLevel::debug).event("ws.payload.inbound").origin("ws.payload.inbound").sessionId(sessionId);
    if (envelope && !envelope->id.empty())
        builder.requestId(envelope->id);
    if (isThinnedOp(op)) {
        logSizeOnly(builder, op, rawText.size());
        return;
    }
    const auto prepared = preparePayload(rawText);
    builder.payload(prepared.text)
        .payloadBytes(static_cast<std::int64_t>(prepared.totalBytes))
        .payloadLoggedBytes(static_cast<std::int64_t>(prepared.loggedBytes))
        .payloadTruncated(prepared.truncated)
        .message(prepared.truncated ? "payload truncated" : "");
}

void WsPayloadLogger::logOutbound(const std::vector<std::string>& sessionIds, const std::string& text)
{
    if (!config_.enabled || !NXLogging::isEnabled(NXLogging::LogLevel::debug))
        return;
    // A push of a thinned stream that will not be logged costs only a look at its first bytes.
    bool throttled = false;
    if (const auto op = quickOp(text); op && isThinnedOp(*op)) {
        if (!shouldLogForOp("out", *op))
            return;
        throttled = true;
    }
    NXLogging::LogBuilder builder(__FILE__, "logOutbound", __LINE__);
    builder.level(NXLogging::LogLevel::debug).event("ws.payload.outbound").origin("ws.payload.outbound");
    if (!sessionIds.empty())
        builder.sessionId(sessionIds.front());
    const auto groupSize = static_cast<std::int32_t>(std::min<std::size_t>(sessionIds.size(), INT32_MAX));
    if (throttled) {
        // Not even parsed: its size and kind are what the log keeps of it.
        builder.groupSize(groupSize);
        logSizeOnly(builder, *quickOp(text), text.size());
        return;
    }
    const auto envelope = parseEnvelope(text);
    if (!shouldLogForOp("out", envelope ? std::string_view(envelope->op) : std::string_view()))
        return;
    if (envelope && isThinnedOp(envelope->op)) {
        if (!envelope->id.empty())
            builder.requestId(envelope->id);
        builder.groupSize(groupSize);
        logSizeOnly(builder, envelope->op, text.size());
        return;
    }
    const auto prepared = preparePayload(text);
    if (envelope) {
        if (!envelope->id.empty()) {
            builder.requestId(envelope->id);
        } else if (!envelope->payload.empty()) {
            nlohmann::json payload;
            if (ks::json::parseBounded(envelope->payload, payload) && payload.is_object()) {
                if (const auto it = payload.find("requestId");
                    it != payload.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
                    builder.requestId(it->get<std::string>());
                if (const auto it = payload.find("deviceId"); it != payload.end() && it->is_string())
                    builder.deviceId(it->get<std::string>());
            }
        }
    }
    builder.groupSize(groupSize)
        .payload(prepared.text)
        .payloadBytes(static_cast<std::int64_t>(prepared.totalBytes))
        .payloadLoggedBytes(static_cast<std::int64_t>(prepared.loggedBytes))
        .payloadTruncated(prepared.truncated)
        .message(prepared.truncated ? "payload truncated" : "");
}

LoggingWsBroadcaster::LoggingWsBroadcaster(std::shared_ptr<IWsBroadcaster> inner, std::shared_ptr<WsPayloadLogger> logger)
    : inner_(std::move(inner)), logger_(std::move(logger))
{
}

void LoggingWsBroadcaster::log(const std::vector<std::string>& sessionIds, const std::string& text)
{
    if (!logger_)
        return;
    try {
        logger_->logOutbound(sessionIds, text);
    } catch (const std::exception& e) {
        // Logging never stops a push.
        NXLOG_WARNING().errorMessage(e.what()).message("WS payload logging failed");
    }
}

void LoggingWsBroadcaster::publishToSessions(const std::vector<std::string>& sessionIds, const std::string& text)
{
    log(sessionIds, text);
    if (inner_)
        inner_->publishToSessions(sessionIds, text);
}

void LoggingWsBroadcaster::publishLatestToSessions(const std::vector<std::string>& sessionIds, const std::string& key,
                                                   const std::shared_ptr<const std::string>& text)
{
    if (!text)
        return;
    log(sessionIds, *text);
    if (inner_)
        inner_->publishLatestToSessions(sessionIds, key, text);
}

} // namespace ks::ws
