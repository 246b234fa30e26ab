/*
 * Tests the structured logger, which turns a builder's fields into one JSON object per line. A
 * line combines what was set on the builder, a context passed to it, the context of the current
 * thread and the global context; CapturedLog collects the result, and the tests parse it or
 * compare the raw text. The contexts and the installed logger outlive a single call, so the
 * fixture clears the contexts before and after a test. RequestScope is covered too: it installs a
 * thread context with a request id and puts the previous one back.
 */
#include "foundation/NXLogging.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <limits>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/AcnCid.h"
#include "foundation/IPv4.h"
#include "foundation/RdmUid.h"
#include "foundation/RequestScope.h"
#include "foundation/CapturedLog.h"

using NXLogging::LogBuilder;
using NXLogging::LogContext;
using NXLogging::LogLevel;
using Json = nlohmann::ordered_json;

namespace {

// A type of "another area" that becomes a kv value through its own toLogString.
namespace other {
struct ParameterId {
    int code;
};
// Lies in a namespace the logger does not know, so kv can find it only through the argument's
// type. A value of 0x60 is logged as PID_96, because std::to_string writes decimal.
std::string toLogString(const ParameterId& id) { return "PID_" + std::to_string(id.code); }
} // namespace other

// Every test starts and ends without global or thread context and with a logger of its own.
class LoggingTest : public ::testing::Test {
protected:
    // The reset touches the context of the thread that runs the test. Threads started inside a
    // test have contexts of their own and must end their scopes themselves.
    void SetUp() override {
        NXLogging::setGlobalContext({});
        NXLogging::detail::threadContext.reset();
    }
    void TearDown() override {
        NXLogging::setGlobalContext({});
        NXLogging::detail::threadContext.reset();
    }

    // Uses EXPECT_EQ because ASSERT macros work only in functions returning void. With no line at
    // all it records the failure and returns a null value, so that back() is not called on an
    // empty vector. With several lines it parses the last one.
    Json onlyLine() const {
        const auto lines = log_.lines();
        EXPECT_EQ(lines.size(), 1u);
        return lines.empty() ? Json() : Json::parse(lines.back());
    }

    // The lowest threshold lets all the ordinary levels through, so a test about filtering has to
    // install a capture with a threshold of its own.
    CapturedLog log_{LogLevel::verbose};
};

// Works because Json is ordered_json, which keeps members in the order of the text. The plain
// nlohmann::json type sorts them by name and would hide a wrong order.
std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items())
        keys.push_back(item.key());
    return keys;
}

