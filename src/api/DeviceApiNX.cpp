/*
 * Answers requests about one device (record, cues, activity log, details, sensor refresh and
 * sensor timeline) and holds the reply and check helpers for commands. A request takes a runtime
 * hold, resolves the id through the controller and then works with two views of the device:
 * `uiDevice`, the listed record, and `unifiedDevice`, the entry in the network model. Facts from
 * the network model are read under the tick lock by `readUnifiedFacts`. A missing device leaves a
 * read as an exception, while the helpers return refusals as a `CommandResponse` of type "error".
 * RDM responses come in separately, through a relay that the constructor connects and the
 * destructor cuts.
 */
#include "api/DeviceApiNX.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/DeviceApiNXInternal.h"
#include "catalogue/IDeviceActivityLogger.h"
#include "commands/KaldorUploadFile.h"
#include "controllers/IDeviceController.h"
#include "db/ActivityLogRepository.h"
#include "db/SensorHistoryRepository.h"
#include "devicemodel/DeviceErrors.h"
#include "devicemodel/INetworkManagers.h"
#include "devicemodel/UnifiedDevice.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/RequestScope.h"
#include "foundation/SessionContext.h"
#include "foundation/StringFunctions.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "llrp/ResolvedDevice.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmFileTransferClient.h"
#include "rdm/RdmFileTransferMessages.h"
#include "rdm/RdmPacket.h"
#include "rdm/RdmResponse.h"
#include "rest/UIDevice.h"
#include "rest/model/ActivityLogEntry.h"
#include "rest/model/ArtNetPortUpdate.h"
#include "rest/model/CommandResponse.h"
#include "rest/model/Device.h"
#include "rest/model/DeviceDetails.h"
#include "rest/model/DeviceDeviceIdIpConfigPost_request.h"
#include "rest/model/KaldorCue.h"
#include "rest/model/KaldorDeviceSettingsUpdate.h"
#include "rest/model/UpdateDeviceNameRequest.h"
#include "rest/model/UpdateDmxPersonalityRequest.h"
#include "rest/model/UpdateDmxStartAddressRequest.h"
#include "rest/model/UpdateKaldorProperty.h"
#include "rest/model/_device__deviceId__cues_get_200_response.h"

using namespace org::openapitools::server::model;
using NXLogging::LogBuilder;
using NXLogging::LogLevel;
using ks::logging::Status;
using json = nlohmann::json;

using device_api_detail::commandError;
using device_api_detail::commandOk;
using device_api_detail::logLine;
using device_api_detail::parsesAsUuid;
using device_api_detail::UnifiedFacts;
using device_api_detail::readUnifiedFacts;
using device_api_detail::isZeroUid;

