// The conventions every REST record follows (conversion, set flags, validation texts, equality),
// checked as tables over a few representative records, plus the record-specific cases that the
// tables cannot express.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rest/model/ActivityLogEntry.h"
#include "rest/model/ActivityLogEntryMetadata.h"
#include "rest/model/ArtNetPortUpdate.h"
#include "rest/model/ClientSettings.h"
#include "rest/model/CommandResponse.h"
#include "rest/model/CreateDeviceGroup.h"
#include "rest/model/Device.h"
#include "rest/model/DeviceDetails.h"
#include "rest/model/DeviceDeviceIdIpConfigPost_request.h"
#include "rest/model/DeviceGroup.h"
#include "rest/model/DeviceNameProtocol.h"
#include "rest/model/DeviceNetworkInterface.h"
#include "rest/model/DeviceSummary.h"
#include "rest/model/DiscoverySettings.h"
#include "rest/model/DmxPersonality.h"
#include "rest/model/EditDeviceOrder.h"
#include "rest/model/ExternalControllerProtocolStatus.h"
#include "rest/model/ExternalControllersStatus.h"
#include "rest/model/FasterDiscoveryRequest.h"
#include "rest/model/FirmwareUpdateBatchRejectedItem.h"
#include "rest/model/FirmwareUpdateBatchStartRequest.h"
#include "rest/model/FirmwareUpdateBatchStartResponse.h"
#include "rest/model/HostNetworkInterface.h"
#include "rest/model/KaldorInfo.h"
#include "rest/model/LiveData.h"
#include "rest/model/LiveDataResponse.h"
#include "rest/model/LiveMetadata.h"
#include "rest/model/NetworkInterfaceSetEnabledRequest.h"
#include "rest/model/OfflineAccountRegistration.h"
#include "rest/model/OfflineResumeRequest.h"
#include "rest/model/OfflineSessionResponse.h"
#include "rest/model/Port.h"
#include "rest/model/PortConflict.h"
#include "rest/model/PropertyUpdateOperation.h"
#include "rest/model/ProtocolModeState.h"
#include "rest/model/ProtocolStatus.h"
#include "rest/model/RdmDeviceChain.h"
#include "rest/model/Sensor.h"
#include "rest/model/ServerAuthState.h"
#include "rest/model/SessionUserUpdate.h"
#include "rest/model/SlotInfo.h"
#include "rest/model/UpdateDeviceGroup.h"
#include "rest/model/UpdateDeviceNameRequest.h"
#include "rest/model/UpdateDmxPersonalityRequest.h"
#include "rest/model/UpdateDmxStartAddressRequest.h"

namespace {

namespace model = org::openapitools::server::model;
using org::openapitools::server::helpers::ValidationException;
using nlohmann::json;

// Reads a body into record R and writes the record back.
template <class R>
json readAndWrite(const json& body)
{
    // get<R>() starts from a default-constructed R and fills it through from_json, and json(...)
    // calls to_json on the result. Nothing is caught here, so an exception from either step
    // reaches the caller, and the read table depends on that to compare the error text.
    return json(body.get<R>());
}

// Reads a body into record R and validates it under the given prefix; returns the messages.
template <class R>
std::string readAndValidate(const json& body, const std::string& prefix)
{
    // The body must be readable before it can be validated. A missing key or a wrong kind throws
    // here and yields no message text, so rows of the validation table need bodies that from_json
    // accepts, even when their values break a rule.
    const auto record = body.get<R>();
    std::stringstream msg;
    const bool valid = record.validate(msg, prefix);
    // This ties the two results of validate together: false with an empty stream, or true with a
    // message in it, fails the running test. The check is non-fatal, so the text is still returned
    // and compared by the caller.
    EXPECT_EQ(valid, msg.str().empty()) << "the result must say whether anything was reported";
    return msg.str();
}

// Hides the record type behind two callables with fixed signatures. The table rows can then pick a
// record by a text name at run time, although each conversion and validation is a separate
// template instantiation.
struct ConventionCodec {
    // Body in, rewritten body out. It throws whatever from_json or to_json throws.
    std::function<json(const json&)> readWrite;
    // Body and prefix in, the collected messages out. An empty text means the record is valid.
    std::function<std::string(const json&, const std::string&)> validate;
};

template <class R>
ConventionCodec conventionCodec()
{
    // The braces fill the members in declaration order, so the reading function must come first
    // and the validating one second. Both are plain function templates instantiated for R, and the
    // std::function members hold pointers to them.
    return {readAndWrite<R>, readAndValidate<R>};
}

// Maps the record name used in a table row to its codec. A row naming a record that is not listed
// makes at() throw std::out_of_range, so a new record must be added here before a row can mention
// it. The name is free text that the compiler does not check against the type beside it.
const std::map<std::string, ConventionCodec>& conventionCodecs()
{
    // Being a function-local static, the map is built on the first call and then shared by the
    // tests. It therefore does not depend on when the namespace-level tables of this translation
    // unit are initialized.
    static const std::map<std::string, ConventionCodec> table = {
        {"ActivityLogEntry", conventionCodec<model::ActivityLogEntry>()},
        {"ActivityLogEntryMetadata", conventionCodec<model::ActivityLogEntryMetadata>()},
        {"ArtNetPortUpdate", conventionCodec<model::ArtNetPortUpdate>()},
        {"ClientSettings", conventionCodec<model::ClientSettings>()},
        {"CommandResponse", conventionCodec<model::CommandResponse>()},
        {"CreateDeviceGroup", conventionCodec<model::CreateDeviceGroup>()},
        {"Device", conventionCodec<model::Device>()},
        {"DeviceDetails", conventionCodec<model::DeviceDetails>()},
        {"DeviceDeviceIdIpConfigPost_request", conventionCodec<model::DeviceDeviceIdIpConfigPost_request>()},
        {"DeviceGroup", conventionCodec<model::DeviceGroup>()},
        {"DeviceNetworkInterface", conventionCodec<model::DeviceNetworkInterface>()},
        {"DeviceSummary", conventionCodec<model::DeviceSummary>()},
        {"DiscoverySettings", conventionCodec<model::DiscoverySettings>()},
        {"DmxPersonality", conventionCodec<model::DmxPersonality>()},
        {"EditDeviceOrder", conventionCodec<model::EditDeviceOrder>()},
        {"ExternalControllerProtocolStatus", conventionCodec<model::ExternalControllerProtocolStatus>()},
        {"ExternalControllersStatus", conventionCodec<model::ExternalControllersStatus>()},
        {"FasterDiscoveryRequest", conventionCodec<model::FasterDiscoveryRequest>()},
        {"FirmwareUpdateBatchStartRequest", conventionCodec<model::FirmwareUpdateBatchStartRequest>()},
        {"FirmwareUpdateBatchStartResponse", conventionCodec<model::FirmwareUpdateBatchStartResponse>()},
        {"HostNetworkInterface", conventionCodec<model::HostNetworkInterface>()},
        {"KaldorInfo", conventionCodec<model::KaldorInfo>()},
        {"LiveData", conventionCodec<model::LiveData>()},
        {"LiveDataResponse", conventionCodec<model::LiveDataResponse>()},
        {"LiveMetadata", conventionCodec<model::LiveMetadata>()},
        {"NetworkInterfaceSetEnabledRequest", conventionCodec<model::NetworkInterfaceSetEnabledRequest>()},
        {"OfflineAccountRegistration", conventionCodec<model::OfflineAccountRegistration>()},
        {"OfflineResumeRequest", conventionCodec<model::OfflineResumeRequest>()},
        {"Port", conventionCodec<model::Port>()},
        {"PortConflict", conventionCodec<model::PortConflict>()},
        {"PropertyUpdateOperation", conventionCodec<model::PropertyUpdateOperation>()},
        {"ProtocolModeState", conventionCodec<model::ProtocolModeState>()},
        {"RdmDeviceChain", conventionCodec<model::RdmDeviceChain>()},
        {"Sensor", conventionCodec<model::Sensor>()},
        {"SessionUserUpdate", conventionCodec<model::SessionUserUpdate>()},
        {"SlotInfo", conventionCodec<model::SlotInfo>()},
        {"UpdateDeviceGroup", conventionCodec<model::UpdateDeviceGroup>()},
        {"UpdateDeviceNameRequest", conventionCodec<model::UpdateDeviceNameRequest>()},
        {"UpdateDmxPersonalityRequest", conventionCodec<model::UpdateDmxPersonalityRequest>()},
        {"UpdateDmxStartAddressRequest", conventionCodec<model::UpdateDmxStartAddressRequest>()},
    };
    return table;
}

// The required keys of a device (as a fresh Device writes them) with a readable node type, patched.
json deviceBody(const json& patch = json::object())
{
    // The conversion goes through to_json, so the body follows the record when its required keys
    // change, and no list of keys has to be kept here.
    json body = model::Device();
    // A fresh Device writes the marker INVALID_VALUE_OPENAPI_GENERATED as its node type, and
    // reading refuses that text. Without this replacement the body could be written but not read
    // back.
    body["nodeType"] = "Node";
    // JSON merge patch rules apply: a null removes the key, an object is merged member by member,
    // and anything else, lists included, replaces the old value. A patch can thus drop
    // "lastPolled" but can never leave a key holding null. It runs last, so it may also override
    // the node type set above.
    body.merge_patch(patch);
    return body;
}

json summaryBody(const json& patch = json::object())
{
    // Works as deviceBody does, for the summary record: to_json supplies the required keys, the
    // unreadable default node type is replaced, and the patch is applied last. With no patch,
    // artnetLongName stays empty, which breaks its minimum length. Tests that need a valid summary
    // must therefore set a name.
    json body = model::DeviceSummary();
    body["nodeType"] = "Fixture";
    body.merge_patch(patch);
    return body;
}

json liveDataBody(const json& patch)
{
    // A minimal snapshot that reads and validates without messages: empty lists plus the metadata
    // keys that reading requires. The metadata object is present so that a patch can merge into
    // it.
    json body = json::parse(R"({"devices": [], "disconnected": [], "networkInterfaces": [],
        "metadata": {"isValidGraph": true, "protocols": [], "protocolModes": [],
                     "discovery": {"startupDurationSeconds": 60}}})");
    // Objects merge recursively, so a patch of {"metadata": {"externalControllers": {...}}} adds
    // one key and keeps isValidGraph, protocols, protocolModes and discovery. A patch that gives
    // "groups" a list sets that list as a whole.
    body.merge_patch(patch);
    return body;
}