TEST_F(LoggingTest, LineCarriesTheExampleFieldsInOrder) {
    LogContext global;
    global.sessionId = "2026-03-05T07-07-58Z";
    NXLogging::setGlobalContext(global);

    // The function name and the line number are joined to handle@137. The file name is passed as
    // well but has no key in the line, as the list of keys below shows.
    LogBuilder(__FILE__, "handle", 137)
        .level(LogLevel::warning)
        .event("protocol.llrp.device_found")
        .kv("uid", RdmUid(0x7A70, 1))
        .message("LLRP: could not add new device to manager");

    const auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& text = lines[0];
    // Everything after tid is fixed text.
    const std::string tail = R"(,"fn":"handle@137","message":"LLRP: could not add new device to manager",)"
                             R"("event":"protocol.llrp.device_found","session_id":"2026-03-05T07-07-58Z",)"
                             R"("metadata":{"uid":"7a70:1"}})";
    // This has to stop the test on failure: the sizes are unsigned, so with a shorter text the
    // subtraction below would wrap to a huge position and substr would throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // Searching backwards from position 0 can match only at the start, which makes this a test for
    // the prefix.
    EXPECT_EQ(text.rfind(R"({"ts":")", 0), 0u);

    const Json line = Json::parse(text);
    EXPECT_EQ(keysOf(line), (std::vector<std::string>{"ts", "level", "pid", "tid", "fn", "message", "event",
                                                      "session_id", "metadata"}));
    EXPECT_EQ(line["level"], "WARN");
    EXPECT_EQ(line["pid"], ::getpid());
    EXPECT_TRUE(line["tid"].is_number_integer());
    EXPECT_GT(line["tid"].get<std::int64_t>(), 0) << "the kernel's thread id, never a negative hash";
}

TEST_F(LoggingTest, EveryKeyInItsPlace) {
    LogContext global;
    global.userId = "user-1";
    global.metadata = {{"g", "1"}};
    NXLogging::setGlobalContext(global);

    // The calls run in nearly the reverse of the expected key order, so the order in the line must
    // come from the writer and not from the caller. The user id is the exception: it is taken from
    // the global context.
    LogBuilder(__FILE__, "f", 1)
        .payloadTruncated(false)
        .payloadLoggedBytes(5)
        .payloadBytes(-6)
        .groupSize(7)
        .timeoutMs(8)
        .durationMs(9)
        .payload("p")
        .errorMessage("e")
        .status(ks::logging::Status::timeout)
        .property("prop")
        .commandId("c")
        .deviceIp("10.0.0.1")
        .deviceId("d")
        .sessionId("s")
        .requestId("r")
        .origin("o")
        .event("ev")
        .kv("k", 1)
        .message("m");

    const Json line = onlyLine();
    EXPECT_EQ(keysOf(line),
              (std::vector<std::string>{"ts", "level", "pid", "tid", "fn", "message", "event", "origin", "request_id",
                                        "session_id", "user_id", "device_id", "device_ip", "command_id", "property",
                                        "status", "error_message", "payload", "duration_ms", "timeout_ms",
                                        "group_size", "payload_bytes", "payload_logged_bytes", "payload_truncated",
                                        "metadata"}));
    EXPECT_EQ(line["status"], "timeout");
    // The byte count is written as given, even when negative; the builder does not check its
    // range.
    EXPECT_EQ(line["payload_bytes"], -6);
    EXPECT_EQ(line["payload_truncated"], false);
    // Entries of the global context come before those of the builder, and the number 1 has become
    // the text "1", as metadata values are written as strings.
    EXPECT_EQ(line["metadata"].dump(), R"({"g":"1","k":"1"})");
}

TEST_F(LoggingTest, ContextsMergeWithExplicitOverThreadOverGlobal) {
    LogContext global;
    global.sessionId = "global-session";
    global.event = "global.event";
    global.deviceId = "global-device";
    global.metadata = {{"dup", "global"}};
    NXLogging::setGlobalContext(global);

    LogContext thread;
    thread.event = "thread.event";
    thread.userId = "thread-user";
    thread.requestId = ""; // set, though empty: it still wins
    thread.metadata = {{"dup", "thread"}, {"", "dropped"}};
    // Stays installed until the end of the test, so the message below is written with this thread
    // context in force.
    NXLogging::ScopedContext scope(thread);

    LogContext own;
    own.deviceId = "own-device";
    own.kv("dup", "own").kv("nullValue", nullptr).kv("", "ignored");

    // For single fields the nearest source wins: the device id is set globally and in own, and own
    // wins; the event is set globally and on the thread, and the thread wins; the session id is
    // set only globally and comes through.
    LogBuilder(__FILE__, "f", 1, own).kv("dup", "builder").message("x");
    const auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 1u);
    const Json line = Json::parse(lines[0]);
    EXPECT_EQ(line["event"], "thread.event");
    EXPECT_EQ(line["session_id"], "global-session");
    EXPECT_EQ(line["user_id"], "thread-user");
    EXPECT_EQ(line["request_id"], "");
    EXPECT_EQ(line["device_id"], "own-device");
    // Duplicates are kept, in order: global, thread, explicit, builder.
    EXPECT_NE(lines[0].find(R"("metadata":{"dup":"global","dup":"thread","dup":"own","nullValue":"","dup":"builder"}})"),
              std::string::npos)
        << lines[0];
}

