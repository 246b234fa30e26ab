#include <gtest/gtest.h>

#include "CommandTestSupport.h"
#include "commands/TransportFallbackChain.h"
#include "foundation/CapturedLog.h"

using namespace commandtest;
using S = CommandCheckStatus;

namespace {

// A transport whose command is submitted to the coordinator; `refuse` makes the submission fail before
// anything is sent, `sendError` makes the send fail inside the submission.
struct FakeTransport {
    FakeTransport(std::string n, std::optional<CommandError> r = std::nullopt,
                  std::optional<CommandError> s = std::nullopt)
        : name(std::move(n)), refuse(r), sendError(s) {}
    std::string name;
    std::optional<CommandError> refuse;
    std::optional<CommandError> sendError;
    int submits = 0;
};

struct ChainFixture : CoordinatorFixture {
    std::vector<FakeTransport> transports;
    bool useDispatchKey = true;  // all attempts address one device: the next one queues behind the last
    CapturedLog log{NXLogging::LogLevel::verbose};

    std::vector<TransportAttempt> attempts() {
        std::vector<TransportAttempt> list;
        for (size_t i = 0; i < transports.size(); ++i) {
            list.push_back({transports[i].name, [this, i](const RequestId& requestId,
                                                          std::function<void(const CommandCheckResult&)> done) {
                                FakeTransport& t = transports[i];
                                ++t.submits;
                                if (t.refuse) return CommandResult(std::unexpected(*t.refuse));
                                Command c = makeCommand(t.name, requestId,
                                                        useDispatchKey ? std::optional<std::string>("dev") : std::nullopt);
                                if (t.sendError) {
                                    auto error = *t.sendError;
                                    c.send = [error] { return std::expected<void, CommandError>(std::unexpect, error); };
                                }
                                c.onComplete = std::move(done);
                                return coordinator.submit(std::move(c));
                            }});
        }
        return list;
    }
    CommandResult run(TransportChainOptions options = {}) {
        options.label = "Identify";
        return runTransportFallbackChain(coordinator, "dev-1", "req", attempts(), std::move(options));
    }
    bool logged(const std::string& text) const {
        for (const auto& line : log.lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
};

const CommandError kRdmSendFailed = RdmError{RdmError::SendFailed};
const CommandError kScheduleFailed = DeviceError{DeviceError::ScheduleFailed};

}  // namespace

TEST(TransportFallbackChain, Predicates) {
    EXPECT_TRUE(defaultShouldRetryTransport(verdict(S::Failure)));
    EXPECT_TRUE(defaultShouldRetryTransport(verdict(S::Timeout)));
    EXPECT_FALSE(defaultShouldRetryTransport(verdict(S::PartialSuccess)));
    EXPECT_FALSE(defaultShouldRetryTransport(verdict(S::Success)));
    for (uint32_t kind = 0; kind <= 8; ++kind)
        EXPECT_EQ(defaultShouldRetryTransportSubmit(DeviceError{DeviceError::Kind(kind)}), kind < 5 || kind > 7) << kind;
    EXPECT_TRUE(defaultShouldRetryTransportSubmit(ArtNetError{}));
    EXPECT_TRUE(defaultShouldRetryTransportSubmit(LlrpError{}));
    std::vector<TransportAttempt> two{{"ART_RDM", {}}, {"LLRP", {}}};
    EXPECT_EQ(joinTransportAttempts(two), "ART_RDM, LLRP");
    two.pop_back();
    EXPECT_EQ(joinTransportAttempts(two), "ART_RDM");
    EXPECT_EQ(joinTransportAttempts({}), "");
}

TEST(TransportFallbackChain, NoAttempts) {
    ChainFixture f;
    EXPECT_EQ(f.run().error(), CommandError(DeviceError{DeviceError::Unsupported}));
    EXPECT_TRUE(f.logged("Identify routing for device dev-1: no supported transport resolved"));
    EXPECT_EQ(f.coordinator.requestGroupCount(), 0u);
}

TEST(TransportFallbackChain, ThreeTransportsOverEveryRoad) {
    using R = RequestCompletionResult;
    struct Case {
        const char* name;
        std::vector<FakeTransport> transports;
        // Verdicts given, in order, to whichever attempt is active (completeById by request id).
        std::vector<CommandCheckResult> verdicts;
        int callSucceeds;  // 0 no, 1 yes, 2 only when the next attempt queues behind the failed one
        std::vector<int> submits;
        std::optional<R::Status> outcome;  // nothing: no request reported
        std::vector<std::string> logLines;
    };
    const std::vector<Case> cases = {
        {"first succeeds", {{"A"}, {"B"}, {"C"}}, {verdict(S::Success)}, 1, {1, 0, 0}, R::Succeeded,
         {"Identify routing for device dev-1: candidates=[A, B, C]",
          "Identify attempt for device dev-1: transport=A attempt=1/3"}},
        {"immediate fall-back", {{"A", kRdmSendFailed}, {"B"}, {"C"}}, {verdict(S::Success)}, 1, {1, 1, 0},
         R::Succeeded,
         {"Identify attempt could not start for device dev-1: transport=A error=Failed to send RDM command",
          "Identify immediate fallback for device dev-1: from=A to=B reason=Failed to send RDM command"}},
        {"refused fall-back", {{"A", kScheduleFailed}, {"B"}, {"C"}}, {}, 0, {1, 0, 0}, std::nullopt, {}},
        {"fall-back from verdicts", {{"A"}, {"B"}, {"C"}},
         {verdict(S::Timeout, "no reply"), verdict(S::Failure, "nack"), verdict(S::Success)}, 1, {1, 1, 1},
         R::PartiallySucceeded,
         {"Identify fallback for device dev-1: from=A to=B reason=no reply",
          "Identify completion for device dev-1: transport=B status=Failure message=nack"}},
        {"all fail", {{"A"}, {"B"}, {"C"}},
         {verdict(S::Timeout), verdict(S::Timeout), verdict(S::Timeout, "last")}, 1, {1, 1, 1}, R::TimedOut,
         {"Identify did not succeed for device dev-1: finalTransport=C status=Timeout"}},
        {"partial ends the chain", {{"A"}, {"B"}, {"C"}}, {verdict(S::PartialSuccess)}, 1, {1, 0, 0},
         R::PartiallySucceeded, {"Identify did not succeed for device dev-1: finalTransport=A status=PartialSuccess"}},
        {"later submission refused", {{"A"}, {"B", kScheduleFailed}, {"C"}}, {verdict(S::Failure, "f")}, 1,
         {1, 1, 0}, R::Failed,
         {"Identify fallback submission failed for device dev-1: transport=B error=Failed to schedule command"}},
        // The send of A fails inside its submission: B is started once, by the completion road.
        {"double start", {{"A", std::nullopt, kRdmSendFailed}, {"B"}, {"C"}}, {verdict(S::Success)}, 1,
         {1, 1, 0}, R::PartiallySucceeded, {}},
        {"last send fails", {{"A", std::nullopt, kRdmSendFailed}, {"B", std::nullopt, kRdmSendFailed},
                             {"C", std::nullopt, kRdmSendFailed}},
         {}, 2, {1, 1, 1}, R::Failed, {}},
    };
    for (const auto& c : cases)
    for (bool useKey : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + (useKey ? " (dispatch key)" : " (no key)"));
        ChainFixture f;
        f.useDispatchKey = useKey;
        f.transports = c.transports;
        CommandResult result = f.run();
        EXPECT_EQ(result.has_value(), c.callSucceeds == 1 || (c.callSucceeds == 2 && useKey));
        if (result) {
            EXPECT_EQ(commandResultRequestId(*result), "req");
        }
        for (const auto& v : c.verdicts) ASSERT_TRUE(f.coordinator.completeById("req", v));
        for (size_t i = 0; i < c.submits.size(); ++i) EXPECT_EQ(f.transports[i].submits, c.submits[i]) << i;
        EXPECT_EQ(f.coordinator.activeCount(), 0u);
        if (c.outcome) {
            ASSERT_EQ(f.observer.requests.size(), 1u);
            EXPECT_EQ(f.observer.requests[0].status, *c.outcome);
        } else {
            EXPECT_TRUE(f.observer.requests.empty());
        }
        EXPECT_EQ(f.coordinator.requestGroupCount(), 0u);
        for (const auto& line : c.logLines) EXPECT_TRUE(f.logged(line)) << line;
    }
}

TEST(TransportFallbackChain, CustomPredicatesAndAttemptObserver) {
    ChainFixture f;
    f.transports = {{"A"}, {"B"}};
    std::vector<std::string> seen;
    TransportChainOptions options;
    options.shouldRetry = [](const CommandCheckResult& r) { return r.status == S::Failure; };
    options.onAttemptCompleted = [&](const std::string& name, const CommandCheckResult& r) {
        seen.push_back(name + ":" + commandStatusName(r.status));
    };
    ASSERT_TRUE(f.run(std::move(options)));
    f.clocks.advanceMs(2000);
    f.coordinator.tick();
    EXPECT_EQ(seen, std::vector<std::string>{"A:Timeout"});
    EXPECT_EQ(f.transports[1].submits, 0);
    ASSERT_EQ(f.observer.requests.size(), 1u);
    EXPECT_EQ(f.observer.requests[0].status, RequestCompletionResult::TimedOut);
}
