#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "rest/model/Device.h"
#include "rest/model/KaldorSummary.h"
#include "rest/model/Port.h"

// The time text of the latest refresh pass ("%Y-%m-%dT%H:%M:%SZ"), written once per pass by the network
// updater and read by every published version that follows it (UIDevice::followPassTime): a device the
// pass finds unchanged is neither copied nor published again, its two time texts are this one.
// Threads: any; the mutex is a leaf held only to swap or copy the pointer.
class PassTimeText {
public:
    void set(std::string text) {
        auto next = std::make_shared<const std::string>(std::move(text));
        std::lock_guard lock(mutex_);
        text_.swap(next);
    }
    std::shared_ptr<const std::string> get() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const std::string> text_ = std::make_shared<const std::string>();
};

// The device as clients see it: the REST `Device` record plus the few members the REST schema does not
// carry. The device catalogue builds it from the unified device model; the REST services, WebSocket
// publishers, device and server-state repositories and network sets read it.
//
// Sharing: the device registry hands devices out as std::shared_ptr<const UIDevice>, and a published
// device is never changed. A writer copies it, changes the copy and publishes the copy (replaceDevice).
// One exception by design, the two pass times: a version the network updater published follows the pass
// time text (PassTimeText), so every later pass that finds it unchanged shows its new time without a new
// version; its readers take the times through getLastSeen/getLastPolled or the JSON, never the base texts.
// A UIDevice value itself has no lock; one thread changes an unpublished copy at a time.
class UIDevice : public org::openapitools::server::model::Device {
public:
    using Port = org::openapitools::server::model::Port;
    using KaldorSummary = org::openapitools::server::model::KaldorSummary;
    using WallTime = std::chrono::sys_time<std::chrono::microseconds>;

    // Every base field at its schema default; `id` set, not read-only.
    UIDevice();
    explicit UIDevice(const std::string& id);
    // A copy (or a move) has the times the source shows now and follows no pass time.
    UIDevice(const UIDevice& other);
    UIDevice(UIDevice&& other);
    UIDevice& operator=(const UIDevice& other);
    UIDevice& operator=(UIDevice&& other);
    ~UIDevice() override = default;

    // The ports exactly as the last applied snapshot listed them; the port resolver builds the base
    // record's `ports` from them.
    std::vector<Port> extractedPorts;
    // The stable identity key (see StableDeviceId); set when the device is created or loaded, never by a
    // later snapshot. Written to the device JSON as "stableId" (the base record's own "stableId" key is
    // replaced by it).
    std::string stableId;
    // The short gateway status of a Kaldor gateway with extracted gateway data; empty otherwise.
    std::optional<KaldorSummary> kaldorSummary;
    // The unified device is marked as a problem device, with this reason (empty when none).
    bool problematic = false;
    std::string problemReason;
    // The device has a parent with the same non-zero IPv4 address (an RDM responder behind a node);
    // such a device is never flagged as being on the wrong subnet.
    bool sharesParentIp = false;

    // Whether this version differs from `previous` in nothing but lastSeen and lastPolled: the refresh
    // pass marks the version it publishes so over one that it found unchanged. Only the address of
    // `previous` is compared (hold it, so that it cannot be another device at the same address); a copy
    // or an assignment of a device is never marked.
    bool differsOnlyInTimesFrom(const UIDevice* previous) const {
        return previous != nullptr && timesOnlySince_.version == previous;
    }
    // The same, or a version marked as differing from `previous` in those times and in the last-seen
    // times of its protocols only (a device that answered again since): what is stored of a device, its
    // place in the network and its identity are those of `previous`.
    bool differsOnlyInTimesOrProtocolTimesFrom(const UIDevice* previous) const {
        return differsOnlyInTimesFrom(previous) || (previous != nullptr && timesOnlySince_.protocolTimes == previous);
    }
    void markTimesOnlySince(const UIDevice& previous) { timesOnlySince_.version = &previous; }
    void markProtocolTimesOnlySince(const UIDevice& previous) { timesOnlySince_.protocolTimes = &previous; }
    void unmarkTimesOnly() {
        timesOnlySince_.version = nullptr;
        timesOnlySince_.protocolTimes = nullptr;
    }

    // The gateway's configuration mirror without a copy (null when not set).
    const org::openapitools::server::model::KaldorInfo* kaldorInfoOrNull() const {
        return m_KaldorInfoIsSet ? &m_KaldorInfo.get() : nullptr;
    }

