#include "http/ApiResponse.h"

#include "foundation/NXLogging.h"
#include "rest/model/CommandResponse.h"
#include "web/HttpTypes.h"

#include <charconv>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

using org::openapitools::server::model::CommandResponse;

namespace response {

void json(web::ResponseCallback&& callback, int status, const nlohmann::json& value) {
    auto reply = web::HttpResponse::newJsonResponse(value, status);
    auto cb = std::move(callback);
    cb(reply);
}

void command(web::ResponseCallback&& callback, const std::string& type, int status, const std::string& message,
             const std::string& requestId) {
    CommandResponse record;
    record.setType(type);
    record.setStatus(std::to_string(status));
    record.setMessage(message);
    record.setRequestId(requestId);
    nlohmann::json body;
    to_json(body, record);
    json(std::move(callback), status, body);
}

void commandOk(web::ResponseCallback&& callback, const std::string& requestId) {
    command(std::move(callback), "success", 200, "Command executed successfully", requestId);
}

void commandOkDeviceWillDisconnect(web::ResponseCallback&& callback, const std::string& requestId) {
    CommandResponse record;
    record.setType("success");
    record.setStatus("200");
    record.setMessage("Command executed successfully");
    record.setRequestId(requestId);
    record.setDeviceWillDisconnect(true);
    nlohmann::json body;
    to_json(body, record);
    json(std::move(callback), 200, body);
}

void commandError(web::ResponseCallback&& callback, int status, const std::string& message) {
    command(std::move(callback), "error", status, message, "");
}

void commandWarning(web::ResponseCallback&& callback, int status, const std::string& message) {
    command(std::move(callback), "warning", status, message, "");
}

void msg(web::ResponseCallback&& callback, int status, const std::string& message) {
    nlohmann::json body = nlohmann::json::object();
    if (status >= 500) {
        NXLOG_ERROR().errorMessage(message).message("Server HTTP request failed");
        body["message"] = kServerFailureMessage;
    } else {
        body["message"] = message;
    }
    body["status"] = static_cast<unsigned>(status < 0 ? 0 : status);
    json(std::move(callback), status, body);
}

void file(web::ResponseCallback&& callback, const std::filesystem::path& path, const std::string& downloadName) {
    auto cb = std::move(callback);
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    if (!in || std::filesystem::is_directory(path, ec)) {
        cb(web::HttpResponse::newTextResponse("File not found", 404, std::string(web::HttpResponse::kHtmlContentType)));
        return;
    }
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto reply = web::HttpResponse::newTextResponse(std::move(content), 200);
    // Escaped: a name with a quote or a line break cannot end the header value or add a header.
    reply->setHeader("Content-Disposition", web::attachmentDisposition(downloadName));
    cb(reply);
}

void files(web::ResponseCallback&& callback, const std::vector<std::filesystem::path>& paths,
           const std::string& downloadName) {
    auto cb = std::move(callback);
    // Streamed from the files as the client takes them, never read into memory: a slow reader of a large
    // log holds a buffer, not the log.
    std::vector<std::filesystem::path> regular;
    for (const auto& path : paths) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(path, ec))
            regular.push_back(path);
    }
    if (regular.empty()) {
        cb(web::HttpResponse::newTextResponse("File not found", 404, std::string(web::HttpResponse::kHtmlContentType)));
        return;
    }
    cb(web::HttpResponse::newFilesResponse(std::move(regular), downloadName, "text/plain; charset=utf-8"));
}

} // namespace response

namespace ks::http::detail {

int commandStatusCodeForResponse(const CommandResponse& record) {
    const std::string text = record.getStatus();
    int value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars takes no '+' and no blanks; a leading '-' gives a negative number, not a known status.
    const auto [end, ec] = std::from_chars(first, last, value, 10);
    if (!text.empty() && ec == std::errc() && end == last && web::isKnownStatus(value))
        return value;
    NXLOG_ERROR().kv("command_status", text).message("Command response contained invalid HTTP status");
    return 500;
}

void respondCommand(web::ResponseCallback&& callback, const CommandResponse& record) {
    const int status = commandStatusCodeForResponse(record);
    nlohmann::json body;
    to_json(body, record);
    response::json(std::move(callback), status, body);
}

} // namespace ks::http::detail