TEST_F(LoggingTest, BuilderFieldsBeatContextsAndUserIdComesOnlyFromContexts) {
    LogContext thread;
    thread.event = "ctx.event";
    thread.status = "ctx-status";
    thread.deviceId = "ctx-device";
    NXLogging::ScopedContext scope(thread);

    // The number 42 is no known status, yet it replaces ctx-status with the text unknown instead
    // of leaving the context's value. An empty message still writes a line, just without the
    // message key.
    LogBuilder(__FILE__, "f", 1).event("own.event").deviceId("").status(static_cast<ks::logging::Status>(42)).message("");
    const Json line = onlyLine();
    EXPECT_EQ(line["event"], "own.event");
    EXPECT_EQ(line["device_id"], "ctx-device"); // an empty deviceId keeps the context's value
    EXPECT_EQ(line["status"], "unknown");
    EXPECT_FALSE(line.contains("message"));
    EXPECT_FALSE(line.contains("user_id"));
}

TEST_F(LoggingTest, EmptyValuesFollowTheirSettersRules) {
    // Two rules meet here: deviceId and deviceIp ignore an empty text, so their keys are left out,
    // while requestId and errorMessage store it and their keys appear. Code that reads these lines
    // has to expect both forms.
    LogBuilder(__FILE__, "f", 1).deviceId("").deviceIp("").requestId("").errorMessage("").message("x");
    const Json line = onlyLine();
    EXPECT_FALSE(line.contains("device_id"));
    EXPECT_FALSE(line.contains("device_ip"));
    EXPECT_EQ(line["request_id"], "");
    EXPECT_EQ(line["error_message"], "");
    EXPECT_FALSE(line.contains("metadata"));
}

TEST_F(LoggingTest, MetadataObjectPresentButEmptyWhenOnlyEmptyGlobalKeys) {
    LogContext global;
    global.metadata = {{"", "v"}};
    NXLogging::setGlobalContext(global);
    LogBuilder(__FILE__, "f", 1).message("x");
    // The object is opened because the context has an entry, and the entry is then skipped for its
    // empty key. With no entries at all the metadata key is missing, as the test before this one
    // checks.
    EXPECT_EQ(onlyLine()["metadata"].dump(), "{}");
}

TEST_F(LoggingTest, KvTextsOfEveryValueType) {
    const char* nullText = nullptr;
    const std::string text = "text";
    // The values cover the types where a text could easily go wrong. Both char types are written
    // as numbers, so 200 does not become a raw byte, and booleans become 1 and 0. Floating-point
    // values keep six significant digits, which turns 1234567.0 into 1.23457e+06, so exact large
    // numbers should be passed as integers.
    LogBuilder(__FILE__, "f", 1)
        .kv("string", text)
        .kv("view", std::string_view("view"))
        .kv("literal", "literal")
        .kv("null", nullText)
        .kv("uchar", static_cast<unsigned char>(200))
        .kv("schar", static_cast<signed char>(-5))
        .kv("int", -42)
        .kv("ushort", static_cast<unsigned short>(65535))
        .kv("uint", 4294967295u)
        .kv("ulong", 18446744073709551615ul)
        .kv("ull", 18446744073709551615ull)
        .kv("ll", std::numeric_limits<long long>::min())
        .kv("true", true)
        .kv("false", false)
        .kv("tenth", 0.1)
        .kv("half", 0.5)
        .kv("big", 1234567.0)
        .kv("ip", IPv4::fromOctets(192, 168, 1, 10))
        .kv("uid", RdmUid(0x7A70, 1))
        .kv("cid", AcnCid())
        .kv("pid", other::ParameterId{0x60})
        .kv("", "ignored")
        .message("x");
    const Json metadata = onlyLine()["metadata"];
    // A list made up of pairs that start with a string becomes a JSON object. As ordered_json
    // compares members in sequence, the check also covers the order of the kv calls.
    const Json expected = {
        {"string", "text"},
        {"view", "view"},
        {"literal", "literal"},
        {"null", ""},
        {"uchar", "200"},
        {"schar", "-5"},
        {"int", "-42"},
        {"ushort", "65535"},
        {"uint", "4294967295"},
        {"ulong", "18446744073709551615"},
        {"ull", "18446744073709551615"},
        {"ll", "-9223372036854775808"},
        {"true", "1"},
        {"false", "0"},
        {"tenth", "0.1"},
        {"half", "0.5"},
        {"big", "1.23457e+06"},
        {"ip", "192.168.1.10"},
        {"uid", "7a70:1"},
        {"cid", AcnCid().toString()},
        {"pid", "PID_96"},
    };
    EXPECT_EQ(metadata, expected);
}

