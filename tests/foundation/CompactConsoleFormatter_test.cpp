/*
 * Checks how a log record becomes one short console line, and how the console sink colours and
 * writes it. Most tests build a JSON line with LogBuilder, pass it through show() with a fixed
 * time, and compare the whole result, so spacing and order count as well. The extraction helpers
 * are also called directly with broken or unusual text, because they scan the line by simple rules
 * and must still return something defined. The last test goes through an installed logger and
 * reads the bytes back from a temporary file.
 */
#include "foundation/CompactConsoleFormatter.h"

#include <cstdio>
#include <ctime>

#include <gtest/gtest.h>

#include "foundation/LogBackend.h"
#include "foundation/LogConsoleSink.h"
#include "foundation/NXLogging.h"

using NXLogging::CompactConsoleFormatter;
using NXLogging::LogLevel;
using NXLogging::LogRecord;

namespace {

// 07:08:09.045 local time on 5 March 2026.
std::chrono::system_clock::time_point exampleTime() {
    tm local{};
    local.tm_year = 2026 - 1900;
    // tm_mon counts from 0, so 2 is March.
    local.tm_mon = 2;
    local.tm_mday = 5;
    local.tm_hour = 7;
    local.tm_min = 8;
    local.tm_sec = 9;
    // With -1 mktime works out by itself whether daylight saving time applies. The formatter
    // prints local time, so the text is 07:08:09.045 in whatever zone the test runs.
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&local)) + std::chrono::milliseconds(45);
}

// The level comes from the record and not from the text, so the same line can be shown at another
// level.
std::string show(const std::string& text, LogLevel level = LogLevel::info) {
    LogRecord record;
    record.level = level;
    record.time = exampleTime();
    record.text = text;
    return CompactConsoleFormatter::format(record);
}

// A builder line as message() writes it (time stamp aside).
std::string lineOf(const NXLogging::LogBuilder& builder, std::string_view message) {
    return builder.buildLine(message);
}

// Function name and line number are fixed, so the expected "[handle@137]" does not change when
// this file is edited.
NXLogging::LogBuilder builder() { return NXLogging::LogBuilder(__FILE__, "handle", 137); }

TEST(CompactConsoleFormatter, ShowsTheExampleLine) {
    const std::string line = lineOf(builder().event("protocol.llrp.device_found").kv("uid", "7a70:1"),
                                    "LLRP: could not add new device to manager");
    EXPECT_EQ(show(line, LogLevel::warning),
              "07:08:09.045  WARN   [protocol.llrp.device_found] [handle@137] LLRP: could not add new device to "
              "manager data={ uid=7a70:1 }\n");
}

TEST(CompactConsoleFormatter, PlainTextShowsTimeLevelAndText) {
    // The level is padded to seven columns, "WARN" plus three spaces or "ERROR" plus two, so the
    // texts line up.
    EXPECT_EQ(show("hello", LogLevel::warning), "07:08:09.045  WARN   hello\n");
    EXPECT_EQ(show("x", LogLevel::verbose), "07:08:09.045  VERB   x\n");
    EXPECT_EQ(show("x", LogLevel::error), "07:08:09.045  ERROR  x\n");
    // Starts with "{": read as JSON even though the file would wrap it.
    EXPECT_EQ(show(R"({"message":"inner","event":"e")", LogLevel::info), "07:08:09.045  INFO   [e] inner\n");
}

