#pragma once
#include <cstdint>
#include <span>

#include "rdm/RdmHandler.h"

// Handlers of the parameters that set a device up on its DMX universe: DMX_START_ADDRESS,
// DMX_PERSONALITY, DMX_PERSONALITY_DESCRIPTION, SLOT_INFO, SLOT_DESCRIPTION, DEFAULT_SLOT_VALUE and
// RESET_DEVICE. Each class has one process-wide instance (instance()), which the handler table lists.
//
// Wire records (big-endian): personality description = personality (1), footprint (2), description
// (0..32); slot info = offset (2), type (1), label id (2) per slot; slot description = offset (2),
// description (0..32); default slot value = offset (2), value (1) per slot.

// DMX_START_ADDRESS (0x00F0), GET and SET; every value 0..65535 is accepted.
class RdmDmxStartAddressHandler
    : public rdm::RdmFunctionFieldHandler<uint16_t, rdm::RDMParameterID::DMX_START_ADDRESS,
                                          rdm::PIDCommandClassCapability::GET_SET> {
public:
    RdmDmxStartAddressHandler();
    static const RdmDmxStartAddressHandler& instance();
};

// DMX_PERSONALITY (0x00E0): GET answers current and count; SET changes the personality (no value is
// refused) and sets the footprint from the stored descriptions. A response updates a record that
// already exists; it never creates one.
class RdmPersonalityHandler : public RdmHandler {
public:
    RdmPersonalityHandler();
    static const RdmPersonalityHandler& instance();
    void handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
    void handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
    void handleGetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const override;

    // The footprint rule: for 1 <= personality <= personalityCount the footprint of that personality's
    // stored description (0 without one), otherwise 0.
    static uint16_t footprintFor(const RdmDevice& device, uint8_t personality);

    static std::span<uint8_t> buildGetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                              std::span<uint8_t> buffer, uint8_t transactionNumber);
    // Note the order: transaction number first, then the personality.
    static std::span<uint8_t> buildSetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                              std::span<uint8_t> buffer, uint8_t transactionNumber,
                                              uint8_t personality);
};

// DMX_PERSONALITY_DESCRIPTION (0x00E1), GET only.
class RdmDmxPersonalityDescriptionHandler : public RdmHandler {
public:
    RdmDmxPersonalityDescriptionHandler();
    static const RdmDmxPersonalityDescriptionHandler& instance();
    void handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
    void handleGetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const override;
    static std::span<uint8_t> buildGetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                              std::span<uint8_t> buffer, uint8_t personality,
                                              uint8_t transactionNumber);
};

// SLOT_INFO (0x0120), GET only: five bytes per slot; the local device answers its first 46 slots, a
// remote answer in ACK_OVERFLOW parts replaces the record's slot table whole (at most 512 slots).
class RdmSlotInfoHandler : public RdmHandler {
public:
    RdmSlotInfoHandler();
    static const RdmSlotInfoHandler& instance();
    void handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
    void handleGetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const override;
    bool assemblesOverflowParts() const override { return true; }
    void handleAssembledGetResponse(const RdmPacketMembers* last, std::span<const uint8_t> data,
                                    RdmDeviceInfoManager& store) const override;
    static std::span<uint8_t> buildGetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                              std::span<uint8_t> buffer, uint8_t transactionNumber);

private:
    static void storeSlotInfo(const RdmPacketMembers* message, std::span<const uint8_t> data, RdmDeviceInfoManager& store);
};

// SLOT_DESCRIPTION (0x0121), GET only.
class RdmSlotDescriptionHandler : public RdmHandler {
public:
    RdmSlotDescriptionHandler();
    static const RdmSlotDescriptionHandler& instance();
    void handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
    void handleGetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const override;
    static std::span<uint8_t> buildGetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                              std::span<uint8_t> buffer, uint16_t slotOffset,
                                              uint8_t transactionNumber);
};

// DEFAULT_SLOT_VALUE (0x0122), GET only: three bytes per slot, one answer or its ACK_OVERFLOW parts.
class RdmDefaultSlotValueHandler : public RdmHandler {
public:
    RdmDefaultSlotValueHandler();
    static const RdmDefaultSlotValueHandler& instance();
    void handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
    void handleGetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const override;
    bool assemblesOverflowParts() const override { return true; }
    void handleAssembledGetResponse(const RdmPacketMembers* last, std::span<const uint8_t> data,
                                    RdmDeviceInfoManager& store) const override;
    static std::span<uint8_t> buildGetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                              std::span<uint8_t> buffer, uint8_t transactionNumber);

private:
    static void storeDefaultSlotValues(const RdmPacketMembers* message, std::span<const uint8_t> data, RdmDeviceInfoManager& store);
};

// RESET_DEVICE (0x1001), SET only: asks the store's resetDeviceCallback (false: NACK
// ACTION_NOT_SUPPORTED); resets nothing itself. The SET response is ignored.
class RdmResetDeviceHandler : public RdmHandler {
public:
    RdmResetDeviceHandler();
    static const RdmResetDeviceHandler& instance();
    void handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
    void handleSetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const override;
    static std::span<uint8_t> buildSetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                              std::span<uint8_t> buffer, uint8_t resetType,
                                              uint8_t transactionNumber);
};
