#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "alerts/EmailDeliveryWorker.h"

// Requests to the e-mail web service: verify and revoke an authorization, send one alert e-mail, query
// one e-mail's delivery. Every request carries the authorization's token as a bearer credential and goes
// to the configured base addresses in order; the next one is asked only when the previous gave no reply
// at all (an error status is final).
//
// Safety: only "https://" bases, or "http://" to a loopback address, are ever contacted; any other base is
// skipped (one warning per value) and counts as no reply, so the token never travels in clear. Neither the
// bearer header nor a request or reply body is logged. No redirect is followed (a 3xx is the answer) and a
// reply body over 64 KiB is no reply.
//
// Threads: any thread; each request runs on its caller's thread, at most 10 s per base address, and is
// abandoned when the stop check turns true.
namespace ks::alerts {

enum class InstallationHttpMethod { Get = 0, Post = 1, Delete = 2 };

struct InstallationHttpRequest {
    InstallationHttpMethod method = InstallationHttpMethod::Get;
    std::string baseUrl;      // scheme, host, optional port
    std::string path;         // begins with "/"
    std::string bearerToken;  // a secret
    std::string body;         // empty: none
};

struct InstallationHttpResponse {
    bool ok = false;  // a reply was received
    int status = 0;
    std::string body;
};

inline constexpr std::int64_t kInstallationRequestMs = 10000;
inline constexpr std::size_t kInstallationReplyLimit = 64 * 1024;

class IInstallationHttpTransport {
public:
    virtual ~IInstallationHttpTransport() = default;
    // Never throws: any failure is a response without a reply.
    virtual InstallationHttpResponse send(const InstallationHttpRequest& request) = 0;
};

// The transport over the process's one outbound HTTP exchange.
class InstallationHttpTransport : public IInstallationHttpTransport {
public:
    // True abandons requests in flight and fails new ones at once (the alert service's stop). Null: never.
    explicit InstallationHttpTransport(std::function<bool()> stopped = {});
    InstallationHttpResponse send(const InstallationHttpRequest& request) override;

private:
    std::function<bool()> stopped_;
    std::mutex warnedMutex_;  // guards warned_; a leaf, never held across a request
    std::set<std::string> warned_;  // refused base addresses already logged
};

// KORVSET_WEBSERVICE_URL when set and not empty; else the settings "alerts.webservice.primary_url" and
// "alerts.webservice.secondary_url", those that are not empty, in that order.
std::vector<std::string> resolveInstallationServiceBaseUrls();

// The first reply of `bases` in order for one request, or a response without a reply.
InstallationHttpResponse installationRequest(IInstallationHttpTransport& transport, const std::vector<std::string>& bases,
                                             InstallationHttpMethod method, const std::string& path,
                                             const std::string& token, const std::string& body = {});

// The e-mail sender of the delivery worker: a status query (GET "/api/alerts/email/" + the payload's
// "deliveryId", which must be a text: else the JSON library's error before anything is sent) or a send
// (POST "/api/alerts/email" with the payload). {status, parsed body or null}, or {0, null} without a reply.
EmailDeliveryResponse sendEmailRequest(IInstallationHttpTransport& transport, const std::vector<std::string>& bases,
                                       bool statusQuery, const std::string& token, const nlohmann::json& payload);

} // namespace ks::alerts