TEST(CompactConsoleFormatter, DataBlockItems) {
    // The cases fix which items appear and in what order. An origin equal to the event is left out
    // as a repetition. The first non-empty target moves ahead of the other pairs, while a second
    // one keeps its place, giving "target=t1, a=1, target=t2". A value with a space is put in
    // quotes, and a newline inside an error is shown as \n so that it stays on one line.
    const struct {
        std::string line;
        std::string expected; // everything after the time and level
    } cases[] = {
        {lineOf(builder().event("a.b").origin("a.b"), "m"), "[a.b] [handle@137] m\n"},
        {lineOf(builder().event("a.b").origin("c.d"), "m"), "[a.b] [handle@137] m data={ origin=c.d }\n"},
        {lineOf(builder().kv("k", "two words").kv("q", "say\"hi\""), "m"), "[handle@137] m data={ k=\"two words\", q=say\"hi\" }\n"},
        {lineOf(builder().status(ks::logging::Status::failed).kv("a", "1").kv("target", "t1").kv("target", "t2"), "m"),
         "[handle@137] m data={ status=failed, target=t1, a=1, target=t2 }\n"},
        {lineOf(builder().kv("target", "").kv("target", "t2"), "m"), "[handle@137] m data={ target=t2 }\n"},
        {lineOf(builder().deviceId("dev").property("dmx_address").errorMessage("line1\nline2"), "m"),
         "[handle@137] m data={ device=dev, property=dmx_address, error=line1\\nline2 }\n"},
        {lineOf(builder().durationMs(12), "m"), "[handle@137] m  12ms\n"},
        {lineOf(builder(), "two\nlines"), "[handle@137] two\nlines\n"},
        // A "}" in a value ends the metadata object early on the console.
        {lineOf(builder().kv("a", "x}y").kv("b", "2"), "m"), "[handle@137] m data={ a=x} }\n"},
        // A metadata pair named like a top-level key fills the top-level slot when that key is absent.
        {lineOf(builder().kv("status", "meta"), "m"), "[handle@137] m data={ status=meta, status=meta }\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(show(c.line), "07:08:09.045  INFO   " + c.expected) << c.line;
    }
}

// The limit is inclusive: 240 characters appear whole, and 300 are cut to 240 plus "...". In the
// last check the limit of 3 falls inside the two-byte é, so the cut moves back to "ab".
TEST(CompactConsoleFormatter, PayloadIsAbbreviatedAfter240Characters) {
    const std::string exact(240, 'p');
    EXPECT_EQ(show(lineOf(builder().payload(exact), "m")), "07:08:09.045  INFO   [handle@137] m  payload=" + exact + "\n");
    const std::string longer(300, 'p');
    EXPECT_EQ(show(lineOf(builder().payload(longer), "m")),
              "07:08:09.045  INFO   [handle@137] m  payload=" + std::string(240, 'p') + "...\n");
    // Never half a UTF-8 sequence.
    EXPECT_EQ(CompactConsoleFormatter::abbreviateForConsole("ab\xC3\xA9", 3), "ab...");
}

// A plain line may quote what a peer sent (a node's name): a terminal control sequence or invalid UTF-8
// in it is shown escaped, never passed to the terminal.
TEST(CompactConsoleFormatter, ControlBytesOfAPeersTextAreEscaped) {
    // The byte 0xff can never occur in UTF-8, so it is replaced by U+FFFD, which is EF BF BD when
    // encoded. The two control bytes remain readable as \x1b and \x7f.
    EXPECT_EQ(show("Port 'a\x1b[2Jb\x7f' name changed \xff"),
              "07:08:09.045  INFO   Port 'a\\x1b[2Jb\\x7f' name changed \xEF\xBF\xBD\n");
}

TEST(CompactConsoleFormatter, RequestIdAndFunctionAreBracketed) {
    // A bare "operator()" is kept because no other name is left to show; behind a class name, as
    // in "Foo::operator ()", it is dropped.
    const std::string line = lineOf(NXLogging::LogBuilder(__FILE__, "operator()", 5).requestId("r-1").event("e"), "m");
    EXPECT_EQ(show(line), "07:08:09.045  INFO   [e] [r-1] [operator()@5] m\n");
}

TEST(CompactConsoleFormatter, CleanFunctionName) {
    EXPECT_EQ(CompactConsoleFormatter::cleanFunctionName("handle@137"), "handle@137");
    EXPECT_EQ(CompactConsoleFormatter::cleanFunctionName("Foo::operator ()@12"), "Foo@12");
    // Lambda parts are removed also when nested, and the line number after "@" survives.
    EXPECT_EQ(CompactConsoleFormatter::cleanFunctionName("run::<lambda_1>::<lambda_2>@7"), "run@7");
    EXPECT_EQ(CompactConsoleFormatter::cleanFunctionName("noline"), "noline");
}

TEST(CompactConsoleFormatter, ExtractionHelpersOnMalformedText) {
    EXPECT_EQ(CompactConsoleFormatter::extractJsonString("{\"a\":\"x\\ty\\\"z\\u0001\"}", "a"), "x\ty\"zu0001");
    EXPECT_EQ(CompactConsoleFormatter::extractJsonString("{\"a\":\"unterminated", "a"), "unterminated");
    EXPECT_EQ(CompactConsoleFormatter::extractJsonString("{\"a\":\"trailing\\", "a"), "trailing\\");
    // A string value must follow the colon directly, so a space yields an empty result.
    // extractJsonToken does skip spaces, as its first check shows.
    EXPECT_EQ(CompactConsoleFormatter::extractJsonString("{\"a\": \"spaced\"}", "a"), "");
    EXPECT_EQ(CompactConsoleFormatter::extractJsonString("{}", "a"), "");
    EXPECT_EQ(CompactConsoleFormatter::extractJsonString("not json \"a\":\"x\"", "a"), "");
    EXPECT_EQ(CompactConsoleFormatter::extractJsonToken("{\"d\":  42,\"e\":1}", "d"), "42");
    EXPECT_EQ(CompactConsoleFormatter::extractJsonToken("{\"d\":true}", "d"), "true");
    EXPECT_EQ(CompactConsoleFormatter::extractJsonToken("{\"d\":}", "d"), "");
    // Nested braces are counted, so the object ends at its own closing brace and not at the first
    // one. Without a closing brace the rest of the text is returned.
    EXPECT_EQ(CompactConsoleFormatter::extractJsonObject("{\"m\":{\"a\":{\"b\":1}},\"x\":2}", "m"), "{\"a\":{\"b\":1}}");
    EXPECT_EQ(CompactConsoleFormatter::extractJsonObject("{\"m\":{\"a\":{", "m"), "{\"a\":{");
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(CompactConsoleFormatter::extractMetadataKV("{\"metadata\":{\"a\":\"1\",\"k\\\"q\":\"2\"}}"),
              (Pairs{{"a", "1"}, {"k\"q", "2"}}));
    // A value that is not a string ends the scan: "a" is kept with an empty value and "b" is not
    // reached.
    EXPECT_EQ(CompactConsoleFormatter::extractMetadataKV("{\"metadata\":{\"a\":1,\"b\":\"2\"}}"), (Pairs{{"a", ""}}));
    EXPECT_EQ(CompactConsoleFormatter::extractMetadataKV("{\"metadata\":{}}"), Pairs{});
    EXPECT_EQ(CompactConsoleFormatter::extractMetadataKV("{\"metadata\":{x\"a\":\"1\"}}"), Pairs{});
}

TEST(LogConsoleSink, ColoursOnlyWhenAskedAndWritesWholeLines) {
    struct Case {
        LogLevel level;
        std::string before;
        bool reset;
    } cases[] = {
        {LogLevel::fatal, "\x1b[97m\x1b[41m", true}, {LogLevel::error, "\x1b[91m", true},
        {LogLevel::warning, "\x1b[93m", true},       {LogLevel::info, "", false},
        {LogLevel::debug, "\x1b[96m", true},         {LogLevel::verbose, "\x1b[96m", true},
    };
    for (const bool colour : {true, false}) {
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        auto sink = std::make_shared<NXLogging::LogConsoleSink>(out, colour);
        NXLogging::detail::installLogger({sink}, LogLevel::verbose);
        for (const auto& c : cases)
            NXLogging::logPlain(c.level, "text");
        // The logger is removed before the file is read and closed, so no later log line can go to
        // a closed file.
        NXLogging::detail::removeLogger();

        std::rewind(out);
        std::string written;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;)
            written.append(buffer, n);
        std::fclose(out);

        // The position moves through the output one line at a time, so a missing or extra byte
        // upsets the next comparison.
        std::size_t at = 0;
        for (const auto& c : cases) {
            const std::string expectedStart = colour ? c.before : "";
            ASSERT_EQ(written.compare(at, expectedStart.size(), expectedStart), 0) << written;
            const std::size_t end = written.find('\n', at);
            ASSERT_NE(end, std::string::npos);
            EXPECT_NE(written.substr(at, end - at).find("  text"), std::string::npos);
            at = end + 1;
            // The reset comes after the newline, so it is looked for once the line has ended. Its
            // two sequences take 4 bytes each, which makes the 8. Info lines have no colour and
            // therefore no reset.
            if (colour && c.reset) {
                EXPECT_EQ(written.compare(at, 8, "\x1b[0m\x1b[0K"), 0);
                at += 8;
            }
        }
        // Nothing may follow the last expected line.
        EXPECT_EQ(at, written.size());
    }
}

} // namespace
