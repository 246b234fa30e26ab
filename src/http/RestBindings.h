#pragma once
// Private to the http area: request body bindings and the parsers of path, query and form values that
// the REST routes share. Includes the whole JSON library: include it only from .cpp files.
#include "web/HttpRequest.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ks::http {

// 16 key bytes at most, written as hexadecimal pairs; tabs, line breaks, blanks, '-', ':' and '_' between
// them are ignored. Nothing for more than 32 digits, an odd count or a character that is not a hex digit;
// an input without digits gives an empty key.
std::optional<std::vector<std::uint8_t>> parseRdmFtcDownloadKeyHex(std::string_view text);

namespace detail {

// A body record bound from the request's JSON object: a default record, filled by the record's reader
// from the depth-capped parse of a body declared application/json. A body that is missing, not JSON or
// not an object leaves the default; a reader failure keeps what was read before it. Never answers: the
// service judges the record.
template <typename Record>
Record bindBody(const web::HttpRequest& request) {
    Record record;
    const nlohmann::json* body = request.jsonObject();
    if (body == nullptr || !body->is_object())
        return record;
    try {
        from_json(*body, record);
    } catch (const std::exception&) {
        // Partly filled: the service's checks decide.
    }
    return record;
}

// The settings patch: one entry per top-level member of a JSON object body; an empty map otherwise.
std::map<std::string, nlohmann::json> bindSettingsMap(const web::HttpRequest& request);

// A file id of the RDM file transfer: the whole text a base-10 integer (leading blanks and a sign
// allowed) from 0 to 254.
std::optional<std::uint8_t> parseFileIdText(std::string_view text);

// A whole decimal integer (optional '-') in the range of int; nothing for anything else ("7x", "", " 7").
std::optional<int> parseWholeInt(std::string_view text);

// The client's file name of a gateway upload as stored: backslashes read as slashes, the last path
// component, "upload.bin" when that is empty. Nothing (refused) for a ".." component, a control byte, or a
// stored name over kMaxUploadFilenameBytes.
std::optional<std::string> sanitizeUploadFilename(std::string_view name);

// The device id of a gateway upload path "/api/device/<id><suffix>".
std::optional<std::string> extractDeviceIdFromKaldorUploadPath(std::string_view path, std::string_view suffix);

} // namespace detail
} // namespace ks::http
