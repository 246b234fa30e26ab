// The payload log as written to a JSON-lines file, checked with tests/tools/check_jsonl.py and read back.
#include "WsTestSupport.h"

#include "foundation/LogInit.h"
#include "foundation/NXSystemTimeInterface.h"
#include "web/WebTestSupport.h"
#include "ws/ServerStatusPublisher.h"
#include "ws/WsPayloadLogger.h"

#include <map>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace wstest;

namespace {

// Each test logs into a file in its own temporary directory. A test publishes or logs, calls
// finish() once to close the file and get the records, and only then looks at them, since nothing
// logged after that belongs to the result.
class PayloadLogFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = (dir.path() / "ws.log").string();
        NXLogging::Config config;
        config.level = NXLogging::LogLevel::debug;
        config.console = false;
        config.filePath = path.c_str();
        NXLogging::init(config);
    }
    // Runs after finish() has already shut the log down, and also when a test ends before reaching
    // finish(), so a second shutdown has to be harmless.
    void TearDown() override { NXLogging::shutdown(); }

    // Closes the file, checks it with the outside checker and returns its records.
    std::vector<json> finish()
    {
        // The file has to be closed before the checker and the stream below open it, or the last
        // records could be missing.
        NXLogging::shutdown();
        const auto check = webtest::runCommand("python3 " + std::string(KORV_SOURCE_DIR) + "/tests/tools/check_jsonl.py " + path + " 2>&1");
        EXPECT_EQ(check.exitCode, 0) << check.output;
        std::ifstream in(path);
        std::vector<json> records;
        for (std::string line; std::getline(in, line);) {
            const auto j = json::parse(line);
            // Other log lines are checked for valid JSON but not returned, so the record counts in
            // the tests are counts of payload records. A line without an event reads as "" and is
            // left out.
            if (j.value("event", "").starts_with("ws.payload."))
                records.push_back(j);
        }
        return records;
    }
    // Gives the raw file, including the lines finish() leaves out, so a search through it covers
    // everything that was written.
    std::string fileText()
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    webtest::TempDir dir;
    std::string path;
};

// An event envelope of exactly `size` bytes whose payload string is `filler` padded with 'x'.
std::string eventOfSize(std::size_t size, const std::string& head = "")
{
    const std::string before = R"({"id":"","op":"server/big","payload":")";
    const std::string after = R"(","type":"event"})";
    std::string body = head;
    // The frame around the payload string takes 38 + 17 = 55 bytes, so a size of 70000 without a
    // head is padded with 69945 characters. size must be at least 55 plus the length of head,
    // because the subtraction is unsigned and would wrap to a huge count.
    body.append(size - before.size() - after.size() - head.size(), 'x');
    return before + body + after;
}

TEST_F(PayloadLogFile, TruncationSizesAndUtf8Cut)
{
    RecordingBroadcaster inner;
    auto logger = std::make_shared<ks::ws::WsPayloadLogger>();
    // inner lives on the stack, so the shared pointer gets a deleter that does nothing. inner is
    // declared first and therefore outlives the broadcaster.
    ks::ws::LoggingWsBroadcaster broadcaster(std::shared_ptr<ks::ws::IWsBroadcaster>(&inner, [](auto*) {}), logger);
    broadcaster.publishToSessions({"ws-1"}, eventOfSize(70000));
    // Exactly at the limit of 65536 bytes, this one must be logged whole and not marked as
    // truncated.
    broadcaster.publishToSessions({"ws-1"}, eventOfSize(65536));
    // A three-byte character across the cut: bytes 65535..65537.
    const std::string prefix = R"({"id":"","op":"server/big","payload":")";
    // 65534 - 38 = 65496 fillers put the three-byte character at offset 65534. A cut after 65536
    // bytes keeps two of its three bytes.
    std::string cut = eventOfSize(70000, std::string(65534 - prefix.size(), 'y') + "€");
    ASSERT_EQ(cut.substr(65534, 3), "€");
    broadcaster.publishToSessions({"ws-1"}, cut);
    // Truncation concerns the log only: all three texts are still delivered.
    EXPECT_EQ(inner.pushes().size(), 3u);
    const auto records = finish();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["payload_bytes"], 70000);
    EXPECT_EQ(records[0]["payload_logged_bytes"], 65536);
    EXPECT_EQ(records[0]["payload_truncated"], true);
    EXPECT_EQ(records[0]["message"], "payload truncated");
    EXPECT_EQ(records[0]["payload"].get<std::string>().size(), 65536u);
    EXPECT_EQ(records[1]["payload_bytes"], 65536);
    EXPECT_EQ(records[1]["payload_truncated"], false);
    EXPECT_FALSE(records[1].contains("message"));
    EXPECT_EQ(records[1]["payload"], eventOfSize(65536));
    // The cut counts bytes and does not move back to a character boundary. The incomplete
    // character is replaced when the record is written, which the next check sees.
    EXPECT_EQ(records[2]["payload_logged_bytes"], 65536);
    EXPECT_TRUE(records[2]["payload"].get<std::string>().ends_with("\xEF\xBF\xBD")); // U+FFFD from the sink
}

