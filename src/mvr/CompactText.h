#pragma once
// Whether a JSON text is already the compact dump the JSON library would write for it, so that a hash of
// the stored text equals the hash of a fresh dump without parsing and dumping it again.

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ks::mvr {

// The length of the library's compact dump of `value` (indent -1, no ASCII escaping), counted without
// building the text: limits on stored snapshots are checked before the text is ever made. Invalid UTF-8
// raises the JSON library's type error, as the dump would.
std::size_t compactSize(const nlohmann::json& value);

// True only when `text`, which the caller has parsed successfully (valid JSON and UTF-8), equals the
// library's compact dump of its value (indent -1, no ASCII escaping): no blanks outside texts, object
// keys in strictly increasing byte order without escapes, texts escaped exactly as the dump escapes them,
// numbers in the dump's own spelling. False means "unknown": the caller dumps the value instead. Runs
// without recursion, so any nesting depth is safe.
bool isCompactDump(std::string_view text);

} // namespace ks::mvr