namespace device_api_detail {

// ---------------------------------------------------------------- replies

CommandResponse commandResponse(const std::string& type, int status, const std::string& message,
                                const std::string& requestId, bool deviceWillDisconnect) {
    CommandResponse response;
    response.setType(type);
    response.setStatus(std::to_string(status));
    response.setMessage(message);
    response.setRequestId(requestId);
    // Set only when true; otherwise the member is left untouched in the reply.
    if (deviceWillDisconnect) response.setDeviceWillDisconnect(true);
    return response;
}

// An error reply carries an empty request id, and its status travels as text in the body, such as
// "404".
CommandResponse commandError(int status, const std::string& message) {
    return commandResponse("error", status, message, "", false);
}

CommandResponse commandOk(const std::string& requestId, bool deviceWillDisconnect) {
    return commandResponse("success", 200, "Command executed successfully", requestId, deviceWillDisconnect);
}

const std::string& getRequestId(const CommandSuccess& value) { return commandResultRequestId(value); }

// `std::get_if` gives null when the variant holds another kind of error, so only a device error of
// kind `UpdateInProgress` becomes 409 and everything else is 400.
int commandErrorStatusCode(const CommandError& error) {
    if (const auto* device = std::get_if<DeviceError>(&error); device && device->kind == DeviceError::UpdateInProgress)
        return 409;
    return 400;
}

// A device without a listed record counts as writable here.
bool isReadOnlyDevice(const ResolvedDevice& device) { return device.uiDevice && device.uiDevice->isReadOnly(); }

CommandResponse rejectKnownDevice(IDeviceController& controller, const ResolvedDevice& device,
                                  DevicePropertyType propertyType, const std::string& summary,
                                  const std::string& details, const std::string& requestId, int status) {
    // The refusal is logged as activity only when there is both a logger and a listed record to
    // take the id from. The caller gets the same reply either way.
    IDeviceActivityLogger* logger = controller.getActivityLogger();
    if (logger && device.uiDevice) {
        UserActionFailedEvent event;
        event.deviceId = device.uiDevice->getId();
        event.property = propertyType;
        event.action = summary;
        event.message = details;
        event.requestId = requestId;
        event.outcome = "rejected";
        logger->log(std::move(event));
    }
    return commandError(status, details);
}

// The function and line are the caller's, but the file recorded is this one, whichever file the
// call comes from.
LogBuilder logLine(const char* function, int line, LogLevel level) {
    LogBuilder builder(__FILE__, function, line);
    builder.level(level);
    return builder;
}

bool parsesAsUuid(const std::string& deviceId) { return StringFunctions::stringToUUID(deviceId).has_value(); }

// Uses `device.unifiedDevice` only as a null test and looks the device up again by UUID, because
// the model may have changed since the id was resolved. `found` stays false without managers, with
// an id that is no UUID, or when the device has left the model; callers must test it before
// trusting `rdmUid`.
UnifiedFacts readUnifiedFacts(const ResolvedDevice& device, bool wantCues) {
    UnifiedFacts facts;
    if (!device.unifiedDevice) return facts;
    INetworkManagers* managers = device.networkManagers;
    const std::optional<UUIDv4> uuid = StringFunctions::stringToUUID(device.deviceId);
    if (!managers || !uuid) return facts;
    // Held until the function returns: the manager and device pointers obtained below are used
    // only under this lock and are not handed out.
    const TickLock lock = managers->lockTickExecution();
    UnifiedDeviceManager* manager = managers->unifiedDeviceManager();
    UnifiedDevice* unified = manager ? manager->findDeviceByUuid(*uuid) : nullptr;
    if (!unified) return facts;
    facts.found = true;
    facts.supportsSignet = unified->supportsProtocol(UnifiedDevice::SIGNET);
    facts.rdmUid = unified->getId().getRdmUid();
    if (wantCues) {
        // The cast gives null both for a missing info object and for one of another type; `cues`
        // then stays unset.
        if (const auto* info = dynamic_cast<const kaldor::KaldorDeviceInfo*>(unified->getDeviceInfo(UnifiedDevice::KALDOR)))
            facts.cues = info->cues;
    }
    return facts;
}

// Callers treat the all-zero UID as "this device has no RDM UID" and send no sensor request for
// it.
bool isZeroUid(const RdmUid& uid) { return uid.manufacturerId == 0 && uid.deviceId == 0; }

// The common start of a write: steps 3 to 6 after the quiet check and the scope. Returns a reply when
// the write ends here.
std::optional<CommandResponse> checkKnownWritableDevice(IDeviceController& controller, const std::string& deviceId,
                                                        const ks::logging::RequestScope& scope,
                                                        DevicePropertyType property, const char* summary,
                                                        const char* requestedMessage, ResolvedDevice& device,
                                                        const char* function) {
    // The checks run from cheap to specific: a malformed id ends with 400 before the controller is
    // asked, an unknown device with 404, a read-only one with 403. When nothing is returned,
    // `device` has been filled and its `unifiedDevice` is not null, so the write can go on with
    // it.
    if (!parsesAsUuid(deviceId)) {
        logLine(function, __LINE__, LogLevel::warning).status(Status::rejected).message("Could not parse device ID as UUID");
        return commandError(400, "Invalid uuid");
    }
    logLine(function, __LINE__, LogLevel::info).status(Status::requested).message(requestedMessage);
    device = controller.resolveDevice(deviceId);
    if (!device.unifiedDevice) {
        logLine(function, __LINE__, LogLevel::warning).status(Status::rejected).message("Device not found");
        return commandError(404, "Device not found");
    }
    // This comes last because the refusal is recorded against the resolved device.
    if (isReadOnlyDevice(device))
        return rejectKnownDevice(controller, device, property, summary, kReadOnlyMessage, scope.requestId(), 403);
    return std::nullopt;
}

void logRefusal(const char* function, int line, const std::string& reason) {
    logLine(function, line, LogLevel::warning).status(Status::rejected).message(reason);
}

} // namespace device_api_detail