std::string twoByteText(std::size_t characters)
{
    // Builds text whose byte length is twice its character count, to tell the two ways of
    // measuring apart. 32 characters make 64 bytes, one more than the limit of 63, and 17 make 34
    // bytes, over the limit of 32. A check that counted characters would accept both.
    std::string text;
    for (std::size_t i = 0; i < characters; ++i) {
        text += "\xC3\xA9";  // U+00E9, two bytes in UTF-8
    }
    return text;
}

// A body of a table row: JSON text, or "device:", "summary:" or "live:" and a merge patch onto that
// base ("device:{"lastPolled": null}" is a device body without "lastPolled"). "$long64" in the text
// stands for a 64-byte name, "$e32" for 32 two-byte characters, "$e17" for 17 of them.
json bodyOf(std::string spec)
{
    // Tokens are expanded in the raw text before anything is parsed, so they work in plain JSON
    // and in patches alike. The first pair spells out its type because the element type of the
    // braced list is deduced from it; the other entries are bare braces that convert to it.
    for (const auto& [token, value] : {std::pair<std::string, std::string>{"$long64", std::string(64, 'n')},
                                       {"$e32", twoByteText(32)}, {"$e17", twoByteText(17)}}) {
        // Replaces each occurrence, searching again from the start of the text. The loop ends
        // because no replacement value contains a token; a value that held its own token would
        // make it run forever.
        for (auto at = spec.find(token); at != std::string::npos; at = spec.find(token)) {
            spec.replace(at, token.size(), value);
        }
    }
    // Only the first colon matters. "device:{...}" gives the base "device", while plain JSON such
    // as {"index": 2} gives a prefix starting with a brace, which matches no base and falls
    // through to the last line. Text without a colon, such as "[1]" or "null", gives an empty base
    // and ends there too.
    const auto colon = spec.find(':');
    const auto base = colon == std::string::npos ? std::string() : spec.substr(0, colon);
    if (base == "device") {
        return deviceBody(json::parse(spec.substr(colon + 1)));
    }
    if (base == "summary") {
        return summaryBody(json::parse(spec.substr(colon + 1)));
    }
    if (base == "live") {
        return liveDataBody(json::parse(spec.substr(colon + 1)));
    }
    // Malformed JSON throws a parse error. In the read test this happens inside the try block, so
    // a typing mistake in a row shows up as a wrong or unexpected error text, not as a crash.
    return json::parse(spec);
}

// ---------------------------------------------------------------------------------------------
// Reading and writing

struct ReadCase {
    // Appears only in the failure trace, to find the row among many for the same record.
    const char* what;
    // Key into conventionCodecs(), matched exactly.
    const char* record;
    // A spec for bodyOf, so it may be plain JSON or a base name with a merge patch.
    const char* body;
    // Either the text that to_json writes after from_json ("" when only success matters), or a part
    // of the error's what().
    std::string written;
    // Searched for inside what(), so a row may give the whole message or just its telling part. An
    // empty text marks a row that has to read without an exception.
    std::string error;
};

// Ends with the opening quote of the key name, so a row completes it as kKeyMissing + "ports' not
// found". This group of constants must stay above kReadCases: globals of one translation unit are
// initialized in order of definition, and the rows are built from these strings.
const std::string kKeyMissing = "[json.exception.out_of_range.403] key '";
// Shared start of the wrong-kind, fraction and range messages. The range texts below begin with a
// space, so a full message is put together as kTypeError + "number 4294967297" + kRange32, and a
// row may also search for the range part alone.
const std::string kTypeError = "[json.exception.type_error.302] ";
const std::string kRange32 = " is out of range for a 32-bit integer member";
const std::string kRange64 = " is out of range for a 64-bit integer member";
// Follows "Unexpected value " and the refused text. The enumeration messages carry no
// json.exception prefix, since they do not come from the JSON library's own exception classes. For
// an empty text the two spaces around the missing value remain.
const std::string kNameEnum = " in json cannot be converted to enum of type DeviceNameProtocol::eDeviceNameProtocol";

