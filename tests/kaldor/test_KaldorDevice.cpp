/*
 * Tests the device class that talks to a gateway over HTTP, from the URLs and forms it sends to
 * the result codes and records it hands back. Most tests install a scripted client through the
 * global factory: requests are recorded, the test queues an answer, and the callback runs when the
 * device drains its pending callbacks. The wire tests use the production client against a local
 * server or a recording gateway instead. The factory has to be installed before a device is built,
 * because the device obtains its client on construction. A recurring question is when a callback
 * runs: inside the call if there is no client, from the drain if a request is refused.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <string>
#include <vector>

#include "GatewayRecorder.h"
#include "KaldorTestSupport.h"
#include "TestHttpServer.h"
#include "foundation/NXSystemTimeInterface.h"
#include "kaldor/AsyncKaldorHttpClient.h"
#include "kaldor/KaldorDevice.h"
#include "kaldor/KaldorJsonParser.h"
#include "support/Eventually.h"

using namespace kaldor;
using namespace kaldor_test;

namespace {

using Form = KaldorDevice::FormData;

// What a scripted client saw: each exchange with its completion, answered when the test says so.
struct ScriptedExchange {
    std::string method;
    std::string url;
    Form fields;
    std::string requestId;
    // Stays empty for downloads, because their completion has another type that the scripted
    // client does not keep.
    IHttpClient::TextCompletion completion;
    std::vector<IHttpClient::MultipartPart> parts;
    bool progress = false;
};

// Shared between a test and the scripted client. It lives outside the client because the device
// owns the client, and the test must still be able to read the exchanges and queue answers.
struct ScriptedWire {
    std::vector<ScriptedExchange> exchanges;
    std::deque<std::function<void()>> ready;
    int cancels = 0;
    std::uint32_t timeoutMs = 0;

    // Makes exchange `i` complete with `result` at the next drain.
    void answer(std::size_t i, HttpResult result, std::string body = {}) {
        // The completion is copied, not moved, so the recorded exchange stays intact and the
        // queued answer still works after the test clears the list of exchanges. at() throws for
        // an index that was never sent, which shows up as a test failure.
        auto completion = exchanges.at(i).completion;
        ready.push_back([completion, result, body] {
            if (completion)
                completion(result, body);
        });
    }
};

// A factory takes no arguments, so the scripted one finds its wire through this pointer. The
// fixture sets it before a test body runs and clears it afterwards; creating a scripted client
// outside that span would dereference null.
ScriptedWire* gScriptedWire = nullptr;

class ScriptedHttpClient final : public IHttpClient {
public:
    // Keeps a reference, so the wire must outlive the client. It does here: the wire belongs to
    // the fixture, while the devices are locals of the test body.
    explicit ScriptedHttpClient(ScriptedWire& wire) : wire_(wire) {}
    void get(const std::string& url, TextCompletion completion, const std::string& requestId) override {
        wire_.exchanges.push_back({"GET", url, {}, requestId, std::move(completion), {}, false});
    }
    void post(const std::string& url, const FormFields& fields, TextCompletion completion,
              const std::string& requestId) override {
        wire_.exchanges.push_back({"POST", url, fields, requestId, std::move(completion), {}, false});
    }
    void uploadFile(const std::string& url, const std::string& name, const std::string& fileName,
                    const std::vector<uint8_t>& data, Progress progress, TextCompletion completion,
                    const std::string& requestId) override {
        // A single file is stored as a list with one part, so tests can inspect it like a
        // multipart upload. The content type is filled in by this double and says nothing about
        // what the device asked for.
        wire_.exchanges.push_back({"FILE", url, {}, requestId, std::move(completion),
                                   {{name, fileName, "application/octet-stream", data, {}}}, progress != nullptr});
    }
    void uploadMultipart(const std::string& url, const std::vector<MultipartPart>& parts, Progress progress,
                         TextCompletion completion, const std::string& requestId) override {
        wire_.exchanges.push_back({"MULTIPART", url, {}, requestId, std::move(completion), parts, progress != nullptr});
    }
    void downloadFile(const std::string& url, Progress progress, BytesCompletion, const std::string& requestId) override {
        // The bytes completion is dropped, so answering a recorded download has no effect. Tests
        // check just the request and whether a progress callback came with it.
        wire_.exchanges.push_back({"DOWNLOAD", url, {}, requestId, {}, {}, progress != nullptr});
    }
    void setTimeout(uint32_t timeoutMs) override { wire_.timeoutMs = timeoutMs; }
    // What is answered stays due; what is not counts as in flight (answered later, or never).
    void cancelAll() override { ++wire_.cancels; }
    void processPendingCallbacks() override {
        // Each answer is taken off the queue before it runs, since a completion may send new
        // requests or queue further answers. The loop goes on until the queue is empty, so an
        // answer queued during a drain is delivered in that same drain.
        while (!wire_.ready.empty()) {
            auto next = std::move(wire_.ready.front());
            wire_.ready.pop_front();
            next();
        }
    }

private:
    ScriptedWire& wire_;
};

std::unique_ptr<IHttpClient> makeScriptedClient() { return std::make_unique<ScriptedHttpClient>(*gScriptedWire); }
std::unique_ptr<IHttpClient> makeNoClient() { return nullptr; }
// Imitates the exception that std::thread throws when the system cannot start another thread.
std::unique_ptr<IHttpClient> makeThrowingClient() { throw std::system_error(EAGAIN, std::generic_category(), "thread"); }

// Gives each test a fresh wire and the scripted factory. googletest builds a new fixture object
// per test, so exchanges, queued answers and the cancel count do not carry over.
class KaldorDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = getHttpClientFactory();
        gScriptedWire = &wire;
        setHttpClientFactory(&makeScriptedClient);
    }
    void TearDown() override {
        // The factory is put back before the pointer is cleared, so the scripted factory is not
        // left installed with a null wire.
        setHttpClientFactory(previous_);
        gScriptedWire = nullptr;
    }

    ScriptedWire wire;

private:
    HttpClientFactory previous_ = nullptr;
};

// Records every call of a result callback.
struct ResultRecorder {
    // A list instead of the last value, so that a callback that runs twice or not at all is
    // noticed.
    std::vector<HttpResult> results;
    KaldorDevice::ResultCallback callback() {
        // Captures the recorder by address, so it has to outlive the moment when the device
        // delivers the result.
        return [this](HttpResult r) { results.push_back(r); };
    }
};

// Keeps order and duplicates, since the tests compare the exact sequence in which fields are sent.
std::vector<std::string> formNames(const Form& form) {
    std::vector<std::string> names;
    for (const auto& [name, value] : form)
        names.push_back(name);
    return names;
}

} // namespace

TEST_F(KaldorDeviceTest, UrlsAreBuiltOnlyForDottedAddressesAndPlainBasePaths) {
    struct Case {
        const char* ip;
        std::uint16_t port;
        const char* basePath;
        const char* url; // empty: refused
    };
    // Port 80 is left out of the URL and other ports are written. Host names, octets with a
    // leading zero, octets above 255 and a port inside the address are refused, as are base paths
    // without a leading slash or with characters that would change the meaning of the URL.
    const Case cases[] = {
        {"10.0.0.5", 80, "", "http://10.0.0.5/index.json"},
        {"10.0.0.5", 8080, "", "http://10.0.0.5:8080/index.json"},
        {"10.0.0.5", 80, "/api", "http://10.0.0.5/api/index.json"},
        {"10.0.0.5", 80, "/web-api", "http://10.0.0.5/web-api/index.json"},
        {"gateway.local", 80, "", ""},
        {"10.0.0.5/x", 80, "", ""},
        {"10.0.0.5:81", 80, "", ""},
        {"010.0.0.5", 80, "", ""},
        {"10.0.0.256", 80, "", ""},
        {"", 80, "", ""},
        {"10.0.0.5", 80, "api", ""},
        {"10.0.0.5", 80, "/a?b", ""},
        {"10.0.0.5", 80, "/a#b", ""},
        {"10.0.0.5", 80, "/@evil", ""},
        {"10.0.0.5", 80, "/a b", ""},
        {"10.0.0.5", 80, "/a\x01", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " " + c.basePath);
        KaldorDevice device(c.ip, c.port, c.basePath);
        // A base path counts as settled as soon as it is not empty, even if it is unusable: for
        // "api" this is true although buildUrl() returns no value.
        EXPECT_EQ(device.basePathSettled(), std::string(c.basePath).size() > 0);
        EXPECT_EQ(device.buildUrl("/index.json").value_or(""), c.url);
    }
}

TEST_F(KaldorDeviceTest, RefusedTargetsSendNothingAndAnswerFromTheDrain) {
    struct Case {
        const char* ip;
        const char* basePath;
    };
    for (const Case c : {Case{"gateway.local", ""}, Case{"10.0.0.5/x", ""}, Case{"10.0.0.5", "api"},
                         Case{"10.0.0.5", "/a?b"}}) {
        SCOPED_TRACE(std::string(c.ip) + " " + c.basePath);
        wire.exchanges.clear();
        KaldorDevice device(c.ip, 80, c.basePath);
        int reads = 0;
        ResultRecorder writes;
        device.getIndex([&](HttpResult r, const DeviceIndex&) {
            EXPECT_EQ(r, HttpResult::InternalError);
            ++reads;
        });
        device.setSettings(DeviceSettings{}, writes.callback());
        // A list of two ports has one callback and must give one result, which is why the three
        // writes here yield three results and not four.
        device.setDmxPorts({DmxPort{}, DmxPort{}}, writes.callback());
        device.postJson("/save_cues", "[]", writes.callback());
        // Nothing may be reported yet. The refusals wait for the drain, so a caller sees the same
        // order of events as with a real request and is not called back in the middle of its own
        // call.
        EXPECT_EQ(reads, 0);
        EXPECT_TRUE(writes.results.empty());
        device.processPendingCallbacks();
        EXPECT_EQ(reads, 1);
        EXPECT_EQ(writes.results, std::vector<HttpResult>(3, HttpResult::InternalError));
        EXPECT_TRUE(wire.exchanges.empty());
    }
}

TEST_F(KaldorDeviceTest, DeviceWithoutClientAnswersInsideTheCall) {
    // A factory that returns null and one that throws must lead to the same state. The constructor
    // therefore has to absorb the exception and leave a device without a client.
    for (const HttpClientFactory factory : {&makeNoClient, &makeThrowingClient}) {
        setHttpClientFactory(factory);
        KaldorDevice device("10.0.0.5", 80, "");
        EXPECT_FALSE(device.hasClient());
        int reads = 0;
        ResultRecorder writes;
        device.getIndex([&](HttpResult r, const DeviceIndex&) {
            EXPECT_EQ(r, HttpResult::InternalError);
            ++reads;
        });
        device.getDmxPorts([&](HttpResult r, const std::vector<DmxPort>& ports) {
            EXPECT_EQ(r, HttpResult::InternalError);
            EXPECT_TRUE(ports.empty());
            ++reads;
        });
        device.postJson("/save_cues", "[]", writes.callback());
        device.setDmxPorts({DmxPort{}}, writes.callback());
        // Even the empty list reports InternalError when there is no client, whereas a device with
        // a client answers Success for an empty list. The missing client is checked first.
        device.setDmxPorts({}, writes.callback());
        device.setSettings(DeviceSettings{}, writes.callback());
        device.setIpConfig(IpConfig{}, writes.callback());
        // There is no drain in this test: without a client, the answers have already been given
        // inside the calls.
        EXPECT_EQ(reads, 2);
        EXPECT_EQ(writes.results, std::vector<HttpResult>(5, HttpResult::InternalError));
    }
    EXPECT_TRUE(wire.exchanges.empty());
}

TEST_F(KaldorDeviceTest, MovedFromDeviceAnswersInternalErrorAndTheTargetKeepsWorking) {
    KaldorDevice source("10.0.0.5", 80, "");
    KaldorDevice target(std::move(source));
    ResultRecorder moved;
    source.reboot(moved.callback()); // NOLINT(bugprone-use-after-move): the moved-from contract
    // The moved-from device has lost its client, so it behaves like a device built without one and
    // answers at once.
    EXPECT_EQ(moved.results, std::vector<HttpResult>{HttpResult::InternalError});
    target.reboot(moved.callback());
    ASSERT_EQ(wire.exchanges.size(), 1u);
    EXPECT_EQ(wire.exchanges[0].url, "http://10.0.0.5/Reboot_Device");

    KaldorDevice other("10.0.0.6", 80, "");
    // Measured as a difference, so that cancels caused by earlier steps do not disturb the check.
    const int cancelsBefore = wire.cancels;
    other = std::move(target);
    EXPECT_EQ(wire.cancels, cancelsBefore + 1); // the replaced client's work was cancelled
    EXPECT_EQ(other.ipAddress(), "10.0.0.5");
}

TEST_F(KaldorDeviceTest, SettingsFormCarriesThePinOnlyForTheTq10) {
    // The expected order, because forms are compared as sequences. The tests below also pick
    // fields by position: index 11 is the hold time and index 14 the send value, and with a PIN
    // the number lands at index 18.
    const std::vector<std::string> common = {
        "DeviceName", "DeviceID", "DisplayTimeout", "DisplayBrightness", "LEDBrightness", "HomeScreenMode",
        "UniverseMode", "GlobalRDMmode", "ArtNetSyncMaster", "sACNSyncMaster", "signallossmode",
        "signallossHoldtime", "signallossCueNUM", "signallossfadetime", "signallossSendValue", "startupmode",
        "startupCueNUM"};
    struct Case {
        const char* deviceType;
        bool pin;
    };
    // The device type must match exactly. Lower case or a trailing space is enough to leave both
    // PIN fields out, even though a PIN number is set in each case.
    for (const Case c : {Case{"KALDOR TQ10", true}, Case{"KALDOR tq10", false}, Case{"KALDOR TQ10 ", false},
                         Case{"", false}, Case{"KALDOR TK8", false}}) {
        SCOPED_TRACE(c.deviceType);
        wire.exchanges.clear();
        KaldorDevice device("10.0.0.5", 80, "");
        DeviceSettings settings;
        settings.deviceType = c.deviceType;
        settings.deviceName = "Stage & Left=1+2%";
        settings.deviceId = 65535;
        settings.pinNumber = 4321;
        device.setSettings(settings, [](HttpResult) {});
        ASSERT_EQ(wire.exchanges.size(), 1u);
        const ScriptedExchange& sent = wire.exchanges[0];
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.url, "http://10.0.0.5/save_setting");
        EXPECT_EQ(sent.requestId, "");
        std::vector<std::string> expected = common;
        if (c.pin) {
            expected.push_back("PINMode");
            expected.push_back("PinNum");
        }
        expected.push_back("EndFlag");
        EXPECT_EQ(formNames(sent.fields), expected);
        // The value is still unescaped here. Encoding belongs to the transport, and doing it in
        // the device as well would escape the text twice.
        EXPECT_EQ(sent.fields[0].second, "Stage & Left=1+2%");
        EXPECT_EQ(sent.fields[1].second, "65535");
        EXPECT_EQ(sent.fields[11].second, "0");
        // An empty value is sent as an empty field, not dropped.
        EXPECT_EQ(sent.fields[14].second, "");
        if (c.pin) {
            EXPECT_EQ(sent.fields[18].second, "4321");
        }
        EXPECT_EQ(sent.fields.back().second, "1");
    }
}

TEST_F(KaldorDeviceTest, IpFormZeroFillsEveryAddressItCan) {
    struct Case {
        IpConfig config;
        Form form;
    };
    // Octets are padded to three digits, so 1 becomes 001, and an empty address becomes four
    // groups of zeros. A trailing dot is tolerated. Text that is no proper address, such as one
    // with an octet of 300, four digits in an octet or a missing part, passes through unchanged.
    // The three addresses are judged separately: in the fourth case the netmask is padded although
    // its neighbours are not. The flag selects address mode 0 when true and 3 when false.
    const Case cases[] = {
        {{"192.168.1.10", "255.255.255.0", "", false},
         {{"ipaddress", "192.168.001.010"}, {"netmask", "255.255.255.000"}, {"gateway", "000.000.000.000"},
          {"addressmode", "3"}, {"EndFlag", "1"}}},
        {{"192.168.1.10", "255.255.255.0", "", true},
         {{"ipaddress", "192.168.001.010"}, {"netmask", "255.255.255.000"}, {"gateway", "000.000.000.000"},
          {"addressmode", "0"}, {"EndFlag", "1"}}},
        {{"1.2.3.4.", "001.002.003.004", "10.0.0.1", false},
         {{"ipaddress", "001.002.003.004"}, {"netmask", "001.002.003.004"}, {"gateway", "010.000.000.001"},
          {"addressmode", "3"}, {"EndFlag", "1"}}},
        {{"300.1.1.1", "255.0.0.0", "1.2.3", false},
         {{"ipaddress", "300.1.1.1"}, {"netmask", "255.000.000.000"}, {"gateway", "1.2.3"},
          {"addressmode", "3"}, {"EndFlag", "1"}}},
        {{"1..2.3", " 1.2.3.4", "0010.1.1.1", false},
         {{"ipaddress", "1..2.3"}, {"netmask", " 1.2.3.4"}, {"gateway", "0010.1.1.1"},
          {"addressmode", "3"}, {"EndFlag", "1"}}},
        {{"1.2.3.4.5", "a.b.c.d", "", false},
         {{"ipaddress", "1.2.3.4.5"}, {"netmask", "a.b.c.d"}, {"gateway", "000.000.000.000"},
          {"addressmode", "3"}, {"EndFlag", "1"}}},
    };
    KaldorDevice device("10.0.0.5", 80, "");
    // Set once on the device, the id has to appear on each of the IP writes that follow.
    device.setRequestId("pass-7");
    for (const Case& c : cases) {
        wire.exchanges.clear();
        device.setIpConfig(c.config, [](HttpResult) {});
        ASSERT_EQ(wire.exchanges.size(), 1u);
        EXPECT_EQ(wire.exchanges[0].url, "http://10.0.0.5/save_info");
        EXPECT_EQ(wire.exchanges[0].fields, c.form);
        EXPECT_EQ(wire.exchanges[0].requestId, "pass-7");
    }
}

TEST_F(KaldorDeviceTest, ActionAndDmxFormsGoToTheirPathsWithTheirIdx) {
    KaldorDevice device("10.0.0.5", 8080, "/web-api");
    device.setRequestId("pass-1");
    const auto ignore = [](HttpResult) {};
    // Identify carries an id of its own per call, and that one is used instead of the id set on
    // the device.
    device.setIdentify(true, ignore, "req-on");
    device.setIdentify(false, ignore, "req-off");
    device.reboot(ignore);
    device.factoryReset(ignore);
    DmxPort port;
    port.label = "Port A";
    // Position 0 is sent as idx 1. The input below is given as 1 and is also sent as idx 1, and
    // the merge form has the fixed idx 3, so the three kinds must not share one conversion.
    device.setDmxPort(0, port, ignore);
    DmxInput input;
    input.source = 7; // read from the gateway, never written
    device.setDmxInput(1, input, ignore);
    device.setDmxMerge(DmxMerge{}, ignore);

    const std::string base = "http://10.0.0.5:8080/web-api";
    ASSERT_EQ(wire.exchanges.size(), 7u);
    EXPECT_EQ(wire.exchanges[0].url, base + "/set_identify");
    // On is sent as 2, not 1; off is 0.
    EXPECT_EQ(wire.exchanges[0].fields, (Form{{"IdentifyStatus", "2"}, {"EndFlag", "1"}}));
    EXPECT_EQ(wire.exchanges[0].requestId, "req-on");
    EXPECT_EQ(wire.exchanges[1].fields, (Form{{"IdentifyStatus", "0"}, {"EndFlag", "1"}}));
    EXPECT_EQ(wire.exchanges[1].requestId, "req-off");
    EXPECT_EQ(wire.exchanges[2].url, base + "/Reboot_Device");
    EXPECT_EQ(wire.exchanges[2].fields, (Form{{"RebootDevice", "1"}, {"EndFlag", "1"}}));
    EXPECT_EQ(wire.exchanges[3].url, base + "/Reset_Default");
    EXPECT_EQ(wire.exchanges[3].fields, (Form{{"ResetDefault", "1"}, {"EndFlag", "1"}}));
    // The id set on the device is not attached to these writes, unlike the IP write.
    for (std::size_t i = 2; i < 7; ++i)
        EXPECT_EQ(wire.exchanges[i].requestId, "");
    for (std::size_t i = 4; i < 7; ++i)
        EXPECT_EQ(wire.exchanges[i].url, base + "/save_dmx_port");
    // After idx the names follow byte order, in which capitals come before small letters: ptRDM
    // stands ahead of ptRangeFrom. EndFlag closes the form outside that order.
    EXPECT_EQ(formNames(wire.exchanges[4].fields),
              (std::vector<std::string>{"idx", "ptClonePort", "ptCueResend", "ptEmergencyLevel", "ptEmergencyMode",
                                        "ptFramerate", "ptLabel", "ptMergeMode", "ptMergeUniverse", "ptMode",
                                        "ptOffsetAddr", "ptPriority", "ptProtocol", "ptRDM", "ptRangeFrom",
                                        "ptRangeTo", "ptResendProtocol", "ptResendUniverse", "ptSendValue",
                                        "ptSignallossAct", "ptSource", "ptUniverse", "EndFlag"}));
    EXPECT_EQ(wire.exchanges[4].fields[0].second, "1");
    EXPECT_EQ(wire.exchanges[4].fields[6].second, "Port A");
    EXPECT_EQ(formNames(wire.exchanges[5].fields),
              (std::vector<std::string>{"idx", "ptFramerate", "ptLabel", "ptMergeMode", "ptMergeProtocol",
                                        "ptMergeUniverse", "ptMode", "ptOffsetAddr", "ptPriority", "ptProtocol",
                                        "ptRDM", "ptRangeFrom", "ptRangeTo", "ptSendValue", "ptSignallossAct",
                                        "ptUniverse", "EndFlag"}));
    EXPECT_EQ(wire.exchanges[5].fields[0].second, "1");
    EXPECT_EQ(wire.exchanges[6].fields,
              (Form{{"idx", "3"}, {"MergerBackupTime", "0"}, {"MergerFrameRate", "0"}, {"MergerMode", "0"},
                    {"MergerOffsetAddr", "1"}, {"MergerRangeFrom", "1"}, {"MergerRangeTo", "512"},
                    {"MergerRestoreTime", "0"}, {"EndFlag", "1"}}));

    // A position whose "idx" would wrap is refused before anything is sent.
    ResultRecorder refused;
    // Adding one to the largest 64-bit value gives 0, which would name a wrong port instead of
    // failing. The refusal is delivered by the drain and the number of exchanges stays at seven.
    device.setDmxPort(UINT64_MAX, port, refused.callback());
    device.processPendingCallbacks();
    EXPECT_EQ(refused.results, std::vector<HttpResult>{HttpResult::InternalError});
    EXPECT_EQ(wire.exchanges.size(), 7u);
}

TEST(KaldorDeviceForms, NumbersKeepTheirSignednessAndKeysTheirByteOrder) {
    NetworkVlan vlan;
    // As a signed 32-bit number, 2147483653 would come out as -2147483643.
    vlan.index = 2147483653u; // beyond the signed 32-bit range: must not turn negative
    vlan.vlanId = -3;
    vlan.name = "a&b=c";
    const Form vlanForm = KaldorDevice::buildConfigFormData(vlan);
    ASSERT_FALSE(vlanForm.empty());
    EXPECT_EQ(vlanForm.front(), (std::pair<std::string, std::string>{"idx", "2147483653"}));
    EXPECT_EQ(vlanForm.back(), (std::pair<std::string, std::string>{"EndFlag", "1"}));
    bool sawId = false;
    for (const auto& [name, value] : vlanForm) {
        if (name == "ptNetVlanId") {
            EXPECT_EQ(value, "-3");
            sawId = true;
        }
    }
    EXPECT_TRUE(sawId);
    // Compares neighbours up to the last name before EndFlag. Since the comparison is strict, a
    // name that occurs twice would fail too.
    for (std::size_t i = 1; i + 1 < vlanForm.size(); ++i)
        EXPECT_LT(vlanForm[i - 1].first, vlanForm[i].first);

    // Without an index the form has no idx field at all, so it starts with the first of the sorted
    // names.
    NetworkVlan noIndex;
    EXPECT_EQ(formNames(KaldorDevice::buildConfigFormData(noIndex)).front(), "ptNetDhcpEndIP");

    Form form{{"idx", "1"}, {"a", "x"}, {"idx", "2"}, {"idxx", "3"}, {"b", "y"}};
    KaldorDevice::removeKeyInFormData(form, "idx");
    // Both idx fields go, not just the first. idxx stays because the whole name is compared, and
    // the remaining fields keep their order.
    EXPECT_EQ(form, (Form{{"a", "x"}, {"idxx", "3"}, {"b", "y"}}));
}

TEST_F(KaldorDeviceTest, ListWriteReportsTheFirstFailureInArrivalOrderOnce) {
    struct Case {
        std::vector<std::size_t> arrival;
        std::vector<HttpResult> results; // by item
        HttpResult expected;
    };
    // The first two cases have the same results per item and differ in arrival. With order 2, 1, 0
    // Unreachable comes in before AuthenticationRequired and wins; with order 0, 1, 2 it is the
    // other way round.
    const Case cases[] = {
        {{0, 1, 2}, {HttpResult::Success, HttpResult::AuthenticationRequired, HttpResult::Unreachable},
         HttpResult::AuthenticationRequired},
        {{2, 1, 0}, {HttpResult::Success, HttpResult::AuthenticationRequired, HttpResult::Unreachable},
         HttpResult::Unreachable},
        {{1, 0, 2}, {HttpResult::Success, HttpResult::Success, HttpResult::Success}, HttpResult::Success},
    };
    KaldorDevice device("10.0.0.5", 80, "");
    for (const Case& c : cases) {
        wire.exchanges.clear();
        ResultRecorder recorder;
        DmxPort port;
        device.setDmxPorts({port, port, port}, recorder.callback());
        ASSERT_EQ(wire.exchanges.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(wire.exchanges[i].fields.front().second, std::to_string(i + 1));
        for (std::size_t n = 0; n < c.arrival.size(); ++n) {
            // Still empty before each arrival, including the ones after a failure: the list
            // reports once the last answer is in, not at the first error.
            EXPECT_TRUE(recorder.results.empty());
            wire.answer(c.arrival[n], c.results[c.arrival[n]]);
            device.processPendingCallbacks();
        }
        EXPECT_EQ(recorder.results, std::vector<HttpResult>{c.expected});
    }

    ResultRecorder empty;
    wire.exchanges.clear();
    device.setDmxPorts({}, empty.callback());
    // With nothing to send there is no answer to wait for, so Success is reported inside the call,
    // without a drain.
    EXPECT_EQ(empty.results, std::vector<HttpResult>{HttpResult::Success});
    EXPECT_TRUE(wire.exchanges.empty());
}

TEST_F(KaldorDeviceTest, SuccessCallbackSetInFlightRunsFirstAndCancelKeepsWhatIsDue) {
    KaldorDevice device("10.0.0.5", 80, "");
    std::vector<std::string> order;
    device.getIdentify([&](HttpResult r, const IdentifyState& state) {
        EXPECT_EQ(r, HttpResult::Success);
        EXPECT_EQ(state.status, 2);
        order.push_back("read");
    });
    // Set after the request went out and still called for its answer. The device must therefore
    // look the callback up on arrival and not keep a copy from the time of sending.
    device.setHttpSuccessCallback([&] { order.push_back("alive"); });
    wire.answer(0, HttpResult::Success, R"({"IdentifyStatus":2})");
    device.processPendingCallbacks();
    EXPECT_EQ(order, (std::vector<std::string>{"alive", "read"}));

    // A failure does not count as alive; after cancelAll what is due still runs, refusals first: each is
    // the one answer its caller waits for.
    order.clear();
    device.reboot([&](HttpResult) { order.push_back("reboot"); });
    wire.answer(1, HttpResult::Unreachable);
    // Refused locally, so it never reaches the wire. That is why the next request further down has
    // index 2 and not 3.
    device.setDmxPort(UINT64_MAX, DmxPort{}, [&](HttpResult) { order.push_back("refused"); });
    device.cancelAll();
    device.processPendingCallbacks();
    // The reboot answer was queued before the refusal, yet the refusal runs first: the device
    // delivers its own refusals before it lets the client drain. The success callback is missing
    // from the list because the reboot failed.
    EXPECT_EQ(order, (std::vector<std::string>{"refused", "reboot"}));
    order.clear();
    device.factoryReset([&](HttpResult r) { order.push_back(r == HttpResult::Unreachable ? "down" : "?"); });
    wire.answer(2, HttpResult::Unreachable);
    device.processPendingCallbacks();
    EXPECT_EQ(order, std::vector<std::string>{"down"});
}

TEST_F(KaldorDeviceTest, DmxPortStatusesMergeByPosition) {
    const std::string fourPorts = R"([{"ptLabel":"1"},{"ptLabel":"2"},{"ptLabel":"3"},{"ptLabel":"4"}])";
    // The same kind of list wrapped in an envelope with code and data. Both shapes have to be
    // accepted.
    const std::string twoPorts = R"({"code":200,"data":[{"ptLabel":"1"},{"ptLabel":"2"}]})";
    const std::string twoStatuses = R"([{"gtPortStatus":1,"gtPortDeviceCount":5},{"gtPortStatus":2,"gtPortDeviceCount":6}])";
    const std::string fourStatuses = R"([{"gtPortStatus":1,"gtPortDeviceCount":5},{"gtPortStatus":2,"gtPortDeviceCount":6},)"
                                     R"({"gtPortStatus":3,"gtPortDeviceCount":7},{"gtPortStatus":4,"gtPortDeviceCount":8}])";
    struct Case {
        std::string ports;
        HttpResult statusResult;
        std::string statuses;
        std::vector<std::pair<int, int>> expected;
    };
    // Statuses are matched to ports by position. Two statuses for four ports leave the last two at
    // -1, and surplus statuses are ignored. If the status read fails or cannot be parsed, the
    // ports are still reported with Success and their statuses stay at -1.
    const Case cases[] = {
        {fourPorts, HttpResult::Success, twoStatuses, {{1, 5}, {2, 6}, {-1, -1}, {-1, -1}}},
        {twoPorts, HttpResult::Success, fourStatuses, {{1, 5}, {2, 6}}},
        {twoPorts, HttpResult::NotFound, "", {{-1, -1}, {-1, -1}}},
        {twoPorts, HttpResult::Success, "garbage\x01", {{-1, -1}, {-1, -1}}},
    };
    KaldorDevice device("10.0.0.5", 80, "");
    for (const Case& c : cases) {
        wire.exchanges.clear();
        int calls = 0;
        std::vector<std::pair<int, int>> got;
        device.getDmxPorts([&](HttpResult r, const std::vector<DmxPort>& ports) {
            EXPECT_EQ(r, HttpResult::Success);
            ++calls;
            for (const DmxPort& p : ports)
                got.emplace_back(p.status.portStatus, p.status.deviceCount);
        });
        wire.answer(0, HttpResult::Success, c.ports);
        // The drain delivers the configuration, and its handler sends the status request from
        // inside that drain. This is why a second exchange exists right afterwards and the caller
        // has not been called yet.
        device.processPendingCallbacks();
        ASSERT_EQ(wire.exchanges.size(), 2u);
        EXPECT_EQ(wire.exchanges[1].url, "http://10.0.0.5/DMXPortsGet.json");
        wire.answer(1, c.statusResult, c.statuses);
        device.processPendingCallbacks();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(got, c.expected);
    }

    // A failed configuration read reports its code and never asks for the statuses.
    wire.exchanges.clear();
    // Starts as Success, so a callback that never runs fails the check below.
    HttpResult result = HttpResult::Success;
    device.getDmxPorts([&](HttpResult r, const std::vector<DmxPort>& ports) {
        result = r;
        EXPECT_TRUE(ports.empty());
    });
    wire.answer(0, HttpResult::AuthenticationRequired);
    device.processPendingCallbacks();
    EXPECT_EQ(result, HttpResult::AuthenticationRequired);
    EXPECT_EQ(wire.exchanges.size(), 1u);
}

TEST_F(KaldorDeviceTest, ReadsCleanControlBytesAndKeepSecretsOutOfParseWarnings) {
    TempDir dir;
    KaldorDevice device("10.0.0.5", 80, "");
    std::string logText;
    HttpResult envelope = HttpResult::Success, secret = HttpResult::Success;
    DeviceSettings settings;
    {
        // The log is captured for this block only, and its text is read before the capture ends.
        CapturedLog log(dir.file("device.log"));
        device.getSettings([&](HttpResult r, const DeviceSettings& s) {
            EXPECT_EQ(r, HttpResult::Success);
            settings = s;
        });
        device.getIndex([&](HttpResult r, const DeviceIndex&) { envelope = r; });
        device.getSettings([&](HttpResult r, const DeviceSettings&) { secret = r; });
        // The literal is split after \x01 because the following b is a hex digit and would
        // otherwise become part of the escape. A raw control byte is not allowed inside a JSON
        // string, so without cleaning this reply would not parse.
        wire.answer(0, HttpResult::Success, "{\"DeviceName\":\"a\x01" "b\",\"DeviceType\":\"t\\tu\xc3\xa9\"}");
        // The transport reports Success, but the envelope carries a code of 404 and no data, so
        // the read has to end as InvalidResponse.
        wire.answer(1, HttpResult::Success, R"({"code":404})");
        // Broken after the comma, which makes the parser fail and the device log a preview of a
        // text that contains a PIN.
        wire.answer(2, HttpResult::Success, R"({"DeviceName":"x","PinNum":4321,)");
        device.processPendingCallbacks();
        logText = log.text();
    }
    EXPECT_EQ(settings.deviceName, "a\x01" "b");
    EXPECT_EQ(settings.deviceType, "t\tu\xc3\xa9");
    EXPECT_EQ(envelope, HttpResult::InvalidResponse);
    EXPECT_EQ(secret, HttpResult::InvalidResponse);
    EXPECT_NE(logText.find("Kaldor HTTP GET parse failed"), std::string::npos);
    EXPECT_NE(logText.find(R"(\"code\":404)"), std::string::npos); // the envelope is the preview itself
    EXPECT_NE(logText.find("PinNum"), std::string::npos);
    // The field name may stay in the log, since it helps to find the fault; the number must be
    // masked.
    EXPECT_EQ(logText.find("4321"), std::string::npos);
}

TEST(KaldorDeviceCleaning, ControlBytesBecomeEscapesAndEverythingElseStays) {
    // The length of 11 includes the embedded NUL and the z after it. Tab, line feed and carriage
    // return stay because they may stand between JSON tokens as white space; DEL and the two UTF-8
    // bytes are not control characters in the sense of JSON.
    const std::string in("a\x01\x1f\t\n\r\x7f\xc3\xa9\0z", 11);
    EXPECT_EQ(sanitizeJsonControlChars(in), std::string("a\\u0001\\u001f\t\n\r\x7f\xc3\xa9\\u0000z"));
    EXPECT_EQ(sanitizeJsonControlChars(""), "");
}

// --- the production client against a server that misbehaves

namespace {

// Installs the production client for tests that need real sockets, and puts the earlier factory
// back so that other tests are not affected.
class KaldorDeviceWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = getHttpClientFactory();
        setHttpClientFactory(&createKaldorHttpClient);
    }
    void TearDown() override { setHttpClientFactory(previous_); }

    // Drains `device` until `done` holds (a hang fails the test after far longer than any exchange takes).
    template <class Done>
    static bool drainDevice(KaldorDevice& device, Done done) {
        // Callbacks run inside this drain, on the test's own thread. The lambdas may therefore
        // write to locals without a lock, but nothing arrives unless the test keeps polling.
        return korvtest::eventually([&] {
            device.processPendingCallbacks();
            return done();
        }, std::chrono::milliseconds(20000));
    }

private:
    HttpClientFactory previous_ = nullptr;
};

} // namespace

TEST_F(KaldorDeviceWireTest, ServerMisbehaviourMapsToTheResultCodes) {
    struct Case {
        const char* name;
        Behaviour behaviour;
        bool post;
        HttpResult expected;
    };
    // The same status can mean different things: 404 is NotFound for a read but InternalError for
    // a write. A body cut short counts as Unreachable although its status was 200, and a
    // successful write ignores the text of the reply.
    const Case cases[] = {
        {"truncated", respondRaw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"Firm"), false, HttpResult::Unreachable},
        {"401 read", respond(401, ""), false, HttpResult::AuthenticationRequired},
        {"401 post", respond(401, ""), true, HttpResult::AuthenticationRequired},
        {"404 read", respond(404, ""), false, HttpResult::NotFound},
        {"404 post", respond(404, ""), true, HttpResult::InternalError},
        {"500 read", respond(500, ""), false, HttpResult::InternalError},
        {"garbage read", respond(200, "<html>"), false, HttpResult::InvalidResponse},
        {"200 post", respond(200, "anything"), true, HttpResult::Success},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server(c.behaviour);
        KaldorDevice device("127.0.0.1", server.port(), "");
        std::optional<HttpResult> result;
        int alive = 0;
        device.setHttpSuccessCallback([&] { ++alive; });
        if (c.post)
            device.setIdentify(true, [&](HttpResult r) { result = r; }, "req-1");
        else
            device.getIndex([&](HttpResult r, const DeviceIndex&) { result = r; });
        ASSERT_TRUE(drainDevice(device, [&] { return result.has_value(); }));
        EXPECT_EQ(*result, c.expected);
        // An unparsable page still proves that the gateway answered with 200, so the success
        // callback runs for InvalidResponse as well. It concerns the exchange, not the content.
        EXPECT_EQ(alive, c.expected == HttpResult::Success || c.expected == HttpResult::InvalidResponse ? 1 : 0);
    }
}

TEST_F(KaldorDeviceWireTest, FormBodyIsEncodedByTheTransportInFormOrder) {
    TestHttpServer server(respond(200, "OK"));
    KaldorDevice device("127.0.0.1", server.port(), "");
    DeviceSettings settings;
    settings.deviceName = "A&B=C+D%E F";
    settings.deviceType = "KALDOR TQ10";
    settings.pinNumber = 4321;
    std::optional<HttpResult> result;
    device.setSettings(settings, [&](HttpResult r) { result = r; });
    ASSERT_TRUE(drainDevice(device, [&] { return result.has_value(); }));
    EXPECT_EQ(*result, HttpResult::Success);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/save_setting");
    // rfind() with position 0 tests for a prefix, so a parameter after the media type would be
    // accepted.
    EXPECT_EQ(requests[0].header("Content-Type").rfind("application/x-www-form-urlencoded", 0), 0u);
    // The device name shows the escaping done exactly once: ampersand, equals sign, plus and
    // percent are escaped, and the space turns into a plus. The remaining values are the defaults
    // of the settings record, apart from the PIN.
    EXPECT_EQ(requests[0].body,
              "DeviceName=A%26B%3DC%2BD%25E+F&DeviceID=0&DisplayTimeout=1&DisplayBrightness=5&LEDBrightness=6"
              "&HomeScreenMode=1&UniverseMode=1&GlobalRDMmode=1&ArtNetSyncMaster=0&sACNSyncMaster=0"
              "&signallossmode=0&signallossHoldtime=0&signallossCueNUM=0&signallossfadetime=5"
              "&signallossSendValue=&startupmode=0&startupCueNUM=1&PINMode=1&PinNum=4321&EndFlag=1");
}

TEST_F(KaldorDeviceTest, OutputCuePresetAndInputFormsAreTheGatewaysOwn) {
    using Op = std::function<void(const KaldorDevice&, const KaldorDevice::ResultCallback&)>;
    // Couples a write with the path and the exact form it must produce. The operations are generic
    // lambdas stored behind one function type, so calls with different arguments can share the
    // loop at the end.
    struct Case {
        const char* name;
        Op op;
        const char* path;
        Form form;
    };
    // Zeros are meaningful values here and must be sent as 0, not treated as unset and left out.
    OutputPort zeroLevels;
    zeroLevels.dmxAddress = 0;
    zeroLevels.limitLevel = 0;
    Cue cue;
    cue.index = 7;
    cue.fadeTime = 3;
    // Filled to show that the DMX data stays out: neither the edit form nor the cue list carries
    // it.
    cue.dmxData.fill(9);
    EmergencyCue emergency;
    emergency.cueNumber = -1;
    emergency.holdTime = 5;
    RemoteInput input;
    input.index = 0;
    input.actionSendValue = 1;
    input.actionPresetNum = 2;
    input.actionUserPresetNum = 3;
    input.actionSendLevel = 4;
    input.sourceAddress = 12;
    input.sourceArtNetUniverse = 13;
    input.sourceSacnUniverse = 14;
    // With this flag the input sends rmActSendLevel in place of the send value and the two preset
    // numbers. The other values are the same in both records, so the two cases differ just by the
    // flag and the index.
    RemoteInput levelInput = input;
    levelInput.index = 3;
    levelInput.usesSendLevel = true;
    KaldorPreset plain;
    plain.name = "A&B";
    // A preset with an address mode gets an additional field between idx and name; with an empty
    // mode the field is missing, not sent empty.
    KaldorPreset withMode = plain;
    withMode.addressMode = "static";
    UserPreset user;
    user.name = "Stage";
    // User presets are shifted differently by operation: loading adds 99, so 1 becomes 100, while
    // saving adds 100, so 1 becomes 101. The top case follows from this, as 65436 plus 99 is
    // 65535, the largest 16-bit number.
    const Case cases[] = {
        {"output source", [](auto& d, auto& cb) { d.setOutputSource(OutputSource{1, 513}, cb); }, "/save_output_source",
         {{"ptProtocol", "1"}, {"ptUniverse", "513"}, {"EndFlag", "1"}}},
        {"output port 7", [&](auto& d, auto& cb) { d.setOutputPort(7, zeroLevels, cb); }, "/save_dmx_port",
         {{"idx", "8"}, {"ptCurveMode", "0"}, {"ptDMXAddress", "0"}, {"ptDefaultLevel", "0"}, {"ptEmergencyLevel", "0"},
          {"ptEmergencyMode", "0"}, {"ptLimitLevel", "0"}, {"ptMode", "0"}, {"ptSendValue", "0"}, {"EndFlag", "1"}}},
        {"run cue 0", [](auto& d, auto& cb) { d.runCue(0, false, cb); }, "/run_cues",
         {{"CuesResendEth", "0"}, {"RunCue", "0"}, {"EndFlag", "1"}}},
        {"cue settings", [](auto& d, auto& cb) { d.saveCueSettings(true, 65535, 200, cb); }, "/run_cues",
         {{"CuesResendEth", "1"}, {"CuesFadeOffTime", "65535"}, {"CuesResendPri", "200"}, {"EndFlag", "1"}}},
        {"save cue", [](auto& d, auto& cb) { d.saveCueNumber(12, cb); }, "/save_cues", {{"CueNum", "12"}, {"EndFlag", "1"}}},
        {"edit cue", [&](auto& d, auto& cb) { d.editCue(cue, cb); }, "/edit_cues",
         {{"idx", "7"}, {"Name", ""}, {"fadeTime", "3"}, {"holdTime", "0"}, {"linkCue", "0"}, {"EndFlag", "1"}}},
        {"emergency", [&](auto& d, auto& cb) { d.setEmergencyCue(emergency, cb); }, "/save_emergency_key",
         {{"ptEmergencyCueNum", "-1"}, {"ptEmergencyFadeOffTime", "0"}, {"ptEmergencyHoldTime", "5"},
          {"ptEmergencySendValue", "0"}, {"stEmergencyAction", "0"}, {"EndFlag", "1"}}},
        {"emergency test", [](auto& d, auto& cb) { d.testEmergencyCue(cb); }, "/save_emergency_key",
         {{"ptEmergencyTest", "1"}, {"EndFlag", "1"}}},
        {"empty cue list", [](auto& d, auto& cb) { d.setCues({}, cb); }, "/Cues.json", {{"json", "[]"}}},
        {"cue list", [&](auto& d, auto& cb) {
             Cue named = cue;
             named.name = "Intro \xc3\xa9&=+%";
             d.setCues({named}, cb);
         }, "/Cues.json", {{"json", "[{\"Name\":\"Intro \xc3\xa9&=+%\",\"fadeTime\":3,\"holdTime\":0,\"idx\":7,\"linkCue\":0}]"}}},
        {"user preset load", [](auto& d, auto& cb) { d.loadUserPreset(1, true, cb); }, "/load_preset_kaldor",
         {{"PresetWithIP", "1"}, {"PresetNum", "100"}, {"EndFlag", "1"}}},
        {"user preset save", [](auto& d, auto& cb) { d.saveUserPreset(1, "Stage", cb); }, "/save_user_preset",
         {{"idx", "101"}, {"name", "Stage"}, {"EndFlag", "1"}}},
        {"user preset load top", [](auto& d, auto& cb) { d.loadUserPreset(65436, false, cb); }, "/load_preset_kaldor",
         {{"PresetWithIP", "0"}, {"PresetNum", "65535"}, {"EndFlag", "1"}}},
        {"factory preset", [](auto& d, auto& cb) { d.loadFactoryPreset(0, 5, cb); }, "/save_preset_kaldor",
         {{"idx", "0"}, {"universe", "5"}, {"PresetNum", "0"}, {"EndFlag", "1"}}},
        {"factory preset TQ10", [](auto& d, auto& cb) { d.loadFactoryPresetTQ10(3, 1, 2, cb); }, "/save_preset_kaldor",
         {{"idx", "3"}, {"universeA", "1"}, {"universeB", "2"}, {"PresetNum", "3"}, {"EndFlag", "1"}}},
        {"factory preset 16", [](auto& d, auto& cb) { d.loadFactoryPresetTZ12Preset16(4, 1, 2, 3, cb); },
         "/save_preset_kaldor",
         {{"idx", "4"}, {"universe", "1"}, {"universe2", "2"}, {"universe3", "3"}, {"PresetNum", "4"}, {"EndFlag", "1"}}},
        {"preset list plain", [&](auto& d, auto& cb) { d.setPresets({plain}, cb); }, "/save_preset_kaldor",
         {{"idx", "1"}, {"name", "A&B"}, {"EndFlag", "1"}}},
        {"preset list mode", [&](auto& d, auto& cb) { d.setPresets({withMode}, cb); }, "/save_preset_kaldor",
         {{"idx", "1"}, {"addressMode", "static"}, {"name", "A&B"}, {"EndFlag", "1"}}},
        {"user preset list", [&](auto& d, auto& cb) { d.setUserPresets({user}, cb); }, "/save_user_preset",
         {{"idx", "101"}, {"name", "Stage"}, {"EndFlag", "1"}}},
        {"remote input value", [&](auto& d, auto& cb) { d.setRemoteInputs({input}, cb); }, "/save_input",
         {{"idx", "1"}, {"rmActionEvent", "0"}, {"rmActCueNum", "0"}, {"rmActCueMode", "0"}, {"rmActSendValue", "1"},
          {"rmActPresetNum", "2"}, {"rmActUserPresetNum", "3"}, {"rmTriggerSource", "0"}, {"rmSourcePort", "0"},
          {"rmSourceaddress", "12"}, {"rmSourceArtNetUniverse", "13"}, {"rmSourcesACNUniverse", "14"}, {"EndFlag", "1"}}},
        {"remote input level", [&](auto& d, auto& cb) { d.setRemoteInputs({levelInput}, cb); }, "/save_input",
         {{"idx", "4"}, {"rmActionEvent", "0"}, {"rmActCueNum", "0"}, {"rmActCueMode", "0"}, {"rmActSendLevel", "4"},
          {"rmTriggerSource", "0"}, {"rmSourcePort", "0"}, {"rmSourceaddress", "12"}, {"rmSourceArtNetUniverse", "13"},
          {"rmSourcesACNUniverse", "14"}, {"EndFlag", "1"}}},
        {"input priority", [](auto& d, auto& cb) { d.setRemoteInputSettings(RemoteInputSettings{2}, cb); }, "/save_input",
         {{"rmInputPriority", "2"}, {"EndFlag", "1"}}},
    };
    KaldorDevice device("10.0.0.5", 80, "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wire.exchanges.clear();
        c.op(device, [](HttpResult) {});
        ASSERT_EQ(wire.exchanges.size(), 1u);
        EXPECT_EQ(wire.exchanges[0].method, "POST");
        EXPECT_EQ(wire.exchanges[0].url, std::string("http://10.0.0.5") + c.path);
        // Compares names, values and order together, so moving a field in a form is enough to
        // fail.
        EXPECT_EQ(wire.exchanges[0].fields, c.form);
    }
}

TEST_F(KaldorDeviceTest, NumbersThatWouldWrapAndBrokenCueNamesAreRefused) {
    using Op = std::function<void(const KaldorDevice&, const KaldorDevice::ResultCallback&)>;
    Cue broken;
    // The byte FF cannot occur in UTF-8, so the name cannot be written as JSON text. The write has
    // to turn that failure into a result.
    broken.name = "bad \xff name";
    // Each number is one step past its limit. Loading 65437 would need 65437 + 99 = 65536, and
    // saving 65436 would need 65436 + 100, the same number. In the list the first item gets 101,
    // so the last of 65436 items would also get 65536.
    const std::vector<std::pair<const char*, Op>> cases = {
        {"user preset load 65437", [](auto& d, auto& cb) { d.loadUserPreset(65437, true, cb); }},
        {"user preset save 65436", [](auto& d, auto& cb) { d.saveUserPreset(65436, "x", cb); }},
        {"user preset list past 65535", [](auto& d, auto& cb) { d.setUserPresets(std::vector<UserPreset>(65436), cb); }},
        {"output port wrap", [](auto& d, auto& cb) { d.setOutputPort(UINT64_MAX, OutputPort{}, cb); }},
        {"cue name not UTF-8", [&](auto& d, auto& cb) { d.setCues({broken}, cb); }},
    };
    KaldorDevice device("10.0.0.5", 80, "");
    for (const auto& [name, op] : cases) {
        SCOPED_TRACE(name);
        ResultRecorder recorder;
        op(device, recorder.callback());
        EXPECT_TRUE(recorder.results.empty()); // never inside the call
        device.processPendingCallbacks();
        // Exactly one result, for the long list too.
        EXPECT_EQ(recorder.results, std::vector<HttpResult>{HttpResult::InternalError});
    }
    // The list with one number out of range sends nothing at all. It must be checked as a whole
    // before the first item goes out, or the gateway would be left with part of it.
    EXPECT_TRUE(wire.exchanges.empty());
}

TEST_F(KaldorDeviceTest, SwitchFormsCarryTheirOptionalFieldsOnlyWhenSet) {
    NetworkPort port;
    port.name = "Uplink & Stage";
    port.pseMaxWatt = -1;
    NetworkVlan vlan;
    vlan.dhcpGateway = "192.168.1.10";
    NetworkVlan indexed = vlan;
    indexed.index = 4;
    NetworkIgmp igmp;
    NetworkIgmp autoIgmp;
    autoIgmp.autoConfig = 1;
    KaldorDevice device("10.0.0.5", 80, "");
    const auto ignore = [](HttpResult) {};
    // The exchanges are numbered in the order of these calls: three ports take 0 to 2, then come
    // QoS at 3, the VLANs at 4 and 5 and IGMP at 6 and 7.
    device.setNetworkPorts({port, port, port}, ignore);
    device.setNetworkQoS(NetworkQoS{2}, ignore);
    device.setNetworkVlan(vlan, ignore);
    device.setNetworkVlan(indexed, ignore);
    device.setNetworkIgmp(igmp, ignore);
    device.setNetworkIgmp(autoIgmp, ignore);
    ASSERT_EQ(wire.exchanges.size(), 8u);
    // The different switch writes share one path, so the names of the fields are what sets them
    // apart.
    for (const auto& exchange : wire.exchanges)
        EXPECT_EQ(exchange.url, "http://10.0.0.5/save_network_port");
    for (std::size_t i = 0; i < 3; ++i) {
        const Form& form = wire.exchanges[i].fields;
        ASSERT_EQ(form.size(), 10u);
        EXPECT_EQ(form.front(), (std::pair<std::string, std::string>{"idx", std::to_string(i + 1)}));
        EXPECT_EQ(form.back().first, "EndFlag");
        // Searched by content and not by position. A negative wattage must keep its sign.
        EXPECT_NE(std::find(form.begin(), form.end(), std::pair<std::string, std::string>{"ptNetPseMaxWatt", "-1"}),
                  form.end());
        EXPECT_NE(std::find(form.begin(), form.end(), std::pair<std::string, std::string>{"ptNetPortName", "Uplink & Stage"}),
                  form.end());
    }
    EXPECT_EQ(wire.exchanges[3].fields, (Form{{"ptNetQosMode", "2"}, {"EndFlag", "1"}}));
    // Eleven fields without an index and twelve with one: the optional idx is the whole
    // difference, and it goes to the front.
    EXPECT_EQ(wire.exchanges[4].fields.size(), 11u);
    EXPECT_EQ(wire.exchanges[4].fields.front().first, "ptNetDhcpEndIP");
    EXPECT_EQ(wire.exchanges[5].fields.size(), 12u);
    EXPECT_EQ(wire.exchanges[5].fields.front(), (std::pair<std::string, std::string>{"idx", "4"}));
    EXPECT_EQ(wire.exchanges[6].fields.size(), 8u);
    EXPECT_EQ(wire.exchanges[6].fields.front().first, "ptNetIgmpSuppressEn");
    // One field more than the default record above, caused by setting autoConfig.
    EXPECT_EQ(wire.exchanges[7].fields.size(), 9u);

    ResultRecorder empty;
    device.setNetworkPorts({}, empty.callback());
    EXPECT_EQ(empty.results, std::vector<HttpResult>{HttpResult::Success});
}

TEST_F(KaldorDeviceTest, TransfersSendTheGatewaysPartsAndPaths) {
    KaldorDevice device("10.0.0.5", 80, "");
    // Set to show that transfers do not carry the device's id; the check after the calls expects
    // an empty one.
    device.setRequestId("pass-9");
    const std::vector<std::uint8_t> image = {1, 2, 3};
    const auto ignore = [](HttpResult) {};
    const auto progress = [](std::uint64_t, std::uint64_t) {};
    device.uploadWebInterface(image, progress, ignore);
    // This variant hands over a path, so the device passes the name of the file on and does not
    // put its bytes into the part.
    device.uploadFirmwareFile("/tmp/fw.bin", "fw.bin", progress, ignore);
    device.uploadFirmware(image, progress, ignore);
    // An empty image is still sent, with an empty data part, and is not refused by the device.
    device.uploadRecoveryImage({}, progress, ignore);
    device.uploadSettings({'{', '}'}, ignore);
    device.downloadSettings([](HttpResult, const std::vector<std::uint8_t>&) {});
    device.getUpdateTipsHtml([](HttpResult, const std::string&) {});
    // The two clock readings enclose the call. The URL ends in a time stamp in milliseconds, so it
    // has to lie between them; the division converts from microseconds.
    const std::int64_t before = NXSystemTimeInterface::current().getCurrentTimeInMicroseconds() / 1000;
    device.getUploadInfoHtml([](HttpResult, const std::string&) {});
    const std::int64_t after = NXSystemTimeInterface::current().getCurrentTimeInMicroseconds() / 1000;

    ASSERT_EQ(wire.exchanges.size(), 8u);
    for (const auto& exchange : wire.exchanges)
        EXPECT_EQ(exchange.requestId, "");
    // The file name of each upload and its path on disk, in the order of the calls. Where the call
    // gave no name, a default is expected.
    const std::vector<std::pair<std::string, std::string>> images = {
        {"web.zip", ""}, {"fw.bin", "/tmp/fw.bin"}, {"firmware.kfw", ""}, {"recovery.img", ""}};
    for (std::size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(images[i].first);
        const ScriptedExchange& upload = wire.exchanges[i];
        EXPECT_EQ(upload.method, "MULTIPART");
        EXPECT_EQ(upload.url, "http://10.0.0.5/upload.cgi");
        EXPECT_TRUE(upload.progress);
        ASSERT_EQ(upload.parts.size(), 2u);
        EXPECT_EQ(upload.parts[0].name, "webUpgradeFile");
        EXPECT_EQ(upload.parts[0].filename, images[i].first);
        EXPECT_EQ(upload.parts[0].contentType, "application/octet-stream");
        EXPECT_EQ(upload.parts[0].filePath, images[i].second);
        // Data is expected where there is no path. The fourth upload is the exception, as it has
        // neither a path nor any bytes.
        EXPECT_EQ(upload.parts[0].data,
                  images[i].second.empty() && i != 3 ? image : std::vector<std::uint8_t>{});
        // The second part is a plain text field without a file name. It has to follow the image
        // with this exact text in each of the four uploads.
        EXPECT_EQ(upload.parts[1].name, "uploadfile");
        EXPECT_EQ(upload.parts[1].filename, "");
        EXPECT_EQ(upload.parts[1].contentType, "text/plain");
        EXPECT_EQ(std::string(upload.parts[1].data.begin(), upload.parts[1].data.end()), "Start Upgrade");
    }
    // Settings take the other route: a single file under its own field name, without the
    // additional text part.
    EXPECT_EQ(wire.exchanges[4].method, "FILE");
    EXPECT_EQ(wire.exchanges[4].url, "http://10.0.0.5/upload.cgi");
    ASSERT_EQ(wire.exchanges[4].parts.size(), 1u);
    EXPECT_EQ(wire.exchanges[4].parts[0].name, "LoadSettingsPath");
    EXPECT_EQ(wire.exchanges[4].parts[0].filename, "settings.json");
    EXPECT_EQ(wire.exchanges[5].method, "DOWNLOAD");
    EXPECT_EQ(wire.exchanges[5].url, "http://10.0.0.5/Save_All_Settings");
    EXPECT_FALSE(wire.exchanges[5].progress);
    EXPECT_EQ(wire.exchanges[6].url, "http://10.0.0.5/updatetips.html");
    const std::string prefix = "http://10.0.0.5/upload_info";
    const std::string& info = wire.exchanges[7].url;
    ASSERT_EQ(info.rfind(prefix, 0), 0u);
    const std::string digits = info.substr(prefix.size());
    ASSERT_FALSE(digits.empty());
    // Checked before the conversion, because stoll() would stop silently at the first character
    // that is not a digit.
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
    const std::int64_t stamp = std::stoll(digits);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);

    // Without a client the transfers answer inside the call, with empty bodies.
    setHttpClientFactory(&makeNoClient);
    KaldorDevice none("10.0.0.5", 80, "");
    int calls = 0;
    none.downloadSettings([&](HttpResult r, const std::vector<std::uint8_t>& bytes) {
        EXPECT_EQ(r, HttpResult::InternalError);
        EXPECT_TRUE(bytes.empty());
        ++calls;
    });
    none.uploadFirmwareFile("/tmp/fw.bin", "fw.bin", [&](std::uint64_t, std::uint64_t) { ++calls; },
                            [&](HttpResult r) { calls += r == HttpResult::InternalError ? 1 : 100; });
    EXPECT_EQ(calls, 2);
}

TEST_F(KaldorDeviceWireTest, DestroyingADeviceMidUploadReturnsAtOnceWithoutCallbacks) {
    TestHttpServer server(silent());
    // Atomic, so that a callback made from another thread, which would be a fault here, is still
    // counted without a data race.
    std::atomic<int> callbacks{0};
    auto device = std::make_unique<KaldorDevice>("127.0.0.1", server.port(), "");
    device->uploadFirmware(std::vector<std::uint8_t>(4 * 1024 * 1024, 0x5A), "fw.bin",
                           [&](std::uint64_t, std::uint64_t) { ++callbacks; }, [&](HttpResult) { ++callbacks; });
    // Waits for the connection, so that the device is destroyed during an exchange and not before
    // the client has started on it.
    ASSERT_TRUE(korvtest::eventually([&] { return server.connectionCount() >= 1; }));
    const auto start = std::chrono::steady_clock::now();
    // Destroys the device without a drain. The callbacks capture a local by reference, so calling
    // them after this point could reach a variable that no longer exists.
    device.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, korvtest::kAtOnce) << "the upload is abandoned, not waited for";
    EXPECT_EQ(callbacks.load(), 0);
}

// --- every write against the recording gateway, read back by Python's form and multipart parsers

namespace {

const std::string kDeviceFixtures = std::string(KORV_SOURCE_DIR) + "/tests/kaldor/fixtures";
// Holds one recorded request per line, in the order of goldenWrites(). Inserting or moving a write
// shifts the lines after it.
const std::string kDeviceFormsGolden = kDeviceFixtures + "/device-forms.golden.jsonl";

// Each write of the device, in the order of the golden file.
std::vector<std::function<void(const KaldorDevice&, const KaldorDevice::ResultCallback&)>> goldenWrites() {
    using Cb = KaldorDevice::ResultCallback;
    DeviceSettings tq10;
    tq10.deviceType = "KALDOR TQ10";
    tq10.deviceName = "Stage & Left=1+2% \xc3\xa9";
    tq10.pinNumber = 4321;
    // Same values but another device type, so the PIN is set and must still be absent from the
    // recorded form.
    DeviceSettings other = tq10;
    other.deviceType = "KALDOR TK8";
    DmxPort port;
    port.label = "Port A";
    Cue cue;
    cue.index = 4;
    cue.name = "Intro & Outro";
    EmergencyCue emergency;
    emergency.cueNumber = -1;
    KaldorPreset plain;
    plain.name = "Factory";
    KaldorPreset withMode = plain;
    withMode.addressMode = "static";
    UserPreset userA;
    userA.name = "A+B";
    RemoteInput value;
    value.sourceAddress = 12;
    RemoteInput level = value;
    level.index = 3;
    level.usesSendLevel = true;
    NetworkPort netPort;
    netPort.name = "Uplink %";
    netPort.pseMaxWatt = -1;
    NetworkVlan vlan;
    vlan.dhcpStartIp = "192.168.1.10";
    NetworkVlan indexed = vlan;
    indexed.index = 2;
    NetworkIgmp igmp;
    NetworkIgmp autoIgmp;
    autoIgmp.autoConfig = 1;
    // The lambdas capture by value because the records above are locals and are gone when the list
    // is returned.
    return {
        [=](auto& d, const Cb& cb) { d.setSettings(tq10, cb); },
        [=](auto& d, const Cb& cb) { d.setSettings(other, cb); },
        [](auto& d, const Cb& cb) { d.setIpConfig(IpConfig{"192.168.1.10", "255.255.255.0", "", false}, cb); },
        [](auto& d, const Cb& cb) { d.setIpConfig(IpConfig{"1.2.3.4.", "300.1.1.1", "10.0.0.1", true}, cb); },
        [](auto& d, const Cb& cb) { d.setIdentify(true, cb, "golden"); },
        [](auto& d, const Cb& cb) { d.reboot(cb); },
        [](auto& d, const Cb& cb) { d.factoryReset(cb); },
        [=](auto& d, const Cb& cb) { d.setDmxPort(0, port, cb); },
        [](auto& d, const Cb& cb) { d.setDmxInput(1, DmxInput{}, cb); },
        [](auto& d, const Cb& cb) { d.setDmxMerge(DmxMerge{}, cb); },
        [](auto& d, const Cb& cb) { d.setOutputSource(OutputSource{1, 2}, cb); },
        [](auto& d, const Cb& cb) { d.setOutputPort(7, OutputPort{}, cb); },
        [](auto& d, const Cb& cb) { d.runCue(3, true, cb); },
        [](auto& d, const Cb& cb) { d.saveCueSettings(false, 10, 100, cb); },
        [](auto& d, const Cb& cb) { d.saveCueNumber(5, cb); },
        [=](auto& d, const Cb& cb) { d.editCue(cue, cb); },
        [](auto& d, const Cb& cb) { d.setCues({}, cb); },
        [=](auto& d, const Cb& cb) { d.setCues({cue}, cb); },
        [=](auto& d, const Cb& cb) { d.setEmergencyCue(emergency, cb); },
        [](auto& d, const Cb& cb) { d.testEmergencyCue(cb); },
        [](auto& d, const Cb& cb) { d.loadUserPreset(1, true, cb); },
        [](auto& d, const Cb& cb) { d.saveUserPreset(1, "Stage", cb); },
        [](auto& d, const Cb& cb) { d.loadFactoryPreset(0, 5, cb); },
        [](auto& d, const Cb& cb) { d.loadFactoryPresetTQ10(3, 1, 2, cb); },
        [](auto& d, const Cb& cb) { d.loadFactoryPresetTZ12Preset16(15, 1, 2, 3, cb); },
        [=](auto& d, const Cb& cb) { d.setPresets({plain}, cb); },
        [=](auto& d, const Cb& cb) { d.setPresets({withMode}, cb); },
        [=](auto& d, const Cb& cb) { d.setRemoteInputs({value}, cb); },
        [=](auto& d, const Cb& cb) { d.setRemoteInputs({level}, cb); },
        [](auto& d, const Cb& cb) { d.setRemoteInputSettings(RemoteInputSettings{2}, cb); },
        [=](auto& d, const Cb& cb) { d.setNetworkQoS(NetworkQoS{1}, cb); },
        [=](auto& d, const Cb& cb) { d.setNetworkVlan(vlan, cb); },
        [=](auto& d, const Cb& cb) { d.setNetworkVlan(indexed, cb); },
        [=](auto& d, const Cb& cb) { d.setNetworkIgmp(igmp, cb); },
        [=](auto& d, const Cb& cb) { d.setNetworkIgmp(autoIgmp, cb); },
        [](auto& d, const Cb& cb) { d.uploadWebInterface({'w', 'e', 'b'}, nullptr, cb); },
        [](auto& d, const Cb& cb) { d.uploadSettings({'{', '}'}, cb); },
        // List writes last and one item each, so that the log's order does not depend on the workers.
        [=](auto& d, const Cb& cb) { d.setUserPresets({userA}, cb); },
        [=](auto& d, const Cb& cb) { d.setNetworkPorts({netPort}, cb); },
        [=](auto& d, const Cb& cb) { d.setDmxPorts({port}, cb); },
    };
}

} // namespace

TEST_F(KaldorDeviceWireTest, EveryWriteReachesTheRecorderAsTheGoldenFileSays) {
    TempDir dir;
    GatewayRecorder recorder(dir.path(), kDeviceFixtures);
    const std::uint16_t port = recorder.waitForPort();
    // Without a port there is nothing to talk to, so the test stops here and shows the recorder's
    // own output as the reason.
    ASSERT_NE(port, 0) << readFile(dir.file("recorder.out"));
    KaldorDevice device("127.0.0.1", port, "");
    for (const auto& write : goldenWrites()) {
        std::optional<HttpResult> result;
        write(device, [&](HttpResult r) { result = r; });
        // Each write is completed before the next one starts. The recorder's log therefore follows
        // the order of the list, and comparing by line number makes sense.
        ASSERT_TRUE(drainDevice(device, [&] { return result.has_value(); }));
        EXPECT_EQ(*result, HttpResult::Success);
    }
    const std::vector<std::string> lines = recorder.lines();
    // If this variable is set, even to an empty value, the recorded lines replace the golden file
    // before it is read. The comparison below then holds the run against itself, so changes have
    // to be judged by looking at the file.
    if (std::getenv("KORV_UPDATE_GOLDEN")) {
        std::string text;
        for (const auto& line : lines)
            text += line + "\n";
        writeFile(kDeviceFormsGolden, text);
    }
    std::vector<std::string> golden;
    {
        std::istringstream in(readFile(kDeviceFormsGolden));
        for (std::string line; std::getline(in, line);)
            golden.push_back(line);
    }
    // Stops on a different count, since the loop indexes both lists with the same number.
    ASSERT_EQ(lines.size(), golden.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], golden[i]) << "request " << i;
}

TEST_F(KaldorDeviceWireTest, FixturesReadToTheParsersRecordsUnderABasePath) {
    TempDir dir;
    GatewayRecorder recorder(dir.path(), kDeviceFixtures, "/web-api");
    const std::uint16_t port = recorder.waitForPort();
    ASSERT_NE(port, 0) << readFile(dir.file("recorder.out"));
    // The recorder and the device are given the same base path, so a read that left it out of its
    // URL would not match.
    KaldorDevice device("127.0.0.1", port, "/web-api");
    std::optional<HttpResult> settingsResult, portsResult, cuesResult;
    DeviceSettings settings;
    std::vector<DmxPort> ports;
    std::vector<Cue> cues;
    device.getSettings([&](HttpResult r, const DeviceSettings& v) { settingsResult = r; settings = v; });
    device.getDmxPorts([&](HttpResult r, const std::vector<DmxPort>& v) { portsResult = r; ports = v; });
    device.getCues([&](HttpResult r, const std::vector<Cue>& v) { cuesResult = r; cues = v; });
    // Three reads are under way together and may finish in any order, so the wait covers all
    // three. The port read takes two exchanges, configuration first and statuses second.
    ASSERT_TRUE(drainDevice(device, [&] { return settingsResult && portsResult && cuesResult; }));
    EXPECT_EQ(*settingsResult, HttpResult::Success);
    EXPECT_EQ(*portsResult, HttpResult::Success);
    EXPECT_EQ(*cuesResult, HttpResult::Success);
    // The expected values come from running the parser on the fixture itself. This shows that
    // transport and device pass the records on unchanged; it does not test whether the parser
    // reads them correctly.
    const auto expectedSettings = KaldorJsonParser::parseSettings(readFile(kDeviceFixtures + "/Setting.json"));
    ASSERT_TRUE(expectedSettings);
    EXPECT_EQ(settings.deviceName, expectedSettings->deviceName);
    EXPECT_EQ(settings.deviceType, expectedSettings->deviceType);
    EXPECT_EQ(settings.pinNumber, expectedSettings->pinNumber);
    EXPECT_EQ(settings.signalLossFadeTime, expectedSettings->signalLossFadeTime);
    const auto expectedPorts = KaldorJsonParser::parseDmxPorts(readFile(kDeviceFixtures + "/DMXPorts.json"));
    const auto statuses = KaldorJsonParser::parseDmxPortStatus(readFile(kDeviceFixtures + "/DMXPortsGet.json"));
    ASSERT_TRUE(expectedPorts && statuses);
    ASSERT_EQ(ports.size(), expectedPorts->size());
    for (std::size_t i = 0; i < ports.size(); ++i) {
        EXPECT_EQ(ports[i].label, (*expectedPorts)[i].label);
        // Ports beyond the end of the status list are expected to keep a default status, the same
        // rule as for the scripted replies.
        const DmxPortStatus want = i < statuses->size() ? (*statuses)[i] : DmxPortStatus{};
        EXPECT_EQ(ports[i].status.portStatus, want.portStatus) << i;
        EXPECT_EQ(ports[i].status.deviceCount, want.deviceCount) << i;
    }
    const auto expectedCues = KaldorJsonParser::parseCues(readFile(kDeviceFixtures + "/Cues.json"));
    ASSERT_TRUE(expectedCues);
    ASSERT_EQ(cues.size(), expectedCues->size());
    for (std::size_t i = 0; i < cues.size(); ++i) {
        EXPECT_EQ(cues[i].index, (*expectedCues)[i].index);
        EXPECT_EQ(cues[i].name, (*expectedCues)[i].name);
    }
}
