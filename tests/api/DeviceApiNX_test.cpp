// The device service frame, the property writes and the actions over a scripted controller: the exact
// reply JSON, the activity entry (or none) and what reached the controller.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "DeviceApiTestSupport.h"
#include "foundation/NXLogging.h"
#include "foundation/RequestScope.h"
#include "rest/model/ActivityLogEntry.h"
#include "rest/model/ArtNetPortUpdate.h"
#include "rest/model/CommandResponse.h"
#include "rest/model/Device.h"
#include "rest/model/DeviceDetails.h"
#include "db/ActivityLogRepository.h"
#include "foundation/SessionContext.h"
#include "rest/model/DeviceDeviceIdIpConfigPost_request.h"
#include "rest/model/UpdateDeviceNameRequest.h"
#include "rest/model/UpdateDmxPersonalityRequest.h"
#include "rest/model/UpdateDmxStartAddressRequest.h"
#include "rest/model/UpdateKaldorProperty.h"
#include "rest/model/KaldorCueOption.h"
#include "rest/model/KaldorCueSettings.h"
#include "rest/model/KaldorIpConfigUpdate.h"
#include "api/KaldorFirmwareArtifacts.h"
#include "catalogue/VersionCompare.h"
#include "controllers/FirmwareCatalog.h"
#include "support/FilesAndWaits.h"
#include <fstream>
#include "rest/model/_device__deviceId__cues_get_200_response.h"

using namespace api_test;
using namespace org::openapitools::server::model;
using json = nlohmann::json;

namespace {

// The tests compare the whole serialized reply, so a key too many fails an expectation just as a
// wrong value does.
json reply(const CommandResponse& response) {
    json j;
    to_json(j, response);
    return j;
}

// A refusal answers with an empty requestId and no deviceWillDisconnect key, even when the
// activity entry of the same request has an id.
json error(const std::string& status, const std::string& message) {
    return json{{"type", "error"}, {"status", status}, {"message", message}, {"requestId", ""}};
}

// The disconnect key is added only when true. An action that drops the connection must therefore
// be compared with ok(id, true), and a reply that carries the key as false would not equal ok(id).
json ok(const std::string& requestId, bool disconnect = false) {
    json j{{"type", "success"}, {"status", "200"}, {"message", "Command executed successfully"}, {"requestId", requestId}};
    if (disconnect) j["deviceWillDisconnect"] = true;
    return j;
}

// Takes a plain int so that the tests can ask for values outside 1 to 512, such as -1 or 65537.
UpdateDmxStartAddressRequest address(int value) {
    UpdateDmxStartAddressRequest r;
    r.setDmxStartAddress(value);
    return r;
}

// GoogleTest builds a new fixture for each test, so devices, recorded calls, scripted results and
// log entries start afresh. The declaration order matters: network is constructed before
// controller, which is built from it, and api comes last because it is built from both. The logger
// is attached in the constructor body, when all members exist.
class DeviceApiTest : public ::testing::Test {
protected:
    DeviceApiTest() { controller.logger = &logger; }

