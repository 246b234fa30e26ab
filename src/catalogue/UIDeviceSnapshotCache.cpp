#include "catalogue/UIDeviceSnapshotCache.h"

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "artnet/ArtNetRemoteDeviceInfo.h"
#include "catalogue/UIDeviceFactory.h"
#include "devicemodel/UnifiedDevice.h"
#include "foundation/NXLogging.h"
#include "foundation/PassSweep.h"
#include "foundation/NXSystemTimeInterface.h"
#include "llrp/LlrpDeviceInfo.h"
#include "rdm/RdmDevice.h"

namespace snapshot_inputs {

// The bounds formatTimestamp shows a time within.
constexpr int64_t kYear2000Micros = 946684800000000;
constexpr int64_t kOneDayMicros = 86400000000;
// A last-seen time is read through two clock readings (wall now less monotonic age), which spread by far
// less than this between one reading and the next. A time this close to a millisecond edge is not kept:
// the extraction, reading the clocks again, might show the other millisecond.
constexpr int64_t kEdgeMicros = 5;

// Appends values as their bytes; every list is preceded by its length, so that two different inputs
// never give the same text. Structs are written field by field (their padding is no input).
//
// Or, Comparing, made over a kept text: compares each value with the bytes at its place there instead of
// writing it (the usual pass: most devices are unchanged, and nothing is copied for them); matches() then
// says whether the values gave exactly that text.
template <bool Comparing>
class BasicWriter {
public:
    explicit BasicWriter(std::string& out)
        requires(!Comparing)
        : out_(&out) {}
    explicit BasicWriter(std::string_view kept)
        requires Comparing
        : kept_(kept) {}

