#pragma once
#include <string_view>

namespace responder {

// The text of the built-in default configuration document of a simulated device (JSON, members in
// ascending order, two-space indent), compiled in from data/simulator/korvresponder-default.json.
std::string_view defaultConfigDocument();

}  // namespace responder
