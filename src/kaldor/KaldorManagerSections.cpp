/*
 * Turns the demand for a gateway's sections into HTTP reads and copies the replies into its
 * KaldorDeviceInfo. The demand loop picks the first wanted section that is due, stamps its poll
 * time, sets the gateway's in-flight mark and starts one read. The completion later takes the
 * state lock, checks that its device object is still tracked, stores a successful value and
 * releases the mark. Until that release the gateway is held, so each path that ends a read must
 * reach it. The due-time calculation walks the same order by the same selection rule, so planning
 * and reading agree.
 */
#include <utility>

#include "kaldor/KaldorDevice.h"
#include "kaldor/KaldorManager.h"

// The 22 section steps of the demand loop and what each reply stores in the gateway's record.

namespace kaldor {

namespace {

// The model whose DMX inputs live on a page of their own (exact text, case-sensitive).
constexpr const char* kTq10DeviceType = "KALDOR TQ10";

// The demand loop's order: identify first, then the sections in value order.
constexpr KaldorEndpoint kDemandLoopOrder[] = {
    KaldorEndpoint::identify,          KaldorEndpoint::ipConfig,           KaldorEndpoint::settings,
    KaldorEndpoint::dmxPorts,          KaldorEndpoint::dmxInputs,          KaldorEndpoint::dmxMerge,
    KaldorEndpoint::networkPorts,      KaldorEndpoint::networkPortStatus,  KaldorEndpoint::networkQoS,
    KaldorEndpoint::networkVlans,      KaldorEndpoint::networkIgmp,        KaldorEndpoint::networkIgmpGroups,
    KaldorEndpoint::networkDefaultIgmp, KaldorEndpoint::cues,              KaldorEndpoint::cueSettings,
    KaldorEndpoint::cueStatus,         KaldorEndpoint::presets,            KaldorEndpoint::userPresets,
    KaldorEndpoint::remoteInputs,      KaldorEndpoint::remoteInputSettings, KaldorEndpoint::emergencyCue,
    KaldorEndpoint::outputPorts,
};

// The statistics category of a section in the demand loop (null: the section reports nothing).
const char* demandLoopCategory(KaldorEndpoint endpoint) {
    // A section without a case of its own counts as "other". The null of outputPorts goes no
    // further than fetchSectionLocked, whose outputPorts branch passes no category on.
    switch (endpoint) {
    case KaldorEndpoint::identify: return "identify";
    case KaldorEndpoint::settings: return "settings";
    case KaldorEndpoint::outputPorts: return nullptr;
    default: return "other";
    }
}

}  // namespace

// Returns true as soon as one read has started, which ends the pass for this gateway. The fixed
// order is therefore a priority: with identify and cues both due, identify starts and cues waits
// for a later pass. Called with the state lock held.
bool KaldorManager::runDemandLoopLocked(const std::string& ip, const std::shared_ptr<KaldorDevice>& device,
                                        const SectionCounts* normal, const SectionCounts* active, TimePoint now) {
    // Past this test at least one map exists, so normal may be dereferenced below whenever active
    // is null.
    if (!normal && !active) return false;
    for (const KaldorEndpoint endpoint : kDemandLoopOrder) {
        // The presence of the active map decides, not its contents: an empty one selects nothing
        // and still keeps the normal demand from being read.
        const bool isActive = active && active->contains(endpoint);
        // With any active demand only the actively demanded sections are read.
        const bool wanted = active ? isActive : normal->contains(endpoint);
        if (!wanted) continue;
        const std::chrono::seconds interval = isActive ? activeRefreshInterval_ : refreshIntervalLocked(endpoint);
        if (fetchSectionLocked(ip, device, endpoint, interval, demandLoopCategory(endpoint), now)) return true;
    }
    return false;
}

// Selects sections and intervals exactly as runDemandLoopLocked does, and the two must change
// together; otherwise the tick is planned for a read that does not start, or misses one that is
// due.
std::optional<KaldorManager::TimePoint> KaldorManager::demandDueLocked(const std::string& ip, TimePoint now) const {
    const auto normalEntry = normalDemand_.find(ip);
    const auto activeEntry = activeDemand_.find(ip);
    const SectionCounts* normal = normalEntry == normalDemand_.end() ? nullptr : &normalEntry->second;
    const SectionCounts* active = activeEntry == activeDemand_.end() ? nullptr : &activeEntry->second;
    std::optional<TimePoint> due;
    if (!normal && !active) return due;
    // The sections runDemandLoopLocked would read, each at its own interval.
    for (const KaldorEndpoint endpoint : kDemandLoopOrder) {
        const bool isActive = active && active->contains(endpoint);
        const bool wanted = active ? isActive : normal->contains(endpoint);
        if (!wanted) continue;
        const std::chrono::seconds interval = isActive ? activeRefreshInterval_ : refreshIntervalLocked(endpoint);
        const TimePoint section = sectionDueLocked(ip, endpoint, interval, now);
        // Keeps the earliest time. At the active interval of 3 s, identify read at 100 s and
        // cueStatus read at 99 s come due at 103 s and 102 s, so the result is 102 s.
        due = due ? std::min(*due, section) : section;
    }
    return due;
}

bool KaldorManager::fetchSectionLocked(const std::string& ip, const std::shared_ptr<KaldorDevice>& device,
                                       KaldorEndpoint endpoint, std::chrono::seconds interval, const char* category,
                                       TimePoint now) {
    if (!isDueLocked(ip, endpoint, interval, now)) return false;
    // Set at the start: a failed read is tried again when it is next due, not at once.
    pollTimes_[ip][endpoint] = now;
    // Set before the read is started, because startSectionReadLocked releases the mark itself when
    // it has nothing to start; the other order would leave the gateway held with no read behind
    // it.
    setInFlightLocked(ip, true, now);
    if (endpoint == KaldorEndpoint::outputPorts)
        startOutputPortsRead(ip, device);
    else
        startSectionReadLocked(ip, device, endpoint, category);
    return true;
}

namespace {

// One section: the read that fetches it and the record member its reply replaces.
template <class T>
struct SectionRead {
    // T appears in both pointers, so a read paired with a record member of another type does not
    // compile.
    void (KaldorDevice::*read)(const KaldorDevice::ReadCallback<T>&) const;
    std::optional<T> KaldorDeviceInfo::*member;
};

}  // namespace

// Builds one completion per section from the record member it fills, then hands it to the matching
// device read. Expects the state lock held and the in-flight mark already set.
void KaldorManager::startSectionReadLocked(const std::string& ip, const std::shared_ptr<KaldorDevice>& device,
                                           KaldorEndpoint endpoint, const char* category) {
    // A strong reference in the completion would keep a removed gateway's object alive until its
    // reply came.
    std::weak_ptr<KaldorDevice> weak = device;
    // The completion that stores the section into `member`.
    const auto storeInto = [&]<class T>(std::optional<T> KaldorDeviceInfo::*member) {
        // The completion outlives this call, so it owns copies of the address and the weak
        // reference. Of category it copies only the pointer, which must therefore point to text
        // that lasts, such as a literal.
        return [this, ip, weak, member, category](HttpResult result, const T& value) {
            const std::lock_guard lock(stateMutex_);
            // A reply of a gateway since removed or replaced ends here, before the statistics, so
            // it counts neither as a success nor as a failure.
            if (!replyTargetLocked(ip, weak)) return;
            const bool success = result == HttpResult::Success;
            reportLocked(category, success);
            if (success) {
                // Looked up again at reply time, since the record may have gone while the read was
                // out; find adds no empty record. After a failed read the previous value stays.
                if (const auto it = deviceInfos_.find(ip); it != deviceInfos_.end()) it->second.*member = value;
            }
            // Reached after success and failure alike; without it a failed read would hold the
            // gateway until the stuck-read limit.
            releaseInFlightLocked(ip);
        };
    };
    const auto start = [&]<class T>(SectionRead<T> section) { (device.get()->*section.read)(storeInto(section.member)); };
    using D = KaldorDevice;
    using I = KaldorDeviceInfo;
    // Handled apart because getDmxPorts takes a second callback and so does not fit SectionRead.
    if (endpoint == KaldorEndpoint::dmxPorts) {
        // Two exchanges, the configuration and then the live status page.
        device->getDmxPorts(storeInto(&I::dmxPorts), [this, ip, weak] {
            const std::lock_guard lock(stateMutex_);
            // A live object is not enough: someone else may still hold one that was removed, and
            // its late step must not extend the mark of the gateway now at this address.
            if (const std::shared_ptr<KaldorDevice> alive = weak.lock(); alive && stillTrackedLocked(ip, alive))
                startNextStepLocked(ip);
        });
        return;
    }
    // There is no default: a new section needs a case here and a place in kDemandLoopOrder, or it
    // is not read by the demand loop.
    switch (endpoint) {
    case KaldorEndpoint::identify: return start(SectionRead<IdentifyState>{&D::getIdentify, &I::identifyState});
    case KaldorEndpoint::ipConfig: return start(SectionRead<IpConfig>{&D::getIpConfig, &I::ipConfig});
    case KaldorEndpoint::settings: return start(SectionRead<DeviceSettings>{&D::getSettings, &I::settings});
    case KaldorEndpoint::dmxPorts: break;  // above
    case KaldorEndpoint::dmxInputs: {
        // The model is judged afresh from the cached settings at every start.
        const auto info = deviceInfos_.find(ip);
        // Without cached settings the answer is false and the general page is read. Once a
        // settings reply has stored "KALDOR TQ10", the next dmxInputs read goes to the other page.
        const bool tq10 = info != deviceInfos_.end() && info->second.settings &&
                          info->second.settings->deviceType == kTq10DeviceType;
        // Both pages fill the same member, so readers of the record need not know the model.
        return start(SectionRead<std::vector<DmxInput>>{tq10 ? &D::getDmxInputsTQ10 : &D::getDmxInputs, &I::dmxInputs});
    }
    case KaldorEndpoint::dmxMerge: return start(SectionRead<DmxMerge>{&D::getDmxMerge, &I::dmxMerge});
    case KaldorEndpoint::networkPorts:
        return start(SectionRead<std::vector<NetworkPort>>{&D::getNetworkPorts, &I::networkPorts});
    case KaldorEndpoint::networkPortStatus:
        return start(SectionRead<std::vector<NetworkPortStatus>>{&D::getNetworkPortStatus, &I::networkPortStatus});
    case KaldorEndpoint::networkQoS: return start(SectionRead<NetworkQoS>{&D::getNetworkQoS, &I::qosConfig});
    case KaldorEndpoint::networkVlans:
        return start(SectionRead<std::vector<NetworkVlan>>{&D::getNetworkVlans, &I::vlanConfigs});
    case KaldorEndpoint::networkIgmp: return start(SectionRead<NetworkIgmp>{&D::getNetworkIgmp, &I::igmpConfig});
    case KaldorEndpoint::networkIgmpGroups:
        return start(SectionRead<std::vector<NetworkIgmpGroup>>{&D::getNetworkIgmpGroups, &I::igmpGroups});
    case KaldorEndpoint::networkDefaultIgmp:
        return start(SectionRead<NetworkIgmp>{&D::getNetworkDefaultIgmp, &I::igmpDefaultConfig});
    case KaldorEndpoint::cues: return start(SectionRead<std::vector<Cue>>{&D::getCues, &I::cues});
    case KaldorEndpoint::cueSettings: return start(SectionRead<CueSettings>{&D::getCueSettings, &I::cueSettings});
    case KaldorEndpoint::cueStatus: return start(SectionRead<CueStatus>{&D::getCueStatus, &I::cueStatus});
    case KaldorEndpoint::presets: return start(SectionRead<std::vector<KaldorPreset>>{&D::getPresets, &I::presets});
    case KaldorEndpoint::userPresets:
        return start(SectionRead<std::vector<UserPreset>>{&D::getUserPresets, &I::userPresets});
    case KaldorEndpoint::remoteInputs:
        return start(SectionRead<std::vector<RemoteInput>>{&D::getRemoteInputs, &I::remoteInputs});
    case KaldorEndpoint::remoteInputSettings:
        return start(SectionRead<RemoteInputSettings>{&D::getRemoteInputSettings, &I::remoteInputSettings});
    case KaldorEndpoint::emergencyCue: return start(SectionRead<EmergencyCue>{&D::getEmergencyCue, &I::emergencyCue});
    case KaldorEndpoint::index:
    case KaldorEndpoint::outputPorts:
        break;
    }
    // Not a section of this table: nothing was started, so nothing holds the gateway.
    releaseInFlightLocked(ip);
}

// The second read is started from the completion of the first, and the mark stays set in between,
// so no other section read slips in.
void KaldorManager::startOutputPortsRead(const std::string& ip, const std::shared_ptr<KaldorDevice>& device) {
    // Two reads under one in-flight mark: the output source, then (whatever its result) the ports. No
    // statistics for either.
    std::weak_ptr<KaldorDevice> weak = device;
    device->getOutputSource([this, ip, weak](HttpResult result, const OutputSource& source) {
        std::shared_ptr<KaldorDevice> alive;
        {
            // The lock ends with this block, before the ports read starts. The strong reference in
            // alive keeps the object valid across that gap even if the gateway is removed
            // meanwhile.
            const std::lock_guard lock(stateMutex_);
            alive = replyTargetLocked(ip, weak);
            if (!alive) return;
            if (result == HttpResult::Success) {
                if (const auto it = deviceInfos_.find(ip); it != deviceInfos_.end()) it->second.outputSource = source;
            }
            // Restarts the stuck-read limit for the second exchange. With a 5 s time-out and the 5
            // s grace, a source reply after 4 s moves the limit from 10 s to 14 s after the start.
            startNextStepLocked(ip);
        }
        alive->getOutputPorts([this, ip, weak](HttpResult portsResult, const std::vector<OutputPort>& ports) {
            const std::lock_guard lock(stateMutex_);
            // Checked again because the gateway may have been removed or moved between the two
            // replies; a source already stored is not undone.
            if (!replyTargetLocked(ip, weak)) return;
            if (portsResult == HttpResult::Success) {
                if (const auto it = deviceInfos_.find(ip); it != deviceInfos_.end()) it->second.outputPorts = ports;
            }
            // The one release for both reads, also when the ports read failed.
            releaseInFlightLocked(ip);
        });
    });
}

}  // namespace kaldor
