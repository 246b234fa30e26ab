#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "rdm/RdmDevice.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rdm/RdmPacket.h"
#include "rdm/RdmResponse.h"
#include "rdm/RdmTypes.h"

// The RDM parameter handler family. Every parameter the system understands has one handler object,
// serving both roles: as responder it answers GET and SET requests from the local record of a store,
// as controller it files what a device's GET response carries into that device's remote record.
//
// Handlers keep no state beyond their construction data (PID, lengths, access, accessor): they are
// created once per process and shared by every store, dispatcher and responder, on any thread. All
// device state lives in the store passed to each call, under that store's rules (RdmDeviceInfoManager.h).
class RdmHandler {
public:
    RdmHandler(rdm::RDMParameterID pid, uint16_t minLength, uint16_t maxLength)
        : pid_(pid), minLength_(minLength), maxLength_(maxLength) {}
    virtual ~RdmHandler() = default;
    RdmHandler(const RdmHandler&) = delete;
    RdmHandler& operator=(const RdmHandler&) = delete;

    // Base behaviour: requests a handler does not serve are answered NACK UNSUPPORTED_COMMAND_CLASS,
    // responses it does not serve are ignored.
    virtual void handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const;
    // NACK DATA_OUT_OF_RANGE; nothing calls it.
    virtual void handleGetRequest(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                  RdmResponse& response) const;
    virtual void handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const;
    virtual void handleDiscovery(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                 RdmResponse& response) const;
    virtual void handleGetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const;
    virtual void handleSetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const;
    virtual void handleDiscoveryResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const;
    // A list whose GET answer may come in ACK_OVERFLOW parts: the dispatcher gathers the parts and hands
    // the whole to handleAssembledGetResponse (a list is stored whole or not at all). Other handlers
    // (base: false) see single ACKs only.
    virtual bool assemblesOverflowParts() const { return false; }
    // The whole data of a GET answer that came in parts; `last` is its final ACK (source, sub-device).
    // Base: nothing is filed.
    virtual void handleAssembledGetResponse(const RdmPacketMembers* last, std::span<const uint8_t> data,
                                            RdmDeviceInfoManager& store) const;

    // The entry the dispatcher and the responder call, with a message that passed rdm::checkMessage:
    // calls the operation of the message's command class (any other class logs "Unimplemented RDM
    // command class <n>" and does nothing), then appends the checksum to a reply that was written.
    // Requests are answered only into a response buffer of at least 257 bytes; with less they are
    // dropped with a warning.
    void handle(const RdmPacketMembers* message, RdmDeviceInfoManager& store, RdmResponse& response) const;

    // Writes the NACK reply to `request` into the response buffer and marks it answered (handle adds
    // the checksum).
    static void createNackResponse(const RdmPacketMembers* request, RdmResponse& response,
                                   rdm::ResponseNACKReasonCode reason);
    // Writes an ACK to `request` carrying `data` (at most 231 bytes) and marks it answered.
    static void createGetResponse(const RdmPacketMembers* request, RdmResponse& response,
                                  std::span<const uint8_t> data);

    uint32_t getHash() const { return static_cast<uint32_t>(pid_); }
    rdm::RDMParameterID getPid() const { return pid_; }
    uint16_t getMinLength() const { return minLength_; }
    uint16_t getMaxLength() const { return maxLength_; }

    // Writes into `buffer` a request for `pid` from the store's local UID (the one request builder of
    // every parameter handler and its helpers).
    static std::span<uint8_t> buildRequest(rdm::RDMParameterID pid, rdm::RDMCommandClass commandClass,
                                           const RdmUid& destination, const RdmDeviceInfoManager& store,
                                           std::span<uint8_t> buffer, uint8_t transactionNumber,
                                           std::span<const uint8_t> data = {});

protected:
    // The remote record of a response's source UID, created when new (with notification); null when
    // the store is at its cap.
    static RdmDevice* sourceRecord(const RdmPacketMembers* message, RdmDeviceInfoManager& store);

private:
    rdm::RDMParameterID pid_;
    uint16_t minLength_;
    uint16_t maxLength_;
};

