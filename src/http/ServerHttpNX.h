#pragma once
#include "http/RestControllers.h"

#include <functional>

namespace ks::core {
class ServerApiNXBase;
}

namespace ks::http {

class HttpServer;

// The server routes over the server service: configuration, settings, interface switch and the local
// sign-in. The sign-in calls (a password hash holds a thread for a while) run on the server's sign-in
// workers. The firmware batch answers 501 with the API's error body {code "not_implemented", message
// kFirmwareBatchOverWebSocket} (it is a WebSocket operation); the session routes are answered by the
// session aliases registered after these.
inline constexpr const char* kFirmwareBatchOverWebSocket =
    "Firmware update batches are started with the WebSocket operation server/kaldor/firmware-update-batch";

class ServerHttpNX : public ServerApi {
public:
    ServerHttpNX(ks::core::ServerApiNXBase& service, HttpServer& server);

    void serverAuthOfflineAccountPost(Request request, Callback callback, model::OfflineAccountRegistration body) override;
    void serverAuthOfflineLoginPost(Request request, Callback callback, model::OfflineLoginRequest body) override;
    void serverAuthOfflineResumePost(Request request, Callback callback, model::OfflineResumeRequest body) override;
    void serverAuthStateGet(Request request, Callback callback) override;
    void serverConfigGet(Request request, Callback callback) override;
    void serverInterfacesIndexEnabledPut(Request request, Callback callback, std::string index,
                                         model::NetworkInterfaceSetEnabledRequest body) override;
    void serverSettingsPost(Request request, Callback callback, std::map<std::string, nlohmann::json> body) override;
    void serverKaldorFirmwareUpdateBatchPost(Request request, Callback callback,
                                             model::FirmwareUpdateBatchStartRequest body) override;

    // Calls the producer and answers 200 with its value, or the error body {code, message} of the
    // exception: session locked 409, rate limited 429, refused sign-in 401, invalid argument 400, other 500.
    static void respondAuth(web::ResponseCallback&& callback, const std::function<nlohmann::json()>& producer);

private:
    ks::core::ServerApiNXBase& service_;
    HttpServer& server_;
};

} // namespace ks::http
