#pragma once
#include <optional>
#include <string_view>
#include <vector>

namespace ks::version {

// The decimal numbers of a version text in order: each maximal run of digits is one part, every other
// character only separates ("r1.10b2" gives 1, 10, 2). A text without digits gives an empty vector; a
// run that does not fit a signed 32-bit integer gives no value at all.
std::optional<std::vector<int>> parseNumericVersionParts(std::string_view text);

// The dotted numbers at the start of a version text: digits form a run, a "." ends it, any other
// character after a run ends the walk ("1.2.3-beta4" gives 1, 2, 3; "V2.10" gives 2, 10: characters
// before the first run are passed over). An empty text or one without digits gives an empty vector; a
// run that does not fit a signed 32-bit integer gives no value at all.
std::optional<std::vector<int>> parseDottedVersionParts(std::string_view text);

// True when `current` is older than `candidate`: parts compared in order, a missing part counting as 0.
// False when either text has no (parsable) number, and for equal versions (1.2 against 1.2.0).
bool isOlderVersion(std::string_view current, std::string_view candidate);

}  // namespace ks::version