    template <class T>
        requires std::is_arithmetic_v<T> || std::is_enum_v<T>
    void add(T value) {
        bytes(&value, sizeof value);
    }
    void add(const void* pointer) { add(reinterpret_cast<uintptr_t>(pointer)); }
    void add(IPv4 address) { add(address.value); }
    void add(const RdmUid& uid) {
        add(uid.deviceId);
        add(uid.manufacturerId);
    }
    void add(const MacAddress& mac) { bytes(mac.bytes.data(), mac.bytes.size()); }
    void add(const std::string& text) {
        add(text.size());
        bytes(text.data(), text.size());
    }
    template <class C, size_t N>
        requires(sizeof(C) == 1)
    void add(const std::array<C, N>& field) {
        bytes(field.data(), N);
    }
    // A last-seen time: a kept text that differs from the values in such times only tells a device that
    // answered again (timesMoved()) from one that changed.
    void time(int64_t value) {
        if constexpr (!Comparing) {
            add(value);
        } else {
            if (!same_)
                return;
            if (kept_.size() - at_ < sizeof value) {
                same_ = false;
                return;
            }
            if (std::memcmp(kept_.data() + at_, &value, sizeof value) != 0)
                timesMoved_ = true;
            at_ += sizeof value;
        }
    }
    void bytes(const void* data, size_t size) {
        if constexpr (!Comparing) {
            out_->append(static_cast<const char*>(data), size);
        } else {
            if (!same_)
                return;
            if (kept_.size() - at_ < size || std::memcmp(kept_.data() + at_, data, size) != 0) {
                same_ = false;
                return;
            }
            at_ += size;
        }
    }
    // Every value matched, and the kept text has no more.
    bool matches() const
        requires Comparing
    {
        return same_ && at_ == kept_.size() && !timesMoved_;
    }
    // Every value but a last-seen time matched, and the kept text has no more.
    bool matchesButTimes() const
        requires Comparing
    {
        return same_ && at_ == kept_.size() && timesMoved_;
    }

private:
    std::string* out_ = nullptr;
    std::string_view kept_;
    size_t at_ = 0;
    bool same_ = true;
    bool timesMoved_ = false;
};
using Writer = BasicWriter<false>;
using Comparer = BasicWriter<true>;

// What extractArtNet reads of a node (the id's IPv4 is written with the device).
template <class W>
void writeArtNet(W& in, const ArtNetDeviceInfo& node) {
    in.add(node.style);
    in.add(node.status1);
    in.add(node.status2);
    in.bytes(node.longName, sizeof(node.longName));
    in.add(node.estaManufacturer);
    in.add(node.oemCode);
    in.add(node.networkIp);
    in.add(node.networkMask);
    in.add(node.gatewayIpAddress);
    in.add(node.macAddress);
}

// What extractRdmData reads of a record (whether the device has an Art-Net record is written with the
// device's records).
template <class W>
void writeRdm(W& in, const RdmDevice& r) {
    in.add(r.identify);
    in.add(r.uid);
    in.add(r.deviceLabel);
    in.add(r.dmxStartAddress);
    in.add(r.deviceModelId);
    in.add(r.manufacturerLabel);
    in.add(r.softwareVersionLabel);
    in.add(r.deviceModelDescription);
    in.add(r.currentPersonality);
    in.add(r.personalityCount);
    // The current personality is one of these when it has a label.
    for (unsigned i = 0; i < r.personalityCount; ++i) {
        const PersonalityDetails& details = r.personalities[static_cast<uint8_t>(i)];
        in.add(details.description);
        in.add(details.footprint);
    }
    in.add(r.dmxFootprint);
    in.add(r.slotCount);
    for (size_t i = 0; i < r.usedSlotCount(); ++i) {
        const SlotDetails& s = r.slots[i];
        in.add(s.offset);
        in.add(s.type);
        in.add(s.labelId);
        in.add(s.defaultValue);
        in.add(s.description);
    }
    in.add(r.subDeviceCount);
    in.add(r.sensorCount);
    in.add(r.sensors.size());
    for (const auto& [number, s] : r.sensors) {
        in.add(number);
        in.add(s.type);
        in.add(s.unit);
        in.add(s.prefix);
        in.add(s.rangeMin);
        in.add(s.rangeMax);
        in.add(s.normalMin);
        in.add(s.normalMax);
        in.add(s.recordedValueSupport);
        in.add(s.description);
        in.add(s.presentValue);
        in.add(s.lowestValue);
        in.add(s.highestValue);
        in.add(s.recordedValue);
        in.add(s.definitionValid);
        in.add(s.valueValid);
    }
    in.add(r.productCategory);
    in.add(r.bootSoftwareVersionLabel);
    in.add(r.factoryDefaults);
    in.add(r.productDetailIds.size());
    for (uint16_t id : r.productDetailIds)
        in.add(id);
    in.add(r.languageCapabilities.size());
    for (const RdmLanguageCode& code : r.languageCapabilities)
        in.add(code);
    in.add(r.deviceHours);
    in.add(r.lampHours);
    in.add(r.lampStrikes);
    in.add(r.devicePowerCycles);
    in.add(r.lampState);
    in.add(r.lampOnMode);
    in.add(r.interfaces.size());
    for (const auto& [id, i] : r.interfaces) {
        in.add(id);
        in.add(i.hardwareType);
        in.add(i.label);
        in.add(i.macAddress);
        in.add(i.dhcp);
        in.add(i.zeroconf);
        in.add(i.prefixLength);
        in.add(i.address);
        in.add(i.defaultRoute);
    }
}

// The field lists above follow the extractions; a record that gains a field shows here, so that the
// lists are looked at again.
static_assert(sizeof(SensorDefinition) == 56, "SensorDefinition changed: check writeRdm against extractRdmData");
static_assert(sizeof(SlotDetails) == 40, "SlotDetails changed: check writeRdm against extractRdmData");
static_assert(sizeof(E137_2::Interface) == 56, "Interface changed: check writeRdm against extractRdmData");
static_assert(sizeof(PersonalityDetails) == 34, "PersonalityDetails changed: check writeRdm against extractRdmData");

}  // namespace snapshot_inputs

