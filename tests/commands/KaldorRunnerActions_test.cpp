/*
 * Checks what the runner accepts as an upload, how a large image reaches the gateway, and what
 * form posts look like once parsed. Refusals are checked on the return value before any command
 * starts. The upload tests then run over real sockets, against a recorder with scripted delays and
 * early closes or a listener that never reads. An upload the gateway took, or may have taken,
 * arrives in the accepted list and gets no verdict here, while a cut one ends in a failure
 * verdict. A spooled file has to disappear once its upload is over, whether it was delivered or
 * cancelled.
 */
#include "KaldorRunnerTestSupport.h"

namespace {

using namespace kaldorrunnertest;

// What counts is presence, not value: an empty label or a level of 0 is a real change to send, and
// testing for non-empty or non-zero would lose it.
TEST(KaldorModelHelpers, AnyFieldSet) {
    EXPECT_FALSE(ks::kaldor_model::hasAnyFieldSet(model::KaldorDmxPortUpdate()));
    EXPECT_FALSE(ks::kaldor_model::hasAnyFieldSet(model::KaldorDmxInputUpdate()));
    EXPECT_TRUE(ks::kaldor_model::hasAnyFieldSet(recordOf<model::KaldorDmxPortUpdate>(R"({"label":""})")));
    EXPECT_TRUE(ks::kaldor_model::hasAnyFieldSet(recordOf<model::KaldorDmxPortUpdate>(R"({"emergencyLevel":0})")));
    EXPECT_TRUE(ks::kaldor_model::hasAnyFieldSet(recordOf<model::KaldorDmxInputUpdate>(R"({"rangeTo":0})")));
}

TEST_F(KaldorWriteTest, UnusableImagesAreRefused) {
    const std::string dir = korvtest::makeSharedTempDir("kaldor-images");
    ASSERT_FALSE(dir.empty());
    // The file is created empty and then set to its length without writing data, so the one above
    // 1 GiB takes little time, and little space where sparse files are supported.
    const auto made = [&](const std::string& name, uint64_t size) {
        std::ofstream(dir + "/" + name).close();
        std::filesystem::resize_file(dir + "/" + name, size);
        return std::make_shared<const ks::core::KaldorUploadFile>(ks::core::KaldorUploadFile{dir + "/" + name, name, size});
    };
    std::filesystem::create_directory(dir + "/folder");
    // Each row breaks one condition. In "another size than recorded" the file holds 10 bytes while
    // the record says 11, so the size is checked against the disk and not taken from the record.
    const std::vector<std::pair<const char*, std::shared_ptr<const ks::core::KaldorUploadFile>>> files = {
        {"no file", nullptr},
        {"missing", std::make_shared<const ks::core::KaldorUploadFile>(ks::core::KaldorUploadFile{dir + "/gone", "gone", 10})},
        {"a directory", std::make_shared<const ks::core::KaldorUploadFile>(ks::core::KaldorUploadFile{dir + "/folder", "folder", 10})},
        {"empty", made("empty.bin", 0)},
        {"another size than recorded",
         std::make_shared<const ks::core::KaldorUploadFile>(ks::core::KaldorUploadFile{made("short.bin", 10)->path, "short.bin", 11})},
        {"no name", std::make_shared<const ks::core::KaldorUploadFile>(ks::core::KaldorUploadFile{made("noname.bin", 10)->path, "", 10})},
        {"over 1 GiB", made("huge.bin", KaldorCommandRunner::kMaxFileImage + 1)},
    };
    for (const auto& [name, file] : files) {
        for (const bool firmware : {true, false}) {
            const auto result = firmware ? runner.uploadFirmware(resolved, file, std::nullopt)
                                         : runner.uploadWebInterface(resolved, file, std::nullopt);
            ASSERT_FALSE(result.has_value()) << name;
            EXPECT_EQ(std::get<DeviceError>(result.error()).kind, DeviceError::InvalidParameter) << name;
        }
    }
    // Images passed in memory have a limit of their own. Both ends are tried: no bytes at all, and
    // one byte more than allowed.
    for (const size_t size : {size_t(0), size_t(KaldorCommandRunner::kMaxBytesImage + 1)}) {
        const std::vector<uint8_t> image(size, 0x5A);
        const auto result = runner.uploadWebInterface(resolved, image, "web.bin", std::nullopt);
        ASSERT_FALSE(result.has_value()) << size;
        EXPECT_EQ(std::get<DeviceError>(result.error()).kind, DeviceError::InvalidParameter);
    }
    EXPECT_TRUE(observer.started.empty());
    korvtest::finishTempDir(dir, HasFailure(), "kaldor images");
}

TEST_F(KaldorUploadTest, FileStreamedWholeThenTheUsualTimeLimit) {
    // The 6 s delay is meant for the settings read at the end of the test, not for the upload.
    startRecorder({{"/Setting.json", json::array({{{"delay_ms", 6000}, {"body", R"({"code":200,"data":{"DeviceName":"Slow"}})"}}})}});
    constexpr uint64_t kSize = uint64_t(64) << 20;
    auto file = spooled("firmware.bin", kSize);
    // Path and digest are taken now because the file is moved into the upload and deleted after
    // it. The first 64 characters of the sha256sum output are the hex digest.
    const std::string path = file->path.string();
    const std::string sha = korvtest::runCommand({"sha256sum", path}).output.substr(0, 64);
    const auto result = runner.uploadFirmware(resolved, std::move(file), std::string("req-fw"));
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(waitUntil([&] { return !accepted.empty(); }));
    EXPECT_EQ(accepted[0].type, DevicePropertyType::KaldorFirmwareUpdate);
    EXPECT_EQ(accepted[0].requestId, "req-fw");
    EXPECT_EQ(accepted[0].result, HttpResult::Success);
    EXPECT_EQ(accepted[0].fileName, "firmware.bin");
    // Bytes sent must equal the total. The total may exceed the 67108864 bytes of the file, since
    // the multipart framing counts too, hence the lower bound in the next check.
    EXPECT_EQ(progress, (std::pair<uint64_t, uint64_t>{progress.second, progress.second}));
    EXPECT_GE(progress.second, kSize);
    EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(path); })) << "the spooled file stayed";
    EXPECT_TRUE(observer.completed.empty());  // left to the device controller

    bool found = false;
    for (const std::string& line : recorder->lines()) {
        const json entry = json::parse(line);
        if (entry["path"] != "/upload.cgi") continue;
        found = true;
        ASSERT_EQ(entry["parts"].size(), 2u) << line;
        EXPECT_EQ(entry["parts"][0]["filename"], "firmware.bin");
        EXPECT_EQ(entry["parts"][0]["size"], kSize);
        // The digest of the received part equals the one taken from disk, so the content is
        // compared and not just its length.
        EXPECT_EQ(entry["parts"][0]["sha256"], sha);
    }
    EXPECT_TRUE(found);

    // Back to the manager's limit, not a fixed one: a read the gateway answers after 6 s still succeeds.
    EXPECT_EQ(gateway->timeout(), 32000u);
    std::optional<HttpResult> read;
    gateway->getSettings([&](HttpResult r, const kaldor::DeviceSettings&) { read = r; });
    // The wait outlasts both the 6 s delay and the 32 s limit, so a read that timed out would show
    // up as a wrong result and not as a missing one.
    ASSERT_TRUE(waitUntil([&] { return read.has_value(); }, std::chrono::seconds(40)));
    EXPECT_EQ(*read, HttpResult::Success);
}

