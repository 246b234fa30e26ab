/*
 * Answers get and set requests from the local device record and files the responses of other
 * devices into the sender's record, for the parameters that describe a device's DMX use and for
 * its reset. The handlers meet in the shared record. SLOT_INFO replaces the slot table, while
 * SLOT_DESCRIPTION and DEFAULT_SLOT_VALUE answers fill in slots that are already there, so they
 * have an effect only once the slots are known. In the same way, the current footprint is looked
 * up among the stored personalities. The build functions produce the matching outgoing requests in
 * a buffer of the caller.
 */
#include "rdm/RdmDmxSetupHandlers.h"

#include <algorithm>
#include <cstring>

#include "rdm/RdmLog.h"

using rdm::PIDCommandClassCapability;
using rdm::RDMCommandClass;
using rdm::RDMParameterID;
using rdm::ResponseNACKReasonCode;

namespace {

// The first of the used slots with this offset, or null.
template <class Device>
auto* findSlot(Device& device, uint16_t offset) {
    // The search ends at usedSlotCount(), so entries behind it are not found even if the vector
    // holds them. Constness follows the argument: a const record yields a const pointer. The
    // pointer refers into the slot vector and is void once that vector is replaced, as
    // storeSlotInfo does.
    auto end = device.slots.begin() + device.usedSlotCount();
    auto it = std::find_if(device.slots.begin(), end, [offset](const SlotDetails& slot) { return slot.offset == offset; });
    return it == end ? nullptr : &*it;
}

// Zero-fills `label` and copies at most 32 of `data` into it.
void storeText(RdmLabel& label, std::span<const uint8_t> data) {
    // Clearing first keeps the end of a longer earlier text from showing behind a shorter new one.
    // A text that fills the whole label leaves no terminating zero, so a label can't be read as a
    // C string.
    label.fill('\0');
    std::memcpy(label.data(), data.data(), std::min(data.size(), label.size()));
}

std::string pdlText(size_t length) { return std::to_string(length); }

// Whether the record's slot table is exactly the SLOT_INFO entries of `data` (five bytes each).
bool holdsSlotInfo(const RdmDevice& record, std::span<const uint8_t> data) {
    // Both the count and the vector size have to agree with the data, so a record in which the two
    // differ is rebuilt. Ten bytes, for example, need a slotCount of 2 and two slots; no bytes
    // match only an empty table.
    if (record.slotCount != data.size() / 5 || record.slots.size() != data.size() / 5)
        return false;
    for (size_t i = 0; i < record.slots.size(); ++i) {
        // An entry is offset (2 bytes), type (1) and label id (2); entry 2 starts at byte 10.
        // Entries are compared by position, so the same slots in another order count as a change.
        // Description and default value are left out because SLOT_INFO does not carry them.
        const uint8_t* group = data.data() + i * 5;
        const SlotDetails& slot = record.slots[i];
        if (slot.offset != rdm::readU16(group) || slot.type != group[2] || slot.labelId != rdm::readU16(group + 3))
            return false;
    }
    return true;
}

}  // namespace

// --- DMX_START_ADDRESS

RdmDmxStartAddressHandler::RdmDmxStartAddressHandler()
    : RdmFunctionFieldHandler(0, 2, [](RdmDevice& device) -> uint16_t& { return device.dmxStartAddress; }) {}
// Built on the first call, once even if threads race for it, and alive until the program ends, so
// a handler table can hold its address. The other instance() functions here work the same way.
// This handler's base class reaches its field through the accessor given to the constructor.
const RdmDmxStartAddressHandler& RdmDmxStartAddressHandler::instance() {
    static const RdmDmxStartAddressHandler handler;
    return handler;
}

// --- DMX_PERSONALITY

RdmPersonalityHandler::RdmPersonalityHandler() : RdmHandler(RDMParameterID::DMX_PERSONALITY, 0, 2) {}
const RdmPersonalityHandler& RdmPersonalityHandler::instance() {
    static const RdmPersonalityHandler handler;
    return handler;
}

// Personalities count from 1 in messages and from 0 in the container: with a count of 4,
// personality 3 reads index 2, while 0 and 5 give a footprint of 0. The range test has to come
// before the subtraction, since 0 would wrap to index 255.
uint16_t RdmPersonalityHandler::footprintFor(const RdmDevice& device, uint8_t personality) {
    if (personality >= 1 && personality <= device.personalityCount)
        return device.personalities[static_cast<uint8_t>(personality - 1)].footprint;
    return 0;
}

