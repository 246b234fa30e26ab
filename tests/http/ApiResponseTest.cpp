// Reply helpers: bodies, key order, the 5xx message replacement, command statuses and file downloads.
#include "http/ApiResponse.h"
#include "rest/model/CommandResponse.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

using nlohmann::json;
using org::openapitools::server::model::CommandResponse;

// Records what a helper sends. The callback holds a pointer to this object, so the object must
// stay in place and alive until the helper has called it; calls shows whether a reply was sent at
// all, and how often.
struct Captured {
    web::HttpResponsePtr reply;
    int calls = 0;
    web::ResponseCallback callback() {
        return [this](const web::HttpResponsePtr& r) {
            reply = r;
            ++calls;
        };
    }
};

// 499 and 500 are the two sides of the limit: the first is the last status whose text reaches the
// client, the second the first whose text is replaced.
TEST(ApiResponse, MessageBodyKeepsCallerTextBelow500AndHidesItFrom500) {
    Captured c;
    response::msg(c.callback(), 499, "Bad thing");
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.reply->status(), 499);
    // The exact string also pins the key order, which is alphabetical as nlohmann::json sorts its
    // keys by default.
    EXPECT_EQ(c.reply->body(), R"({"message":"Bad thing","status":499})");
    EXPECT_EQ(c.reply->contentType(), web::HttpResponse::kJsonContentType);

    for (int status : {500, 503}) {
        Captured d;
        response::msg(d.callback(), status, "sqlite: disk I/O error at /var/secret");
        EXPECT_EQ(d.reply->status(), status);
        EXPECT_EQ(json::parse(d.reply->body()),
                  (json{{"message", response::kServerFailureMessage}, {"status", status}}));
        // Checked apart from the equality above so that leaked internal text fails by name.
        EXPECT_EQ(d.reply->body().find("sqlite"), std::string::npos);
    }
}

// In these records status is a JSON string, unlike the number that response::msg writes.
TEST(ApiResponse, CommandHelpersBuildTheRecordInKeyOrder) {
    Captured ok;
    response::commandOk(ok.callback(), "req-1");
    EXPECT_EQ(ok.reply->body(),
              R"({"message":"Command executed successfully","requestId":"req-1","status":"200","type":"success"})");

    Captured disconnect;
    response::commandOkDeviceWillDisconnect(disconnect.callback(), "req-2");
    // The extra key comes first only because it sorts before message.
    EXPECT_EQ(disconnect.reply->body(), R"({"deviceWillDisconnect":true,"message":"Command executed successfully",)"
                                        R"("requestId":"req-2","status":"200","type":"success"})");

    Captured error;
    response::commandError(error.callback(), 409, "Device communication is paused");
    EXPECT_EQ(error.reply->status(), 409);
    EXPECT_EQ(error.reply->body(),
              R"({"message":"Device communication is paused","requestId":"","status":"409","type":"error"})");

    Captured warning;
    response::commandWarning(warning.callback(), 202, "Partly applied");
    EXPECT_EQ(json::parse(warning.reply->body())["type"], "warning");
    // No request id was passed, yet the key is present with an empty string.
    EXPECT_EQ(json::parse(warning.reply->body())["requestId"], "");
}

TEST(ApiResponse, CommandStatusMustBeAWholeKnownDecimalStatus) {
    struct Case {
        const char* text;
        int expected;
    };
    // 103 and 511 are accepted, while 299 and 600 are plain decimals that still fall back to 500.
    // Spaces and a plus sign are listed because lenient conversions such as std::stoi accept some
    // of them, and 2000000000000 does not fit a 32-bit int.
    const Case cases[] = {
        {"200", 200}, {"404", 404}, {"511", 511}, {"103", 103}, {"299", 500},  {"200 ", 500}, {" 200", 500},
        {"+200", 500}, {"", 500},   {"abc", 500}, {"-200", 500}, {"2000000000000", 500}, {"0x1F4", 500}, {"600", 500},
    };
    for (const auto& c : cases) {
        CommandResponse record;
        record.setType("error");
        record.setStatus(c.text);
        record.setMessage("m");
        record.setRequestId("r");
        EXPECT_EQ(ks::http::detail::commandStatusCodeForResponse(record), c.expected) << '"' << c.text << '"';
    }
}

