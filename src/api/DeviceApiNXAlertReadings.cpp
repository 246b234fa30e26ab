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

// Alert readings, and the RDM response observer with its status-message part.

using namespace org::openapitools::server::model;
using json = nlohmann::json;

using device_api_detail::UnifiedFacts;
using device_api_detail::readUnifiedFacts;
using device_api_detail::isZeroUid;

namespace {

// Minimum bytes of a response whose E1.20 fields may be read: header (24) + parameter data.
bool holdsWholeParameterData(const RdmPacketMembers& packet) {
    return packet.messageLength >= rdm::kHeaderSize + packet.parameterDataLength &&
           packet.messageLength >= rdm::kHeaderSize;
}

} // namespace

// ---------------------------------------------------------------- alert readings

namespace {

bool isSensorSignal(const std::string& signal) { return signal.size() >= 7 && signal.compare(0, 7, "sensor.") == 0; }

json statusReadingsJson(const std::vector<DeviceApiNX::StatusReading>& readings) {
    json out = json::array();
    for (const auto& reading : readings) {
        json value = reading.value ? json(*reading.value) : json(nullptr);
        out.push_back({{"signal", reading.signal}, {"sampledAt", reading.sampledAtMs}, {"value", std::move(value)}});
    }
    return out;
}

} // namespace

json DeviceApiNX::alertReadings(const std::string& rigId, const std::string& deviceId,
                                const std::set<std::string>& signals) {
    json result = json::array();
    bool proceed = false;
    const std::shared_ptr<void> scope = acquireRuntimeScope(proceed);
    if (!proceed) return result;
    if (!networkManagers_ || rigId != SessionContext::currentSession().rigId() || networkManagers_->isPausedForReset())
        return result;

    const ResolvedDevice device = deviceController_.resolveDevice(deviceId);
    if (!device.unifiedDevice) return result;
    const UnifiedFacts facts = readUnifiedFacts(device);
    if (!facts.found || isZeroUid(facts.rdmUid)) return result;
    const RdmUid uid = facts.rdmUid;

    bool wantSensors = false;
    for (const std::string& signal : signals) wantSensors = wantSensors || isSensorSignal(signal);
    const bool wantStatus = signals.contains("device.warning") || signals.contains("device.error");

    bool due = false;
    {
        const std::lock_guard lock(alertMutex_);
        const int64_t now = monotonicUs();
        if (alertRigId_ != rigId) {
            alertPolling_.clear();
            alertRigId_ = rigId;
        }
        AlertPollingState& entry = alertPolling_[uid];
        if (entry.lastPollUs == 0 || now - entry.lastPollUs >= kStatusPollIntervalUs) {
            due = true;
            entry.lastPollUs = now;
        }
        if (wantStatus && entry.statusUnsupported)
            result = json::array({{{"signal", "device.warning"}, {"unsupported", true}},
                                  {{"signal", "device.error"}, {"unsupported", true}}});
        else if (wantStatus)
            result = statusReadingsJson(entry.readings);
        // Entries go by the time of their last poll or last reading, whichever is later, so that an
        // ACK_OVERFLOW reset of the poll time never drops the status messages gathered so far.
        std::erase_if(alertPolling_, [now](const auto& item) {
            const int64_t last = std::max(item.second.lastPollUs, item.second.lastReadingUs);
            return now - last > kAlertEntryLifetimeUs;
        });
    }

    if (due && wantSensors) networkManagers_->requestSensorValueRefresh(uid, false);

    if (wantSensors) {
        std::optional<std::vector<Sensor>> sensors;
        if (device.uiDevice && device.uiDevice->sensorsIsSet()) sensors = device.uiDevice->getSensors();
        auto findSensor = [&](int id) -> const Sensor* {
            if (!sensors) return nullptr;
            for (const Sensor& sensor : *sensors)
                if (sensor.getId() == id) return &sensor;
            return nullptr;
        };
        for (const std::string& signal : signals) {
            if (!isSensorSignal(signal)) continue;
            const std::size_t colon = signal.find(':');
            // Non-numeric ids throw std::invalid_argument, numbers beyond int std::out_of_range.
            const int id = std::stoi(colon == std::string::npos ? signal : signal.substr(colon + 1));
            if (id < 0 || id > 255) {
                // Not a sensor id of RDM: never read another sensor's values modulo 256.
                result.push_back({{"signal", signal}, {"unsupported", true}});
                continue;
            }
            const std::vector<SensorTimelineSample> samples =
                networkManagers_->getSensorTimeline(uid, static_cast<uint8_t>(id));
            const Sensor* sensor = findSensor(id);
            if (samples.empty()) {
                // A device tells its sensor count (DEVICE_INFO) also when it has none and lists no sensors:
                // an id beyond it, or one missing from its list, is a sensor it does not have.
                const bool counted = device.uiDevice && device.uiDevice->sensorCountIsSet();
                const bool lacks = counted ? id >= device.uiDevice->getSensorCount()
                                           : sensors && !sensors->empty() && !sensor;
                if (lacks) result.push_back({{"signal", signal}, {"unsupported", true}});
                continue;
            }
            const SensorTimelineSample& last = samples.back();
            if (signal.starts_with("sensor.value:")) {
                result.push_back({{"signal", signal}, {"sampledAt", last.timestamp / 1000}, {"value", last.value}});
            } else if (sensor) {
                const bool outOfRange = last.value < sensor->getNormalMin() || last.value > sensor->getNormalMax();
                result.push_back({{"signal", signal}, {"sampledAt", last.timestamp / 1000}, {"value", outOfRange}});
            }
        }
    }

    if (!(due && wantStatus)) return result;
    bool reachable;
    if (device.artNetTodReachable) reachable = networkManagers_->protocolMode(UnifiedDevice::ARTNET) == ProtocolMode::Active;
    else reachable = device.canLlrpRdm();
    if (device.canLlrpRdm()) reachable = reachable && networkManagers_->protocolMode(UnifiedDevice::LLRP) == ProtocolMode::Active;
    if (!reachable) return result;

    std::vector<char> packet;
    {
        std::array<uint8_t, 257> buffer{};
        const uint8_t statusType = static_cast<uint8_t>(rdm::StatusType::STATUS_WARNING);
        std::span<uint8_t> built;
        {
            const TickLock lock = networkManagers_->lockTickExecution();
            RdmControllerManager* manager = networkManagers_->rdmManager();
            if (!manager) return result;
            built = manager->buildGenericRequest(uid, buffer, rdm::RDMCommandClass::GET_COMMAND,
                                                 rdm::RDMParameterID::STATUS_MESSAGES,
                                                 std::span<const uint8_t>(&statusType, 1));
        }
        if (built.empty()) return result;
        {
            const std::lock_guard lock(alertMutex_);
            alertPolling_[uid].pendingTransactionNumber = built[15];
        }
        packet.assign(reinterpret_cast<const char*>(built.data()), reinterpret_cast<const char*>(built.data()) + built.size());
    }
    networkManagers_->sendRdmPacket(device, std::move(packet));
    return result;
}