namespace rdm::detail {

// Wire form of the value types of RdmStructHandler: kSize bytes; fitsSet(PDL) says whether a SET's
// data fit the type; read() decodes a SET's data, readResponse() a GET response's data (never more
// than the data given: missing bytes read as zero).
template <class T>
struct WireValue;

template <>
struct WireValue<bool> {
    static constexpr size_t kSize = 1;
    static bool fitsSet(size_t length) { return length == 1; }
    static void write(uint8_t* out, const bool& value) { out[0] = value ? 1 : 0; }
    static bool read(std::span<const uint8_t> data) { return !data.empty() && data[0] != 0; }
    static bool readResponse(std::span<const uint8_t> data) { return !data.empty() && (data[0] & 1) != 0; }
};

template <>
struct WireValue<uint8_t> {
    static constexpr size_t kSize = 1;
    static bool fitsSet(size_t length) { return length == 1; }
    static void write(uint8_t* out, const uint8_t& value) { out[0] = value; }
    static uint8_t read(std::span<const uint8_t> data) { return data.empty() ? 0 : data[0]; }
    static uint8_t readResponse(std::span<const uint8_t> data) { return read(data); }
};

template <>
struct WireValue<uint16_t> {
    static constexpr size_t kSize = 2;
    static bool fitsSet(size_t length) { return length == 2; }
    static void write(uint8_t* out, const uint16_t& value) { writeU16(out, value); }
    static uint16_t read(std::span<const uint8_t> data) { return data.size() >= 2 ? readU16(data.data()) : 0; }
    static uint16_t readResponse(std::span<const uint8_t> data) { return read(data); }
};

template <>
struct WireValue<uint32_t> {
    static constexpr size_t kSize = 4;
    static bool fitsSet(size_t length) { return length == 4; }
    static void write(uint8_t* out, const uint32_t& value) { writeU32(out, value); }
    static uint32_t read(std::span<const uint8_t> data) { return data.size() >= 4 ? readU32(data.data()) : 0; }
    static uint32_t readResponse(std::span<const uint8_t> data) { return read(data); }
};

// Character arrays (labels of 32, the 63-character host name): the received bytes, zero-padded.
template <size_t N>
struct WireValue<std::array<char, N>> {
    static_assert(N <= kMaxParameterDataLength);
    static constexpr size_t kSize = N;
    static bool fitsSet(size_t length) { return length <= N; }
    static void write(uint8_t* out, const std::array<char, N>& value) { std::memcpy(out, value.data(), N); }
    static std::array<char, N> read(std::span<const uint8_t> data) {
        std::array<char, N> value{};
        std::memcpy(value.data(), data.data(), data.size() < N ? data.size() : N);
        return value;
    }
    static std::array<char, N> readResponse(std::span<const uint8_t> data) { return read(data); }
};

// The bytes of a character array before its first zero byte.
template <size_t N>
uint8_t textLength(const std::array<char, N>& value) {
    return static_cast<uint8_t>(std::find(value.begin(), value.end(), '\0') - value.begin());
}

// "<PID name> response too short from <uid> (PDL n); value kept", at warning level.
void logShortResponse(RDMParameterID pid, const RdmUid& source, size_t length);

}  // namespace rdm::detail

// A handler whose parameter data is one value of type T (bool, uint8, uint16, uint32, a character
// array, or a record with its own WireValue such as DeviceInfoData).
template <class T>
class RdmStructHandler : public RdmHandler {
public:
    using Wire = rdm::detail::WireValue<T>;

    RdmStructHandler(rdm::RDMParameterID pid, uint16_t minLength, uint16_t maxLength,
                     rdm::PIDCommandClassCapability access)
        : RdmHandler(pid, minLength, maxLength), access_(access) {}

    using RdmHandler::handleGetResponse;

    // SET-only: UNSUPPORTED_COMMAND_CLASS; PDL not 0: DATA_OUT_OF_RANGE; else an ACK carrying the wire
    // form of getResponseData, PDL getParameterDataLength.
    void handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override {
        if (access_ == rdm::PIDCommandClassCapability::SET)
            return createNackResponse(request, response, rdm::ResponseNACKReasonCode::UNSUPPORTED_COMMAND_CLASS);
        if (request->parameterDataLength != 0)
            return createNackResponse(request, response, rdm::ResponseNACKReasonCode::DATA_OUT_OF_RANGE);
        const T value = getResponseData(store);
        RdmPacketMembers& reply = rdm::writeAckHeader(*request, response.buffer);
        Wire::write(reply.parameterData, value);
        const uint8_t length = getParameterDataLength(value);
        reply.parameterDataLength = length < Wire::kSize ? length : static_cast<uint8_t>(Wire::kSize);
        reply.messageLength = static_cast<uint8_t>(rdm::kHeaderSize + reply.parameterDataLength);
        response.answered = true;
    }

