#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace web {
class HttpApp;
}

namespace ks::core {
class DeviceApiNXBase;
class KaldorUploadApi;
class NetworkApiNXBase;
class ServerApiNXBase;
} // namespace ks::core

namespace org::openapitools::server::model {
class MessageStatusResponse;
}

class DeviceApiNX;
class NetworkApiNX;
class ServerApiNX;

// The REST side of the HTTP server over the API services: the device, network and server routes, the
// session aliases (dashboard images, session log and user, telemetry consent and feedback artifacts) and
// the streamed and multipart upload routes (gateway images, RDM file transfer). The bootstrap fills a
// RestServices from its services and puts the three registrars into HttpServer::Services
// (installRestRoutes does both at once); tests and the HTTP harness give fakes.
namespace ks::http {

class HttpServer;

// The RDM file-transfer calls of the device service (DeviceApiNX). All but `cancel` may block for a long
// time and run on the server's worker pool, never on the event loop.
struct RdmFileTransferCalls {
    // Throws ks::core::DeviceNotFoundError / DeviceForbiddenError; cheap (runs on the event loop).
    std::function<void(const std::string& deviceId)> requireAccess;
    // {"status": "ok", "fileId", "size", "crc16"}.
    std::function<nlohmann::json(const std::string& deviceId, std::uint8_t fileId, std::vector<std::uint8_t> bytes)>
        upload;
    // The file's bytes; fills `filename` with the download name.
    std::function<std::vector<std::uint8_t>(const std::string& deviceId, std::uint8_t fileId,
                                            std::span<const std::uint8_t> key, std::string& filename)>
        download;
    // Asks the device's running transfer to stop (server shutdown); never blocks on the transfer.
    std::function<void(const std::string& deviceId)> cancel;
};

// What the REST routes call. The services must outlive the HTTP server.
struct RestServices {
    std::shared_ptr<ks::core::DeviceApiNXBase> device;
    std::shared_ptr<ks::core::KaldorUploadApi> kaldorUploads;
    std::shared_ptr<ks::core::NetworkApiNXBase> network;
    std::shared_ptr<ks::core::ServerApiNXBase> server;
    RdmFileTransferCalls rdmFtc;
    // ServerApiNX::setTelemetryConsent.
    std::function<org::openapitools::server::model::MessageStatusResponse(bool granted)> setTelemetryConsent;
    // The process's install id and session id; empty: SessionContext's.
    std::function<std::pair<std::string, std::string>()> telemetrySession;
    // Uploads a feedback artifact (install id, session id, name, bytes, content type, kind) and gives its
    // address, or nothing; empty: ArtifactUploader::uploadData.
    std::function<std::optional<std::string>(const std::string&, const std::string&, const std::string&,
                                             std::string, const std::string&, const std::string&)>
        uploadArtifact;
    // Where gateway uploads are spooled; empty: AppPaths::kaldorUploads().
    std::filesystem::path spoolDirectory;
    // Where dashboard images are kept; empty: AppPaths::data() / "dashboard-images".
    std::filesystem::path imageDirectory;
};

// The RestServices of the production services (the same DeviceApiNX serves the device routes, the gateway
// uploads and the RDM file transfer).
std::shared_ptr<RestServices> makeRestServices(std::shared_ptr<DeviceApiNX> device,
                                               std::shared_ptr<NetworkApiNX> network,
                                               std::shared_ptr<ServerApiNX> server);

// The three registration steps of HttpServer::Services (called by HttpServer::registerControllers in
// this order, with other groups between them). A missing service leaves its routes out.
// Device, network and server routes (the device routes "/api/device/{deviceId}" and ".../details" answer
// 501, as does the firmware batch).
void registerControllers(web::HttpApp& app, HttpServer& server, std::shared_ptr<const RestServices> services);
// Dashboard images, session logs and user (replacing the server routes of the same path), telemetry.
void registerSessionAliases(web::HttpApp& app, HttpServer& server, std::shared_ptr<const RestServices> services);
// The streamed gateway uploads and the RDM file-transfer routes. Once the server serves (the listener is
// bound), spool files that an earlier run left behind are removed.
void registerMultipartUploadRoutes(web::HttpApp& app, HttpServer& server,
                                   std::shared_ptr<const RestServices> services);

// Puts the three registrars over `services` into the server's Services record.
template <typename ServicesRecord>
void installRestRoutes(ServicesRecord& record, std::shared_ptr<const RestServices> services) {
    record.registerControllers = [services](web::HttpApp& app, HttpServer& server) {
        registerControllers(app, server, services);
    };
    record.registerSessionAliases = [services](web::HttpApp& app, HttpServer& server) {
        registerSessionAliases(app, server, services);
    };
    record.registerMultipartUploadRoutes = [services](web::HttpApp& app, HttpServer& server) {
        registerMultipartUploadRoutes(app, server, services);
    };
}

// Removes every regular file directly in `directory` (spool files of a run that ended without cleaning
// up); returns how many went. Missing directory: 0.
std::size_t removeLeftoverSpoolFiles(const std::filesystem::path& directory);

// Route body limits.
inline constexpr std::uint64_t kGatewayImageMaxBytes = 1024ull * 1024 * 1024;           // 1 GiB of file
inline constexpr std::uint64_t kGatewayUploadRouteMaxBytes = kGatewayImageMaxBytes + 1024 * 1024;
inline constexpr std::uint64_t kDashboardImageMaxBytes = 10ull * 1024 * 1024;           // 10 MiB
inline constexpr std::uint64_t kDashboardImageRouteMaxBytes = kDashboardImageMaxBytes + 64 * 1024;
inline constexpr std::uint64_t kRdmUploadMaxBytes = 32ull * 1024 * 1024;                // held in memory
inline constexpr std::uint64_t kRdmUploadRouteMaxBytes = kRdmUploadMaxBytes + 1024 * 1024;
inline constexpr std::uint64_t kFeedbackArtifactMaxBytes = 32ull * 1024 * 1024;
// Longest client file name of a gateway upload (bytes).
inline constexpr std::size_t kMaxUploadFilenameBytes = 200;

} // namespace ks::http