TEST_F(LoggingTest, MessageTwiceWritesTwoLinesAndNoMessageWritesNone) {
    {
        // The builder goes out of scope without a call to message(), which shows that its
        // destructor writes nothing.
        LogBuilder unused(__FILE__, "f", 1);
        unused.event("never.written");
    }
    EXPECT_TRUE(log_.lines().empty());

    LogBuilder builder(__FILE__, "f", 1);
    builder.event("twice");
    builder.message("one");
    // Timestamps carry milliseconds, so a pause of two makes them differ. That proves that the
    // time is taken in message() and not when the builder is created.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    builder.message("one");
    const auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(Json::parse(lines[0])["ts"], Json::parse(lines[1])["ts"]);
}

TEST_F(LoggingTest, FilteredLevelsWriteNothingAndMacrosEvaluateNothing) {
    // The warning threshold drops verbose, debug and info, and lets warning, error and fatal
    // through, which gives the three lines expected at the end.
    CapturedLog atWarning(LogLevel::warning); // replaces the fixture's logger for this test
    int evaluated = 0;
    // Counts how often a macro's arguments are evaluated. For a disabled level the whole chain is
    // skipped, so an expensive argument costs nothing, and one with a side effect does not run.
    auto count = [&] { return ++evaluated; };

    NXLOG_VERBOSE().event("x").kv("n", count()).message("dropped");
    NXLOG_DEBUG().kv("n", count()).message("dropped");
    NXLOG_INFO().kv("n", count()).message("dropped");
    NXLOG(LogLevel::none).kv("n", count()).message("dropped");
    // Without the macro the builder exists and its calls run; the level is checked when the
    // message is written. The level none writes nothing at either entry point.
    LogBuilder(__FILE__, "f", 1).level(LogLevel::none).message("dropped");
    LogBuilder(__FILE__, "f", 1).level(LogLevel::info).message("dropped");
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(atWarning.lines().empty());

    NXLOG_WARNING().kv("n", count()).message("kept");
    NXLOG_ERROR().message("kept");
    NXLOG_FATAL().message("kept");
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(atWarning.lines().size(), 3u);
}

