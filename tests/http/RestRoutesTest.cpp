// The device, network, server, upload and session routes: http-harness over fake services, driven from
// outside by tests/http/scripts/rest_checks.py (http.client, raw sockets for chunked, truncated and
// Expect: 100-continue bodies, curl for -F uploads and -D - headers); and the parsers and the sign-in
// reply mapping in process.
#include "api/auth/OfflineAuth.h"
#include "api/auth/SessionLock.h"
#include "http/RestBindings.h"
#include "http/RestRoutes.h"
#include "http/ServerHttpNX.h"
#include "web/HttpResponse.h"
#include "web/WebTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using webtest::kHarness;

const std::string kChecks = std::string(KORV_SOURCE_DIR) + "/tests/http/scripts/rest_checks.py";

void runSection(const std::string& section) {
    const auto result = webtest::runCommand("/usr/bin/python3 " + kChecks + " " + kHarness + " " + section + " 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    if (!result.output.empty())
        std::cout << result.output;
}

TEST(RestRoutes, DeviceCommandsBindingsAndReads) { runSection("device"); }
TEST(RestRoutes, StreamedGatewayUploads) { runSection("gateway"); }
TEST(RestRoutes, RdmFileTransfer) { runSection("rdm"); }
TEST(RestRoutes, NetworkRoutes) { runSection("network"); }
TEST(RestRoutes, ServerRoutesAndSignIn) { runSection("server"); }
TEST(RestRoutes, SessionImagesAndTelemetry) { runSection("session"); }
TEST(RestRoutes, RoutesThatWaitLeaveTheIoThread) { runSection("offload"); }
TEST(RestRoutes, FrameworkErrorsSayWhatHappened) { runSection("errors"); }
TEST(RestRoutes, BodiesAreRefusedBeforeTheyAreRead) { runSection("budget"); }
TEST(RestRoutes, BodiesHeldInMemoryHaveABudgetOfTheirOwn) { runSection("memory-budget"); }

using ks::http::detail::parseFileIdText;
using ks::http::detail::parseWholeInt;
using ks::http::detail::sanitizeUploadFilename;

TEST(RestBindings, FileIdText) {
    const std::vector<std::pair<std::string, std::optional<int>>> cases = {
        {"0", 0}, {"254", 254}, {" 7", 7}, {"+7", 7}, {"-0", 0}, {"255", std::nullopt}, {"-1", std::nullopt},
        {"7a", std::nullopt}, {"3.0", std::nullopt}, {"", std::nullopt}, {"+-1", std::nullopt},
        {"99999999999999999999", std::nullopt}, {"7 ", std::nullopt}};
    for (const auto& [text, want] : cases) {
        const auto got = parseFileIdText(text);
        EXPECT_EQ(got ? std::optional<int>(*got) : std::nullopt, want) << text;
    }
}

TEST(RestBindings, DownloadKeyHex) {
    EXPECT_EQ(ks::http::parseRdmFtcDownloadKeyHex("00:01:02:03:04:05:06:07:08:09:0a:0B:0c:0d:0e:0f")->size(), 16u);
    EXPECT_EQ(*ks::http::parseRdmFtcDownloadKeyHex("ab-CD_ef \t\r\n12"), (std::vector<std::uint8_t>{0xab, 0xcd, 0xef, 0x12}));
    EXPECT_TRUE(ks::http::parseRdmFtcDownloadKeyHex(" - : ")->empty());
    for (const char* bad : {"000000000000000000000000000000000", "abc", "0g", "zz"})
        EXPECT_FALSE(ks::http::parseRdmFtcDownloadKeyHex(bad)) << bad;
}

TEST(RestBindings, InterfaceIndexIsAWholeInteger) {
    EXPECT_EQ(parseWholeInt("7"), 7);
    EXPECT_EQ(parseWholeInt("-2"), -2);
    for (const char* bad : {"7x", "x7", "", " 7", "+7", "99999999999", "7.0"})
        EXPECT_FALSE(parseWholeInt(bad)) << bad;
}

TEST(RestBindings, UploadFileNames) {
    EXPECT_EQ(sanitizeUploadFilename("fw.bin"), "fw.bin");
    EXPECT_EQ(sanitizeUploadFilename("C:\\images\\fw.bin"), "fw.bin");
    EXPECT_EQ(sanitizeUploadFilename("a/b/"), "upload.bin");
    EXPECT_EQ(sanitizeUploadFilename("a\\"), "upload.bin");
    EXPECT_EQ(sanitizeUploadFilename("..."), "...");
    EXPECT_EQ(sanitizeUploadFilename(std::string(200, 'x')), std::string(200, 'x'));
    for (const std::string& bad : std::vector<std::string>{"..", "a/../b", "..\\x", "a\\..", std::string("a\x01") + "b",
                                                           "a\nb", "a\x7f", std::string(201, 'x')})
        EXPECT_FALSE(sanitizeUploadFilename(bad)) << bad;
}

TEST(RestBindings, KaldorUploadPathDeviceId) {
    using ks::http::detail::extractDeviceIdFromKaldorUploadPath;
    EXPECT_EQ(extractDeviceIdFromKaldorUploadPath("/api/device/d1/kaldor/firmware-upload", "/kaldor/firmware-upload"), "d1");
    EXPECT_FALSE(extractDeviceIdFromKaldorUploadPath("/api/device//kaldor/firmware-upload", "/kaldor/firmware-upload"));
    EXPECT_FALSE(extractDeviceIdFromKaldorUploadPath("/api/devices/d1/kaldor/firmware-upload", "/kaldor/firmware-upload"));
}

TEST(RestRoutes, LeftoverSpoolFilesAreRemoved) {
    webtest::TempDir dir;
    std::ofstream(dir.path() / "a.bin") << "x";
    std::ofstream(dir.path() / "b.bin") << "y";
    std::filesystem::create_directory(dir.path() / "keep");
    EXPECT_EQ(ks::http::removeLeftoverSpoolFiles(dir.path()), 2u);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "keep"));
    EXPECT_EQ(ks::http::removeLeftoverSpoolFiles(dir.path() / "missing"), 0u);
}

TEST(RestRoutes, SignInRepliesByException) {
    struct Case {
        std::function<void()> thrower;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {[] { throw ks::auth::OfflineRateLimitedError("too_many_attempts", "Wait"); }, 429,
         R"({"code":"too_many_attempts","message":"Wait"})"},
        {[] { throw ks::auth::OfflineAuthError("offline_expired", "Expired"); }, 401,
         R"({"code":"offline_expired","message":"Expired"})"},
        {[] { throw std::invalid_argument("offlineTicket is required"); }, 400,
         R"({"code":"invalid_request","message":"offlineTicket is required"})"},
        {[] { throw std::runtime_error("secret detail"); }, 500, R"({"code":"auth_request_failed","message":"Request failed"})"},
    };
    for (const auto& c : cases) {
        web::HttpResponsePtr reply;
        ks::http::ServerHttpNX::respondAuth([&](const web::HttpResponsePtr& r) { reply = r; },
                                            [&]() -> nlohmann::json { c.thrower(); return {}; });
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status(), c.status);
        EXPECT_EQ(reply->body(), c.body);
    }
    web::HttpResponsePtr reply;
    ks::http::ServerHttpNX::respondAuth([&](const web::HttpResponsePtr& r) { reply = r; },
                                        [] { return nlohmann::json{{"uid", "u1"}}; });
    EXPECT_EQ(reply->status(), 200);
    EXPECT_EQ(reply->body(), R"({"uid":"u1"})");
}

} // namespace
