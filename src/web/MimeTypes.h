#pragma once
#include <string_view>

namespace web {

// Content type for a file name by its extension (case-insensitive); text types carry charset=utf-8.
// Unknown extensions give application/octet-stream.
std::string_view mimeTypeForPath(std::string_view fileName);

} // namespace web