TEST_F(LoggingTest, MacroInsideIfElseKeepsTheCallersElse) {
    bool elseTaken = false;
    const bool condition = false;
    // There are no braces on purpose. If the macro expanded to a bare if, the else below would
    // attach to it and elseTaken would stay false.
    if (condition)
        NXLOG_INFO().message("not reached");
    else
        elseTaken = true;
    EXPECT_TRUE(elseTaken);
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(LoggingTest, MacroRecordsTheFunctionAndLine) {
    // The number is that of the next line, so the log statement has to stay directly below this
    // one; a line put between them breaks the test. TestBody is the method that GoogleTest
    // generates around the test's code.
    const int line = __LINE__ + 1;
    NXLOG_INFO().message("here");
    EXPECT_EQ(onlyLine()["fn"], "TestBody@" + std::to_string(line));
}

TEST_F(LoggingTest, NothingIsWrittenWithoutALogger) {
    NXLogging::detail::removeLogger();
    // With no logger installed even the highest level counts as disabled, so the macro and
    // logPlain both return without writing.
    EXPECT_FALSE(NXLogging::isEnabled(LogLevel::fatal));
    NXLOG_FATAL().message("dropped");
    NXLogging::logPlain(LogLevel::fatal, "dropped");
    EXPECT_TRUE(log_.lines().empty());
}

// Each case: the bytes given to message(), and the exact JSON string body expected in the line.
struct EscapeCase {
    std::string input;
    std::string escaped;
};

TEST_F(LoggingTest, EscapingKeepsEveryLineValidJson) {
    // The length 7 is given for the text with a zero byte because a plain literal would end there.
    // Byte 0x7f is passed through, as JSON requires escapes only below 0x20. In the last row the
    // three bytes of a cut four-byte character become one replacement, and the complete character
    // after them survives.
    const std::vector<EscapeCase> cases = {
        {"tab\there", "tab\\there"},
        {"a\nb\rc", "a\\nb\\rc"},
        {"quote\" back\\", "quote\\\" back\\\\"},
        {std::string("nul\0cut", 7), "nul\\u0000cut"},
        {"\x01\x1f\x7f", "\\u0001\\u001f\x7f"},
        {"\x1b[31m", "\\u001b[31m"},
        {"ok \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x92\xA1", "ok \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x92\xA1"},
        // Invalid UTF-8: each maximal ill-formed part becomes one U+FFFD, as Python's decoder splits them
        // (b'...'.decode('utf-8', 'replace')).
        {"\xFF", "\xEF\xBF\xBD"},
        {"a\x80z", "a\xEF\xBF\xBDz"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong
        {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // above U+10FFFF
        {"\xE2\x82", "\xEF\xBF\xBD"},                             // truncated at the end
        {"\xE2\x82z", "\xEF\xBF\xBDz"},                           // truncated inside
        {"\xF0\x9F\x92", "\xEF\xBF\xBD"},
        {"\xF0\x9F\x92\xE2\x82\xAC", "\xEF\xBF\xBD\xE2\x82\xAC"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NXLogging::detail::escapeJson(c.input), c.escaped) << testing::PrintToString(c.input);
        // The same bytes go in as error message, metadata key, metadata value and message, so the
        // parse below fails if one of these places skips the escaping. An empty input would not
        // work here, because an empty key is dropped.
        LogBuilder(__FILE__, "f", 1).errorMessage(c.input).kv(c.input, c.input).message(c.input);
    }
    const auto lines = log_.lines();
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Json line = Json::parse(lines[i]); // throws on invalid JSON or invalid UTF-8
        // The expected body is decoded by the JSON parser too, so the comparison is between the
        // texts a reader would get. Line i belongs to case i, which is why the sizes are asserted
        // first.
        EXPECT_EQ(line["message"].get<std::string>(), Json::parse("\"" + cases[i].escaped + "\"").get<std::string>());
        EXPECT_EQ(line["error_message"], line["message"]);
        EXPECT_EQ(line["metadata"].begin().key(), line["message"].get<std::string>());
    }
}

TEST_F(LoggingTest, EscapingRandomBytesAlwaysGivesAValidJsonString) {
    // The fixed seed repeats the same inputs on each run with the same library, so a failure can
    // be reproduced; the failing bytes are printed as well.
    std::mt19937 random(20260305);
    // Bytes are drawn as int because the standard does not allow char types for this distribution.
    std::uniform_int_distribution<int> length(0, 24), byte(0, 255);
    for (int round = 0; round < 20000; ++round) {
        std::string input(static_cast<std::size_t>(length(random)), '\0');
        for (char& c : input)
            c = static_cast<char>(byte(random));
        const std::string escaped = NXLogging::detail::escapeJson(input);
        // nlohmann's parser rejects raw control characters and invalid UTF-8 inside strings.
        Json parsed;
        ASSERT_NO_THROW(parsed = Json::parse("\"" + escaped + "\"")) << testing::PrintToString(input);
        // Valid input comes back unchanged.
        if (escaped.find_first_of("\\\xEF") == std::string::npos) {
            // Reached when the result has no backslash and no byte 0xEF. A backslash marks an
            // escape and U+FFFD starts with 0xEF, so nothing was replaced and the text must be
            // identical. Valid input that contains such a byte itself is merely skipped.
            EXPECT_EQ(escaped, input);
        }
    }
}

TEST_F(LoggingTest, FormatIsoDateTimeUsesLocalTime) {
    tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 5;
    local.tm_hour = 7;
    local.tm_min = 8;
    local.tm_sec = 9;
    // The value -1 lets mktime work out whether daylight saving time applies. The seconds then
    // match the machine's own time zone, so the expected texts hold wherever the test runs.
    local.tm_isdst = -1;
    const long seconds = static_cast<long>(mktime(&local));
    // Milliseconds are padded to three digits: 45 becomes .045. Without the zeros it would read as
    // 450 milliseconds.
    EXPECT_EQ(NXLogging::detail::formatIsoDateTime(seconds, 45), "2026-03-05T07:08:09.045");
    EXPECT_EQ(NXLogging::detail::formatIsoDateTime(seconds + 1, 0), "2026-03-05T07:08:10.000");
    EXPECT_EQ(NXLogging::detail::formatIsoDateTime(seconds, 999), "2026-03-05T07:08:09.999");
}

TEST_F(LoggingTest, TidIsStablePerThreadAndDiffersBetweenThreads) {
    NXLOG_INFO().message("a");
    NXLOG_INFO().message("b");
    // The immediate join makes sure that c is the third line. The main thread is alive meanwhile,
    // so the system cannot give its id to the new thread.
    std::thread([] { NXLOG_INFO().message("c"); }).join();
    const auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Json::parse(lines[0])["tid"], Json::parse(lines[1])["tid"]);
    EXPECT_NE(Json::parse(lines[0])["tid"], Json::parse(lines[2])["tid"]);
}

TEST_F(LoggingTest, ScopedContextsNestAndRestore) {
    LogContext outer;
    outer.deviceId = "outer";
    LogContext inner;
    inner.status = "inner";
    {
        NXLogging::ScopedContext a(outer);
        {
            NXLogging::ScopedContext b(inner);
            ASSERT_TRUE(NXLogging::detail::threadContext.has_value());
            EXPECT_FALSE(NXLogging::detail::threadContext->deviceId) << "the previous context is replaced, not merged";
            EXPECT_EQ(NXLogging::detail::threadContext->status, "inner");
            // Re-installing the thread's own context is safe.
            NXLogging::ScopedContext same(*NXLogging::detail::threadContext);
            EXPECT_EQ(NXLogging::detail::threadContext->status, "inner");
        }
        // Scope b has ended and put back the context it found, so the device id is there again.
        // This relies on scopes ending in the reverse order of their creation, as blocks
        // guarantee.
        EXPECT_EQ(NXLogging::detail::threadContext->deviceId, "outer");
    }
    // The outermost scope restores the absence of a context, not an empty one.
    EXPECT_FALSE(NXLogging::detail::threadContext.has_value());
}

TEST_F(LoggingTest, CapturedContextFollowsWorkToAnotherThread) {
    LogContext global;
    global.sessionId = "session";
    NXLogging::setGlobalContext(global);

    NXLogging::LogContext captured;
    {
        ks::logging::RequestScope scope("api.device.read", std::string("req-1"), "dev-9", "");
        // Merging an empty context with those in force gives a single value that holds the
        // thread's fields and the global ones. It has to be taken inside this block, because the
        // request scope removes the thread context when it ends.
        captured = NXLogging::detail::mergeContexts({});
    }
    std::thread([&] {
        {
            // A new thread starts without a context, so the captured one must be installed there
            // explicitly. The inner block ends it before the second message is written.
            NXLogging::ScopedContext scope(captured);
            NXLOG_INFO().message("on worker");
        }
        EXPECT_FALSE(NXLogging::detail::threadContext.has_value());
        NXLOG_INFO().message("after");
    }).join();

    const auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 2u);
    const Json worker = Json::parse(lines[0]);
    EXPECT_EQ(worker["request_id"], "req-1");
    EXPECT_EQ(worker["event"], "api.device.read");
    EXPECT_EQ(worker["origin"], "api.device.read");
    EXPECT_EQ(worker["device_id"], "dev-9");
    EXPECT_EQ(worker["session_id"], "session");
    const Json after = Json::parse(lines[1]);
    EXPECT_FALSE(after.contains("request_id"));
    // The global context is visible from all threads, so the session id is still there after the
    // scope has ended, while the request id is gone.
    EXPECT_EQ(after["session_id"], "session");
}