    FakeNetworkManagers network;
    FakeDeviceController controller{network};
    FakeActivityLogger logger;
    // The null second argument is the firmware catalogue. The upgrade test builds a second service
    // that has one and uses this one for the reply without it.
    DeviceApiNX api{controller, nullptr, &network, nullptr};
};

// The order proved here is quiet mode, then UUID, then lookup, then read-only. Each step uses a
// request that would also fail or be refused further on, or watches the recorded operations, so
// swapping two checks changes an answer.
TEST_F(DeviceApiTest, FrameChecksRunInOrder) {
    controller.addDevice(kDeviceId, {.rdm = true, .artNet = true});
    controller.addDevice(kOtherId, {.rdm = true, .artNet = true, .readOnly = true});

    // Not a UUID: nothing but the quiet check reaches the controller.
    EXPECT_EQ(reply(api.deviceDeviceIdDmxStartAddressPost("abc", address(5))), error("400", "Invalid uuid"));
    EXPECT_EQ(controller.ops(), std::vector<std::string>{"isUpdateQuietModeActive"});

    // Unknown but well formed.
    EXPECT_EQ(reply(api.deviceDeviceIdDmxStartAddressPost("00000000-0000-0000-0000-0000000000aa", address(5))),
              error("404", "Device not found"));

    // Read-only: 403 with one activity entry carrying the summary and the details.
    EXPECT_EQ(reply(api.deviceDeviceIdDmxStartAddressPost(kOtherId, address(5))), error("403", "Device is in read-only mode"));
    // ASSERT, because the next lines index entries[0]. A count of one also shows that the 400 and
    // the 404 above wrote no entry.
    ASSERT_EQ(logger.entries.size(), 1u);
    EXPECT_EQ(logger.entries[0].deviceId, kOtherId);
    EXPECT_EQ(logger.entries[0].property, DevicePropertyType::DmxAddress);
    EXPECT_EQ(logger.entries[0].action, "DMX start address update rejected");
    EXPECT_EQ(logger.entries[0].message, "Device is in read-only mode");
    EXPECT_EQ(logger.entries[0].outcome, "rejected");
    // The caller supplied no request id, yet the entry has one: the service makes an id for the
    // request even though the refusal itself answers with an empty one.
    EXPECT_FALSE(logger.entries[0].requestId.empty());

    // Without an activity logger the reply is the same and nothing is written.
    controller.logger = nullptr;
    EXPECT_EQ(reply(api.deviceDeviceIdDmxStartAddressPost(kOtherId, address(5))), error("403", "Device is in read-only mode"));
    EXPECT_EQ(logger.entries.size(), 1u);

    // Quiet mode comes before everything, also before the UUID check.
    controller.quietMode = true;
    // Cleared so that the loop at the end sees the operations of the four paused requests and none
    // from before.
    controller.calls.clear();
    const json paused = error("409", "Device communication is paused for a firmware update");
    EXPECT_EQ(reply(api.deviceDeviceIdDmxStartAddressPost("abc", address(5))), paused);
    EXPECT_EQ(reply(api.deviceDeviceIdIdentifyStatusPost("abc", "on")), paused);
    EXPECT_EQ(reply(api.deviceDeviceIdRebootPost(kDeviceId)), paused);
    EXPECT_EQ(reply(api.deviceDeviceIdFirmwareUpdatePost(kDeviceId)), paused);
    // Neither a lookup nor a command may appear here. The last two requests name a device that
    // exists and still go no further than the quiet check.
    for (const auto& op : controller.ops()) EXPECT_EQ(op, "isUpdateQuietModeActive");
}

// Scripts one controller result per round and checks how the service words it. Of these errors
// only UpdateInProgress becomes a 409; the others all answer 400 and differ in their text.
TEST_F(DeviceApiTest, ControllerErrorsMapToStatusAndText) {
    controller.addDevice(kDeviceId, {.rdm = true, .artNet = true});
    struct Case {
        CommandError error;
        json expected;
    };
    // The cast in the second row makes a kind without a text of its own, which must end in the
    // general "Unknown device error" answer instead of an empty message.
    const std::vector<Case> cases = {
        {DeviceError{DeviceError::UpdateInProgress}, error("409", "Device communication is paused for a firmware update")},
        {DeviceError{static_cast<DeviceError::Kind>(99)}, error("400", "Unknown device error")},
        {DeviceError{DeviceError::RequestPending}, error("400", "Request already pending")},
        {RdmError{RdmError::Timeout}, error("400", "RDM request timed out")},
        {RdmError{RdmError::Rejected}, error("400", "Device rejected command")},
        {ArtNetError{ArtNetError::StateUnchanged}, error("400", "State did not change after multiple polls")},
        {LlrpError{LlrpError::SendFailed}, error("400", "Failed to send LLRP command")},
    };
    for (const Case& c : cases) {
        // The assignment replaces the whole scripted list, so nothing from the round before can
        // answer this request.
        controller.scripted["setDmxStartAddress"] = {fail(c.error)};
        EXPECT_EQ(reply(api.deviceDeviceIdDmxStartAddressPost(kDeviceId, address(7))), c.expected);
    }
    EXPECT_TRUE(logger.entries.empty());  // controller refusals leave no entry from the service

    // A partial success is reported as an ordinary success. The reply takes over its request id,
    // "partial-7", and shows no sign that part of the work was left undone.
    controller.scripted["setDmxStartAddress"] = {CommandSuccess(PartialSuccess{"partial-7", 0})};
    EXPECT_EQ(reply(api.deviceDeviceIdDmxStartAddressPost(kDeviceId, address(7))), ok("partial-7"));
}

// Tests both ends of each range and the first values outside it, then a device that lacks the
// feature altogether.
TEST_F(DeviceApiTest, DmxAddressAndPersonalityRanges) {
    controller.addDevice(kDeviceId, {.rdm = true, .artNet = true});
    for (int value : {1, 512}) EXPECT_EQ(reply(api.deviceDeviceIdDmxStartAddressPost(kDeviceId, address(value))), ok("req-1"));
    // 65537 is the telling value: 65537 - 65536 = 1, so a conversion to 16 bits before the range
    // check would turn it into a valid address.
    for (int value : {0, 513, 65537, -1})
        EXPECT_EQ(reply(api.deviceDeviceIdDmxStartAddressPost(kDeviceId, address(value))), error("400", "DMX address out of range"));
    std::vector<std::string> sent;
    // The controller also records lookups and quiet checks, so the writes are picked out by
    // operation name before they are compared.
    for (const auto& c : controller.calls)
        if (c.op == "setDmxStartAddress") sent.push_back(c.args);
    EXPECT_EQ(sent, (std::vector<std::string>{"1", "512"}));  // 65537 is never narrowed to 1
    // One entry for each of the four refused values; the two accepted writes add none from the
    // service.
    EXPECT_EQ(logger.entries.size(), 4u);
    EXPECT_EQ(logger.entries.back().message, "DMX address out of range");

    UpdateDmxPersonalityRequest p;
    for (int value : {1, 255}) {
        p.setDmxPersonality(value);
        EXPECT_EQ(reply(api.deviceDeviceIdDmxPersonalityPost(kDeviceId, p)), ok("req-1"));
    }
    // 256 would become 0 in eight bits, so the check has to run on the full int here as well.
    for (int value : {0, 256}) {
        p.setDmxPersonality(value);
        EXPECT_EQ(reply(api.deviceDeviceIdDmxPersonalityPost(kDeviceId, p)), error("400", "DMX personality out of range"));
    }

    // The personality request still holds 256 from the loop above. The answer names the lacking
    // support and not the range, which shows that the capability is checked before the value.
    controller.addDevice(kOtherId, {.artNet = true});
    EXPECT_EQ(reply(api.deviceDeviceIdDmxStartAddressPost(kOtherId, address(5))),
              error("400", "Device does not support setting DMX address"));
    EXPECT_EQ(reply(api.deviceDeviceIdDmxPersonalityPost(kOtherId, p)),
              error("400", "Device does not support setting DMX personality"));
}

// A name can reach a device along several protocol paths with different length limits. These steps
// check the request validation, one explicitly chosen path, and then the case without a protocol,
// where the paths are tried in turn.
TEST_F(DeviceApiTest, DeviceNamePaths) {
    UpdateDeviceNameRequest request;
    DeviceNameProtocol rdmProtocol;
    rdmProtocol.setValue(DeviceNameProtocol::eDeviceNameProtocol::RDM);

    // The name is checked before the device is resolved.
    request.setDeviceName("");
    EXPECT_EQ(reply(api.deviceDeviceIdDeviceNamePost("00000000-0000-0000-0000-0000000000aa", request)),
              error("400", "deviceName is required"));
    // A default-constructed protocol holds none of the accepted values. The device has not been
    // added yet at this point, so a 400 instead of a 404 shows that the protocol, like the name,
    // is checked before the lookup.
    DeviceNameProtocol invalid;
    request.setDeviceName("x");
    request.setProtocol(invalid);
    EXPECT_EQ(reply(api.deviceDeviceIdDeviceNamePost(kDeviceId, request)),
              error("400", "protocol must be one of: all, rdm, artnet"));

    controller.addDevice(kDeviceId, {.rdm = true, .artNet = true});
    request.setProtocol(rdmProtocol);
    // 32 bytes is the longest name RDM takes. The 33-byte name below has no other path to fall
    // back on, because the request names RDM explicitly.
    request.setDeviceName(std::string(32, 'a'));
    EXPECT_EQ(reply(api.deviceDeviceIdDeviceNamePost(kDeviceId, request)), ok("req-1"));
    request.setDeviceName(std::string(33, 'a'));
    EXPECT_EQ(reply(api.deviceDeviceIdDeviceNamePost(kDeviceId, request)), error("400", "Device name must be at most 32 bytes"));
    // None of the refusals so far, neither the invalid requests nor the name that is too long,
    // writes an activity entry.
    EXPECT_TRUE(logger.entries.empty());

    // "all": RDM first; a 40-byte name is refused by RDM and taken by Art-Net.
    request.unsetProtocol();
    // Forgets the earlier 32-byte write, which did use RDM and would spoil the count of zero
    // below.
    controller.calls.clear();
    // 40 lies between the RDM limit of 32 and the Art-Net limit of 63, so exactly one of the two
    // paths of this device can take the name.
    request.setDeviceName(std::string(40, 'b'));
    EXPECT_EQ(reply(api.deviceDeviceIdDeviceNamePost(kDeviceId, request)), ok("req-1"));
    EXPECT_EQ(controller.ops().back(), "setArtNetLongName");
    const std::vector<std::string> ops = controller.ops();
    // The length is checked before the command is sent: the controller is not even asked to set a
    // label that RDM could not hold.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "setRdmDeviceLabel"), 0);

    // An Art-Net-only device through Art-Net; the request id of the scope goes with the command.
    controller.addDevice(kOtherId, {.artNet = true});
    request.setDeviceName("Truss");
    controller.calls.clear();
    EXPECT_EQ(reply(api.deviceDeviceIdDeviceNamePost(kOtherId, request)), ok("req-1"));
    ASSERT_EQ(controller.calls.back().op, "setArtNetLongName");
    // The recorded arguments are the name, a bar and the request id, with "-" standing for an
    // absent value. Finding "Truss|" but not "|-" therefore means that an id was passed along.
    EXPECT_NE(controller.calls.back().args.find("Truss|"), std::string::npos);
    EXPECT_EQ(controller.calls.back().args.find("|-"), std::string::npos);

    // An explicitly chosen protocol is binding. The device could be named through Art-Net, as just
    // shown, but the request is refused, and the entry is filed under the RDM label property.
    request.setProtocol(rdmProtocol);
    EXPECT_EQ(reply(api.deviceDeviceIdDeviceNamePost(kOtherId, request)), error("400", "Device does not support RDM naming"));
    EXPECT_EQ(logger.entries.back().property, DevicePropertyType::RdmDeviceLabel);
}

// Separates three outcomes that are easy to mix up: a path exists but failed, no path exists at
// all, and paths exist but the name is too long for every one of them.
TEST_F(DeviceApiTest, DeviceNameWhenEveryPathFails) {
    UpdateDeviceNameRequest request;
    request.setDeviceName("Gate");
    // A gateway with the gateway protocol switched off and no other path: "failed", not "unsupported".
    controller.addDevice(kDeviceId, {.gateway = true});
    controller.kaldorEnabled = false;
    EXPECT_EQ(reply(api.deviceDeviceIdDeviceNamePost(kDeviceId, request)), error("400", "Failed to update device name"));
    EXPECT_EQ(logger.entries.back().action, "Device name update failed");

    // Without any flag the device has no naming path, so the answer is "does not support" where
    // the gateway above got "failed".
    controller.addDevice(kOtherId, {});
    EXPECT_EQ(reply(api.deviceDeviceIdDeviceNamePost(kOtherId, request)), error("400", "Device does not support naming"));

    // Longer than every path of the device takes: the limit, not "failed".
    struct LongName {
        DeviceShape flags;
        std::size_t bytes;
        const char* answer;
    };
    // The message quotes the largest limit the device offers. With RDM and Art-Net together that
    // is 63, not 32, because a name of 33 to 63 bytes would still be accepted through Art-Net.
    const LongName longNames[] = {
        {{.rdm = true}, 33, "Device name must be at most 32 bytes"},
        {{.rdm = true, .artNet = true}, 64, "Device name must be at most 63 bytes"},
        {{.artNet = true}, 64, "Device name must be at most 63 bytes"},
    };
    for (const auto& c : longNames) {
        // Adding the same id again gives the device its new set of protocols; the cases depend on
        // that.
        controller.addDevice(kOtherId, c.flags);
        request.setDeviceName(std::string(c.bytes, 'n'));
        EXPECT_EQ(reply(api.deviceDeviceIdDeviceNamePost(kOtherId, request)), error("400", c.answer)) << c.bytes;
    }
    // The loop left a 64-byte name in the request. A short one is put back so that length plays no
    // part in the next check.
    request.setDeviceName("Gate");

    // Sig-Net first, then the gateway.
    controller.kaldorEnabled = true;
    controller.addDevice(kDeviceId, {.signet = true, .gateway = true});
    // The first path is made to fail so that the request has to move on. The client sees the
    // success of the gateway and nothing of the failed Sig-Net attempt.
    controller.scripted["setSignetDeviceLabel"] = {fail(DeviceError{DeviceError::InvalidParameter})};
    controller.calls.clear();
    EXPECT_EQ(reply(api.deviceDeviceIdDeviceNamePost(kDeviceId, request)), ok("req-1"));
    EXPECT_EQ(controller.ops().back(), "setKaldorSettings");
}

// Covers the checks on a port update: universe range, protocol spelling, at least one field to
// change, and an index that exists on the device.
TEST_F(DeviceApiTest, ArtNetPortChecks) {
    controller.addDevice(kDeviceId, {.artNet = true, .ports = 4});
    // Leaves a field unset when its argument is empty. That differs from setting a default,
    // because an update with no field set has its own refusal.
    auto update = [](std::optional<int> universe, std::optional<std::string> protocol, int index = 0) {
        ArtNetPortUpdate u;
        u.setIndex(index);
        if (universe) u.setUniverse(*universe);
        if (protocol) u.setProtocol(*protocol);
        return u;
    };
    struct Case {
        ArtNetPortUpdate update;
        json expected;
    };
    // 65536 would wrap to 0 in 16 bits and hit a real port, so it must be refused as it stands.
    // The four ports are numbered 0 to 3, which makes 4 the first index outside. The protocol is
    // matched by case: "sACN" passes and "sacn" does not.
    const std::vector<Case> cases = {
        {update(32767, std::nullopt), ok("req-1")},
        {update(32768, std::nullopt), error("400", "artNetPort.universe must be between 0 and 32767")},
        {update(-1, std::nullopt), error("400", "artNetPort.universe must be between 0 and 32767")},
        {update(std::nullopt, "sacn"), error("400", "Protocol must be ArtNet or sACN")},
        {update(std::nullopt, "sACN"), ok("req-1")},
        {update(std::nullopt, std::nullopt), error("400", "One of portName, universe, or protocol is required")},
        {update(1, std::nullopt, -1), error("400", "artNetPort.index must be >= 0")},
        {update(1, std::nullopt, 65536), error("400", "Port index 65536 not found on device")},
        {update(1, std::nullopt, 4), error("400", "Port index 4 not found on device")},
    };
    for (const Case& c : cases) EXPECT_EQ(reply(api.deviceDeviceIdArtnetPortPost(kDeviceId, c.update)), c.expected);
    std::vector<std::string> sent;
    for (const auto& c : controller.calls)
        if (c.op == "setArtNetPort") sent.push_back(c.args);
    // The fields are index, port name, universe and protocol, with "-" for what the request left
    // out. Two entries for nine requests also prove that the seven refused ones did not reach the
    // controller. The accepted "sACN" arrives as "sacn".
    EXPECT_EQ(sent, (std::vector<std::string>{"0|-|32767|-", "0|-|-|sacn"}));

    // Having ports is not enough: without Art-Net the request is refused before its index or
    // universe matters.
    controller.addDevice(kOtherId, {.rdm = true, .ports = 4});
    EXPECT_EQ(reply(api.deviceDeviceIdArtnetPortPost(kOtherId, update(1, std::nullopt))),
              error("400", "Device does not support port configuration"));
}

// A node with four Art-Net ports and Sig-Net endpoint 1 lists five ports (Art-Net port 1, then the
// endpoint): each position's write reaches the port of its own protocol.
TEST_F(DeviceApiTest, ArtNetPortWriteReachesThePortOfItsListedProtocol) {
    ResolvedDevice& device = controller.addDevice(kDeviceId, {.artNet = true, .signet = true, .ports = 5});
    // The record is copied, edited and then put in place as a whole, instead of being changed
    // through the pointer the device already holds.
    auto ui = std::make_shared<UIDevice>(*device.uiDevice);
    const auto raw = [](int number, const std::string& protocol) {
        org::openapitools::server::model::Port port;
        port.setIndex(number);
        port.setProtocol(protocol);
        return port;
    };
    // The raw order is deliberately not the listed order. Listing sorts by number and puts Art-Net
    // before Sig-Net when the numbers are equal, which gives Art-Net 0, Art-Net 1, Sig-Net 1, sACN
    // 2, Art-Net 3.
    ui->extractedPorts = {raw(1, "SigNet"), raw(0, "ArtNet"), raw(1, "ArtNet"), raw(2, "sACN"), raw(3, "ArtNet")};
    device.uiDevice = ui;
    // From position 3 on, the position and the port number differ by one, because the Sig-Net
    // endpoint takes up position 2. Position 3 must therefore write port 2 and position 4 port 3;
    // using the position as the port number would change the wrong port. The sACN port goes out in
    // the same form as the Art-Net ones, and only the endpoint carries the "signet" mark.
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "0|-|7|-"}, {1, "1|-|7|-"}, {2, "1|-|7|-|signet"}, {3, "2|-|7|-"}, {4, "3|-|7|-"},
    };
    for (const auto& [index, expected] : cases) {
        SCOPED_TRACE(index);
        // Cleared each round so that the comparison below also catches a second, unwanted write.
        controller.calls.clear();
        ArtNetPortUpdate update;
        update.setIndex(index);
        update.setUniverse(7);
        EXPECT_EQ(reply(api.deviceDeviceIdArtnetPortPost(kDeviceId, update)), ok("req-1"));
        std::vector<std::string> sent;
        for (const auto& c : controller.calls)
            if (c.op == "setArtNetPort") sent.push_back(c.args);
        EXPECT_EQ(sent, std::vector<std::string>{expected});
    }
}