// ---------------------------------------------------------------- construction

// Forwards RDM responses to the service until the service's destructor disconnects it, so that no
// delivery reaches a destroyed service (the managers keep the callback forever).
struct DeviceApiNX::ObserverRelay {
    // Guards `target`, held over each delivery: the destructor's disconnect waits out one in progress.
    std::mutex mutex;
    // Does not own the service. Null after the disconnect, which makes later deliveries do
    // nothing.
    DeviceApiNX* target = nullptr;
};

// With null `networkManagers` no observer is registered and `observerRelay_` stays empty, which
// the destructor tests.
DeviceApiNX::DeviceApiNX(IDeviceController& deviceController, const FirmwareCatalog* firmwareCatalog,
                         INetworkManagers* networkManagers, INetworkController* networkController)
    : deviceController_(deviceController),
      networkController_(networkController),
      firmwareCatalog_(firmwareCatalog),
      networkManagers_(networkManagers) {
    if (networkManagers_) {
        observerRelay_ = std::make_shared<ObserverRelay>();
        // Set before the callback is registered, so that the first delivery already finds its
        // target.
        observerRelay_->target = this;
        // The callback shares ownership of the relay, so the mutex still exists when a response
        // arrives after the service is gone. Capturing `this` instead would leave it with a
        // dangling pointer.
        networkManagers_->addRdmResponseCallback([relay = observerRelay_](const RdmResponseDetails& details) {
            // The mutex is not recursive: the service must not be destroyed from within
            // `observeRdmResponse`, as the destructor would wait for a lock its own thread holds.
            const std::lock_guard lock(relay->mutex);
            if (!relay->target) return;
            // A failing observer is logged here, so that its exception does not reach the managers
            // that deliver the response.
            try {
                relay->target->observeRdmResponse(details);
            } catch (const std::exception& e) {
                LogBuilder(__FILE__, "observeRdmResponse", __LINE__)
                    .level(LogLevel::error)
                    .errorMessage(e.what())
                    .message("RDM response observer failed");
            }
        });
    }
}

// The body runs before any member is destroyed, so a delivery that it waits out still sees a
// complete service.
DeviceApiNX::~DeviceApiNX() {
    if (observerRelay_) {
        const std::lock_guard lock(observerRelay_->mutex);
        observerRelay_->target = nullptr;
    }
}

// The setters assign without a lock, so they must not run at the same time as requests that read
// these members. An unset repository or history provider leaves its part of the answer empty, and
// an unset time source means the current system one.
void DeviceApiNX::setActivityLogRepository(IActivityLogRepository* repository) { activityLogRepository_ = repository; }
void DeviceApiNX::setRecordedSensorHistory(RecordedSensorHistory provider) { recordedSensorHistory_ = std::move(provider); }
void DeviceApiNX::setRuntimeScope(RuntimeScope provider) { runtimeScope_ = std::move(provider); }
void DeviceApiNX::setFtcProgressPublisher(FtcProgressPublisher publisher) { ftcProgressPublisher_ = std::move(publisher); }
void DeviceApiNX::setTimeSource(const NXSystemTimeInterface* timeSource) { timeSource_ = timeSource; }
void DeviceApiNX::setFtcSleeper(Sleeper sleeper) { ftcSleeper_ = std::move(sleeper); }

void DeviceApiNX::tick() { deviceController_.tick(); }

bool DeviceApiNX::hasTickWork() { return deviceController_.hasTickWork(); }

// The source is chosen at each call, so one set later takes effect from the next reading.
// Monotonic time suits intervals, as it does not follow changes of the wall clock.
int64_t DeviceApiNX::monotonicUs() const {
    const NXSystemTimeInterface& time = timeSource_ ? *timeSource_ : NXSystemTimeInterface::current();
    return time.getMonotonicTimeInMicroseconds();
}