TEST_F(LoggingTest, RequestScopesResolveAndRestoreRequestIds) {
    std::string outerId;
    {
        // Nothing is in force yet and no id is given, so a new one is drawn.
        ks::logging::RequestScope outer("api.network.reset", std::nullopt, "dev-1", "own-session");
        outerId = outer.requestId();
        EXPECT_EQ(outerId.size(), 36u);
        EXPECT_EQ(NXLogging::detail::threadContext->sessionId, "own-session");
        {
            // An empty id takes over the one in force on the thread, so nested work is logged
            // under the same request. The other fields start afresh from this scope's arguments.
            ks::logging::RequestScope inner("api.group.create", std::string(), "", "");
            EXPECT_EQ(inner.requestId(), outerId);
            EXPECT_FALSE(NXLogging::detail::threadContext->deviceId) << "outer fields do not survive";
            EXPECT_EQ(NXLogging::detail::threadContext->event, "api.group.create");
            // A given id wins over the inherited one.
            ks::logging::RequestScope given("api.session.user", std::string("given"), "", "");
            EXPECT_EQ(given.requestId(), "given");
        }
        EXPECT_EQ(NXLogging::detail::threadContext->event, "api.network.reset");
        EXPECT_EQ(NXLogging::detail::threadContext->deviceId, "dev-1");
    }
    EXPECT_FALSE(NXLogging::detail::threadContext.has_value());
    // All scopes have ended, so there is no id left to take over and a different one is drawn.
    ks::logging::RequestScope fresh("api.device.read", std::nullopt, "", "");
    EXPECT_NE(fresh.requestId(), outerId);
}