void RdmPersonalityHandler::handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                      RdmResponse& response) const {
    if (request->parameterDataLength != 0)
        return createNackResponse(request, response, ResponseNACKReasonCode::DATA_OUT_OF_RANGE);
    const RdmDevice& local = store.getLocalDevice();
    // Current personality first, then the count: the order in which handleGetResponse reads them
    // back.
    const uint8_t data[2] = {local.currentPersonality, local.personalityCount};
    createGetResponse(request, response, data);
}

void RdmPersonalityHandler::handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                      RdmResponse& response) const {
    if (request->parameterDataLength != 1)
        return createNackResponse(request, response, ResponseNACKReasonCode::DATA_OUT_OF_RANGE);
    const uint8_t personality = request->parameterData[0];
    // The ACK carries no data, so a header is enough. `answered` is set here because the
    // dispatcher clears it before it calls the handler.
    rdm::writeAckHeader(*request, response.buffer);
    response.answered = true;
    RdmDevice& local = store.getLocalDevice();
    local.currentPersonality = personality;
    // The footprint depends on the personality and has to change with it; without this line the
    // local record would go on giving the size of the personality before.
    local.dmxFootprint = footprintFor(local, personality);
}

void RdmPersonalityHandler::handleGetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const {
    const RdmUid source = message->getSource();
    // A response does not create a record: an answer from a device that is not in the store is
    // logged and dropped.
    RdmDevice* record = store.findRemoteDevice(source);
    if (record == nullptr) {
        RDM_TRAFFIC_LOG_WARNING("rdm.dmx_personality.unknown_device", source.toNumber(), "DMX_PERSONALITY response from unknown device " + source.toString());
        return;
    }
    // Two bytes are needed, as both are read below; further bytes are ignored.
    if (message->parameterDataLength < 2) {
        RDM_TRAFFIC_LOG_WARNING("rdm.dmx_personality.length", source.toNumber(), "DMX_PERSONALITY response too short from " + source.toString());
        return;
    }
    // The count goes first because footprintFor() checks against it. If it grows from 2 to 4 while
    // the device is on personality 3, a lookup before this line would find 3 out of range and
    // store 0.
    record->setField(record->personalityCount, message->parameterData[1]);
    record->setField(record->currentPersonality, message->parameterData[0]);
    // This answer carries no footprint, so it is taken from the personality entries, which
    // DMX_PERSONALITY_DESCRIPTION answers fill in.
    record->setField(record->dmxFootprint, footprintFor(*record, record->currentPersonality));
}

std::span<uint8_t> RdmPersonalityHandler::buildGetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                                          std::span<uint8_t> buffer, uint8_t transactionNumber) {
    return buildRequest(RDMParameterID::DMX_PERSONALITY, RDMCommandClass::GET_COMMAND, destination, store, buffer,
                        transactionNumber);
}

// Here `transactionNumber` comes before the value, whereas the personality description, slot
// description and reset builders take it last. Both are uint8_t, so swapped arguments compile
// without complaint.
std::span<uint8_t> RdmPersonalityHandler::buildSetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                                          std::span<uint8_t> buffer, uint8_t transactionNumber,
                                                          uint8_t personality) {
    const uint8_t data[1] = {personality};
    return buildRequest(RDMParameterID::DMX_PERSONALITY, RDMCommandClass::SET_COMMAND, destination, store, buffer,
                        transactionNumber, data);
}

// --- DMX_PERSONALITY_DESCRIPTION

RdmDmxPersonalityDescriptionHandler::RdmDmxPersonalityDescriptionHandler()
    : RdmHandler(RDMParameterID::DMX_PERSONALITY_DESCRIPTION, 1, 35) {}
const RdmDmxPersonalityDescriptionHandler& RdmDmxPersonalityDescriptionHandler::instance() {
    static const RdmDmxPersonalityDescriptionHandler handler;
    return handler;
}