namespace snapshot_inputs {

// What extractSnapshot reads, through `in` (writing or comparing); false when the snapshot depends on more.
template <class W>
bool readInputs(const UnifiedDevice& device, const std::string& stableId, W& in) {
    in.add(stableId);

    // Records: the protocol list, the statuses (the most recent record of each protocol wins, its
    // last-seen time shown as local time to the millisecond) and the host link.
    const NXSystemTimeInterface& clock = NXSystemTimeInterface::current();
    const auto& records = device.getDevicesMap();
    in.add(records.size());
    for (const auto& [protocol, record] : records) {
        if (protocol == UnifiedDevice::KALDOR || protocol == UnifiedDevice::SIGNET)
            return false;
        in.add(protocol);
        in.add(static_cast<const void*>(record));
        if (record == nullptr)
            continue;
        in.add(record->state);
        in.add(record->lastSeen > 0);
        in.time(record->lastSeen);
        in.add(static_cast<const void*>(record->link));
        if (record->lastSeen > 0) {
            // As formatLastSeen and formatTimestamp read the clock.
            const int64_t wall = clock.wallTimeAtMonotonic(record->lastSeen);
            const int64_t now = clock.getCurrentTimeInMicroseconds();
            if (wall < kYear2000Micros || wall > now + kOneDayMicros)
                return false;
            if (const int64_t within = wall % 1000; within < kEdgeMicros || within >= 1000 - kEdgeMicros)
                return false;
            in.time(wall / 1000);
        }
    }

    in.add(device.isProblematic());
    in.add(device.getProblemReason());
    const IPv4 ip = device.getId().getIp();
    in.add(ip);
    const UnifiedDevice* parent = device.getParent();
    in.add(parent != nullptr && ip.value != 0 && parent->getId().getIp() == ip);

    const util::DeviceInfoBase* artNet = device.getDeviceInfo(UnifiedDevice::ARTNET);
    const ArtNetDeviceInfo* node = nullptr;
    if (const auto* remote = dynamic_cast<const ArtNetRemoteDeviceInfo*>(artNet))
        node = &remote->info;
    else
        node = dynamic_cast<const ArtNetDeviceInfo*>(artNet);
    in.add(node != nullptr);
    if (node)
        writeArtNet(in, *node);

    const auto* rdm = device.supportsProtocol(UnifiedDevice::RDM)
                          ? dynamic_cast<const RdmDevice*>(device.getDeviceInfo(UnifiedDevice::RDM))
                          : nullptr;
    in.add(rdm != nullptr);
    if (rdm)
        writeRdm(in, *rdm);

    const util::DeviceInfoBase* llrp = device.getDeviceInfo(UnifiedDevice::LLRP);
    const NX::LLRP::LlrpRemoteDeviceInfo* target = nullptr;
    if (const auto* record = dynamic_cast<const NX::LLRP::LlrpTargetRecord*>(llrp))
        target = &record->info;
    else
        target = dynamic_cast<const NX::LLRP::LlrpRemoteDeviceInfo*>(llrp);
    in.add(target != nullptr);
    if (target) {
        in.add(target->identify);
        in.add(target->ipv4);
        in.add(target->uid.manufacturerId);
    }

    // Ports, with each target as it resolves now (a target device may have come or gone).
    in.add(device.getPortCount());
    for (const auto& [number, port] : device.getPorts()) {
        in.add(number);
        in.add(port.getIsOutput());
        in.add(port.getIsGone());
        in.add(port.getProtocol());
        in.add(port.getUniverse());
        const bool valid = port.hasValidTarget();
        in.add(valid);
        if (valid)
            in.add(port.getTarget().getUuid());
        in.add(port.getName());
    }
    return true;
}

}  // namespace snapshot_inputs

bool writeSnapshotInputs(const UnifiedDevice& device, const std::string& stableId, std::string& out) {
    out.clear();
    snapshot_inputs::Writer in(out);
    return snapshot_inputs::readInputs(device, stableId, in);
}

SnapshotInputsMatch compareSnapshotInputs(const UnifiedDevice& device, const std::string& stableId,
                                          std::string_view kept) {
    snapshot_inputs::Comparer in(kept);
    if (!snapshot_inputs::readInputs(device, stableId, in))
        return SnapshotInputsMatch::NotKeepable;
    if (in.matches())
        return SnapshotInputsMatch::Same;
    return in.matchesButTimes() ? SnapshotInputsMatch::TimesOnly : SnapshotInputsMatch::Changed;
}

