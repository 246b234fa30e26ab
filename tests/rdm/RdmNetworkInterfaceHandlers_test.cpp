// The E1.37-2 network-interface parameters and DNS_HOSTNAME on both sides.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "foundation/CapturedLog.h"
#include "rdm/RdmNetworkInterfaceHandlers.h"
#include "RdmTestSupport.h"

using namespace rdm_test;
using rdm::RDMCommandClass;
using rdm::RDMParameterID;
using rdm::ResponseNACKReasonCode;

namespace {

using korvtest::logged;

struct NicDevice : Stack {
    NicDevice() { fillDevice(local()); }
    ReplyBuffer ask(RDMCommandClass commandClass, uint16_t pid, const Frame& data = {}) {
        ReplyBuffer reply;
        answer(makeRequest(commandClass, pid, data), reply);
        EXPECT_TRUE(!reply.response.answered || reply.checksumValid());
        return reply;
    }
    RdmDevice& local() { return store.getLocalDevice(); }
    E137_2::Interface& interface(uint32_t id) { return local().interfaces.findEntry(id)->second; }
};

struct NicServer : Stack {
    NicServer() : Stack(kControllerUid) {}
    void get(uint16_t pid, const Frame& data, const RdmUid& from = kDeviceUid) {
        ReplyBuffer reply;
        manager.receivedMessage(makeGetResponse(pid, data, from), reply.response, RdmTransport::ArtNet);
    }
    RdmDevice* remote() { return store.getRemoteDevice(kDeviceUid); }
};

// The 4-byte interface id followed by `rest`.
Frame withId(uint32_t id, std::initializer_list<int> rest = {}) {
    Frame data = {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
    for (int v : rest)
        data.push_back(static_cast<uint8_t>(v));
    return data;
}

template <size_t N>
std::array<char, N> filled(char c) {
    std::array<char, N> value;
    value.fill(c);
    return value;
}

Frame dataOf(const ReplyBuffer& reply) { return Frame(reply.data().begin(), reply.data().end()); }

Frame label(uint32_t id, const std::string& text) {
    Frame data = withId(id);
    data.insert(data.end(), text.begin(), text.end());
    return data;
}

}  // namespace

TEST(RdmNetworkInterfaces, ResponderGetAnswers) {
    NicDevice device;
    struct Case {
        const char* what;
        uint16_t pid;
        Frame request;
        Frame answer;
    };
    Frame labelAnswer = withId(1, {'e', 't', 'h', '0'});
    labelAnswer.resize(36, 0);  // always all 32 label bytes
    Frame fullLabel = withId(7);
    fullLabel.resize(36, 'W');
    Frame hostname = bytes({'s', 'p', 'o', 't', '-', '7'});
    hostname.resize(63, 0);
    const Case cases[] = {
        {"list", 0x0700, {}, bytes({0, 0, 0, 1, 0, 1, 0, 0, 0, 7, 0, 0x47})},
        {"label", 0x0701, withId(1), labelAnswer},
        {"full label", 0x0701, withId(7), fullLabel},
        {"hardware address", 0x0702, withId(1), withId(1, {0x02, 0, 0, 0x12, 0x34, 0x56})},
        {"dhcp mode", 0x0703, withId(1), withId(1, {1})},
        {"zeroconf", 0x0704, withId(7), withId(7, {1})},
        {"current address", 0x0705, withId(1), withId(1, {10, 0, 0, 23, 24, 1})},
        {"static address", 0x0706, withId(7), withId(7, {192, 168, 7, 9, 16})},
        {"default route", 0x070A, {}, withId(1, {10, 0, 0, 1})},
        {"default route, any PDL", 0x070A, bytes({1, 2, 3}), withId(1, {10, 0, 0, 1})},
        {"hostname", 0x070C, {}, hostname},
    };
    for (const Case& c : cases) {
        const auto reply = device.ask(GET, c.pid, c.request);
        ASSERT_TRUE(reply.isAck()) << c.what;
        EXPECT_EQ(dataOf(reply), c.answer) << c.what;
    }

    device.local().interfaces.clear();
    EXPECT_TRUE(device.ask(GET, 0x0700).data().empty());
    EXPECT_EQ(dataOf(device.ask(GET, 0x070A)), Frame(8, 0));
}

TEST(RdmNetworkInterfaces, ResponderRefusals) {
    NicDevice device;
    const RdmDevice before = device.local();
    struct Case {
        const char* what;
        RDMCommandClass commandClass;
        uint16_t pid;
        Frame data;
        ResponseNACKReasonCode reason;
    };
    const Case cases[] = {
        {"list with data", GET, 0x0700, bytes({0}), ResponseNACKReasonCode::FORMAT_ERROR},
        {"label without id", GET, 0x0701, {}, ResponseNACKReasonCode::FORMAT_ERROR},
        {"label with 5 bytes", GET, 0x0701, withId(1, {0}), ResponseNACKReasonCode::FORMAT_ERROR},
        {"label of unknown interface", GET, 0x0701, withId(2), ResponseNACKReasonCode::DATA_OUT_OF_RANGE},
        {"current address of unknown interface", GET, 0x0705, withId(0), ResponseNACKReasonCode::DATA_OUT_OF_RANGE},
        {"set dhcp with 4 bytes", SET, 0x0703, withId(1), ResponseNACKReasonCode::FORMAT_ERROR},
        {"set static with 8 bytes", SET, 0x0706, withId(1, {1, 2, 3, 4}), ResponseNACKReasonCode::FORMAT_ERROR},
        {"set static, prefix 33", SET, 0x0706, withId(1, {10, 1, 1, 1, 33}), ResponseNACKReasonCode::DATA_OUT_OF_RANGE},
        {"set static, prefix 255", SET, 0x0706, withId(7, {10, 1, 1, 1, 255}), ResponseNACKReasonCode::DATA_OUT_OF_RANGE},
        {"set static, unknown interface", SET, 0x0706, withId(3, {10, 1, 1, 1, 8}), ResponseNACKReasonCode::DATA_OUT_OF_RANGE},
        {"release without dhcp (0)", SET, 0x0708, withId(7), ResponseNACKReasonCode::ACTION_NOT_SUPPORTED},
        {"set default route with 4 bytes", SET, 0x070A, withId(1), ResponseNACKReasonCode::FORMAT_ERROR},
        {"set list", SET, 0x0700, {}, ResponseNACKReasonCode::UNSUPPORTED_COMMAND_CLASS},
        {"set current address", SET, 0x0705, withId(1, {1, 2, 3, 4, 8, 0}), ResponseNACKReasonCode::UNSUPPORTED_COMMAND_CLASS},
        {"get release", GET, 0x0708, withId(1), ResponseNACKReasonCode::UNSUPPORTED_COMMAND_CLASS},
        {"get apply", GET, 0x0709, withId(1), ResponseNACKReasonCode::UNSUPPORTED_COMMAND_CLASS},
        {"get hostname with data", GET, 0x070C, bytes({0}), ResponseNACKReasonCode::DATA_OUT_OF_RANGE},
        {"set hostname of 64 bytes", SET, 0x070C, Frame(64, 'h'), ResponseNACKReasonCode::DATA_OUT_OF_RANGE},
        {"renew has no handler", SET, 0x0707, withId(1), ResponseNACKReasonCode::UNKNOWN_PID},
    };
    int hookCalls = 0;
    device.store.interfaceChangedCallback = [&](uint32_t, const E137_2::Interface&) { ++hookCalls; };
    for (const Case& c : cases)
        EXPECT_TRUE(device.ask(c.commandClass, c.pid, c.data).isNack(c.reason)) << c.what;
    EXPECT_EQ(hookCalls, 0);
    EXPECT_TRUE(device.local().interfaces == before.interfaces);
    EXPECT_EQ(device.local().hostname, before.hostname);

    device.interface(7).dhcp = 2;  // only 1 means a lease is held
    EXPECT_TRUE(device.ask(SET, 0x0708, withId(7)).isNack(ResponseNACKReasonCode::ACTION_NOT_SUPPORTED));
    EXPECT_EQ(device.interface(7).address, 0xC0A80709u);
}

TEST(RdmNetworkInterfaces, ResponderSetsAndHooks) {
    CapturedLog log(NXLogging::LogLevel::info);
    NicDevice device;
    std::vector<std::pair<uint32_t, E137_2::Interface>> changed;
    device.store.interfaceChangedCallback = [&](uint32_t id, const E137_2::Interface& entry) {
        changed.emplace_back(id, entry);
        device.local().interfaces.clear();  // a hook may change the table; the handler must not care
        device.local().interfaces.insert(entry.id, entry);
    };

    EXPECT_TRUE(device.ask(SET, 0x0703, withId(7, {9})).isAck());  // no range check on the mode
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].first, 7u);
    EXPECT_EQ(changed[0].second.dhcp, 9);

    const auto reply = device.ask(SET, 0x0706, withId(7, {172, 16, 0, 5, 32}));
    ASSERT_TRUE(reply.isAck());
    EXPECT_EQ(reply.reply().parameterDataLength, 0);
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[1].second.address, 0xAC100005u);
    EXPECT_EQ(changed[1].second.prefixLength, 32);
    EXPECT_EQ(device.interface(7).address, 0xAC100005u);

    NicDevice other;
    int calls = 0;
    other.store.interfaceChangedCallback = [&](uint32_t, const E137_2::Interface&) { ++calls; };
    EXPECT_TRUE(other.ask(SET, 0x0704, withId(1, {1})).isAck());
    EXPECT_EQ(other.interface(1).zeroconf, 1);
    EXPECT_EQ(calls, 0);  // zeroconf has no hook

    EXPECT_TRUE(other.ask(SET, 0x0708, withId(1)).isAck());
    EXPECT_EQ(other.interface(1).address, 0u);
    EXPECT_TRUE(logged(log, "RDM: Releasing DHCP lease for interface 1"));

    EXPECT_TRUE(other.ask(SET, 0x0709, withId(1)).isAck());  // no apply hook: accepted
    bool applyResult = false;
    uint32_t appliedId = 0;
    other.store.interfaceApplyCallback = [&](uint32_t id, const E137_2::Interface&) {
        appliedId = id;
        return applyResult;
    };
    EXPECT_TRUE(other.ask(SET, 0x0709, withId(7)).isNack(ResponseNACKReasonCode::HARDWARE_FAULT));
    EXPECT_EQ(appliedId, 7u);
    applyResult = true;
    EXPECT_TRUE(other.ask(SET, 0x0709, withId(7)).isAck());
    EXPECT_TRUE(logged(log, "RDM: Applying network configuration for interface 7"));

    // DNS_HOSTNAME: a SET replaces the name zero-padded, PDL 0 clears it, GET is always 63 bytes.
    EXPECT_TRUE(other.ask(SET, 0x070C, bytes({'a', 'b'})).isAck());
    EXPECT_EQ(std::string(other.local().hostname.data()), "ab");
    EXPECT_TRUE(other.ask(SET, 0x070C, Frame(63, 'x')).isAck());
    EXPECT_EQ(other.local().hostname, filled<63>('x'));
    EXPECT_TRUE(other.ask(SET, 0x070C).isAck());
    EXPECT_EQ(other.local().hostname, RdmHostname{});
    EXPECT_EQ(other.ask(GET, 0x070C).reply().parameterDataLength, 63);
}

