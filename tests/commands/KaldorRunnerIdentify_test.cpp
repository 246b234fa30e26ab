/*
 * Drives the runner's identify command against scripted gateway answers and checks the verdict,
 * the records it updates and how often it writes. Each call posts to /set_identify and waits for
 * the test to answer; a successful answer leads to a read of /Identify.json, whose served reply
 * stays in place until it is replaced. Request counts add up across a test, so the order of the
 * steps matters.
 */
#include "KaldorRunnerTestSupport.h"

namespace {

using namespace kaldorrunnertest;

TEST_F(KaldorRunnerTest, IdentifyVerifiedAndMirroredIntoEveryRecord) {
    serve("/Identify.json", HttpResult::Success, R"({"IdentifyStatus":2})");
    std::optional<CommandCheckResult> seenByCaller;
    const auto result = runner.identify(resolved, 1, std::string("req-identify"),
                                        [&](const CommandCheckResult& r) { seenByCaller = r; });
    EXPECT_EQ(requestIdOf(result), "req-identify");
    // Stops here if nothing was posted, since the next check indexes the first exchange.
    ASSERT_EQ(wire.count("/set_identify"), 1u);
    EXPECT_EQ(wire.exchanges[0].form.front(), (std::pair<std::string, std::string>{"IdentifyStatus", "2"}));
    answer("/set_identify", HttpResult::Success);
    ASSERT_TRUE(seenByCaller);
    EXPECT_EQ(seenByCaller->status, CommandCheckStatus::Success);
    EXPECT_EQ(seenByCaller->message, "KALDOR identify verified");
    ASSERT_TRUE(info.identifyState);
    EXPECT_EQ(info.identifyState->status, 2);
    EXPECT_EQ(rdm.identify, 1);

    // Off, read back as still on: the gateway's word is mirrored and the verdict says so.
    runner.identify(resolved, 0, std::nullopt, {});
    answer("/set_identify", HttpResult::Success);
    EXPECT_EQ(lastVerdict().status, CommandCheckStatus::PartialSuccess);
    EXPECT_EQ(lastVerdict().message, "Identify state not confirmed after set");
    EXPECT_EQ(rdm.identify, 1);
}

TEST_F(KaldorRunnerTest, IdentifyRetriesOnlyUnreachableAndTimeout) {
    const auto logPath = std::filesystem::temp_directory_path() / ("kaldor-runner-" + std::to_string(::getpid()) + ".log");
    NXLogging::Config config;
    config.level = NXLogging::LogLevel::debug;
    config.console = false;
    config.filePath = logPath.c_str();
    NXLogging::init(config);

    runner.identify(resolved, 1, std::string("req-retry"), {});
    // One first attempt plus two retries: the third unreachable answer ends the command with a
    // failure.
    for (int attempt = 0; attempt < 3; ++attempt) answer("/set_identify", HttpResult::Unreachable);
    EXPECT_EQ(wire.count("/set_identify"), 3u);
    EXPECT_EQ(lastVerdict().status, CommandCheckStatus::Failure);
    EXPECT_EQ(lastVerdict().message, "Identify failed: Unable to reach the device");
    EXPECT_FALSE(info.identifyState);  // a failed write mirrors nothing

    runner.identify(resolved, 1, std::nullopt, {});
    answer("/set_identify", HttpResult::AuthenticationRequired);
    // Up from 3 by a single post, so the authentication failure was not retried.
    EXPECT_EQ(wire.count("/set_identify"), 4u);
    EXPECT_EQ(lastVerdict().message, "Identify failed: Authentication required");

    // Written, but the read-back timed out: assumed applied.
    serve("/Identify.json", HttpResult::Timeout);
    runner.identify(resolved, 1, std::nullopt, {});
    answer("/set_identify", HttpResult::Success);
    EXPECT_EQ(lastVerdict().status, CommandCheckStatus::Success);
    EXPECT_EQ(lastVerdict().message, "KALDOR identify triggered (unverified)");
    // The timed-out page gave no value, so this 2 comes from the request to switch on.
    EXPECT_EQ(info.identifyState->status, 2);

    NXLogging::shutdown();
    std::ifstream in(logPath);
    std::vector<std::string> retries;
    for (std::string line; std::getline(in, line);)
        if (line.find("Kaldor identify attempt failed, retrying") != std::string::npos) retries.push_back(line);
    // Removed ahead of the assertions, because a failing ASSERT returns from the test and would
    // leave the file behind.
    std::filesystem::remove(logPath);
    ASSERT_EQ(retries.size(), 2u);
    // The count includes the retry about to start: 2 after the first failure, 1 after the second,
    // and no line after the third.
    EXPECT_NE(retries[0].find("\"retriesLeft\":\"2\""), std::string::npos) << retries[0];
    EXPECT_NE(retries[1].find("\"retriesLeft\":\"1\""), std::string::npos) << retries[1];
    EXPECT_NE(retries[0].find("req-retry"), std::string::npos);
}

}  // namespace
