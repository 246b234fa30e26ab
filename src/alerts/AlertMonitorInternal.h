#pragma once
// What AlertMonitor's two sources share (AlertMonitor.cpp: the tick; AlertMonitorState.cpp: the rule
// states as the overview shows them).
#include "alerts/AlertMonitor.h"

#include "alerts/RuleEvaluator.h"

namespace ks::alerts::monitor {

// The state of an enabled rule that no device in its scope can judge (no signal source left).
inline constexpr const char* kNotApplicable = "notApplicable";
// The state of an enabled rule with targets, none of which it can judge now (every one offline, without
// readings) and no open incident: it watches nothing, so it is not "normal".
inline constexpr const char* kUnjudged = "unjudged";

inline const char* truthText(Truth truth) {
    switch (truth) {
    case Truth::True:
        return "triggered";
    case Truth::False:
        return "normal";
    default:
        return "unknown";
    }
}

} // namespace ks::alerts::monitor
