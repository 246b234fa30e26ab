#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "devicemodel/DeviceInfoBase.h"
#include "devicemodel/StaticContainers.h"
#include "foundation/RdmUid.h"
#include "rdm/RdmFileTransferTypes.h"
#include "rdm/RdmNetworkInterface.h"
#include "rdm/RdmTypes.h"

// The record of one RDM device (RdmDevice) and its modules. Labels are fixed 32-byte fields, zero-padded,
// with no terminating zero when full.

using RdmLabel = std::array<char, 32>;
using RdmLanguageCode = std::array<char, 2>;

// The text of a label up to its first zero byte (at most 32 characters).
std::string rdmLabelText(const RdmLabel& label);
// A label from text: the first 32 bytes, zero-padded.
RdmLabel makeRdmLabel(std::string_view text);

// Device description (DEVICE_INFO, labels, lists).
struct BaseModuleData {
    RdmUid uid;
    uint16_t deviceModelId = 0;
    uint16_t productCategory = 0;
    RdmLabel deviceModelDescription{};
    RdmLabel manufacturerLabel{};
    RdmLabel deviceLabel{};
    uint32_t softwareVersionId = 0;
    RdmLabel softwareVersionLabel{};
    uint32_t bootSoftwareVersionId = 0;
    RdmLabel bootSoftwareVersionLabel{};
    // Major byte, then minor byte, exactly as on the wire (never byte-swapped).
    std::array<uint8_t, 2> rdmProtocolVersion{1, 0};
    uint16_t subDeviceCount = 0;
    // What DEVICE_INFO reports; not derived from the sensor table.
    uint8_t sensorCount = 0;
    uint8_t identify = 0;
    std::vector<uint16_t> productDetailIds;
    std::vector<RdmLanguageCode> languageCapabilities;
    // Local record: what SUPPORTED_PARAMETERS reports (guarded by the store's mutex). Remote record:
    // the list last received.
    std::vector<rdm::RDMParameterID> supportedParameters;
    bool factoryDefaults = false;
};

struct PersonalityDetails {
    RdmLabel description{};
    uint16_t footprint = 0;
    friend bool operator==(const PersonalityDetails&, const PersonalityDetails&) = default;
};

// Personality descriptions by zero-based index (personality number - 1).
class PersonalityStore {
public:
    // The entry of `index`, or a shared empty entry; never inserts.
    const PersonalityDetails& operator[](uint8_t index) const;
    // The entry of `index`, created empty when missing.
    PersonalityDetails& getOrInsert(uint8_t index) { return entries_[index]; }
    bool contains(uint8_t index) const { return entries_.count(index) != 0; }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear() { entries_.clear(); }

private:
    std::map<uint8_t, PersonalityDetails> entries_;
};

struct SlotDetails {
    uint16_t offset = 0;
    uint8_t type = 0;      // E1.20 slot type, as received
    uint16_t labelId = 0;  // E1.20 slot label id, as received
    RdmLabel description{};
    uint8_t defaultValue = 0;
    friend bool operator==(const SlotDetails&, const SlotDetails&) = default;
};

// DMX512 setup.
struct DmxSetupModuleData {
    static constexpr size_t kSlotsPerResponse = 46;  // 46 * 5 bytes of SLOT_INFO fill one response
    // A remote record keeps at most one DMX universe of slots (a SLOT_INFO answer in ACK_OVERFLOW parts
    // may describe more than one response holds); the local device answers the first kSlotsPerResponse.
    static constexpr size_t kMaxSlots = 512;

    uint16_t dmxStartAddress = 0;
    uint16_t dmxFootprint = 0;
    uint8_t currentPersonality = 0;  // 1-based
    uint8_t personalityCount = 0;
    PersonalityStore personalities;
    std::vector<SlotDetails> slots;
    // Valid entries of `slots`. Whoever sets it directly may exceed the table; every walk of the table
    // bounds it by the table's size and kMaxSlots (usedSlotCount()).
    uint16_t slotCount = 0;

    size_t usedSlotCount() const { return std::min<size_t>({slotCount, slots.size(), kMaxSlots}); }
};

// The manufacturer-specific calibration byte (PID 0x8080): only served, set and stored.
struct CustomCalibrationData {
    uint8_t calibration = 0;
};

// The DNS host name of DNS_HOSTNAME: 63 bytes, zero-padded, no terminating zero required.
using RdmHostname = std::array<char, 63>;

// Network interfaces (ANSI E1.37-2).
struct E137_2ModuleData {
    RdmHostname hostname{};
    // By interface id, ascending. The responder reads the local record's table; the controller side
    // fills remote records from responses (at most E137_2::kMaxInterfacesPerDevice, one id may occur
    // twice when a device lists it twice).
    StaticMultimap<uint32_t, E137_2::Interface, 2> interfaces;
};

// Parameters of E1.37-5, E1.37-1 and E1.37-7: no handler reads or writes them.
struct E137_5ModuleData {};
struct E137_1ModuleData {};
struct E137_7ModuleData {};