// Rows give label, record, body, expected output and expected error. A key holding null counts as
// present, so its value is converted: a boolean or text refuses null, a record without required
// keys reads it as empty and comes back as {}, and a record with required keys fails in at(). For
// integers the fraction check wins over the range check: 2147483647.9 reports "whole number",
// while 2147483648.0 is whole and reports the 32-bit range. Where output is given it is compared
// as text, so 7.0 must come back as 7 in an integer member and 3 as 3.0 in a double.
const std::vector<ReadCase> kReadCases = {
    // Required and unknown keys; bodies that are not objects.
    {"missing required key", "UpdateDmxStartAddressRequest", "{}", "", kKeyMissing + "dmxStartAddress' not found"},
    {"unknown key dropped", "UpdateDmxStartAddressRequest", R"({"dmxStartAddress": 7, "extra": 1})", R"({"dmxStartAddress":7})", ""},
    {"array body", "UpdateDmxStartAddressRequest", "[1]", "", "[json.exception.type_error.304] cannot use at() with array"},
    {"null body", "UpdateDmxStartAddressRequest", "null", "", "cannot use at() with null"},
    {"all-optional record from a number", "ActivityLogEntryMetadata", "5", "{}", ""},
    {"all-optional record from an array", "ClientSettings", "[1, 2]", "{}", ""},
    {"all-optional record from null", "FasterDiscoveryRequest", "null", "{}", ""},
    {"required key after good ones", "DeviceGroup",
     R"({"id": "g", "name": "n", "deviceIds": [], "presentCount": 0, "missingCount": 0})", "", kKeyMissing + "stableDeviceIds' not found"},
    {"required key that follows optional ones", "DeviceNetworkInterface",
     R"({"interfaceId": 1, "interfaceType": "Ethernet", "label": "x", "macAddress": "m", "ipAddress": "i", "subnetMask": "s", "gateway": "g"})",
     "", kKeyMissing + "ipConfig' not found"},
    // Null never means absent.
    {"null optional boolean", "CommandResponse",
     R"({"type": "success", "status": "200", "message": "m", "requestId": "r", "deviceWillDisconnect": null})", "",
     kTypeError + "type must be boolean, but is null"},
    {"null optional text", "SessionUserUpdate", R"({"email": null})", "", kTypeError + "type must be string, but is null"},
    {"null optional record without required keys", "ActivityLogEntry",
     R"({"id": "1", "type": "LABEL_UPDATE", "deviceId": "d", "timestamp": "t", "summary": "s", "metadata": null})",
     R"({"deviceId":"d","id":"1","metadata":{},"summary":"s","timestamp":"t","type":"LABEL_UPDATE"})", ""},
    {"null optional record with required keys", "LiveDataResponse", R"({"data": null})", "", "cannot use at() with null"},
    {"null session id", "LiveDataResponse", R"({"sessionId": null})", "", kTypeError + "type must be string, but is null"},
    // 32-bit integers: whole numbers in range only; a fraction or a boolean is refused, never cut or converted.
    {"fraction refused, not cut", "UpdateDmxStartAddressRequest", R"({"dmxStartAddress": 3.9})", "",
     kTypeError + "type must be a whole number, but is 3.9"},
    {"negative fraction refused", "UpdateDmxStartAddressRequest", R"({"dmxStartAddress": -0.5})", "",
     kTypeError + "type must be a whole number, but is -0.5"},
    {"whole float reads", "UpdateDmxStartAddressRequest", R"({"dmxStartAddress": 7.0})", R"({"dmxStartAddress":7})", ""},
    {"true refused", "UpdateDmxStartAddressRequest", R"({"dmxStartAddress": true})", "", kTypeError + "type must be number, but is boolean"},
    {"false refused", "UpdateDmxStartAddressRequest", R"({"dmxStartAddress": false})", "", kTypeError + "type must be number, but is boolean"},
    {"text refused", "UpdateDmxStartAddressRequest", R"({"dmxStartAddress": "3"})", "", kTypeError + "type must be number, but is string"},
    {"2^32 + 1 refused, not narrowed to 1", "UpdateDmxStartAddressRequest", R"({"dmxStartAddress": 4294967297})", "",
     kTypeError + "number 4294967297" + kRange32},
    {"INT32_MAX", "UpdateDmxStartAddressRequest", R"({"dmxStartAddress": 2147483647})", R"({"dmxStartAddress":2147483647})", ""},
    {"INT32_MAX + 1", "UpdateDmxStartAddressRequest", R"({"dmxStartAddress": 2147483648})", "", kRange32},
    {"INT32_MIN", "UpdateDmxStartAddressRequest", R"({"dmxStartAddress": -2147483648})", R"({"dmxStartAddress":-2147483648})", ""},
    {"INT32_MIN - 1", "UpdateDmxStartAddressRequest", R"({"dmxStartAddress": -2147483649})", "", kRange32},
    {"fraction just below INT32_MAX + 1", "UpdateDmxStartAddressRequest", R"({"dmxStartAddress": 2147483647.9})", "", "whole number"},
    {"float of INT32_MIN", "UpdateDmxStartAddressRequest", R"({"dmxStartAddress": -2147483648.0})", R"({"dmxStartAddress":-2147483648})", ""},
    {"float of 2^31", "UpdateDmxStartAddressRequest", R"({"dmxStartAddress": 2147483648.0})", "", kRange32},
    {"huge float", "UpdateDmxStartAddressRequest", R"({"dmxStartAddress": 1e300})", "", kRange32},
    {"unsigned above INT64_MAX", "UpdateDmxStartAddressRequest", R"({"dmxStartAddress": 18446744073709551615})", "", kRange32},
    {"out of range beside lists", "FirmwareUpdateBatchStartResponse",
     R"({"batchId": "b", "totalRequested": 4294967297, "accepted": [], "skipped": [], "rejected": []})", "", kRange32},
    {"out of range in a list element", "Device", R"(device:{"ports": [{"index": 1, "total": 1, "isOutput": true, "protocol": "ArtNet",
                                                    "universe": 4294967297, "target": ""}]})", "", kRange32},
    // 64-bit integers.
    {"64-bit from true", "ExternalControllerProtocolStatus", R"({"active": true, "lastSeenMsAgo": true, "sourceIps": []})", "",
     kTypeError + "type must be number, but is boolean"},
    {"64-bit holds 2^32 + 1", "ExternalControllerProtocolStatus", R"({"active": true, "lastSeenMsAgo": 4294967297, "sourceIps": []})",
     R"({"active":true,"lastSeenMsAgo":4294967297,"sourceIps":[]})", ""},
    {"INT64_MAX", "ExternalControllerProtocolStatus", R"({"active": true, "lastSeenMsAgo": 9223372036854775807, "sourceIps": []})",
     R"({"active":true,"lastSeenMsAgo":9223372036854775807,"sourceIps":[]})", ""},
    {"INT64_MIN", "ExternalControllerProtocolStatus", R"({"active": true, "lastSeenMsAgo": -9223372036854775808, "sourceIps": []})",
     R"({"active":true,"lastSeenMsAgo":-9223372036854775808,"sourceIps":[]})", ""},
    {"2^63 refused, not wrapped negative", "ExternalControllerProtocolStatus",
     R"({"active": true, "lastSeenMsAgo": 9223372036854775808, "sourceIps": []})", "", kTypeError + "number 9223372036854775808" + kRange64},
    {"UINT64_MAX refused", "ExternalControllerProtocolStatus", R"({"active": true, "lastSeenMsAgo": 18446744073709551615, "sourceIps": []})", "",
     kRange64},
    {"64-bit fraction refused", "ExternalControllerProtocolStatus", R"({"active": true, "lastSeenMsAgo": 2.9, "sourceIps": []})",
     "", kTypeError + "type must be a whole number, but is 2.9"},
    {"64-bit float of 2^63", "ExternalControllerProtocolStatus", R"({"active": true, "lastSeenMsAgo": 9223372036854775808.0, "sourceIps": []})",
     "", kRange64},
    {"64-bit float 1e19", "ExternalControllerProtocolStatus", R"({"active": true, "lastSeenMsAgo": 1e19, "sourceIps": []})", "", kRange64},
    // Doubles take any number, never a boolean; they are written as floats.
    {"double from integer", "RdmDeviceChain", R"({"artnetDeviceId": "a", "portIndex": 3, "rdmDeviceIds": []})",
     R"({"artnetDeviceId":"a","portIndex":3.0,"rdmDeviceIds":[]})", ""},
    {"double keeps fractions", "RdmDeviceChain", R"({"artnetDeviceId": "a", "portIndex": 2.7, "rdmDeviceIds": []})",
     R"({"artnetDeviceId":"a","portIndex":2.7,"rdmDeviceIds":[]})", ""},
    {"double from a huge unsigned", "RdmDeviceChain", R"({"artnetDeviceId": "a", "portIndex": 18446744073709551615, "rdmDeviceIds": []})",
     R"({"artnetDeviceId":"a","portIndex":1.8446744073709552e+19,"rdmDeviceIds":[]})", ""},
    {"double from true", "RdmDeviceChain", R"({"artnetDeviceId": "a", "portIndex": true, "rdmDeviceIds": []})", "",
     kTypeError + "type must be number, but is boolean"},
    {"double from text", "RdmDeviceChain", R"({"artnetDeviceId": "a", "portIndex": "2", "rdmDeviceIds": []})", "",
     kTypeError + "type must be number, but is string"},
    // Other kinds.
    {"boolean from text", "NetworkInterfaceSetEnabledRequest", R"({"enabled": "true"})", "", kTypeError + "type must be boolean, but is string"},
    {"text from number", "OfflineResumeRequest", R"({"offlineTicket": 5})", "", kTypeError + "type must be string, but is number"},
    {"list of text holding a number", "FirmwareUpdateBatchStartRequest", R"({"deviceIds": ["a", 1]})", "",
     kTypeError + "type must be string, but is number"},
    {"map value that is not a list", "DeviceDetails", R"({"id": "d", "rdmDeviceMap": {"a": "x"}})", "", kTypeError + "type must be array, but is string"},
    {"map that is not an object", "DeviceDetails", R"({"id": "d", "rdmDeviceMap": []})", "", kTypeError + "type must be object, but is array"},
    {"free-form map keeps any value", "DiscoverySettings", R"({"startupDurationSeconds": 60, "signet": {"k": [1, null, {"x": 2.5}]}})",
     R"({"signet":{"k":[1,null,{"x":2.5}]},"startupDurationSeconds":60})", ""},
    {"gateway section of the wrong kind", "KaldorInfo", R"({"dmxMerge": {"mergeMode": 1}, "cues": {}})", "", kTypeError + "type must be array, but is object"},
    // Enumerations compare texts exactly.
    {"enum text", "UpdateDeviceNameRequest", R"({"deviceName": "Wash 1", "protocol": "artnet"})",
     R"({"deviceName":"Wash 1","protocol":"artnet"})", ""},
    {"enum text, other case", "UpdateDeviceNameRequest", R"({"deviceName": "Wash 1", "protocol": "Artnet"})", "", "Unexpected value Artnet" + kNameEnum},
    {"enum text, upper case", "UpdateDeviceNameRequest", R"({"deviceName": "Wash 1", "protocol": "RDM"})", "", "Unexpected value RDM" + kNameEnum},
    {"enum text, empty", "UpdateDeviceNameRequest", R"({"deviceName": "Wash 1", "protocol": ""})", "", "Unexpected value " + kNameEnum},
    {"enum text, the marker", "UpdateDeviceNameRequest", R"({"deviceName": "Wash 1", "protocol": "INVALID_VALUE_OPENAPI_GENERATED"})", "",
     "Unexpected value INVALID_VALUE_OPENAPI_GENERATED" + kNameEnum},
    {"enum from a number", "UpdateDeviceNameRequest", R"({"deviceName": "Wash 1", "protocol": 2})", "", kTypeError + "type must be string, but is number"},
    {"required enum", "ProtocolModeState", R"({"name": "rdm", "mode": "Active"})", "",
     "Unexpected value Active in json cannot be converted to enum of type ProtocolMode::eProtocolMode"},
    {"server status", "LiveDataResponse", R"({"status": "RUNNING"})", R"({"status":"RUNNING"})", ""},
    {"server status, lower case", "LiveDataResponse", R"({"status": "running"})", "",
     "Unexpected value running in json cannot be converted to enum of type ServerStatus::eServerStatus"},
    // Optional keys and containers: present means set, also when empty.
    {"optional list present and empty", "UpdateDeviceGroup", R"({"deviceIds": []})", R"({"deviceIds":[]})", ""},
    {"only one optional key", "UpdateDeviceGroup", R"({"color": "#ff0000"})", R"({"color":"#ff0000"})", ""},
    {"optional false", "FasterDiscoveryRequest", R"({"clearDevices": false})", R"({"clearDevices":false})", ""},
    {"optional empty map", "LiveMetadata",
     R"({"isValidGraph": false, "protocols": [], "protocolModes": [], "discovery": {"startupDurationSeconds": 60}, "kaldorEnumDictionaries": {}})",
     R"({"discovery":{"startupDurationSeconds":60},"isValidGraph":false,"kaldorEnumDictionaries":{},"protocolModes":[],"protocols":[]})", ""},
    {"metadata lacking discovery", "LiveMetadata", R"({"isValidGraph": false, "protocols": [], "protocolModes": []})", "",
     kKeyMissing + "discovery' not found"},
    {"settings lacking the first key", "DiscoverySettings", "{}", "", kKeyMissing + "startupDurationSeconds' not found"},
    {"list element lacking a key", "EditDeviceOrder", R"({"data": [{"artnetDeviceId": "a", "rdmDeviceIds": []}]})", "",
     kKeyMissing + "portIndex' not found"},
    {"empty list of records", "EditDeviceOrder", R"({"data": []})", R"({"data":[]})", ""},
    {"request with only the list", "FirmwareUpdateBatchStartRequest", R"({"deviceIds": ["a"]})", R"({"deviceIds":["a"]})", ""},
    {"static ip body", "DeviceDeviceIdIpConfigPost_request", R"({"ipMode": "static", "ipAddress": "10.0.0.2"})",
     R"({"ipAddress":"10.0.0.2","ipMode":"static"})", ""},
    {"ip body without mode", "DeviceDeviceIdIpConfigPost_request", R"({"ipAddress": "10.0.0.2"})", "", kKeyMissing + "ipMode' not found"},
    {"registration without password", "OfflineAccountRegistration", R"({"registrationProof": "p"})", R"({"registrationProof":"p"})", ""},
    {"registration without proof", "OfflineAccountRegistration", R"({"password": "p"})", "", kKeyMissing + "registrationProof' not found"},
    // Keys come out in ascending byte order, whatever the table order.
    {"key order", "Port", R"({"universe": 1, "index": 2, "total": 4, "target": "", "isOutput": true, "protocol": "ArtNet"})",
     R"({"index":2,"isOutput":true,"protocol":"ArtNet","target":"","total":4,"universe":1})", ""},
    {"property update with required keys only", "PropertyUpdateOperation", R"({"deviceId": "d", "status": "s", "startedAt": "t", "property": "p"})",
     R"({"deviceId":"d","property":"p","startedAt":"t","status":"s"})", ""},
    // Device records.
    {"device lacking lastPolled", "Device", R"(device:{"lastPolled": null})", "", kKeyMissing + "lastPolled' not found"},
    {"summary personality index from true", "DeviceSummary", R"(summary:{"dmxPersonalityIndex": true})", "",
     kTypeError + "type must be number, but is boolean"},
    {"summary with an unknown node type", "DeviceSummary", R"(summary:{"nodeType": "fixture"})", "",
     "Unexpected value fixture in json cannot be converted to enum of type NodeType::eNodeType"},
    {"sensor lacking status", "Sensor",
     R"({"id": 1, "description": "", "type": 0, "typeLabel": "", "unit": 1, "unitLabel": "", "prefix": 1, "prefixLabel": "",
         "displayUnit": "", "currentValue": 21.5, "rawCurrentValue": 215, "supportsRecordedValue": false, "supportsDetectedRange": false})",
     "", kKeyMissing + "status' not found"},
};

