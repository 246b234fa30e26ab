#pragma once
#include "http/RestControllers.h"
#include "http/RestRoutes.h"
#include "web/RequestStream.h"

#include <filesystem>
#include <memory>
#include <string>

namespace ks::core {
struct KaldorUploadFile;
}

namespace ks::http {

class HttpServer;

namespace detail {

enum class KaldorUploadKind { Firmware, WebInterface };
// "firmware", "web-interface".
const char* kaldorUploadKindName(KaldorUploadKind kind);

// Removes the file at `path` when armed (errors ignored), unless disarmed first: whoever disarms takes
// over the file.
struct SpoolFileCleanup {
    std::filesystem::path path;
    bool armed = false;
    SpoolFileCleanup() = default;
    SpoolFileCleanup(const SpoolFileCleanup&) = delete;
    SpoolFileCleanup& operator=(const SpoolFileCleanup&) = delete;
    ~SpoolFileCleanup();
    void cleanupNow();
};

// The spooled upload as the service takes it; the file is removed when the last holder lets go.
std::shared_ptr<const ks::core::KaldorUploadFile> makeSpoolUploadFile(const std::filesystem::path& path,
                                                                      std::string filename, std::uint64_t size);

// Hands the spooled file to the upload service and answers with its command record (exceptions: device
// not found 404, invalid argument 400, anything else 500 "Kaldor upload failed").
void respondStreamedKaldorUpload(ks::core::KaldorUploadApi& uploads, KaldorUploadKind kind, const std::string& deviceId,
                                 std::shared_ptr<const ks::core::KaldorUploadFile> file, web::ResponseCallback&& callback);

// Reads a multipart gateway upload into a spool file in `spoolDirectory` (file part size at most
// kGatewayImageMaxBytes) and hands it over.
void handleStreamedKaldorUpload(std::shared_ptr<ks::core::KaldorUploadApi> uploads, std::filesystem::path spoolDirectory,
                                KaldorUploadKind kind, const web::HttpRequestPtr& request, web::RequestStreamPtr stream,
                                web::ResponseCallback&& callback, std::string deviceId);

} // namespace detail

// The device routes over the device service, the gateway uploads and the RDM file transfer. Holds the
// services (shared) and the server (for its worker pool); keeps no state of its own.
class DeviceHttpNX : public DeviceApi {
public:
    DeviceHttpNX(std::shared_ptr<const RestServices> services, HttpServer& server);

    void deviceDeviceIdActivityLogsGet(Request request, Callback callback, std::string deviceId) override;
    void deviceDeviceIdArtnetPortPost(Request request, Callback callback, std::string deviceId,
                                      model::ArtNetPortUpdate body) override;
    void deviceDeviceIdCuesGet(Request request, Callback callback, std::string deviceId) override;
    void deviceDeviceIdDeviceNamePost(Request request, Callback callback, std::string deviceId,
                                      model::UpdateDeviceNameRequest body) override;
    void deviceDeviceIdDmxPersonalityPost(Request request, Callback callback, std::string deviceId,
                                          model::UpdateDmxPersonalityRequest body) override;
    void deviceDeviceIdDmxStartAddressPost(Request request, Callback callback, std::string deviceId,
                                           model::UpdateDmxStartAddressRequest body) override;
    void deviceDeviceIdFactoryResetPost(Request request, Callback callback, std::string deviceId) override;
    void deviceDeviceIdFirmwareUpdatePost(Request request, Callback callback, std::string deviceId) override;
    void deviceDeviceIdIdentifyStatusPost(Request request, Callback callback, std::string deviceId,
                                          std::string status) override;
    void deviceDeviceIdIpConfigPost(Request request, Callback callback, std::string deviceId,
                                    model::DeviceDeviceIdIpConfigPost_request body) override;
    void deviceDeviceIdKaldorPost(Request request, Callback callback, std::string deviceId,
                                  model::UpdateKaldorProperty body) override;
    void deviceDeviceIdRebootPost(Request request, Callback callback, std::string deviceId) override;

    void handleKaldorFirmwareUploadStream(const web::HttpRequestPtr& request, web::RequestStreamPtr stream,
                                          web::ResponseCallback&& callback, std::string deviceId);
    void handleKaldorWebInterfaceUploadStream(const web::HttpRequestPtr& request, web::RequestStreamPtr stream,
                                              web::ResponseCallback&& callback, std::string deviceId);
    // Multipart "file" (at most kRdmUploadMaxBytes, held in memory) and "fileId" (or ?fileId=); the
    // transfer runs on the server's transfer workers.
    void handleRdmFtcUploadStream(const web::HttpRequestPtr& request, web::RequestStreamPtr stream,
                                  web::ResponseCallback&& callback, std::string deviceId);
    // JSON {fileId, downloadKey | downloadKeyHex} (or ?fileId=); answers the file's bytes.
    void handleRdmFtcDownload(const web::HttpRequestPtr& request, web::ResponseCallback&& callback, std::string deviceId);

private:
    std::filesystem::path spoolDirectory() const;

    std::shared_ptr<const RestServices> services_;
    HttpServer& server_;
};

} // namespace ks::http
