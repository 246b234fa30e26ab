#include "rdm/RdmNetworkInterfaceHandlers.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "foundation/IPv4.h"
#include "rdm/RdmLog.h"

using rdm::RDMCommandClass;
using rdm::RDMParameterID;
using rdm::ResponseNACKReasonCode;

namespace {

constexpr size_t kIdSize = 4;  // the interface id that leads every per-interface parameter block
constexpr size_t kListEntrySize = 6;  // LIST_INTERFACES: id (4), hardware type (2)
constexpr size_t kLabelSize = 32;
constexpr uint8_t kMaxPrefixLength = 32;

void ack(const RdmPacketMembers* request, RdmResponse& response) {
    RdmHandler::createGetResponse(request, response, {});
}

void nack(const RdmPacketMembers* request, RdmResponse& response, ResponseNACKReasonCode reason) {
    RdmHandler::createNackResponse(request, response, reason);
}

// The local interface a per-interface request names. Null after the NACK was written: FORMAT_ERROR for
// a PDL other than `exactLength`, DATA_OUT_OF_RANGE for an id the device lacks.
E137_2::Interface* requestedInterface(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                      RdmResponse& response, size_t exactLength) {
    if (request->parameterDataLength != exactLength) {
        nack(request, response, ResponseNACKReasonCode::FORMAT_ERROR);
        return nullptr;
    }
    auto* entry = store.getLocalDevice().interfaces.findEntry(rdm::readU32(request->parameterData));
    if (entry == nullptr) {
        nack(request, response, ResponseNACKReasonCode::DATA_OUT_OF_RANGE);
        return nullptr;
    }
    return &entry->second;
}

// The remote record's interface `id`, created (all zero but the id) when it is new and the record
// holds fewer than the maximum; null (with a warning) when there is no room.
E137_2::Interface* remoteInterface(RdmDevice& record, uint32_t id, RDMParameterID pid) {
    if (auto* entry = record.interfaces.findEntry(id))
        return &entry->second;
    if (record.interfaces.size() >= E137_2::kMaxInterfacesPerDevice) {
        RDM_TRAFFIC_LOG_WARNING("rdm.interfaces_full", record.uid.toNumber(),
                                "RDM device " + record.uid.toString() + " already has " +
                        std::to_string(E137_2::kMaxInterfacesPerDevice) + " interfaces; " +
                        rdm::getRdmParameterIdName(pid) + " response for interface " + std::to_string(id) +
                        " dropped");
        return nullptr;
    }
    E137_2::Interface added;
    added.id = id;
    record.interfaces.insert(id, added);
    record.noteChanged();
    return &record.interfaces.findEntry(id)->second;
}

// A remote interface and the record that holds it: a response's values go in through
// record->setField, which stamps only what changed.
struct RemoteInterface {
    RdmDevice* record = nullptr;
    E137_2::Interface* entry = nullptr;
    explicit operator bool() const { return entry != nullptr; }
};

// The remote interface a well-formed GET response names (the source's record is created when new).
RemoteInterface responseInterface(const RdmPacketMembers* message, RdmDeviceInfoManager& store) {
    RdmDevice* record = store.getOrCreateRemoteDevice(message->getSource(), true);
    if (record == nullptr)
        return {};
    return {record, remoteInterface(*record, rdm::readU32(message->parameterData), message->getPid())};
}

std::span<uint8_t> buildInterfaceGet(RDMParameterID pid, const RdmUid& destination, const RdmDeviceInfoManager& store,
                                     std::span<uint8_t> buffer, uint32_t interfaceId, uint8_t transactionNumber) {
    uint8_t data[kIdSize];
    rdm::writeU32(data, interfaceId);
    return RdmHandler::buildRequest(pid, RDMCommandClass::GET_COMMAND, destination, store, buffer, transactionNumber,
                                   data);
}

void notifyChanged(RdmDeviceInfoManager& store, const E137_2::Interface& changed) {
    if (store.interfaceChangedCallback) {
        const E137_2::Interface copy = changed;  // the hook may change the table
        store.interfaceChangedCallback(copy.id, copy);
    }
}

template <class Handler>
const Handler& singleHandler() {
    static const Handler handler;
    return handler;
}

}  // namespace

