/*
 * Checks the session of a server run: which ids are accepted, which log path and packet capture
 * settings follow from them, and how the one process-wide session comes into being. The fixture
 * points the writable root at a fresh temporary directory through the environment and resets the
 * shared session before and after each test. Some tests build a session directly, while others go
 * through initialize() and currentSession(), which share a single instance.
 */
#include "foundation/SessionContext.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "foundation/NXConfig.h"

namespace fs = std::filesystem;

namespace {

// A writable root of its own for each test; restores KORVSET_WRITABLE_ROOT and the process's context.
class SessionContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string because the pointer from getenv may not survive the setenv that
        // follows.
        if (const char* old = std::getenv("KORVSET_WRITABLE_ROOT")) savedRoot_ = old;
        std::string pattern = (fs::temp_directory_path() / "korv-session-XXXXXX").string();
        // mkdtemp replaces the six X characters in place and creates the directory, so it needs a
        // writable buffer.
        root_ = ::mkdtemp(pattern.data());
        ::setenv("KORVSET_WRITABLE_ROOT", root_.c_str(), 1);
        SessionContext::resetForTesting();
    }
    void TearDown() override {
        SessionContext::resetForTesting();
        // The optional tells a variable that was unset from one that was set but empty, so each is
        // put back as it was.
        if (savedRoot_) ::setenv("KORVSET_WRITABLE_ROOT", savedRoot_->c_str(), 1);
        else ::unsetenv("KORVSET_WRITABLE_ROOT");
        // With an error code remove_all does not throw, so a leftover file cannot make the
        // teardown fail.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path root_;
    std::optional<std::string> savedRoot_;
};

} // namespace

TEST(SessionId, OnlySafeFileNameSegmentsAreAccepted) {
    struct Case {
        // A std::string rather than a char pointer, so the case with an embedded NUL keeps all 3
        // of its bytes. The table also marks the limits: 64 characters pass and 65 do not, and a
        // dot is fine inside an id but not in front.
        std::string id;
        bool valid;
    } cases[] = {
        {"abc", true},
        {"2025-03-07T14-05-09Z", true},
        {"a.b_c-d", true},
        {"_x", true},
        {"-x", true},
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"", false},
        {".", false},
        {"..", false},
        {".hidden", false},
        {"a/b", false},
        {"../x", false},
        {"a b", false},
        {"a\\b", false},
        {"caf\xC3\xA9", false},
        {std::string("a\0b", 3), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SessionContext::isValidSessionId(c.id), c.valid) << "'" << c.id << "'";
    }
}

TEST_F(SessionContextTest, GivenIdNamesTheLogFileAndTheCapture) {
    SessionContext session("abc");
    EXPECT_EQ(session.sessionId(), "abc");
    EXPECT_FALSE(session.sessionIdGenerated());
    EXPECT_EQ(session.logFilePath(), (root_ / "logs" / "korvset-server-abc.log").string());
    EXPECT_TRUE(fs::is_directory(root_ / "logs"));
    EXPECT_FALSE(fs::exists(session.logFilePath())) << "logging opens the file, not the session";

    // The constructor has also filled in the process-wide configuration: capture is on and shares
    // the log directory and the id.
    const NXConfig& config = *NXConfig::instance();
    EXPECT_TRUE(config.isPacketCaptureEnabled());
    EXPECT_EQ(std::string(config.getPacketCapturePath()), (root_ / "logs").string());
    EXPECT_EQ(std::string(config.getPacketCaptureSessionId()), "abc");
}

TEST_F(SessionContextTest, EmptyIdGeneratesTheUtcCreationTime) {
    SessionContext session("");
    EXPECT_TRUE(session.sessionIdGenerated());
    // The time uses hyphens where a usual timestamp has colons, as in 2025-03-07T14-05-09Z. At 20
    // characters it is well within the length limit that the validity check below applies.
    EXPECT_TRUE(std::regex_match(session.sessionId(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}Z)")))
        << session.sessionId();
    EXPECT_TRUE(SessionContext::isValidSessionId(session.sessionId()));
}

TEST_F(SessionContextTest, UnsafeIdIsRefusedBeforeAnythingIsCreated) {
    EXPECT_THROW(SessionContext("../../etc/x"), std::invalid_argument);
    // The logs directory is created by the constructor, so its absence shows that the id was
    // checked first.
    EXPECT_FALSE(fs::exists(root_ / "logs"));
    EXPECT_THROW(SessionContext::initialize(".."), std::invalid_argument);
    // instanceIfCreated() only looks and creates nothing, unlike currentSession(), so it can show
    // that the refused call left no session behind.
    EXPECT_EQ(SessionContext::instanceIfCreated(), nullptr);
}

TEST_F(SessionContextTest, InitializeFixesTheIdOfTheWholeRun) {
    EXPECT_EQ(SessionContext::instanceIfCreated(), nullptr);
    SessionContext::initialize("first");
    SessionContext& session = SessionContext::currentSession();
    EXPECT_EQ(session.sessionId(), "first");
    // A later initialize() neither throws nor replaces the session, so references handed out
    // earlier stay valid.
    SessionContext::initialize("second");
    EXPECT_EQ(&SessionContext::currentSession(), &session);
    EXPECT_EQ(SessionContext::currentSession().sessionId(), "first");
}

TEST_F(SessionContextTest, CurrentSessionWithoutInitializeGeneratesAnId) {
    // Nothing has been initialized here, so the first access itself creates the session.
    EXPECT_TRUE(SessionContext::currentSession().sessionIdGenerated());
}

TEST_F(SessionContextTest, SetUserClearsTheGuestMark) {
    SessionContext session("u");
    // Set before setUser(), so that the false in the snapshot can only come from setUser()
    // clearing it.
    session.setGuest(true);
    session.setUser("u1", "", "");
    session.setRigId("rig-1");
    session.setInstallId("install");
    const SessionContext::Snapshot snapshot = session.snapshot();
    EXPECT_EQ(snapshot.userId, "u1");
    EXPECT_EQ(snapshot.userEmail, "");
    EXPECT_EQ(snapshot.userName, "");
    EXPECT_FALSE(snapshot.guest);
    EXPECT_EQ(snapshot.rigId, "rig-1");
    EXPECT_EQ(snapshot.installId, "install");
    EXPECT_EQ(snapshot.sessionId, "u");
}
