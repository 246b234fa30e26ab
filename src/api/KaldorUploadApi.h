#pragma once
#include <memory>
#include <optional>
#include <string>

namespace org::openapitools::server::model {
class CommandResponse;
}

namespace ks::core {

// The uploaded image (commands/KaldorUploadFile.h).
struct KaldorUploadFile;

// The gateway uploads of the device service, as the streamed-upload handler holds it. Both operations
// answer with a CommandResponse (refusals included) and do not throw for expected refusals.
class KaldorUploadApi {
public:
    virtual ~KaldorUploadApi() = default;
    // The refusal an upload to this device gets whatever its file (quiet mode, gateway protocol off, a bad
    // or unknown id, a read-only device, no gateway transport); nothing when a file would be taken. Asked
    // before the body is read, so a refused upload spools nothing.
    virtual std::optional<org::openapitools::server::model::CommandResponse>
    kaldorUploadRefusal(const std::string& deviceId) = 0;
    virtual org::openapitools::server::model::CommandResponse
    uploadKaldorFirmwareFile(std::string deviceId, std::shared_ptr<const KaldorUploadFile> file) = 0;
    virtual org::openapitools::server::model::CommandResponse
    uploadKaldorWebInterfaceFile(std::string deviceId, std::shared_ptr<const KaldorUploadFile> file) = 0;
};

} // namespace ks::core
