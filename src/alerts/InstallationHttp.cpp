/*
 * Sends bearer-authenticated requests to a list of base addresses until one replies. The e-mail
 * function chooses method and path, the request function walks the bases, and the transport vets
 * one base, builds the headers and runs the exchange. Failures inside the transport collapse into
 * a response with `ok` false, which is what moves the walk on to the next base.
 */
#include "alerts/InstallationHttp.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <utility>

#include "foundation/BoundedJson.h"
#include "foundation/NXConfig.h"
#include "foundation/NXLogging.h"
#include "telemetry/TelemetryHttp.h"


namespace ks::alerts {

namespace {

const char* methodName(InstallationHttpMethod method) {
    switch (method) {
    case InstallationHttpMethod::Post:
        return "POST";
    case InstallationHttpMethod::Delete:
        return "DELETE";
    case InstallationHttpMethod::Get:
        // Leaves the switch for the shared return, so a value outside the enum also yields a
        // usable method name.
        break;
    }
    return "GET";
}

} // namespace

InstallationHttpTransport::InstallationHttpTransport(std::function<bool()> stopped) : stopped_(std::move(stopped)) {}

InstallationHttpResponse InstallationHttpTransport::send(const InstallationHttpRequest& request) {
    try {
        // Asked before the address is parsed, so a stopped service neither warns nor connects. The
        // same callback goes into the exchange below to end a request already running.
        if (stopped_ && stopped_())
            return {};
        const auto endpoint = telemetry::parseBaseUrl(request.baseUrl);
        const std::string refusal =
            endpoint ? telemetry::transportRefusal(*endpoint) : std::string("not a base address");
        if (!refusal.empty()) {
            std::lock_guard lock(warnedMutex_);
            // The key is the exact text of the address: two spellings of one host are warned about
            // separately.
            if (warned_.insert(request.baseUrl).second) {
                NXLOG_WARNING()
                    .kv("baseUrl", request.baseUrl)
                    .kv("reason", refusal)
                    .message("E-mail web service address skipped");
            }
            return {};
        }
        telemetry::HttpRequestSpec spec;
        spec.method = methodName(request.method);
        spec.target = request.path;
        spec.headers.emplace_back("Authorization", "Bearer " + request.bearerToken);
        // Content-Type goes out only with a body, so a status query carries just the authorization
        // and Accept headers.
        if (!request.body.empty()) {
            spec.headers.emplace_back("Content-Type", "application/json");
            spec.body = request.body;
        }
        spec.headers.emplace_back("Accept", "application/json");
        spec.timeout = std::chrono::milliseconds(kInstallationRequestMs);
        spec.replyBodyLimit = kInstallationReplyLimit;
        const auto reply = telemetry::runHttpExchange(*endpoint, spec, stopped_);
        if (!reply) {
            // The reason only: never a header or body of the exchange.
            NXLOG_DEBUG().kv("baseUrl", request.baseUrl).kv("reason", reply.error()).message("E-mail web service gave no reply");
            return {};
        }
        // Any status counts as a reply. A 500 returns `ok` true and thereby keeps the next base
        // from being asked.
        return {true, static_cast<int>(reply->status), reply->body};
    } catch (const std::exception&) {
        // Gives exceptions the same result as a missing reply, which keeps the interface's promise
        // not to throw.
        return {};
    }
}

std::vector<std::string> resolveInstallationServiceBaseUrls() {
    // The override replaces both settings and gives a list of one, so there is no second address
    // to fall back to.
    if (const char* override = std::getenv("KORVSET_WEBSERVICE_URL"); override != nullptr && *override != '\0')
        return {override};
    std::vector<std::string> bases;
    for (const char* key : {"alerts.webservice.primary_url", "alerts.webservice.secondary_url"}) {
        std::string value = NXConfig::instance()->svalue(key, "");
        if (!value.empty())
            bases.push_back(std::move(value));
    }
    return bases;
}

InstallationHttpResponse installationRequest(IInstallationHttpTransport& transport, const std::vector<std::string>& bases,
                                             InstallationHttpMethod method, const std::string& path,
                                             const std::string& token, const std::string& body) {
    // With no bases the loop does not run and the caller gets a response without a reply.
    for (const std::string& base : bases) {
        InstallationHttpResponse response = transport.send({method, base, path, token, body});
        if (response.ok)
            return response;
    }
    return {};
}

EmailDeliveryResponse sendEmailRequest(IInstallationHttpTransport& transport, const std::vector<std::string>& bases,
                                       bool statusQuery, const std::string& token, const nlohmann::json& payload) {
    // A status query uses only the delivery id from the payload and sends no body. The id is
    // percent-encoded because it becomes part of the path.
    const InstallationHttpResponse response =
        statusQuery ? installationRequest(transport, bases, InstallationHttpMethod::Get,
                                          "/api/alerts/email/" + telemetry::percentEncode(payload.at("deliveryId").get<std::string>()), token)
                    : installationRequest(transport, bases, InstallationHttpMethod::Post, "/api/alerts/email", token,
                                          payload.dump());
    if (!response.ok)
        return {};
    EmailDeliveryResponse result;
    result.status = response.status;
    nlohmann::json body;
    // A body that is empty or fails to parse leaves the result's body unset but keeps the status,
    // so a 502 with an HTML page still reaches the caller as 502.
    if (!response.body.empty() && ks::json::parseBounded(response.body, body))
        result.body = std::move(body);
    return result;
}

} // namespace ks::alerts
