#pragma once
// Whether a JSON text is already the compact dump the JSON library would write for it, so that a hash of
// the stored text equals the hash of a fresh dump without parsing and dumping it again.

#include <string_view>

namespace ks::mvr {

// True only when `text`, which the caller has parsed successfully (valid JSON and UTF-8), equals the
// library's compact dump of its value (indent -1, no ASCII escaping): no blanks outside texts, object
// keys in strictly increasing byte order without escapes, texts escaped exactly as the dump escapes them,
// numbers in the dump's own spelling. False means "unknown": the caller dumps the value instead. Runs
// without recursion, so any nesting depth is safe.
bool isCompactDump(std::string_view text);

} // namespace ks::mvr
