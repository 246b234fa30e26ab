#pragma once
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// Request bodies and error texts of the rig and rig runtime routes.
namespace ks::http {

// A body nested deeper than the server's JSON cap: refused like malformed JSON.
class JsonBodyTooDeep : public std::invalid_argument {
public:
    JsonBodyTooDeep();
};

// Strict JSON (no comments, no trailing commas, nothing after the value; an empty body is an error).
// Throws JsonBodyTooDeep beyond HttpServer::kMaxJsonDepth levels, else the JSON library's parse error.
nlohmann::json parseStrictBody(std::string_view text);

} // namespace ks::http
