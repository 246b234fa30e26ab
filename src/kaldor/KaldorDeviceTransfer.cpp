// The gateway device's file transfers: image uploads, the settings file both ways, the status pages.
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "kaldor/KaldorDevice.h"

namespace kaldor {

namespace {

constexpr const char* kUploadPath = "/upload.cgi";
constexpr const char* kDefaultFirmwareName = "firmware.kfw";
constexpr const char* kDefaultWebInterfaceName = "web.zip";
constexpr const char* kDefaultRecoveryName = "recovery.img";
// The gateway's upload form starts the update when its submit field carries this text.
constexpr std::string_view kStartUpgrade = "Start Upgrade";

} // namespace

void KaldorDevice::uploadImage(const std::vector<std::uint8_t>& image, const std::string& path,
                               const std::string& fileName, const Progress& progress,
                               const ResultCallback& callback) const {
    if (!client_) {
        callback(HttpResult::InternalError);
        return;
    }
    const std::optional<std::string> url =
        urlOrRefuse(kUploadPath, [callback] { callback(HttpResult::InternalError); });
    if (!url)
        return;
    std::vector<IHttpClient::MultipartPart> parts(2);
    parts[0].name = "webUpgradeFile";
    parts[0].filename = fileName;
    parts[0].contentType = "application/octet-stream";
    if (path.empty())
        parts[0].data = image;
    else
        parts[0].filePath = path;
    parts[1].name = "uploadfile";
    parts[1].contentType = "text/plain";
    parts[1].data.assign(kStartUpgrade.begin(), kStartUpgrade.end());
    client_->uploadMultipart(*url, parts, progress,
                             [callback](HttpResult result, const std::string&) { callback(result); }, std::string());
}

void KaldorDevice::uploadFirmware(const std::vector<std::uint8_t>& image, const std::string& fileName,
                                  const Progress& progress, const ResultCallback& callback) const {
    uploadImage(image, std::string(), fileName, progress, callback);
}

void KaldorDevice::uploadFirmware(const std::vector<std::uint8_t>& image, const Progress& progress,
                                  const ResultCallback& callback) const {
    uploadImage(image, std::string(), kDefaultFirmwareName, progress, callback);
}

void KaldorDevice::uploadFirmwareFile(const std::string& path, const std::string& fileName, const Progress& progress,
                                      const ResultCallback& callback) const {
    uploadImage({}, path, fileName, progress, callback);
}

void KaldorDevice::uploadWebInterface(const std::vector<std::uint8_t>& image, const std::string& fileName,
                                      const Progress& progress, const ResultCallback& callback) const {
    uploadImage(image, std::string(), fileName, progress, callback);
}

void KaldorDevice::uploadWebInterface(const std::vector<std::uint8_t>& image, const Progress& progress,
                                      const ResultCallback& callback) const {
    uploadImage(image, std::string(), kDefaultWebInterfaceName, progress, callback);
}

void KaldorDevice::uploadWebInterfaceFile(const std::string& path, const std::string& fileName,
                                          const Progress& progress, const ResultCallback& callback) const {
    uploadImage({}, path, fileName, progress, callback);
}

void KaldorDevice::uploadRecoveryImage(const std::vector<std::uint8_t>& image, const std::string& fileName,
                                       const Progress& progress, const ResultCallback& callback) const {
    uploadImage(image, std::string(), fileName, progress, callback);
}

void KaldorDevice::uploadRecoveryImage(const std::vector<std::uint8_t>& image, const Progress& progress,
                                       const ResultCallback& callback) const {
    uploadImage(image, std::string(), kDefaultRecoveryName, progress, callback);
}

void KaldorDevice::getUpdateTipsHtml(const TextCallback& callback) const {
    if (!client_) {
        callback(HttpResult::InternalError, std::string());
        return;
    }
    const std::optional<std::string> url =
        urlOrRefuse("/updatetips.html", [callback] { callback(HttpResult::InternalError, std::string()); });
    if (!url)
        return;
    client_->get(*url, callback, std::string());
}

void KaldorDevice::getUploadInfoHtml(const TextCallback& callback) const {
    if (!client_) {
        callback(HttpResult::InternalError, std::string());
        return;
    }
    const std::int64_t nowMs = NXSystemTimeInterface::current().getCurrentTimeInMicroseconds() / 1000;
    const std::optional<std::string> url =
        urlOrRefuse("/upload_info" + std::to_string(nowMs), [callback] { callback(HttpResult::InternalError, std::string()); });
    if (!url)
        return;
    client_->get(*url, callback, std::string());
}

void KaldorDevice::downloadSettings(const BytesCallback& callback) const {
    if (!client_) {
        callback(HttpResult::InternalError, {});
        return;
    }
    const std::optional<std::string> url =
        urlOrRefuse("/Save_All_Settings", [callback] { callback(HttpResult::InternalError, {}); });
    if (!url)
        return;
    client_->downloadFile(*url, nullptr, callback, std::string());
}

void KaldorDevice::uploadSettings(const std::vector<std::uint8_t>& settings, const ResultCallback& callback) const {
    if (!client_) {
        callback(HttpResult::InternalError);
        return;
    }
    const std::optional<std::string> url =
        urlOrRefuse(kUploadPath, [callback] { callback(HttpResult::InternalError); });
    if (!url)
        return;
    client_->uploadFile(*url, "LoadSettingsPath", "settings.json", settings, nullptr,
                        [callback](HttpResult result, const std::string&) { callback(result); }, std::string());
}

} // namespace kaldor
