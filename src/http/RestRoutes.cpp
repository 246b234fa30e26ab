#include "http/RestRoutes.h"

#include "api/DeviceApiNX.h"
#include "api/NetworkApiNX.h"
#include "api/ServerApiNX.h"
#include "foundation/AppPaths.h"
#include "foundation/NXLogging.h"
#include "http/ApiResponse.h"
#include "http/DeviceHttpNX.h"
#include "http/HttpServer.h"
#include "http/NetworkHttpNX.h"
#include "http/RestBindings.h"
#include "http/ServerHttpNX.h"
#include "web/HttpApp.h"

#include "rest/model/MessageStatusResponse.h"

#include <nlohmann/json.hpp>

namespace ks::http {

std::shared_ptr<RestServices> makeRestServices(std::shared_ptr<DeviceApiNX> device, std::shared_ptr<NetworkApiNX> network,
                                               std::shared_ptr<ServerApiNX> server) {
    auto services = std::make_shared<RestServices>();
    services->device = device;
    services->kaldorUploads = device;
    services->network = network;
    services->server = server;
    if (device) {
        DeviceApiNX* api = device.get();
        services->rdmFtc.requireAccess = [api](const std::string& id) { api->requireRdmFtcUploadAuthorized(id); };
        services->rdmFtc.upload = [api](const std::string& id, std::uint8_t fileId, std::vector<std::uint8_t> bytes) {
            return api->deviceDeviceIdRdmFtcFileUploadPost(id, fileId, bytes);
        };
        services->rdmFtc.download = [api](const std::string& id, std::uint8_t fileId, std::span<const std::uint8_t> key,
                                          std::string& filename) {
            return api->deviceDeviceIdRdmFtcFileDownloadGet(id, fileId, key, filename);
        };
        services->rdmFtc.cancel = [api](const std::string& id) { api->deviceDeviceIdRdmFtcCancelPost(id); };
    }
    if (server) {
        ServerApiNX* api = server.get();
        services->setTelemetryConsent = [api](bool granted) { return api->setTelemetryConsent(granted); };
    }
    return services;
}

void registerControllers(web::HttpApp& app, HttpServer& server, std::shared_ptr<const RestServices> services) {
    if (services->device)
        DeviceApi::initPathRouting(app, std::make_shared<DeviceHttpNX>(services, server));
    if (services->network)
        NetworkApi::initPathRouting(app, std::make_shared<NetworkHttpNX>(*services->network, server));
    if (services->server)
        ServerApi::initPathRouting(app, std::make_shared<ServerHttpNX>(*services->server, server));
}

std::size_t removeLeftoverSpoolFiles(const std::filesystem::path& directory) {
    std::size_t removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fileEc;
        if (it->is_regular_file(fileEc) && std::filesystem::remove(it->path(), fileEc))
            ++removed;
    }
    return removed;
}

void registerMultipartUploadRoutes(web::HttpApp& app, HttpServer& server, std::shared_ptr<const RestServices> services) {
    using M = web::HttpMethod;
    const auto device = std::make_shared<DeviceHttpNX>(services, server);
    const auto gatewayUpload = [device](std::string_view suffix, auto member) {
        return [device, suffix, member](const web::HttpRequestPtr& request, web::RequestStreamPtr stream,
                                        web::ResponseCallback&& callback) {
            auto id = detail::extractDeviceIdFromKaldorUploadPath(request->path(), suffix);
            if (!id) {
                response::msg(std::move(callback), 404, "Not Found");
                return;
            }
            ((*device).*member)(request, std::move(stream), std::move(callback), std::move(*id));
        };
    };
    if (services->kaldorUploads) {
        app.registerRegexStreamHandler(
            "^/api/device/([^/]+)/kaldor/firmware-upload$", {M::Post},
            gatewayUpload("/kaldor/firmware-upload", &DeviceHttpNX::handleKaldorFirmwareUploadStream),
            web::RouteOptions{kGatewayUploadRouteMaxBytes});
        app.registerRegexStreamHandler(
            "^/api/device/([^/]+)/kaldor/web-interface-upload$", {M::Post},
            gatewayUpload("/kaldor/web-interface-upload", &DeviceHttpNX::handleKaldorWebInterfaceUploadStream),
            web::RouteOptions{kGatewayUploadRouteMaxBytes});
    }
    if (services->rdmFtc.upload || services->rdmFtc.download) {
        app.registerRegexStreamHandler(
            "^/api/device/([^/]+)/rdm-ftc/upload$", {M::Post},
            [device](const web::HttpRequestPtr& request, web::RequestStreamPtr stream, web::ResponseCallback&& callback) {
                device->handleRdmFtcUploadStream(request, std::move(stream), std::move(callback),
                                                 request->routeParameters().at(0));
            },
            // The file is kept in memory for the transfer, not spooled.
            web::RouteOptions{.maxBodyBytes = kRdmUploadRouteMaxBytes, .bodyInMemory = true});
        app.registerRegexHandler("^/api/device/([^/]+)/rdm-ftc/download$", {M::Post},
                                 [device](const web::HttpRequestPtr& request, web::ResponseCallback&& callback) {
                                     device->handleRdmFtcDownload(request, std::move(callback),
                                                                  request->routeParameters().at(0));
                                 });
    }
    // Runs once the loop serves, which it does only after the listener was bound: an instance that
    // cannot bind (another one runs) leaves the spool files alone.
    const auto spool = services->spoolDirectory.empty() ? AppPaths::kaldorUploads() : services->spoolDirectory;
    app.loop().queueInLoop([spool] {
        const std::size_t removed = removeLeftoverSpoolFiles(spool);
        if (removed > 0) {
            NXLOG_INFO().kv("count", static_cast<std::int64_t>(removed)).kv("directory", spool.string())
                .message("Removed gateway upload spool files left by an earlier run");
        }
    });
}

} // namespace ks::http