// --- LIST_INTERFACES

RdmListInterfacesHandler::RdmListInterfacesHandler() : RdmHandler(RDMParameterID::LIST_INTERFACES, 0, 0) {}
const RdmListInterfacesHandler& RdmListInterfacesHandler::instance() { return singleHandler<RdmListInterfacesHandler>(); }

void RdmListInterfacesHandler::handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                         RdmResponse& response) const {
    if (request->parameterDataLength != 0)
        return nack(request, response, ResponseNACKReasonCode::FORMAT_ERROR);
    uint8_t data[rdm::kMaxParameterDataLength];
    size_t length = 0;
    for (const auto& [id, entry] : store.getLocalDevice().interfaces) {
        if (length + kListEntrySize > sizeof data)
            break;  // more than one answer holds: the rest is not listed
        rdm::writeU32(data + length, id);
        rdm::writeU16(data + length + 4, entry.hardwareType);
        length += kListEntrySize;
    }
    createGetResponse(request, response, std::span<const uint8_t>(data, length));
}

void RdmListInterfacesHandler::handleGetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const {
    storeInterfaceList(message, message->data(), store);
}

void RdmListInterfacesHandler::handleAssembledGetResponse(const RdmPacketMembers* last, std::span<const uint8_t> data,
                                                          RdmDeviceInfoManager& store) const {
    storeInterfaceList(last, data, store);
}

void RdmListInterfacesHandler::storeInterfaceList(const RdmPacketMembers* message, std::span<const uint8_t> data,
                                                  RdmDeviceInfoManager& store) {
    const size_t length = data.size();
    if (length % kListEntrySize != 0) {
        RDM_TRAFFIC_LOG_ERROR("rdm.list_interfaces.length", message->getSource().toNumber(), "Invalid LIST_INTERFACES response length: " + std::to_string(length));
        return;
    }
    RdmDevice* record = sourceRecord(message, store);
    if (record == nullptr)
        return;
    // One answer holds at most 38 records (kMaxInterfacesPerDevice); a list in parts may name more, of
    // which the first 38 are kept.
    decltype(record->interfaces) interfaces;
    for (size_t offset = 0; offset < length; offset += kListEntrySize) {
        E137_2::Interface entry;
        entry.id = rdm::readU32(data.data() + offset);
        entry.hardwareType = rdm::readU16(data.data() + offset + 4);
        if (interfaces.size() >= E137_2::kMaxInterfacesPerDevice) {
            RDM_TRAFFIC_LOG_WARNING("rdm.interfaces_full", record->uid.toNumber(),
                                    "RDM device " + record->uid.toString() + " lists " +
                                        std::to_string(length / kListEntrySize) + " interfaces; the first " +
                                        std::to_string(E137_2::kMaxInterfacesPerDevice) + " are kept");
            break;
        }
        interfaces.insert(entry.id, entry);
        RDM_LOG_DEBUG("Device " + record->uid.toString() + " interface " + std::to_string(entry.id) + " type " +
                      std::to_string(entry.hardwareType));
    }
    record->setField(record->interfaces, std::move(interfaces));
}

std::span<uint8_t> RdmListInterfacesHandler::buildGetRequest(const RdmUid& destination,
                                                             const RdmDeviceInfoManager& store,
                                                             std::span<uint8_t> buffer, uint32_t,
                                                             uint8_t transactionNumber) {
    return RdmHandler::buildRequest(RDMParameterID::LIST_INTERFACES, RDMCommandClass::GET_COMMAND, destination, store,
                                   buffer, transactionNumber, {});
}

// --- INTERFACE_LABEL

RdmInterfaceLabelHandler::RdmInterfaceLabelHandler() : RdmHandler(RDMParameterID::INTERFACE_LABEL, 4, 36) {}
const RdmInterfaceLabelHandler& RdmInterfaceLabelHandler::instance() { return singleHandler<RdmInterfaceLabelHandler>(); }

void RdmInterfaceLabelHandler::handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                         RdmResponse& response) const {
    const E137_2::Interface* entry = requestedInterface(request, store, response, kIdSize);
    if (entry == nullptr)
        return;
    uint8_t data[kIdSize + kLabelSize];
    std::memcpy(data, request->parameterData, kIdSize);
    std::memcpy(data + kIdSize, entry->label.data(), kLabelSize);
    createGetResponse(request, response, data);
}

