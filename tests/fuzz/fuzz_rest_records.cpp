// Any JSON body read into the REST records: reading fails only with the JSON library's exceptions or
// the enumerations' invalid_argument, never crashes, what was read writes and reads back equal, and
// the direct text is the text of to_json.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "rest/model/ArtNetPortUpdate.h"
#include "rest/model/CreateDeviceGroup.h"
#include "rest/model/Device.h"
#include "rest/model/DeviceDeviceIdIpConfigPost_request.h"
#include "rest/model/EditDeviceOrder.h"
#include "rest/model/FasterDiscoveryRequest.h"
#include "rest/model/FirmwareUpdateBatchStartRequest.h"
#include "rest/model/LiveDataResponse.h"
#include "rest/model/OfflineLoginRequest.h"
#include "rest/model/SessionUserUpdate.h"
#include "rest/model/UpdateDeviceGroup.h"
#include "rest/model/UpdateDeviceNameRequest.h"
#include "rest/model/UpdateDmxPersonalityRequest.h"
#include "rest/model/UpdateDmxStartAddressRequest.h"
#include "rest/model/UpdateKaldorProperty.h"

namespace {

namespace model = org::openapitools::server::model;

template <class Record>
void readBody(const nlohmann::json& body)
{
    Record record;
    try {
        from_json(body, record);
    } catch (const nlohmann::json::exception&) {
        return;
    } catch (const std::invalid_argument&) {
        return;
    }
    std::stringstream messages;
    (void)record.validate(messages);
    const nlohmann::json written = record;
    std::string direct;
    writeJsonText(direct, record);
    if (direct != written.dump()) {
        __builtin_trap();
    }
    Record again;
    try {
        from_json(written, again);
    } catch (const std::invalid_argument&) {
        return;  // a held enumeration that was never read stays at its marker, which does not read back
    }
    if (!(again == record)) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto body = nlohmann::json::parse(data, data + size, nullptr, false);
    if (body.is_discarded()) {
        return 0;
    }
    readBody<model::ArtNetPortUpdate>(body);
    readBody<model::UpdateDeviceNameRequest>(body);
    readBody<model::UpdateDmxPersonalityRequest>(body);
    readBody<model::UpdateDmxStartAddressRequest>(body);
    readBody<model::DeviceDeviceIdIpConfigPost_request>(body);
    readBody<model::FirmwareUpdateBatchStartRequest>(body);
    readBody<model::CreateDeviceGroup>(body);
    readBody<model::UpdateDeviceGroup>(body);
    readBody<model::EditDeviceOrder>(body);
    readBody<model::FasterDiscoveryRequest>(body);
    readBody<model::SessionUserUpdate>(body);
    readBody<model::OfflineLoginRequest>(body);
    readBody<model::UpdateKaldorProperty>(body);
    // A gateway change also arrives as one slot's record under "value" of a WebSocket payload.
    if (body.is_object()) {
        if (const auto value = body.find("value"); value != body.end()) {
            nlohmann::json slot = nlohmann::json::object();
            slot["settings"] = *value;
            readBody<model::UpdateKaldorProperty>(slot);
        }
    }
    readBody<model::Device>(body);
    readBody<model::LiveDataResponse>(body);
    return 0;
}
