/*
 * Drives the command runner through the write fixture against a scripted HTTP wire and checks both
 * ends of each command: the forms posted and the final verdict. A submission returns at once with
 * acceptance or a refusal. The verdict comes later through the observer, once the test has
 * answered the open posts and pumped the reads. The served pages are fixed and do not change when
 * a write is posted, so whether a read-back matches depends on the request alone. The tests share
 * the fixture's record of sections read (info), so emptying or filling it decides whether a write
 * has to read before it posts.
 */
#include "KaldorRunnerTestSupport.h"

namespace {

using namespace kaldorrunnertest;

// Table-driven: formCases() supplies the set-up, the submission and the expected posts of each
// operation, so a new operation is covered by adding a row there rather than a test here.
TEST_F(KaldorWriteTest, EveryOperationPostsItsForms) {
    for (const FormCase& c : formCases()) {
        SCOPED_TRACE(c.name);
        // Comes before arrange(), so that a case can adjust the start values, and inside the loop,
        // so that a case does not build on sections changed by the one before it.
        knownWithStartValues();
        c.arrange();
        EXPECT_TRUE(c.act().has_value());
        // Reached even when the submission was refused, since EXPECT_TRUE does not stop the test;
        // a refused case then reports its missing posts as well.
        expectPosts(c.name, c.posts);
    }
}

// Each section write against the gateway's pages: a failed write, a read-back that fails (unreachable,
// timed out, not found), a request the gateway then holds and one it does not.
TEST_F(KaldorWriteTest, EverySectionWriteHasItsVerdicts) {
    using E = kaldor::KaldorEndpoint;
    const std::string pages = std::string(KORV_SOURCE_DIR) + "/tests/kaldor/fixtures/";
    const std::vector<std::pair<const char*, const char*>> served = {
        {"/DMXPorts.json", "DMXPorts.json"}, {"/DMXPortsGet.json", "DMXPortsGet.json"},
        {"/DMXInputab.json", "DMXInputab.json"}, {"/DMXInputMerger.json", "DMXInputMerger.json"},
        {"/NetPortsSet.json", "NetPortsSet.json"}, {"/NetQosSet.json", "NetQosSet.json"},
        {"/NetVlanSet.json", "NetVlanSet.json"}, {"/NetIgmpSet.json", "NetIgmpSet.json"}, {"/Cues.json", "Cues.json"},
        {"/UserPresets.json", "UserPresets.json"}, {"/RemoteInputs.json", "RemoteInputs.json"},
        {"/RemoteInputsSetting.json", "RemoteInputsSetting.json"}, {"/OutputSource.json", "OutputSource.json"},
        {"/OutputPorts.json", "OutputPorts.json"}, {"/EmergencyKey.json", "EmergencyKey.json"}};
    // Run at the start of each case and again after each simulated read failure, because serve()
    // replaces the answer for a path until it is served again.
    const auto serveAll = [&] {
        for (const auto& [path, file] : served) serve(path, HttpResult::Success, korvtest::readText(pages + file));
        // Read before the writes that number universes: no offset, so the pages show as the requests name them.
        serve("/Setting.json", HttpResult::Success, R"({"code":200,"data":{"UniverseMode":1}})");
    };
    // What a client asks for, from what the read-back shows of the gateway's page.
    const auto first = [](const json& shown) { return shown.is_array() ? shown.at(0) : shown; };
    // Takes the record by value, so the page as read stays intact. It drops keys that a read-back
    // shows but the request leaves out: a DMX port is shown with status and deviceCount, and the
    // update is built without them.
    const auto without = [](json record, std::initializer_list<const char*> keys) {
        for (const char* key : keys) record.erase(key);
        return record;
    };
    // One row per section. The section selects what is read and which cache clear is expected,
    // page is the path made to fail for the read-back, and action is the text that opens the
    // failure message. The request is kept as JSON so that one loop can print it, alter it and
    // hand it to differently typed setters; act converts it to the setter's type.
    struct Case {
        E section;
        const char* page;
        const char* action;
        std::function<json(const json& shown)> request;
        std::function<CommandResult(const json& request)> act;
    };
    // List sections wrap a single record in an array, while single-record sections pass the shown
    // object through first unchanged. Remote inputs use the second entry, so that fixture needs at
    // least two; at(1) throws otherwise. User presets need a rename, because the page shows index
    // where the request says presetIndex. The lambdas capture locals by reference, so the table
    // must not outlive this test body.
    const Case cases[] = {
        {E::dmxPorts, "/DMXPorts.json", "DMX ports update",
         [&](const json& shown) { return json::array({without(first(shown), {"status", "deviceCount"})}); },
         [&](const json& r) { return runner.setDmxPorts(resolved, r.get<std::vector<model::KaldorDmxPortUpdate>>()); }},
        {E::dmxInputs, "/DMXInputab.json", "DMX inputs update",
         [&](const json& shown) { return json::array({first(shown)}); },
         [&](const json& r) { return runner.setDmxInputs(resolved, r.get<std::vector<model::KaldorDmxInputUpdate>>()); }},
        {E::dmxMerge, "/DMXInputMerger.json", "DMX merge update", first,
         [&](const json& r) { return runner.setDmxMerge(resolved, r.get<model::KaldorDmxMergeUpdate>()); }},
        {E::networkPorts, "/NetPortsSet.json", "Network ports update",
         [&](const json& shown) { return json::array({first(shown)}); },
         [&](const json& r) { return runner.setNetworkPorts(resolved, r.get<std::vector<model::KaldorNetworkPort>>()); }},
        {E::networkQoS, "/NetQosSet.json", "Network QoS update", first,
         [&](const json& r) { return runner.setNetworkQoS(resolved, r.get<model::KaldorNetworkQoS>()); }},
        {E::networkVlans, "/NetVlanSet.json", "Network VLAN update", first,
         [&](const json& r) { return runner.setNetworkVlan(resolved, r.get<model::KaldorNetworkVlan>()); }},
        {E::networkIgmp, "/NetIgmpSet.json", "Network IGMP update", first,
         [&](const json& r) { return runner.setNetworkIgmp(resolved, r.get<model::KaldorNetworkIgmp>()); }},
        {E::remoteInputs, "/RemoteInputs.json", "Remote inputs update",
         [&](const json& shown) { return json::array({shown.at(1)}); },
         [&](const json& r) { return runner.setRemoteInputs(resolved, r.get<std::vector<model::KaldorRemoteInputUpdate>>()); }},
        {E::remoteInputSettings, "/RemoteInputsSetting.json", "Remote input settings update", first,
         [&](const json& r) {
             return runner.setRemoteInputSettings(resolved, r.get<model::KaldorRemoteInputSettingsUpdate>());
         }},
        {E::outputPorts, "/OutputPorts.json", "output ports update",
         [&](const json& shown) { return json::array({without(first(shown), {"protocol", "universe"})}); },
         [&](const json& r) { return runner.setOutputPorts(resolved, r.get<std::vector<model::KaldorOutputPortUpdate>>()); }},
        {E::emergencyCue, "/EmergencyKey.json", "Emergency cue update", first,
         [&](const json& r) { return runner.setEmergencyCue(resolved, r.get<model::KaldorEmergencyCueUpdate>()); }},
        {E::cues, "/Cues.json", "Update cue option", first,
         [&](const json& r) { return runner.setCueOption(resolved, r.get<model::KaldorCueOption>()); }},
        {E::userPresets, "/UserPresets.json", "Save user preset",
         [&](const json& shown) { return json{{"presetIndex", first(shown)["index"]}, {"name", first(shown)["name"]}}; },
         [&](const json& r) { return runner.saveUserPreset(resolved, r.get<model::KaldorSaveUserPreset>()); }},
    };
    // The phases of a case run in a fixed order: read the page, a write that times out, a write
    // whose read-back fails in three ways, a write that is confirmed, and one that is
    // contradicted. Later phases use what earlier ones left in the record, so they cannot be
    // reordered freely.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        // Submitted, and what it reads first delivered (as the tick delivers it).
        const auto act = [&](const json& request) {
            // The result says only that the command was accepted. It is kept before pump() runs,
            // and the outcome has to be taken from lastVerdict() after the posts are answered.
            CommandResult result = c.act(request);
            pump();
            return result;
        };
        // Without this the read below could be answered from sections the previous case left
        // behind.
        info = kaldor::KaldorDeviceInfo{};
        serveAll();
        // Cues are read with a cue number, so the check concerns cue 1; the other sections are
        // read with a null request.
        const CommandCheckResult read = verifySection(c.section, c.section == E::cues ? json{{"cueNumber", 1}} : json());
        // The request repeats what the page already shows. As the wire does not apply writes to
        // its pages, this is what lets the later read-back agree with the request.
        const json request = c.request(json(read.actual));
        info = kaldor::KaldorDeviceInfo{};  // the write works from nothing cached, as after a restart

        // ASSERT rather than EXPECT: after a refusal lastVerdict() would describe an earlier
        // command, or none.
        ASSERT_TRUE(act(request).has_value()) << request.dump();
        while (!openPosts().empty()) answer("/", HttpResult::Timeout);
        // A section write that times out counts as failed. Saving a cue is treated differently:
        // there a time-out gives PartialSuccess, as a later test checks.
        EXPECT_EQ(lastVerdict().status, CommandCheckStatus::Failure);
        EXPECT_EQ(lastVerdict().message, std::string(c.action) + " failed: Device response timeout");

        // Here the posts succeed and only the page read fails. Unreachable and timed out leave
        // open whether the values were taken, hence PartialSuccess; not found is a definite answer
        // and makes the command fail.
        for (const HttpResult readFailure : {HttpResult::Unreachable, HttpResult::Timeout, HttpResult::NotFound}) {
            serve(c.page, readFailure);
            // The record is not emptied again before this write, so sections read ahead of the
            // timed-out write can still serve and the failing page is met by the read-back. With
            // an empty record a failed read ahead of the write would give Failure and no posts, as
            // the next test shows.
            ASSERT_TRUE(act(request).has_value());
            while (!openPosts().empty()) wire.answer(openPosts()[0], HttpResult::Success), pump();
            EXPECT_EQ(lastVerdict().status, readFailure == HttpResult::NotFound ? CommandCheckStatus::Failure
                                                                                 : CommandCheckStatus::PartialSuccess)
                << int(readFailure) << " " << lastVerdict().message;
            // Puts the page back. After the last pass this is what allows the confirmed write
            // below to be read back.
            serveAll();
        }

        // Earlier phases may have logged clears for the same section, so the count is taken just
        // before the write and compared as a difference. The entry joins the address and the
        // section's enum value as a number.
        const size_t clears = std::count(gatewayAdapter.calls.begin(), gatewayAdapter.calls.end(),
                                         "clear:127.0.0.1:" + std::to_string(int(c.section)));
        ASSERT_TRUE(act(request).has_value());
        while (!openPosts().empty()) wire.answer(openPosts()[0], HttpResult::Success), pump();
        // The posted values equal the page, so the read-back confirms them.
        EXPECT_EQ(lastVerdict().status, CommandCheckStatus::Success) << request.dump() << " / "
                                                                     << json(lastVerdict().actual).dump();
        // Exactly one more clear: a confirmed write drops its section from the cache once, neither
        // skipping it nor repeating it.
        EXPECT_EQ(std::count(gatewayAdapter.calls.begin(), gatewayAdapter.calls.end(),
                             "clear:127.0.0.1:" + std::to_string(int(c.section))),
                  clears + 1);

        // Differs from the page in one value, which the unchanging page then contradicts. For user
        // presets the name is replaced too, so the mismatch does not depend on which value the
        // helper altered.
        json other = withOneValueChanged(request);
        if (c.section == E::userPresets) other["name"] = "no such preset name";
        ASSERT_TRUE(act(other).has_value()) << other.dump();
        while (!openPosts().empty()) wire.answer(openPosts()[0], HttpResult::Success), pump();
        // The gateway accepted the post but shows something else, so the write is reported as sent
        // yet not confirmed, not as failed.
        EXPECT_EQ(lastVerdict().status, CommandCheckStatus::PartialSuccess) << other.dump();
        EXPECT_NE(lastVerdict().message.find("verification mismatch after update"), std::string::npos)
            << lastVerdict().message;
        drain();
    }
}