void RdmInterfaceLabelHandler::handleGetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const {
    const size_t length = message->parameterDataLength;
    if (length < kIdSize) {
        RDM_TRAFFIC_LOG_WARNING("rdm.interface_label.length", message->getSource().toNumber(), "Invalid INTERFACE_LABEL response length: " + std::to_string(length));
        return;
    }
    const RemoteInterface target = responseInterface(message, store);
    if (!target)
        return;
    std::array<char, kLabelSize> label{};
    std::memcpy(label.data(), message->parameterData + kIdSize, std::min(length - kIdSize, kLabelSize));
    target.record->setField(target.entry->label, label);
}

std::span<uint8_t> RdmInterfaceLabelHandler::buildGetRequest(const RdmUid& destination,
                                                             const RdmDeviceInfoManager& store,
                                                             std::span<uint8_t> buffer, uint32_t interfaceId,
                                                             uint8_t transactionNumber) {
    return buildInterfaceGet(RDMParameterID::INTERFACE_LABEL, destination, store, buffer, interfaceId,
                             transactionNumber);
}

// --- INTERFACE_HARDWARE_ADDRESS_TYPE1

RdmInterfaceHardwareAddressHandler::RdmInterfaceHardwareAddressHandler()
    : RdmHandler(RDMParameterID::INTERFACE_HARDWARE_ADDRESS_TYPE1, 4, 10) {}
const RdmInterfaceHardwareAddressHandler& RdmInterfaceHardwareAddressHandler::instance() {
    return singleHandler<RdmInterfaceHardwareAddressHandler>();
}

void RdmInterfaceHardwareAddressHandler::handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                                   RdmResponse& response) const {
    const E137_2::Interface* entry = requestedInterface(request, store, response, kIdSize);
    if (entry == nullptr)
        return;
    uint8_t data[E137_2::InterfaceHardwareAddressData::kWireSize];
    E137_2::InterfaceHardwareAddressData{entry->id, entry->macAddress}.toWire(data);
    createGetResponse(request, response, data);
}

void RdmInterfaceHardwareAddressHandler::handleGetResponse(const RdmPacketMembers* message,
                                                           RdmDeviceInfoManager& store) const {
    const size_t length = message->parameterDataLength;
    if (length != E137_2::InterfaceHardwareAddressData::kWireSize) {
        RDM_TRAFFIC_LOG_WARNING("rdm.interface_hardware_address.length", message->getSource().toNumber(),
                                "Invalid INTERFACE_HARDWARE_ADDRESS response length: " + std::to_string(length));
        return;
    }
    const RdmUid source = message->getSource();
    RdmDevice* record = store.findRemoteDevice(source);
    if (record == nullptr) {
        RDM_TRAFFIC_LOG_WARNING("rdm.interface_hardware_address.unknown_device", source.toNumber(),
                                "INTERFACE_HARDWARE_ADDRESS response from unknown device " + source.toString());
        return;
    }
    const auto data = E137_2::InterfaceHardwareAddressData::fromWire(message->parameterData);
    auto* entry = record->interfaces.findEntry(data.interfaceId);
    if (entry == nullptr) {
        RDM_TRAFFIC_LOG_WARNING("rdm.interface_hardware_address.unknown_interface", source.toNumber(),
                                "Interface " + std::to_string(data.interfaceId) + " not found for device " +
                        source.toString());
        return;
    }
    if (!record->setField(entry->second.macAddress, data.hardwareAddress))
        return;
    RDM_LOG_INFO("Updated MAC address for interface " + std::to_string(data.interfaceId) + " on device " +
                 source.toString());
}

std::span<uint8_t> RdmInterfaceHardwareAddressHandler::buildGetRequest(const RdmUid& destination,
                                                                       const RdmDeviceInfoManager& store,
                                                                       std::span<uint8_t> buffer,
                                                                       uint32_t interfaceId,
                                                                       uint8_t transactionNumber) {
    return buildInterfaceGet(RDMParameterID::INTERFACE_HARDWARE_ADDRESS_TYPE1, destination, store, buffer,
                             interfaceId, transactionNumber);
}

