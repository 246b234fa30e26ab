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

} // namespace ks::http
