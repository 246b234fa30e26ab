#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace ks::ws {

// One incoming frame, parsed. `payload` is the member re-serialised as compact JSON (members in name
// order), "null" for a JSON null, empty when the member is missing.
struct WsEnvelope {
    std::string id;
    std::string type;
    std::string op;
    std::string payload;
};

namespace detail {
// Strict JSON object with string members `type` and `op`; an `id` that is present and not null must be a
// string (a reply could not carry another back). Nesting deeper than 64 levels is not an envelope. Never
// throws: anything else gives nullopt.
std::optional<WsEnvelope> parseEnvelope(std::string_view text);
} // namespace detail

} // namespace ks::ws