TEST(RecordConventions, ReadsAndWritesByTheTable)
{
    // All rows run within one test. The checks are non-fatal and exceptions are caught per row, so
    // one failing row does not hide the ones after it.
    for (const auto& c : kReadCases) {
        SCOPED_TRACE(std::string(c.record) + ": " + c.what);
        // Looked up outside the try block on purpose of the outcome: an unknown record name must
        // fail the test, and inside the block its std::out_of_range would be mixed up with the
        // errors that rows expect.
        const auto& conventionCodec = conventionCodecs().at(c.record);
        try {
            const json written = conventionCodec.readWrite(bodyOf(c.body));
            // Reached only when nothing was thrown, so a row that names an error has already
            // failed at this point. The written JSON is printed to show what was accepted.
            EXPECT_TRUE(c.error.empty()) << "read without the expected error, wrote " << written.dump();
            // An empty text asks only for a successful read, so there is nothing to compare.
            if (!c.written.empty()) {
                EXPECT_EQ(written.dump(), c.written);
            }
        } catch (const std::exception& error) {
            // Needed next to the search below: looking for an empty text succeeds at position 0,
            // so an unexpected exception in a row without an error would otherwise pass unnoticed.
            EXPECT_FALSE(c.error.empty()) << "unexpected error: " << error.what();
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
    }
}

TEST(RecordConventions, SummaryDropsCatalogueKeysAndKeepsAnEmptyGatewaySummary)
{
    // Serves as the reference for both halves of the test. It holds just the required keys,
    // because a fresh summary writes no optional ones.
    const json plain = summaryBody();
    // The two added keys do not belong to DeviceSummary, so reading skips them and the rewritten
    // text equals the plain body. The comparison also shows that reading and writing a plain
    // summary changes nothing.
    EXPECT_EQ(json(bodyOf(R"(summary:{"problematic": true, "problemReason": "x"})").get<model::DeviceSummary>()).dump(), plain.dump());
    // The patch adds an empty object under a key that the base body lacks. Presence alone raises
    // the flag, so the empty record is written back as {} and not dropped as if it were unset.
    const auto withGateway = bodyOf(R"(summary:{"kaldorInfo": {}})").get<model::DeviceSummary>();
    EXPECT_TRUE(withGateway.kaldorInfoIsSet());
    EXPECT_EQ(json(withGateway).at("kaldorInfo"), json::object());
    // Counts the keys after a round trip, so an optional key written by mistake would raise the
    // number above 30.
    EXPECT_EQ(json(plain.get<model::DeviceSummary>()).size(), 30u) << "only the required keys come back";
}

TEST(RecordConventions, RangeRefusalIsTheLibrarysTypeError)
{
    // The parser stores a non-negative whole number as unsigned, so the table reaches only that
    // branch for large values. A signed literal in code is stored as signed, which is why 2^32 + 1
    // is tested again in this form.
    const json tooBig = {{"dmxStartAddress", 4294967297LL}};  // a signed integer, as code builds it
    EXPECT_THROW((void)tooBig.get<model::UpdateDmxStartAddressRequest>(), nlohmann::json::type_error);
    // EXPECT_THROW checks the class but does not hand over the exception, so the read is repeated
    // here to look at its id. Nothing needs to fail when no exception comes, because the line
    // before has already checked that.
    try {
        (void)tooBig.get<model::UpdateDmxStartAddressRequest>();
    } catch (const nlohmann::json::type_error& error) {
        EXPECT_EQ(error.id, 302);
    }
    // The value is 2^63, one more than INT64_MAX, stored as unsigned. A plain cast to a signed
    // 64-bit member would turn it into INT64_MIN, so the refusal has to come before any
    // conversion.
    const json wraps = {{"active", true}, {"lastSeenMsAgo", 9223372036854775808ULL}, {"sourceIps", json::array()}};
    EXPECT_THROW((void)wraps.get<model::ExternalControllerProtocolStatus>(), nlohmann::json::type_error);
    // A fraction is the same type error, not 512.
    EXPECT_THROW((void)json::parse(R"({"dmxStartAddress": 512.99})").get<model::UpdateDmxStartAddressRequest>(),
                 nlohmann::json::type_error);
    // The counterpart of 512.99: a float without a fraction is a whole number and reads as the
    // integer 512.
    EXPECT_EQ(json::parse(R"({"dmxStartAddress": 512.0})").get<model::UpdateDmxStartAddressRequest>().getDmxStartAddress(), 512);
}

// ---------------------------------------------------------------------------------------------
// Validation

struct ValidateCase {
    // Label for the failure trace only.
    const char* what;
    const char* record;
    const char* body;
    // Replaces the record name at the start of each message path. With an empty prefix the record
    // uses its own name: "UpdateDmxStartAddressRequest.dmxStartAddress" becomes
    // "Body.dmxStartAddress" under the prefix "Body".
    const char* prefix;
    // The complete text, compared for equality, so the order of the messages and the closing
    // semicolons count. A part of the text is not enough here, unlike in the read table.
    std::string messages;  // empty: valid
};

// Starts at the colon, so that a row puts only the path in front of it. Like the constants of the
// read table, these must be defined before the rows that use them.
const std::string kMin1 = ": must be greater than or equal to 1;";
const std::string kMin0 = ": must be greater than or equal to 0;";

// Messages follow the record's own rule order, not the alphabet: SlotInfo reports slotOffset,
// description, then defaultValue. A bad list element is reported under a zero-based index followed
// by the list name again, so the second personality gives
// "Device.dmxPersonalities[1].dmxPersonalities.index". A nested record such as llrp first reports
// its own rule and then adds "Llrp is invalid" for the holder. Other rows fix what is not checked:
// the group count of -1 that LiveData reports yields no message when the same snapshot sits in a
// LiveDataResponse.
const std::vector<ValidateCase> kValidateCases = {
    {"below the minimum", "UpdateDmxStartAddressRequest", R"({"dmxStartAddress": 0})", "", "UpdateDmxStartAddressRequest.dmxStartAddress" + kMin1},
    {"above the maximum", "UpdateDmxStartAddressRequest", R"({"dmxStartAddress": 513})", "",
     "UpdateDmxStartAddressRequest.dmxStartAddress: must be less than or equal to 512;"},
    {"lowest valid", "UpdateDmxStartAddressRequest", R"({"dmxStartAddress": 1})", "", ""},
    {"highest valid", "UpdateDmxStartAddressRequest", R"({"dmxStartAddress": 512})", "", ""},
    {"given prefix", "UpdateDmxStartAddressRequest", R"({"dmxStartAddress": 0})", "Body", "Body.dmxStartAddress" + kMin1},
    {"two rules in key order", "Device", R"(device:{"artnetLongName": "", "dmxUniverse": -1})", "",
     "Device.artnetLongName: must be at least 1 characters long;Device.dmxUniverse" + kMin0},
    {"default device", "Device", "device:{}", "", "Device.artnetLongName: must be at least 1 characters long;"},
    {"length counts bytes", "Device", R"(device:{"artnetLongName": "$e32"})", "", "Device.artnetLongName: must be at most 63 characters long;"},
    {"universe 65000", "Device", R"(device:{"artnetLongName": "n", "dmxUniverse": 65000})", "", ""},
    {"universe 65001", "Device", R"(device:{"artnetLongName": "n", "dmxUniverse": 65001})", "",
     "Device.dmxUniverse: must be less than or equal to 65000;"},
    {"dmx address 0", "Device", R"(device:{"artnetLongName": "n", "dmxAddress": 0})", "", ""},
    {"dmx address 513", "Device", R"(device:{"artnetLongName": "n", "dmxAddress": 513})", "", "Device.dmxAddress: must be less than or equal to 512;"},
    {"list element under its path", "Device",
     R"(device:{"artnetLongName": "n", "dmxPersonalities": [{"index": 1, "dmxFootprint": 4}, {"index": 0, "dmxFootprint": 4}]})", "",
     "Device.dmxPersonalities[1].dmxPersonalities.index" + kMin1},
    {"earlier rules still reported", "Device", R"(device:{"artnetLongName": "", "slots": [{"slotOffset": -1, "slotType": 0}]})", "",
     "Device.artnetLongName: must be at least 1 characters long;Device.slots[0].slots.slotOffset" + kMin0},
    {"summary rules, unset address ignored", "DeviceSummary", R"(summary:{"dmxUniverse": 65001, "artnetLongName": "$long64"})", "",
     "DeviceSummary.artnetLongName: must be at most 63 characters long;DeviceSummary.dmxUniverse: must be less than or equal to 65000;"},
    {"summary personality", "DeviceSummary", R"(summary:{"artnetLongName": "n", "dmxPersonalities": [{"index": 0, "dmxFootprint": 1}]})", "",
     "DeviceSummary.dmxPersonalities[0].dmxPersonalities.index" + kMin1},
    {"details slot", "DeviceDetails", R"({"id": "d", "slots": [{"slotOffset": 0, "slotType": 0}, {"slotOffset": -1, "slotType": 0}]})", "",
     "DeviceDetails.slots[1].slots.slotOffset" + kMin0},
    {"details slot with prefix", "DeviceDetails", R"({"id": "d", "slots": [{"slotOffset": 0, "slotType": 0}, {"slotOffset": -1, "slotType": 0}]})",
     "Body", "Body.slots[1].slots.slotOffset" + kMin0},
    {"two bad slots in index order", "DeviceDetails",
     R"({"id": "d", "slots": [{"slotOffset": -1, "slotType": 0}, {"slotOffset": 0, "slotType": 0, "defaultValue": 256}]})", "",
     "DeviceDetails.slots[0].slots.slotOffset" + kMin0 + "DeviceDetails.slots[1].slots.defaultValue: must be less than or equal to 255;"},
    {"details ignores gateway, hours and sensors", "DeviceDetails",
     R"({"id": "d", "deviceHours": -5, "kaldorInfo": {"cues": [{"dmxData": [1]}]},
         "sensors": [{"id": -1, "description": "", "type": 0, "typeLabel": "", "unit": 0, "unitLabel": "", "prefix": 0, "prefixLabel": "",
                      "displayUnit": "", "currentValue": 0, "rawCurrentValue": 0, "supportsRecordedValue": false,
                      "supportsDetectedRange": false, "status": "odd"}]})",
     "", ""},
    {"personality defaults", "DmxPersonality", R"({"index": 0, "dmxFootprint": 0})", "", "DmxPersonality.index" + kMin1},
    {"personality both rules", "DmxPersonality", R"({"index": 0, "dmxFootprint": -1})", "",
     "DmxPersonality.index" + kMin1 + "DmxPersonality.dmxFootprint" + kMin0},
    {"slot with three faults", "SlotInfo",
     R"({"slotOffset": -1, "slotType": 0, "description": "dddddddddddddddddddddddddddddddddddddddd", "defaultValue": 300})", "",
     "SlotInfo.slotOffset" + kMin0 + "SlotInfo.description: must be at most 32 characters long;"
         "SlotInfo.defaultValue: must be less than or equal to 255;"},
    {"slot default 0", "SlotInfo", R"({"slotOffset": 0, "slotType": 0, "defaultValue": 0})", "", ""},
    {"slot default 255", "SlotInfo", R"({"slotOffset": 0, "slotType": 0, "defaultValue": 255})", "", ""},
    {"slot default -1", "SlotInfo", R"({"slotOffset": 0, "slotType": 0, "defaultValue": -1})", "", "SlotInfo.defaultValue" + kMin0},
    {"slot description of 32 bytes", "SlotInfo", R"({"slotOffset": 0, "slotType": 0, "description": "dddddddddddddddddddddddddddddddd"})", "", ""},
    {"slot description of 33 bytes", "SlotInfo", R"({"slotOffset": 0, "slotType": 0, "description": "ddddddddddddddddddddddddddddddddd"})", "",
     "SlotInfo.description: must be at most 32 characters long;"},
    {"slot description of 17 two-byte characters", "SlotInfo", R"({"slotOffset": 0, "slotType": 0, "description": "$e17"})", "",
     "SlotInfo.description: must be at most 32 characters long;"},
    {"port universe -1", "ArtNetPortUpdate", R"({"index": 2, "universe": -1})", "", "ArtNetPortUpdate.universe" + kMin0},
    {"port universe 32768", "ArtNetPortUpdate", R"({"index": 2, "universe": 32768})", "", "ArtNetPortUpdate.universe: must be less than or equal to 32767;"},
    {"port universe 0", "ArtNetPortUpdate", R"({"index": 2, "universe": 0})", "", ""},
    {"port universe 32767", "ArtNetPortUpdate", R"({"index": 2, "universe": 32767})", "", ""},
    {"empty device name", "UpdateDeviceNameRequest", R"({"deviceName": ""})", "", "UpdateDeviceNameRequest.deviceName: must be at least 1 characters long;"},
    {"personality 0", "UpdateDmxPersonalityRequest", R"({"dmxPersonality": 0})", "", "UpdateDmxPersonalityRequest.dmxPersonality" + kMin1},
    {"personality 1000", "UpdateDmxPersonalityRequest", R"({"dmxPersonality": 1000})", "", ""},
    {"empty ip mode", "DeviceDeviceIdIpConfigPost_request", R"({"ipMode": ""})", "", ""},
    {"sensor with any values", "Sensor",
     R"({"id": -3, "description": "", "type": 999, "typeLabel": "", "unit": -1, "unitLabel": "", "prefix": 0, "prefixLabel": "",
         "displayUnit": "", "currentValue": -1e9, "rawCurrentValue": 0, "supportsRecordedValue": false, "supportsDetectedRange": false, "status": ""})",
     "", ""},
    {"group counts", "DeviceGroup",
     R"({"id": "g", "name": "", "deviceIds": [], "stableDeviceIds": [], "presentCount": -1, "missingCount": -2})", "",
     "DeviceGroup.presentCount" + kMin0 + "DeviceGroup.missingCount" + kMin0},
    {"group counts 0", "DeviceGroup", R"({"id": "g", "name": "", "deviceIds": [], "stableDeviceIds": [], "presentCount": 0, "missingCount": 0})",
     "", ""},
    {"empty group name", "CreateDeviceGroup", R"({"name": ""})", "", ""},
    {"controller status alone", "ExternalControllerProtocolStatus", R"({"active": true, "lastSeenMsAgo": -1, "sourceIps": []})", "",
     "ExternalControllerProtocolStatus.lastSeenMsAgo" + kMin0},
    {"nested record adds its own message", "ExternalControllersStatus",
     R"({"hasAny": true, "artNet": {"active": true, "lastSeenMsAgo": 0, "sourceIps": []},
         "llrp": {"active": false, "lastSeenMsAgo": -1, "sourceIps": ["10.0.0.9"]}})", "",
     "ExternalControllersStatus.llrp.lastSeenMsAgo" + kMin0 + "ExternalControllersStatus: Llrp is invalid;"},
    {"both nested records reported", "ExternalControllersStatus",
     R"({"hasAny": true, "artNet": {"active": true, "lastSeenMsAgo": -1, "sourceIps": []},
         "llrp": {"active": false, "lastSeenMsAgo": -1, "sourceIps": []}})", "Body",
     "Body.artNet.lastSeenMsAgo" + kMin0 + "Body: ArtNet is invalid;Body.llrp.lastSeenMsAgo" + kMin0 + "Body: Llrp is invalid;"},
    {"snapshot ignores external controllers", "LiveData",
     R"(live:{"metadata": {"externalControllers": {"hasAny": true, "artNet": {"active": true, "lastSeenMsAgo": -1, "sourceIps": []},
                                                  "llrp": {"active": true, "lastSeenMsAgo": -1, "sourceIps": []}}}})",
     "", ""},
    {"snapshot reports a set group", "LiveData",
     R"(live:{"groups": [{"id": "g", "name": "", "deviceIds": [], "stableDeviceIds": [], "presentCount": -1, "missingCount": 0}]})", "",
     "LiveData.groups[0].groups.presentCount" + kMin0},
    {"response validates nothing", "LiveDataResponse",
     R"({"data": {"devices": [], "disconnected": [], "networkInterfaces": [],
                  "metadata": {"isValidGraph": true, "protocols": [], "protocolModes": [], "discovery": {"startupDurationSeconds": 60}},
                  "groups": [{"id": "g", "name": "", "deviceIds": [], "stableDeviceIds": [], "presentCount": -1, "missingCount": 0}]}})",
     "", ""},
    {"device order always valid", "EditDeviceOrder", R"({"data": []})", "", ""},
    {"batch request with no ids", "FirmwareUpdateBatchStartRequest", R"({"deviceIds": []})", "", ""},
};