// A write to a section the server has not read (nothing cached, as after a restart) reads what it lays
// its request over first: against a gateway serving values unlike the records' start values, every value
// the request does not name is posted as served, in the very form a write over the sections read
// beforehand posts (the PIN of the model whose form carries one, the universe offset and the model's
// preset form included). When that read fails, nothing is posted and the command fails with its reason.
TEST_F(KaldorWriteTest, WritesOverUnreadSectionsPostTheGatewaysOwnValues) {
    using E = kaldor::KaldorEndpoint;
    // Page paths are matched by name, and the DMX input page is /DMXInputAB.json here but
    // /DMXInputab.json in the test above. The spelling in the table has to be the one this model's
    // read asks for.
    const std::string pages = std::string(KORV_SOURCE_DIR) + "/tests/kaldor/fixtures/";
    // A model with its PIN on the settings page and UniverseMode 0 (client universes one higher).
    const std::vector<std::pair<const char*, const char*>> served = {
        {"/Setting.json", "Setting.json"}, {"/DMXPorts.json", "DMXPorts.json"}, {"/DMXPortsGet.json", "DMXPortsGet.json"},
        {"/DMXInputAB.json", "DMXInputAB_TQ10.json"}, {"/DMXInputMerger.json", "DMXInputMerger.json"},
        {"/Cues.json", "Cues.json"}, {"/RemoteInputs.json", "RemoteInputs.json"},
        {"/RemoteInputsSetting.json", "RemoteInputsSetting.json"}, {"/OutputSource.json", "OutputSource.json"},
        {"/OutputPorts.json", "OutputPorts.json"}, {"/EmergencyKey.json", "EmergencyKey.json"}};
    const auto serveAll = [&] {
        for (const auto& [path, file] : served) serve(path, HttpResult::Success, korvtest::readText(pages + file));
    };
    // The gateway's sections as read before a write, in the record.
    const auto readEverySection = [&] {
        // Starts from an empty record, so everything found in it afterwards came from the served
        // pages. Settings are read first, since they carry the universe mode that the other
        // sections' universe numbers depend on.
        info = kaldor::KaldorDeviceInfo{};
        for (const E section : {E::settings, E::dmxPorts, E::dmxInputs, E::dmxMerge, E::cues, E::remoteInputs,
                                E::remoteInputSettings, E::outputPorts, E::emergencyCue})
            (void)verifySection(section, json());
        // Confirms that the model and the sections really were read; otherwise the posts compared
        // later would both come from an empty record. ASSERT_TRUE returns from this lambda only,
        // so the calling test carries on after a failure here.
        ASSERT_TRUE(info.settings && info.settings->deviceType == "KALDOR TQ10" && info.dmxInputs && info.cues &&
                    info.outputSource && info.outputPorts);
    };
    using Posts = std::vector<std::pair<std::string, kaldor::IHttpClient::FormFields>>;
    // The write's posts, each answered in turn, what it reads delivered as the tick delivers it.
    const auto postsOf = [&](const std::function<CommandResult()>& act) {
        Posts posts;
        // EXPECT is required: the ASSERT macros return without a value, which does not compile in
        // a lambda that returns Posts.
        EXPECT_TRUE(act().has_value());
        pump();
        // The open list is fetched again after each answer, because an answer can release the next
        // post of the same command. Address and form are copied before answering, and the order of
        // the posts becomes part of the comparison. Reads are not collected.
        for (auto open = openPosts(); !open.empty(); open = openPosts()) {
            posts.emplace_back(wire.exchanges[open[0]].url, wire.exchanges[open[0]].form);
            wire.answer(open[0], HttpResult::Success);
            pump();
        }
        drain();
        return posts;
    };
    // Pairs a partial write with one page it depends on and the read name expected in the error. A
    // write that depends on two pages has two rows.
    struct Case {
        const char* name;
        const char* failingPage;  // a page the write reads first
        const char* failedRead;
        std::function<CommandResult()> act;
    };
    // Each request names only a few values, so the rest of its form has to come from the gateway.
    // Both DMX port rows send the same request but fail different pages: the port page supplies
    // the unnamed values, the settings page the offset. With client numbers one higher, universe 5
    // is gateway universe 4, which cannot be worked out without the settings. The output rows
    // differ likewise: universe involves the source page and mode the port page, yet both failures
    // are reported as an output ports read.
    const Case cases[] = {
        {"settings", "/Setting.json", "Settings read",
         [&] { return runner.setSettings(resolved, recordOf<SettingsUpdate>(R"({"deviceName":"Renamed"})"), std::nullopt); }},
        {"DMX ports", "/DMXPorts.json", "DMX ports read",
         [&] { return runner.setDmxPorts(resolved, listOf<model::KaldorDmxPortUpdate>(R"([{"universe":5}])")); }},
        {"DMX ports under the offset", "/Setting.json", "Settings read",
         [&] { return runner.setDmxPorts(resolved, listOf<model::KaldorDmxPortUpdate>(R"([{"universe":5}])")); }},
        {"DMX inputs", "/DMXInputAB.json", "DMX inputs read",
         [&] { return runner.setDmxInputs(resolved, listOf<model::KaldorDmxInputUpdate>(R"([{"universe":5}])")); }},
        {"DMX merge", "/DMXInputMerger.json", "DMX merge read",
         [&] { return runner.setDmxMerge(resolved, recordOf<model::KaldorDmxMergeUpdate>(R"({"mergeMode":1})")); }},
        {"remote inputs", "/RemoteInputs.json", "Remote inputs read",
         [&] { return runner.setRemoteInputs(resolved, listOf<model::KaldorRemoteInputUpdate>(R"([{"index":1,"actionEvent":4}])")); }},
        {"remote input settings", "/RemoteInputsSetting.json", "Remote input settings read",
         [&] { return runner.setRemoteInputSettings(resolved, recordOf<model::KaldorRemoteInputSettingsUpdate>(R"({"inputPriority":9})")); }},
        {"output source and port", "/OutputSource.json", "Output ports read",
         [&] { return runner.setOutputPorts(resolved, listOf<model::KaldorOutputPortUpdate>(R"([{"universe":5}])")); }},
        {"output port", "/OutputPorts.json", "Output ports read",
         [&] { return runner.setOutputPorts(resolved, listOf<model::KaldorOutputPortUpdate>(R"([{"mode":2}])")); }},
        {"emergency cue", "/EmergencyKey.json", "Emergency cue read",
         [&] { return runner.setEmergencyCue(resolved, recordOf<model::KaldorEmergencyCueUpdate>(R"({"action":1})")); }},
        {"cue option", "/Cues.json", "Cues read",
         [&] { return runner.setCueOption(resolved, recordOf<model::KaldorCueOption>(R"({"cueNumber":1,"holdTime":3})")); }},
        {"factory preset", "/Setting.json", "Settings read",
         [&] { return runner.loadFactoryPreset(resolved, recordOf<model::KaldorLoadFactoryPreset>(R"({"presetIndex":2,"startUniverse":3,"universeA":4,"universeB":5})")); }},
    };
    // Three runs of the same write: with the sections read beforehand, with an empty record, and
    // with an empty record plus a failing page. The first supplies the reference for the second.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Also restores the page that the previous case left unreachable.
        serveAll();
        readEverySection();
        const Posts overRead = postsOf(c.act);
        // Guards the comparison below, as two empty lists of posts would be equal.
        ASSERT_FALSE(overRead.empty());

        info = kaldor::KaldorDeviceInfo{};
        // Address, form fields and sequence must all match the reference, so a value filled from a
        // default instead of the gateway shows up as a difference.
        EXPECT_EQ(postsOf(c.act), overRead);

        // Needed again because the run above has just filled the record; with sections still
        // present the write need not touch the failing page.
        info = kaldor::KaldorDeviceInfo{};
        serve(c.failingPage, HttpResult::Unreachable);
        // A write with unknown neighbouring values must not go out half filled, so the failed read
        // ends the command before its first post.
        EXPECT_TRUE(postsOf(c.act).empty());
        EXPECT_EQ(lastVerdict().status, CommandCheckStatus::Failure);
        EXPECT_EQ(lastVerdict().message, std::string(c.failedRead) + " failed: Unable to reach the device");
    }
}

