#pragma once
#include <memory>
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
    virtual org::openapitools::server::model::CommandResponse
    uploadKaldorFirmwareFile(std::string deviceId, std::shared_ptr<const KaldorUploadFile> file) = 0;
    virtual org::openapitools::server::model::CommandResponse
    uploadKaldorWebInterfaceFile(std::string deviceId, std::shared_ptr<const KaldorUploadFile> file) = 0;
};

} // namespace ks::core
