#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kaldor/HttpResult.h"
#include "kaldor/IKaldorManager.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "kaldor/KaldorEndpoint.h"

class NXSystemTimeInterface;
class TickMutex;

namespace kaldor {

class KaldorDevice;
class KaldorUnifiedDeviceBridge;
struct DeviceIndex;

// The name of a section ("index", "ipConfig", …, "outputPorts"); "unknown" outside the table.
const char* endpointName(KaldorEndpoint endpoint);
// The section of a name (exact text); none for any other text.
std::optional<KaldorEndpoint> endpointFromName(std::string_view name);

// The gateway manager: one KaldorDevice and one KaldorDeviceInfo per gateway, keyed by the IPv4 text the
// caller gave (maps in byte-wise text order: 10.0.0.10 before 10.0.0.9). Each tick delivers the devices'
// HTTP completions, expires registered address changes, runs one refresh pass (at most one new read per
// gateway, none while its previous read is outstanding) and marks silent gateways disconnected. Its
// bridge makes every gateway a unified device with a KALDOR record (KaldorUnifiedDeviceBridge).
//
// Time: poll times, suppressions, address-change expiry and the time-out rule read the monotonic clock
// of the time source given at construction; `lastSeen` and `lastHttpSuccess` are monotonic microseconds.
//
// Locks: one recursive state mutex over every member, after the tick mutex and before the unified device
// manager's lock. The index, move and address-change callbacks run with it held; they may call this
// manager and the unified device manager, nothing that takes a lock earlier in the order.
//
// Records are tick-mutex state: the manager writes them in its tick (stores and read-backs run on the
// tick thread), readers hold the tick lock. removeDevice, clear, moveDevice and the merge destroy or
// re-key records; they run under the tick lock (asserted in debug builds once setTickMutex named it) and
// detach a record from its unified device before destroying it.
//
// Replies hold their device object by weak reference: a reply whose object is no longer the one tracked
// under its text (removed, moved, re-added) stores nothing and clears nothing.
//
// Not copyable, not movable: callbacks and device success callbacks capture `this`.
class KaldorManager final : public IKaldorManager {
public:
    static constexpr std::size_t kMaxTrackedGateways = 1024;  // each owns a client with two worker threads
    static constexpr std::int64_t kMinTimeoutMs = 1000;
    static constexpr std::int64_t kMaxTimeoutMs = 600000;
    static constexpr std::chrono::seconds kIpChangeLifetime{60};
    // A read whose completion never came (its work was cancelled) stops holding its gateway this long
    // after the time-out.
    static constexpr std::chrono::seconds kStuckReadGrace{5};
    static constexpr std::chrono::seconds kDefaultRefreshInterval{30};
    static constexpr std::chrono::seconds kMinRefreshInterval{1};

    using TrackedDeviceMovedCallback = std::function<void(const std::string&, const std::string&)>;
    using DeviceIndexRefreshedCallback =
        std::function<void(const KaldorDevice&, const DeviceIndex&, KaldorDeviceInfo&)>;
    using IndexQueryCallback = std::function<void(const std::string&, HttpResult, const DeviceIndex&)>;

    // `time` defaults to the process time source; it must outlive the manager.
    explicit KaldorManager(const NXSystemTimeInterface* time = nullptr);
    ~KaldorManager() override;
    KaldorManager(const KaldorManager&) = delete;
    KaldorManager& operator=(const KaldorManager&) = delete;
    KaldorManager(KaldorManager&&) = delete;
    KaldorManager& operator=(KaldorManager&&) = delete;

    // --- IProtocolManager
    ProtocolManagerId protocolId() const override { return ProtocolManagerId::Kaldor; }
    std::string getProtocolName() const override { return "Kaldor"; }
    // `now`: monotonic microseconds of the time source.
    void removeTimeoutedDevices(std::chrono::microseconds now) override;
    void setMode(ProtocolMode mode) override;
    ProtocolMode mode() const override;
    void clearRemoteDevices() override { clear(); }

