#pragma once
#include "ws/WsEnvelope.h"

#include <nlohmann/json_fwd.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// Reply builders shared by the handlers and the publishers. Each returns one envelope as compact JSON
// text (members in name order, UTF-8 unescaped). Stateless; callable from any thread. A string that is
// not valid UTF-8 makes the serialisation throw the JSON library's type error.
namespace ws_helpers {

// The request id a client's envelope id stands for on the server: scoped by its session ("ws-3/1"), so
// that two clients using the same id never share a request (its commands, completion and results).
// Null for an empty id (the operation then takes a fresh one).
std::optional<std::string> sessionRequestId(std::string_view sessionId, std::string_view clientId);

// The envelope's payload as JSON; an empty object when the text is empty, does not parse or is nested
// too deeply. The text "null" gives null.
nlohmann::json parsePayload(const ks::ws::WsEnvelope& envelope);

std::string buildResponse(std::string_view id, std::string_view op, const nlohmann::json& payload);
// A response whose payload is {"ack": kind}.
std::string buildAck(std::string_view id, std::string_view op, std::string_view kind);
// An error envelope; `details` is written only when it is not null. For INTERNAL_ERROR the given message
// goes to the log and the client gets the fixed sentence.
std::string buildError(std::string_view id, std::string_view op, std::string_view code, std::string_view message,
                       const nlohmann::json& details);
std::string buildError(std::string_view id, std::string_view op, std::string_view code, std::string_view message);
// The reply to a device command from its CommandResponse JSON: an error envelope when its `type` is
// "error" (code FORBIDDEN for status "403", COMMAND_FAILED without status, else the status), else a
// response carrying the result unchanged.
std::string buildCommandResult(std::string_view id, std::string_view op, const nlohmann::json& result);
// An event envelope (empty id).
std::string buildEvent(std::string_view op, const nlohmann::json& payload);

// The error form of the server and router: payload with `code` and `message` only, no log line, no
// replacement of the message.
std::string buildPlainError(std::string_view id, std::string_view op, std::string_view code,
                            std::string_view message);

// The member `name` of a request payload, any JSON value (null too); throws std::invalid_argument
// "<name> is required" (answered BAD_PAYLOAD) when the payload is no object or lacks it.
const nlohmann::json& requireField(const nlohmann::json& payload, const char* name);
// The member `name` as a string; a value of another JSON type throws std::invalid_argument "<name> must be
// string, but is <type>" (answered BAD_PAYLOAD: the client's to mend).
std::string requireStringField(const nlohmann::json& payload, const char* name);

// The record read from a payload (or a member of one); a member of the wrong type or range, a fraction
// where a whole number is wanted, or a missing required member throws std::invalid_argument with a text
// that names the member (answered BAD_PAYLOAD, as the REST twin answers 400).
std::string recordRefusal(const nlohmann::json& value, const std::exception& error,
                          const std::function<void(const nlohmann::json&)>& read);
template <typename Record>
Record readRecord(const nlohmann::json& value) {
    Record record;
    const std::function<void(const nlohmann::json&)> read = [&record](const nlohmann::json& j) { from_json(j, record); };
    try {
        read(value);
    } catch (const std::exception& e) {
        throw std::invalid_argument(recordRefusal(value, e, read));
    }
    return record;
}

// Appends the JSON string literal of `text` (quotes included) the way the library's compact dump does.
void appendJsonString(std::string& out, std::string_view text);
// {"id":<id>,"op":<op>,"payload":<payloadJson>,"type":<type>} around payload text that is already JSON.
std::string wrapEnvelope(std::string_view id, std::string_view op, std::string_view payloadJson,
                         std::string_view type);

} // namespace ws_helpers
