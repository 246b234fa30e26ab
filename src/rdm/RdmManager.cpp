#include "rdm/RdmManager.h"

#include <algorithm>
#include <vector>

#include "foundation/NXSystemTimeInterface.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rdm/RdmHandler.h"

template <bool Flag, size_t N>
RdmManager<Flag, N>::RdmManager(RdmDeviceInfoManager& store, const NXSystemTimeInterface& timeSource)
    : store_(store), timeSource_(timeSource), dispatcher_(rdmHandlerMap(), store) {
    populateSupportedParametersFromDispatcher(dispatcher_.table(), store_);
}

template <bool Flag, size_t N>
void RdmManager<Flag, N>::receivedMessage(std::span<const uint8_t> message, RdmResponse& response,
                                          RdmTransport transport) {
    dispatcher_.handleMembers(message, response, transport,
                              std::chrono::microseconds(timeSource_.getMonotonicTimeInMicroseconds()));
    if (response.error != rdm::kValid)
        return;
    const RdmUid source = RdmPacketMembers::over(message.data())->getSource();
    if (RdmDevice* record = store_.getOrCreateAnsweringDevice(source, true))
        store_.markSeen(*record, timeSource_.getMonotonicTimeInMicroseconds());
}

template <bool Flag, size_t N>
void RdmManager<Flag, N>::populateSupportedParametersFromDispatcher(const RdmHandlerMap& table,
                                                                    RdmDeviceInfoManager& store) {
    using rdm::RDMParameterID;
    static constexpr RDMParameterID kNotReported[] = {
        RDMParameterID::DISC_UNIQUE_BRANCH, RDMParameterID::DISC_MUTE,   RDMParameterID::DISC_UN_MUTE,
        RDMParameterID::SUPPORTED_PARAMETERS, RDMParameterID::DEVICE_INFO, RDMParameterID::IDENTIFY_DEVICE,
        RDMParameterID::STATUS_MESSAGES,  // read from devices, never served
    };
    std::vector<RDMParameterID> pids;
    for (const RdmHandlerEntry& entry : table) {
        if (entry.second == nullptr)
            continue;  // not served: not advertised either
        const auto pid = static_cast<RDMParameterID>(entry.first);
        if (std::find(std::begin(kNotReported), std::end(kNotReported), pid) == std::end(kNotReported))
            pids.push_back(pid);
    }
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    store.setAllSupportedPids(std::move(pids));
}

template class RdmManager<false, kRdmHandlerCount>;