TEST_F(PayloadLogFile, ThinningPerDirectionAndTopic)
{
    NXManualSystemTime clock(0, 1'000'000);
    RecordingBroadcaster inner;
    auto logger = std::make_shared<ks::ws::WsPayloadLogger>();
    ks::ws::LoggingWsBroadcaster broadcaster(std::shared_ptr<ks::ws::IWsBroadcaster>(&inner, [](auto*) {}), logger);
    const std::vector<std::string> topics = {"network/live", "network/dmx-overview", "network/dmx-universe/artnet/1",
                                             "network/dmx-universe/artnet/2"};
    // 61 rounds cover the seconds 0 to 60, so the third logging time, second 60, is just reached.
    // With 60 rounds there would be two records per topic.
    for (int second = 0; second < 61; ++second) {
        for (const auto& topic : topics) {
            broadcaster.publishToSessions({"ws-1"}, ws_helpers::buildResponse("", topic, json{{"t", second}}));
            const std::string inbound = ws_helpers::buildResponse("r", topic, json::object());
            // The same topic also goes inbound within the same second. If both directions shared
            // one interval, the outbound record would suppress this one and the inbound counts
            // would stay at 0.
            logger->logInbound("ws-1", inbound, ks::ws::detail::parseEnvelope(inbound));
        }
        // Status pushes are not thinned, so each of the 61 has to appear in the log.
        broadcaster.publishToSessions({"ws-1"}, ks::ws::ServerStatusPublisher::buildStatusEnvelope(ServerStatusType::RUNNING));
        clock.advance(std::chrono::seconds(1));
    }
    // Four topics and one status per round make 305 outbound pushes. All are delivered, however
    // few of them are logged.
    EXPECT_EQ(inner.pushes().size(), 61u * 5);
    const auto records = finish();
    std::map<std::string, int> counts;
    for (const auto& r : records) {
        if (!r.contains("payload")) { // a thinned stream: its op and size only
            EXPECT_GT(r["payload_bytes"].get<int>(), 0);
            EXPECT_EQ(r["payload_logged_bytes"], 0);
            // The key has the same form as the one built below from a full payload, for example
            // "ws.payload.outbound network/live", so records with and without text are counted in
            // one map.
            ++counts[r["event"].get<std::string>() + " " + r["metadata"]["op"].get<std::string>()];
            continue;
        }
        const auto envelope = ks::ws::detail::parseEnvelope(r["payload"].get<std::string>());
        ASSERT_TRUE(envelope);
        ++counts[r["event"].get<std::string>() + " " + envelope->op];
    }
    for (const auto& topic : topics) {
        // A topic that was never logged reads as 0 from the map and fails here, instead of going
        // unnoticed.
        EXPECT_EQ(counts["ws.payload.outbound " + topic], 3) << topic; // seconds 0, 30, 60
        EXPECT_EQ(counts["ws.payload.inbound " + topic], 3) << topic;
    }
    EXPECT_EQ(counts["ws.payload.outbound server/status"], 61);
}

// A frame of a high-rate stream is logged by its kind and size: a network/live document of a large rig
// (megabytes) must not fill the log every interval. Other frames keep their text.
TEST_F(PayloadLogFile, HighRateStreamsAreLoggedBySizeAndKind)
{
    NXManualSystemTime clock(0, 1'000'000);
    RecordingBroadcaster inner;
    auto logger = std::make_shared<ks::ws::WsPayloadLogger>();
    ks::ws::LoggingWsBroadcaster broadcaster(std::shared_ptr<ks::ws::IWsBroadcaster>(&inner, [](auto*) {}), logger);
    // Long and easy to recognise, so finding it anywhere in a record shows that the text of the
    // frame was kept.
    const std::string marker(2000, 'x');
    const struct {
        std::string frame;
        bool inbound;
        bool textKept;
    } cases[] = {
        {ws_helpers::buildResponse("", "network/live", json{{"devices", marker}}), false, false},
        {ws_helpers::buildResponse("r1", "network/live", json{{"devices", marker}}), false, false},
        {ws_helpers::buildResponse("", "network/dmx-universe/artnet/1", json{{"data", marker}}), false, false},
        {ws_helpers::buildResponse("r2", "network/live", json{{"devices", marker}}), true, false},
        {ws_helpers::buildEvent("notifications/live", json{{"message", marker}}), false, true},
    };
    for (const auto& c : cases) {
        if (c.inbound)
            logger->logInbound("ws-1", c.frame, ks::ws::detail::parseEnvelope(c.frame));
        else
            broadcaster.publishToSessions({"ws-1"}, c.frame);
        // Moves past the 30 seconds in which a repeated topic is thinned. Without it the second
        // case, the same topic in the same direction as the first, would leave no record, and
        // records and cases would no longer match by index.
        clock.advance(std::chrono::seconds(31));
    }
    const auto records = finish();
    ASSERT_EQ(records.size(), std::size(cases));
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(cases[i].frame.substr(0, 60));
        EXPECT_EQ(records[i]["payload_bytes"], cases[i].frame.size());
        EXPECT_EQ(records[i].dump().find(marker) != std::string::npos, cases[i].textKept);
        if (!cases[i].textKept) {
            // Without the text, metadata is what still names the stream. A record lacking it gives
            // "" and fails the comparison.
            const std::string op = records[i].contains("metadata") ? records[i]["metadata"].value("op", "") : "";
            EXPECT_EQ(op, ks::ws::detail::parseEnvelope(cases[i].frame)->op);
        }
    }
}