    // GET-only: UNSUPPORTED_COMMAND_CLASS; data that do not fit T: DATA_OUT_OF_RANGE; else an ACK
    // without data, then setResponseData with the decoded value.
    void handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override {
        if (access_ == rdm::PIDCommandClassCapability::GET)
            return createNackResponse(request, response, rdm::ResponseNACKReasonCode::UNSUPPORTED_COMMAND_CLASS);
        if (!Wire::fitsSet(request->parameterDataLength))
            return createNackResponse(request, response, rdm::ResponseNACKReasonCode::DATA_OUT_OF_RANGE);
        const T value = Wire::read(request->data());
        rdm::writeAckHeader(*request, response.buffer);
        response.answered = true;
        setResponseData(store, value);
    }

    void handleGetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const override {
        if (RdmDevice* record = sourceRecord(message, store))
            handleGetResponse(*record, Wire::readResponse(message->data()), message->parameterDataLength);
    }

    // The value the local device answers with.
    virtual T getResponseData(RdmDeviceInfoManager& store) const = 0;
    // Stores a value received in a SET into the local device.
    virtual void setResponseData(RdmDeviceInfoManager& store, const T& value) const = 0;
    // Stores a value received in a GET response into a remote record; `length` is the response's PDL.
    virtual void handleGetResponse(RdmDevice& record, const T& value, uint8_t length) const = 0;
    // The PDL to send for a value.
    virtual uint8_t getParameterDataLength(const T& /*value*/) const { return static_cast<uint8_t>(Wire::kSize); }

    // A SET of this PID carrying `value` (getParameterDataLength bytes) from the store's local UID with
    // the given transaction number; PDL + 26 bytes, or empty when the buffer is too short. Looks at
    // neither the queries switch nor a protocol mode.
    std::span<uint8_t> buildSetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                       std::span<uint8_t> buffer, uint8_t transactionNumber, const T& value) const {
        uint8_t data[Wire::kSize];
        Wire::write(data, value);
        const uint8_t length = getParameterDataLength(value);
        return buildRequest(getPid(), rdm::RDMCommandClass::SET_COMMAND, destination, store, buffer,
                            transactionNumber, std::span<const uint8_t>(data, length < Wire::kSize ? length : Wire::kSize));
    }
    // A GET of this PID without data; 26 bytes.
    std::span<uint8_t> buildGetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                       std::span<uint8_t> buffer, uint8_t transactionNumber) const {
        return buildRequest(getPid(), rdm::RDMCommandClass::GET_COMMAND, destination, store, buffer,
                            transactionNumber);
    }

    rdm::PIDCommandClassCapability getAccess() const { return access_; }

private:
    rdm::PIDCommandClassCapability access_;
};

namespace rdm {

// A handler bound to one field of RdmDevice through an accessor.
template <class T, RDMParameterID PID, PIDCommandClassCapability Access>
class RdmFunctionFieldHandler : public RdmStructHandler<T> {
public:
    using Accessor = std::function<T&(RdmDevice&)>;

    RdmFunctionFieldHandler(uint16_t minLength, uint16_t maxLength, Accessor accessor)
        : RdmStructHandler<T>(PID, minLength, maxLength, Access), accessor_(std::move(accessor)) {}

    using RdmStructHandler<T>::handleGetResponse;

    T getResponseData(RdmDeviceInfoManager& store) const override { return accessor_(store.getLocalDevice()); }
    void setResponseData(RdmDeviceInfoManager& store, const T& value) const override {
        accessor_(store.getLocalDevice()) = value;
    }

    // The new value: 8-bit and bool fields the (lowest bit of the) first byte, 0 for PDL 0; 16- and
    // 32-bit fields the big-endian value, 0 for PDL 0, and unchanged (with a warning) for a PDL shorter
    // than the type; character arrays the first min(PDL, N) bytes, zero-padded. Only a value that
    // differs from the stored one stamps the record as changed and tells its field-response callback.
    void handleGetResponse(RdmDevice& record, const T& value, uint8_t length) const override {
        T& field = accessor_(record);
        T updated = value;
        if constexpr (std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t>) {
            if (length == 0) {
                updated = 0;
            } else if (length < sizeof(T)) {
                detail::logShortResponse(PID, record.uid, length);
                return;
            }
        }
        if (!record.setField(field, updated))
            return;
        if (record.fieldResponseCallback)
            record.fieldResponseCallback(record.uid, PID, &field, length);
    }

private:
    Accessor accessor_;
};

// A function-field handler over a 32-character label whose PDL is the label's length before its first
// zero byte.
template <RDMParameterID PID, PIDCommandClassCapability Access>
class RdmLabelHandler : public RdmFunctionFieldHandler<RdmLabel, PID, Access> {
public:
    using RdmFunctionFieldHandler<RdmLabel, PID, Access>::RdmFunctionFieldHandler;
    uint8_t getParameterDataLength(const RdmLabel& value) const override { return detail::textLength(value); }
};

}  // namespace rdm