// One continuous scenario: the logged exchanges, the adapter calls and the lost counter carry over
// from block to block, so several expected counts include what earlier blocks did.
TEST_F(KaldorWriteTest, ChainsSourcesAndUnconfirmedAnswers) {
    knownWithStartValues();  // nothing to read before the writes
    // The second of two ports fails: the command ends with its text and nothing is read back.
    runner.setDmxPorts(resolved, listOf<model::KaldorDmxPortUpdate>(R"([{"mode":1},{"mode":2}])"));
    wire.answer(openPosts().at(0), HttpResult::Success);
    pump();
    // The answered post has left the open list, so index 0 is now the second port's post. at()
    // throws if none is open.
    wire.answer(openPosts().at(0), HttpResult::AuthenticationRequired);
    pump();
    EXPECT_EQ(lastVerdict().message, "DMX ports update failed: Authentication required");
    // Zero reads in total: the known start values spare the read before the write, and the failure
    // spares the one after it.
    EXPECT_EQ(wire.count("/DMXPorts.json"), 0u);
    EXPECT_TRUE(gatewayAdapter.calls.empty());

    // A failed source write ends the command before the port.
    runner.setOutputPorts(resolved, listOf<model::KaldorOutputPortUpdate>(R"([{"protocol":1,"mode":1}])"));
    answer("/save_output_source", HttpResult::NotFound);
    // The two are the DMX port posts from the block above; the output port would have been the
    // third. The source is written first, so its failure keeps the port untouched.
    EXPECT_EQ(wire.count("/save_dmx_port"), 2u);
    EXPECT_NE(lastVerdict().message.find("output source update failed"), std::string::npos) << lastVerdict().message;

    // A changed source reads back as written.
    serve("/OutputSource.json", HttpResult::Success, R"({"code":200,"data":{"ptProtocol":1,"ptUniverse":12}})");
    serve("/OutputPorts.json", HttpResult::Success, R"({"code":200,"data":[{"ptMode":1}]})");
    runner.setOutputPorts(resolved, listOf<model::KaldorOutputPortUpdate>(R"([{"protocol":1,"universe":12,"mode":1}])"));
    answer("/save_output_source", HttpResult::Success);
    answer("/save_dmx_port", HttpResult::Success);
    EXPECT_EQ(lastVerdict().status, CommandCheckStatus::Success) << json(lastVerdict().actual).dump();

    // Not confirmed is not Success.
    runner.saveCue(resolved, recordOf<model::KaldorSaveCue>(R"({"cueNumber":2})"));
    answer("/save_cues", HttpResult::Timeout);
    EXPECT_EQ(lastVerdict().status, CommandCheckStatus::PartialSuccess);
    EXPECT_EQ(lastVerdict().message, "Cue save sent; device confirmation was not available");
    // The cue section is cleared although the save was not confirmed: the gateway may have stored
    // the cue, so the cached copy can no longer be relied on.
    EXPECT_EQ(gatewayAdapter.calls.back(), "clear:127.0.0.1:" + std::to_string(int(kaldor::KaldorEndpoint::cues)));
    runner.saveCue(resolved, recordOf<model::KaldorSaveCue>(R"({"cueNumber":2})"));
    // Unlike a time-out, not found is a clear refusal, so the same command now fails.
    answer("/save_cues", HttpResult::NotFound);
    EXPECT_EQ(lastVerdict().message, "Save cue failed: Endpoint not found (device may not support this feature)");

    int lost = 0;
    KaldorCallbacks callbacks;
    // Counts the calls and checks that the handler receives the identity, address and device
    // pointer of the target the command was submitted for.
    callbacks.onPresetConnectionLost = [&](const std::string& id, const std::string& ip, UnifiedDevice* device) {
        ++lost;
        EXPECT_EQ(id, resolved.deviceId);
        EXPECT_EQ(ip, "127.0.0.1");
        EXPECT_EQ(device, resolved.unifiedDevice);
    };
    runner.setCallbacks(callbacks);
    runner.loadUserPreset(resolved, recordOf<model::KaldorLoadUserPreset>(R"({"presetNumber":3})"));
    // Losing the connection while a preset loads is taken as the gateway restarting its link with
    // the new preset: the handler is told and the command counts as applied but unconfirmed. A
    // time-out below gets no such treatment and fails.
    answer("/load_preset_kaldor", HttpResult::Unreachable);
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(lastVerdict().status, CommandCheckStatus::PartialSuccess);
    EXPECT_EQ(json(lastVerdict().actual), json("User preset 3 applied (device reconnecting)"));
    runner.loadUserPreset(resolved, recordOf<model::KaldorLoadUserPreset>(R"({"presetNumber":3})"));
    answer("/load_preset_kaldor", HttpResult::Timeout);
    EXPECT_EQ(lastVerdict().message, "Load user preset failed: Device response timeout");
    // Emptied so that the comparison below covers the complete list of calls made by the factory
    // preset.
    gatewayAdapter.calls.clear();
    runner.loadFactoryPreset(resolved, recordOf<model::KaldorLoadFactoryPreset>(R"({"presetIndex":0})"));
    answer("/save_preset_kaldor", HttpResult::Success);
    EXPECT_EQ(json(lastVerdict().actual), json("Factory preset 0 loaded"));
    // A preset can change many sections, so the whole cache of the address is dropped instead of a
    // single section.
    EXPECT_EQ(gatewayAdapter.calls, std::vector<std::string>{"clearAll:127.0.0.1"});
    // Still one: neither the timed-out user preset nor the successful factory preset reported a
    // lost connection.
    EXPECT_EQ(lost, 1);

    // The busy mark spans the exchange of the cue actions.
    gatewayAdapter.calls.clear();
    runner.runCue(resolved, recordOf<model::KaldorRunCue>(R"({"cueNumber":5})"));
    answer("/run_cues", HttpResult::Success);
    // Set to 1 before the exchange and back to 0 after it, in that order. Comparing the full list
    // also shows that running a cue clears no cached section.
    EXPECT_EQ(gatewayAdapter.calls, (std::vector<std::string>{"inflight:127.0.0.1:1", "inflight:127.0.0.1:0"}));
    EXPECT_EQ(json(lastVerdict().actual), json("Cue 5 started"));
    runner.testEmergencyCue(resolved);
    answer("/save_emergency_key", HttpResult::Success);
    EXPECT_EQ(lastVerdict().message, "Emergency cue test triggered");
}