// --- IPV4_DHCP_MODE

RdmIpv4DhcpModeHandler::RdmIpv4DhcpModeHandler() : RdmHandler(RDMParameterID::IPV4_DHCP_MODE, 4, 5) {}
const RdmIpv4DhcpModeHandler& RdmIpv4DhcpModeHandler::instance() { return singleHandler<RdmIpv4DhcpModeHandler>(); }

void RdmIpv4DhcpModeHandler::handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                       RdmResponse& response) const {
    const E137_2::Interface* entry = requestedInterface(request, store, response, kIdSize);
    if (entry == nullptr)
        return;
    uint8_t data[kIdSize + 1];
    std::memcpy(data, request->parameterData, kIdSize);
    data[kIdSize] = entry->dhcp;
    createGetResponse(request, response, data);
}

void RdmIpv4DhcpModeHandler::handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                       RdmResponse& response) const {
    E137_2::Interface* entry = requestedInterface(request, store, response, kIdSize + 1);
    if (entry == nullptr)
        return;
    entry->dhcp = request->parameterData[kIdSize];
    ack(request, response);
    notifyChanged(store, *entry);
}

void RdmIpv4DhcpModeHandler::handleGetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const {
    if (message->parameterDataLength != kIdSize + 1) {
        RDM_TRAFFIC_LOG_WARNING("rdm.ipv4_dhcp_mode.length", message->getSource().toNumber(), "Invalid IPV4_DHCP_MODE response length: " + std::to_string(message->parameterDataLength));
        return;
    }
    if (const RemoteInterface target = responseInterface(message, store))
        target.record->setField(target.entry->dhcp, message->parameterData[kIdSize]);
}

std::span<uint8_t> RdmIpv4DhcpModeHandler::buildGetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                                           std::span<uint8_t> buffer, uint32_t interfaceId,
                                                           uint8_t transactionNumber) {
    return buildInterfaceGet(RDMParameterID::IPV4_DHCP_MODE, destination, store, buffer, interfaceId,
                             transactionNumber);
}

std::span<uint8_t> RdmIpv4DhcpModeHandler::buildSetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                                           std::span<uint8_t> buffer, uint32_t interfaceId,
                                                           uint8_t dhcpMode, uint8_t transactionNumber) {
    uint8_t data[kIdSize + 1];
    rdm::writeU32(data, interfaceId);
    data[kIdSize] = dhcpMode;
    return RdmHandler::buildRequest(RDMParameterID::IPV4_DHCP_MODE, RDMCommandClass::SET_COMMAND, destination, store,
                                   buffer, transactionNumber, data);
}

// --- IPV4_ZEROCONF_MODE

RdmIpv4ZeroconfModeHandler::RdmIpv4ZeroconfModeHandler() : RdmHandler(RDMParameterID::IPV4_ZEROCONF_MODE, 4, 5) {}
const RdmIpv4ZeroconfModeHandler& RdmIpv4ZeroconfModeHandler::instance() {
    return singleHandler<RdmIpv4ZeroconfModeHandler>();
}

void RdmIpv4ZeroconfModeHandler::handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                           RdmResponse& response) const {
    const E137_2::Interface* entry = requestedInterface(request, store, response, kIdSize);
    if (entry == nullptr)
        return;
    uint8_t data[kIdSize + 1];
    std::memcpy(data, request->parameterData, kIdSize);
    data[kIdSize] = entry->zeroconf;
    createGetResponse(request, response, data);
}

void RdmIpv4ZeroconfModeHandler::handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                           RdmResponse& response) const {
    E137_2::Interface* entry = requestedInterface(request, store, response, kIdSize + 1);
    if (entry == nullptr)
        return;
    entry->zeroconf = request->parameterData[kIdSize];
    ack(request, response);
}

// --- IPV4_CURRENT_ADDRESS

RdmIpv4CurrentAddressHandler::RdmIpv4CurrentAddressHandler()
    : RdmHandler(RDMParameterID::IPV4_CURRENT_ADDRESS, 4, 10) {}
const RdmIpv4CurrentAddressHandler& RdmIpv4CurrentAddressHandler::instance() {
    return singleHandler<RdmIpv4CurrentAddressHandler>();
}

