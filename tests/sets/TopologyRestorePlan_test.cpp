/*
 * Compares the device chains saved for each port with those connected now and checks what
 * planTopologyRestore says about each: its status, whether the saved order can be restored, and
 * the exact reason if not. The caller passes the saved topology, the live one, the saved devices
 * by stable id and a callback telling which ids can be changed. One table varies a single port's
 * chains; the second test covers which ports are planned, their order and the source of their
 * universe key.
 */
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sets/TopologyRestorePlan.h"

namespace {

using nlohmann::json;

// The universe id repeats the port index, so a universe key in a result shows which port it came
// from. A braced list of strings passed as the chain becomes a JSON array.
json plannedPort(const std::string& node, int index, const json& chain) {
    return {{"sourceStableId", node}, {"portIndex", index}, {"universeKey", {{"protocol", "ARTNET"}, {"universeId", index}}},
            {"stableDeviceIds", chain}};
}

struct PlanCase {
    const char* name;
    json saved;
    json current;
    std::set<std::string> fixed;  // stable ids that cannot be changed
    json expected;                // the one chain's status and restore, or null when the port is left out
};

TEST(SetTopologyRestorePlan, ChainStatusAndReason) {
    const json unchanged = {{"status", "unchanged"}};
    // Without a reason the restore is possible and carries no reason member at all.
    const auto changed = [](const char* reason) {
        return json{{"status", "changed"},
                    {"restore", reason ? json{{"possible", false}, {"reason", reason}} : json{{"possible", true}}}};
    };
    // Equal chains need no permission, so the first row is unchanged although nothing can be
    // changed. With repeats removed, a, a, b and b, a hold the same devices, so that row fails on
    // the fixed device and not on a difference.
    const PlanCase cases[] = {
        {"equal lists, nothing changeable", {"a", "b"}, {"a", "b"}, {"N", "a", "b"}, unchanged},
        {"reordered", {"a", "b"}, {"b", "a"}, {}, changed(nullptr)},
        {"swapped device", {"a", "b"}, {"a", "c"}, {},
         changed("Different devices are connected to this port now, so the saved order cannot be applied.")},
        {"repeats ignored", {"a", "a", "b"}, {"b", "a"}, {"b"},
         changed("Some devices on this port cannot be changed from this Rig.")},
        {"one lost", {"a"}, json::array(), {},
         changed("No devices are connected to this port now, but 1 was when the set was saved.")},
        {"one lost, node fixed", {"a"}, json::array(), {"N"}, nullptr},
        {"two new", json::array(), {"a", "b"}, {},
         changed("2 devices are connected to this port now, but none were when the set was saved.")},
        {"one new", json::array(), {"a"}, {},
         changed("1 device is connected to this port now, but none were when the set was saved.")},
        {"node fixed", {"a"}, {"b"}, {"N"},
         changed("The node for this port is not connected or cannot be changed from this Rig.")},
    };
    const json devices = {{"N", json::object()}};
    for (const PlanCase& c : cases) {
        const auto changeable = [&](const std::string& id) { return !c.fixed.contains(id); };
        const json chains = ks::sets::planTopologyRestore(json::array({plannedPort("N", 1, c.saved)}),
                                                          json::array({plannedPort("N", 1, c.current)}), devices, changeable);
        // A port that lost its devices and whose node is fixed gives no chain at all, while the
        // same fixed node with another device connected is still reported.
        if (c.expected.is_null()) {
            EXPECT_EQ(chains, json::array()) << c.name;
            continue;
        }
        ASSERT_EQ(chains.size(), 1u) << c.name;
        json expected = c.expected;
        // These members are the same for each row, so the table lists just status and restore, and
        // the comparison still covers the whole chain.
        expected.update({{"sourceStableId", "N"}, {"portIndex", 1}, {"saved", c.saved}, {"current", c.current},
                         {"universeKey", {{"protocol", "ARTNET"}, {"universeId", 1}}}});
        EXPECT_EQ(chains[0], expected) << c.name;
    }
}

TEST(SetTopologyRestorePlan, WhichPortsArePlanned) {
    const json devices = {{"N", json::object()}, {"M", json::object()}};
    // Given out of order on purpose, with the node's port 2 before its port 0, so that the sorted
    // result cannot come from the input order.
    const json saved = json::array({plannedPort("N", 2, {"M"}), plannedPort("M", 0, {"f"}), plannedPort("Unsaved", 0, {"g"}),
                                    plannedPort("N", 0, {"x"})});
    json live = json::array({plannedPort("N", 2, {"M"}), plannedPort("N", 0, {"x"}), plannedPort("N", 5, {"y"})});
    // Element 1 is the node's port 0. Its saved entry still has a universe key, yet the plan shows
    // an empty object: a live entry wins even when it has no key.
    live[1].erase("universeKey");
    const json chains = ks::sets::planTopologyRestore(saved, live, devices, [](const std::string&) { return true; });
    // M hangs off N's port 2, so its own port is not planned; Unsaved is no saved device. Ports come in
    // (node, index) order; the live entry's universe key wins.
    ASSERT_EQ(chains.size(), 3u);
    EXPECT_EQ(chains[0]["portIndex"], 0);
    EXPECT_EQ(chains[0]["universeKey"], json::object());
    EXPECT_EQ(chains[1]["portIndex"], 2);
    EXPECT_EQ(chains[2]["portIndex"], 5);
    // Port 5 exists only in the live topology. Its saved side is null, which differs from an empty
    // list, though the reason reads the same as for an empty one.
    EXPECT_TRUE(chains[2]["saved"].is_null());
    EXPECT_EQ(chains[2]["restore"]["reason"],
              "1 device is connected to this port now, but none were when the set was saved.");

    const json savedOnly = ks::sets::planTopologyRestore(json::array({plannedPort("N", 1, {"a"})}), json::array(), devices,
                                                         [](const std::string&) { return true; });
    ASSERT_EQ(savedOnly.size(), 1u);
    // The opposite case: with no live entry the current side is null and the universe key comes
    // from the saved one.
    EXPECT_TRUE(savedOnly[0]["current"].is_null());
    EXPECT_EQ(savedOnly[0]["universeKey"]["universeId"], 1);

    // A chain may hold only texts; the number 7 is refused with an exception and not skipped.
    EXPECT_THROW(ks::sets::planTopologyRestore(json::array({plannedPort("N", 1, {"a", 7})}), json::array(), devices,
                                               [](const std::string&) { return true; }),
                 json::type_error);
}

} // namespace
