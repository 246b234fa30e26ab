#pragma once
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "simulator/WebUiRecords.h"

// The reply forms of a simulated device's JSON API: two-space indentation, members in name order, one
// line feed at the end, "application/json; charset=utf-8". Text that came from the network (RDM labels
// cut at a byte limit) may hold invalid UTF-8: it is written as U+FFFD, never refused, so one bad label
// cannot turn every later list into a 500.
namespace responder::webui {

inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";

std::string jsonText(const nlohmann::json& value);
ks::webui::AuthResponse jsonReply(uint16_t status, const nlohmann::json& value);
// An object whose only member `error` is the message.
ks::webui::AuthResponse errorReply(uint16_t status, const std::string& message);
// A text already in reply form (devicesJson, sensorsJson).
ks::webui::AuthResponse textReply(uint16_t status, std::string text);

}  // namespace responder::webui