    // --- configuration
    // Clamped to 1 s … 600 s with a warning.
    void setRequestTimeout(std::chrono::milliseconds timeout) override;
    std::chrono::milliseconds requestTimeout() const override;
    void setStatisticsReporter(IStatisticsReporter* reporter) override;
    // Replaces every interval; values below 1 s become 1 s.
    void setEndpointRefreshIntervals(EndpointIntervals intervals) override;
    void setUseEndpointRefreshIntervals(bool use) override;
    void setActiveRefreshInterval(std::chrono::seconds interval) override;
    void setUnifiedDeviceManager(UnifiedDeviceManager* manager) override;
    // The controller's tick mutex, for the debug check of the record-destroying operations (null: none).
    void setTickMutex(const TickMutex* tickMutex);
    // The interval a section of a gateway is read at (active demand: the active interval).
    std::chrono::seconds refreshInterval(KaldorEndpoint endpoint) const;
    std::chrono::seconds activeRefreshInterval() const;
    // The monotonic reading of the manager's time source.
    std::chrono::microseconds monotonicNow() const;

    // --- tracking
    // Null when tracked already, when `ip` is not dotted IPv4 or at the cap (one warning each).
    std::shared_ptr<KaldorDevice> addDevice(const std::string& ip, uint16_t port, const std::string& basePath) override;
    bool hasDevice(const std::string& ip) const override;
    std::optional<std::uint64_t> trackedSetVersion() const override { return trackedSetVersion_.load(); }
    KaldorDevice* getDevice(const std::string& ip) override;
    std::shared_ptr<KaldorDevice> getDeviceShared(const std::string& ip) const override;
    KaldorDeviceInfo* findMutableDeviceInfo(const std::string& ip) override;
    // In IP-text order.
    std::vector<std::shared_ptr<KaldorDevice>> getAllDevices() const;
    std::vector<std::string> trackedIps() const;
    bool removeDevice(const std::string& ip) override;
    void clear();
    std::unique_lock<std::recursive_mutex> acquireStateLock() override;

    // --- the tick
    void tick() override;
    // The earliest of: a gateway's completions waiting (at once), its next section or index read, the
    // release of a read that never completed, its time-out, the expiry of a registered address change.
    std::optional<std::chrono::microseconds> nextTickDue() override;
    void processHttpCallbacks() override;
    void refreshDevices(const std::string& requestContext) override;

    // --- demand and holds
    void requestEndpoints(const std::string& ip, const std::vector<KaldorEndpoint>& endpoints,
                          EndpointDemandPriority priority) override;
    void releaseEndpoints(const std::string& ip, const std::vector<KaldorEndpoint>& endpoints,
                          EndpointDemandPriority priority) override;
    bool isEndpointDemanded(const std::string& ip, KaldorEndpoint endpoint) const;
    bool isEndpointActive(const std::string& ip, KaldorEndpoint endpoint) const;
    bool hasActiveDemand(const std::string& ip) const;
    bool hasPendingFirstRead(const std::string& ip, KaldorEndpoint endpoint) const;
    void clearPollTime(const std::string& ip, KaldorEndpoint endpoint) override;
    void clearAllPollTimes(const std::string& ip) override;
    void suppressPolling(const std::string& ip, std::chrono::milliseconds duration) override;
    std::uint64_t markCommandInFlight(const std::string& ip, std::chrono::milliseconds limit) override;
    void releaseCommandMark(std::uint64_t mark) override;
    bool isRequestInFlight(const std::string& ip) const;