void RdmIpv4CurrentAddressHandler::handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                             RdmResponse& response) const {
    const E137_2::Interface* entry = requestedInterface(request, store, response, kIdSize);
    if (entry == nullptr)
        return;
    uint8_t data[kIdSize + 6];
    std::memcpy(data, request->parameterData, kIdSize);
    rdm::writeU32(data + 4, entry->address);
    data[8] = entry->prefixLength;
    data[9] = entry->dhcp;  // as the DHCP status
    createGetResponse(request, response, data);
}

void RdmIpv4CurrentAddressHandler::handleGetResponse(const RdmPacketMembers* message,
                                                     RdmDeviceInfoManager& store) const {
    if (message->parameterDataLength != kIdSize + 6) {
        RDM_TRAFFIC_LOG_WARNING("rdm.ipv4_current_address.length", message->getSource().toNumber(), "Invalid IPV4_CURRENT_ADDRESS response length: " +
                        std::to_string(message->parameterDataLength));
        return;
    }
    if (const RemoteInterface target = responseInterface(message, store)) {
        target.record->setField(target.entry->address, rdm::readU32(message->parameterData + 4));
        target.record->setField(target.entry->prefixLength, message->parameterData[8]);
        target.record->setField(target.entry->dhcp, message->parameterData[9]);
    }
}

std::span<uint8_t> RdmIpv4CurrentAddressHandler::buildGetRequest(const RdmUid& destination,
                                                                 const RdmDeviceInfoManager& store,
                                                                 std::span<uint8_t> buffer, uint32_t interfaceId,
                                                                 uint8_t transactionNumber) {
    return buildInterfaceGet(RDMParameterID::IPV4_CURRENT_ADDRESS, destination, store, buffer, interfaceId,
                             transactionNumber);
}

// --- IPV4_STATIC_ADDRESS

RdmIpv4StaticAddressHandler::RdmIpv4StaticAddressHandler() : RdmHandler(RDMParameterID::IPV4_STATIC_ADDRESS, 4, 9) {}
const RdmIpv4StaticAddressHandler& RdmIpv4StaticAddressHandler::instance() {
    return singleHandler<RdmIpv4StaticAddressHandler>();
}

void RdmIpv4StaticAddressHandler::handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                            RdmResponse& response) const {
    const E137_2::Interface* entry = requestedInterface(request, store, response, kIdSize);
    if (entry == nullptr)
        return;
    uint8_t data[kIdSize + 5];
    std::memcpy(data, request->parameterData, kIdSize);
    rdm::writeU32(data + 4, entry->address);
    data[8] = entry->prefixLength;
    createGetResponse(request, response, data);
}

void RdmIpv4StaticAddressHandler::handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                            RdmResponse& response) const {
    E137_2::Interface* entry = requestedInterface(request, store, response, kIdSize + 5);
    if (entry == nullptr)
        return;
    const uint8_t prefixLength = request->parameterData[8];
    if (prefixLength > kMaxPrefixLength)  // no netmask has more than 32 bits
        return nack(request, response, ResponseNACKReasonCode::DATA_OUT_OF_RANGE);
    entry->address = rdm::readU32(request->parameterData + 4);
    entry->prefixLength = prefixLength;
    ack(request, response);
    notifyChanged(store, *entry);
}

void RdmIpv4StaticAddressHandler::handleGetResponse(const RdmPacketMembers* message,
                                                    RdmDeviceInfoManager& store) const {
    if (message->parameterDataLength != kIdSize + 5) {
        RDM_TRAFFIC_LOG_WARNING("rdm.ipv4_static_address.length", message->getSource().toNumber(), "Invalid IPV4_STATIC_ADDRESS response length: " +
                        std::to_string(message->parameterDataLength));
        return;
    }
    const RemoteInterface target = responseInterface(message, store);
    if (!target)
        return;
    const E137_2::Interface* entry = target.entry;
    const bool moved = target.record->setField(target.entry->address, rdm::readU32(message->parameterData + 4));
    if (!(target.record->setField(target.entry->prefixLength, message->parameterData[8]) || moved))
        return;
    RDM_LOG_DEBUG("Device " + message->getSource().toString() + " interface " + std::to_string(entry->id) +
                  " static IP: " + IPv4{entry->address}.toString() + "/" + std::to_string(entry->prefixLength));
}