// The division drops the rest: 1999 µs gives 1 ms.
int64_t DeviceApiNX::wallMs() const {
    const NXSystemTimeInterface& time = timeSource_ ? *timeSource_ : NXSystemTimeInterface::current();
    return time.getCurrentTimeInMicroseconds() / 1000;
}

// Callers must test `proceed` and not the handle: without a provider the handle is empty although
// the work may go on. With a provider, an empty handle means that no runtime is available and
// `proceed` is false. The handle has to be kept for as long as the runtime is used.
std::shared_ptr<void> DeviceApiNX::acquireRuntimeScope(bool& proceed) const {
    if (!runtimeScope_) {
        proceed = true;
        return {};
    }
    std::shared_ptr<void> handle = runtimeScope_();
    proceed = handle != nullptr;
    return handle;
}

// Unlike `acquireRuntimeScope`, this does not tell a missing provider from a refused scope; the
// reads below go on in both cases.
std::shared_ptr<void> DeviceApiNX::holdRuntime() const { return runtimeScope_ ? runtimeScope_() : nullptr; }

bool DeviceApiNX::runtimeClosing() const {
    // While this thread holds its scope no other runtime can start, so an empty answer means the held
    // one is stopping; a granted one is nested in the held scope and takes no lock.
    return runtimeScope_ && runtimeScope_() == nullptr;
}

CommandResponse DeviceApiNX::commandOkResponse(const std::string& requestId, bool deviceWillDisconnect) const {
    return commandOk(requestId, deviceWillDisconnect);
}

// ---------------------------------------------------------------- device read

Device DeviceApiNX::deviceDeviceIdGet(std::string deviceId) {
    // Kept in a named local so that the hold lasts to the end of the call; an unnamed result would
    // be released at once.
    const std::shared_ptr<void> runtimeHold = holdRuntime();
    const ResolvedDevice device = deviceController_.resolveDevice(deviceId);
    // Every listed device, a disconnected one too, answers with the record the lists show.
    if (!device.uiDevice) throw ks::core::DeviceNotFoundError("Device not found: " + deviceId);
    // The changes below go into this copy; the listed record stays as it was.
    Device record = *device.uiDevice;
    // The times the device shows (a pass time it follows), not the base record's own texts.
    const std::string seen = device.uiDevice->getLastSeen();
    // `seen` was read once, so for a device that follows a pass time both fields show the same
    // text even if that time moves on meanwhile.
    record.setLastSeen(seen);
    record.setLastPolled(device.uiDevice->followsPassTime() ? seen : device.uiDevice->getLastPolled());
    record.setStableId(device.uiDevice->stableId);
    return record;
}

// ---------------------------------------------------------------- reads

DeviceApiNX::CuesResponse DeviceApiNX::deviceDeviceIdCuesGet(std::string deviceId) {
    const std::shared_ptr<void> runtimeHold = holdRuntime();
    const ks::logging::RequestScope scope("api.device.read", std::nullopt, deviceId, "");
    // Tested before the device is resolved, so a malformed id is an invalid argument and not a
    // missing device.
    if (!parsesAsUuid(deviceId)) {
        KS_LOG(warning).kv("deviceId", deviceId).message("Could not parse device ID as UUID");
        throw std::invalid_argument("Invalid uuid");
    }
    const ResolvedDevice device = deviceController_.resolveDevice(deviceId);
    if (!device.unifiedDevice) {
        KS_LOG(warning).deviceId(deviceId).message("/device/{deviceId}/cues found no device");
        throw ks::core::DeviceNotFoundError("Device not found");
    }
    const UnifiedFacts facts = readUnifiedFacts(device, true);
    std::vector<KaldorCue> cues;
    // A device without cue data, or one that left the model after it was resolved, gets an empty
    // list and not an error.
    if (facts.cues) {
        cues.reserve(facts.cues->size());
        for (const kaldor::Cue& cue : *facts.cues) {
            KaldorCue out;
            out.setIdx(cue.index);
            out.setName(cue.name);
            out.setFadeTime(cue.fadeTime);
            out.setHoldTime(cue.holdTime);
            out.setLinkCue(cue.linkCue);
            // The iterator pair converts the DMX values one by one to the int32_t elements that
            // the response model takes.
            out.setDmxData(std::vector<int32_t>(cue.dmxData.begin(), cue.dmxData.end()));
            cues.push_back(std::move(out));
        }
    }
    CuesResponse response;
    response.setCues(cues);
    return response;
}

