#pragma once
#include <cstdint>
#include <string_view>

// Methods and status texts shared by requests, responses and the router.
namespace web {

enum class HttpMethod : std::uint8_t { Get, Post, Put, Delete, Patch, Head, Options, Other };

// "GET", "POST", ...; "OTHER" for Other.
std::string_view methodName(HttpMethod method);
// Exact, case-sensitive method token ("GET"); anything unknown is Other.
HttpMethod methodFromName(std::string_view name);

// Reason phrase for a status code from our own table (it knows codes such as 103, 306, 418 and 425
// that Beast's status enum lacks). Unknown codes give "Unknown".
std::string_view statusText(int status);
// True for the codes of the table above.
bool isKnownStatus(int status);

} // namespace web