void RdmDmxPersonalityDescriptionHandler::handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                                    RdmResponse& response) const {
    if (request->parameterDataLength != 1)
        return createNackResponse(request, response, ResponseNACKReasonCode::FORMAT_ERROR);
    const uint8_t personality = request->parameterData[0];
    RdmDevice& local = store.getLocalDevice();
    // Refuses 0 as well as numbers above the count; 0 would otherwise become index 255 below.
    if (personality == 0 || personality > local.personalityCount)
        return createNackResponse(request, response, ResponseNACKReasonCode::DATA_OUT_OF_RANGE);
    // getOrInsert() may add an entry, which is why `local` is not const here, unlike in the other
    // get handlers.
    const PersonalityDetails& entry = local.personalities.getOrInsert(static_cast<uint8_t>(personality - 1));
    // Personality (1 byte), footprint (2) and up to 32 bytes of text, 35 in all, the upper limit
    // given to the constructor.
    uint8_t data[3 + 32];
    data[0] = personality;
    rdm::writeU16(data + 1, entry.footprint);
    const uint8_t textLength = rdm::detail::textLength(entry.description);
    std::memcpy(data + 3, entry.description.data(), textLength);
    // Only the used part of the text is sent, without padding or a closing zero: a text of 4
    // characters makes an answer of 7 bytes.
    createGetResponse(request, response, std::span<const uint8_t>(data, 3u + textLength));
}

void RdmDmxPersonalityDescriptionHandler::handleGetResponse(const RdmPacketMembers* message,
                                                            RdmDeviceInfoManager& store) const {
    const RdmUid source = message->getSource();
    const size_t length = message->parameterDataLength;
    // Personality and footprint take three bytes, and with fewer the subspan(3) below would be out
    // of range. Exactly three is valid and stores an empty description.
    if (length <= 2) {
        RDM_TRAFFIC_LOG_WARNING("rdm.dmx_personality_description.length", source.toNumber(),
                                "DMX_PERSONALITY_DESCRIPTION response too short from " + source.toString());
        return;
    }
    const uint8_t personality = message->parameterData[0];
    // 0 has no index. There is no comparison with personalityCount, which comes with a different
    // answer that may not have arrived yet.
    if (personality == 0) {
        RDM_TRAFFIC_LOG_WARNING("rdm.dmx_personality_description.index", source.toNumber(),
                                "DMX_PERSONALITY_DESCRIPTION response invalid index " + std::to_string(personality) +
                        " from " + source.toString());
        return;
    }
    RdmDevice* record = sourceRecord(message, store);
    if (record == nullptr)
        return;
    const auto index = static_cast<uint8_t>(personality - 1);
    // Built completely before the record is touched, so that it can be compared with the stored
    // entry as a whole.
    PersonalityDetails entry;
    entry.footprint = rdm::readU16(message->parameterData + 1);
    storeText(entry.description, message->data().subspan(3));
    // A repeated, unchanged answer ends here and does not mark the record as changed. contains()
    // comes first so that the comparison reads an entry that exists.
    if (record->personalities.contains(index) && record->personalities[index] == entry)
        return;
    // The entry is assigned directly, not through setField(), so the change has to be noted by
    // hand on the next line. dmxFootprint is not touched; the next DMX_PERSONALITY answer looks it
    // up from the entries.
    record->personalities.getOrInsert(index) = entry;
    record->noteChanged();
}

std::span<uint8_t> RdmDmxPersonalityDescriptionHandler::buildGetRequest(const RdmUid& destination,
                                                                        const RdmDeviceInfoManager& store,
                                                                        std::span<uint8_t> buffer,
                                                                        uint8_t personality,
                                                                        uint8_t transactionNumber) {
    const uint8_t data[1] = {personality};
    return buildRequest(RDMParameterID::DMX_PERSONALITY_DESCRIPTION, RDMCommandClass::GET_COMMAND, destination, store,
                        buffer, transactionNumber, data);
}

// --- SLOT_INFO

RdmSlotInfoHandler::RdmSlotInfoHandler() : RdmHandler(RDMParameterID::SLOT_INFO, 0, 0) {}
const RdmSlotInfoHandler& RdmSlotInfoHandler::instance() {
    static const RdmSlotInfoHandler handler;
    return handler;
}

