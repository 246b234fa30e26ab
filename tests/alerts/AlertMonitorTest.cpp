// The alert monitor's refusals and failure paths over a real store. Its behaviour over time (openings,
// delays, maintenance, restarts, rule changes) is covered by the golden scenarios of tests/alerts/scenarios,
// run through the alert-eval program.
#include "AlertMonitorTestSupport.h"

namespace {

using namespace alertmonitortest;

// The calls that take a time name a rig and a rule that this test never stores. Getting the time
// error rather than another outcome shows that the time is checked ahead of any lookup.
TEST_F(AlertMonitorStore, RefusalsBeforeAnythingElse) {
    // The inner catch compares the message and throws again, so that EXPECT_THROW can still check
    // the type.
    EXPECT_THROW(
        {
            try {
                AlertMonitor monitor(repository_, {}, nullptr);
            } catch (const std::invalid_argument& error) {
                EXPECT_STREQ(error.what(), "Alert identity generator is required");
                throw;
            }
        },
        std::invalid_argument);
    AlertMonitor monitor(repository_, counter(), nullptr);
    // Only the observation time is negative; the wall time beside it is an ordinary one, so the
    // refusal can come from the first alone.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"tick", [&] { monitor.tick("rig-1", frame(true), -1, kWall); }},
        {"removeRule", [&] { monitor.removeRule("unknown rig", "r", 1, -1, kWall); }},
        {"acknowledge", [&] { monitor.acknowledge("unknown rig", "i", "u", -1, kWall); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        try {
            call();
            // Reached only when the call returns. An exception of another type passes the catch
            // below and fails the test by itself.
            ADD_FAILURE() << "no refusal";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Negative alert observation time");
        }
    }
    // Nothing was activated: the built-in rule is not stored yet.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM alert_rules"), 0);
}

// A strict JSON dump throws on bytes that are not UTF-8, so a device name has to be made valid
// before it can be stored as part of an incident.
TEST_F(AlertMonitorStore, DeviceNameWithInvalidBytesIsStoredAsReplacementCharacters) {
    ASSERT_TRUE(repository_.putRule("rig-1", "offline", perDeviceOffline(), 0, 0));
    AlertMonitor monitor(repository_, counter(), nullptr);
    // The bytes ff and fe occur nowhere in valid UTF-8, so each one is invalid by itself.
    monitor.tick("rig-1", frame(true, std::string("Spot \xff\xfe"), 1000), 1000, kWall);
    const json incidents = repository_.activeIncidents("rig-1");
    ASSERT_EQ(incidents.size(), 1u);
    // EF BF BD is U+FFFD in UTF-8. Two bad bytes give two of them: the replacement is made per
    // byte, not once for the whole run.
    EXPECT_EQ(incidents[0]["incident"]["targetName"], "Spot \xEF\xBF\xBD\xEF\xBF\xBD");
    // Later passes go on: the device recovers and its incident resolves.
    EXPECT_NO_THROW(monitor.tick("rig-1", frame(false, std::string("Spot \xff"), 2000), 2000, kWall + 1000));
    // The name in the second pass differs from the first, both raw and after replacement, yet the
    // incident resolves: it is matched by something other than the name.
    EXPECT_EQ(repository_.activeIncidents("rig-1"), json::array());
}

// The generator's counter also moves on the call that throws. The first pass draws id-1 for the
// incident and fails on the second draw; the retry then draws id-3 for the incident and id-4 for
// its transition.
TEST_F(AlertMonitorStore, FailedPassIsRetriedWithNewIdentities) {
    ASSERT_TRUE(repository_.putRule("rig-1", "offline", alerttest::offlineRule(), 0, 0));
    bool failing = true;
    int ids = 0;
    AlertMonitor monitor(
        repository_,
        [&] {
            // The opening's transition id fails once: nothing may have been recorded then.
            if (++ids == 2 && failing) {
                failing = false;
                throw std::runtime_error("no identity");
            }
            return "id-" + std::to_string(ids);
        },
        nullptr);
    EXPECT_THROW(monitor.tick("rig-1", frame(true, "Spot 1", 1000), 1000, kWall), std::runtime_error);
    // The incident's id had already been drawn at this point, so an empty table shows that no part
    // of the opening was written ahead of the failure.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM alert_transitions"), 0);
    EXPECT_EQ(monitor.state("rig-1")["rules"][1]["state"], "unknown");  // no tick has completed

    monitor.tick("rig-1", frame(true, "Spot 1", 2000), 2000, kWall + 1000);
    const json incidents = repository_.activeIncidents("rig-1");
    ASSERT_EQ(incidents.size(), 1u);
    EXPECT_EQ(incidents[0]["id"], "id-3");
    // The incident opens at the time of the pass that succeeded, not of the one that failed a
    // second earlier.
    EXPECT_EQ(incidents[0]["incident"]["openedAt"], kWall + 1000);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM alert_transitions WHERE id='id-4' AND kind='opened'"), 1);
}

// Both incidents belong to the rule "offline" with an empty targetId and are active, so they share
// one key although their ids i1 and i2 differ. The store accepts both; it is the monitor that
// refuses them.
TEST_F(AlertMonitorStore, TwoActiveIncidentsOfOneKeyRefuseActivation) {
    ASSERT_TRUE(repository_.putRule("rig-1", "offline", alerttest::offlineRule(), 0, 0));
    const json incident{{"active", true}, {"ruleRevision", 1}, {"targetId", ""}, {"affectedTargets", json::array()}};
    ASSERT_TRUE(repository_.recordTransition("rig-1", "t1", "i1", "offline", "opened", incident, kWall, {}));
    ASSERT_TRUE(repository_.recordTransition("rig-1", "t2", "i2", "offline", "opened", incident, kWall, {}));
    AlertMonitor monitor(repository_, counter(), nullptr);
    try {
        // The constructor went through, so the stored incidents are checked on the first pass. The
        // frame reports a healthy device, which means the refusal does not depend on an opening.
        monitor.tick("rig-1", frame(false), 1000, kWall);
        ADD_FAILURE() << "activated";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Duplicate active alert incident");
    }
}

// Parsed rules are kept per revision; a rule stored anew under a revision seen before (a reset rig) is
// read afresh, as a fresh parse would.
TEST_F(AlertMonitorStore, ParsedRulesFollowTheStoredDocument) {
    ASSERT_TRUE(repository_.putRule("rig-1", "offline", alerttest::offlineRule(), 0, 0));
    AlertMonitor monitor(repository_, counter(), nullptr);
    monitor.tick("rig-1", frame(false), 1000, kWall);
    // Finds the rule by id rather than by position. A missing rule gives an empty string, which
    // fails the comparison instead of throwing.
    const auto offlineState = [&] {
        const json state = monitor.state("rig-1");
        for (const json& rule : state["rules"])
            if (rule["id"] == "offline")
                return rule["state"].get<std::string>();
        return std::string();
    };
    // Makes sure that the first document has been parsed and used before it is replaced underneath
    // the monitor.
    EXPECT_EQ(offlineState(), "normal");
    json disabled = alerttest::offlineRule();
    disabled["enabled"] = false;
    // Written with SQL rather than putRule so that the document changes while the revision stays:
    // a cache that looked at the revision alone would go on reporting "normal". The JSON is pasted
    // into a quoted literal, so it must not contain a single quote.
    sql("UPDATE alert_rules SET document='" + disabled.dump() + "' WHERE id='offline'");
    monitor.tick("rig-1", frame(false), 2000, kWall + 1000);
    EXPECT_EQ(offlineState(), "disabled");
}

// The webhook side as its receivers see it: one intent per selection asking for the event, carrying the
// event and the reason an incident ended.
class RecordingIntents : public ks::alerts::IWebhookIntents {
public:
    std::vector<ks::alerts::DeliveryIntent> intents(const std::string&, const json& selections, const std::string&,
                                                    const std::string&, const std::string&, const std::string& kind,
                                                    const json& incident, std::int64_t) override {
        // A selection that does not mention the event gets "opened" and "resolved" but not
        // "updated", because the default is false for that kind alone. So {"id": "ops"} yields one
        // intent to "webhook:ops" for an opening and none for an update.
        std::vector<ks::alerts::DeliveryIntent> out;
        if (selections.is_array())
            for (const json& selection : selections)
                if (selection.value(kind, kind != "updated"))
                    out.push_back({"webhook:" + selection.at("id").get<std::string>(),
                                   json{{"event", kind}, {"reason", incident.value("resolutionReason", "")}}});
        return out;
    }
};

// Each case opens an incident, ends it by some means other than the device coming back, and
// compares what the outbox holds for "resolved".
TEST_F(AlertMonitorStore, AnIncidentEndedWithoutRecoveryTellsTheReceiversOfItsOpening) {
    json rule = alerttest::offlineRule();
    rule["webhooks"] = json::array({{{"id", "ops"}}});
    json changed = rule;
    changed["name"] = "Renamed";
    json disabled = rule;
    disabled["enabled"] = false;
    // Declared outside the loop because the monitors keep a pointer to it; it has to outlive them.
    RecordingIntents intents;
    // The device is still offline in this pass, so an incident that ends here cannot have ended by
    // recovery.
    const auto later = [&](AlertMonitor& monitor) { monitor.tick("rig-1", frame(true, "Spot 1", 2000), 2000, kWall + 1000); };
    struct Case {
        const char* label;
        std::function<void(AlertMonitor&)> end;
        const char* reason;  // of the one "resolved" the receiver gets; null: none (muted)
    };
    // An ASSERT inside one of these lambdas leaves only the lambda; the checks after c.end still
    // run.
    const std::vector<Case> cases = {
        {"rule deleted", [&](AlertMonitor& monitor) { EXPECT_TRUE(monitor.removeRule("rig-1", "offline", 1, 2000, kWall + 1000)); },
         "ruleDeleted"},
        {"rule changed",
         [&](AlertMonitor& monitor) {
             // The store is changed without telling the monitor, so the pass that follows is where
             // it can notice the new document.
             ASSERT_TRUE(repository_.putRule("rig-1", "offline", changed, 1, kWall));
             later(monitor);
         },
         "ruleChanged"},
        {"rule disabled",
         [&](AlertMonitor& monitor) {
             // Also an edit of the document, but switching the rule off has a reason of its own,
             // apart from "ruleChanged".
             ASSERT_TRUE(repository_.putRule("rig-1", "offline", disabled, 1, kWall));
             later(monitor);
         },
         "disabled"},
        {"rig reset",
         [&](AlertMonitor& monitor) {
             ASSERT_TRUE(DatabaseResetRepository(*store_).resetRig("rig-1"));
             later(monitor);
         },
         "ruleDeleted"},
        {"alert rows replaced and the monitor reloaded (demo reset)",
         [&](AlertMonitor& monitor) {
             // The incident's rows and the queued opening are gone, so the "resolved" found later
             // must have been queued afterwards. The rule itself stays stored, yet the reason
             // given is "ruleDeleted".
             sql("DELETE FROM alert_outbox; DELETE FROM alert_transitions; DELETE FROM alert_incidents");
             monitor.reload();
             later(monitor);
         },
         "ruleDeleted"},
        {"rule deleted while the monitor was away",
         [&](AlertMonitor&) {
             // The monitor passed in is ignored. The new one did not see the opening, so it has to
             // learn of the incident from the store and end it there.
             ASSERT_TRUE(repository_.deleteRule("rig-1", "offline", 1));
             AlertMonitor restarted(repository_, counter(), &intents);
             later(restarted);
         },
         "ruleDeleted"},
        {"rule deleted while muted",
         [&](AlertMonitor& monitor) {
             // Maintenance is set at kWall + 500, ahead of the removal at kWall + 1000. The
             // removal still succeeds; only the message to the receiver is held back.
             repository_.setMaintenance("rig-1", 10, kWall + 500, "u");
             EXPECT_TRUE(monitor.removeRule("rig-1", "offline", 1, 2000, kWall + 1000));
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The cases share one database, so rows or settings left by one, such as its maintenance,
        // could change the outcome of the next.
        sql("DELETE FROM alert_outbox; DELETE FROM alert_transitions; DELETE FROM alert_incidents; DELETE FROM alert_rules; "
            "DELETE FROM settings WHERE key LIKE 'rig:rig-1:%'");
        ASSERT_TRUE(repository_.putRule("rig-1", "offline", rule, 0, kWall));
        AlertMonitor monitor(repository_, counter(), &intents);
        monitor.tick("rig-1", frame(true, "Spot 1", 1000), 1000, kWall);
        // The text is the receiver, a space and the reason; an opening has no reason, hence the
        // trailing space.
        ASSERT_EQ(outboxEvents("opened"), std::vector<std::string>{"webhook:ops "});
        c.end(monitor);
        if (c.reason == nullptr)
            EXPECT_TRUE(outboxEvents("resolved").empty());
        else
            EXPECT_EQ(outboxEvents("resolved"), std::vector<std::string>{std::string("webhook:ops ") + c.reason});
    }
}

// A device in warning that loses power cannot be judged any more: its incident stays open (the offline rule
// speaks for the device), no "resolved" goes out, and only a reading that decides ends it. Both groupings;
// device "b" stays online and normal beside it.
TEST_F(AlertMonitorStore, AnIncidentOfADeviceThatWentOfflineWaitsForAReadingThatDecides) {
    using W = Warning;
    struct Case {
        const char* label;
        std::vector<Warning> steps;  // device "a", one pass each, a second apart
        bool open;                   // an incident is open after the last pass
        std::vector<std::string> resolved;
    };
    // In the third case "a" goes On, Offline, On, On: the incident survives the gap, so the return
    // to warning continues it and no second opening is sent.
    const std::vector<Case> cases = {
        {"warning, then offline", {W::On, W::Offline, W::Offline, W::Offline}, true, {}},
        {"warning, offline, back normal", {W::On, W::Offline, W::Offline, W::Off}, false, {"webhook:ops recovered"}},
        {"warning, offline, back in warning", {W::On, W::Offline, W::On, W::On}, true, {}},
        {"warning, then a stale reading while online", {W::On, W::Stale, W::Stale}, true, {}},
        {"warning, then normal", {W::On, W::Off}, false, {"webhook:ops recovered"}},
    };
    // Holds no state, so one object can serve all cases.
    RecordingIntents intents;
    for (const char* grouping : {"combined", "perDevice"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(grouping) + ": " + c.label);
            onlyRule("warning", warningRule(grouping));
            AlertMonitor monitor(repository_, counter(), &intents);
            std::vector<std::pair<Warning, Warning>> steps;
            // Pairs each step of "a" with a normal reading of "b", so {On, Off} becomes {(On,
            // Off), (Off, Off)}.
            for (const Warning step : c.steps)
                steps.emplace_back(step, W::Off);
            tickWarnings(monitor, steps);
            // The whole list is compared, so a second opening would fail here as surely as a
            // missing one.
            EXPECT_EQ(outboxEvents("opened"), std::vector<std::string>{"webhook:ops "});
            EXPECT_EQ(outboxEvents("resolved"), c.resolved);
            // One incident at most under either grouping: "b" never warns, so "perDevice" has
            // nothing to open for it.
            EXPECT_EQ(repository_.activeIncidents("rig-1").size(), c.open ? 1u : 0u);
        }
    }
}

} // namespace