// Each row pairs a request with the exact reply and the one controller call it may cause. Accepted
// changes announce a disconnect, since the device may come back under another address.
TEST_F(DeviceApiTest, IpConfiguration) {
    controller.addDevice(kDeviceId, {.artNet = true});
    // An empty optional leaves its field unset, so the rows can tell an absent transport or mask
    // from an empty or invalid one.
    auto request = [](std::string mode, std::optional<std::string> transport, std::optional<std::string> ip,
                      std::optional<std::string> mask, std::optional<std::string> gateway) {
        DeviceDeviceIdIpConfigPost_request r;
        r.setIpMode(mode);
        if (transport) r.setTransport(*transport);
        if (ip) r.setIpAddress(*ip);
        if (mask) r.setSubnetMask(*mask);
        if (gateway) r.setGateway(*gateway);
        return r;
    };
    struct Case {
        DeviceDeviceIdIpConfigPost_request request;
        json expected;
        std::string call;  // op|args, empty when nothing is sent
    };
    // An absent and an empty transport both choose the general call, while "ArtNet" and "llrp"
    // choose a specific one. The mode is matched by case: "DHCP" is not taken as dhcp, so the
    // address is checked, and with none given the row gets the address error. An absent gateway is
    // passed on as "-", but an incomplete one such as "10.0.0" is refused.
    const std::vector<Case> cases = {
        {request("dhcp", std::nullopt, {}, {}, {}), ok("req-1", true), "enableDhcp|"},
        {request("dhcp", "ArtNet", {}, {}, {}), ok("req-1", true), "enableDhcpArtNet|"},
        {request("dhcp", "", {}, {}, {}), ok("req-1", true), "enableDhcp|"},
        {request("dhcp", "sacn", {}, {}, {}), error("400", "Unsupported transport value for ipConfig"), ""},
        {request("DHCP", std::nullopt, {}, {}, {}), error("400", "Invalid IP address or subnet mask"), ""},
        {request("static", std::nullopt, "10.0.0.9", "255.0.0.0", "10.0.0.1"), ok("req-1", true),
         "setIpAndSubnet|10.0.0.9|255.0.0.0|10.0.0.1"},
        {request("static", std::nullopt, "10.0.0.9", std::nullopt, std::nullopt), ok("req-1", true),
         "setIpAndSubnet|10.0.0.9|0.0.0.0|-"},
        {request("static", "llrp", "10.0.0.9", "255.0.0.0", "10.0.0.1"), ok("req-1", true),
         "setIpAndSubnetLlrp|10.0.0.9|255.0.0.0|10.0.0.1"},
        {request("static", "llrp", "10.0.0.9", "255.0.0.0", std::nullopt), ok("req-1", true),
         "setIpAndSubnetLlrp|10.0.0.9|255.0.0.0|-"},
        {request("static", std::nullopt, "10.0.0.9", "255.0.0.0", "10.0.0"), error("400", "Invalid gateway"), ""},
        {request("static", std::nullopt, "10.0.0.9", "bad", std::nullopt), error("400", "Invalid IP address or subnet mask"), ""},
    };
    for (const Case& c : cases) {
        controller.calls.clear();
        EXPECT_EQ(reply(api.deviceDeviceIdIpConfigPost(kDeviceId, c.request)), c.expected);
        // Stays empty unless an operation that changes the address was recorded, so the refused
        // rows, which expect "", prove that nothing was sent.
        std::string call;
        for (const auto& k : controller.calls)
            if (k.op.find("Dhcp") != std::string::npos || k.op.find("setIp") != std::string::npos) call = k.op + "|" + k.args;
        EXPECT_EQ(call, c.call);
    }

    // A static change without a mask reaches the controller as 0.0.0.0; the command layer refuses it.
    controller.scripted["setIpAndSubnet"] = {fail(DeviceError{DeviceError::InvalidParameter})};
    EXPECT_EQ(reply(api.deviceDeviceIdIpConfigPost(kDeviceId, request("static", std::nullopt, "10.0.0.9", {}, {}))),
              error("400", "Invalid parameter"));

    // RDM alone gives no way to change the network settings, so even a plain dhcp request is
    // refused.
    controller.addDevice(kOtherId, {.rdm = true});
    EXPECT_EQ(reply(api.deviceDeviceIdIpConfigPost(kOtherId, request("dhcp", {}, {}, {}, {}))),
              error("400", "Device does not support setting network settings"));
}