std::vector<ActivityLogEntry> DeviceApiNX::deviceDeviceIdActivityLogsGet(std::string deviceId) {
    const std::shared_ptr<void> runtimeHold = holdRuntime();
    const ks::logging::RequestScope scope("api.device.read", std::nullopt, deviceId, "");
    if (!parsesAsUuid(deviceId)) throw std::invalid_argument("Invalid uuid");
    const ResolvedDevice device = deviceController_.resolveDevice(deviceId);
    // Asks for the listed record and not the network entry, so a device that has left the network
    // still shows its log.
    if (!device.uiDevice) throw ks::core::DeviceNotFoundError("Device not found");
    // Comes after the device check, so an unknown device is reported as missing even without a
    // repository.
    if (!activityLogRepository_) return {};
    // The entries are limited to the rig of the current session.
    return activityLogRepository_->getEntriesForDevice(SessionContext::currentSession().rigId(), deviceId);
}

DeviceDetails DeviceApiNX::deviceDeviceIdDetailsGet(std::string deviceId) {
    const std::shared_ptr<void> runtimeHold = holdRuntime();
    const ResolvedDevice device = deviceController_.resolveDevice(deviceId);
    // Either view is enough to pass here; the listed record is demanded only after the refresh has
    // been requested.
    if (!device.unifiedDevice && !device.uiDevice) throw ks::core::DeviceNotFoundError("Device not found: " + deviceId);
    // A device that is no longer in the network model answers from its last known record, unrefreshed.
    if (networkManagers_ && device.unifiedDevice) {
        const UnifiedFacts facts = readUnifiedFacts(device);
        // The second argument is false: reading the details does not allow passive transport,
        // whereas the refresh route passes on its caller's choice.
        if (facts.found && !isZeroUid(facts.rdmUid)) networkManagers_->requestSensorValueRefresh(facts.rdmUid, false);
    }
    // Catches a device that is in the network model but has no listed record; the details below
    // come from that record alone.
    if (!device.uiDevice) throw ks::core::DeviceNotFoundError("Device not found: " + deviceId);
    const UIDevice& ui = *device.uiDevice;
    DeviceDetails details;
    details.setId(deviceId);
    // Each test keeps a value the device has not reported out of the reply; copying it regardless
    // would mark a default as a real reading.
    if (ui.slotsIsSet()) details.setSlots(ui.getSlots());
    if (ui.subDeviceCountIsSet()) details.setSubDeviceCount(ui.getSubDeviceCount());
    if (ui.sensorCountIsSet()) details.setSensorCount(ui.getSensorCount());
    if (ui.sensorsIsSet()) details.setSensors(ui.getSensors());
    if (ui.bootSoftwareVersionIsSet()) details.setBootSoftwareVersion(ui.getBootSoftwareVersion());
    if (ui.deviceHoursIsSet()) details.setDeviceHours(ui.getDeviceHours());
    if (ui.lampHoursIsSet()) details.setLampHours(ui.getLampHours());
    if (ui.lampStrikesIsSet()) details.setLampStrikes(ui.getLampStrikes());
    if (ui.lampStateIsSet()) details.setLampState(ui.getLampState());
    if (ui.lampOnModeIsSet()) details.setLampOnMode(ui.getLampOnMode());
    if (ui.devicePowerCyclesIsSet()) details.setDevicePowerCycles(ui.getDevicePowerCycles());
    if (ui.rdmDeviceMapIsSet()) details.setRdmDeviceMap(ui.getRdmDeviceMap());
    if (ui.kaldorInfoIsSet()) details.setKaldorInfo(ui.getKaldorInfo());
    // These two lists are judged by their content, so an empty one is left out of the reply.
    if (const auto list = ui.getProductDetails(); !list.empty()) details.setProductDetails(list);
    if (const auto list = ui.getAvailableLanguages(); !list.empty()) details.setAvailableLanguages(list);
    return details;
}

