#include "ws/WsEnvelope.h"

#include "foundation/BoundedJson.h"

#include <nlohmann/json.hpp>

namespace ks::ws::detail {

std::optional<WsEnvelope> parseEnvelope(std::string_view text)
{
    nlohmann::json value;
    if (!ks::json::parseBounded(text, value) || !value.is_object())
        return std::nullopt;
    const auto op = value.find("op");
    const auto type = value.find("type");
    if (op == value.end() || !op->is_string() || type == value.end() || !type->is_string())
        return std::nullopt;
    WsEnvelope envelope;
    if (const auto id = value.find("id"); id != value.end() && id->is_string())
        envelope.id = id->get_ref<const std::string&>();
    envelope.type = type->get_ref<const std::string&>();
    envelope.op = op->get_ref<const std::string&>();
    if (const auto payload = value.find("payload"); payload != value.end()) {
        try {
            envelope.payload = payload->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        } catch (const nlohmann::json::exception&) {
            return std::nullopt; // cannot happen for parsed text, which is valid UTF-8
        }
    }
    return envelope;
}

} // namespace ks::ws::detail