void RdmSlotInfoHandler::handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                   RdmResponse& response) const {
    if (request->parameterDataLength != 0)
        return createNackResponse(request, response, ResponseNACKReasonCode::FORMAT_ERROR);
    const RdmDevice& local = store.getLocalDevice();
    // Sized by the same constant that bounds the loop below; raising the limit in just one of the
    // two places would overrun the buffer or leave part of it unused.
    uint8_t data[DmxSetupModuleData::kSlotsPerResponse * 5];
    size_t length = 0;
    // Index and write position advance together, so slot 2 fills bytes 10 to 14. A device without
    // slots answers with an ACK that has no data.
    for (size_t i = 0; i < local.usedSlotCount() && i < DmxSetupModuleData::kSlotsPerResponse; ++i, length += 5) {
        const SlotDetails& slot = local.slots[i];
        rdm::writeU16(data + length, slot.offset);
        data[length + 2] = slot.type;
        rdm::writeU16(data + length + 3, slot.labelId);
    }
    createGetResponse(request, response, std::span<const uint8_t>(data, length));
}

// The case of a list that fits into one ACK: the message's own data is the whole table. It shares
// storeSlotInfo() with the assembled case, so both follow the same rules.
void RdmSlotInfoHandler::handleGetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const {
    storeSlotInfo(message, message->data(), store);
}

// A list may be cut in the middle of an entry: 231 bytes hold 46 entries and one byte of the next,
// so parts can be read only once joined. `data` already includes what `last` carries; `last`
// serves to identify the sender.
void RdmSlotInfoHandler::handleAssembledGetResponse(const RdmPacketMembers* last, std::span<const uint8_t> data,
                                                    RdmDeviceInfoManager& store) const {
    storeSlotInfo(last, data, store);
}

// The whole slot table of one answer (one ACK or its ACK_OVERFLOW parts joined): five bytes per slot.
// A slot that keeps its offset keeps its description and default value (they come with other PIDs).
void RdmSlotInfoHandler::storeSlotInfo(const RdmPacketMembers* message, std::span<const uint8_t> data,
                                       RdmDeviceInfoManager& store) {
    const size_t length = data.size();
    // A stray length drops the whole answer and keeps the earlier table: 12 bytes would be two
    // entries and two bytes left over, and nothing is filed. Length 0 passes and empties the
    // table.
    if (length % 5 != 0) {
        RDM_TRAFFIC_LOG_WARNING("rdm.slot_info.length", message->getSource().toNumber(), "SLOT_INFO response has invalid length " + pdlText(length) + " from " +
                        message->getSource().toString());
        return;
    }
    RdmDevice* record = sourceRecord(message, store);
    if (record == nullptr)
        return;
    // The dispatcher's limit is in bytes, and 4096 of them hold 819 entries, so the number of
    // slots needs its own bound here.
    const size_t count = std::min(length / 5, DmxSetupModuleData::kMaxSlots);
    if (count < length / 5)
        RDM_TRAFFIC_LOG_WARNING("rdm.slot_info.many", message->getSource().toNumber(),
                                "SLOT_INFO response from " + message->getSource().toString() + " describes " +
                                    std::to_string(length / 5) + " slots; the first " + std::to_string(count) +
                                    " are kept");
    // Compares just the entries that would be kept, so a device that describes too many slots is
    // also recognised as unchanged on its next answer.
    if (holdsSlotInfo(*record, data.first(count * 5)))
        return;  // answered again unchanged: nothing is rebuilt or stamped
    // Built beside the old table, because findSlot() still looks up descriptions and default
    // values in it; writing into record->slots directly could overwrite a slot that a later entry
    // needs.
    std::vector<SlotDetails> slots(count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* group = data.data() + i * 5;
        SlotDetails& slot = slots[i];
        slot.offset = rdm::readU16(group);
        slot.type = group[2];
        slot.labelId = rdm::readU16(group + 3);
        // Matched by offset, not by position: if offset 5 moves from index 4 to index 0, its text
        // and default value move along. An offset that was not known before starts with the
        // initial values of SlotDetails.
        if (const SlotDetails* known = findSlot(std::as_const(*record), slot.offset)) {
            slot.description = known->description;
            slot.defaultValue = known->defaultValue;
        }
    }
    // This replaces the vector, so pointers from findSlot() must not be used past this point. The
    // count is set right after it, which keeps slotCount equal to slots.size(), as holdsSlotInfo()
    // requires.
    record->setField(record->slots, std::move(slots));
    record->setField(record->slotCount, static_cast<uint16_t>(count));
}