// Actions treat controller errors differently from property writes: each failure here is logged,
// and the identify failure answers 400 where a property write would answer 409.
TEST_F(DeviceApiTest, IdentifyRebootAndFactoryReset) {
    controller.addDevice(kDeviceId, {.rdm = true, .artNet = true});
    // Sets the id that the fake reports with a success, so the replies below show that the service
    // hands on the controller's id.
    controller.nextRequestId = "id-9";
    EXPECT_EQ(reply(api.deviceDeviceIdIdentifyStatusPost(kDeviceId, "on")), ok("id-9"));
    EXPECT_EQ(controller.calls.back().args.substr(0, 2), "1|");
    // Only the exact text "on" switches identify on. Other spellings, here "ON" and "1", are not
    // refused but sent as off, which the leading "0|" shows.
    for (const char* status : {"ON", "1", "off"}) {
        api.deviceDeviceIdIdentifyStatusPost(kDeviceId, status);
        EXPECT_EQ(controller.calls.back().args.substr(0, 2), "0|");
    }
    // A controller error of an action is 400 (even the pause) and written to the activity log.
    controller.scripted["identify"] = {fail(DeviceError{DeviceError::UpdateInProgress})};
    EXPECT_EQ(reply(api.deviceDeviceIdIdentifyStatusPost(kDeviceId, "on")),
              error("400", "Device communication is paused for a firmware update"));
    EXPECT_EQ(logger.entries.back().action, "Identify failed");

    // With no protocol the device cannot identify. Adding Sig-Net to the same id is enough to make
    // the request succeed.
    controller.addDevice(kOtherId, {});
    EXPECT_EQ(reply(api.deviceDeviceIdIdentifyStatusPost(kOtherId, "on")), error("400", "Device does not support identify"));
    controller.addDevice(kOtherId, {.signet = true});
    EXPECT_EQ(reply(api.deviceDeviceIdIdentifyStatusPost(kOtherId, "on")), ok("id-9"));

    // Reboot: RDM warm reset (type 1) without a gateway; gateway first, RDM as fall-back.
    controller.calls.clear();
    EXPECT_EQ(reply(api.deviceDeviceIdRebootPost(kDeviceId)), ok("id-9", true));
    EXPECT_EQ(controller.calls.back().op, "rdmResetDevice");
    EXPECT_EQ(controller.calls.back().args, "1");
    controller.addDevice(kOtherId, {.rdm = true, .gateway = true});
    // The gateway refuses the reboot, which sends the service on to the RDM reset. The reply is
    // still a plain success with a disconnect.
    controller.scripted["kaldorRebootDevice"] = {fail(DeviceError{DeviceError::Unsupported})};
    controller.calls.clear();
    EXPECT_EQ(reply(api.deviceDeviceIdRebootPost(kOtherId)), ok("id-9", true));
    // The last operation is the RDM reset, so the gateway attempt must be the one just before it.
    // This pins both the order and the absence of other calls in between.
    EXPECT_EQ(controller.ops()[controller.ops().size() - 2], "kaldorRebootDevice");
    // This device has no gateway, so RDM is its one reboot path and the RDM error becomes the
    // answer. The entry is still filed under KaldorReboot, the property shared by all reboot
    // paths.
    controller.scripted["rdmResetDevice"] = {fail(RdmError{RdmError::SendFailed})};
    EXPECT_EQ(reply(api.deviceDeviceIdRebootPost(kDeviceId)), error("400", "Failed to send RDM command"));
    EXPECT_EQ(logger.entries.back().action, "Reboot failed");
    EXPECT_EQ(logger.entries.back().property, DevicePropertyType::KaldorReboot);

    // Factory reset: gateways only.
    EXPECT_EQ(reply(api.deviceDeviceIdFactoryResetPost(kDeviceId)), error("400", "Device does not support this operation"));
    EXPECT_EQ(reply(api.deviceDeviceIdFactoryResetPost(kOtherId)), ok("id-9", true));
}

