/*
 * Lookups over a received request and a lazily parsed JSON view of its body. Each lookup scans its
 * list in order and returns a reference to the first match, or to one shared empty string. The
 * JSON view depends on mediaType and is kept in the request.
 */
#include "web/HttpRequest.h"

#include "web/detail/TextUtil.h"

#include "foundation/BoundedJson.h"

#include <nlohmann/json.hpp>

namespace web {
namespace {
// A miss is returned by reference, so it needs a string that outlives the call.
const std::string kEmpty;
}

HttpRequest::HttpRequest() = default;
HttpRequest::~HttpRequest() = default;

const std::string& HttpRequest::getParameter(std::string_view name) const {
    for (const auto& [key, value] : parameters_)
        if (key == name)
            return value;
    return kEmpty;
}

bool HttpRequest::hasParameter(std::string_view name) const {
    for (const auto& entry : parameters_)
        if (entry.first == name)
            return true;
    return false;
}

const std::string& HttpRequest::getHeader(std::string_view name) const {
    for (const auto& [key, value] : headers_)
        if (detail::iequals(key, name))
            return value;
    return kEmpty;
}

bool HttpRequest::hasHeader(std::string_view name) const {
    for (const auto& entry : headers_)
        if (detail::iequals(entry.first, name))
            return true;
    return false;
}

const std::string& HttpRequest::pathParameter(std::string_view name) const {
    for (const auto& [key, value] : namedParameters_)
        if (key == name)
            return value;
    return kEmpty;
}

const nlohmann::json* HttpRequest::jsonObject() const {
    // Concurrent first callers wait for one parse. A wrong type or failed parse is final too:
    // json_ stays null.
    std::call_once(jsonOnce_, [this] {
        if (mediaType(contentType()) != "application/json")
            return;
        // Depth-capped: a deeply nested body would crash a later dump() or copy (both recurse).
        auto parsed = std::make_unique<nlohmann::json>();
        if (ks::json::parseBounded(body_, *parsed))
            json_ = std::move(parsed);
    });
    return json_.get();
}

std::string mediaType(std::string_view contentType) {
    // Without a semicolon, find gives npos and the whole value is kept.
    return detail::lowerCopy(detail::trim(contentType.substr(0, contentType.find(';'))));
}

} // namespace web