TEST(RecordConventions, ValidatesByTheTable)
{
    for (const auto& c : kValidateCases) {
        SCOPED_TRACE(std::string(c.record) + ": " + c.what);
        // The body is read first, and no exception is caught in this loop, so a row whose body
        // cannot be read ends the test at that row. Valid rows compare against an empty text.
        EXPECT_EQ(conventionCodecs().at(c.record).validate(bodyOf(c.body), c.prefix), c.messages);
    }

    // A broken rule of the third disconnected device reports under its element path.
    json live = liveDataBody(json::object());
    // The list becomes a JSON array because its elements are objects. The first two summaries get
    // a one-letter name and are valid, while the third keeps the empty name from summaryBody, so
    // only index 2 may appear in the message.
    live["disconnected"] = {summaryBody({{"artnetLongName", "a"}}), summaryBody({{"artnetLongName", "b"}}), summaryBody()};
    EXPECT_EQ(conventionCodecs().at("LiveData").validate(live, ""),
              "LiveData.disconnected[2].disconnected.artnetLongName: must be at least 1 characters long;");
}

TEST(RecordConventions, ValidateWithoutStreamThrowsTheWholeText)
{
    // Two rules are broken so that the test can tell a full report from one that stops at the
    // first fault. The remaining members keep their defaults and must add nothing to the text.
    model::DeviceGroup group;
    group.setPresentCount(-1);
    group.setMissingCount(-2);
    try {
        group.validate();
        // A fatal failure that leaves the test. Without it, a validate() that returned normally
        // would skip the handler and its check of the text.
        FAIL() << "no exception";
    } catch (const ValidationException& error) {
        // The expected text has both messages joined without a separator beyond their own
        // semicolons, which is the form that the stream overload writes.
        EXPECT_STREQ(error.what(),
                     "DeviceGroup.presentCount: must be greater than or equal to 0;"
                     "DeviceGroup.missingCount: must be greater than or equal to 0;");
    }
    EXPECT_EQ(group.getPresentCount(), -1) << "validation never mends a value";
    // Checked at compile time: callers that catch std::runtime_error must also receive validation
    // failures, so a change of the base class stops the build.
    static_assert(std::is_base_of_v<std::runtime_error, ValidationException>);

    // Freshly made records differ in whether they pass. Sensor and CommandResponse are accepted as
    // they are, with empty texts. DmxPersonality is refused until its members are set, and an
    // enumeration record is refused while no real value has been chosen.
    EXPECT_NO_THROW(model::Sensor().validate());
    EXPECT_NO_THROW(model::CommandResponse().validate());
    EXPECT_THROW(model::DmxPersonality().validate(), ValidationException);
    EXPECT_THROW(model::DeviceNameProtocol().validate(), ValidationException);
}