TEST_F(PayloadLogFile, DisabledWritesNothingAndDelivers)
{
    RecordingBroadcaster inner;
    // The first setting, false, turns payload logging off. The push below must still reach inner.
    auto logger = std::make_shared<ks::ws::WsPayloadLogger>(ks::ws::WsPayloadLoggingConfig{false, 30000, 65536});
    ks::ws::LoggingWsBroadcaster broadcaster(std::shared_ptr<ks::ws::IWsBroadcaster>(&inner, [](auto*) {}), logger);
    broadcaster.publishToSessions({"ws-1"}, ws_helpers::buildEvent("notifications/live", json{{"message", "x"}}));
    logger->logInbound("ws-1", "{}", std::nullopt);
    EXPECT_EQ(inner.pushes().size(), 1u);
    NXLOG_INFO().message("end of test"); // the file exists and holds only this
    EXPECT_TRUE(finish().empty());
}

TEST_F(PayloadLogFile, NoSecretReachesTheFile)
{
    auto logger = std::make_shared<ks::ws::WsPayloadLogger>();
    // The values sit under different names, at different depths and in different letter case. The
    // last text is cut off and is not valid JSON, so hiding its password cannot depend on having a
    // parsed envelope.
    const std::vector<std::string> inbound = {
        R"({"id":"1","type":"request","op":"server/auth/offline-login","payload":{"email":"tech@venue.example","password":"Pw-Login-5521"}})",
        R"({"id":"2","type":"request","op":"server/auth/offline-account","payload":{"registrationProof":"Proof-7788-abc","password":"Pw-Account-9001"}})",
        R"({"id":"3","type":"request","op":"server/auth/offline-resume","payload":{"offlineTicket":"Ticket-4455-zz"}})",
        R"({"id":"4","type":"request","op":"server/settings","payload":{"server":{"signet":{"k0Hex":"a1b2c3d4e5f60718293a4b5c6d7e8f90","Passphrase":"Phrase-open-sesame"}}}})",
        R"({"id":"5","type":"request","op":"device/kaldor/settings","payload":{"deviceId":"gw-1","settings":{"pinNumber":"8642","deviceName":"FOH gateway"}}})",
        R"({"id":"6","type":"request","op":"server/auth/offline-login","payload":{"password":"Pw-Broken-3141", )",
    };
    for (const auto& text : inbound)
        logger->logInbound("ws-1", text, ks::ws::detail::parseEnvelope(text));
    // Replies carry tickets too, so the outbound direction is held to the same rule.
    logger->logOutbound({"ws-1"}, ws_helpers::buildResponse("1", "server/auth/offline-login",
                                                            json{{"offlineTicket", "Ticket-Out-2718"}, {"uid", "u-1"}}));
    const auto records = finish();
    EXPECT_EQ(records.size(), inbound.size() + 1);
    // The size is that of the text as received, not of the shorter or longer text left after
    // values have been hidden.
    EXPECT_EQ(records[0]["payload_bytes"], inbound[0].size()); // the size of what was received
    const std::string text = fileText();
    for (const char* secret : {"Pw-Login-5521", "Proof-7788-abc", "Pw-Account-9001", "Ticket-4455-zz",
                               "a1b2c3d4e5f60718293a4b5c6d7e8f90", "Phrase-open-sesame", "8642", "Pw-Broken-3141",
                               "Ticket-Out-2718"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    // These ordinary values stand next to the hidden ones and must survive. Dropping whole
    // payloads would pass the search above but fail here.
    for (const char* kept : {"tech@venue.example", "FOH gateway", "gw-1"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept;
}

} // namespace
