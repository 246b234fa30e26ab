#include "rdm/RdmHandlerTable.h"

#include "rdm/RdmDeviceDescriptionHandlers.h"
#include "rdm/RdmDmxSetupHandlers.h"
#include "rdm/RdmFileTransferHandlers.h"
#include "rdm/RdmNetworkInterfaceHandlers.h"
#include "rdm/RdmSensorHandlers.h"

namespace {

template <class Handler>
RdmHandlerEntry entry() {
    const RdmHandler& handler = Handler::instance();
    return {handler.getHash(), &handler};
}

}  // namespace

std::array<RdmHandlerEntry, kRdmHandlerCount> getConfiguredRdmHandlers() {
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
        entry<RdmListInterfacesHandler>(),
        entry<RdmInterfaceLabelHandler>(),
        entry<RdmInterfaceHardwareAddressHandler>(),
        entry<RdmInterfaceApplyConfigurationHandler>(),
        entry<RdmInterfaceReleaseDhcpHandler>(),
        entry<RdmIpv4CurrentAddressHandler>(),
        entry<RdmIpv4DefaultRouteHandler>(),
        entry<RdmIpv4DhcpModeHandler>(),
        entry<RdmIpv4StaticAddressHandler>(),
        entry<RdmIpv4ZeroconfModeHandler>(),
        entry<RdmDnsHostnameHandler>(),
        entry<RdmFtcInitiateHandler>(),
        entry<RdmFtcTransferUploadHandler>(),
        entry<RdmFtcCommitHandler>(),
        entry<RdmFtcCancelHandler>(),
        entry<RdmFtcFilelistHandler>(),
        entry<RdmFtcTransferDownloadHandler>(),
        entry<RdmDeviceHoursHandler>(),
        entry<RdmLampHoursHandler>(),
        entry<RdmLampStrikesHandler>(),
        entry<RdmLampStateHandler>(),
        entry<RdmLampOnModeHandler>(),
        entry<RdmDevicePowerCyclesHandler>(),
        entry<RdmSensorDefinitionHandler>(),
        entry<RdmSensorValueHandler>(),
        entry<RdmRecordSensorsHandler>(),
        entry<RdmStatusMessagesHandler>(),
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