// ---------------------------------------------------------------------------------------------
// Set flags, unset calls and equality

TEST(RecordConventions, UnsetOptionalScalarKeepsItsValueButIsNeitherWrittenNorValidated)
{
    model::ArtNetPortUpdate update;
    update.setIndex(2);
    // Setting raises the flag, and 40000 lies above the maximum of 32767, so the rule applies and
    // validate() throws on the next line.
    update.setUniverse(40000);
    EXPECT_THROW(update.validate(), ValidationException);
    // Lowers the flag only; the stored 40000 stays and the getter still returns it. Code that
    // calls the getter must therefore ask universeIsSet() first. Validation and writing do look at
    // the flag, so the same record now passes and writes just its index.
    update.unsetUniverse();
    EXPECT_FALSE(update.universeIsSet());
    EXPECT_EQ(update.getUniverse(), 40000);
    EXPECT_NO_THROW(update.validate());
    EXPECT_EQ(json(update).dump(), R"({"index":2})");
    // The record read from JSON never held a universe, while this one still stores 40000, and both
    // flags are down. The extra parentheses are needed because the comma inside the braces would
    // otherwise split the macro argument.
    EXPECT_TRUE((update == json{{"index", 2}}.get<model::ArtNetPortUpdate>())) << "an unset value is ignored by ==";

    model::ArtNetPortUpdate other = update;
    // Gives the copy a different hidden value, 7 against 40000, and lowers its flag again.
    // Equality has to look at the flags before it compares any values.
    other.setUniverse(7);
    other.unsetUniverse();
    EXPECT_TRUE(other == update) << "records differing only in an unset stored value are equal";
    // Now the stored values match and just the flags differ, which must be enough to make the
    // records unequal.
    other.setUniverse(40000);
    EXPECT_FALSE(other == update) << "one flag raised, one lowered";
}