// ---------------------------------------------------------------- RDM response observer

void DeviceApiNX::observeRdmResponse(const RdmResponseDetails& details) {
    if (!details.packet) return;
    const RdmPacketMembers& packet = *details.packet;
    if (!holdsWholeParameterData(packet)) return;
    const auto pid = packet.getPid();
    if (E137_4::isFtcPid(pid)) {
        observeFtcResponse(details);
        return;
    }
    if (pid == rdm::RDMParameterID::STATUS_MESSAGES &&
        packet.getCommandClass() == rdm::RDMCommandClass::GET_COMMAND_RESPONSE)
        observeStatusMessages(details);
}

void DeviceApiNX::observeStatusMessages(const RdmResponseDetails& details) {
    const RdmPacketMembers& packet = *details.packet;
    const RdmUid source = packet.getSource();
    const uint8_t responseType = packet.portIdOrResponseType;
    const std::lock_guard lock(alertMutex_);
    auto it = alertPolling_.find(source);
    if (it == alertPolling_.end()) return;
    AlertPollingState& entry = it->second;
    if (!entry.pendingTransactionNumber || *entry.pendingTransactionNumber != packet.transactionNumber) return;
    entry.pendingTransactionNumber.reset();
    constexpr uint8_t kAck = 0;
    constexpr uint8_t kNack = 2;
    constexpr uint8_t kAckOverflow = 3;
    if (responseType == kNack) {
        // NR_UNKNOWN_PID and NR_UNSUPPORTED_COMMAND_CLASS: the device never reports status messages, and
        // rules judge it without them. Other reasons (a busy proxy, a fault) may pass and change nothing.
        constexpr uint16_t kUnknownPid = 0x0000;
        constexpr uint16_t kUnsupportedCommandClass = 0x0005;
        const auto data = packet.data();
        if (data.size() != 2) return;
        const uint16_t reason = static_cast<uint16_t>((data[0] << 8) | data[1]);
        if (reason != kUnknownPid && reason != kUnsupportedCommandClass) return;
        entry.statusUnsupported = true;
        entry.lastReadingUs = monotonicUs();
        return;
    }
    if (responseType != kAck && responseType != kAckOverflow) return;
    const auto counts = entry.statusMessages.update(packet.data());
    if (!counts) return;
    entry.statusUnsupported = false;
    const bool overflow = responseType == kAckOverflow;
    const int64_t now = wallMs();
    auto value = [overflow](uint32_t count) -> std::optional<bool> {
        if (count > 0) return true;
        if (overflow) return std::nullopt;  // more messages are still queued on the device
        return false;
    };
    entry.readings = {StatusReading{"device.warning", now, value(counts->first)},
                      StatusReading{"device.error", now, value(counts->second)}};
    entry.lastReadingUs = monotonicUs();
    if (overflow) entry.lastPollUs = 0;
}
