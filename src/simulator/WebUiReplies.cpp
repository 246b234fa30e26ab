#include "simulator/WebUiReplies.h"

#include <nlohmann/json.hpp>

namespace responder::webui {

std::string jsonText(const nlohmann::json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

ks::webui::AuthResponse jsonReply(uint16_t status, const nlohmann::json& value) {
    return textReply(status, jsonText(value));
}

ks::webui::AuthResponse errorReply(uint16_t status, const std::string& message) {
    return jsonReply(status, nlohmann::json{{"error", message}});
}

ks::webui::AuthResponse textReply(uint16_t status, std::string text) {
    return ks::webui::AuthResponse{status, std::move(text), kJsonContentType, {}};
}

}  // namespace responder::webui