namespace snapshot_inputs {

// Whether a kept text opens with `stableId` (readInputs writes it first: its length, then its bytes).
bool opensWith(std::string_view inputs, const std::string& stableId) {
    size_t length = 0;
    if (inputs.size() < sizeof length)
        return false;
    std::memcpy(&length, inputs.data(), sizeof length);
    return length == stableId.size() && inputs.size() - sizeof length >= length &&
           inputs.compare(sizeof length, length, stableId) == 0;
}

// A snapshot built in place in its shared block (the record types inside copy rather than move).
struct Extraction {
    Extraction(const UnifiedDevice& device, const std::string& stableId)
        : snapshot(UIDeviceFactory::extractSnapshot(device, stableId)) {}
    UIDeviceSnapshot snapshot;
};

// A kept snapshot copied to take new protocol times.
struct Retimed {
    explicit Retimed(const UIDeviceSnapshot& kept) : snapshot(kept) {}
    UIDeviceSnapshot snapshot;
};

UIDeviceSnapshotCache::SnapshotPtr extract(const UnifiedDevice& device, const std::string& stableId) {
    auto block = std::make_shared<const Extraction>(device, stableId);
    return UIDeviceSnapshotCache::SnapshotPtr(block, &block->snapshot);
}

}  // namespace snapshot_inputs

void UIDeviceSnapshotCache::setKeeping(bool keeping) {
    keeping_ = keeping;
    if (!keeping_)
        entries_.clear();
}

UIDeviceSnapshotCache::SnapshotPtr UIDeviceSnapshotCache::of(const UnifiedDevice& device, const std::string& stableId) {
    return of(device, stableId, nullptr);
}

UIDeviceSnapshotCache::SnapshotPtr UIDeviceSnapshotCache::of(const UnifiedDevice& device, const std::string& stableId,
                                                             SnapshotPtr* timesOnlySince) {
    if (timesOnlySince != nullptr)
        timesOnlySince->reset();
    if (keeping_) {
        const Stamps stamps = stampsOf(device);
        // A kept device's inputs are compared in place with its kept text: the text is written out only
        // for a device that is new to the cache or changed.
        if (auto it = entries_.find(&device); it != entries_.end() && it->second.snapshot) {
            Entry& entry = it->second;
            // The stable id opens the kept text (its length, then its bytes).
            if (!fullPass_ && stamps.changed == entry.stamps.changed &&
                snapshot_inputs::opensWith(entry.inputs, stableId)) {
                if (stamps.answered == entry.stamps.answered) {
                    ++pass_.unread;
                    return kept(device, stableId, entry);
                }
                // Answered again, nothing else written: only the times moved.
                if (writeSnapshotInputs(device, stableId, scratch_)) {
                    ++pass_.unread;
                    entry.stamps = stamps;
                    return retimed(device, stableId, entry, timesOnlySince);
                }
                entries_.erase(it);
                ++pass_.extracted;
                return snapshot_inputs::extract(device, stableId);
            }
            entry.stamps = stamps;
            switch (compareSnapshotInputs(device, stableId, entry.inputs)) {
            case SnapshotInputsMatch::Same:
                return kept(device, stableId, entry);
            case SnapshotInputsMatch::Changed:
                break;
            case SnapshotInputsMatch::TimesOnly:
                if (writeSnapshotInputs(device, stableId, scratch_))
                    return retimed(device, stableId, entry, timesOnlySince);
                [[fallthrough]];
            case SnapshotInputsMatch::NotKeepable:
                entries_.erase(it);
                ++pass_.extracted;
                return snapshot_inputs::extract(device, stableId);
            }
        }
        if (writeSnapshotInputs(device, stableId, scratch_)) {
            Entry& entry = entries_[&device];
            entry.asked = true;
            entry.stamps = stamps;
            ++pass_.extracted;
            entry.inputs.swap(scratch_);
            entry.snapshot = snapshot_inputs::extract(device, stableId);
            return entry.snapshot;
        }
    }
    entries_.erase(&device);
    ++pass_.extracted;
    return snapshot_inputs::extract(device, stableId);
}

UIDeviceSnapshotCache::SnapshotPtr UIDeviceSnapshotCache::kept(const UnifiedDevice& device, const std::string& stableId,
                                                               Entry& entry) {
    entry.asked = true;
    ++pass_.kept;
    if (!checking_)
        return entry.snapshot;
    return checked(device, stableId, entry, entry.snapshot);
}