// Reads return models and have no reply object to carry an error, so they report failure by
// throwing.
TEST_F(DeviceApiTest, ReadsThrow) {
    controller.addDevice(kDeviceId, {.rdm = true});
    // The two reads treat a malformed id differently: cues reject it as an invalid argument, while
    // the device read below reports it as not found.
    EXPECT_THROW(api.deviceDeviceIdCuesGet("abc"), std::invalid_argument);
    // Written out instead of EXPECT_THROW because the message is checked too. FAIL covers the case
    // that nothing is thrown.
    try {
        api.deviceDeviceIdGet("abc");
        FAIL();
    } catch (const ks::core::DeviceNotFoundError& e) {
        EXPECT_STREQ(e.what(), "Device not found: abc");
    }
    EXPECT_THROW(api.deviceDeviceIdActivityLogsGet(kOtherId), ks::core::DeviceNotFoundError);
    EXPECT_TRUE(api.deviceDeviceIdActivityLogsGet(kDeviceId).empty());  // no repository set
    EXPECT_TRUE(api.deviceDeviceIdCuesGet(kDeviceId).getCues().empty());
    json cues;
    to_json(cues, api.deviceDeviceIdCuesGet(kDeviceId));
    // The empty list must appear in the JSON as "cues": [] and not be left out.
    EXPECT_EQ(cues, json({{"cues", json::array()}}));
    const Device device = api.deviceDeviceIdGet(kDeviceId);
    EXPECT_EQ(device.getId(), kDeviceId);

    // Gateway data: forwarded demands; without a gateway path nothing is registered.
    EXPECT_FALSE(api.requestKaldorEndpoints(kDeviceId, {kaldor::KaldorEndpoint::cues}, kaldor::EndpointDemandPriority::active));
    api.releaseKaldorEndpoints(kDeviceId, {kaldor::KaldorEndpoint::cues}, kaldor::EndpointDemandPriority::active);
    EXPECT_EQ(controller.calls.back().op, "releaseKaldorEndpoints");
}

// A listed version that follows the refresh pass time answers with the time of the latest pass, not the
// one it was published in.
TEST_F(DeviceApiTest, ADeviceReadShowsThePassTimeItsVersionFollows) {
    ResolvedDevice& listed = controller.addDevice(kDeviceId, {.rdm = true, .artNet = true});
    auto passTime = std::make_shared<PassTimeText>();
    passTime->set("2026-01-01T00:00:01Z");
    auto record = std::make_shared<UIDevice>(*listed.uiDevice);
    // The record keeps hold of the shared text and not of its present value. The later set is thus
    // visible through a record that is already listed, with no new record published.
    record->followPassTime(passTime);
    listed.uiDevice = record;
    // Set after the record went into the list. If the time were copied on publishing, the read
    // would still show second 1 instead of 2.
    passTime->set("2026-01-01T00:00:02Z");
    const Device device = api.deviceDeviceIdGet(kDeviceId);
    EXPECT_EQ(device.getLastSeen(), "2026-01-01T00:00:02Z");
    EXPECT_EQ(device.getLastPolled(), "2026-01-01T00:00:02Z");
}

