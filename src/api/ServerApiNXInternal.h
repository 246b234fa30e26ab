/*
 * Gives the service's sources one common set of includes, the json alias and unqualified names for
 * the REST models and the log status. It also defines two small helpers, inline so that several
 * sources can include them without clashing at link time. The helpers sit in a named namespace and
 * are lifted out by the using-declarations at the end. All these names land in the global
 * namespace of whatever includes the header, so a new global name in one of the sources can
 * collide with them.
 */
#pragma once
// What the server service's sources share (internal to them, ServerApiNX*.cpp): the reply record and the
// session id every operation logs under.
#include "api/ServerApiNX.h"

#include <charconv>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "api/DashboardImageStore.h"
#include "api/KaldorFirmwareArtifacts.h"
#include "api/StoredSettingsCheck.h"
#include "commands/KaldorUploadFile.h"
#include "controllers/FirmwareCatalog.h"
#include "controllers/IDeviceController.h"
#include "foundation/StringFunctions.h"
#include "llrp/ResolvedDevice.h"
#include "rest/UIDevice.h"
#include "rest/model/FirmwareUpdateBatchAcceptedItem.h"
#include "rest/model/FirmwareUpdateBatchRejectedItem.h"
#include "rest/model/FirmwareUpdateBatchSkippedItem.h"
#include "db/ClientSettings.h"
#include "devicemodel/SettingsDocument.h"
#include "db/DashboardWorkspaceRepository.h"
#include "db/MetadataRepository.h"
#include "db/SettingsRepository.h"
#include "db/UserAccountRepository.h"
#include "devicemodel/INetworkManagers.h"
#include "foundation/BoundedJson.h"
#include "foundation/NXConfig.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/RequestScope.h"
#include "foundation/SessionContext.h"
#include "foundation/Version.h"
#include "net/NXNetworkLinkManagerInterface.h"
#include "net/NXX86NetworkLink.h"
#include "rest/model/FirmwareUpdateBatchStartRequest.h"
#include "rest/model/FirmwareUpdateBatchStartResponse.h"
#include "rest/model/MessageStatusResponse.h"
#include "rest/model/NetworkInterfaceSetEnabledRequest.h"
#include "rest/model/OfflineAccountRegistration.h"
#include "rest/model/OfflineAccountRegistrationResponse.h"
#include "rest/model/OfflineLoginRequest.h"
#include "rest/model/OfflineResumeRequest.h"
#include "rest/model/OfflineSessionResponse.h"
#include "rest/model/ServerAuthState.h"
#include "rest/model/SessionUserUpdate.h"
#include "signet/SettingsSupport.h"
#include "telemetry/SentryUtils.h"

using json = nlohmann::json;
using namespace org::openapitools::server::model;
using ks::logging::Status;

namespace server_api_detail {

// The settings and session operations pass "ok" as the status: a refusal or a failure leaves them
// as an exception, never as a reply.
inline MessageStatusResponse reply(const std::string& status, const std::string& message) {
    MessageStatusResponse response;
    response.setStatus(status);
    response.setMessage(message);
    return response;
}

// Reads the session afresh on each call and returns the id as a string of its own.
inline std::string currentSessionId() { return SessionContext::currentSession().sessionId(); }

} // namespace server_api_detail

using server_api_detail::currentSessionId;
using server_api_detail::reply;
