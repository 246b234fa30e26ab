// The imported plan the Set peer tests apply to three of OLA's moving-light responders: the responders
// start at addresses 1, 50 and 100 labelled Alpha, Bravo and Charlie; the plan (written by
// tests/sets/data/make_responder_plan.py) finds Alpha by its patch ("Spot A", its second mode), Bravo by its
// label (another address) and Charlie as the one left in the universe ("Spot C"), all on MVR universe 2,
// which is Art-Net universe 1.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/OlaPeer.h"

namespace korvtest {

// Sets the three responders (`uids`, on universe 1) to the start addresses and labels; false when OLA
// refuses one of the SETs.
inline bool setResponderPlanStart(const OlaPeer& ola, const std::vector<std::string>& uids) {
    const std::vector<std::pair<int, std::string>> start = {{1, "Alpha"}, {50, "Bravo"}, {100, "Charlie"}};
    for (std::size_t i = 0; i < uids.size() && i < start.size(); ++i) {
        if (ola.exec({"ola_rdm_set", "-u", "1", "--uid", uids[i], "dmx_start_address", std::to_string(start[i].first)})
                    .exitCode != 0 ||
            ola.exec({"ola_rdm_set", "-u", "1", "--uid", uids[i], "device_label", start[i].second}).exitCode != 0)
            return false;
    }
    return true;
}

// Writes the plan for the responders whose snapshot display is `display` to `mvrPath` (and its GDTF file
// beside it, the ".mvr" replaced by ".gdtf").
inline CommandResult makeResponderPlan(const nlohmann::json& display, const std::string& mvrPath) {
    const nlohmann::json spec = {
        {"display", display},
        {"fixtures", {{"Spot A", "101", 2, 1, 1}, {"Bravo", "102", 2, 60, 0}, {"Spot C", "103", 2, 200, 0}}}};
    return runCommand({"python3", KORV_SOURCE_DIR "/tests/sets/data/make_responder_plan.py",
                       KORV_SOURCE_DIR "/tests/mvr", mvrPath, spec.dump()});
}

// Whether OLA reads the plan's values back from the responders (in the order setResponderPlanStart sets them).
inline bool responderPlanApplied(const OlaPeer& ola, const std::vector<std::string>& uids) {
    return ola.rdmGet(1, uids[0], "device_label") == "101" &&
           ola.field(ola.rdmGet(1, uids[0], "dmx_personality"), "Current Personality") == 2 &&
           ola.rdmGet(1, uids[1], "device_label") == "102" &&
           ola.field(ola.rdmGet(1, uids[1], "dmx_start_address"), "DMX Address") == 60 &&
           ola.rdmGet(1, uids[2], "device_label") == "103" &&
           ola.field(ola.rdmGet(1, uids[2], "dmx_start_address"), "DMX Address") == 200;
}

}  // namespace korvtest