UIDeviceSnapshotCache::SnapshotPtr UIDeviceSnapshotCache::checked(const UnifiedDevice& device,
                                                                  const std::string& stableId, Entry& entry,
                                                                  const SnapshotPtr& candidate) {
    auto fresh = snapshot_inputs::extract(device, stableId);
    if (*fresh == *candidate)
        return candidate;
    ++mismatches_;
    NXLOG_ERROR()
        .deviceId(device.getIdAsString())
        .event("catalogue.snapshot.kept_differs")
        .message("Kept device snapshot differs from a fresh extraction; using the fresh one");
    entry.snapshot = fresh;
    return fresh;
}

UIDeviceSnapshotCache::SnapshotPtr UIDeviceSnapshotCache::retimed(const UnifiedDevice& device,
                                                                  const std::string& stableId, Entry& entry,
                                                                  SnapshotPtr* timesOnlySince) {
    // A device that answered again: the kept snapshot with the protocols' states and times read afresh
    // (the one part of a snapshot a last-seen time reaches), with no extraction of the rest.
    entry.asked = true;
    entry.inputs.swap(scratch_);
    ++pass_.retimed;
    auto block = std::make_shared<snapshot_inputs::Retimed>(*entry.snapshot);
    block->snapshot.protocolStatuses = UIDeviceFactory::extractProtocolStatuses(device);
    const UIDeviceSnapshot* retimedSnapshot = &block->snapshot;
    SnapshotPtr next(std::move(block), retimedSnapshot);
    if (checking_) {
        if (SnapshotPtr answer = checked(device, stableId, entry, next); answer != next)
            return answer;
    }
    if (timesOnlySince != nullptr)
        *timesOnlySince = entry.snapshot;
    entry.snapshot = next;
    return next;
}

void UIDeviceSnapshotCache::beginPass(uint64_t structureVersion) {
    const NXSystemTimeInterface& clock = NXSystemTimeInterface::current();
    const int64_t now = clock.getMonotonicTimeInMicroseconds();
    // A last-seen time shows as wall-clock time: a wall clock set to another time moves every text.
    const int64_t wallOffset = clock.getCurrentTimeInMicroseconds() - now;
    const bool clockSet = std::abs(wallOffset - wallOffset_) >= kClockSetMicros;
    fullPass_ = !followingStamps_ || !everFull_ || structureVersion != structureVersion_ || clockSet ||
                now - lastFullAt_ >= fullPassInterval_.count();
    structureVersion_ = structureVersion;
    if (fullPass_) {
        everFull_ = true;
        lastFullAt_ = now;
        wallOffset_ = wallOffset;
    }
}

UIDeviceSnapshotCache::Stamps UIDeviceSnapshotCache::stampsOf(const UnifiedDevice& device) {
    Stamps stamps{device.changeStamp(), 0};
    const auto add = [&stamps](const util::DeviceInfoBase& record) {
        stamps.changed = std::max(stamps.changed, record.changeStamp());
        stamps.answered = std::max(stamps.answered, record.answerStamp());
    };
    // Of the parent, its identity is an input (whether it shares the device's IPv4).
    if (const UnifiedDevice* parent = device.getParent())
        stamps.changed = std::max(stamps.changed, parent->identityStamp());
    for (const auto& [protocol, record] : device.getDevicesMap()) {
        if (record == nullptr)
            continue;
        add(*record);
        // A store's whole record, where the device carries it, holds the description in its `info`.
        if (protocol == UnifiedDevice::ARTNET) {
            if (const auto* remote = dynamic_cast<const ArtNetRemoteDeviceInfo*>(record))
                add(remote->info);
        } else if (protocol == UnifiedDevice::LLRP) {
            if (const auto* target = dynamic_cast<const NX::LLRP::LlrpTargetRecord*>(record))
                add(target->info);
        }
    }
    return stamps;
}

void UIDeviceSnapshotCache::endPass() {
    ks::sweepUnasked(entries_);
    pass_.full = fullPass_;
    lastPass_ = pass_;
    pass_ = {};
    // Until the next beginPass, calls compare (a caller that opens no passes keeps the old behaviour).
    fullPass_ = true;
}
