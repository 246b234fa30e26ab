// Fuzzes the alert rule parser as the rule routes reach it: the text through the bounded JSON parse, then
// parseRule; an accepted rule must also pass validation and evaluate without throwing.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "alerts/AlertRule.h"
#include "alerts/RuleEvaluator.h"
#include "foundation/BoundedJson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    nlohmann::json document;
    if (!ks::json::parseBounded(text, document))
        return 0;
    ks::alerts::RuleDefinition rule;
    try {
        rule = ks::alerts::parseRule(document);
    } catch (const std::invalid_argument&) {
        return 0;
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    const ks::alerts::RuleEvaluator evaluator(rule.expression, rule.aggregation);  // must not throw
    ks::alerts::TargetSamples samples;
    for (const std::string& signal : ks::alerts::requiredSignals(rule.expression))
        samples["t"][signal] = ks::alerts::Sample{1.0, 5};
    (void)evaluator.evaluate(samples, {"t", "u"}, 10);
    return 0;
}
