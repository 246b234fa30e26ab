#pragma once
#include <optional>
#include <string_view>
#include <vector>

namespace ks::version {

// The decimal numbers of a version text in order: each maximal run of digits is one part, every other
// character only separates ("r1.10b2" gives 1, 10, 2). A text without digits gives an empty vector; a
// run that does not fit a signed 32-bit integer gives no value at all.
std::optional<std::vector<int>> parseNumericVersionParts(std::string_view text);

// True when `current` is older than `candidate`: parts compared in order, a missing part counting as 0.
// False when either text has no (parsable) number, and for equal versions (1.2 against 1.2.0).
bool isOlderVersion(std::string_view current, std::string_view candidate);

}  // namespace ks::version