TEST(RdmNetworkInterfaces, DefaultRouteSet) {
    CapturedLog log(NXLogging::LogLevel::info);
    NicDevice device;
    auto routes = [&] { return std::make_pair(device.interface(1).defaultRoute, device.interface(7).defaultRoute); };

    EXPECT_TRUE(device.ask(SET, 0x070A, withId(7, {10, 9, 9, 9})).isAck());
    EXPECT_EQ(routes(), std::make_pair(0u, 0x0A090909u));  // the named interface only
    EXPECT_TRUE(logged(log, "Set IPv4 default route on interface 7 to 0xa090909"));

    EXPECT_TRUE(device.ask(SET, 0x070A, withId(0, {10, 1, 1, 1})).isAck());
    EXPECT_EQ(routes(), std::make_pair(0x0A010101u, 0u));  // id 0: the lowest id
    EXPECT_TRUE(logged(log, "Set IPv4 default route on first interface (1) to 0xa010101"));

    EXPECT_TRUE(device.ask(SET, 0x070A, withId(99, {10, 2, 2, 2})).isAck());
    EXPECT_EQ(routes(), std::make_pair(0x0A020202u, 0u));  // unknown id with a route: the first interface

    EXPECT_TRUE(device.ask(SET, 0x070A, withId(99, {0, 0, 0, 0})).isAck());  // unknown id, no route
    EXPECT_EQ(routes(), std::make_pair(0u, 0u));
    EXPECT_EQ(dataOf(device.ask(GET, 0x070A)), Frame(8, 0));

    EXPECT_TRUE(device.ask(SET, 0x070A, withId(0, {0, 0, 0, 0})).isAck());
    EXPECT_TRUE(logged(log, "Cleared IPv4 default route"));
}