std::span<uint8_t> RdmSlotInfoHandler::buildGetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                                       std::span<uint8_t> buffer, uint8_t transactionNumber) {
    return buildRequest(RDMParameterID::SLOT_INFO, RDMCommandClass::GET_COMMAND, destination, store, buffer,
                        transactionNumber);
}

// --- SLOT_DESCRIPTION

RdmSlotDescriptionHandler::RdmSlotDescriptionHandler() : RdmHandler(RDMParameterID::SLOT_DESCRIPTION, 2, 34) {}
const RdmSlotDescriptionHandler& RdmSlotDescriptionHandler::instance() {
    static const RdmSlotDescriptionHandler handler;
    return handler;
}

void RdmSlotDescriptionHandler::handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                          RdmResponse& response) const {
    if (request->parameterDataLength != 2)
        return createNackResponse(request, response, ResponseNACKReasonCode::FORMAT_ERROR);
    const SlotDetails* slot = findSlot(std::as_const(store.getLocalDevice()), rdm::readU16(request->parameterData));
    // An unknown slot and a slot without text both give length 0 and get the same NACK. The test
    // below therefore also guarantees that `slot` is not null where its description is copied.
    const uint8_t textLength = slot ? rdm::detail::textLength(slot->description) : 0;
    if (textLength == 0)
        return createNackResponse(request, response, ResponseNACKReasonCode::DATA_OUT_OF_RANGE);
    uint8_t data[2 + 32];
    // The offset goes back byte for byte as it was asked for, followed by the text without a
    // closing zero.
    data[0] = request->parameterData[0];
    data[1] = request->parameterData[1];
    std::memcpy(data + 2, slot->description.data(), textLength);
    createGetResponse(request, response, std::span<const uint8_t>(data, 2u + textLength));
}

void RdmSlotDescriptionHandler::handleGetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const {
    const RdmUid source = message->getSource();
    // The offset is required, the text is not: an answer of exactly two bytes clears the stored
    // description.
    if (message->parameterDataLength < 2) {
        RDM_TRAFFIC_LOG_WARNING("rdm.slot_description.length", source.toNumber(), "SLOT_DESCRIPTION response too short from " + source.toString());
        return;
    }
    RdmDevice* record = sourceRecord(message, store);
    if (record == nullptr)
        return;
    const uint16_t offset = rdm::readU16(message->parameterData);
    // Slots are not added here. A description that arrives before the SLOT_INFO answer that
    // introduces its slot is logged and dropped, and has to be requested again later.
    SlotDetails* slot = findSlot(*record, offset);
    if (slot == nullptr) {
        RDM_TRAFFIC_LOG_WARNING("rdm.slot_description.offset", source.toNumber(), "SLOT_DESCRIPTION response for unknown slot offset " + std::to_string(offset) + " from " +
                        source.toString());
        return;
    }
    // Filled in a local label, since storeText() on the record itself would overwrite the old
    // value before setField() gets the new one.
    RdmLabel description{};
    storeText(description, message->data().subspan(2));
    record->setField(slot->description, description);
}

std::span<uint8_t> RdmSlotDescriptionHandler::buildGetRequest(const RdmUid& destination,
                                                              const RdmDeviceInfoManager& store,
                                                              std::span<uint8_t> buffer, uint16_t slotOffset,
                                                              uint8_t transactionNumber) {
    uint8_t data[2];
    rdm::writeU16(data, slotOffset);
    return buildRequest(RDMParameterID::SLOT_DESCRIPTION, RDMCommandClass::GET_COMMAND, destination, store, buffer,
                        transactionNumber, data);
}

// --- DEFAULT_SLOT_VALUE

RdmDefaultSlotValueHandler::RdmDefaultSlotValueHandler() : RdmHandler(RDMParameterID::DEFAULT_SLOT_VALUE, 0, 0) {}
const RdmDefaultSlotValueHandler& RdmDefaultSlotValueHandler::instance() {
    static const RdmDefaultSlotValueHandler handler;
    return handler;
}