TEST(RecordConventions, UnsetOptionalListIsStillWrittenWhileNotEmpty)
{
    model::UpdateDeviceGroup update;
    update.setDeviceIds({"a", "b"});
    // Lists differ from scalars here. Unsetting lowers the flag but keeps both elements, and
    // writing goes by "flag raised or list not empty", so the ids still appear in the JSON.
    // Assigning an empty list before unsetting is the way to keep the key out of the output.
    update.unsetDeviceIds();
    EXPECT_FALSE(update.deviceIdsIsSet());
    EXPECT_EQ(json(update).dump(), R"({"deviceIds":["a","b"]})");
    EXPECT_TRUE(update == model::UpdateDeviceGroup()) << "== treats the list as unset";

    model::UpdateDeviceGroup empty;
    // The other half of the rule: the raised flag alone is enough to write the key, so a client
    // can send an empty list and have it differ from no list at all.
    empty.setDeviceIds({});
    EXPECT_EQ(json(empty).dump(), R"({"deviceIds":[]})") << "a raised flag writes even an empty list";

    // Validation skips the elements of an unset list.
    model::DeviceGroup bad;
    // A count of -1 breaks the minimum of 0. The snapshot around it is valid by itself, so any
    // exception below comes from this group.
    bad.setPresentCount(-1);
    model::LiveData live = liveDataBody(json::object()).get<model::LiveData>();
    live.setGroups({bad});
    EXPECT_THROW(live.validate(), ValidationException);
    // The bad group stays in the list, yet validation now passes because it goes by the flag,
    // while writing still emits the element. An unset list can thus put into the JSON a record
    // that validation did not look at.
    live.unsetGroups();
    EXPECT_NO_THROW(live.validate());
    EXPECT_EQ(json(live).at("groups").size(), 1u);
}

TEST(RecordConventions, DeviceWritesItsRequiredKeysAndStartsThePrimaryInterfaceAtMinusOne)
{
    model::Device device;
    // Nothing is set on the device, so the count below covers the required keys and no optional
    // ones. It has to be adjusted when a required key is added to or removed from Device.
    const json written = device;
    EXPECT_EQ(written.size(), 33u);
    EXPECT_EQ(written.at("nodeType"), "INVALID_VALUE_OPENAPI_GENERATED");
    // Compared as text on purpose of precision: a JSON integer 0 and a JSON double 0.0 compare
    // equal as values, and only "0.0" shows that the member is a double.
    EXPECT_EQ(written.at("dmxPersonalityIndex").dump(), "0.0");
    // Required lists are written even when empty, as [] and not as null or by leaving the key out.
    for (const char* list : {"productDetails", "availableLanguages", "ports", "networkInterfaces", "protocols", "updates"}) {
        EXPECT_EQ(written.at(list), json::array()) << list;
    }
    // The default of -1 can be read through the getter but is not written, because the flag is
    // down. A reader of the JSON sees a missing key, never -1.
    EXPECT_EQ(device.getPrimaryInterfaceId(), -1);
    EXPECT_FALSE(written.contains("primaryInterfaceId"));

    // Zero is an ordinary value once it is set, so the writer has to decide by the flag and not by
    // comparing with zero or with the default.
    device.setPrimaryInterfaceId(0);
    EXPECT_EQ(json(device).at("primaryInterfaceId"), 0);
    device.unsetPrimaryInterfaceId();
    EXPECT_FALSE(json(device).contains("primaryInterfaceId"));
    // Unsetting does not bring back the starting value: the getter returns the last one set, 0,
    // and not -1.
    EXPECT_EQ(device.getPrimaryInterfaceId(), 0);

    // A fraction survives in this member, whereas an integer member would refuse 2.5.
    EXPECT_EQ(deviceBody({{"dmxPersonalityIndex", 2.5}}).get<model::Device>().getDmxPersonalityIndex(), 2.5);

    model::DeviceSummary summary;
    EXPECT_EQ(json(summary).size(), 30u);
    EXPECT_EQ(summary.getPrimaryInterfaceId(), -1);

    // An unset list that holds sensors is written but not compared.
    model::Sensor sensor;
    // Holds one default sensor and a lowered flag, next to a summary that never had sensors. The
    // two compare equal although their JSON differs, so equality of records does not imply equal
    // output.
    model::DeviceSummary withSensors;
    withSensors.setSensors({sensor});
    withSensors.unsetSensors();
    EXPECT_TRUE(withSensors == summary);
    EXPECT_TRUE(json(withSensors).contains("sensors"));
    EXPECT_FALSE(json(summary).contains("sensors"));
}

TEST(RecordConventions, CopiesAreIndependentAndEqual)
{
    // The triple braces around the port make an array with one object in it. The port carries the
    // values that are changed in the copy further down.
    auto device = deviceBody({{"artnetLongName", "Node 1"}, {"ports", {{{"index", 1}, {"total", 1}, {"isOutput", true},
                                                                        {"protocol", "ArtNet"}, {"universe", 3}, {"target", ""}}}}})
                      .get<model::Device>();
    // Builds a record inside a record inside the device, so that the copy and the assignment are
    // tested through nested levels and not just on plain members.
    model::KaldorInfo gateway;
    model::KaldorDeviceSettings gatewaySettings;
    gatewaySettings.setDeviceName("gw");
    gateway.setSettings(gatewaySettings);
    device.setKaldorInfo(gateway);

    model::Device copy(device);
    EXPECT_TRUE(copy == device);
    copy.setDeviceName("other");
    // auto drops any reference, so this is a separate list. The change of universe reaches the
    // copy only when the list is handed back through setPorts.
    auto ports = copy.getPorts();
    ports[0].setUniverse(9);
    copy.setPorts(ports);
    EXPECT_FALSE(copy == device);
    // Still 3 after the copy was given 9, so the two devices share no port storage.
    EXPECT_EQ(device.getPorts()[0].getUniverse(), 3);

    // Assignment to an existing record is tested apart from copy construction, because the two are
    // separate operations. The gateway name shows that the nested optional record came along.
    model::Device assigned;
    assigned = device;
    EXPECT_TRUE(assigned == device);
    EXPECT_EQ(assigned.getKaldorInfo().getSettings().getDeviceName(), "gw");
}

TEST(RecordConventions, CommandResponseReplies)
{
    model::CommandResponse ok;
    ok.setType("success");
    ok.setStatus("200");
    ok.setMessage("Command executed successfully");
    ok.setRequestId("req-1");
    // Four required texts and no deviceWillDisconnect, since that flag has not been raised yet.
    // The next call raises it and the key appears.
    EXPECT_EQ(json(ok).dump(), R"({"message":"Command executed successfully","requestId":"req-1","status":"200","type":"success"})");
    ok.setDeviceWillDisconnect(true);
    EXPECT_EQ(json(ok).at("deviceWillDisconnect"), true);

    EXPECT_EQ(json(model::CommandResponse()).dump(), R"({"message":"","requestId":"","status":"","type":""})");
    // An empty request id is accepted because the key is there; required refers to presence, not
    // to content. Leaving the key out, as in the next line, is the library's out_of_range error.
    EXPECT_NO_THROW(json({{"type", "error"}, {"status", "404"}, {"message", "m"}, {"requestId", ""}}).get<model::CommandResponse>());
    EXPECT_THROW(json({{"type", "error"}, {"status", "404"}, {"message", "m"}}).get<model::CommandResponse>(), json::out_of_range);
}

TEST(RecordConventions, ActivityEntriesAndTheirEnumerations)
{
    const json written = model::ActivityLogEntry();
    // The type is required, so it is written even when no value was chosen, as the marker text.
    // The optional priority, requestId and metadata are left out.
    EXPECT_EQ(written.dump(), R"({"deviceId":"","id":"","summary":"","timestamp":"","type":"INVALID_VALUE_OPENAPI_GENERATED"})");
    EXPECT_NO_THROW(model::ActivityLogEntry().validate()) << "held enumerations are not validated";
    // The writer emits the marker but the reader refuses it, so an entry whose type was never set
    // cannot make a round trip. The error is std::invalid_argument, which a handler for the JSON
    // library's exceptions does not catch.
    EXPECT_THROW((void)written.get<model::ActivityLogEntry>(), std::invalid_argument);

    json body = {{"id", "1"}, {"type", "DEVICE_DISCOVERY"}, {"deviceId", "d"}, {"timestamp", "t"}, {"summary", "s"},
                 {"priority", "WARNING"}, {"requestId", ""}};
    const auto entry = body.get<model::ActivityLogEntry>();
    // Pins the numeric values of two enumerators, 3 for WARNING and 1 for DEVICE_DISCOVERY.
    // Inserting or reordering enumerators shifts them and shows up here, even while the texts
    // still read correctly.
    EXPECT_EQ(static_cast<int>(entry.getPriority().getValue()), 3);
    EXPECT_EQ(static_cast<int>(entry.getType().getValue()), 1);
    EXPECT_EQ(json(entry).at("requestId"), "") << "an empty text is still written when set";

    auto withMetadata = entry;
    // The metadata record has no members set, so the raised flag is the whole difference between
    // the two entries. It shows in equality and as an empty object in the JSON.
    withMetadata.setMetadata(model::ActivityLogEntryMetadata());
    EXPECT_FALSE(withMetadata == entry) << "an empty metadata record that is set differs from an unset one";
    EXPECT_EQ(json(withMetadata).at("metadata"), json::object());
}

