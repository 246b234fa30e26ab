/*
 * Checks the RDM parameter handlers from both ends of the link without hardware. On the device
 * side a request is encoded and answered, and the ACK, the NACK reason or the changed local record
 * is inspected; on the server side hand-built responses are fed in, and the resulting remote
 * record and the log are inspected. The stacks built by a test bring their own store, while the
 * handler objects are shared, so parameter values have to live in the store. Payloads are mostly
 * spelled out as raw bytes, high byte first, so a change in the encoding shows even where encoder
 * and decoder agree. Where a list comes in several parts, the stack's clock is advanced by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "foundation/CapturedLog.h"
#include "rdm/RdmDeviceDescriptionHandlers.h"
#include "rdm/RdmDmxSetupHandlers.h"
#include "rdm/RdmFileTransferHandlers.h"
#include "rdm/RdmHandlerTable.h"
#include "rdm/RdmNetworkInterfaceHandlers.h"
#include "rdm/RdmSensorHandlers.h"
#include "RdmTestSupport.h"

using namespace rdm_test;
using rdm::RDMCommandClass;
using rdm::RDMParameterID;
using rdm::ResponseNACKReasonCode;

namespace {

// Matches by substring, so a line's prefix does not matter, and a line counts once however often
// it contains the needle. Tests compare the result with exactly 1, which catches a message logged
// twice as well as one that is missing.
size_t countLogged(const CapturedLog& log, const std::string& needle) {
    const auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(needle) != std::string::npos; });
}

// A simulated device answering requests.
struct Device : Stack {
    // The checksum is verified just for answered requests, since an unanswered one leaves no frame
    // to check. A bad checksum marks the test as failed but the reply is still returned, so the
    // caller's own checks run too. Taking ints lets callers mix numbers and character literals
    // without casts.
    ReplyBuffer ask(RDMCommandClass commandClass, uint16_t pid, std::initializer_list<int> data = {}) {
        ReplyBuffer reply;
        const Frame payload = bytes(data);
        answer(makeRequest(commandClass, pid, payload), reply);
        EXPECT_TRUE(!reply.response.answered || reply.checksumValid());
        return reply;
    }
    // Hands out the live record, so a test can set up state or read results without going through
    // a handler.
    RdmDevice& local() { return store.getLocalDevice(); }
};

// The server side receiving responses from kDeviceUid.
struct Server : Stack {
    // Takes the controller's UID because that is the destination the device's response frames
    // carry.
    Server() : Stack(kControllerUid) {}
    // The reply buffer is dropped: a received response is judged by what it leaves in the store
    // and the log.
    void receive(const Frame& frame) {
        ReplyBuffer reply;
        manager.receivedMessage(frame, reply.response, RdmTransport::ArtNet);
    }
    void get(uint16_t pid, std::initializer_list<int> data) { receive(makeGetResponse(pid, bytes(data))); }
    void get(uint16_t pid, const Frame& data) { receive(makeGetResponse(pid, data)); }
    // Looks the record up anew on each call and yields null until something has created it, which
    // is why tests assert on it before the first dereference.
    RdmDevice* remote() { return store.getRemoteDevice(kDeviceUid); }
};

// No terminator is added: on the wire the length of a text follows from the parameter data length.
Frame textBytes(const std::string& text) { return Frame(text.begin(), text.end()); }

}  // namespace

// --- Framework

TEST(RdmHandlerFramework, StructHandlerGetAndSet) {
    Device device;
    device.local().identify = 1;
    auto reply = device.ask(GET, 0x1000);
    ASSERT_TRUE(reply.isAck());
    // 24 bytes of header plus one byte of data; the two checksum bytes are not part of the message
    // length.
    EXPECT_EQ(reply.reply().messageLength, 25);
    EXPECT_EQ(reply.data().size(), 1u);
    EXPECT_EQ(reply.data()[0], 1);

    // A fixed-size parameter takes no data on GET, so even one stray byte is refused.
    EXPECT_TRUE(device.ask(GET, 0x1000, {0}).isNack(ResponseNACKReasonCode::DATA_OUT_OF_RANGE));
    EXPECT_TRUE(device.ask(SET, 0x0081, {'x'}).isNack(ResponseNACKReasonCode::UNSUPPORTED_COMMAND_CLASS));

    // 0x012C is 1 * 256 + 44 = 300, which also proves the byte order.
    reply = device.ask(SET, 0x00F0, {0x01, 0x2C});
    EXPECT_TRUE(reply.isAck());
    EXPECT_EQ(reply.reply().parameterDataLength, 0);
    // 0x31 is the SET response class, one above the SET request class 0x30.
    EXPECT_EQ(reply.reply().commandClass, 0x31);
    EXPECT_EQ(device.local().dmxStartAddress, 300);
    // Three bytes and one byte are both refused, as the length must match the 16-bit field
    // exactly. The 300 read back afterwards shows that a refused SET writes nothing.
    EXPECT_TRUE(device.ask(SET, 0x00F0, {0, 1, 2}).isNack(ResponseNACKReasonCode::DATA_OUT_OF_RANGE));
    EXPECT_TRUE(device.ask(SET, 0x00F0, {7}).isNack(ResponseNACKReasonCode::DATA_OUT_OF_RANGE));
    EXPECT_EQ(device.local().dmxStartAddress, 300);
    // Both ends of the 16-bit range are stored as sent; the handler checks the length here, not
    // the value.
    EXPECT_TRUE(device.ask(SET, 0x00F0, {0, 0}).isAck());
    EXPECT_EQ(device.local().dmxStartAddress, 0);
    EXPECT_TRUE(device.ask(SET, 0x00F0, {0xFF, 0xFF}).isAck());
    EXPECT_EQ(device.local().dmxStartAddress, 0xFFFF);

    // Discovery requests are not served by any handler of the table.
    EXPECT_TRUE(device.ask(RDMCommandClass::DISCOVERY_COMMAND, 0x1000)
                    .isNack(ResponseNACKReasonCode::UNSUPPORTED_COMMAND_CLASS));
}

TEST(RdmHandlerFramework, LabelSetGetAndCommandClassesOutsideE120) {
    CapturedLog log;
    Device device;
    // Length 0 is valid for a label and clears it.
    EXPECT_TRUE(device.ask(SET, 0x0082, {}).isAck());
    EXPECT_EQ(text(device.local().deviceLabel), "");
    // One character over the limit of 32. The request is refused as a whole instead of being cut
    // to fit.
    const Frame longLabel(33, 'z');
    ReplyBuffer refused;
    device.answer(makeRequest(SET, 0x0082, longLabel), refused);
    EXPECT_TRUE(refused.isNack(ResponseNACKReasonCode::DATA_OUT_OF_RANGE));
    EXPECT_TRUE(device.ask(SET, 0x0082, {'a', 'b', 'c'}).isAck());
    // The answer carries the three characters of the text, not the full width of the label field.
    auto reply = device.ask(GET, 0x0082);
    EXPECT_EQ(reply.reply().parameterDataLength, 3);
    // A label that fills all 32 places has to be sent whole, with no character lost to a
    // terminator.
    device.local().deviceLabel = makeRdmLabel(std::string(32, 'q'));
    EXPECT_EQ(device.ask(GET, 0x0082).reply().parameterDataLength, 32);

    // Command class 0x40 reaches handle(), which only logs.
    ReplyBuffer odd;
    Frame frame = makeRequest(GET, 0x0082);
    // Offset 20 is the command class in an RDM frame. The checksum covers this byte, so it has to
    // be computed again after the change. 0x40 is the 64 that appears in the log line.
    frame[20] = 0x40;
    RdmPacketMembers::over(frame.data())->appendChecksum();
    EXPECT_FALSE(device.answer(frame, odd));
    EXPECT_EQ(countLogged(log, "Unimplemented RDM command class 64"), 1u);
}

TEST(RdmHandlerFramework, FunctionFieldResponsesAndTheFieldCallback) {
    CapturedLog log;
    Server server;
    std::vector<std::pair<RDMParameterID, size_t>> calls;
    // Installed before the remote record exists, so the first response already has to report. The
    // callback keeps the PID and the data length, which is enough to tell a four-byte value from
    // an empty one.
    server.store.setRdmFieldResponseCallback([&](const RdmUid&, RDMParameterID pid, const void*, size_t length) {
        calls.emplace_back(pid, length);
    });
    // The bytes 00 00 01 00 read as 256.
    server.get(0x0401, {0, 0, 1, 0});
    ASSERT_NE(server.remote(), nullptr);
    EXPECT_EQ(server.remote()->lampHours, 256u);
    server.get(0x0401, {0, 0, 1, 0});  // unchanged: no call
    server.get(0x0401, {});            // PDL 0 stores 0
    EXPECT_EQ(server.remote()->lampHours, 0u);
    server.get(0x0401, {0, 0, 0, 9});
    server.get(0x0401, {0, 0});  // short: kept, logged
    EXPECT_EQ(server.remote()->lampHours, 9u);
    EXPECT_EQ(countLogged(log, "LAMP_HOURS response too short from 1234:ab (PDL 2)"), 1u);
    // Five responses lead to three calls: 256, then the empty one that changes 256 to 0, then 9.
    // The repeated 256 changed nothing and the two-byte response was not stored, so neither
    // reports.
    const std::vector<std::pair<RDMParameterID, size_t>> expected = {
        {RDMParameterID::LAMP_HOURS, 4}, {RDMParameterID::LAMP_HOURS, 0}, {RDMParameterID::LAMP_HOURS, 4}};
    EXPECT_EQ(calls, expected);

    calls.clear();
    server.get(0x0082, textBytes("Hello"));
    EXPECT_EQ(server.remote()->deviceLabel, makeRdmLabel("Hello"));
    // The same text again is no change, so the count stays at one.
    server.get(0x0082, textBytes("Hello"));
    EXPECT_EQ(calls.size(), 1u);
    // A record created after the callback was installed reports as well; the local record never does.
    server.receive(makeGetResponse(0x0082, textBytes("B"), RdmUid(3, 3)));
    EXPECT_EQ(calls.size(), 2u);

    server.get(0x0090, {0x03});  // lowest bit
    EXPECT_TRUE(server.remote()->factoryDefaults);
    // 0x02 is not zero, yet its lowest bit is clear, so the flag turns false.
    server.get(0x0090, {0x02});
    EXPECT_FALSE(server.remote()->factoryDefaults);
    server.get(0x1000, {5});
    EXPECT_EQ(server.remote()->identify, 5);
    server.get(0x1000, {});
    EXPECT_EQ(server.remote()->identify, 0);
}

// Handlers are shared by all stores, so one that kept a request's value in itself would mix up the
// two devices. Each thread writes an address to its own device and reads it straight back. The
// values run from 0 to 1999 and from 30000 to 31999, so a value from the other device can't pass
// as the right one.
TEST(RdmHandlerFramework, TwoStoresOnTwoThreadsShareTheHandlers) {
    Device a;
    Device b;
    // Reports failure through its return value, which the main thread checks once both threads are
    // done. The mask keeps the value within the 16 bits that the two payload bytes can carry.
    auto run = [](Device& device, int base) {
        for (int i = 0; i < 2000; ++i) {
            const int value = (base + i) & 0xFFFF;
            ReplyBuffer set;
            device.answer(makeRequest(SET, 0x00F0, bytes({value >> 8, value & 0xFF})), set);
            ReplyBuffer get;
            device.answer(makeRequest(GET, 0x00F0), get);
            if (rdm::readU16(get.reply().parameterData) != value)
                return false;
        }
        return true;
    };
    bool okA = false;
    bool okB = false;
    std::thread ta([&] { okA = run(a, 0); });
    std::thread tb([&] { okB = run(b, 30000); });
    // The results may be read only after the joins; before that the threads could still be writing
    // them.
    ta.join();
    tb.join();
    EXPECT_TRUE(okA);
    EXPECT_TRUE(okB);
}

// --- Device description

TEST(RdmDeviceDescription, DeviceInfo) {
    Device device;
    RdmDevice& local = device.local();
    // Nearly every field gets a value of its own, so two swapped fields would show up in the
    // encoded bytes.
    local.rdmProtocolVersion = {0x01, 0x00};
    local.deviceModelId = 0x0102;
    local.productCategory = 0x0509;
    local.softwareVersionId = 0x01020304;
    local.dmxFootprint = 12;
    local.currentPersonality = 2;
    local.personalityCount = 3;
    local.dmxStartAddress = 100;
    local.subDeviceCount = 0;
    local.sensorCount = 4;
    auto reply = device.ask(GET, 0x0060);
    ASSERT_TRUE(reply.isAck());
    // The order is protocol version (2 bytes), model (2), category (2), software version (4),
    // footprint (2), current personality and count (1 each), start address (2), sub-device count
    // (2) and sensor count (1), which makes 19 bytes.
    const Frame expected = bytes({0x01, 0x00, 0x01, 0x02, 0x05, 0x09, 0x01, 0x02, 0x03, 0x04, 0x00, 12, 2, 3, 0x00,
                                  100, 0x00, 0x00, 4});
    EXPECT_EQ(Frame(reply.data().begin(), reply.data().end()), expected);
    EXPECT_TRUE(device.ask(GET, 0x0060, {1}).isNack(ResponseNACKReasonCode::DATA_OUT_OF_RANGE));
    EXPECT_TRUE(device.ask(SET, 0x0060, {}).isNack(ResponseNACKReasonCode::UNSUPPORTED_COMMAND_CLASS));

    CapturedLog log;
    Server server;
    // The bytes the device just produced become the server's input, so encoding and decoding are
    // checked against each other as well as against the literal.
    server.get(0x0060, expected);
    ASSERT_NE(server.remote(), nullptr);
    EXPECT_EQ(DeviceInfoData::fromDevice(*server.remote()), DeviceInfoData::fromDevice(local));
    EXPECT_EQ(server.remote()->rdmProtocolVersion, (std::array<uint8_t, 2>{1, 0}));
    // Shorter than 19 bytes: kept, logged.
    server.get(0x0060, Frame(expected.begin(), expected.begin() + 18));
    EXPECT_EQ(server.remote()->dmxStartAddress, 100);
    EXPECT_EQ(countLogged(log, "DEVICE_INFO response too short from 1234:ab (PDL 18)"), 1u);
}

TEST(RdmDeviceDescription, ListsAnswerDefaultsAndAreCut) {
    Device device;
    // An empty local list is not sent as empty: languages fall back to "en", and product details
    // to a single id of 0.
    auto reply = device.ask(GET, 0x00A0);
    EXPECT_EQ(Frame(reply.data().begin(), reply.data().end()), bytes({'e', 'n'}));
    reply = device.ask(GET, 0x0070);
    EXPECT_EQ(Frame(reply.data().begin(), reply.data().end()), bytes({0, 0}));
    // List handlers refuse unexpected request data with FORMAT_ERROR, where the fixed-size
    // handlers above answer DATA_OUT_OF_RANGE.
    EXPECT_TRUE(device.ask(GET, 0x00A0, {1}).isNack(ResponseNACKReasonCode::FORMAT_ERROR));
    EXPECT_TRUE(device.ask(GET, 0x0070, {1}).isNack(ResponseNACKReasonCode::FORMAT_ERROR));
    EXPECT_TRUE(device.ask(GET, 0x0050, {1}).isNack(ResponseNACKReasonCode::FORMAT_ERROR));
    EXPECT_TRUE(device.ask(SET, 0x00A0, {}).isNack(ResponseNACKReasonCode::UNSUPPORTED_COMMAND_CLASS));

    // Longer local lists are cut to the 115 entries that fit one response.
    device.local().languageCapabilities.assign(120, RdmLanguageCode{'d', 'e'});
    device.local().productDetailIds.assign(120, 0x0101);
    // 115 entries of 2 bytes are 230; the response could hold 231, but the last byte can't take
    // half an entry.
    EXPECT_EQ(device.ask(GET, 0x00A0).reply().parameterDataLength, 230);
    EXPECT_EQ(device.ask(GET, 0x0070).reply().parameterDataLength, 230);
    std::vector<RDMParameterID> many;
    for (uint16_t i = 0; i < 120; ++i)
        many.push_back(static_cast<RDMParameterID>(0x8000 + i));
    device.store.setAllSupportedPids(many);
    reply = device.ask(GET, 0x0050);
    EXPECT_EQ(reply.reply().parameterDataLength, 230);
    // Offset 228 holds the last entry sent, index 114, so the cut drops the end of the list and
    // keeps its order.
    EXPECT_EQ(rdm::readU16(reply.data().data() + 228), 0x8000 + 114);
    // The PID list has no default entry: when empty it is answered with no data, unlike languages
    // and product details.
    device.store.setAllSupportedPids({});
    EXPECT_EQ(device.ask(GET, 0x0050).reply().parameterDataLength, 0);
}

TEST(RdmDeviceDescription, ListResponses) {
    CapturedLog log;
    Server server;
    server.get(0x00A0, {'e', 'n', 'd', 'e'});
    ASSERT_NE(server.remote(), nullptr);
    EXPECT_EQ(server.remote()->languageCapabilities.size(), 2u);
    // Three bytes are one and a half entries. The whole response is dropped, so the two languages
    // stored before remain.
    server.get(0x00A0, {'e', 'n', 'd'});
    EXPECT_EQ(server.remote()->languageCapabilities.size(), 2u);
    EXPECT_EQ(countLogged(log, "Invalid LANGUAGE_CAPABILITIES response length: 3"), 1u);
    // An empty language list is a valid answer and replaces the stored one.
    server.get(0x00A0, {});
    EXPECT_TRUE(server.remote()->languageCapabilities.empty());

    server.get(0x0070, {0x01, 0x02, 0x03, 0x04});
    EXPECT_EQ(server.remote()->productDetailIds, (std::vector<uint16_t>{0x0102, 0x0304}));
    // An empty product detail list clears the stored ids too, but its length is also logged as out
    // of bounds.
    server.get(0x0070, {});
    EXPECT_TRUE(server.remote()->productDetailIds.empty());
    EXPECT_EQ(countLogged(log, "Invalid PRODUCT_DETAIL_ID_LIST response length: 0 (must be between 2 and 230)"), 1u);

    server.get(0x0050, {0x00, 0x82, 0x00, 0xF0});
    EXPECT_EQ(server.remote()->supportedParameters,
              (std::vector{RDMParameterID::DEVICE_LABEL, RDMParameterID::DMX_START_ADDRESS}));
    // The handler itself creates no record for a refused list (the dispatch marks the source seen).
    const Frame tooLong = makeGetResponse(0x0050, Frame(231, 0), RdmUid(4, 4));
    // The handler is called directly, past the message manager, to see its own effect on the
    // store. A UID not used so far is needed, as kDeviceUid already has a record.
    ReplyBuffer unused;
    findRdmHandler(0x0050)->handle(RdmPacketMembers::over(tooLong.data()), server.store, unused.response);
    EXPECT_EQ(server.store.getRemoteDevice(RdmUid(4, 4)), nullptr);
    EXPECT_EQ(countLogged(log, "Invalid SUPPORTED_PARAMETERS response length: 231"), 1u);
}

// A list answered in ACK_OVERFLOW parts is stored whole when its final ACK arrives, or not at all: 150
// supported PIDs in two parts (115 + 35); refused halfway, or its rest coming after the gap (a part was
// lost), the list stays as it was.
TEST(RdmDeviceDescription, ListsInPartsAreStoredWholeOrNotAtAll) {
    using namespace std::chrono_literals;
    constexpr uint8_t kAck = 0, kNack = 2, kOverflow = 3;
    std::vector<RDMParameterID> all;
    Frame first, rest;
    for (uint16_t i = 0; i < 150; ++i) {
        all.push_back(static_cast<RDMParameterID>(0x8000 + i));
        // The reference picks the frame that takes this PID: entries 0 to 114 fill the first part
        // with 230 bytes, and 115 to 149 give the rest 70 bytes.
        Frame& part = i < 115 ? first : rest;
        part.push_back(uint8_t((0x8000 + i) >> 8));
        part.push_back(uint8_t(0x8000 + i));
    }
    const std::vector<RDMParameterID> before{RDMParameterID::DEVICE_LABEL};
    // One frame to deliver: its response type, its payload and how far the clock moves before it
    // is sent. The payload is a pointer, so the frames it refers to have to outlive the steps.
    struct Step {
        uint8_t type;
        const Frame* data;
        std::chrono::seconds after = 0s;
    };
    const Frame nackData = bytes({0x00, 0x00});
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<RDMParameterID> expected;
    };
    // The expected list tells the outcomes apart. A late rest must not be stored as a list of 35.
    // In the last case the second ACK_OVERFLOW comes after the gap and starts afresh; had the
    // abandoned part been kept, the list would hold 115 + 115 + 35 = 265 entries instead of 150.
    const Case cases[] = {
        {"two parts", {{kOverflow, &first}, {kAck, &rest}}, all},
        {"a refusal after the first part", {{kOverflow, &first}, {kNack, &nackData}}, before},
        {"the rest after the gap", {{kOverflow, &first}, {kAck, &rest, 6s}}, before},
        {"an abandoned list, then two parts", {{kOverflow, &first}, {kOverflow, &first, 6s}, {kAck, &rest}}, all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server;
        // Gives the record a known list of one entry, so that a kept list can be told from a
        // cleared one.
        server.get(0x0050, {0x00, 0x82});
        ASSERT_EQ(server.remote()->supportedParameters, before);
        for (const Step& step : c.steps) {
            server.time.advance(step.after);
            server.receive(makeFrame(kDeviceUid, kControllerUid, rdm::RDMCommandClass::GET_COMMAND_RESPONSE, 0x0050,
                                     *step.data, step.type));
            // Comparing addresses finds the last step, which works because the loop variable is a
            // reference into the same vector. After every earlier step the old list still has to
            // be in place.
            if (&step != &c.steps.back()) {
                EXPECT_EQ(server.remote()->supportedParameters, before) << "not before the end";
            }
        }
        EXPECT_EQ(server.remote()->supportedParameters, c.expected);
        // Whether the list was completed, refused or came too late, no half-built list may stay
        // behind in the dispatcher.
        EXPECT_EQ(server.manager.getDispatcher().assemblyCount(), 0u);
    }
}

// Every list the poller and the device views read whose answer can pass one response's 231 bytes:
// answered in ACK_OVERFLOW parts it is stored whole with the final ACK; parts that never finish keep
// the earlier value, and a later dispatch says so.
TEST(RdmListsInParts, EveryLongListIsJoinedOrKeptAndReported) {
    using namespace std::chrono_literals;
    constexpr uint8_t kAck = 0, kOverflow = 3;
    using Dump = std::vector<uint64_t>;
    // One long list and the way to check it. Reading a record as plain numbers lets one loop
    // compare lists whose element types differ.
    struct Case {
        const char* name;
        uint16_t pid;
        Frame whole;
        size_t firstPart;                       // bytes of the ACK_OVERFLOW part; the ACK carries the rest
        std::function<void(RdmDevice&)> prepare;  // the record's earlier value
        std::function<Dump(const RdmDevice&)> read;
        size_t expectedEntries;
    };
    // Appends a 16-bit value high byte first, the order in which RDM sends it.
    auto u16 = [](Frame& f, uint16_t v) { f.push_back(uint8_t(v >> 8)), f.push_back(uint8_t(v)); };
    Frame pids, languages, details, slotInfo, defaults, interfaces;
    for (uint16_t i = 0; i < 150; ++i) {
        u16(pids, uint16_t(0x8000 + i));
        // The pair of letters differs for each i: 27 gives "bb" and 149 gives "tf". A lost or
        // swapped entry would therefore be seen.
        languages.push_back(uint8_t('a' + i % 26)), languages.push_back(uint8_t('a' + i / 26));
        u16(details, uint16_t(0x0100 + i));
    }
    for (uint16_t slot = 0; slot < 80; ++slot) {  // an 80-slot footprint: 230 + 170 and 231 + 9 bytes
        u16(slotInfo, slot), slotInfo.push_back(slot ? 1 : 0), u16(slotInfo, uint16_t(0x0200 + slot));
        // The defaults run from 100 to 179 and so never equal 7, the value that marks an untouched
        // slot below.
        u16(defaults, slot), defaults.push_back(uint8_t(100 + slot));
    }
    // Six bytes per interface, a 32-bit id and a 16-bit hardware type. 38 of them make 228 bytes,
    // which the case below splits at 180 into 30 and 8 entries.
    for (uint32_t id = 1; id <= 38; ++id)
        u16(interfaces, 0), u16(interfaces, uint16_t(id)), u16(interfaces, 1);
    // Default values are filed to slots that are already known and skipped for others, so all 80
    // slots have to exist before the answer arrives. The inner lambda copies the value, as it
    // outlives this call.
    auto slotsWithDefault = [](uint8_t value) {
        return [value](RdmDevice& d) {
            d.slots.resize(80);
            for (uint16_t i = 0; i < 80; ++i)
                d.slots[i].offset = i, d.slots[i].defaultValue = value;
            d.slotCount = 80;
        };
    };
    // The size of a first part is a multiple of its entry size, so no entry is split: 230 bytes
    // are 115 PIDs or 46 slot infos, 200 are 100 detail ids, 231 are 77 default values and 180 are
    // 30 interfaces.
    const Case cases[] = {
        {"SUPPORTED_PARAMETERS", 0x0050, pids, 230,
         [](RdmDevice& d) { d.supportedParameters = {RDMParameterID::DEVICE_LABEL}; },
         [](const RdmDevice& d) {
             Dump out;
             for (const auto pid : d.supportedParameters) out.push_back(uint64_t(pid));
             return out;
         },
         150},
        {"LANGUAGE_CAPABILITIES", 0x00A0, languages, 230, [](RdmDevice& d) { d.languageCapabilities = {{'e', 'n'}}; },
         [](const RdmDevice& d) {
             Dump out;
             for (const auto& code : d.languageCapabilities) out.push_back(uint64_t(code[0]) << 8 | uint8_t(code[1]));
             return out;
         },
         150},
        {"PRODUCT_DETAIL_ID_LIST", 0x0070, details, 200, [](RdmDevice& d) { d.productDetailIds = {7}; },
         [](const RdmDevice& d) { return Dump(d.productDetailIds.begin(), d.productDetailIds.end()); }, 150},
        {"SLOT_INFO", 0x0120, slotInfo, 230, [](RdmDevice& d) { d.slots.resize(1), d.slotCount = 1; },
         [](const RdmDevice& d) {
             Dump out;
             // Packs offset, type and label id into separate bit ranges of one number, so a
             // difference in one field can't be hidden by another.
             for (size_t i = 0; i < d.usedSlotCount(); ++i)
                 out.push_back(uint64_t(d.slots[i].offset) << 24 | uint64_t(d.slots[i].type) << 16 | d.slots[i].labelId);
             return out;
         },
         80},
        {"DEFAULT_SLOT_VALUE", 0x0122, defaults, 231, slotsWithDefault(7),
         [](const RdmDevice& d) {
             Dump out;
             // Leaves out slots that still hold the prepared 7. The dump is thus empty before the
             // answer, and its size afterwards counts the slots that were really written.
             for (size_t i = 0; i < d.usedSlotCount(); ++i)
                 if (d.slots[i].defaultValue != 7) out.push_back(uint64_t(d.slots[i].offset) << 8 | d.slots[i].defaultValue);
             return out;
         },
         80},
        {"LIST_INTERFACES", 0x0700, interfaces, 180,
         [](RdmDevice& d) { d.interfaces.insert(9, E137_2::Interface{}); },
         [](const RdmDevice& d) {
             Dump out;
             for (const auto& [id, entry] : d.interfaces) out.push_back(uint64_t(id) << 16 | entry.hardwareType);
             return out;
         },
         38},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::span<const uint8_t> whole(c.whole);
        const Frame first(whole.begin(), whole.begin() + std::ptrdiff_t(c.firstPart));
        const Frame rest(whole.begin() + std::ptrdiff_t(c.firstPart), whole.end());
        // Guards the case table: a part above the limit could not travel in one response, and the
        // test would then prove nothing about joining.
        ASSERT_LE(first.size(), rdm::kMaxParameterDataLength);
        ASSERT_LE(rest.size(), rdm::kMaxParameterDataLength);
        auto part = [&](const Frame& data, uint8_t type) {
            return makeFrame(kDeviceUid, kControllerUid, rdm::RDMCommandClass::GET_COMMAND_RESPONSE, c.pid, data, type);
        };
        {
            Server server;
            // The record is created up front, since it would otherwise not exist until the first
            // response and there would be no earlier value to lose.
            c.prepare(*server.store.getOrCreateRemoteDevice(kDeviceUid, true));
            const Dump before = c.read(*server.remote());
            server.receive(part(first, kOverflow));
            EXPECT_EQ(c.read(*server.remote()), before) << "not before the final ACK";
            server.receive(part(rest, kAck));
            const Dump joined = c.read(*server.remote());
            EXPECT_EQ(joined.size(), c.expectedEntries);
            EXPECT_NE(joined, before);
            if (c.pid == 0x0122) {
                ASSERT_EQ(joined.size(), 80u);
                // Slot 0 comes from the first part and holds 100. Slot 79 comes from the
                // three-slot rest and holds 100 + 79 = 179, so both parts reached the right slots.
                EXPECT_EQ(joined.front(), 100u);
                EXPECT_EQ(joined.back(), (79u << 8) | 179u);
            }
        }
        {
            CapturedLog log;
            Server server;
            c.prepare(*server.store.getOrCreateRemoteDevice(kDeviceUid, true));
            const Dump before = c.read(*server.remote());
            server.receive(part(first, kOverflow));
            // The passing of time alone reports nothing here; the label answer that follows gives
            // the dispatcher the occasion to give up the unfinished list.
            server.time.advance(6s);  // the rest never comes; some other answer arrives later
            server.get(0x0082, {'x'});
            EXPECT_EQ(c.read(*server.remote()), before);
            server.receive(part(rest, kAck));  // its rest, late, is no whole list either
            EXPECT_EQ(c.read(*server.remote()), before);
            EXPECT_EQ(server.manager.getDispatcher().assemblyCount(), 0u);
            // Exactly one line, although two messages came after the gap: the loss is reported
            // once and the late rest does not repeat it. The text is matched with UID and PID, the
            // PID as four hex digits such as 0x0050.
            EXPECT_EQ(countLogged(log, fmt::format("RDM list answer in parts from {} (PID 0x{:04x}) incomplete: not "
                                                   "stored, the earlier value is kept",
                                                   kDeviceUid.toString(), c.pid)),
                      1u);
        }
    }
}

TEST(RdmDeviceDescription, FactoryDefaultsAsksTheHook) {
    CapturedLog log;
    Device device;
    int asked = 0;
    bool verdict = false;
    // Captures by reference, so changing the verdict later changes the hook's answer without
    // installing it again.
    device.store.factoryDefaultsCallback = [&] {
        ++asked;
        return verdict;
    };
    // The length is checked first: an empty request is refused without asking the hook, as the
    // count of 0 below confirms.
    EXPECT_TRUE(device.ask(SET, 0x0090, {}).isNack(ResponseNACKReasonCode::DATA_OUT_OF_RANGE));
    device.local().factoryDefaults = true;
    // Writing 0 just clears the flag and does not involve the hook. Writing 1 asks it, and a
    // refusal leaves the flag as it was.
    EXPECT_TRUE(device.ask(SET, 0x0090, {0}).isAck());
    EXPECT_FALSE(device.local().factoryDefaults);
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(device.ask(SET, 0x0090, {1}).isNack(ResponseNACKReasonCode::ACTION_NOT_SUPPORTED));
    EXPECT_FALSE(device.local().factoryDefaults);
    EXPECT_EQ(countLogged(log, "RDM FACTORY_DEFAULTS request rejected"), 1u);
    verdict = true;
    EXPECT_TRUE(device.ask(SET, 0x0090, {1}).isAck());
    EXPECT_TRUE(device.local().factoryDefaults);
    EXPECT_EQ(device.ask(GET, 0x0090).data()[0], 1);
}

// --- DMX setup

TEST(RdmDmxSetup, Personalities) {
    Device device;
    RdmDevice& local = device.local();
    local.personalityCount = 3;
    // Personalities are numbered from 1 on the wire but keyed from 0 in the table, so key 1
    // describes personality 2.
    local.personalities.getOrInsert(1) = PersonalityDetails{makeRdmLabel("Mode 2"), 16};
    EXPECT_TRUE(device.ask(SET, 0x00E0, {2}).isAck());
    EXPECT_EQ(local.currentPersonality, 2);
    EXPECT_EQ(local.dmxFootprint, 16);
    EXPECT_TRUE(device.ask(SET, 0x00E0, {3}).isAck());  // in range, no description
    EXPECT_EQ(local.dmxFootprint, 0);
    // Looking up the missing description of personality 3 must not add a row to the table.
    EXPECT_EQ(local.personalities.size(), 1u);
    // 0 and 9 lie outside 1 to 3, yet the SET is acknowledged and the number stored. With no
    // description to take it from, the footprint becomes 0; it is set to 5 first so that this
    // write can be seen.
    for (int p : {0, 9}) {
        local.dmxFootprint = 5;
        EXPECT_TRUE(device.ask(SET, 0x00E0, {p}).isAck());
        EXPECT_EQ(local.currentPersonality, p);
        EXPECT_EQ(local.dmxFootprint, 0);
    }
    EXPECT_TRUE(device.ask(SET, 0x00E0, {}).isNack(ResponseNACKReasonCode::DATA_OUT_OF_RANGE));
    auto reply = device.ask(GET, 0x00E0);
    EXPECT_EQ(Frame(reply.data().begin(), reply.data().end()), bytes({9, 3}));

    reply = device.ask(GET, 0x00E1, {2});
    // Personality 2, footprint 0x0010 = 16, then the text without a terminator.
    EXPECT_EQ(Frame(reply.data().begin(), reply.data().end()), bytes({2, 0, 16, 'M', 'o', 'd', 'e', ' ', '2'}));
    // Unlike the SET above, asking for a description does check the number against 1 to 3.
    EXPECT_TRUE(device.ask(GET, 0x00E1, {0}).isNack(ResponseNACKReasonCode::DATA_OUT_OF_RANGE));
    EXPECT_TRUE(device.ask(GET, 0x00E1, {4}).isNack(ResponseNACKReasonCode::DATA_OUT_OF_RANGE));
    EXPECT_TRUE(device.ask(GET, 0x00E1, {1, 0}).isNack(ResponseNACKReasonCode::FORMAT_ERROR));
    // Personality 3 is in range but has no row, so the answer is its number and a zero footprint
    // with no text.
    EXPECT_EQ(device.ask(GET, 0x00E1, {3}).reply().parameterDataLength, 3);
}

TEST(RdmDmxSetup, PersonalityResponses) {
    CapturedLog log;
    Server server;
    server.get(0x00E0, {2, 3});  // first message from a new UID: the record does not exist yet
    // A LAMP_HOURS response from a new UID is stored at once, but this one finds no record and its
    // values are lost. The record exists afterwards, with the personality still 0.
    EXPECT_EQ(countLogged(log, "DMX_PERSONALITY response from unknown device 1234:ab"), 1u);
    ASSERT_NE(server.remote(), nullptr);
    EXPECT_EQ(server.remote()->currentPersonality, 0);
    server.get(0x00E1, {5, 0, 24, 'B', 'i', 'g'});  // stored even beyond the count
    // Has to come before the DMX_PERSONALITY response below: that one carries no footprint, so the
    // 8 expected afterwards comes from this description.
    server.get(0x00E1, {2, 0, 8, 'S'});
    server.get(0x00E0, {2, 3});
    EXPECT_EQ(server.remote()->currentPersonality, 2);
    EXPECT_EQ(server.remote()->personalityCount, 3);
    EXPECT_EQ(server.remote()->dmxFootprint, 8);
    EXPECT_EQ(server.remote()->personalities[4].footprint, 24);
    EXPECT_EQ(text(server.remote()->personalities[4].description), "Big");
    server.get(0x00E0, {1});
    EXPECT_EQ(countLogged(log, "DMX_PERSONALITY response too short from 1234:ab"), 1u);
    server.get(0x00E1, {1, 0});
    EXPECT_EQ(countLogged(log, "DMX_PERSONALITY_DESCRIPTION response too short from 1234:ab"), 1u);
    // Numbers start at 1, so 0 has no place in a table keyed by number minus one.
    server.get(0x00E1, {0, 0, 1, 'x'});
    EXPECT_EQ(countLogged(log, "DMX_PERSONALITY_DESCRIPTION response invalid index 0 from 1234:ab"), 1u);
}

TEST(RdmDmxSetup, Slots) {
    Device device;
    RdmDevice& local = device.local();
    EXPECT_EQ(device.ask(GET, 0x0120).reply().parameterDataLength, 0);
    EXPECT_EQ(device.ask(GET, 0x0122).reply().parameterDataLength, 0);
    // 46 slots are what one response can hold: 46 * 5 = 230 bytes of slot info, and 46 * 3 = 138
    // bytes of default values.
    local.slots.resize(46);
    for (uint16_t i = 0; i < 46; ++i)
        local.slots[i] = SlotDetails{i, 1, uint16_t(0x0200 + i), {}, uint8_t(i)};
    local.slotCount = 500;  // bounded to the table wherever it is walked
    EXPECT_EQ(device.ask(GET, 0x0120).reply().parameterDataLength, 230);
    EXPECT_EQ(device.ask(GET, 0x0122).reply().parameterDataLength, 138);
    local.slots[3].description = makeRdmLabel("Dimmer");
    auto reply = device.ask(GET, 0x0121, {0, 3});
    EXPECT_EQ(Frame(reply.data().begin(), reply.data().end()), bytes({0, 3, 'D', 'i', 'm', 'm', 'e', 'r'}));
    // Slot 4 exists but has no description, and slot 99 does not exist; both get the same refusal.
    EXPECT_TRUE(device.ask(GET, 0x0121, {0, 4}).isNack(ResponseNACKReasonCode::DATA_OUT_OF_RANGE));
    EXPECT_TRUE(device.ask(GET, 0x0121, {0, 99}).isNack(ResponseNACKReasonCode::DATA_OUT_OF_RANGE));
    EXPECT_TRUE(device.ask(GET, 0x0121, {3}).isNack(ResponseNACKReasonCode::FORMAT_ERROR));
    EXPECT_TRUE(device.ask(GET, 0x0120, {0}).isNack(ResponseNACKReasonCode::FORMAT_ERROR));
}

TEST(RdmDmxSetup, SlotResponses) {
    CapturedLog log;
    Server server;
    // Two entries of five bytes: offset 0, type 0, label 1, and then offset 1, type 0, label 2.
    server.get(0x0120, {0, 0, 0, 0, 1, 0, 1, 0, 0, 2});
    ASSERT_NE(server.remote(), nullptr);
    EXPECT_EQ(server.remote()->slotCount, 2);
    EXPECT_EQ(server.remote()->slots[1].labelId, 2);
    // Seven bytes are no multiple of five. Nothing is taken from the response, not even its
    // complete first entry.
    server.get(0x0120, {0, 0, 0, 0, 1, 0, 1});
    EXPECT_EQ(server.remote()->slotCount, 2);
    EXPECT_EQ(countLogged(log, "SLOT_INFO response has invalid length 7 from 1234:ab"), 1u);
    server.get(0x0121, {0, 1, 'P', 'a', 'n'});
    EXPECT_EQ(text(server.remote()->slots[1].description), "Pan");
    server.get(0x0121, {0, 7, 'X'});
    EXPECT_EQ(countLogged(log, "SLOT_DESCRIPTION response for unknown slot offset 7 from 1234:ab"), 1u);
    server.get(0x0122, {0, 1, 128, 0, 9, 5});  // unknown offset 9 skipped silently
    EXPECT_EQ(server.remote()->slots[1].defaultValue, 128);
    server.get(0x0122, {0, 1});
    EXPECT_EQ(countLogged(log, "DEFAULT_SLOT_VALUE response has invalid length 2 from 1234:ab"), 1u);
    // An empty answer is valid and means that the device has no slots.
    server.get(0x0120, {});
    EXPECT_EQ(server.remote()->slotCount, 0);
    // All 46 entries are zero and so name offset 0. They are counted as they come, without merging
    // duplicates.
    std::vector<uint8_t> many(230);
    server.get(0x0120, many);
    EXPECT_EQ(server.remote()->slotCount, 46);
}

TEST(RdmDmxSetup, ResetDevice) {
    Device device;
    // With no callback installed a reset request is acknowledged.
    EXPECT_TRUE(device.ask(SET, 0x1001, {0xFF}).isAck());
    std::vector<int> asked;
    device.store.resetDeviceCallback = [&](uint8_t type) {
        asked.push_back(type);
        return type == 1;
    };
    EXPECT_TRUE(device.ask(SET, 0x1001, {1}).isAck());
    EXPECT_TRUE(device.ask(SET, 0x1001, {0xFF}).isNack(ResponseNACKReasonCode::ACTION_NOT_SUPPORTED));
    EXPECT_TRUE(device.ask(SET, 0x1001, {}).isNack(ResponseNACKReasonCode::DATA_OUT_OF_RANGE));
    EXPECT_TRUE(device.ask(GET, 0x1001).isNack(ResponseNACKReasonCode::UNSUPPORTED_COMMAND_CLASS));
    // The hook saw the two well-formed requests made after it was installed; the empty SET and the
    // GET were refused before reaching it.
    EXPECT_EQ(asked, (std::vector<int>{1, 0xFF}));
}

// --- Sensors, lamp and counters

namespace {

// Adds a sensor whose lowest, highest and recorded values differ from the present value, so a
// reset or a recording is visible. The negative range limit exercises the signed encoding, and the
// description is cut at 32 characters.
void addSensor(RdmDevice& device, uint8_t number, uint8_t support, int16_t present, const std::string& description) {
    SensorDefinition sensor;
    sensor.type = 0x00;
    sensor.unit = 0x01;
    sensor.rangeMin = -40;
    sensor.rangeMax = 120;
    sensor.normalMin = 0;
    sensor.normalMax = 80;
    sensor.recordedValueSupport = support;
    std::copy_n(description.begin(), std::min<size_t>(description.size(), 32), sensor.description.begin());
    sensor.presentValue = present;
    sensor.lowestValue = -5;
    sensor.highestValue = 90;
    sensor.recordedValue = 33;
    device.sensors.insert(number, sensor);
}

}  // namespace

TEST(RdmSensors, Responder) {
    Device device;
    addSensor(device.local(), 0, 0, 21, "");
    addSensor(device.local(), 1, 3, 25, std::string(32, 'T'));
    auto reply = device.ask(GET, 0x0201, {0});
    // Support is 0 for this sensor, so lowest, highest and recorded are sent as zero although the
    // record holds -5, 90 and 33.
    EXPECT_EQ(Frame(reply.data().begin(), reply.data().end()), bytes({0, 0, 21, 0, 0, 0, 0, 0, 0}));
    // 13 fixed bytes plus the full 32 characters of description.
    EXPECT_EQ(device.ask(GET, 0x0200, {1}).reply().parameterDataLength, 45);
    // 0xFF 0xD8 is -40 as a signed 16-bit number. The description is empty, so the 13 fixed bytes
    // are the whole answer.
    reply = device.ask(GET, 0x0200, {0});
    EXPECT_EQ(Frame(reply.data().begin(), reply.data().end()),
              bytes({0, 0, 1, 0, 0xFF, 0xD8, 0, 120, 0, 0, 0, 80, 0}));
    for (uint16_t pid : {0x0200, 0x0201}) {
        EXPECT_TRUE(device.ask(GET, pid, {}).isNack(ResponseNACKReasonCode::FORMAT_ERROR));
        // 0xFF stands for all sensors and is accepted by the SET requests below, but a GET has to
        // name one sensor.
        EXPECT_TRUE(device.ask(GET, pid, {0xFF}).isNack(ResponseNACKReasonCode::DATA_OUT_OF_RANGE));
        EXPECT_TRUE(device.ask(GET, pid, {7}).isNack(ResponseNACKReasonCode::DATA_OUT_OF_RANGE));
    }

    // Resets every sensor at once. No single set of values could describe them all, so the answer
    // repeats 0xFF followed by zeros.
    reply = device.ask(SET, 0x0201, {0xFF});
    EXPECT_EQ(Frame(reply.data().begin(), reply.data().end()), bytes({0xFF, 0, 0, 0, 0, 0, 0, 0, 0}));
    const SensorDefinition& both = device.local().sensors.findEntry(1)->second;
    // The reset takes the present value 25 for all three fields. Sensor 0 has no support for them
    // and keeps its values.
    EXPECT_EQ(both.lowestValue, 25);
    EXPECT_EQ(both.highestValue, 25);
    EXPECT_EQ(both.recordedValue, 25);
    const SensorDefinition& none = device.local().sensors.findEntry(0)->second;
    EXPECT_EQ(none.lowestValue, -5);
    EXPECT_TRUE(device.ask(SET, 0x0201, {7}).isNack(ResponseNACKReasonCode::DATA_OUT_OF_RANGE));

    device.local().sensors.findEntry(1)->second.presentValue = 30;
    EXPECT_TRUE(device.ask(SET, 0x0202, {1}).isAck());
    // Recording copies the present value, now 30, into the recorded one. The reference taken
    // earlier still points at the live entry.
    EXPECT_EQ(both.recordedValue, 30);
    EXPECT_TRUE(device.ask(SET, 0x0202, {0}).isAck());  // no support: unchanged
    EXPECT_EQ(none.recordedValue, 33);
    EXPECT_TRUE(device.ask(GET, 0x0202, {0}).isNack(ResponseNACKReasonCode::UNSUPPORTED_COMMAND_CLASS));
    EXPECT_TRUE(device.ask(SET, 0x0202, {9}).isNack(ResponseNACKReasonCode::DATA_OUT_OF_RANGE));
}

TEST(RdmSensors, Responses) {
    CapturedLog log;
    Server server;
    // Sensor 2 with present value 10, lowest 0xFFFF = -1, highest 20 and recorded 15. The entry is
    // created with its values valid and its definition still unknown.
    server.get(0x0201, {2, 0, 10, 0xFF, 0xFF, 0, 20, 0, 15});  // values before any definition
    ASSERT_NE(server.remote(), nullptr);
    const SensorDefinition& sensor = server.remote()->sensors.findEntry(2)->second;
    EXPECT_TRUE(sensor.valueValid);
    EXPECT_FALSE(sensor.definitionValid);
    EXPECT_EQ(sensor.lowestValue, -1);
    // The last of the 13 fixed bytes, 0xFF, is the support field. Only its two lowest bits are
    // kept, which gives the 3 expected below.
    Frame definition = bytes({2, 1, 2, 3, 0, 1, 0, 2, 0, 3, 0, 4, 0xFF});
    for (int i = 0; i < 40; ++i)
        definition.push_back('d');  // PDL 53: read as its first 45 bytes
    server.get(0x0200, definition);
    EXPECT_TRUE(sensor.definitionValid);
    EXPECT_EQ(sensor.presentValue, 10);  // kept
    EXPECT_EQ(sensor.recordedValueSupport, 3);
    // Reading the description as a C string needs a zero after its 32 characters, so this also
    // checks that the text is still terminated at full length.
    EXPECT_EQ(std::string(sensor.description.data()), std::string(32, 'd'));
    EXPECT_EQ(server.remote()->sensors.size(), 1u);

    // Twelve bytes, one short of the fixed part. The next one is long enough, but 0xFF is no
    // number of a single sensor.
    server.get(0x0200, {2, 1, 2, 3, 0, 1, 0, 2, 0, 3, 0, 4});
    EXPECT_EQ(countLogged(log, "SENSOR_DEFINITION response too short from 1234:ab"), 1u);
    server.get(0x0200, {0xFF, 1, 2, 3, 0, 1, 0, 2, 0, 3, 0, 4, 0});
    EXPECT_EQ(countLogged(log, "SENSOR_DEFINITION response invalid sensor number from 1234:ab"), 1u);
    // Eight bytes instead of nine, sent from another UID so that the record of the first device is
    // not involved.
    server.receive(makeGetResponse(0x0201, bytes({1, 0, 0, 0, 0, 0, 0, 0}), RdmUid(6, 6)));
    EXPECT_EQ(countLogged(log, "SENSOR_VALUE response has invalid length from 6:6"), 1u);

    // SET responses of SENSOR_VALUE are filed like GET responses.
    server.receive(makeFrame(kDeviceUid, kControllerUid, RDMCommandClass::SET_COMMAND_RESPONSE, 0x0201,
                             bytes({2, 0, 11, 0, 11, 0, 11, 0, 11})));
    EXPECT_EQ(sensor.presentValue, 11);
}

TEST(RdmCounters, GetSetAndCalibration) {
    Device device;
    EXPECT_TRUE(device.ask(SET, 0x0403, {0x7F}).isAck());
    EXPECT_EQ(device.local().lampState, 0x7F);
    // Two bytes do not make up the 32-bit counter, so the request is refused; 00 00 01 00 then
    // sets it to 256.
    EXPECT_TRUE(device.ask(SET, 0x0400, {0, 1}).isNack(ResponseNACKReasonCode::DATA_OUT_OF_RANGE));
    EXPECT_TRUE(device.ask(SET, 0x0400, {0, 0, 1, 0}).isAck());
    EXPECT_EQ(device.local().deviceHours, 256u);
    // PIDs from 0x8000 on belong to the manufacturer-specific range; this one holds a single byte,
    // so an empty SET is refused.
    EXPECT_TRUE(device.ask(SET, 0x8080, {9}).isAck());
    EXPECT_EQ(device.ask(GET, 0x8080).data()[0], 9);
    EXPECT_TRUE(device.ask(SET, 0x8080, {}).isNack(ResponseNACKReasonCode::DATA_OUT_OF_RANGE));
    EXPECT_TRUE(device.ask(GET, 0x0405, {1}).isNack(ResponseNACKReasonCode::DATA_OUT_OF_RANGE));
}

TEST(RdmHandlerTable, ShapeOfTheTable) {
    const auto table = getConfiguredRdmHandlers();
    // The table is not in numeric order: it ends with 0x1001 although 0x1200 to 0x1205 come before
    // that. The map checked below has to be sorted regardless.
    EXPECT_EQ(table.front().first, 0x0060u);
    EXPECT_EQ(table.back().first, 0x1001u);
    for (const auto& [pid, handler] : table) {
        ASSERT_NE(handler, nullptr) << pid;
        // A row whose key differs from its handler's own PID would send requests to the wrong
        // handler.
        EXPECT_EQ(handler->getHash(), pid);
    }
    // The E1.37-2 and E1.37-4 rows sit together, in table order.
    EXPECT_EQ(table[19].first, 0x0700u);
    // Eleven rows cover 0x0700 to 0x070C, so not every PID in between has one; 0x0707 is checked
    // below as a gap. Inserting a row before these shifts the indexes.
    EXPECT_EQ(table[29].first, 0x070Cu);
    EXPECT_EQ(table[30].first, 0x1200u);
    EXPECT_EQ(table[35].first, 0x1205u);
    const RdmHandlerMap& map = rdmHandlerMap();
    EXPECT_TRUE(std::is_sorted(map.begin(), map.end(), RdmHandlerMap::compareEntries));
    EXPECT_EQ(findRdmHandler(0x0082), &RdmDeviceLabelHandler::instance());
    EXPECT_EQ(findRdmHandler(0x1201), &RdmFtcTransferUploadHandler::instance());
    // A PID without a handler yields null, so callers have to test the result before using it.
    EXPECT_EQ(findRdmHandler(0x0707), nullptr);
    // 231 is the most parameter data one RDM message can hold.
    EXPECT_EQ(RdmFtcTransferUploadHandler::instance().getMaxLength(), 231);
    // The four bytes are the interface id that precedes the label, which itself may be empty.
    EXPECT_EQ(RdmInterfaceLabelHandler::instance().getMinLength(), 4);
    // One pair of limits serves both directions: a request is just the sensor number, while a
    // response carries the number and four 16-bit values, 1 + 4 * 2 = 9 bytes.
    EXPECT_EQ(RdmSensorValueHandler::instance().getMinLength(), 1);
    EXPECT_EQ(RdmSensorValueHandler::instance().getMaxLength(), 9);
}