void RdmDefaultSlotValueHandler::handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                           RdmResponse& response) const {
    if (request->parameterDataLength != 0)
        return createNackResponse(request, response, ResponseNACKReasonCode::FORMAT_ERROR);
    const RdmDevice& local = store.getLocalDevice();
    uint8_t data[rdm::kMaxParameterDataLength];
    size_t length = 0;
    // An entry is written only if all three of its bytes fit. RDM's limit of 231 data bytes is
    // filled exactly by 77 slots; slots behind that are not in the answer.
    for (size_t i = 0; i < local.usedSlotCount() && length + 3 <= sizeof data; ++i, length += 3) {
        rdm::writeU16(data + length, local.slots[i].offset);
        data[length + 2] = local.slots[i].defaultValue;
    }
    createGetResponse(request, response, std::span<const uint8_t>(data, length));
}

void RdmDefaultSlotValueHandler::handleGetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const {
    storeDefaultSlotValues(message, message->data(), store);
}

// As with SLOT_INFO, the joined data is read and not the data of `last`, since a part need not end
// on an entry boundary.
void RdmDefaultSlotValueHandler::handleAssembledGetResponse(const RdmPacketMembers* last,
                                                            std::span<const uint8_t> data,
                                                            RdmDeviceInfoManager& store) const {
    storeDefaultSlotValues(last, data, store);
}

void RdmDefaultSlotValueHandler::storeDefaultSlotValues(const RdmPacketMembers* message, std::span<const uint8_t> data,
                                                        RdmDeviceInfoManager& store) {
    const size_t length = data.size();
    // Entries are offset (2 bytes) and value (1). With 7 bytes nothing is filed, not even the two
    // complete entries.
    if (length % 3 != 0) {
        RDM_TRAFFIC_LOG_WARNING("rdm.default_slot_value.length", message->getSource().toNumber(), "DEFAULT_SLOT_VALUE response has invalid length " + pdlText(length) + " from " +
                        message->getSource().toString());
        return;
    }
    RdmDevice* record = sourceRecord(message, store);
    if (record == nullptr)
        return;
    // Offsets without a slot in the record are passed over without a warning, so an answer that
    // comes before the slot table has no effect. Slots the answer does not name keep their value,
    // and if an offset appears twice, the later value stays.
    for (size_t i = 0; i + 3 <= length; i += 3)
        if (SlotDetails* slot = findSlot(*record, rdm::readU16(data.data() + i)))
            record->setField(slot->defaultValue, data[i + 2]);
}

std::span<uint8_t> RdmDefaultSlotValueHandler::buildGetRequest(const RdmUid& destination,
                                                               const RdmDeviceInfoManager& store,
                                                               std::span<uint8_t> buffer, uint8_t transactionNumber) {
    return buildRequest(RDMParameterID::DEFAULT_SLOT_VALUE, RDMCommandClass::GET_COMMAND, destination, store, buffer,
                        transactionNumber);
}

// --- RESET_DEVICE

RdmResetDeviceHandler::RdmResetDeviceHandler() : RdmHandler(RDMParameterID::RESET_DEVICE, 1, 1) {}
const RdmResetDeviceHandler& RdmResetDeviceHandler::instance() {
    static const RdmResetDeviceHandler handler;
    return handler;
}

void RdmResetDeviceHandler::handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                      RdmResponse& response) const {
    if (request->parameterDataLength != 1)
        return createNackResponse(request, response, ResponseNACKReasonCode::DATA_OUT_OF_RANGE);
    // Asked before anything is written, so a refusal can still become a NACK; with no callback
    // set, the request is acknowledged. The ACK is written only after the callback returns, so one
    // that restarts the process on the spot leaves the controller without an answer.
    if (store.resetDeviceCallback && !store.resetDeviceCallback(request->parameterData[0]))
        return createNackResponse(request, response, ResponseNACKReasonCode::ACTION_NOT_SUPPORTED);
    rdm::writeAckHeader(*request, response.buffer);
    response.answered = true;
}

// An acknowledged reset brings no data to file. Code that waits for the outcome gets it from the
// dispatcher's response callbacks.
void RdmResetDeviceHandler::handleSetResponse(const RdmPacketMembers*, RdmDeviceInfoManager&) const {}

std::span<uint8_t> RdmResetDeviceHandler::buildSetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                                          std::span<uint8_t> buffer, uint8_t resetType,
                                                          uint8_t transactionNumber) {
    // The reset type is sent as given, one byte, the exact length that handleSet() accepts and
    // passes to the callback.
    const uint8_t data[1] = {resetType};
    return buildRequest(RDMParameterID::RESET_DEVICE, RDMCommandClass::SET_COMMAND, destination, store, buffer,
                        transactionNumber, data);
}