TEST(RecordConventions, JsonTextListsKeysAlphabetically)
{
    model::HostNetworkInterface host;
    // Sorting the keys is the work of the JSON type, whose objects are ordered maps, so the order
    // of the record's members has no effect on the text. It also shows the number kinds:
    // devicesFound is a double and prints 0.0, index is an integer and prints 0.
    EXPECT_EQ(json(host).dump(),
              R"({"devicesFound":0.0,"index":0,"ipv4Address":"","ipv4Gateway":"","ipv4NetMask":"","ipv6Address":"",)"
              R"("ipv6Gateway":"","ipv6NetMask":"","isEnabled":false,"macAddress":"","name":""})");
    model::ServerAuthState auth;
    auth.setLockedEmail("a@example.org");
    EXPECT_EQ(json(auth).dump(),
              R"({"hasOfflineAccount":false,"lockedEmail":"a@example.org","offlinePasswordAvailable":false,)"
              R"("singleUserLockHeld":false,"userAccountsEnabled":false})");
    auth.unsetLockedEmail();
    // Five keys were written with the e-mail set, and unsetting it removes just that one, since an
    // unset text is left out whatever it still holds.
    EXPECT_EQ(json(auth).size(), 4u);

    model::OfflineSessionResponse session;
    // The seven keys are the required ones, written with their defaults, and the optional name is
    // missing because it was never set.
    EXPECT_EQ(json(session).size(), 7u);
    EXPECT_FALSE(json(session).contains("name"));
}

TEST(RecordConventions, FromJsonDoesNotResetAndKeepsWhatItReadBeforeAFailure)
{
    model::SessionUserUpdate user;
    user.setName("kept");
    // Called directly on an existing record instead of through get<R>(), which starts from a fresh
    // one. Only the keys in the body are touched, so the name set before survives with its flag.
    // Code that reuses a record for several bodies must replace it first if old values may not
    // remain.
    from_json(json{{"id", "u1"}}, user);
    EXPECT_TRUE(user.nameIsSet()) << "from_json does not reset the record";
    EXPECT_EQ(user.getName(), "kept");
    EXPECT_EQ(user.getId(), "u1");

    model::PortConflict conflict;
    // A required key is missing, so reading throws after id and port have been stored. There is no
    // rollback: whoever catches the error holds a partly filled record and should not use it as a
    // complete one.
    EXPECT_THROW(from_json(json{{"id", "c"}, {"port", 6454}, {"protocol", "ArtNet"}}, conflict), json::out_of_range);
    EXPECT_EQ(conflict.getId(), "c");
    EXPECT_EQ(conflict.getPort(), 6454);
}

// ---------------------------------------------------------------------------------------------
// Direct text

std::string directText(const model::DeviceDetails& details)
{
    // Starts out empty, so the returned text holds this one record and can be compared directly
    // with dump().
    std::string text;
    writeJsonText(text, details);
    return text;
}

// The expected text is always taken from dump(), so no escape or number format is repeated here.
// The sample with a NUL gives its length of 10 explicitly, since the text would otherwise end at
// that byte. The degree sign is split from the following C because C is a hexadecimal digit and
// would be read as part of the escape.
TEST(RecordConventions, DirectTextIsTheTextOfToJson)
{
    // Texts that need escapes or are UTF-8, map keys that need them, and numbers of every form.
    const std::vector<std::string> texts = {"",
                                            "plain",
                                            "quote \" and backslash \\",
                                            std::string("nul \0 byte", 10),
                                            "tab\tnew line\nreturn\rbell\x07 escape\x1b del\x7f",
                                            "\xC2\xB0""C and \xE2\x82\xAC and \xF0\x9F\x92\xA1",
                                            "/ slash"};
    for (const auto& text : texts) {
        // Shows the sample in its escaped form, so that control characters do not reach the test
        // output raw.
        SCOPED_TRACE(json(text).dump());
        model::DeviceDetails details;
        details.setId(text);
        details.setBootSoftwareVersion(text);
        details.setProductDetails({text, "x"});
        // The same text is used as a map key and as a list element, because keys need escaping as
        // well. The second entry has an empty list, so both a filled and an empty array follow a
        // key.
        details.setRdmDeviceMap({{text, {text}}, {"b", {}}});
        model::KaldorInfo gateway;
        model::KaldorDeviceSettings gatewaySettings;
        gatewaySettings.setDeviceName(text);
        gatewaySettings.setDeviceType(text);
        gateway.setSettings(gatewaySettings);
        model::KaldorCue cue;
        cue.setName(text);
        cue.setDmxData({0, 255});
        // A filled cue is followed by a default one, which covers the comma between records as
        // well as a cue that has nothing set.
        gateway.setCues({cue, model::KaldorCue{}});
        details.setKaldorInfo(gateway);
        EXPECT_EQ(directText(details), json(details).dump());
    }

    // Covers the forms a double can take in the text: a whole number keeps its ".0", negative zero
    // keeps its sign, large and tiny values use an exponent, and NaN and the infinities are
    // written as null by dump(), since JSON has no number for them.
    for (const double value : {0.0, -0.0, 0.1, 2.0, -3.5, 1e300, 5e-324, 1.8446744073709552e19, 123456789.125,
                               std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()}) {
        model::RdmDeviceChain chain;
        chain.setPortIndex(value);
        std::string text;
        writeJsonText(text, chain);
        EXPECT_EQ(text, json(chain).dump()) << value;
    }
    // INT64_MIN matters most here: its magnitude, 2^63, does not fit a signed 64-bit integer, so a
    // writer that simply negates negative values would overflow on it.
    for (const std::int64_t value : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}, std::int64_t{0},
                                     std::numeric_limits<std::int64_t>::max()}) {
        model::ExternalControllerProtocolStatus status;
        status.setLastSeenMsAgo(value);
        std::string text;
        writeJsonText(text, status);
        EXPECT_EQ(text, json(status).dump()) << value;
    }
    model::DeviceDetails details;
    details.setId("d");
    // Takes the 32-bit members to both ends of their range, where the sign and the longest run of
    // digits occur together.
    details.setDeviceHours(std::numeric_limits<std::int32_t>::min());
    details.setLampHours(std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(directText(details), json(details).dump());
}

TEST(RecordConventions, DirectTextRefusesInvalidUtf8AsDumpDoes)
{
    // Each sample breaks UTF-8 in a different way: a byte that never occurs, an encoding longer
    // than needed, a surrogate, a code point above U+10FFFF, a sequence cut short, and a
    // continuation byte without a start. For instance, ED A0 80 would decode to U+D800.
    for (const char* bad : {"bad \xFF byte", "overlong \xC0\xAF", "overlong \xE0\x80\xAF", "surrogate \xED\xA0\x80",
                            "above U+10FFFF \xF4\x90\x80\x80", "cut \xE2\x82", "lone continuation \x80", "\xF5\x80\x80\x80"}) {
        SCOPED_TRACE(bad);
        model::DeviceDetails details;
        details.setId(bad);
        // Establishes the reference first: dump() in its default mode refuses the same text, so
        // the direct writer is held to the library's behaviour and not to a rule of its own.
        EXPECT_THROW((void)json(details).dump(), json::type_error);
        try {
            (void)directText(details);
            // Reports the sample and lets the loop go on. Without this line a writer that accepted
            // the bytes would pass, since the id is only checked in the handler. An exception of
            // another class is not caught here and ends the test.
            ADD_FAILURE() << "invalid UTF-8 was written";
        } catch (const json::type_error& error) {
            EXPECT_EQ(error.id, 316);
        }
    }
    // The edges of well-formed UTF-8 are written unchanged, as dump() does.
    for (const char* good : {"\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80", "\xF0\x90\x80\x80",
                             "\xF4\x8F\xBF\xBF", "\x7F"}) {
        // The samples sit directly beside the refused ranges: U+0080, U+07FF, U+0800, U+D7FF and
        // U+E000 on either side of the surrogates, U+10000 and U+10FFFF, plus DEL as the last
        // one-byte character. A bound that is off by one would refuse one of them.
        model::DeviceDetails details;
        details.setId(good);
        EXPECT_EQ(directText(details), json(details).dump());
    }
}

}  // namespace