std::span<uint8_t> RdmIpv4StaticAddressHandler::buildGetRequest(const RdmUid& destination,
                                                                const RdmDeviceInfoManager& store,
                                                                std::span<uint8_t> buffer, uint32_t interfaceId,
                                                                uint8_t transactionNumber) {
    return buildInterfaceGet(RDMParameterID::IPV4_STATIC_ADDRESS, destination, store, buffer, interfaceId,
                             transactionNumber);
}

std::span<uint8_t> RdmIpv4StaticAddressHandler::buildSetRequest(const RdmUid& destination,
                                                                const RdmDeviceInfoManager& store,
                                                                std::span<uint8_t> buffer, uint32_t interfaceId,
                                                                uint32_t address, uint8_t prefixLength,
                                                                uint8_t transactionNumber) {
    uint8_t data[kIdSize + 5];
    rdm::writeU32(data, interfaceId);
    rdm::writeU32(data + 4, address);
    data[8] = prefixLength;
    return RdmHandler::buildRequest(RDMParameterID::IPV4_STATIC_ADDRESS, RDMCommandClass::SET_COMMAND, destination,
                                   store, buffer, transactionNumber, data);
}

// --- INTERFACE_RELEASE_DHCP

RdmInterfaceReleaseDhcpHandler::RdmInterfaceReleaseDhcpHandler()
    : RdmHandler(RDMParameterID::INTERFACE_RELEASE_DHCP, 4, 4) {}
const RdmInterfaceReleaseDhcpHandler& RdmInterfaceReleaseDhcpHandler::instance() {
    return singleHandler<RdmInterfaceReleaseDhcpHandler>();
}

void RdmInterfaceReleaseDhcpHandler::handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                               RdmResponse& response) const {
    E137_2::Interface* entry = requestedInterface(request, store, response, kIdSize);
    if (entry == nullptr)
        return;
    if (entry->dhcp != 1)  // no lease to release
        return nack(request, response, ResponseNACKReasonCode::ACTION_NOT_SUPPORTED);
    RDM_LOG_INFO("RDM: Releasing DHCP lease for interface " + std::to_string(entry->id));
    entry->address = 0;
    ack(request, response);
}

// --- INTERFACE_APPLY_CONFIGURATION

RdmInterfaceApplyConfigurationHandler::RdmInterfaceApplyConfigurationHandler()
    : RdmHandler(RDMParameterID::INTERFACE_APPLY_CONFIGURATION, 4, 4) {}
const RdmInterfaceApplyConfigurationHandler& RdmInterfaceApplyConfigurationHandler::instance() {
    return singleHandler<RdmInterfaceApplyConfigurationHandler>();
}

void RdmInterfaceApplyConfigurationHandler::handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                                      RdmResponse& response) const {
    const E137_2::Interface* entry = requestedInterface(request, store, response, kIdSize);
    if (entry == nullptr)
        return;
    const E137_2::Interface copy = *entry;  // the hook may change the table
    if (store.interfaceApplyCallback && !store.interfaceApplyCallback(copy.id, copy))
        return nack(request, response, ResponseNACKReasonCode::HARDWARE_FAULT);
    RDM_LOG_INFO("RDM: Applying network configuration for interface " + std::to_string(copy.id));
    ack(request, response);
}

std::span<uint8_t> RdmInterfaceApplyConfigurationHandler::buildSetRequest(const RdmUid& destination,
                                                                          const RdmDeviceInfoManager& store,
                                                                          std::span<uint8_t> buffer,
                                                                          uint32_t interfaceId,
                                                                          uint8_t transactionNumber) {
    uint8_t data[kIdSize];
    rdm::writeU32(data, interfaceId);
    return RdmHandler::buildRequest(RDMParameterID::INTERFACE_APPLY_CONFIGURATION, RDMCommandClass::SET_COMMAND,
                                   destination, store, buffer, transactionNumber, data);
}

// --- IPV4_DEFAULT_ROUTE

