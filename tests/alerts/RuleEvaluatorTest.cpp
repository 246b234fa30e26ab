/*
 * Feeds hand-built expression trees and samples to the rule evaluator and compares its
 * three-valued answers (False, True, Unknown) with tables. Small builders make the nodes and
 * samples, and most rows run one tree for one target and read that target's own truth. The
 * aggregation and target-list tests go through the same evaluator with several targets and look at
 * the combined truth as well. The last two tests cover the free functions that collect signal
 * names and turn a scope into targets, which need no evaluator. Sample times are set relative to a
 * fixed evaluation time, so no result depends on the clock.
 */
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alerts/RuleEvaluator.h"

namespace {

using namespace ks::alerts;

// Large enough that subtracting the default age of 30000 still gives a positive time. The sample
// at time -1 is 100001 old, so its row passes a much larger maxAge to keep age from deciding it.
constexpr std::int64_t kEvalNow = 100000;

// Leaves op at its default, which the tests rely on to mean a compare node. Samples made at
// kEvalNow have age 0, so the default maxAge matters only in rows that shift the sample time.
Expression comparing(const std::string& signal, Comparison comparison, AlertValue value, std::int64_t maxAge = 30000) {
    Expression node;
    node.predicate = Predicate{signal, comparison, std::move(value), maxAge};
    return node;
}

// Does no checking of its own, so a malformed group, such as an And without children, reaches the
// RuleEvaluator constructor, which has to refuse it.
Expression joined(ExpressionOp op, std::vector<Expression> children) {
    Expression node;
    node.op = op;
    node.children = std::move(children);
    return node;
}

// A signal whose sample makes a compare on "s" eq true come out as the given truth.
Sample sampleFor(Truth truth) {
    // The time stays current, so it is the missing value that gives Unknown here and not the age
    // of the sample.
    if (truth == Truth::Unknown)
        return Sample{std::nullopt, kEvalNow};
    return Sample{truth == Truth::True, kEvalNow};
}

// Reads the truth of the one target and not the combined truth, so the aggregate policy has no
// part in these results. The lookup with at throws if the evaluator left the target out, where
// operator[] could hide that behind a default value.
Truth single(const Expression& expression, const SignalSamples& samples, std::int64_t now = kEvalNow) {
    const RuleEvaluator evaluator(expression, AggregatePolicy{});
    return evaluator.evaluate({{"t", samples}}, {"t"}, now).targets.at("t");
}

// Checks the 9 pairs of inputs for And and Or and the 3 inputs for Not. The expected values come
// from small functions written out here, independent of the evaluator.
TEST(RuleEvaluatorLogic, TruthTablesOfAndOrNot) {
    const Truth values[] = {Truth::False, Truth::True, Truth::Unknown};
    const auto andOf = [](Truth a, Truth b) {
        // False decides an And even beside Unknown, so this test has to come before the one for
        // Unknown: False and Unknown is False, True and Unknown is Unknown.
        if (a == Truth::False || b == Truth::False) return Truth::False;
        return a == Truth::Unknown || b == Truth::Unknown ? Truth::Unknown : Truth::True;
    };
    const auto orOf = [](Truth a, Truth b) {
        // The mirror of And: one True decides an Or, so True or Unknown is True, while False or
        // Unknown stays Unknown.
        if (a == Truth::True || b == Truth::True) return Truth::True;
        return a == Truth::Unknown || b == Truth::Unknown ? Truth::Unknown : Truth::False;
    };
    // Two different signal names let the two operands take their truths independently from one set
    // of samples.
    const Expression a = comparing("a", Comparison::Eq, true);
    const Expression b = comparing("b", Comparison::Eq, true);
    for (Truth x : values) {
        for (Truth y : values) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(x) << " " << static_cast<int>(y));
            const SignalSamples samples{{"a", sampleFor(x)}, {"b", sampleFor(y)}};
            EXPECT_EQ(single(joined(ExpressionOp::And, {a, b}), samples), andOf(x, y));
            EXPECT_EQ(single(joined(ExpressionOp::Or, {a, b}), samples), orOf(x, y));
        }
        // Not keeps Unknown as it is. If it turned Unknown into True, a negated condition would
        // come true merely because its reading was lost.
        const Truth negated = x == Truth::Unknown ? Truth::Unknown : (x == Truth::True ? Truth::False : Truth::True);
        EXPECT_EQ(single(joined(ExpressionOp::Not, {a}), {{"a", sampleFor(x)}}), negated);
    }
}

