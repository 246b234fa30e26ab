/*
 * Turns results into WebSocket envelope text and checks the payloads that come in. Replies, errors
 * and events go through envelopeText to wrapEnvelope; only buildAck writes the same layout by
 * hand. Members stand in name order (id, op, payload, type), as a library dump of the whole object
 * would put them. The field checks report a bad payload by throwing std::invalid_argument with the
 * field's name in the text. No state is kept between calls.
 */
#include "ws/WsHelpers.h"

#include "foundation/BoundedJson.h"
#include "foundation/NXLogging.h"
#include "rest/RecordRead.h"
#include "ws/WsErrors.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace ws_helpers {
namespace {

using nlohmann::json;

std::string envelopeText(std::string_view id, std::string_view op, const json& payload, std::string_view type)
{
    return wrapEnvelope(id, op, payload.dump(), type);
}

// A member of another type counts as missing, so a numeric 403 gives the fallback just as an
// absent member does.
std::string stringMember(const json& object, const char* name, std::string fallback)
{
    const auto it = object.find(name);
    if (it != object.end() && it->is_string())
        return it->get<std::string>();
    return fallback;
}

} // namespace

// A missing or unparsable payload becomes an empty object, but a valid array, number or null comes
// back as it is, so callers can't assume an object.
json parsePayload(const ks::ws::WsEnvelope& envelope)
{
    if (envelope.payload.empty())
        return json::object();
    json value;
    if (!ks::json::parseBounded(envelope.payload, value))
        return json::object();
    return value;
}

std::string buildResponse(std::string_view id, std::string_view op, const json& payload)
{
    return envelopeText(id, op, payload, "response");
}

std::string buildAck(std::string_view id, std::string_view op, std::string_view kind)
{
    // The payload {"ack":kind} written straight into the envelope: the commonest reply needs no JSON value.
    std::string out;
    // 64 covers the fixed text: 50 characters of names and punctuation plus 6 quotes make 56.
    // Escaping can still make the string grow.
    out.reserve(id.size() + op.size() + kind.size() + 64);
    out += "{\"id\":";
    appendJsonString(out, id);
    out += ",\"op\":";
    appendJsonString(out, op);
    out += ",\"payload\":{\"ack\":";
    appendJsonString(out, kind);
    out += "},\"type\":\"response\"}";
    return out;
}

std::string buildError(std::string_view id, std::string_view op, std::string_view code, std::string_view message,
                       const json& details)
{
    std::string text(message);
    // The caller's message goes to the log before the fixed sentence replaces it; swapping these
    // steps would lose the real cause.
    if (code == ks::ws::errors::kInternalError) {
        NXLOG_ERROR()
            .requestId(std::string(id))
            .errorMessage(text)
            .kv("op", op)
            .message("WebSocket request failed");
        text = ks::ws::errors::kInternalErrorMessage;
    }
    json payload = json::object();
    payload["code"] = std::string(code);
    payload["message"] = std::move(text);
    if (!details.is_null())
        payload["details"] = details;
    return envelopeText(id, op, std::move(payload), "error");
}

std::string buildError(std::string_view id, std::string_view op, std::string_view code, std::string_view message)
{
    return buildError(id, op, code, message, json());
}

// Only an object whose `type` is the string "error" becomes an error envelope. Status "403" gives
// FORBIDDEN, another non-empty status such as "NOT_FOUND" is itself the code, and none gives
// COMMAND_FAILED.
std::string buildCommandResult(std::string_view id, std::string_view op, const json& result)
{
    if (!result.is_object() || stringMember(result, "type", "") != "error")
        return buildResponse(id, op, result);
    const std::string status = stringMember(result, "status", "");
    const std::string message = stringMember(result, "message", std::string(ks::ws::errors::kCommandFailedMessage));
    std::string code;
    if (status == "403")
        code = ks::ws::errors::kForbidden;
    else if (!status.empty())
        code = status;
    else
        code = ks::ws::errors::kCommandFailed;
    return buildError(id, op, code, message, json());
}

// Session "s1" and client id "7" give "s1/7", so equal client ids from different sessions stay
// apart. Without a client id there is nothing to identify.
std::optional<std::string> sessionRequestId(std::string_view sessionId, std::string_view clientId) {
    if (clientId.empty()) return std::nullopt;
    std::string id;
    id.reserve(sessionId.size() + 1 + clientId.size());
    id.append(sessionId).append("/").append(clientId);
    return id;
}

// An event answers no request, so its id is written as an empty string.
std::string buildEvent(std::string_view op, const json& payload)
{
    return envelopeText("", op, payload, "event");
}

// Unlike buildError, this neither logs nor replaces the message, even for INTERNAL_ERROR: the text
// reaches the client as passed.
std::string buildPlainError(std::string_view id, std::string_view op, std::string_view code,
                            std::string_view message)
{
    return envelopeText(id, op, json{{"code", std::string(code)}, {"message", std::string(message)}}, "error");
}

// The library's dump throws on invalid UTF-8, so callers can see an exception here.
void appendJsonString(std::string& out, std::string_view text)
{
    // Plain printable ASCII is written as it is; anything else takes the library's escaping (and its
    // UTF-8 check), so the bytes always equal a dump().
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    if (!plain) {
        out += json(std::string(text)).dump();
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

// `payloadJson` is inserted unchecked and must already be one complete JSON value; an empty string
// would leave the envelope malformed.
std::string wrapEnvelope(std::string_view id, std::string_view op, std::string_view payloadJson,
                         std::string_view type)
{
    std::string out;
    out.reserve(payloadJson.size() + id.size() + op.size() + type.size() + 40);
    out += "{\"id\":";
    appendJsonString(out, id);
    out += ",\"op\":";
    appendJsonString(out, op);
    out += ",\"payload\":";
    out += payloadJson;
    out += ",\"type\":";
    appendJsonString(out, type);
    out += '}';
    return out;
}

// The reference points into `payload`, which must outlive it. A member that is present but null is
// returned, not refused.
const nlohmann::json& requireField(const nlohmann::json& payload, const char* name) {
    if (payload.is_object()) {
        const auto it = payload.find(name);
        if (it != payload.end()) return *it;
    }
    throw std::invalid_argument(std::string(name) + " is required");
}

std::string requireStringField(const nlohmann::json& payload, const char* name) {
    const nlohmann::json& value = requireField(payload, name);
    if (!value.is_string())
        throw std::invalid_argument(std::string(name) + " must be string, but is " + value.type_name());
    return value.get<std::string>();
}

std::string recordRefusal(const nlohmann::json& value, const std::exception& error,
                          const std::function<void(const nlohmann::json&)>& read)
{
    // Member-level findings win over the general texts below, which serve only when this gives
    // none.
    if (auto named = ks::rest::readRecordMembers(value, read))
        return *named;
    if (!value.is_object() && !value.is_null())
        return "The payload must be a JSON object";
    // A missing member: the library says "key 'deviceName' not found".
    const std::string text = ks::rest::readerText(error);
    if (text.starts_with("key '")) {
        // The name starts at index 5, after "key '". For 'deviceName' the closing quote is at 15,
        // so 10 characters are taken, giving "deviceName is required".
        const auto end = text.find('\'', 5);
        if (end != std::string::npos)
            return text.substr(5, end - 5) + " is required";
    }
    return text;
}

} // namespace ws_helpers