    // The base record's `ports`, `protocols`, `sensors` and `id` without a copy.
    const std::vector<Port>& portsView() const { return m_Ports.get(); }
    const std::vector<org::openapitools::server::model::ProtocolStatus>& protocolsView() const { return m_Protocols.get(); }
    const std::vector<org::openapitools::server::model::Sensor>& sensorsView() const { return m_Sensors.get(); }
    const std::string& idView() const { return m_Id; }

    // The two times as the device shows them: the pass time it follows, else its own texts. Every reader
    // of the times goes through these (or the device JSON): the base record's own texts of a device that
    // follows a pass time are those of the pass that published it.
    std::string getLastSeen() const { return passTime_ ? *passTime_->get() : m_LastSeen; }
    std::string getLastPolled() const { return passTime_ ? *passTime_->get() : m_LastPolled; }
    std::string lastSeenView() const { return getLastSeen(); }
    std::string lastPolledView() const { return getLastPolled(); }

    // From now on both times are `passTime`'s text (each pass writes it once): the network updater sets
    // it on the versions it publishes, so that a later pass that finds one unchanged leaves it as it is.
    // The base texts take the text it holds now. A copy, a setter of either time or stopFollowingPassTime
    // ends it.
    void followPassTime(std::shared_ptr<const PassTimeText> passTime);
    bool followsPassTime() const { return passTime_ != nullptr; }
    const PassTimeText* passTimeFollowed() const { return passTime_.get(); }
    // Keeps the times shown now as the device's own.
    void stopFollowingPassTime();

    // A copy of the first entry of the base record's `ports` whose index is `index`.
    std::optional<Port> getPortAtIndex(uint16_t index) const;

    // UTC "%Y-%m-%dT%H:%M:%SZ", whole seconds (the fraction is dropped, also before 1970).
    void setLastSeen(WallTime time);
    void setLastPolled(WallTime time);
    // The record's texts (stored rows hand the text back); either ends following a pass time.
    void setLastSeen(const std::string& text);
    void setLastPolled(const std::string& text);

    // The compact form of device summaries and network-set snapshots: the device JSON without the
    // detail keys, with "kaldorInfo" holding the gateway summary (absent without one).
    nlohmann::json toSummaryJson() const;

    bool operator==(const UIDevice& other) const;
    bool operator!=(const UIDevice& other) const { return !(*this == other); }

private:
    // The base texts become the pass time `other` follows, as it reads now.
    void takeTimesOf(const UIDevice& other);
    // Not part of the device: copies and assignments start unmarked.
    struct TimesOnlySince {
        const UIDevice* version = nullptr;
        const UIDevice* protocolTimes = nullptr;
        TimesOnlySince() = default;
        TimesOnlySince(const TimesOnlySince&) noexcept {}
        TimesOnlySince& operator=(const TimesOnlySince&) noexcept {
            version = nullptr;
            protocolTimes = nullptr;
            return *this;
        }
    };
    TimesOnlySince timesOnlySince_;
    std::shared_ptr<const PassTimeText> passTime_;
};

// The device JSON of the devices table, the saved server state and network-set snapshots: the `Device`
// record's JSON, then "stableId" (the UIDevice's own, always written), "problematic" and, when not empty,
// "problemReason". Texts must be valid UTF-8 (the JSON library throws type error 316 otherwise); the
// catalogue stores only sanitised device texts.
void to_json(nlohmann::json& j, const UIDevice& device);
// Reads the `Device` record (its rules: required keys must be there), then "stableId", "problematic"
// and "problemReason" when present. The other own members stay at their defaults.
void from_json(const nlohmann::json& j, UIDevice& device);

// UTC "%Y-%m-%dT%H:%M:%SZ" of a wall-clock time, whole seconds (floored).
std::string formatUtcSeconds(UIDevice::WallTime time);

namespace ks::network {

// The identity key under which a device is matched across sessions, restarts, stored rows and network
// sets: the stable id when not empty, else "rdm:" + the RDM UID text unchanged, else "mac:" + the
// normalised MAC when that has any digit; nothing otherwise.
std::optional<std::string> canonicalStableId(std::string_view stableId, std::string_view rdmUid,
                                             std::string_view macAddress);
std::optional<std::string> canonicalStableId(const UIDevice& device);

// The hexadecimal digits of the text, lower-cased, in order; everything else dropped (no length check).
std::string normalizeMac(std::string_view text);

}  // namespace ks::network
