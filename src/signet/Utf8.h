#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

namespace signet {

// Decodes well-formed UTF-8 (RFC 3629: shortest form, no surrogates, nothing above U+10FFFF, no cut-off
// sequence) that holds no zero byte. Appends the code points to `codePoints` when it is not null.
bool decode_utf8(std::string_view text, std::vector<std::uint32_t>* codePoints);

}  // namespace signet
