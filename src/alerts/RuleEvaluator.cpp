/*
 * Judges a parsed alert expression against the samples of a list of targets and folds the
 * per-target verdicts into one by the aggregation policy. For a target, samplesOf finds its
 * samples, judge walks the expression through evaluateNode down to compare, and aggregate weighs
 * the counts of True and Unknown. evaluate and evaluateEach share that path and differ in how they
 * hand back the per-target results. The free functions at the end work on the scope:
 * resolveTargetRefs picks the ids to evaluate, unusableTargets reports the named ids that cannot
 * be.
 */
#include "alerts/RuleEvaluator.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <variant>

namespace ks::alerts {
namespace {

// Unknown stays Unknown. evaluateNode also uses this to turn a group's deciding value into its
// opposite.
Truth negate(Truth truth) {
    switch (truth) {
    case Truth::True:
        return Truth::False;
    case Truth::False:
        return Truth::True;
    default:
        return Truth::Unknown;
    }
}

// The sample of `signal`. A target usually has only a few signals: they are scanned, where most names are
// told apart by their length alone, instead of ordered by full comparisons.
const Sample* sampleOf(const SignalSamples& samples, const std::string& signal) {
    constexpr std::size_t kScanned = 8;
    if (samples.size() > kScanned) {
        const auto found = samples.find(signal);
        return found == samples.end() ? nullptr : &found->second;
    }
    for (const auto& [name, sample] : samples)
        if (name == signal)
            return &sample;
    return nullptr;
}

// The checks run from absence to type, so the comparison at the end sees a fresh sample of the
// predicate's own type. With maxAge 5000 and now 10000, a sample at 5001 is used and one at 5000
// is not.
Truth compare(const Predicate& predicate, const SignalSamples& samples, std::int64_t now) {
    const Sample* found = sampleOf(samples, predicate.signal);
    if (found == nullptr)
        return Truth::Unknown;
    // Refusing negative and future times first leaves 0 <= at <= now, so the subtraction for the
    // age cannot overflow.
    const Sample& sample = *found;
    // A sample exactly maxAge old is stale.
    if (!sample.value || sample.at < 0 || sample.at > now || now - sample.at >= predicate.maxAge)
        return Truth::Unknown;
    const AlertValue& observed = *sample.value;
    // A different variant alternative is Unknown rather than unequal; otherwise Ne would hold for
    // a mistyped sample.
    if (observed.index() != predicate.value.index())
        return Truth::Unknown;
    // NaN and infinity would still yield an answer below (NaN != 5 holds, infinity > 5 holds), so
    // they are stopped here.
    if (const double* number = std::get_if<double>(&observed); number != nullptr && !std::isfinite(*number))
        return Truth::Unknown;
    const auto truth = [](bool holds) { return holds ? Truth::True : Truth::False; };
    switch (predicate.comparison) {
    case Comparison::Eq:
        return truth(observed == predicate.value);
    case Comparison::Ne:
        return truth(observed != predicate.value);
    default:
        break;
    }
    const double* left = std::get_if<double>(&observed);
    const double* right = std::get_if<double>(&predicate.value);
    // Both sides have the same type by now, so this is reached for an ordering of non-numbers,
    // which does not hold.
    if (left == nullptr || right == nullptr)
        return Truth::False;
    switch (predicate.comparison) {
    case Comparison::Gt:
        return truth(*left > *right);
    case Comparison::Gte:
        return truth(*left >= *right);
    case Comparison::Lt:
        return truth(*left < *right);
    case Comparison::Lte:
        return truth(*left <= *right);
    default:
        return Truth::False;
    }
}

// Groups stop at the first deciding child; nothing is allocated per node.
Truth evaluateNode(const Expression& node, const SignalSamples& samples, std::int64_t now) {
    switch (node.op) {
    case ExpressionOp::Not:
        return node.children.empty() ? Truth::Unknown : negate(evaluateNode(node.children.front(), samples, now));
    case ExpressionOp::And:
    case ExpressionOp::Or: {
        // A False child settles And, a True child settles Or. Without one, the group is Unknown if
        // a child was Unknown, else the opposite value. And over True, Unknown is Unknown; over
        // Unknown, False it is False, which is why an Unknown does not end the loop. An empty And
        // is True, an empty Or False.
        const Truth deciding = node.op == ExpressionOp::And ? Truth::False : Truth::True;
        bool unknown = false;
        for (const Expression& child : node.children) {
            const Truth result = evaluateNode(child, samples, now);
            if (result == deciding)
                return deciding;
            unknown = unknown || result == Truth::Unknown;
        }
        return unknown ? Truth::Unknown : negate(deciding);
    }
    case ExpressionOp::Compare:
        return compare(node.predicate, samples, now);
    }
    return Truth::Unknown;
}

// A device the network reports offline gives no readings: a condition that cannot be decided on it does
// not hold (its offline state is what it contributes, and "device.offline" judges that itself), so a rule
// over every device is not left undecided by one that is switched off. `unjudged` tells such a False from
// one the readings decided.
Truth judge(const Expression& expression, const SignalSamples& samples, std::int64_t now, bool& unjudged) {
    const Truth truth = evaluateNode(expression, samples, now);
    // The offline rule is applied to the finished expression, not inside compare: there, a Not
    // above it would turn the substituted False into True. A result the samples did decide is
    // kept, even on an offline device.
    unjudged = truth == Truth::Unknown && reportedOffline(samples);
    return unjudged ? Truth::False : truth;
}

// Visits the whole tree, without the early stop of evaluateNode, so signals in branches that an
// evaluation may skip are collected too.
void collectSignals(const Expression& node, std::set<std::string>& signals) {
    if (node.op == ExpressionOp::Compare)
        signals.insert(node.predicate.signal);
    for (const Expression& child : node.children)
        collectSignals(child, signals);
}

bool contains(const TargetSet& set, const std::string& id) {
    return set.find(id) != set.end();
}

} // namespace

// The variant comparison includes the type, so a number 1 does not count as offline. Unlike
// compare, this does not look at the sample's time.
bool reportedOffline(const SignalSamples& samples) {
    const Sample* offline = sampleOf(samples, kOfflineSignal);
    return offline != nullptr && offline->value && *offline->value == AlertValue(true);
}

// Validation reads the members, since `expression` has been moved from by then. If it throws, no
// evaluator comes into being.
RuleEvaluator::RuleEvaluator(Expression expression, AggregatePolicy policy)
    : expression_(std::move(expression)), policy_(policy) {
    validateRule(expression_, policy_);
}

// The sample entry of `target`; sorted targets usually name consecutive entries, so the one after the
// previous target's entry is tried before a search.
static const SignalSamples& samplesOf(const TargetSamples& samples, const std::string& target,
                               TargetSamples::const_iterator& previous) {
    static const SignalSamples kNoSamples;
    // `previous` starts at end(), which must not be advanced. With entries a, b, d and targets a,
    // b, c, d: a is searched, b is the next entry, c is searched in vain and leaves `previous` at
    // b, so d is again the next entry.
    auto found = previous == samples.end() ? samples.end() : std::next(previous);
    if (found == samples.end() || found->first != target)
        found = samples.find(target);
    if (found == samples.end())
        return kNoSamples;
    previous = found;
    return found->second;
}

// Asks what the Unknown targets could still change: True once enough are True, False when even
// counting the Unknown ones as True falls short, else Unknown. With 3 needed of 5: 2 True and 1
// Unknown give Unknown, 1 True and 1 Unknown give False.
Truth RuleEvaluator::aggregate(std::uint64_t n, std::uint64_t trueCount, std::uint64_t unknownCount) const {
    // Without this test, All would need 0 targets and hold for an empty list.
    if (n == 0)
        return Truth::Unknown;
    std::uint64_t needed = 1;
    switch (policy_.mode) {
    case AggregateMode::All:
        needed = n;
        break;
    case AggregateMode::Count:
        // May exceed n; the rule is then False, as even n True targets fall short.
        needed = policy_.count;
        break;
    case AggregateMode::Percent: {
        // percent × n / 100 rounded up, without overflow for any n.
        const std::uint64_t percent = policy_.percent;
        // Splitting n into hundreds and a rest avoids multiplying percent by the whole n. 50
        // percent of 7 is 0 + (350 + 99) / 100 = 4; 33 percent of 250 is 66 + (1650 + 99) / 100 =
        // 83.
        needed = percent * (n / 100) + (percent * (n % 100) + 99) / 100;
        break;
    }
    default:
        break;
    }
    if (trueCount >= needed)
        return Truth::True;
    if (trueCount + unknownCount < needed)
        return Truth::False;
    return Truth::Unknown;
}

Evaluation RuleEvaluator::evaluate(const TargetSamples& samples, const std::vector<std::string>& targets,
                                   std::int64_t now) const {
    if (now < 0)
        throw std::invalid_argument("Alert evaluation time cannot be negative");
    Evaluation result;
    auto previous = samples.end();
    std::uint64_t trueCount = 0;
    std::uint64_t unknownCount = 0;
    for (const std::string& target : targets) {
        if (target.empty())
            throw std::invalid_argument("Alert target identity cannot be empty");
        // Targets usually come sorted (resolveTargets): then each entry goes to the end without a search.
        auto position = result.targets.end();
        // For targets b, a, b: a is not above the last key, so lower_bound places it before b; the
        // second b is found there and skipped before it is judged or counted. The counts thus
        // match the size of the map.
        if (!result.targets.empty() && !(std::prev(position)->first < target)) {
            position = result.targets.lower_bound(target);
            if (position != result.targets.end() && position->first == target)
                continue;  // a repeated target keeps its first result
        }
        bool unjudged = false;
        const Truth truth = judge(expression_, samplesOf(samples, target, previous), now, unjudged);
        trueCount += truth == Truth::True ? 1 : 0;
        unknownCount += truth == Truth::Unknown ? 1 : 0;
        result.targets.emplace_hint(position, target, truth);
    }
    result.truth = aggregate(result.targets.size(), trueCount, unknownCount);
    return result;
}

// Without a map to find repeats in, a repeated target would be judged and counted twice. The
// output vectors belong to the caller and can be reused from rule to rule; after an exception they
// may hold a partial outcome.
Truth RuleEvaluator::evaluateEach(const TargetSamples& samples, const std::vector<const std::string*>& targets,
                                  std::int64_t now, std::vector<Truth>& results, std::vector<bool>* unjudged) const {
    if (now < 0)
        throw std::invalid_argument("Alert evaluation time cannot be negative");
    results.clear();
    results.reserve(targets.size());
    if (unjudged != nullptr)
        unjudged->assign(targets.size(), false);
    auto previous = samples.end();
    std::uint64_t trueCount = 0;
    std::uint64_t unknownCount = 0;
    for (const std::string* target : targets) {
        if (target->empty())
            throw std::invalid_argument("Alert target identity cannot be empty");
        bool offline = false;
        const Truth truth = judge(expression_, samplesOf(samples, *target, previous), now, offline);
        trueCount += truth == Truth::True ? 1 : 0;
        unknownCount += truth == Truth::Unknown ? 1 : 0;
        // The current result is pushed afterwards, so results.size() is still this target's index.
        if (unjudged != nullptr)
            (*unjudged)[results.size()] = offline;
        results.push_back(truth);
    }
    return aggregate(results.size(), trueCount, unknownCount);
}

// A False given to an offline device counts as False here too, so results from evaluateEach lead
// to the same verdict again.
Truth RuleEvaluator::aggregateResults(const std::vector<Truth>& results) const {
    std::uint64_t trueCount = 0;
    std::uint64_t unknownCount = 0;
    for (const Truth truth : results) {
        trueCount += truth == Truth::True ? 1 : 0;
        unknownCount += truth == Truth::Unknown ? 1 : 0;
    }
    return aggregate(results.size(), trueCount, unknownCount);
}

std::set<std::string> requiredSignals(const Expression& expression) {
    std::set<std::string> signals;
    collectSignals(expression, signals);
    return signals;
}

std::vector<const std::string*> resolveTargetRefs(const TargetScope& scope, const TargetSet& candidates,
                                                  const std::map<std::string, TargetSet>& groups, const TargetSet& known) {
    if (candidates.size() == 1 && *candidates.begin() == kServerTarget)
        return {&*candidates.begin()};
    // Built as a sorted vector of the candidates' own ids: every monitor pass resolves every rule's targets.
    std::vector<const std::string*> chosen;
    // Set order is ascending already, so this branch needs neither the sort nor the removal of
    // repeats. It does not consult `known`.
    if (scope.all) {
        // Every candidate, and devices and group members can only name candidates.
        chosen.reserve(candidates.size());
        for (const std::string& id : candidates)
            if (!scope.excluded.contains(id))
                chosen.push_back(&id);
        return chosen;
    }
    // Stores the address of the element in `candidates`, not of `id`, so an id named twice gives
    // the same pointer twice.
    const auto choose = [&](const std::string& id) {
        const auto candidate = candidates.find(id);
        if (candidate != candidates.end() && (known.empty() || contains(known, id)) && !scope.excluded.contains(id))
            chosen.push_back(&*candidate);
    };
    for (const std::string& id : scope.devices)
        choose(id);
    for (const std::string& groupId : scope.groups)
        if (const auto group = groups.find(groupId); group != groups.end())
            for (const std::string& member : group->second)
                choose(member);
    const auto less = [](const std::string* a, const std::string* b) { return *a < *b; };
    // unique drops only adjacent repeats, so the sort must come first. A device listed directly
    // and again through a group then remains once.
    std::sort(chosen.begin(), chosen.end(), less);
    // Equal ids point at the same candidate.
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    return chosen;
}

std::vector<std::string> resolveTargets(const TargetScope& scope, const TargetSet& candidates,
                                        const std::map<std::string, TargetSet>& groups, const TargetSet& known) {
    std::vector<std::string> targets;
    for (const std::string* id : resolveTargetRefs(scope, candidates, groups, known))
        targets.push_back(*id);
    return targets;
}

UnusableTargets unusableTargets(const TargetScope& scope, const TargetSet& candidates,
                                const std::map<std::string, TargetSet>& groups, const TargetSet& known) {
    UnusableTargets result;
    // Without known targets nothing can be told to be missing, so the report stays empty.
    if (known.empty())
        return result;
    // With known a, b and candidates a, the ids a, b, c come out as usable, unsupported and
    // missing. An id in neither set is reported as missing alone.
    const auto classify = [&](const std::string& id) {
        if (!contains(known, id))
            result.missing.insert(id);
        else if (!contains(candidates, id))
            result.unsupported.insert(id);
    };
    for (const std::string& id : scope.devices)
        classify(id);
    for (const std::string& groupId : scope.groups)
        if (const auto group = groups.find(groupId); group != groups.end())
            for (const std::string& member : group->second)
                classify(member);
    // Exclusions go last, so an id both named and excluded is not reported, whichever way the
    // scope named it.
    for (const std::string& id : scope.excluded) {
        result.missing.erase(id);
        result.unsupported.erase(id);
    }
    return result;
}

} // namespace ks::alerts