// A device the lists show as disconnected while the network model no longer holds it: the reads answer
// from its last known record, every write keeps its refusal.
TEST_F(DeviceApiTest, ListedOfflineDeviceAnswersReadsFromItsLastRecordAndRefusesWrites) {
    struct Entries final : IActivityLogRepository {
        bool insert(const std::string&, const ActivityLogEntry&) override { return false; }
        std::vector<ActivityLogEntry> getEntriesForDevice(const std::string& rig, const std::string& id) const override {
            // Builds the entry id from both arguments, so the test can see from the answer which
            // rig and which device the service asked for.
            ActivityLogEntry entry;
            entry.setId(rig + "/" + id);
            return {entry};
        }
    } entries;
    api.setActivityLogRepository(&entries);
    ResolvedDevice& listed = controller.addDevice(kDeviceId, {.rdm = true, .artNet = true});
    // Takes away the network model objects and the transports but leaves uiDevice, the last known
    // record. That is the state in which reads still answer and writes do not.
    listed.unifiedDevice = nullptr;
    listed.artNetDevice = nullptr;
    listed.transports.clear();
    listed.uiDevice = [&] {
        auto record = std::make_shared<UIDevice>(*listed.uiDevice);
        record->setConnectionStatus("disconnected");
        return record;
    }();

    const Device device = api.deviceDeviceIdGet(kDeviceId);
    EXPECT_EQ(device.getDeviceName(), "Stage Left #2");
    EXPECT_EQ(device.getConnectionStatus(), "disconnected");
    EXPECT_EQ(api.deviceDeviceIdDetailsGet(kDeviceId).getId(), kDeviceId);
    const auto log = api.deviceDeviceIdActivityLogsGet(kDeviceId);
    ASSERT_EQ(log.size(), 1u);
    // The rig half of the id must come from the current session, as the request itself names only
    // the device.
    EXPECT_EQ(log[0].getId(), SessionContext::currentSession().rigId() + "/" + kDeviceId);

    // The same id has just been read successfully. Writes need the live device and not the record,
    // so they answer 404.
    EXPECT_EQ(reply(api.deviceDeviceIdDmxStartAddressPost(kDeviceId, address(5))), error("404", "Device not found"));
    EXPECT_EQ(reply(api.deviceDeviceIdIdentifyStatusPost(kDeviceId, "on")).at("status"), "404");
    EXPECT_EQ(reply(api.deviceDeviceIdRebootPost(kDeviceId)).at("status"), "404");
    // An id no list shows stays unknown to the reads.
    EXPECT_THROW(api.deviceDeviceIdGet(kOtherId), ks::core::DeviceNotFoundError);
    EXPECT_THROW(api.deviceDeviceIdDetailsGet(kOtherId), ks::core::DeviceNotFoundError);
    EXPECT_THROW(api.deviceDeviceIdActivityLogsGet(kOtherId), ks::core::DeviceNotFoundError);
}

// The property operations: one slot, its own rules, and the answers for each kind of device.
TEST_F(DeviceApiTest, GatewayPropertyOperations) {
    controller.addDevice(kDeviceId, {.gateway = true, .gatewayRecord = true});
    controller.addDevice(kOtherId, {.rdm = true});
    const std::string readOnlyId = "00000000-0000-0000-0000-0000000000bb";
    controller.addDevice(readOnlyId, {.gateway = true, .readOnly = true});
    KaldorDeviceSettingsUpdate settings;
    settings.setDeviceName("Stage left");
    UpdateKaldorProperty named;
    named.setSettings(settings);
    // Starts as a copy that already has settings, then gains a second slot. The port list is
    // empty, but being set is what counts.
    UpdateKaldorProperty twoSlots = named;
    twoSlots.setDmxPorts({});
    // False still fills the slot, so the request passes the count of one and is then refused as an
    // operation the device does not support. Only true runs the test.
    UpdateKaldorProperty testOff;
    testOff.setTestEmergencyCue(false);
    UpdateKaldorProperty testOn;
    testOn.setTestEmergencyCue(true);
    KaldorCueOption option;
    option.setCueNumber(1);
    // 13 characters, one more than the 12 allowed, so the refusal comes from the validation of the
    // option itself.
    option.setName(std::string(13, 'c'));
    UpdateKaldorProperty longCueName;
    longCueName.setCueOption(option);
    UpdateKaldorProperty cueSettings;
    cueSettings.setCueSettings(KaldorCueSettings());
    KaldorIpConfigUpdate ip;
    ip.setIsDhcp(true);
    UpdateKaldorProperty ipConfig;
    ipConfig.setIpConfig(ip);

    struct Case {
        const char* name;
        std::string id;
        UpdateKaldorProperty body;
        json want;
        const char* call;  // the controller operation reached, or ""
    };
    const Case cases[] = {
        {"settings", kDeviceId, named, ok("req-1"), "setKaldorSettings"},
        {"no slot", kDeviceId, UpdateKaldorProperty(), error("400", "Exactly one Kaldor property operation is required"), ""},
        {"two slots", kDeviceId, twoSlots, error("400", "Exactly one Kaldor property operation is required"), ""},
        {"cue name over 12", kDeviceId, longCueName,
         error("400", "KaldorCueOption.name: must be at most 12 characters long;"), ""},
        {"cue settings", kDeviceId, cueSettings, error("403", "Cue settings are unavailable for this product"), ""},
        {"test off", kDeviceId, testOff, error("400", "Device does not support this operation"), ""},
        {"test on", kDeviceId, testOn, ok("req-1"), "testKaldorEmergencyCue"},
        {"ip config", kDeviceId, ipConfig, ok("req-1", true), "setKaldorIpConfig"},
        {"not a gateway", kOtherId, named, error("400", "Device does not support this operation"), ""},
        {"unknown", "00000000-0000-0000-0000-0000000000aa", named, error("404", "Device not found"), ""},
        {"no uuid", "abc", named, error("400", "Invalid uuid"), ""},
        {"read-only", readOnlyId, named, error("403", "Device is in read-only mode"), ""},
    };
    // For rows that name a call, the operation must be among those recorded. For rows with "", the
    // list must be very short or end with the device lookup or the fetching of the logger, the
    // steps a refusal may take. The conditional binds more loosely than the "or" chain, so the
    // whole chain belongs to the second branch.
    for (const Case& c : cases) {
        controller.calls.clear();
        EXPECT_EQ(reply(api.deviceDeviceIdKaldorPost(c.id, c.body)), c.want) << c.name;
        const auto ops = controller.ops();
        const bool called = std::find(ops.begin(), ops.end(), std::string(c.call)) != ops.end();
        EXPECT_TRUE(*c.call ? called : ops.size() <= 2 || ops.back() == "resolveDevice" || ops.back() == "getActivityLogger")
            << c.name;
    }
    // The table ends with the refused settings write to the read-only device, and its entry is
    // filed under the property of the slot that was used.
    EXPECT_EQ(logger.entries.back().property, DevicePropertyType::KaldorSettings);

    // The quiet mode comes first, even before the slot count; a refused write keeps its 409.
    controller.quietMode = true;
    // The id is malformed and two slots are filled, so two other refusals are possible; the pause
    // must win over both.
    EXPECT_EQ(reply(api.deviceDeviceIdKaldorPost("abc", twoSlots)), error("409", "Device communication is paused for a firmware update"));
    controller.quietMode = false;
    controller.scripted["setKaldorSettings"] = {fail(DeviceError{DeviceError::UpdateInProgress})};
    EXPECT_EQ(reply(api.deviceDeviceIdKaldorPost(kDeviceId, named)), error("409", "Device communication is paused for a firmware update"));
    // With the protocol switched off the answer is a 400 of its own, different from the one for a
    // device that is no gateway.
    controller.kaldorEnabled = false;
    EXPECT_EQ(reply(api.deviceDeviceIdKaldorPost(kDeviceId, named)), error("400", "KALDOR protocol is disabled"));
}