// Refusals happen at submission, before a command starts. Silent narrowing is the danger: cut to
// 16 bits, cue 70000 would become 4464, and cut to 8 bits, port rate 258 would become 2, both
// plausible but different values. The two user preset numbers would fit in 16 bits and are refused
// all the same, so their limit is tighter than the field width. Remote inputs need an index to say
// which one is meant, and an output port list is refused when it is empty or has two entries, even
// blank ones.
TEST_F(KaldorWriteTest, ValuesOutsideTheirGatewayFieldSendNothing) {
    const std::vector<std::pair<const char*, std::function<CommandResult()>>> cases = {
        {"cue 70000", [&] { return runner.runCue(resolved, recordOf<model::KaldorRunCue>(R"({"cueNumber":70000})")); }},
        {"saved cue 70000", [&] { return runner.saveCue(resolved, recordOf<model::KaldorSaveCue>(R"({"cueNumber":70000})")); }},
        {"cue option 70000", [&] { return runner.setCueOption(resolved, recordOf<model::KaldorCueOption>(R"({"cueNumber":70000})")); }},
        {"user preset 65437", [&] { return runner.loadUserPreset(resolved, recordOf<model::KaldorLoadUserPreset>(R"({"presetNumber":65437})")); }},
        {"saved user preset 65436", [&] { return runner.saveUserPreset(resolved, recordOf<model::KaldorSaveUserPreset>(R"({"presetIndex":65436,"name":"x"})")); }},
        {"port rate 258", [&] { return runner.setNetworkPorts(resolved, listOf<model::KaldorNetworkPort>(R"([{"ptNetPortActive":1,"ptNetPortName":"a","ptNetPortRate":258,"ptNetPortDuplex":1,"ptNetVlanTag":0,"ptNetPseSupply":0,"ptNetPseMode":0,"ptNetPseMaxWatt":30}])")); }},
        {"DMX universe 65536", [&] { return runner.setDmxPorts(resolved, listOf<model::KaldorDmxPortUpdate>(R"([{"universe":65536}])")); }},
        {"DMX input mode 256", [&] { return runner.setDmxInputs(resolved, listOf<model::KaldorDmxInputUpdate>(R"([{"source":256}])")); }},
        {"remote input without index", [&] { return runner.setRemoteInputs(resolved, listOf<model::KaldorRemoteInputUpdate>(R"([{"actionEvent":1}])")); }},
        {"remote input event -1", [&] { return runner.setRemoteInputs(resolved, listOf<model::KaldorRemoteInputUpdate>(R"([{"index":0,"actionEvent":-1}])")); }},
        {"two changed output ports", [&] { return runner.setOutputPorts(resolved, listOf<model::KaldorOutputPortUpdate>(R"([{"mode":1},{"mode":2}])")); }},
        {"no output port", [&] { return runner.setOutputPorts(resolved, {}); }},
        {"two empty output ports", [&] { return runner.setOutputPorts(resolved, listOf<model::KaldorOutputPortUpdate>(R"([{},{}])")); }},
        {"factory universe 70000", [&] { return runner.loadFactoryPreset(resolved, recordOf<model::KaldorLoadFactoryPreset>(R"({"presetIndex":1,"startUniverse":70000})")); }},
    };
    for (const auto& [name, act] : cases) {
        const auto result = act();
        ASSERT_FALSE(result.has_value()) << name;
        // The ASSERT above must come first, since error() may only be read on a refused result.
        // std::get throws if the error holds another alternative, which also fails the test.
        EXPECT_EQ(std::get<DeviceError>(result.error()).kind, DeviceError::InvalidParameter) << name;
    }
    // No exchange of any kind, so the refused values did not cause reads either.
    EXPECT_TRUE(wire.exchanges.empty());
    EXPECT_TRUE(observer.started.empty());

    // Nothing to change: done at once, inside the submission, nothing posted.
    EXPECT_TRUE(runner.setDmxPorts(resolved, listOf<model::KaldorDmxPortUpdate>("[{},{}]")).has_value());
    // Exactly one completion, which belongs to this command; the refused ones above reported
    // nothing to the observer.
    ASSERT_EQ(observer.completed.size(), 1u);
    EXPECT_EQ(lastVerdict().status, CommandCheckStatus::Success);
    EXPECT_EQ(lastVerdict().message, "Update successful");
    EXPECT_TRUE(wire.exchanges.empty());
    EXPECT_TRUE(gatewayAdapter.calls.empty());
}