// A compare gives True or False only for a present, fresh, finite sample of the same type as the
// rule's value; otherwise it is Unknown. The age must be at least 0 and below maxAge: with maxAge
// 500, age 499 is still judged, while age 500 and a sample 1 ahead of now are Unknown. The type
// check also comes before Ne, so a bool compared with a number by Ne is Unknown and not True.
TEST(RuleEvaluatorLogic, CompareCases) {
    struct CompareCase {
        const char* label;
        Expression expression;
        SignalSamples samples;
        Truth expected;
    };
    // Plain arithmetic would answer for non-finite samples: NaN < 1 is false and infinity > 1 is
    // true. Both rows expect Unknown, so such samples have to be sorted out before the comparison.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A device with many sensors: its samples are searched, not scanned.
    SignalSamples many;
    // Sensor n holds the value n for 0 to 11. Finding 7 under number 7 therefore shows that the
    // right entry was picked, and 12 is the first number that is absent.
    for (int sensor = 0; sensor < 12; ++sensor)
        many["sensor.value:" + std::to_string(sensor)] = Sample{static_cast<double>(sensor), kEvalNow};
    // A copy, so that the rows using the first set still see a device without "s".
    SignalSamples manyWithS = many;
    manyWithS["s"] = Sample{true, kEvalNow};
    const std::vector<CompareCase> cases = {
        {"one of many signals", comparing("sensor.value:7", Comparison::Eq, 7.0), many, Truth::True},
        {"missing among many", comparing("sensor.value:12", Comparison::Eq, 12.0), many, Truth::Unknown},
        {"last of many", comparing("s", Comparison::Eq, true), manyWithS, Truth::True},
        {"no samples", comparing("s", Comparison::Eq, true), {}, Truth::Unknown},
        {"other signal only", comparing("s", Comparison::Eq, true), {{"x", Sample{true, kEvalNow}}}, Truth::Unknown},
        {"empty value", comparing("s", Comparison::Eq, true), {{"s", Sample{std::nullopt, kEvalNow}}}, Truth::Unknown},
        {"exactly maxAge old", comparing("s", Comparison::Eq, true, 500), {{"s", Sample{true, kEvalNow - 500}}}, Truth::Unknown},
        {"maxAge - 1 old", comparing("s", Comparison::Eq, true, 500), {{"s", Sample{true, kEvalNow - 499}}}, Truth::True},
        {"from the future", comparing("s", Comparison::Eq, true), {{"s", Sample{true, kEvalNow + 1}}}, Truth::Unknown},
        {"negative time", comparing("s", Comparison::Eq, true, 86400000), {{"s", Sample{true, -1}}}, Truth::Unknown},
        {"bool against number eq", comparing("s", Comparison::Eq, 1.0), {{"s", Sample{true, kEvalNow}}}, Truth::Unknown},
        {"bool against number ne", comparing("s", Comparison::Ne, 1.0), {{"s", Sample{true, kEvalNow}}}, Truth::Unknown},
        {"text against bool", comparing("s", Comparison::Eq, false), {{"s", Sample{std::string("x"), kEvalNow}}}, Truth::Unknown},
        {"nan sample", comparing("s", Comparison::Lt, 1.0), {{"s", Sample{nan, kEvalNow}}}, Truth::Unknown},
        {"infinite sample", comparing("s", Comparison::Gt, 1.0), {{"s", Sample{std::numeric_limits<double>::infinity(), kEvalNow}}}, Truth::Unknown},
        {"eq bool false", comparing("s", Comparison::Eq, true), {{"s", Sample{false, kEvalNow}}}, Truth::False},
        {"ne bool", comparing("s", Comparison::Ne, true), {{"s", Sample{false, kEvalNow}}}, Truth::True},
        {"eq text", comparing("s", Comparison::Eq, std::string("ab")), {{"s", Sample{std::string("ab"), kEvalNow}}}, Truth::True},
        {"ne text", comparing("s", Comparison::Ne, std::string("ab")), {{"s", Sample{std::string("aB"), kEvalNow}}}, Truth::True},
        {"eq number", comparing("s", Comparison::Eq, 2.5), {{"s", Sample{2.5, kEvalNow}}}, Truth::True},
        {"gt sample on the left", comparing("s", Comparison::Gt, 40.0), {{"s", Sample{41.0, kEvalNow}}}, Truth::True},
        {"gt equal", comparing("s", Comparison::Gt, 40.0), {{"s", Sample{40.0, kEvalNow}}}, Truth::False},
        {"gte equal", comparing("s", Comparison::Gte, 40.0), {{"s", Sample{40.0, kEvalNow}}}, Truth::True},
        {"lt", comparing("s", Comparison::Lt, 40.0), {{"s", Sample{39.0, kEvalNow}}}, Truth::True},
        {"lte above", comparing("s", Comparison::Lte, 40.0), {{"s", Sample{40.5, kEvalNow}}}, Truth::False},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(single(c.expression, c.samples), c.expected);
    }
}

