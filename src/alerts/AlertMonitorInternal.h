#pragma once
// What AlertMonitor's two sources share (AlertMonitor.cpp: the tick; AlertMonitorState.cpp: the rule
// states as the overview shows them).
#include "alerts/AlertMonitor.h"

#include "alerts/RuleEvaluator.h"

namespace ks::alerts::monitor {

// The state of an enabled rule that no device in its scope can judge (no signal source left).
inline constexpr const char* kNotApplicable = "notApplicable";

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
