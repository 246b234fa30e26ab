#pragma once
#include <optional>
#include <string>
#include <vector>

#include "commands/CommandResult.h"
#include "controllers/IDeviceController.h"
#include "devicemodel/DevicePropertyType.h"
#include "foundation/NXLogging.h"
#include "foundation/RdmUid.h"
#include "foundation/RequestScope.h"
#include "kaldor/KaldorCueRecords.h"
#include "llrp/ResolvedDevice.h"
#include "rest/model/CommandResponse.h"

// What the device service's sources share (internal to them): replies, refusals, the start of a write
// and the unified-device facts. Defined in DeviceApiNX.cpp; `logLine` there names that file in every
// KS_LOG line, as it did before the service was split.
namespace device_api_detail {

using org::openapitools::server::model::CommandResponse;

const char* const kQuietModeMessage = "Device communication is paused for a firmware update";
const char* const kReadOnlyMessage = "Device is in read-only mode";

CommandResponse commandError(int status, const std::string& message);
CommandResponse commandOk(const std::string& requestId, bool deviceWillDisconnect);
const std::string& getRequestId(const CommandSuccess& value);
// 409 for the quiet-mode refusal (DeviceError UpdateInProgress), 400 for every other error.
int commandErrorStatusCode(const CommandError& error);

bool isReadOnlyDevice(const ResolvedDevice& device);
CommandResponse rejectKnownDevice(IDeviceController& controller, const ResolvedDevice& device,
                                  DevicePropertyType propertyType, const std::string& summary,
                                  const std::string& details, const std::string& requestId, int status);

NXLogging::LogBuilder logLine(const char* function, int line, NXLogging::LogLevel level);

bool parsesAsUuid(const std::string& deviceId);

// The unified-device facts the writes need. The unified device may be removed by the tick at any time:
// find it again by UUID under the tick lock, copy, release.
struct UnifiedFacts {
    bool found = false;
    bool supportsSignet = false;
    RdmUid rdmUid;
    std::optional<std::vector<kaldor::Cue>> cues;
};

UnifiedFacts readUnifiedFacts(const ResolvedDevice& device, bool wantCues = false);

bool isZeroUid(const RdmUid& uid);

std::optional<CommandResponse> checkKnownWritableDevice(IDeviceController& controller, const std::string& deviceId,
                                                        const ks::logging::RequestScope& scope,
                                                        DevicePropertyType property, const char* summary,
                                                        const char* requestedMessage, ResolvedDevice& device,
                                                        const char* function);
void logRefusal(const char* function, int line, const std::string& reason);

}  // namespace device_api_detail

#define KS_LOG(level) logLine(__func__, __LINE__, LogLevel::level)