// File transfer (ANSI E1.37-4), device side. The file table is `files`, or `defaultFile` alone when
// `files` is empty.
struct E137_4ModuleData {
    E137_4::FtcState ftc;
    E137_4::TransferTiming timing;
    E137_4::FileDescriptor defaultFile = E137_4::FileDescriptor::softwareUpdate();
    std::vector<E137_4::FileDescriptor> files;
    // Index of the file at which the next FTC_FILELIST reply continues; every request but a GET
    // FTC_FILELIST sets it back to 0.
    uint64_t fileListCursor = 0;
    E137_4::Callbacks callbacks;
};

struct ControlModuleData {};
struct DisplayModuleData {};

// Power and lamp counters.
struct PowerModuleData {
    uint32_t deviceHours = 0;
    uint32_t lampHours = 0;
    uint32_t lampStrikes = 0;
    uint8_t lampState = 0;
    uint8_t lampOnMode = 0;
    uint32_t devicePowerCycles = 0;
};

// One sensor: its definition (SENSOR_DEFINITION) and its last values (SENSOR_VALUE).
struct SensorDefinition {
    uint8_t type = 0;
    uint8_t unit = 0;
    uint8_t prefix = 0;
    int16_t rangeMin = 0;
    int16_t rangeMax = 0;
    int16_t normalMin = 0;
    int16_t normalMax = 0;
    // Bit 0: recorded value supported; bit 1: lowest and highest detected values supported.
    uint8_t recordedValueSupport = 0;
    // Zero-padded; at most 32 characters are written, so the last byte stays zero.
    std::array<char, 33> description{};
    int16_t presentValue = 0;
    int16_t lowestValue = 0;
    int16_t highestValue = 0;
    int16_t recordedValue = 0;
    bool definitionValid = false;
    bool valueValid = false;
    friend bool operator==(const SensorDefinition&, const SensorDefinition&) = default;
};

struct SensorModuleData {
    // Keyed by sensor number, at most one entry per number; 0xFF (all sensors) is never stored.
    StaticMultimap<unsigned char, SensorDefinition, 32> sensors;
};

// Makes the fields of module M members of the record.
template <bool Enabled, class M>
struct ModuleDataInjector : M {};

// The record of one RDM device: the local device a store answers for, or a remote device filled from
// the responses it sent. Copyable (the copy duplicates every module, list and callback).
//
// Of util::DeviceInfoBase: `state` is 0 when created, 1 after every valid message the controller side
// dispatched from the device, 2 once timed out; `lastSeen` is the monotonic time of the process time
// source (microseconds) of that message.
class RdmDevice : public util::DeviceInfoBase,
                  public ModuleDataInjector<true, BaseModuleData>,
                  public ModuleDataInjector<true, DmxSetupModuleData>,
                  public ModuleDataInjector<true, CustomCalibrationData>,
                  public ModuleDataInjector<true, E137_2ModuleData>,
                  public ModuleDataInjector<true, E137_5ModuleData>,
                  public ModuleDataInjector<true, E137_1ModuleData>,
                  public ModuleDataInjector<true, E137_7ModuleData>,
                  public ModuleDataInjector<true, E137_4ModuleData>,
                  public ModuleDataInjector<true, ControlModuleData>,
                  public ModuleDataInjector<true, PowerModuleData>,
                  public ModuleDataInjector<true, DisplayModuleData>,
                  public ModuleDataInjector<true, SensorModuleData> {
public:
    // (UID of the record, PID, the field that changed, PDL of the response). Runs on the dispatching
    // thread, inside the dispatch.
    using FieldResponseCallback = std::function<void(const RdmUid&, rdm::RDMParameterID, const void*, size_t)>;

    RdmDevice() = default;
    explicit RdmDevice(const RdmUid& deviceUid) { uid = deviceUid; }

    // Empty unless the store installed one; the local record never has one.
    FieldResponseCallback fieldResponseCallback;
    // A node's table of devices currently lists the UID. The listing is evidence of life as good as an
    // answer: the store's timeout pass leaves such a record alone, and the end of the listing (the node
    // drops the UID, times out, or its advertisement expires) marks it instead. Kept by the Art-Net
    // mapping under the tick mutex.
    bool listedByNode = false;

    // A node lists the UID, in an advertisement committed at `listedAt` (monotonic µs).
    void noteListedByNode(int64_t listedAt) {
        const bool moved = !listedByNode || state != 1;
        listedByNode = true;
        state = 1;
        const bool later = listedAt > lastSeen;
        if (later) lastSeen = listedAt;
        if (moved)
            noteChanged();
        else if (later)
            noteAnswered();
    }

    // `value` into `field` (a member of this record), stamped as a change only when it differs: an
    // answer that repeats what the record holds leaves it unchanged, and the refresh skips it. Every
    // writer of a remote record's fields goes through here. True when the field changed.
    template <class T, class V>
    bool setField(T& field, V&& value) {
        if (field == value)
            return false;
        field = std::forward<V>(value);
        noteChanged();
        return true;
    }

    // The device label up to its first zero byte.
    std::string displayName() const override;
    // The manufacturer id of the UID as the ESTA code (the UID itself is the unified device's RDM id).
    util::HardwareIdentity hardwareIdentity() const override;
};