TEST_F(KaldorUploadTest, GatewayClosingAfterOrDuringTheBody) {
    // The script's entries serve the two uploads in order: the first connection closes once the
    // body is in, the second after 1 MiB of it.
    startRecorder({{"/upload.cgi", json::array({{{"close_after_bytes", 0}}, {{"close_after_body_bytes", 1 << 20}}})}});
    // After the whole body: the gateway may be applying the image.
    auto whole = spooled("web-whole.bin", uint64_t(4) << 20);
    const std::string wholePath = whole->path.string();
    ASSERT_TRUE(runner.uploadWebInterface(resolved, std::move(whole), std::nullopt).has_value());
    ASSERT_TRUE(waitUntil([&] { return !accepted.empty(); }));
    EXPECT_EQ(accepted[0].type, DevicePropertyType::KaldorWebInterfaceUpdate);
    // With the whole body delivered and no answer, the outcome is unknown. It is handed on as a
    // timeout among the accepted uploads, not reported as a failed command.
    EXPECT_EQ(accepted[0].result, HttpResult::Timeout);
    EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(wholePath); }));

    // In the middle of the body: a failure, passed to the caller's completion too. The recorder reads
    // through a small buffer, so the client is still sending when the close comes as long as the rest of
    // the body exceeds what the client's own send buffer may grow to.
    std::optional<CommandCheckResult> seen;
    uint64_t sendBufferLimit = 0;
    {
        uint64_t least = 0, initial = 0;
        std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> least >> initial >> sendBufferLimit;
    }
    // Takes the larger of 8 MiB and 2 MiB plus twice the send buffer limit. A limit of 4 MiB gives
    // 10 MiB; if the setting cannot be read the limit stays 0 and 8 MiB is used.
    const std::vector<uint8_t> image(std::max<size_t>(size_t(8) << 20, (size_t(2) << 20) + 2 * sendBufferLimit), 0x42);
    ASSERT_TRUE(runner.uploadFirmware(resolved, image, "fw.bin", std::nullopt,
                                      [&](const CommandCheckResult& verdict) { seen = verdict; })
                    .has_value());
    // Waits for either outcome, so a cut body wrongly taken as delivered fails at once instead of
    // using up the wait.
    ASSERT_TRUE(waitUntil([&] { return seen.has_value() || accepted.size() > 1; }));
    ASSERT_TRUE(seen.has_value()) << "the cut body was taken as delivered: " << progress.first << "/" << progress.second;
    EXPECT_EQ(seen->status, CommandCheckStatus::Failure);
    EXPECT_EQ(seen->message, "Firmware upload failed: Unable to reach the device");
    EXPECT_EQ(accepted.size(), 1u);
    EXPECT_EQ(gateway->timeout(), 32000u);
}

