#pragma once
// Shared by the tests of NXRdmFieldPoller: a scripted responder that answers (or not) each request a
// poller asks for, the trace of those requests, and the poller fixture.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ControllerTestSupport.h"
#include "controller/NXRdmFieldPoller.h"

namespace pollertest {

using namespace controllertest;
using rdm::RDMParameterID;
using Pid = RDMParameterID;
using T = RdmTransport;

inline constexpr auto kPollerStart = ControllerClock::at(1000s);

// What the scripted responder does with one request.
struct Outcome {
    enum Kind { Timeout, Ack, AckTimer, AckOverflow, Nack } kind = Ack;
    std::chrono::milliseconds wait{0};          // AckTimer
    std::optional<RDMParameterID> answerPid{};  // the parameter the answer carries (QUEUED_MESSAGE answers)
    uint8_t messageCount = 0;
};

// (request, how many times this transport, parameter and index were asked so far, 1-based) → outcome.
using Script = std::function<Outcome(const PollRequest&, int)>;

inline std::string describe(int64_t ms, const PollRequest& request) {
    std::string text = std::to_string(ms) + " " + transportName(request.transport) + " " +
                       rdm::getRdmParameterIdName(request.pid);
    if (request.index) text += "#" + std::to_string(*request.index);
    return text;
}

// Ticks the poller every millisecond for `duration`, sends what it asks for, lets the script answer at
// once (or never), and returns the trace of requests: "<ms since start> <transport> <PID>[#index]".
inline std::vector<std::string> run(NXRdmFieldPoller& poller, const Script& script, std::chrono::milliseconds duration,
                             std::chrono::milliseconds from = 0ms) {
    std::vector<std::string> trace;
    std::map<std::string, int> asked;
    for (auto t = from; t <= duration; t += 1ms) {
        const auto now = kPollerStart + t;
        const auto request = poller.tick(now);
        if (!request) continue;
        trace.push_back(describe(t.count(), *request));
        poller.onRequestSent(request->transport, request->pid, now, request->index);
        const std::string key = describe(0, *request);
        const Outcome outcome = script(*request, ++asked[key]);
        if (outcome.kind == Outcome::Timeout) continue;
        const ResponseType type = outcome.kind == Outcome::AckTimer      ? ResponseType::AckTimer
                                  : outcome.kind == Outcome::AckOverflow ? ResponseType::AckOverflow
                                  : outcome.kind == Outcome::Nack        ? ResponseType::Nack
                                                                         : ResponseType::Ack;
        const auto wait = outcome.kind == Outcome::AckTimer ? std::optional(outcome.wait) : std::nullopt;
        const RDMParameterID pid = outcome.answerPid.value_or(request->pid);
        poller.onResponseReceived(request->transport, pid, type, now, wait,
                                  outcome.answerPid ? std::nullopt : request->index, outcome.messageCount);
    }
    return trace;
}

inline Outcome ack() { return {}; }
inline Outcome timeout() { return {Outcome::Timeout}; }

// The device of the quick-retry arithmetic: 50 + ((pid + 16 + 0x1234) mod 2000) ms after a timeout.
inline const RdmUid kDevice{0x1234, 16};

inline void artNetOnly(NXRdmFieldPoller& poller) { poller.setTransportSupport(T::ArtNet, true); }
inline void artNetAndLlrp(NXRdmFieldPoller& poller) {
    poller.setTransportSupport(T::ArtNet, true);
    poller.setTransportSupport(T::Llrp, true);
}

class PollerTest : public ::testing::Test {
protected:
    NXRdmFieldPoller poller{kDevice};
};

}  // namespace pollertest