RdmIpv4DefaultRouteHandler::RdmIpv4DefaultRouteHandler() : RdmHandler(RDMParameterID::IPV4_DEFAULT_ROUTE, 0, 8) {}
const RdmIpv4DefaultRouteHandler& RdmIpv4DefaultRouteHandler::instance() {
    return singleHandler<RdmIpv4DefaultRouteHandler>();
}

void RdmIpv4DefaultRouteHandler::handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                           RdmResponse& response) const {
    E137_2::Ipv4DefaultRouteData route;
    for (const auto& [id, entry] : store.getLocalDevice().interfaces) {
        if (entry.defaultRoute != 0) {
            route = {id, entry.defaultRoute};
            break;
        }
    }
    uint8_t data[E137_2::Ipv4DefaultRouteData::kWireSize];
    route.toWire(data);
    createGetResponse(request, response, data);
}

void RdmIpv4DefaultRouteHandler::handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                           RdmResponse& response) const {
    if (request->parameterDataLength != E137_2::Ipv4DefaultRouteData::kWireSize)
        return nack(request, response, ResponseNACKReasonCode::FORMAT_ERROR);
    auto& interfaces = store.getLocalDevice().interfaces;
    for (auto& [id, entry] : interfaces)
        entry.defaultRoute = 0;
    const auto wanted = E137_2::Ipv4DefaultRouteData::fromWire(request->parameterData);
    if (wanted.interfaceId == 0 && wanted.route == 0) {
        RDM_LOG_INFO("Cleared IPv4 default route");
    } else if (auto* entry = wanted.interfaceId != 0 ? interfaces.findEntry(wanted.interfaceId) : nullptr) {
        entry->second.defaultRoute = wanted.route;
        RDM_LOG_INFO(fmt::format("Set IPv4 default route on interface {} to {:#x}", wanted.interfaceId, wanted.route));
    } else if (wanted.route != 0 && !interfaces.empty()) {
        auto& first = *interfaces.begin();
        first.second.defaultRoute = wanted.route;
        RDM_LOG_INFO(fmt::format("Set IPv4 default route on first interface ({}) to {:#x}", first.first, wanted.route));
    }
    ack(request, response);  // also when nothing was stored
}

void RdmIpv4DefaultRouteHandler::handleGetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const {
    if (message->parameterDataLength != E137_2::Ipv4DefaultRouteData::kWireSize) {
        RDM_TRAFFIC_LOG_ERROR("rdm.default_route.length", message->getSource().toNumber(),
                              "Invalid IPV4_DEFAULT_ROUTE response length: " + std::to_string(message->parameterDataLength));
        return;
    }
    RdmDevice* record = sourceRecord(message, store);
    if (record == nullptr)
        return;
    // The one interface the answer names holds the route; every other one has none.
    const auto route = E137_2::Ipv4DefaultRouteData::fromWire(message->parameterData);
    const E137_2::Interface* routed =
        route.interfaceId == 0 || route.route == 0
            ? nullptr
            : remoteInterface(*record, route.interfaceId, RDMParameterID::IPV4_DEFAULT_ROUTE);
    for (auto& [id, entry] : record->interfaces)
        record->setField(entry.defaultRoute, &entry == routed ? route.route : 0u);
}

// --- DNS_HOSTNAME

RdmDnsHostnameHandler::RdmDnsHostnameHandler()
    : RdmStructHandler<RdmHostname>(RDMParameterID::DNS_HOSTNAME, 0, 63, rdm::PIDCommandClassCapability::GET_SET) {}
const RdmDnsHostnameHandler& RdmDnsHostnameHandler::instance() { return singleHandler<RdmDnsHostnameHandler>(); }

RdmHostname RdmDnsHostnameHandler::getResponseData(RdmDeviceInfoManager& store) const {
    return store.getLocalDevice().hostname;
}

void RdmDnsHostnameHandler::setResponseData(RdmDeviceInfoManager& store, const RdmHostname& value) const {
    store.getLocalDevice().hostname = value;
}

void RdmDnsHostnameHandler::handleGetResponse(RdmDevice& record, const RdmHostname& value, uint8_t) const {
    record.setField(record.hostname, value);  // the first min(PDL, 63) bytes, zero-padded
}