TEST_F(KaldorUploadTest, CancelledMidUploadReleasesTheSpooledFile) {
    // A gateway that takes the connection and never reads: the body stalls once the buffers are full.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    // The port was left 0, so the system picks a free one and getsockname reads it back. listen is
    // enough for clients to connect, although accept is never called.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    aimAt(ntohs(address.sin_port));

    auto file = spooled("stalled.bin", uint64_t(64) << 20);
    const std::string path = file->path.string();
    ASSERT_TRUE(runner.uploadFirmware(resolved, std::move(file), std::nullopt).has_value());
    // Cancelling before any progress would not test a running upload. The check that follows makes
    // sure the body was still incomplete.
    ASSERT_TRUE(waitUntil([&] { return progressCalls > 0; })) << "no progress before the stall";
    EXPECT_LT(progress.first, progress.second);
    // The gateway removed: its work is cancelled with it, and nothing answers any more.
    gateway->cancelAll();
    // Both handles are dropped, as either one would keep the gateway object alive.
    gateway.reset();
    resolved.kaldorDevice.reset();
    EXPECT_TRUE(korvtest::eventually([&] { return !std::filesystem::exists(path); })) << "the spooled file stayed";
    EXPECT_TRUE(accepted.empty());
    EXPECT_TRUE(observer.completed.empty()) << lastVerdict().message << " after " << progress.first << "/" << progress.second;
    ::close(listener);
}

// The same table against the recording gateway over the production client: the forms as Python's own
// parser reads them, in order.
TEST_F(KaldorUploadTest, FormsAsTheGatewayParsesThem) {
    startRecorder(json::object());
    // The recorder's log keeps growing over the cases. This index lives outside the loop, so each
    // case looks at its own new lines only.
    size_t seen = 0;
    for (const FormCase& c : formCases()) {
        SCOPED_TRACE(c.name);
        // Start values are restored before each case arranges its own, so one case's writes do not
        // leak into the next.
        knownWithStartValues();
        c.arrange();
        // Taken before the command runs: the wait below needs one verdict more than this, and
        // earlier cases have already left theirs.
        const size_t verdicts = observer.completed.size();
        ASSERT_TRUE(c.act().has_value());
        ASSERT_TRUE(waitUntil([&] { return observer.completed.size() > verdicts; })) << c.name;
        std::vector<json> posts;
        const auto lines = recorder->lines();
        for (; seen < lines.size(); ++seen) {
            const json entry = json::parse(lines[seen]);
            // Reads are logged as well, and skipping them leaves the writes to be matched by
            // position. The count is asserted first so that the index into the expected posts
            // stays in range.
            if (entry["method"] == "POST") posts.push_back(entry);
        }
        ASSERT_EQ(posts.size(), c.posts.size()) << c.name;
        for (size_t i = 0; i < posts.size(); ++i) {
            const ExpectedPost& expected = c.posts[i];
            EXPECT_EQ(posts[i]["path"], expected.path) << c.name;
            kaldor::IHttpClient::FormFields form;
            // Kept as a list of pairs, not a map, so a name that occurs twice in the form is not
            // folded into one.
            for (const json& pair : posts[i]["form"]) form.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
            for (const auto& [k, v] : expected.pairs) EXPECT_TRUE(formHas(form, k, v)) << c.name << ": " << k << "=" << v;
            for (const auto& k : expected.absent) EXPECT_FALSE(formNames(form, k)) << c.name << ": " << k;
        }
    }
}

}  // namespace
