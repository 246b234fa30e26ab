#include "controllers/DeviceController.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "artnet/ArtNetRemoteDeviceManager.h"
#include "artnet/ArtNetTodManager.h"
#include "catalogue/DeviceProfileRegistry.h"
#include "commands/ArtNetCommandRunner.h"
#include "commands/IPropertyUpdateTracker.h"
#include "commands/IdentifyReflection.h"
#include "commands/IpSettings.h"
#include "commands/KaldorCommandRunner.h"
#include "commands/KaldorUploadFile.h"
#include "commands/RdmCommandRunner.h"
#include "commands/RdmSender.h"
#include "commands/TransportFallbackChain.h"
#include "controllers/DeviceControllerInternal.h"
#include "controllers/INetworkController.h"
#include "devicemodel/INetworkManagers.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/StringFunctions.h"
#include "kaldor/HttpResult.h"
#include "kaldor/IKaldorManager.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "llrp/LlrpDeviceManager.h"
#include "llrp/host/LlrpUnifiedDeviceBridge.h"
#include "net/NXNetworkLinkInterface.h"
#include "net/NXNetworkLinkManagerInterface.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rest/UIDevice.h"
#include "rest/model/KaldorIpConfigUpdate.h"
#include "signet/DeviceInfo.h"
#include "signet/Tid.h"

// Identify as a transport fall-back chain, with the remembered identify preference.

using NXLogging::LogLevel;

using device_controller_detail::unsupported;
using device_controller_detail::supportsTid;

namespace {

constexpr uint16_t kTidRootIdentify = 0x0607;

std::string transportList(const std::vector<RdmTransport>& order) {
    std::string text;
    for (size_t i = 0; i < order.size(); ++i) {
        if (i) text += ", ";
        text += rdmTransportPlainName(order[i]);
    }
    return text;
}

}  // namespace

const char* identifyCandidateName(DeviceController::IdentifyCandidate candidate) noexcept {
    switch (candidate) {
        case DeviceController::IdentifyCandidate::SIGNET: return "SIGNET";
        case DeviceController::IdentifyCandidate::KALDOR_HTTP: return "KALDOR_HTTP";
        case DeviceController::IdentifyCandidate::RDM_LLRP: return "RDM_LLRP";
        case DeviceController::IdentifyCandidate::ARTNET: return "ARTNET";
        case DeviceController::IdentifyCandidate::RDM_ART_RDM: return "RDM_ART_RDM";
    }
    return "UNKNOWN";
}

// --- identify

std::vector<DeviceController::IdentifyCandidate> DeviceController::buildIdentifyCandidates(
    const ResolvedDevice& device) const {
    const bool rdm = hasRdmRecord(device);
    const bool llrp = hasLlrpRecord(device);
    bool gatewayRecord = false;
    bool signet = false;
    {
        const TickLock lock = networkManagers_.lockTickExecution();
        if (const UnifiedDevice* unified = findDevice(device.deviceId))
            gatewayRecord = unified->supportsProtocol(UnifiedDevice::KALDOR);
        if (auto target = signetTarget(device))
            signet = supportsTid(target->record, target->record.endpoint != 0 ? signet::TID_EP_IDENTIFY : kTidRootIdentify);
    }
    bool fixture = false;
    if (device.uiDevice)
        fixture = device.uiDevice->getNodeType().getValue() ==
                  org::openapitools::server::model::NodeType::eNodeType::FIXTURE;
    const bool rdmFirst = rdm && (fixture || !gatewayRecord);

    std::vector<IdentifyCandidate> candidates;
    const auto add = [&candidates](IdentifyCandidate candidate) {
        if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end())
            candidates.push_back(candidate);
    };
    const auto rdmCandidates = [&] {
        for (RdmTransport transport : device.transports) {
            if (transport == RdmTransport::ArtNet) add(IdentifyCandidate::RDM_ART_RDM);
            if (transport == RdmTransport::Llrp) add(IdentifyCandidate::RDM_LLRP);
        }
        if (llrp) add(IdentifyCandidate::RDM_LLRP);
        if (device.artNetTodReachable) add(IdentifyCandidate::RDM_ART_RDM);
    };
    if (signet) add(IdentifyCandidate::SIGNET);
    if (rdmFirst) {
        rdmCandidates();
        if (device.kaldorDevice) add(IdentifyCandidate::KALDOR_HTTP);
        if (device.artNetDevice) add(IdentifyCandidate::ARTNET);
    } else {
        if (device.kaldorDevice) add(IdentifyCandidate::KALDOR_HTTP);
        if (device.artNetDevice) add(IdentifyCandidate::ARTNET);
        rdmCandidates();
    }
    return candidates;
}

void DeviceController::storeIdentifyPreference(const std::string& deviceId, const std::string& transport) {
    const std::lock_guard lock(identifyPreferenceMutex_);
    auto it = identifyTransportPreference_.find(deviceId);
    if (it != identifyTransportPreference_.end())
        it->second = transport;
    else if (identifyTransportPreference_.size() < kMaxIdentifyPreferences)
        identifyTransportPreference_.emplace(deviceId, transport);
}