// A device the frame reports offline has no readings: what they cannot decide is False there, never
// Unknown; what they decide stands, and "device.offline" itself judges the device as usual.
TEST(RuleEvaluatorLogic, AnOfflineDeviceDecidesWhatItsReadingsCannot) {
    struct Case {
        const char* label;
        Expression expression;
        SignalSamples samples;
        Truth expected;
    };
    const Sample offline{true, kEvalNow};
    const Sample online{false, kEvalNow};
    const Expression warning = comparing("device.warning", Comparison::Eq, true);
    // The negated row fixes where the offline rule applies. If the missing warning became False at
    // the compare node, Not would turn it into True; the expected False means that the undecided
    // result of the whole tree is what becomes False. An offline sample without a value does not
    // count as offline, so the last row stays Unknown.
    const std::vector<Case> cases = {
        {"offline, no reading", warning, {{"device.offline", offline}}, Truth::False},
        {"offline, negated", joined(ExpressionOp::Not, {warning}), {{"device.offline", offline}}, Truth::False},
        {"offline, a reading still held", warning, {{"device.offline", offline}, {"device.warning", Sample{true, kEvalNow}}}, Truth::True},
        {"offline judged itself", comparing("device.offline", Comparison::Eq, true), {{"device.offline", offline}}, Truth::True},
        {"offline or warning", joined(ExpressionOp::Or, {comparing("device.offline", Comparison::Eq, true), warning}),
         {{"device.offline", offline}}, Truth::True},
        {"online, no reading", warning, {{"device.offline", online}}, Truth::Unknown},
        {"offline state unknown (discovery grace)", warning, {{"device.offline", Sample{std::nullopt, kEvalNow}}}, Truth::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(single(c.expression, c.samples), c.expected);
        // Runs the same row through evaluateEach, which returns the combined truth. With one
        // target under the default policy that has to equal the target's own truth, so both entry
        // points must apply the offline rule alike.
        const RuleEvaluator evaluator(c.expression, AggregatePolicy{});
        // A named string is needed because evaluateEach takes pointers to the target names, and
        // the string has to live through the call.
        const std::string target = "t";
        std::vector<Truth> results;
        EXPECT_EQ(evaluator.evaluateEach({{"t", c.samples}}, {&target}, kEvalNow, results), c.expected);
    }
}

// With a number of targets required, the result is True once that many are True, False when True
// and Unknown together cannot reach it, and Unknown in between. Any requires 1, All requires every
// target, Count its own number, and Percent its share rounded up: 50 percent of 3 is 1.5, so 2,
// and 1 percent of 250 is 2.5, so 3. Count 3 with two Unknown targets is False, since at most 2
// can come true.
TEST(RuleEvaluatorLogic, AggregationModes) {
    struct ModeCase {
        const char* label;
        AggregatePolicy policy;
        std::vector<Truth> results;
        Truth expected;
    };
    const auto many = [](std::size_t trues, std::size_t falses) {
        std::vector<Truth> results(trues, Truth::True);
        results.insert(results.end(), falses, Truth::False);
        return results;
    };
    const Truth F = Truth::False, T = Truth::True, U = Truth::Unknown;
    const std::vector<ModeCase> cases = {
        {"any F U F", {AggregateMode::Any, 1, 100}, {F, U, F}, U},
        {"any F F F", {AggregateMode::Any, 1, 100}, {F, F, F}, F},
        {"any F T", {AggregateMode::Any, 1, 100}, {F, T}, T},
        {"all T U", {AggregateMode::All, 1, 100}, {T, U}, U},
        {"all T F", {AggregateMode::All, 1, 100}, {T, F}, F},
        {"all T T", {AggregateMode::All, 1, 100}, {T, T}, T},
        {"percent 50 of three, one true", {AggregateMode::Percent, 1, 50}, {T, F, U}, U},
        {"percent 50 of three, two true", {AggregateMode::Percent, 1, 50}, {T, T, F}, T},
        {"percent 50 of three, one possible", {AggregateMode::Percent, 1, 50}, {T, F, F}, F},
        {"percent 1 of 250, two true", {AggregateMode::Percent, 1, 1}, many(2, 248), F},
        {"percent 1 of 250, three true", {AggregateMode::Percent, 1, 1}, many(3, 247), T},
        {"percent 100 like all", {AggregateMode::Percent, 1, 100}, {T, U}, U},
        {"count 3 of two true", {AggregateMode::Count, 3, 100}, {T, T}, F},
        {"count 3 of two unknown", {AggregateMode::Count, 3, 100}, {U, U}, F},
        {"count 2 of T U F", {AggregateMode::Count, 2, 100}, {T, U, F}, U},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const RuleEvaluator evaluator(comparing("s", Comparison::Eq, true), c.policy);
        TargetSamples samples;
        std::vector<std::string> targets;
        for (std::size_t i = 0; i < c.results.size(); ++i) {
            // The ids must differ, because a repeated target is judged once. Starting at 1000
            // gives them equal length, so for up to 250 targets the order as text is also the
            // order of the results.
            const std::string id = "t" + std::to_string(1000 + i);
            targets.push_back(id);
            samples[id]["s"] = sampleFor(c.results[i]);
        }
        const Evaluation evaluation = evaluator.evaluate(samples, targets, kEvalNow);
        EXPECT_EQ(evaluation.truth, c.expected);
        // The result has to hold an entry for each target, even when the first ones already settle
        // the combined truth.
        EXPECT_EQ(evaluation.targets.size(), c.results.size());
    }
}

TEST(RuleEvaluatorLogic, TargetListsAndRefusals) {
    const RuleEvaluator evaluator(comparing("s", Comparison::Eq, true), AggregatePolicy{});
    const TargetSamples samples{{"b", {{"s", Sample{true, kEvalNow}}}}};
    // Without targets the answer is Unknown: neither a False that would look like a healthy state
    // nor a True from a condition that holds for nothing.
    const Evaluation none = evaluator.evaluate(samples, {}, kEvalNow);
    EXPECT_EQ(none.truth, Truth::Unknown);
    EXPECT_TRUE(none.targets.empty());
    // The repeated "b" appears once in the result. "a" has no samples at all and is Unknown, not
    // left out, and under the default policy the one True still decides the whole.
    const Evaluation repeated = evaluator.evaluate(samples, {"b", "a", "b"}, kEvalNow);
    EXPECT_EQ(repeated.targets, (std::map<std::string, Truth>{{"a", Truth::Unknown}, {"b", Truth::True}}));
    EXPECT_EQ(repeated.truth, Truth::True);
    try {
        (void)evaluator.evaluate(samples, {"a", ""}, kEvalNow);
        // Reached only when nothing was thrown. ADD_FAILURE records the failure and lets the
        // remaining checks run.
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Alert target identity cannot be empty");
    }
    // A negative time is refused even though the target list is valid.
    try {
        (void)evaluator.evaluate(samples, {"a"}, -1);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Alert evaluation time cannot be negative");
    }
    try {
        // An empty group is refused by the constructor, so evaluate never has to decide what an
        // And of nothing means.
        RuleEvaluator invalid(joined(ExpressionOp::And, {}), AggregatePolicy{});
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Alert group cannot be empty");
    }
}

// Signal 2 is used by two compares and must be listed once, and the signal below Not counts too.
// The set sorts by text, so signal 1 comes first although the tree names it second.
TEST(RuleEvaluatorSignals, RequiredSignalsAreTheUnionInOrder) {
    const Expression tree = joined(ExpressionOp::Or, {
        comparing("sensor.value:2", Comparison::Gt, 1.0),
        joined(ExpressionOp::Not, {comparing("sensor.value:1", Comparison::Gt, 1.0)}),
        comparing("sensor.value:2", Comparison::Lt, 9.0),
    });
    EXPECT_EQ(requiredSignals(tree), (std::set<std::string>{"sensor.value:1", "sensor.value:2"}));
}

// Each row checks both functions with the same scope, so the resolved targets and the reported
// leftovers must fit together.
TEST(RuleEvaluatorTargets, ResolveAndUnusable) {
    struct TargetCase {
        const char* label;
        // The braces in the rows give, in order, the switch for all candidates, the listed
        // devices, the groups and the exclusions.
        TargetScope scope;
        // The ids a target may be taken from. A named id that is known but not in here is reported
        // as unsupported, such as "z" in the filter row.
        TargetSet candidates;
        // The ids that exist at present. A named id outside this set is reported as missing, but
        // an empty set turns the test off and nothing is reported, not even the group member "x"
        // that is no candidate.
        TargetSet known;
        std::vector<std::string> targets;
        std::set<std::string> missing;
        std::set<std::string> unsupported;
    };
    // The group "nogroup" used by one row is absent on purpose: an unknown group adds no members
    // and no error.
    const std::map<std::string, TargetSet> groups{{"g", {"a", "ghost", "x"}}, {"h", {"b"}}};
    // When "server" is the only candidate it is the target whatever the scope names; beside a
    // device it has to be chosen like any other. A scope of all takes the candidates without
    // asking whether they are known. Exclusions apply last, to the targets and to both leftover
    // sets: excluding "ghost" and "z" leaves only "x" reported.
    const std::vector<TargetCase> cases = {
        {"server only whatever the scope", {false, {"a"}, {}, {}}, {"server"}, {"a"}, {"server"}, {}, {"a"}},
        {"server with a device: scope decides", {false, {"a"}, {}, {}}, {"server", "a"}, {"a"}, {"a"}, {}, {}},
        {"devices filtered by candidates and known", {false, {"a", "b", "z"}, {}, {}}, {"a", "b"}, {"a", "z"}, {"a"}, {"b"}, {"z"}},
        {"device also excluded", {false, {"a", "b"}, {}, {"a"}}, {"a", "b"}, {"a", "b"}, {"b"}, {}, {}},
        {"all ignores known", {true, {}, {}, {}}, {"a", "b", "c"}, {"a"}, {"a", "b", "c"}, {}, {}},
        {"all with exclusion", {true, {}, {}, {"b"}}, {"a", "b"}, {"a", "b"}, {"a"}, {}, {}},
        {"group members known only", {false, {}, {"g", "nogroup"}, {}}, {"a", "ghost", "x"}, {"a", "x"}, {"a", "x"}, {"ghost"}, {}},
        {"group member known but no candidate", {false, {}, {"g", "h"}, {}}, {"a"}, {"a", "b", "ghost", "x"}, {"a"}, {}, {"b", "ghost", "x"}},
        {"empty known skips the test", {false, {"a", "q"}, {"g"}, {}}, {"a", "ghost", "q"}, {}, {"a", "ghost", "q"}, {}, {}},
        {"excluded removed from unusable", {false, {"z"}, {"g"}, {"ghost", "z"}}, {"a"}, {"a", "x"}, {"a"}, {}, {"x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The targets are compared as a list, so their order counts as well as their membership.
        EXPECT_EQ(resolveTargets(c.scope, c.candidates, groups, c.known), c.targets);
        const UnusableTargets unusable = unusableTargets(c.scope, c.candidates, groups, c.known);
        EXPECT_EQ(unusable.missing, c.missing);
        EXPECT_EQ(unusable.unsupported, c.unsupported);
    }
}

} // namespace