// Uploads by the user check the file and the device before anything is sent. Unlike the property
// writes, none of their refusals is logged.
TEST_F(DeviceApiTest, GatewayUserUploads) {
    controller.addDevice(kDeviceId, {.gateway = true, .gatewayRecord = true});
    controller.addDevice(kOtherId, {.rdm = true});
    const std::string unreachable = "00000000-0000-0000-0000-0000000000cc";
    // Known as a gateway by its record but without a working path to it. It must get the "not
    // currently available" answer and not be told that the operation is unsupported.
    controller.addDevice(unreachable, {.gatewayRecord = true});
    auto file = std::make_shared<ks::core::KaldorUploadFile>();
    file->filename = "fw.bin";
    file->size = 10;
    // Both size and name are empty, yet the answer below is about the data. The size is therefore
    // checked before the name, and the nameless copy, which keeps its 10 bytes, is needed to reach
    // the name check.
    auto empty = std::make_shared<ks::core::KaldorUploadFile>(*file);
    empty->size = 0;
    empty->filename.clear();
    auto nameless = std::make_shared<ks::core::KaldorUploadFile>(*file);
    nameless->filename.clear();

    // A firmware upload announces a disconnect, while the web interface upload below does not.
    EXPECT_EQ(reply(api.uploadKaldorFirmwareFile(kDeviceId, file)), ok("req-1", true));
    EXPECT_EQ(controller.ops().back(), "kaldorUploadFirmwareQuiet");
    EXPECT_EQ(reply(api.uploadKaldorWebInterfaceFile(kDeviceId, file)), ok("req-1", false));
    EXPECT_EQ(controller.ops().back(), "kaldorUploadWebInterfaceQuiet");
    EXPECT_EQ(reply(api.uploadKaldorFirmwareFile(kDeviceId, empty)), error("400", "Empty firmware data"));
    // A null file is a legal argument and is answered like one without data.
    EXPECT_EQ(reply(api.uploadKaldorWebInterfaceFile(kDeviceId, nullptr)), error("400", "Empty web interface data"));
    EXPECT_EQ(reply(api.uploadKaldorFirmwareFile(kDeviceId, nameless)), error("400", "Empty firmware filename"));
    EXPECT_EQ(reply(api.uploadKaldorFirmwareFile(kOtherId, file)), error("400", "Device does not support this operation"));
    EXPECT_EQ(reply(api.uploadKaldorFirmwareFile(unreachable, file)),
              error("400", "Kaldor connection is not currently available for this device"));
    controller.scripted["kaldorUploadFirmwareQuiet"] = {fail(DeviceError{DeviceError::UpdateInProgress})};
    EXPECT_EQ(reply(api.uploadKaldorFirmwareFile(kDeviceId, file)),
              error("409", "Device communication is paused for a firmware update"));
    controller.kaldorEnabled = false;
    EXPECT_EQ(reply(api.uploadKaldorFirmwareFile(kDeviceId, file)), error("400", "KALDOR protocol is disabled"));
    EXPECT_TRUE(logger.entries.empty()) << "upload refusals write no activity entry";
}

// Uses no fixture, because both functions work on text alone. The first table covers reading a
// version, the second the decision built on it.
TEST(GatewayFirmwareVersions, DottedPartsAndTheUpdateRule) {
    struct Parts {
        const char* text;
        std::optional<std::vector<int>> parts;
    };
    // Reading drops a leading letter, skips empty parts and stops at a dash. 2147483647 is the
    // largest 32-bit int and is kept; one more gives no result at all. The number after the dash
    // in the last row is far larger but is not read, so it does no harm. Text without numbers
    // gives an empty list, which is not the same as no result.
    const Parts parts[] = {
        {"1.2.3", std::vector<int>{1, 2, 3}}, {"V2.10", std::vector<int>{2, 10}},
        {"1.2.3-beta4", std::vector<int>{1, 2, 3}}, {"1..2", std::vector<int>{1, 2}},
        {"beta", std::vector<int>{}}, {"", std::vector<int>{}},
        {"1.2147483648", std::nullopt}, {"1.2147483647", std::vector<int>{1, 2147483647}},
        {"1-99999999999", std::vector<int>{1}},
    };
    for (const Parts& p : parts) EXPECT_EQ(ks::version::parseDottedVersionParts(p.text), p.parts) << p.text;

    struct Rule {
        const char* current;
        const char* available;
        bool update;
    };
    // Parts are compared as numbers and absent ones count as 0: "1.2" equals "1.2.0", and 1.10 is
    // newer than 1.9 because 10 > 9. An empty current version accepts any offered one, but an
    // unreadable one such as "beta" does not. An empty offer is not an update.
    const Rule rules[] = {
        {"1.2", "1.2.0", false}, {"1.2", "1.2.1", true}, {"1.10", "1.9", false}, {"", "1.0", true},
        {"1.0", "", false},      {"beta", "2.0", false}, {"R1.9", "V2.0", true}, {"2.0", "1.9-rc9", false},
    };
    for (const Rule& r : rules)
        EXPECT_EQ(kaldor_firmware::hasArtifactUpdateAvailable(r.current, r.available), r.update)
            << r.current << " -> " << r.available;
}