// A gateway object without an HTTP client answers inside the send step; the verdict still arrives
// (not the coordinator's time-out).
TEST_F(KaldorWriteTest, AnswersInsideTheSendStepStillEndTheCommand) {
    // Must be set before the device is constructed, so that the device is left without a client.
    kaldor::setHttpClientFactory([]() -> std::unique_ptr<kaldor::IHttpClient> { return nullptr; });
    resolved.kaldorDevice = std::make_shared<kaldor::KaldorDevice>("127.0.0.1", 80, "");
    // A precondition of the whole test: with a client present the commands would wait for an
    // answer on the wire.
    ASSERT_FALSE(resolved.kaldorDevice->hasClient());
    knownWithStartValues();  // the writes post at once
    runner.setDmxMerge(resolved, recordOf<model::KaldorDmxMergeUpdate>(R"({"mergeMode":1})"));
    // Checked with no answer() or pump() in between: the verdict is already there when the
    // submission returns.
    EXPECT_EQ(lastVerdict().message, "DMX merge update failed: Device internal error");
    runner.runCue(resolved, recordOf<model::KaldorRunCue>(R"({"cueNumber":1})"));
    EXPECT_EQ(lastVerdict().message, "Run cue failed: Device internal error");
    runner.uploadFirmware(resolved, std::vector<uint8_t>{1, 2}, "fw.bin", std::nullopt);
    EXPECT_EQ(lastVerdict().message, "Firmware upload failed: Device internal error");
    SettingsUpdate update;
    update.setDisplayBrightness(2);
    runner.setSettings(resolved, update, std::nullopt);
    EXPECT_EQ(lastVerdict().message, "Settings update failed: Device internal error");
    // One completion for each of the four commands, so an answer arriving during the send step
    // neither gets lost nor ends a command twice.
    EXPECT_EQ(observer.completed.size(), 4u);
}

