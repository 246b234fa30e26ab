#pragma once
// SHA-256 of a byte string as 64 lower-case hexadecimal digits: the source hash of an imported scene,
// set revisions, derived identifiers and the names of attached fixture definitions.

#include <string>
#include <string_view>

namespace ks::mvr {

std::string digest(std::string_view bytes);

}  // namespace ks::mvr
