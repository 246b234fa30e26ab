#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Percent-decoding of request targets. Every request path is decoded exactly once, here; the hooks, the
// gate and the router all see that one decoded text.
namespace web {

enum class UrlError { BadEscape, NulByte };

// Decodes %XX escapes in a path; "+" stays "+". A "%" not followed by two hexadecimal digits, and an escape
// that decodes to a NUL byte, are errors (the request is answered 400).
std::expected<std::string, UrlError> decodePath(std::string_view raw);

// Decodes one query component: "+" is a space, %XX escapes as for paths (NUL allowed).
std::expected<std::string, UrlError> decodeQueryComponent(std::string_view raw);

// Splits "a=1&b=&c" into decoded pairs in order ("c" gets an empty value; empty items are skipped).
std::expected<std::vector<std::pair<std::string, std::string>>, UrlError> parseQuery(std::string_view raw);

// Percent-encodes everything outside unreserved characters and "/" (for building links and tests).
std::string encodePath(std::string_view text);

} // namespace web