// The handle is checked before the arguments. An empty output port list is InvalidParameter when a
// gateway is present, but Unsupported here, so blank arguments are enough for each call.
TEST_F(KaldorWriteTest, WithoutGatewayHandleNoOperationSubmits) {
    resolved.kaldorDevice.reset();
    const std::vector<CommandResult> results = {
        runner.setDmxPorts(resolved, {}),
        runner.setDmxInputs(resolved, {}),
        runner.setDmxMerge(resolved, {}),
        runner.setRemoteInputs(resolved, {}),
        runner.setRemoteInputSettings(resolved, {}),
        runner.setOutputPorts(resolved, {}),
        runner.setEmergencyCue(resolved, {}),
        runner.setNetworkPorts(resolved, {}),
        runner.setNetworkQoS(resolved, {}),
        runner.setNetworkVlan(resolved, {}),
        runner.setNetworkIgmp(resolved, {}),
        runner.runCue(resolved, {}),
        runner.saveCueSettings(resolved, {}),
        runner.saveCue(resolved, {}),
        runner.setCueOption(resolved, {}),
        runner.loadUserPreset(resolved, {}),
        runner.loadFactoryPreset(resolved, {}),
        runner.saveUserPreset(resolved, {}),
        runner.testEmergencyCue(resolved),
        runner.uploadFirmware(resolved, std::vector<uint8_t>{1}, "fw.bin", std::nullopt),
        runner.uploadWebInterface(resolved, nullptr, std::nullopt),
    };
    // The results are collected first and judged afterwards, so each operation has been called
    // before a failing ASSERT can stop the loop.
    for (const auto& result : results) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(std::get<DeviceError>(result.error()).kind, DeviceError::Unsupported);
    }
    EXPECT_TRUE(observer.started.empty());
}

}  // namespace