// The automatic upgrade from the catalogue: both files when the firmware is newer, else the web
// interface alone; every catalogue problem refused with an activity entry.
TEST_F(DeviceApiTest, AutomaticUpgradeFromTheCatalogue) {
    korvtest::PrivateTempDir dir;
    const auto write = [&](const std::string& name, size_t bytes) {
        std::ofstream(dir.path() / name, std::ios::binary) << std::string(bytes, 'x');
    };
    write("g8.bin", 100);
    write("w8.bin", 50);
    write("empty.bin", 0);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the catalogue reads it. The first entry is complete; the others each lead to a
    // different refusal below.
    std::ofstream(dir.path() / "config.json") << R"([
        {"DeviceType": "Gate 8", "FirmwareFile": "g8.bin", "FirmwareVersion": "1.2", "WebImageFile": "w8.bin", "WebImageVersion": "3"},
        {"DeviceType": "Gate 4", "FirmwareFile": "g8.bin", "FirmwareVersion": "1.2"},
        {"DeviceType": "Gate 2", "FirmwareFile": "missing.bin", "FirmwareVersion": "1.2", "WebImageFile": "missing-too.bin"},
        {"DeviceType": "Gate 1", "FirmwareFile": "empty.bin", "FirmwareVersion": "1.2", "WebImageFile": "w8.bin"}])";
    FirmwareCatalog catalog((dir.path() / "config.json").string());
    // ASSERT, because without a loaded catalogue all the later answers would be refusals for
    // another reason.
    ASSERT_TRUE(catalog.load().loaded);
    // Shares the controller, and with it the logger, with the fixture's service, so its calls and
    // entries can be checked in the same places.
    DeviceApiNX upgrader{controller, &catalog, &network, nullptr};
    controller.addDevice(kDeviceId, {.gateway = true, .gatewayRecord = true});
    controller.addDevice(kOtherId, {.gateway = true});

    // Changes the gateway information while holding the tick lock, which is released when the
    // lambda returns and thus before the next request runs.
    const auto setGateway = [&](const std::string& type, const std::string& firmware) {
        const TickLock lock = network.lockTickExecution();
        controller.gatewayInfo.deviceType = type;
        controller.gatewayInfo.firmwareVersion = firmware;
    };
    // "gate-8" has to find the entry "Gate 8", so the lookup does not depend on case or on dash
    // versus space. The device has 1.1 and the catalogue 1.2, so both files are sent.
    setGateway("gate-8", "1.1");
    EXPECT_EQ(reply(upgrader.deviceDeviceIdFirmwareUpdatePost(kDeviceId)), ok("req-1", true));
    EXPECT_EQ(controller.ops().back(), "kaldorUploadFirmwareAndWebQuiet");
    // Equal versions leave the firmware alone and send the web interface by itself. The reply
    // still announces a disconnect, unlike the upload of a web interface file by the user.
    setGateway("gate-8", "1.2");
    EXPECT_EQ(reply(upgrader.deviceDeviceIdFirmwareUpdatePost(kDeviceId)), ok("req-1", true));
    EXPECT_EQ(controller.ops().back(), "kaldorUploadWebInterfaceQuiet");

    struct Refusal {
        std::string type;
        std::string message;
        DevicePropertyType property;
    };
    // The rows follow the upgrade step by step: no type, no entry, an incomplete entry, a file
    // that is not on disk, a file with no content. "Gate 2" lacks both files, and the message
    // names the firmware, which is therefore looked at first.
    const Refusal refusals[] = {
        {"", "Device type is unavailable for firmware catalog lookup", DevicePropertyType::KaldorFirmwareUpdate},
        {"Gate 9", "No firmware catalog entry for device type 'Gate 9'", DevicePropertyType::KaldorFirmwareUpdate},
        {"Gate 4", "Catalog entry is missing firmware or web artifact", DevicePropertyType::KaldorFirmwareUpdate},
        {"Gate 2", "Firmware binary is missing for model 'Gate 2'", DevicePropertyType::KaldorFirmwareUpdate},
        {"Gate 1", "Firmware file could not be read: " + (dir.path() / "empty.bin").string(),
         DevicePropertyType::KaldorFirmwareUpdate},
    };
    for (const Refusal& r : refusals) {
        // 1.0 is older than the 1.2 in the catalogue, so the version rule cannot be the reason for
        // a refusal.
        setGateway(r.type, "1.0");
        EXPECT_EQ(reply(upgrader.deviceDeviceIdFirmwareUpdatePost(kDeviceId)), error("400", r.message)) << r.type;
        EXPECT_EQ(logger.entries.back().property, r.property) << r.type;
    }
    // This device has the gateway path but no gateway record, so there is no type to look up and
    // the upgrade is refused as unsupported.
    EXPECT_EQ(reply(upgrader.deviceDeviceIdFirmwareUpdatePost(kOtherId)),
              error("400", "Device does not support Kaldor firmware update"));
    // The fixture's own service was built without a catalogue.
    EXPECT_EQ(reply(api.deviceDeviceIdFirmwareUpdatePost(kDeviceId)), error("400", "Firmware catalog is unavailable"));
    controller.quietMode = true;
    EXPECT_EQ(reply(upgrader.deviceDeviceIdFirmwareUpdatePost(kDeviceId)),
              error("409", "Device communication is paused for a firmware update"));
}

TEST_F(DeviceApiTest, ConcurrentRequestsWithoutARequestIdGetTheirOwn) {
    controller.addDevice(kDeviceId, {.rdm = true, .artNet = true});
    // Each thread writes its own element, and both are read after the joins, so no lock is needed
    // for them.
    std::string seen[2];
    auto run = [&](int i) {
        // The controller echoes the request id it was given.
        for (int n = 0; n < 50; ++n) {
            const CommandResponse r = api.deviceDeviceIdIdentifyStatusPost(kDeviceId, "on");
            (void)r;
        }
        // Checks on the worker thread itself, since the context belongs to the thread. After 50
        // requests none may be left behind, or later work on that thread would run under the id of
        // an old request.
        seen[i] = NXLogging::detail::threadContext ? "leaked" : "clean";
    };
    std::thread a(run, 0), b(run, 1);
    // Both joins must come before the locals and the recorded calls are read; the threads also
    // hold run's captures by reference.
    a.join();
    b.join();
    EXPECT_EQ(seen[0], "clean");
    EXPECT_EQ(seen[1], "clean");
    std::set<std::string> ids;
    for (const auto& c : controller.calls)
        if (c.op == "identify") ids.insert(c.args.substr(2));
    EXPECT_EQ(ids.size(), 100u);  // every request its own fresh id, none shared across threads
}

} // namespace