// Only the HTTP status falls back: the body still says 299 and keeps its message, although
// response::msg would replace the text at 500.
TEST(ApiResponse, RespondCommandKeepsTheRecordsOwnBodyAtAFallbackStatus) {
    CommandResponse record;
    record.setType("error");
    record.setStatus("299");
    record.setMessage("Device not found");
    record.setRequestId("");
    Captured c;
    ks::http::detail::respondCommand(c.callback(), record);
    EXPECT_EQ(c.reply->status(), 500);
    EXPECT_EQ(c.reply->body(), R"({"message":"Device not found","requestId":"","status":"299","type":"error"})");

    // The same record with a known status is sent under that status, so the fallback depends on
    // the status text alone.
    record.setStatus("404");
    Captured d;
    ks::http::detail::respondCommand(d.callback(), record);
    EXPECT_EQ(d.reply->status(), 404);
}

// The byte 0xFF never occurs in UTF-8, and nlohmann::json throws by default when it serialises
// such a string. Zero calls means the exception leaves the caller still free to send another
// reply.
TEST(ApiResponse, InvalidUtf8ThrowsBeforeTheCallback) {
    Captured c;
    EXPECT_ANY_THROW(response::msg(c.callback(), 400, std::string("bad \xff text")));
    EXPECT_EQ(c.calls, 0);
}

TEST(ApiResponse, FileDownloadEscapesItsNameAndAnswers404ForMissingFiles) {
    // The process id keeps test runs at the same time from sharing a directory.
    const auto dir = std::filesystem::temp_directory_path() / ("korv-http-file-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "session.log";
    {
        // The inner scope closes the stream, which flushes the content to disk before the helper
        // reads it.
        std::ofstream out(path, std::ios::binary);
        // The length of 9 is explicit (4 + 1 + 3 + 1) because the literal would otherwise end at
        // the zero byte, and the body must carry that byte through.
        out << std::string("line\0two\n", 9);
    }
    Captured c;
    // Left as it is, the quote would end the quoted file name and the line break would start a
    // header of its own.
    response::file(c.callback(), path, "a\"b\r\nX-Evil: 1.log");
    EXPECT_EQ(c.reply->status(), 200);
    EXPECT_EQ(c.reply->body(), std::string("line\0two\n", 9));
    EXPECT_EQ(c.reply->contentType(), "text/plain; charset=utf-8");
    EXPECT_EQ(c.reply->getHeader("Content-Disposition"), web::attachmentDisposition("a\"b\r\nX-Evil: 1.log"));
    EXPECT_EQ(c.reply->getHeader("Content-Disposition").find('\n'), std::string::npos);

    const auto empty = dir / "empty.log";
    // An empty file exists, so it must give 200 with an empty body and not the 404 of a missing
    // one.
    std::ofstream(empty).close();
    Captured e;
    response::file(e.callback(), empty, "empty.log");
    EXPECT_EQ(e.reply->status(), 200);
    EXPECT_TRUE(e.reply->body().empty());
    EXPECT_EQ(e.reply->getHeader("Content-Disposition"), R"(attachment; filename="empty.log")");

    Captured missing;
    response::file(missing.callback(), dir / "nope.log", "nope.log");
    EXPECT_EQ(missing.reply->status(), 404);
    EXPECT_EQ(missing.reply->body(), "File not found");
    // EXPECT macros carry on after a failure, so a failed check above does not keep the directory
    // from being removed.
    std::filesystem::remove_all(dir);
}

} // namespace