TEST(RdmNetworkInterfaces, ControllerFilesResponses) {
    NicServer server;
    // A list naming id 5 twice keeps both entries.
    server.get(0x0700, bytes({0, 0, 0, 5, 0, 1, 0, 0, 0, 5, 0, 6}));
    ASSERT_NE(server.remote(), nullptr);
    auto& interfaces = server.remote()->interfaces;
    EXPECT_EQ(interfaces.count(5), 2u);

    server.get(0x0700, bytes({0, 0, 0, 1, 0, 1, 0, 0, 0, 2, 0, 0x47}));
    ASSERT_EQ(interfaces.size(), 2u);
    EXPECT_EQ(interfaces.findEntry(2)->second.hardwareType, 0x47);

    server.get(0x0701, label(1, "lan-a "));  // PDL 10: 6 characters, then zeros
    EXPECT_EQ(std::string(interfaces.findEntry(1)->second.label.data(), 6), "lan-a ");
    EXPECT_EQ(interfaces.findEntry(1)->second.label[6], 0);
    server.get(0x0701, label(1, std::string(40, 'L')));  // more than 32: the first 32
    EXPECT_EQ(interfaces.findEntry(1)->second.label, filled<32>('L'));

    server.get(0x0702, withId(2, {1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(interfaces.findEntry(2)->second.macAddress, (std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6}));
    server.get(0x0703, withId(2, {1}));
    EXPECT_EQ(interfaces.findEntry(2)->second.dhcp, 1);
    server.get(0x0705, withId(2, {10, 0, 0, 9, 8, 0}));
    EXPECT_EQ(interfaces.findEntry(2)->second.address, 0x0A000009u);
    EXPECT_EQ(interfaces.findEntry(2)->second.prefixLength, 8);
    EXPECT_EQ(interfaces.findEntry(2)->second.dhcp, 0);
    server.get(0x0706, withId(2, {192, 168, 1, 2, 24}));
    EXPECT_EQ(interfaces.findEntry(2)->second.address, 0xC0A80102u);

    // An interface the list did not name is created by a label, a mode or an address.
    server.get(0x0703, withId(9, {1}));
    ASSERT_NE(interfaces.findEntry(9), nullptr);
    EXPECT_EQ(interfaces.findEntry(9)->second.dhcp, 1);

    // The default route: on the interface it names, every other route cleared; a route of 0 clears.
    server.get(0x070A, withId(9, {10, 42, 0, 254}));
    EXPECT_EQ(interfaces.findEntry(9)->second.defaultRoute, 0x0A2A00FEu);
    server.get(0x070A, withId(2, {10, 0, 0, 1}));
    EXPECT_EQ(interfaces.findEntry(9)->second.defaultRoute, 0u);
    EXPECT_EQ(interfaces.findEntry(2)->second.defaultRoute, 0x0A000001u);
    server.get(0x070A, Frame(8, 0));
    EXPECT_EQ(interfaces.findEntry(2)->second.defaultRoute, 0u);

    // A well-formed list replaces everything learnt before; PDL 0 leaves no interfaces.
    server.get(0x0700, {});
    EXPECT_TRUE(interfaces.empty());

    Frame name(80, 'n');  // only 63 fit
    server.get(0x070C, name);
    EXPECT_EQ(server.remote()->hostname, filled<63>('n'));
    server.get(0x070C, bytes({'o', 'k'}));
    EXPECT_EQ(std::string(server.remote()->hostname.data()), "ok");
}

TEST(RdmNetworkInterfaces, ControllerDropsMalformedResponses) {
    CapturedLog log(NXLogging::LogLevel::debug);
    NicServer server;
    server.get(0x0700, bytes({0, 0, 0, 1, 0, 1}));
    auto& interfaces = server.remote()->interfaces;
    interfaces.findEntry(1)->second.address = 0x01020304;
    const auto before = interfaces;

    struct Case {
        uint16_t pid;
        Frame data;
        const char* message;
    };
    const Case cases[] = {
        {0x0700, bytes({0, 0, 0, 1, 0, 1, 0}), "Invalid LIST_INTERFACES response length: 7"},
        {0x0701, bytes({0, 0, 1}), "Invalid INTERFACE_LABEL response length: 3"},
        {0x0702, withId(1, {1, 2, 3, 4, 5}), "Invalid INTERFACE_HARDWARE_ADDRESS response length: 9"},
        {0x0702, withId(2, {1, 2, 3, 4, 5, 6}), "Interface 2 not found for device 1234:ab"},
        {0x0703, withId(1), "Invalid IPV4_DHCP_MODE response length: 4"},
        {0x0705, withId(1, {1, 2, 3, 4, 5}), "Invalid IPV4_CURRENT_ADDRESS response length: 9"},
        {0x0706, withId(1, {1, 2, 3, 4, 5, 6}), "Invalid IPV4_STATIC_ADDRESS response length: 10"},
    };
    for (const Case& c : cases) {
        server.get(c.pid, c.data);
        EXPECT_TRUE(logged(log, c.message)) << c.message;
    }
    EXPECT_TRUE(interfaces == before);

    // A hardware address from a device the store does not know creates no record.
    const RdmUid stranger{0x4321, 1};
    ReplyBuffer none;
    const Frame message = makeGetResponse(0x0702, withId(1, {1, 2, 3, 4, 5, 6}), stranger);
    server.manager.getDispatcher().handleMembers(message, none.response, RdmTransport::ArtNet);
    EXPECT_EQ(server.store.getRemoteDevice(stranger), nullptr);
    EXPECT_TRUE(logged(log, "INTERFACE_HARDWARE_ADDRESS response from unknown device 4321:1"));
    EXPECT_TRUE(logged(log, "Device 1234:ab interface 1 type 1"));
}

TEST(RdmNetworkInterfaces, ControllerKeepsAtMost38InterfacesPerDevice) {
    CapturedLog log(NXLogging::LogLevel::warning);
    NicServer server;
    Frame list;
    for (uint32_t id = 1; id <= 38; ++id) {
        const Frame entry = withId(id, {0, 1});
        list.insert(list.end(), entry.begin(), entry.end());
    }
    ASSERT_EQ(list.size(), 228u);
    server.get(0x0700, list);
    auto& interfaces = server.remote()->interfaces;
    EXPECT_EQ(interfaces.size(), 38u);

    // Responses naming new interfaces beyond the cap are dropped; known ones still update.
    for (uint32_t id = 100; id < 150; ++id) {
        server.get(0x0701, label(id, "extra"));
        server.get(0x0703, withId(id, {1}));
        server.get(0x0705, withId(id, {1, 2, 3, 4, 8, 0}));
        server.get(0x0706, withId(id, {1, 2, 3, 4, 8}));
    }
    EXPECT_EQ(interfaces.size(), 38u);
    EXPECT_TRUE(logged(log, "RDM device 1234:ab already has 38 interfaces; INTERFACE_LABEL response for interface 100 "
                            "dropped"));
    server.get(0x0701, label(38, "last"));
    EXPECT_EQ(std::string(interfaces.findEntry(38)->second.label.data()), "last");
}

TEST(RdmNetworkInterfaces, RequestBuilders) {
    Stack controller(kControllerUid);
    const RdmDeviceInfoManager& s = controller.store;
    std::array<uint8_t, rdm::kMaxMessageSize> b{};
    struct Case {
        const char* what;
        std::span<uint8_t> built;
        uint8_t commandClass;
        uint16_t pid;
        Frame data;
    };
    std::vector<Case> cases;
    auto add = [&](const char* what, std::span<uint8_t> built, uint8_t cc, uint16_t pid, Frame data) {
        cases.push_back({what, built, cc, pid, std::move(data)});
        // Each case is checked at once: the next builder reuses the buffer.
        ASSERT_EQ(built.size(), 26 + cases.back().data.size()) << what;
        EXPECT_EQ(built[20], cc) << what;
        EXPECT_EQ(rdm::readU16(built.data() + 21), pid) << what;
        EXPECT_EQ(built[15], 42) << what;
        EXPECT_EQ(RdmPacketMembers::over(built.data())->getSource(), kControllerUid) << what;
        EXPECT_EQ(Frame(built.begin() + 24, built.end() - 2), cases.back().data) << what;
        EXPECT_EQ(rdm::checkMessage(built), rdm::kValid) << what;
    };
    const uint32_t id = 0x01020304;
    add("list", RdmListInterfacesHandler::buildGetRequest(kDeviceUid, s, b, id, 42), 0x20, 0x0700, {});
    add("label", RdmInterfaceLabelHandler::buildGetRequest(kDeviceUid, s, b, id, 42), 0x20, 0x0701, withId(id));
    add("mac", RdmInterfaceHardwareAddressHandler::buildGetRequest(kDeviceUid, s, b, id, 42), 0x20, 0x0702, withId(id));
    add("dhcp", RdmIpv4DhcpModeHandler::buildGetRequest(kDeviceUid, s, b, id, 42), 0x20, 0x0703, withId(id));
    add("current", RdmIpv4CurrentAddressHandler::buildGetRequest(kDeviceUid, s, b, id, 42), 0x20, 0x0705, withId(id));
    add("static", RdmIpv4StaticAddressHandler::buildGetRequest(kDeviceUid, s, b, id, 42), 0x20, 0x0706, withId(id));
    add("set dhcp", RdmIpv4DhcpModeHandler::buildSetRequest(kDeviceUid, s, b, id, 1, 42), 0x30, 0x0703,
        withId(id, {1}));
    add("set static", RdmIpv4StaticAddressHandler::buildSetRequest(kDeviceUid, s, b, id, 0xC0A80001, 24, 42), 0x30,
        0x0706, withId(id, {192, 168, 0, 1, 24}));
    add("apply", RdmInterfaceApplyConfigurationHandler::buildSetRequest(kDeviceUid, s, b, id, 42), 0x30, 0x0709,
        withId(id));
    EXPECT_EQ(cases.size(), 9u);
    EXPECT_TRUE(RdmIpv4StaticAddressHandler::buildSetRequest(kDeviceUid, s, std::span(b).first(34), id, 1, 8, 0).empty());
}

TEST(RdmNetworkInterfaces, SetThenGetRoundTrip) {
    // The controller changes a device's static address and reads it back, as the IP-change path does.
    NicDevice device;
    NicServer server;
    std::array<uint8_t, rdm::kMaxMessageSize> b{};
    auto exchange = [&](std::span<const uint8_t> request) {
        ReplyBuffer reply;
        ASSERT_TRUE(device.answer(request, reply));
        ASSERT_TRUE(reply.isAck());
        ReplyBuffer none;
        server.manager.receivedMessage(reply.replyBytes(), none.response, RdmTransport::Llrp);
    };
    exchange(RdmListInterfacesHandler::buildGetRequest(kDeviceUid, server.store, b, 0, 1));
    exchange(RdmIpv4StaticAddressHandler::buildSetRequest(kDeviceUid, server.store, b, 7, 0x0A141E28, 8, 2));
    exchange(RdmIpv4DhcpModeHandler::buildSetRequest(kDeviceUid, server.store, b, 7, 0, 3));
    exchange(RdmInterfaceApplyConfigurationHandler::buildSetRequest(kDeviceUid, server.store, b, 7, 4));
    // SET responses are not filed: the server still has what LIST_INTERFACES left.
    EXPECT_EQ(server.remote()->interfaces.findEntry(7)->second.address, 0u);
    exchange(RdmIpv4StaticAddressHandler::buildGetRequest(kDeviceUid, server.store, b, 7, 5));
    EXPECT_EQ(server.remote()->interfaces.findEntry(7)->second.address, 0x0A141E28u);
    EXPECT_EQ(server.remote()->interfaces.findEntry(7)->second.prefixLength, 8);
}
