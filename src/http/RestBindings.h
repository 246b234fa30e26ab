#pragma once
// Private to the http area: request body bindings and the parsers of path, query and form values that
// the REST routes share. Includes the whole JSON library: include it only from .cpp files.
#include "rest/RecordRead.h"
#include "web/HttpRequest.h"

#include <cstdint>
#include <expected>
#include <functional>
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

// The texts of a body that cannot be bound (answered 400).
inline constexpr const char* kBodyNotJson = "The request body must be JSON";
inline constexpr const char* kBodyNotObject = "The request body must be a JSON object";

// The request body parsed as JSON whatever its Content-Type says (curl's default form type and plain
// text carry JSON too): null for an empty body, kBodyNotJson for one that does not parse (or nests
// deeper than the bounded parse allows).
std::expected<nlohmann::json, std::string> readJsonBody(const web::HttpRequest& request);

// A body record bound from the request's JSON body: the default record for an empty body, else the
// record's reader over the object. Refused (the 400 text) when the body is not JSON, not an object, or
// a member cannot be read (ks::rest::readRecordMembers).
template <typename Record>
std::expected<Record, std::string> bindBody(const web::HttpRequest& request) {
    Record record;
    auto body = readJsonBody(request);
    if (!body)
        return std::unexpected(std::move(body.error()));
    if (body->is_null())
        return record;
    if (!body->is_object())
        return std::unexpected(std::string(kBodyNotObject));
    if (auto refusal = ks::rest::readRecordMembers(*body, [&record](const nlohmann::json& j) { from_json(j, record); }))
        return std::unexpected(std::move(*refusal));
    return record;
}

// The settings patch: one entry per top-level member of a JSON object body; an empty map for an empty
// body; refused (the 400 text) for a body that is not JSON or not an object.
std::expected<std::map<std::string, nlohmann::json>, std::string> bindSettingsMap(const web::HttpRequest& request);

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
