#include "http/RouteBodies.h"

#include "foundation/BoundedJson.h"
#include "http/HttpServer.h"

#include <nlohmann/json.hpp>

namespace ks::http {

JsonBodyTooDeep::JsonBodyTooDeep()
    : std::invalid_argument("The request body nests JSON deeper than " + std::to_string(HttpServer::kMaxJsonDepth) +
                            " levels") {}

nlohmann::json parseStrictBody(std::string_view text) {
    if (ks::json::nestingDepth(text, HttpServer::kMaxJsonDepth) > HttpServer::kMaxJsonDepth)
        throw JsonBodyTooDeep();
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
}

std::string utf8Safe(std::string_view text) {
    // Dumping a JSON string with the replace handler writes U+FFFD for every invalid sequence; reading it
    // back gives the text without the quotes and escapes.
    const std::string quoted =
        nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return nlohmann::json::parse(quoted).get<std::string>();
}

} // namespace ks::http
