#include "rdm/RdmHandlerTable.h"

#include "rdm/RdmDeviceDescriptionHandlers.h"
#include "rdm/RdmDmxSetupHandlers.h"
#include "rdm/RdmSensorHandlers.h"

namespace {

template <class Handler>
RdmHandlerEntry entry() {
    const RdmHandler& handler = Handler::instance();
    return {handler.getHash(), &handler};
}

// A row whose handler comes with the network-interface (E1.37-2) or file-transfer (E1.37-4) handlers.
RdmHandlerEntry placeholder(rdm::RDMParameterID pid) { return {static_cast<uint32_t>(pid), nullptr}; }

}  // namespace

std::array<RdmHandlerEntry, kRdmHandlerCount> getConfiguredRdmHandlers() {
    using rdm::RDMParameterID;
    return {{
        entry<RdmDeviceInfoHandler>(),
        entry<RdmIdentifyHandler>(),
        entry<RdmDeviceLabelHandler>(),
        entry<RdmDeviceModelDescriptionHandler>(),
        entry<RdmManufacturerLabelHandler>(),
        entry<RdmSwVersionLabelHandler>(),
        entry<RdmBootSoftwareVersionIdHandler>(),
        entry<RdmBootSoftwareVersionLabelHandler>(),
        entry<RdmProductDetailIdListHandler>(),
        entry<RdmFactoryDefaultsHandler>(),
        entry<RdmLanguageCapabilitiesHandler>(),
        entry<RdmSupportedParametersHandler>(),
        entry<RdmPersonalityHandler>(),
        entry<RdmDmxPersonalityDescriptionHandler>(),
        entry<RdmDmxStartAddressHandler>(),
        entry<RdmSlotInfoHandler>(),
        entry<RdmSlotDescriptionHandler>(),
        entry<RdmDefaultSlotValueHandler>(),
        entry<RdmUserPid_CalibrationHandler>(),
        placeholder(RDMParameterID::LIST_INTERFACES),
        placeholder(RDMParameterID::INTERFACE_LABEL),
        placeholder(RDMParameterID::INTERFACE_HARDWARE_ADDRESS_TYPE1),
        placeholder(RDMParameterID::INTERFACE_APPLY_CONFIGURATION),
        placeholder(RDMParameterID::INTERFACE_RELEASE_DHCP),
        placeholder(RDMParameterID::IPV4_CURRENT_ADDRESS),
        placeholder(RDMParameterID::IPV4_DEFAULT_ROUTE),
        placeholder(RDMParameterID::IPV4_DHCP_MODE),
        placeholder(RDMParameterID::IPV4_STATIC_ADDRESS),
        placeholder(RDMParameterID::IPV4_ZEROCONF_MODE),
        placeholder(RDMParameterID::DNS_HOSTNAME),
        placeholder(RDMParameterID::FTC_INITIATE),
        placeholder(RDMParameterID::FTC_TRANSFER_UPLOAD),
        placeholder(RDMParameterID::FTC_COMMIT),
        placeholder(RDMParameterID::FTC_CANCEL),
        placeholder(RDMParameterID::FTC_FILELIST),
        placeholder(RDMParameterID::FTC_TRANSFER_DOWNLOAD),
        entry<RdmDeviceHoursHandler>(),
        entry<RdmLampHoursHandler>(),
        entry<RdmLampStrikesHandler>(),
        entry<RdmLampStateHandler>(),
        entry<RdmLampOnModeHandler>(),
        entry<RdmDevicePowerCyclesHandler>(),
        entry<RdmSensorDefinitionHandler>(),
        entry<RdmSensorValueHandler>(),
        entry<RdmRecordSensorsHandler>(),
        entry<RdmResetDeviceHandler>(),
    }};
}

const RdmHandlerMap& rdmHandlerMap() {
    static std::array<RdmHandlerEntry, kRdmHandlerCount> table = getConfiguredRdmHandlers();
    static const RdmHandlerMap map(table.data(), table.size());  // sorts the table once
    return map;
}

const RdmHandler* findRdmHandler(uint16_t pid) {
    const RdmHandlerEntry* found = rdmHandlerMap().find(pid);
    return found ? found->second : nullptr;
}