// Fresh request ids are the text of a random id and differ from scope to scope and from thread to thread
// (each thread's source is seeded on its own).
TEST_F(LoggingTest, FreshRequestIdsDifferAcrossScopesAndThreads) {
    std::vector<std::string> ids;
    const auto draw = [](std::vector<std::string>& into) {
        // The scope is a temporary and ends with its statement, so no request id is in force when
        // the next is drawn. If the scopes stayed alive, they could hand their id on and the ids
        // would not be independent.
        for (int i = 0; i < 4; ++i) into.push_back(ks::logging::RequestScope("api.x", std::nullopt, "", "").requestId());
    };
    draw(ids);
    std::vector<std::string> other;
    // Joining at once makes it safe to read other afterwards without a lock.
    std::thread([&] { draw(other); }).join();
    ids.insert(ids.end(), other.begin(), other.end());
    for (const std::string& id : ids) {
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t i = 0; i < id.size(); ++i) {
            // The 36 characters are 32 lower-case hex digits and four dashes, in groups of 8, 4,
            // 4, 4 and 12.
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            EXPECT_TRUE(dash ? id[i] == '-' : std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(static_cast<unsigned char>(id[i]))) << id;
        }
    }
    std::sort(ids.begin(), ids.end());
    // std::unique compares neighbours only, hence the sort before it. It returns the old end when
    // no two of the eight ids are equal.
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST_F(LoggingTest, BuildContextSetsOnlyNonEmptyIds) {
    const LogContext c = ks::logging::RequestScope::buildContext("api.x", "", "", "");
    EXPECT_EQ(c.event, "api.x");
    EXPECT_EQ(c.origin, "api.x");
    // The request id is set even when empty, as an optional without a value would not equal a
    // text. The device and session ids are left unset in that case, so a line can still take them
    // from another context.
    EXPECT_EQ(c.requestId, "");
    EXPECT_FALSE(c.deviceId);
    EXPECT_FALSE(c.sessionId);
    EXPECT_TRUE(c.metadata.empty());
}

TEST_F(LoggingTest, StatusTexts) {
    using ks::logging::Status;
    EXPECT_STREQ(ks::logging::statusText(Status::requested), "requested");
    EXPECT_STREQ(ks::logging::statusText(Status::succeeded), "succeeded");
    EXPECT_STREQ(ks::logging::statusText(Status::failed), "failed");
    EXPECT_STREQ(ks::logging::statusText(Status::rejected), "rejected");
    EXPECT_STREQ(ks::logging::statusText(Status::fallback), "fallback");
    EXPECT_STREQ(ks::logging::statusText(Status::timeout), "timeout");
    // A number outside the known values gives a fixed text, not a null pointer, so the result can
    // go straight into a log line.
    EXPECT_STREQ(ks::logging::statusText(static_cast<Status>(6)), "unknown");
}

} // namespace