    // --- address changes
    void setOnDeviceIpChanged(DeviceIpChangedCallback callback) override;
    void setOnTrackedDeviceMoved(TrackedDeviceMovedCallback callback);
    void setOnDeviceIndexRefreshed(DeviceIndexRefreshedCallback callback);
    void registerIpChange(const std::string& oldIp, const std::string& newIp) override;
    std::optional<std::string> takeRegisteredIpChange(const std::string& newIp);
    bool hasRegisteredIpChange(const std::string& newIp) const;
    void cleanupExpiredIpChangeMappings();
    void notifyDetectedIpChange(const std::array<uint8_t, 16>& uuid, const std::string& oldIp, const std::string& newIp);
    // The gateway now at `newIp` was known at `oldIp`: demand moves over, the old entry goes.
    void mergeTrackedDeviceState(const std::string& oldIp, const std::string& newIp);
    bool moveDevice(const std::string& oldIp, const std::string& newIp) override;
    // Strict dotted IPv4 (IPv4::tryParse); 0 for anything else.
    static std::uint32_t parseIp(const std::string& text);
    // "MMMM:DDDDDDDD" (hexadecimal, "-" for ":", optional "0x"); the zero UID when it does not parse,
    // when the manufacturer id is beyond 16 bits, the device id beyond 32 bits, or text follows.
    static RdmUid parseRdmUid(const std::string& text);
    // Reads every idle gateway's index once; `callback` runs per reply on the tick thread, unlocked.
    void queryAllDevicesIndex(IndexQueryCallback callback);

private:
    using Clock = std::chrono::steady_clock;
    using TimePoint = std::chrono::microseconds;  // monotonic microseconds of the time source
    using DemandMap = std::map<std::string, std::map<KaldorEndpoint, std::uint64_t>>;  // IP text -> counts
    struct InFlight {
        bool inFlight = false;
        TimePoint since{0};  // when the read's running step (exchange) started
    };
    struct IpChange {
        std::string oldIp;
        TimePoint expiresAt{0};
    };
    // What a section read needs: its store step and how to start it.
    struct SectionStep;

    void assertTickLockHeld() const;
    void bindHttpSuccessCallback(const std::shared_ptr<KaldorDevice>& device);
    // Destroys the record of `ip` (detached from its unified device first) and every per-gateway entry.
    void eraseGateway(const std::string& ip);
    std::shared_ptr<KaldorDevice> trackedDevice(const std::string& ip) const;
    // The object tracked under `ip` is `expected` (still locked by the caller).
    bool stillTracked(const std::string& ip, const std::shared_ptr<KaldorDevice>& expected) const;
    // The device object a reply of `ip` belongs to, when it is still the one tracked there; otherwise
    // null, after freeing the address's mark when nothing else is tracked under it. State lock held.
    std::shared_ptr<KaldorDevice> replyTarget(const std::string& ip, const std::weak_ptr<KaldorDevice>& weak);
    void setInFlight(const std::string& ip, bool inFlight, TimePoint now);
    // Clears the mark only when `ip` has an entry.
    void releaseInFlight(const std::string& ip);
    // A read of several exchanges under one mark starts its next one: the stuck-read limit runs afresh.
    // State lock held.
    void startNextStep(const std::string& ip);
    void report(const char* category, bool success);