CommandResult DeviceController::identify(const ResolvedDevice& device, uint8_t value, const OptionalText& requestId) {
    if (!device.unifiedDevice) return unsupported();
    std::vector<IdentifyCandidate> candidates = buildIdentifyCandidates(device);
    // An empty id would make the coordinator give each attempt its own, splitting the request group.
    const RequestId request = requestId && !requestId->empty() ? *requestId : StringFunctions::generateRandomId();
    {
        const std::lock_guard lock(identifyPreferenceMutex_);
        auto it = identifyTransportPreference_.find(device.deviceId);
        if (it != identifyTransportPreference_.end() && !candidates.empty()) {
            auto found = std::find_if(candidates.begin(), candidates.end(), [&](IdentifyCandidate candidate) {
                return it->second == identifyCandidateName(candidate);
            });
            if (found != candidates.end() && found != candidates.begin())
                std::rotate(candidates.begin(), found, found + 1);
        }
    }
    if (NXLogging::isEnabled(LogLevel::info)) {
        std::string names;
        for (size_t i = 0; i < candidates.size(); ++i) {
            if (i) names += ", ";
            names += identifyCandidateName(candidates[i]);
        }
        NXLogging::logPlain(LogLevel::info,
                            "Identify routing for device " + device.deviceId + ": requestedState=" +
                                std::to_string(value) + " kaldor=" + (device.kaldorDevice ? "1" : "0") +
                                " artNet=" + (device.artNetDevice ? "1" : "0") + " rdm=" +
                                (hasRdmRecord(device) ? "1" : "0") + " llrp=" + (hasLlrpRecord(device) ? "1" : "0") +
                                " rdmTransportOrder=[" + transportList(device.transports) + "] candidates=[" + names +
                                "]");
    }

    std::vector<TransportAttempt> attempts;
    for (IdentifyCandidate candidate : candidates) {
        TransportAttempt attempt;
        attempt.name = identifyCandidateName(candidate);
        attempt.submit = [this, device, candidate, value](const RequestId& requestId, Completion completion) -> CommandResult {
            const TickLock attemptLock = networkManagers_.lockTickExecution();
            const ResolvedDevice fresh = refreshed(device);
            if (!fresh.unifiedDevice) return unsupported();  // gone: the chain moves on and ends
            switch (candidate) {
                case IdentifyCandidate::SIGNET: {
                    if (value > 2) return unsupported();
                    const auto target = signetTarget(device);
                    if (!target) return unsupported();
                    const bool endpoint = target->record.endpoint != 0;
                    const std::optional<uint8_t> last =
                        endpoint ? target->record.endpointIdentifyMode : target->record.rootIdentify;
                    TlvList tlvs{{endpoint ? signet::TID_EP_IDENTIFY : kTidRootIdentify, {value}}};
                    const std::string deviceId = device.deviceId;
                    return submitSignetSet(
                        device, target->record.endpoint, std::move(tlvs), DevicePropertyType::Identify,
                        last ? nlohmann::json(*last) : nlohmann::json(nullptr), nlohmann::json(value), requestId,
                        [this, deviceId, value, completion = std::move(completion)](const CommandCheckResult& result) {
                            if (result.status == CommandCheckStatus::Success)
                                reflectIdentifyByDeviceId(&networkManagers_, deviceId, value);
                            if (completion) completion(result);
                        });
                }
                case IdentifyCandidate::KALDOR_HTTP:
                    if (!kaldorRunner_) return unsupported();
                    return kaldorRunner_->identify(device, value, requestId, std::move(completion));
                case IdentifyCandidate::RDM_LLRP:
                    return rdmRunner_.identify(fresh, value, requestId, std::move(completion), RdmTransport::Llrp);
                case IdentifyCandidate::ARTNET:
                    return artNetRunner_.identify(fresh, value, requestId, std::move(completion));
                case IdentifyCandidate::RDM_ART_RDM:
                    return rdmRunner_.identify(fresh, value, requestId, std::move(completion), RdmTransport::ArtNet);
            }
            return unsupported();
        };
        attempts.push_back(std::move(attempt));
    }
    TransportChainOptions options;
    options.label = "Identify";
    options.shouldRetry = [](const CommandCheckResult& result) {
        return result.status == CommandCheckStatus::PartialSuccess || result.status == CommandCheckStatus::Failure ||
               result.status == CommandCheckStatus::Timeout;
    };
    const std::string deviceId = device.deviceId;
    options.onAttemptCompleted = [this, deviceId](const std::string& transport, const CommandCheckResult& result) {
        if (result.status == CommandCheckStatus::Success) storeIdentifyPreference(deviceId, transport);
    };
    const TickLock lock = networkManagers_.lockTickExecution();
    return runTransportFallbackChain(commandCoordinator_, deviceId, request, std::move(attempts), std::move(options));
}
