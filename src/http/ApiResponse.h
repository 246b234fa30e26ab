#pragma once
#include "web/HttpResponse.h"

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace org::openapitools::server::model {
class CommandResponse;
}

// The reply forms of every REST route. Each helper takes the route's response callback by move and calls
// it exactly once, as its last step; a value that cannot be serialised (text that is not UTF-8) throws
// before the callback is called. Bodies are compact JSON with members in key order.
namespace response {

// The value as JSON with the given status.
void json(web::ResponseCallback&& callback, int status, const nlohmann::json& value);
// A command record {deviceWillDisconnect?, message, requestId, status (decimal text), type}.
void command(web::ResponseCallback&& callback, const std::string& type, int status, const std::string& message,
             const std::string& requestId);
void commandOk(web::ResponseCallback&& callback, const std::string& requestId);
void commandOkDeviceWillDisconnect(web::ResponseCallback&& callback, const std::string& requestId);
void commandError(web::ResponseCallback&& callback, int status, const std::string& message);
void commandWarning(web::ResponseCallback&& callback, int status, const std::string& message);
// {message, status}. For a status of 500 or above the message is logged and the client gets a fixed
// sentence instead.
void msg(web::ResponseCallback&& callback, int status, const std::string& message);
// The file as an attachment named `downloadName` (text/plain), or 404 "File not found" when it cannot be
// opened. The file is read on the calling thread.
void file(web::ResponseCallback&& callback, const std::filesystem::path& path, const std::string& downloadName);
// The files one after the other as one attachment (text/plain), in the order given, streamed from disk as
// the client takes them (each as long as it is when the reply is sent); a file that is not there is left
// out (404 "File not found" when none is).
void files(web::ResponseCallback&& callback, const std::vector<std::filesystem::path>& paths,
           const std::string& downloadName);

// The fixed sentence that replaces the text of every 5xx message body.
inline constexpr const char* kServerFailureMessage =
    "The KorvSet server could not complete the request. Please retry. If the problem continues, restart KorvSet.";

} // namespace response

namespace ks::http::detail {

// The record's status text as an HTTP status: base-10 digits only, the whole text, a status the server
// knows; anything else is logged and gives 500.
int commandStatusCodeForResponse(const org::openapitools::server::model::CommandResponse& record);
// Sends the record as JSON with the status above (its own type and message stay, even at 500).
void respondCommand(web::ResponseCallback&& callback, const org::openapitools::server::model::CommandResponse& record);

} // namespace ks::http::detail