// ---------------------------------------------------------------- sensors

CommandResponse DeviceApiNX::deviceDeviceIdSensorsRefreshPost(std::string deviceId, bool allowPassiveTransport) {
    const std::shared_ptr<void> runtimeHold = holdRuntime();
    const ResolvedDevice device = deviceController_.resolveDevice(deviceId);
    if (!device.unifiedDevice) throw ks::core::DeviceNotFoundError("Device not found: " + deviceId);
    const UnifiedFacts facts = readUnifiedFacts(device);
    // A device that vanished after it was resolved gets this same answer, since `found` is then
    // false and no UID is known.
    if (!facts.found || isZeroUid(facts.rdmUid)) return commandError(400, "Device does not expose an RDM UID");
    if (!networkManagers_) return commandError(500, "Sensor refresh is unavailable");
    networkManagers_->requestSensorValueRefresh(facts.rdmUid, allowPassiveTransport);
    // Success says that the refresh was requested, not that new values have arrived. The request
    // id is generated here for this reply.
    return commandOk(StringFunctions::generateRandomId(), false);
}

// Joins two sources into one list: recorded history up to the start of the live samples, then the
// live samples themselves.
json DeviceApiNX::deviceDeviceIdSensorsSensorIdTimelineGet(std::string deviceId, int sensorId) {
    const std::shared_ptr<void> runtimeHold = holdRuntime();
    const ResolvedDevice device = deviceController_.resolveDevice(deviceId);
    if (!device.unifiedDevice) throw ks::core::DeviceNotFoundError("Device not found: " + deviceId);
    json samples = json::array();
    // Stands before the range check, so without managers an out-of-range sensor id also gets an
    // empty list.
    if (!networkManagers_) return json{{"samples", samples}};
    // Must precede the cast to uint8_t below, which would turn 256 into 0 and read another sensor.
    if (sensorId < 0 || sensorId > 255) throw std::invalid_argument("sensorId must be between 0 and 255");
    const UnifiedFacts facts = readUnifiedFacts(device);
    if (!facts.found || isZeroUid(facts.rdmUid)) return json{{"samples", samples}};
    const std::vector<SensorTimelineSample> live =
        networkManagers_->getSensorTimeline(facts.rdmUid, static_cast<uint8_t>(sensorId));
    if (recordedSensorHistory_) {
        // Live times are in microseconds and history times in milliseconds: a first live sample at
        // 5000900 gives the bound 5000. This relies on `live` starting with its oldest sample.
        // Without live samples the largest value leaves the history unbounded.
        const int64_t bound = live.empty() ? std::numeric_limits<int64_t>::max() : live.front().timestamp / 1000;
        // History is looked up under the id of the listed record, with the requested id as the
        // substitute when there is no such record.
        const std::string historyId = device.uiDevice ? device.uiDevice->getId() : deviceId;
        for (const SensorSample& sample : recordedSensorHistory_(historyId, sensorId, bound)) {
            // A recorded sample without a value is left out, while one that lacks only its raw
            // value is kept with 0.
            if (!sample.value) continue;
            samples.push_back({{"timestampMs", sample.ts}, {"value", *sample.value}, {"rawValue", sample.rawValue.value_or(0)}});
        }
    }
    // Appended after the history so that the list runs on in time; nothing is sorted or merged
    // here. Only live samples carry the lowest, highest and recorded values, so a reader of the
    // list must cope with entries that lack them.
    for (const SensorTimelineSample& sample : live) {
        samples.push_back({{"timestampMs", sample.timestamp / 1000},
                           {"value", sample.value},
                           {"rawValue", sample.rawValue},
                           {"lowestDetectedValue", sample.lowestDetectedValue},
                           {"highestDetectedValue", sample.highestDetectedValue},
                           {"recordedValue", sample.recordedValue}});
    }
    return json{{"samples", samples}};
}
