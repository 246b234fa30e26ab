// The pure half of alerts: parsing a rule document of the largest size, building a frame of 1,000 devices,
// evaluating 50 rules over 1,000 targets (a monitor pass without transitions, store work aside), and the
// webhook text, body and address checks of one send.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "BenchAlerts.h"
#include "alerts/AlertRule.h"
#include "alerts/MonitoringFrame.h"
#include "alerts/RuleEvaluator.h"
#include "alerts/WebhookAddress.h"
#include "alerts/WebhookMessage.h"
#include "alerts/WebhookSend.h"

namespace {

using nlohmann::json;

// One leaf of an expression tree. The value is taken as json, so callers can pass a bool or a
// number as it is, and it is moved into the node. The result is a plain object that a caller may
// extend, as largestRule does with a sensorId.
json compareNode(const std::string& signal, const char* comparison, json value) {
    return {{"op", "compare"}, {"signal", signal}, {"comparison", comparison}, {"value", std::move(value)}};
}

// Close to 128 KiB in compact form: 255 compare nodes under one "or" and a long device list.
json largestRule() {
    // 255 leaves and the "or" above them make 256 nodes, about 21 kB of the compact text. The
    // device list fills up the rest.
    json children = json::array();
    for (int i = 0; i < 255; ++i)
        children.push_back(compareNode("sensor.value", "gt", i));
    // Has to run before the document is built: the initialiser list below copies children, so a
    // later change to them would not reach the document.
    for (auto& child : children)
        child["sensorId"] = 3;
    json document{{"version", 1}, {"name", "Largest"}, {"expression", {{"op", "or"}, {"children", children}}},
                  {"scope", {{"devices", json::array()}}}};
    // Counts up so that no device id repeats; every id has the same length, which the size bound
    // below rests on.
    int index = 0;
    // An id such as "rdm:7FF7:10000000" adds 20 bytes with its quotes and comma. The last push
    // happens at 131,031 bytes at most, so the text ends between 131,032 and 131,051 bytes, below
    // 131,072. A longer id format would need a margin wider than 40. Each round serialises the
    // whole document again, some 5,500 times, which is why this belongs to the setup and not to a
    // timed loop.
    while (document.dump().size() < 131072 - 40)
        document["scope"]["devices"].push_back("rdm:7FF7:" + std::to_string(10000000 + index++));
    return document;
}

void BM_ParseRuleLargest(benchmark::State& state) {
    // Built once, outside the loop, so the time covers the parse and the release of its result,
    // not the slow filling.
    const json document = largestRule();
    for (auto _ : state)
        benchmark::DoNotOptimize(ks::alerts::parseRule(document));
    // Serialised after the loop, so this dump is not part of the measured time.
    state.counters["bytes"] = static_cast<double>(document.dump().size());
}
BENCHMARK(BM_ParseRuleLargest)->Unit(benchmark::kMillisecond);

void BM_NetworkFrame1000Devices(benchmark::State& state) {
    // The live document is made beforehand; a round pays for building one frame from it and
    // destroying it again.
    const json document = bench::alertLiveDocument(1000);
    for (auto _ : state)
        benchmark::DoNotOptimize(ks::alerts::networkMonitoringFrame(document, 1000));
}
BENCHMARK(BM_NetworkFrame1000Devices)->Unit(benchmark::kMillisecond);

// 50 rules over 1,000 targets: resolve the targets and evaluate, as a pass that records nothing does.
void BM_Evaluate50RulesOver1000Targets(benchmark::State& state) {
    // One const frame serves every round, so its cost stays out of the figure.
    const ks::alerts::MonitoringFrame frame = ks::alerts::networkMonitoringFrame(bench::alertLiveDocument(1000), 1000);
    std::vector<ks::alerts::RuleDefinition> rules;
    for (int i = 0; i < 50; ++i) {
        // Even rules are a single compare, odd ones an "and" of two, 25 of each. The second branch
        // spells out json{...} because the conditional operator cannot take a bare braced list.
        json expression = i % 2 == 0 ? compareNode("device.offline", "eq", true)
                                     : json{{"op", "and"}, {"children", {compareNode("device.offline", "eq", true),
                                                                          compareNode("device.wrongSubnet", "ne", true)}}};
        // Parsed before the loop, so a round starts from ready rule definitions.
        rules.push_back(ks::alerts::parseRule(
            {{"version", 1}, {"name", "Rule " + std::to_string(i)}, {"expression", expression}, {"scope", {{"all", true}}},
             {"aggregation", {{"mode", "percent"}, {"percent", 20}}}}));
    }
    for (auto _ : state) {
        for (const auto& rule : rules) {
            // The evaluator is made anew for each rule in each round and is part of the time. The
            // benchmark below makes its evaluators beforehand, so the gap between the two figures
            // includes this construction.
            const ks::alerts::RuleEvaluator evaluator(rule.expression, rule.aggregation);
            const auto targets = ks::alerts::resolveTargets(rule.scope, frame.signalTargets.at("device.offline"),
                                                            frame.groups, frame.targets);
            benchmark::DoNotOptimize(evaluator.evaluate(frame.samples, targets, 2000));
        }
    }
}
BENCHMARK(BM_Evaluate50RulesOver1000Targets)->Unit(benchmark::kMillisecond);

// The same pass as the monitor runs it: targets as ids of the frame, results without a per-target map.
void BM_EvaluateEach50RulesOver1000Targets(benchmark::State& state) {
    // The frame and the 50 rules match those of the benchmark above; keep them alike, or the two
    // figures can no longer be compared.
    const ks::alerts::MonitoringFrame frame = ks::alerts::networkMonitoringFrame(bench::alertLiveDocument(1000), 1000);
    // Evaluators and scopes run in parallel: index i in both belongs to rule i, so they must be
    // filled together and in the same order.
    std::vector<ks::alerts::RuleEvaluator> evaluators;
    std::vector<ks::alerts::TargetScope> scopes;
    for (int i = 0; i < 50; ++i) {
        json expression = i % 2 == 0 ? compareNode("device.offline", "eq", true)
                                     : json{{"op", "and"}, {"children", {compareNode("device.offline", "eq", true),
                                                                          compareNode("device.wrongSubnet", "ne", true)}}};
        const auto rule = ks::alerts::parseRule({{"version", 1}, {"name", "Rule " + std::to_string(i)},
                                                 {"expression", expression}, {"scope", {{"all", true}}},
                                                 {"aggregation", {{"mode", "percent"}, {"percent", 20}}}});
        evaluators.emplace_back(rule.expression, rule.aggregation);
        // A copy, since the parsed rule ends with this round of the loop.
        scopes.push_back(rule.scope);
    }
    // Lives outside both loops so that its storage can be used again from rule to rule instead of
    // being allocated 50 times a pass. Nothing here reads its contents; only the return value is
    // kept from being optimised away.
    std::vector<ks::alerts::Truth> results;
    for (auto _ : state) {
        for (std::size_t i = 0; i < evaluators.size(); ++i) {
            const auto targets = ks::alerts::resolveTargetRefs(scopes[i], frame.signalTargets.at("device.offline"),
                                                               frame.groups, frame.targets);
            benchmark::DoNotOptimize(evaluators[i].evaluateEach(frame.samples, targets, 2000, results));
        }
    }
}
BENCHMARK(BM_EvaluateEach50RulesOver1000Targets)->Unit(benchmark::kMillisecond);

void BM_FormatWebhookPayload(benchmark::State& state) {
    ks::alerts::WebhookDestination destination;
    destination.format = "teams";
    // Fixed input made once. A round covers both the formatting and the dump to text.
    const json payload = {{"version", 1}, {"deliveryId", "5f0c7a1e-1f6e-4c4e-9a51-2d1f0b7c9e11"}, {"event", "opened"},
                          {"occurredAt", 1714566600000}, {"rig", {{"name", "Main Hall"}}},
                          {"incident", {{"severity", "critical"}, {"ruleName", "Fixture offline"}, {"targetName", "Spot 12"},
                                        {"affectedTargets", {"rdm:7FF7:10000012"}},
                                        {"notificationText", "Check the truss power @crew"}}}};
    for (auto _ : state)
        benchmark::DoNotOptimize(ks::alerts::formatWebhookPayload(destination, payload).dump());
}
BENCHMARK(BM_FormatWebhookPayload)->Unit(benchmark::kMicrosecond);

// What a send does before the network: the body in its format, serialised once, and its HMAC signature.
void BM_FormatAndSignWebhook(benchmark::State& state) {
    ks::alerts::WebhookDestination destination;
    destination.format = "generic";
    destination.auth = "hmac";
    destination.secret = "whsec-4f1c9a7e2b6d8035";
    // The same incident as in the formatting benchmark, but with the rig's id as well.
    const json payload = {{"version", 1}, {"deliveryId", "5f0c7a1e-1f6e-4c4e-9a51-2d1f0b7c9e11"}, {"event", "opened"},
                          {"occurredAt", 1714566600000}, {"rig", {{"id", "rig-1"}, {"name", "Main Hall"}}},
                          {"incident", {{"severity", "critical"}, {"ruleName", "Fixture offline"}, {"targetName", "Spot 12"},
                                        {"affectedTargets", {"rdm:7FF7:10000012"}},
                                        {"notificationText", "Check the truss power @crew"}}}};
    for (auto _ : state) {
        // Kept as one string because a signature holds only for the exact bytes it was made from;
        // serialising again for the signature would also count the dump twice.
        const std::string body = ks::alerts::formatWebhookPayload(destination, payload).dump();
        // The time stamp is text in seconds and equals the payload's occurredAt: 1714566600000 ms
        // / 1000 = 1714566600.
        benchmark::DoNotOptimize(ks::alerts::webhookSignature(destination.secret, "1714566600", body));
    }
}
BENCHMARK(BM_FormatAndSignWebhook)->Unit(benchmark::kMicrosecond);

void BM_ParseAndJudgeAddress(benchmark::State& state) {
    // An IPv6 literal needs its brackets to keep its colons apart from the port's. With port, path
    // and query the parser meets every one of these parts, and a literal host leaves no name to
    // look up.
    const std::string address = "https://[2001:db8::12]:8443/hooks/alerts?channel=stage";
    for (auto _ : state) {
        const auto url = ks::alerts::parseWebhookUrl(address);
        benchmark::DoNotOptimize(ks::alerts::webhookAddressAllowed(url.host));
    }
}
BENCHMARK(BM_ParseAndJudgeAddress)->Unit(benchmark::kMicrosecond);

} // namespace

// Stands outside the unnamed namespace because it defines the program's main. The BENCHMARK lines
// above have registered themselves during static initialisation, before main runs.
BENCHMARK_MAIN();