    // The refresh pass.
    bool isDue(const std::string& ip, KaldorEndpoint endpoint, std::chrono::seconds interval, TimePoint now);
    // A demanded section outside the first-read order is read by the demand loop and does not stay a
    // pending first read.
    bool runPendingFirstReads(const std::string& ip, const std::shared_ptr<KaldorDevice>& device, TimePoint now);
    // The index read; a gateway whose base path is not settled yet that fails it is asked once more under
    // "/web-api" (onIndexReply), which settles the base path (back to the root when that fails too).
    bool runIndexRead(const std::string& ip, const std::shared_ptr<KaldorDevice>& device, TimePoint now);
    using SectionCounts = std::map<KaldorEndpoint, std::uint64_t>;
    // `normal` and `active`: the gateway's demand maps (null: none); an active entry narrows the loop to it.
    bool runDemandLoop(const std::string& ip, const std::shared_ptr<KaldorDevice>& device, const SectionCounts* normal,
                       const SectionCounts* active, TimePoint now);
    // refreshInterval with the state lock held.
    std::chrono::seconds intervalOf(KaldorEndpoint endpoint) const;
    // The fetch wrapper of one section: due test, poll time, in-flight mark, read, reply.
    bool fetchSection(const std::string& ip, const std::shared_ptr<KaldorDevice>& device, KaldorEndpoint endpoint,
                      std::chrono::seconds interval, const char* category, TimePoint now);
    void startSectionRead(const std::string& ip, const std::shared_ptr<KaldorDevice>& device, KaldorEndpoint endpoint,
                          const char* category);
    void startOutputPortsRead(const std::string& ip, const std::shared_ptr<KaldorDevice>& device);
    void onIndexReply(const std::string& ip, const std::weak_ptr<KaldorDevice>& weak, HttpResult result,
                      const DeviceIndex& index, bool retry);
    void dropStuckRead(const std::string& ip, TimePoint now);
    // The end of the earliest command mark on `ip` still within its limit; empty: no command holds it.
    // State lock held.
    std::optional<TimePoint> commandHoldEnds(const std::string& ip, TimePoint now) const;
    // Releases the marks on `ip` past their limit (logged). State lock held.
    void dropSpentCommandMarks(const std::string& ip, TimePoint now);
    // Removes every mark on `ip`. State lock held.
    void eraseCommandMarks(const std::string& ip);
    // When the refresh pass next does something for `ip` (state lock held); empty: nothing planned.
    std::optional<TimePoint> refreshDue(const std::string& ip, TimePoint now) const;
    // When the demand loop of `ip` next reads a section; empty: nothing wanted. State lock held.
    std::optional<TimePoint> demandDue(const std::string& ip, TimePoint now) const;
    // The time `endpoint` of `ip` comes due at `interval` (now when never read). State lock held.
    TimePoint sectionDue(const std::string& ip, KaldorEndpoint endpoint, std::chrono::seconds interval,
                         TimePoint now) const;
    // What a caller on another thread changed may be due sooner than the tick planned: it plans again.
    static void planAgain();

    const NXSystemTimeInterface& time_;
    const TickMutex* tickMutex_ = nullptr;
    // Guards every member below; recursive (the index, move and address callbacks run under it and may
    // call the manager). After the tick mutex, before the unified device manager's lock; completions run without it.
    mutable std::recursive_mutex stateMutex_;

    std::map<std::string, std::shared_ptr<KaldorDevice>> devices_;
    std::int64_t timeoutMs_ = 5000;
    IStatisticsReporter* statisticsReporter_ = nullptr;
    std::map<std::string, KaldorDeviceInfo> deviceInfos_;
    std::map<std::string, std::map<KaldorEndpoint, TimePoint>> pollTimes_;
    std::map<std::string, InFlight> requestInFlight_;
    // Command marks (markCommandInFlight): per gateway address, each mark's id and the end of its limit;
    // and each id's address, moved with the gateway. At most one entry per command out (the coordinator
    // bounds those); an entry leaves at its release, at its limit (the refresh pass) or with its gateway.
    std::map<std::string, std::map<std::uint64_t, TimePoint>> commandMarks_;
    std::map<std::uint64_t, std::string> commandMarkIps_;
    std::uint64_t nextCommandMark_ = 1;
    std::map<std::string, TimePoint> pollSuppressedUntil_;
    DemandMap normalDemand_;
    DemandMap activeDemand_;
    std::map<std::string, std::set<KaldorEndpoint>> pendingFirstReads_;
    std::map<std::string, IpChange> ipChangeMappings_;
    DeviceIpChangedCallback onDeviceIpChanged_;
    TrackedDeviceMovedCallback onTrackedDeviceMoved_;
    DeviceIndexRefreshedCallback onDeviceIndexRefreshed_;
    std::map<KaldorEndpoint, std::chrono::seconds> refreshIntervals_;
    std::chrono::seconds activeRefreshInterval_{3};
    bool useRefreshIntervals_ = true;
    ProtocolMode protocolMode_ = ProtocolMode::Active;
    bool capReported_ = false;
    std::atomic<std::uint64_t> trackedSetVersion_{0};  // moved under stateMutex_ with devices_

    // Last: it detaches records from the unified devices while the maps above still hold them.
    std::unique_ptr<KaldorUnifiedDeviceBridge> bridge_;
};

}  // namespace kaldor
