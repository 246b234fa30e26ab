// The network-set service (tests/tools/controller-run --db --set-requests) against real peers in network
// namespaces: OLA's dummy RDM responders behind an Art-Net input port, and sim-device with fixtures behind
// its node ports. What the Sets store is checked against OLA's own tools, the database with sqlite3 and
// the revision recomputed by python3.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/testbed/NetTestbed.h"
#include "simulator/DefaultConfigDocument.h"
#include "support/Capture.h"
#include "support/ControllerRun.h"
#include "support/FilesAndWaits.h"
#include "support/OlaPeer.h"
#include "support/ResponderPlan.h"
#include "support/Peers.h"
#include "SetsPeersSupport.h"

namespace {

using korvtest::NetNamespace;
using korvtest::NetTestbed;
using korvtest::Process;
using korvtest::readText;
using korvtest::runCommand;
using korvtest::uidNumber;
using nlohmann::json;
using namespace std::chrono_literals;
using setstest::kSetTools;
using setstest::SetsPeers;

// Gives an empty string for an answer without an error, and also for the null that request()
// returns on a timeout, on which value() would throw. A comparison with an expected error name
// then fails cleanly with the dumped answer.
std::string errorOf(const json& answer) { return answer.is_object() ? answer.value("error", "") : ""; }

// The live entry of the responder with that UID in a snapshot's devices, or null.
json entryOfUid(const json& devices, std::uint64_t uid) {
    // The loop runs over stable ids but compares UIDs as numbers, so a caller can pass a UID as
    // OLA spells it. An entry without a UID goes in as an empty string. The match is returned by
    // value, so it outlives the temporary devices object some callers pass in.
    for (const auto& [stableId, entry] : devices.items())
        if (uidNumber(entry["display"].value("rdmUid", "")) == uid) return entry;
    // Reached for an empty or null devices value as well. Callers test is_object() before they
    // index the result.
    return nullptr;
}

// Takes one set through capture, replacement and renaming, and after each of the three steps
// compares the revision in the answer with the one python3 computes from the stored row. OLA's
// tools supply the expected values and also make the one change on the network, so the service is
// never checked against its own reading alone.
TEST_F(SetsPeers, OlaDummyRespondersCaptureReplaceAndPlan) {
    if (const std::string reason = korvtest::OlaPeer::missing({"ola_rdm_set", "sqlite3", "python3"}); !reason.empty())
        KORV_NEEDS_PEER(reason);
    NetTestbed bed;
    auto& serverSide = bed.addNamespace("sets");
    auto& nodeSide = bed.addNamespace("ola");
    const auto veth = bed.connect(serverSide, nodeSide, 73);
    korvtest::OlaPeerOptions options;
    options.address = veth.addressB;
    // Two plain dummies and one moving light make the three UIDs that discovery must return below.
    // Changing either count means changing that number too.
    options.dummy = korvtest::OlaDummyResponders{.dummy = 2, .movingLight = 1}.lines();
    korvtest::OlaPeer ola(nodeSide, dir, options);
    ASSERT_TRUE(ola.ready()) << ola.log();
    ASSERT_TRUE(ola.patchDummyBehindArtNetInput(1));
    // OLA's own discovery is the reference list: its size ends the wait for identification, and
    // every UID in it must later have an entry in the snapshot.
    const std::vector<std::string> uids = ola.discover(1);
    ASSERT_EQ(uids.size(), 3u);

    // The address changed below is read again every 5 s instead of every 60 s: the test waits for that read.
    std::ofstream(dir + "/korvset.json")
        << R"({"protocols":{"rdm":{"polling":{"pids":{"DMX_START_ADDRESS":{"type":"dynamic","interval_s":5}}}}}})";
    // The 240 seconds are passed again to finishControllerRun at the end of the test, so the two
    // values belong together. The run normally ends sooner, when the request pipe is closed.
    Process run = startRun(serverSide, veth.interfaceA, 240, {"--config", dir + "/korvset.json"});
    // Within its first seconds the network has not settled: a capture waits for identification.
    const json early = request({{"op", "captureSet"}, {"name", "Early"}});
    // This has to be the first request after the start, because the refusal is given only while
    // devices are still being identified. The assertion stops the test here, since the lines below
    // index fields that only such an answer carries.
    ASSERT_EQ(errorOf(early), "NetworkSetDiscoveryPendingError") << early.dump();
    EXPECT_EQ(early["message"], "Some devices are still being identified.");
    // The parser stores a whole number without a sign as unsigned, so this rejects a missing
    // count, a negative one and a fraction.
    EXPECT_TRUE(early["identifyingDevices"].is_number_unsigned()) << early.dump();
    // The same capture as the refused one, now with allowUnsettled, must be stored and come back
    // with an id.
    const json unsettled = request({{"op", "captureSet"}, {"name", "Unsettled"}, {"allowUnsettled", true}});
    ASSERT_TRUE(unsettled.contains("id")) << unsettled.dump();
    // Identification may finish between the two requests. With a count of 0 the state can be
    // something other than incomplete, so it is checked only while devices are still pending.
    if (unsettled["snapshot"]["capture"]["identifyingDevices"].get<int>() > 0) {
        EXPECT_EQ(unsettled["completenessState"], "incomplete");
    }

    // The service waits up to 90 s and the test up to 120 s for its answer. The outer limit must
    // stay the longer one, or request() would give up and return null before the service could
    // report that it had not settled.
    const json settled = request({{"op", "waitSettled"}, {"seconds", 90}}, 120s);
    ASSERT_EQ(settled.value("settled", false), true) << settled.dump();
    // Every responder identified: the label, address and personality of each read.
    json show;
    korvtest::waitForRun(
        [&] {
            // An answer without a devices object counts as no responders read, and the next try
            // asks again.
            const json baseline = request({{"op", "captureBaseline"}}).value("devices", json::object());
            std::size_t read = 0;
            // Each entry adds 1 when both fields are there and 0 otherwise, so a device without an
            // RDM label, or a responder read only halfway, does not count. With three UIDs the
            // wait ends when the sum is exactly 3.
            for (const auto& [id, entry] : baseline.items())
                read += entry["configuration"].contains("rdmDeviceLabel") &&
                        entry["configuration"].contains("dmxAddress");
            return read == uids.size();
        },
        60s);
    show = request({{"op", "captureSet"}, {"name", "Show"}});
    ASSERT_TRUE(show.contains("id")) << show.dump();
    const std::string setId = show["id"];
    EXPECT_EQ(show["completenessState"], "complete");
    // The two columns are joined in SQL, so the output is one string, "2 complete", whatever
    // column separator sqlite3 is set to.
    EXPECT_EQ(sqlite("SELECT snapshot_version || ' ' || completeness_state FROM network_sets WHERE id='" + setId + "'"),
              "2 complete");
    EXPECT_EQ(pythonRevision(setId), show.value("revision", ""));

    // One entry per responder under its stable id, read as OLA reads it.
    const json& devices = show["snapshot"]["devices"];
    // Keyed by the number uidNumber makes of a UID, so the text printed by OLA and the text in the
    // snapshot need not be spelled alike.
    std::map<std::uint64_t, json> byUid;
    for (const auto& [stableId, entry] : devices.items()) {
        const std::string uid = entry["display"].value("rdmUid", "");
        // Devices that show no RDM UID are left out, as OLA's list has nothing to compare them
        // with.
        if (!uid.empty()) byUid[uidNumber(uid)] = entry;
    }
    std::string movedUid;
    std::uint64_t movedNumber = 0;
    for (const std::string& uid : uids) {
        // Checked before the lookup because operator[] on the map would insert a null entry for a
        // missing UID and hide which one was absent.
        ASSERT_TRUE(byUid.contains(uidNumber(uid))) << uid << "\n" << devices.dump(2);
        const json& entry = byUid[uidNumber(uid)];
        const json& configuration = entry["configuration"];
        EXPECT_EQ(configuration["dmxAddress"], ola.field(ola.rdmGet(1, uid, "dmx_start_address"), "DMX Address")) << uid;
        EXPECT_EQ(configuration["rdmDeviceLabel"], ola.rdmGet(1, uid, "device_label")) << uid;
        const std::string personality = ola.rdmGet(1, uid, "dmx_personality");
        // The default 0.0 makes value() return a double. A missing index becomes 0, which is no
        // valid RDM personality since those count from 1, so it shows up as a mismatch.
        EXPECT_EQ(configuration.value("dmxPersonalityIndex", 0.0), ola.field(personality, "Current Personality"))
            << uid << ": " << personality;
        // This is the universe as the network numbers it, 1. The plan addresses checked further
        // down use the shifted number, 2.
        EXPECT_EQ(entry["universeKeys"], json::parse(R"([{"protocol":"ARTNET","universeId":1}])")) << uid;
        // rfind with position 0 can match only at the very start, so this is a test for the prefix
        // "rdm:". The same idiom picks out output lines and field paths elsewhere in these tests.
        EXPECT_EQ(entry["stableId"].get<std::string>().rfind("rdm:", 0), 0u) << entry["stableId"];
        // The first responder in OLA's order that has an address becomes the one readdressed
        // below. Its number is kept beside the text because the OLA tool takes the text and the
        // snapshot lookups compare numbers.
        if (movedUid.empty() && configuration.contains("dmxAddress")) {
            movedUid = uid;
            movedNumber = uidNumber(uid);
        }
    }
    // The plan: a responder on Art-Net universe n sits on plan universe n + 1 at its address.
    for (const auto& [memberId, member] : show["snapshot"]["members"].items()) {
        // A member's hardwareId is the stable id of its device, so it is the key into devices. The
        // lookup comes before the filter, and devices is const, so every member must name a device
        // that is in the snapshot.
        const json& entry = devices[member["hardwareId"].get<std::string>()];
        if (!member.contains("plan") || !entry["display"].contains("rdmUid")) continue;
        // A responder on Art-Net universe 1 at address 10 must give exactly one plan address:
        // break 1, universe 2, address 10.
        EXPECT_EQ(member["plan"]["addresses"],
                  json::array({{{"break", 1}, {"universe", 2}, {"address", entry["configuration"]["dmxAddress"]}}}))
            << member.dump();
    }

    // A new address set with OLA's tool: the replacement keeps identities and stores the new address.
    ASSERT_FALSE(movedUid.empty());
    // The change is made on OLA's side of the link, so the controller learns of it only when it
    // next reads the address. That is why the baseline is polled before the snapshot is replaced.
    ASSERT_EQ(ola.exec({"ola_rdm_set", "-u", "1", "--uid", movedUid, "dmx_start_address", "301"}).exitCode, 0);
    ASSERT_TRUE(korvtest::waitForRun(
        [&] {
            const json live = request({{"op", "captureBaseline"}}).value("devices", json::object());
            // The first entry with the moved UID decides this try. If it still shows the old
            // address the lambda returns false and a fresh baseline is requested.
            for (const auto& [id, entry] : live.items())
                if (uidNumber(entry["display"].value("rdmUid", "")) == movedNumber)
                    return entry["configuration"].value("dmxAddress", 0) == 301;
            return false;
        },
        90s));
    // Takes the network as it now stands into the set that already exists. The id stays the same,
    // which is why pythonRevision can look the row up again with setId.
    const json replaced = request({{"op", "replaceSnapshot"}, {"setId", setId}});
    ASSERT_TRUE(replaced.contains("snapshot")) << replaced.dump();
    EXPECT_NE(replaced["revision"], show["revision"]);
    EXPECT_EQ(pythonRevision(setId), replaced.value("revision", ""));
    // Equal sizes, together with each old member id being found again in the loop below, mean that
    // the replacement neither added nor dropped nor renumbered a member.
    EXPECT_EQ(replaced["snapshot"]["members"].size(), show["snapshot"]["members"].size());
    for (const auto& [memberId, member] : show["snapshot"]["members"].items()) {
        ASSERT_TRUE(replaced["snapshot"]["members"].contains(memberId)) << memberId;
        EXPECT_EQ(replaced["snapshot"]["members"][memberId]["exportUuid"], member["exportUuid"]);
    }
    for (const auto& [id, entry] : replaced["snapshot"]["devices"].items()) {
        if (uidNumber(entry["display"].value("rdmUid", "")) == movedNumber) {
            EXPECT_EQ(entry["configuration"]["dmxAddress"], 301);
        }
    }
    // The name is part of what the revision is computed from, so renaming must change it although
    // the snapshot stays as it was.
    const json renamed = request({{"op", "renameSet"}, {"setId", setId}, {"name", "Show renamed"}});
    EXPECT_NE(renamed["revision"], replaced["revision"]);
    EXPECT_EQ(pythonRevision(setId), renamed.value("revision", ""));

    // Closing the pipe tells the run that no more requests will come, and --exit-when-done lets it
    // end then. It has to happen before finishControllerRun, which would otherwise wait on a run
    // that still expects requests.
    endRequests();
    korvtest::finishControllerRun(run, 240, dir);
}

// Checks the topology of a captured set against two independent accounts: the fixtures the
// simulated device says it has, and the target links in the run's own device list. A fixture that
// is missing, out of order or on the wrong chain fails one of them.
TEST_F(SetsPeers, SimDeviceChainsBehindNodePorts) {
    // Two conditions are folded into one reason by the lambda, and the first that is not empty
    // wins. They are tested before any namespace or process is created.
    if (const std::string reason = [] {
            if (std::string why = NetTestbed::skipReason(); !why.empty()) return why;
            return korvtest::missingProgram({"sqlite3"});
        }();
        !reason.empty())
        KORV_NEEDS_PEER(reason);
    ASSERT_TRUE(std::filesystem::exists(kSetTools + "sim-device")) << "sim-device not built";
    NetTestbed bed;
    auto& serverSide = bed.addNamespace("sets");
    auto& deviceSide = bed.addNamespace("dev");
    const auto veth = bed.connect(serverSide, deviceSide, 74);
    // Starting from the device's default document keeps the ports and fixtures it defines. The
    // interface must be the device's end of the link, and the paths for the IP request file and
    // the state lead into the scratch directory so that nothing is left outside it.
    json config = json::parse(responder::defaultConfigDocument());
    config["web"]["enabled"] = false;
    config["network"]["interface"]["name"] = veth.interfaceB;
    config["integration"]["ip_request_file_path"] = dir + "/ip";
    std::ofstream(dir + "/device.json") << config.dump(2);
    const std::string deviceLog = dir + "/device.log";
    Process device = deviceSide.spawn({kSetTools + "sim-device", "--config", dir + "/device.json"}, "",
                                      {"KORVRESPONDER_STATE_DIR=" + dir + "/state"}, deviceLog);
    json report;
    // The log is read while the device is still writing it. A line cut off in the middle does not
    // parse, counts as not there yet, and is read again 100 ms later.
    ASSERT_TRUE(korvtest::waitFor(
        [&] {
            std::istringstream in(readText(deviceLog));
            for (std::string line; std::getline(in, line);)
                if (line.rfind("{\"ports\"", 0) == 0) return !(report = json::parse(line, nullptr, false)).is_discarded();
            return false;
        },
        15s, 100ms))
        << readText(deviceLog);
    std::set<std::uint64_t> fixtures;
    // The ports are flattened into one set of UIDs. Which fixture hangs on which port is checked
    // later through the target links, not through this report.
    for (const json& port : report["ports"])
        for (const json& uid : port["fixtures"]) fixtures.insert(uidNumber(uid.get<std::string>()));
    ASSERT_FALSE(fixtures.empty()) << report.dump();

    Process run = startRun(serverSide, veth.interfaceA, 180);
    ASSERT_EQ(request({{"op", "waitSettled"}, {"seconds", 90}}, 120s).value("settled", false), true);
    json set;
    // A settled network alone is not taken as proof that the fixtures are all listed. The capture
    // waits until the number of baseline entries with a fixture's UID equals the size of the set.
    ASSERT_TRUE(korvtest::waitForRun(
        [&] {
            const json baseline = request({{"op", "captureBaseline"}}).value("devices", json::object());
            std::size_t seen = 0;
            for (const auto& [id, entry] : baseline.items())
                seen += fixtures.contains(uidNumber(entry["display"].value("rdmUid", "")));
            return seen == fixtures.size();
        },
        90s));
    set = request({{"op", "captureSet"}, {"name", "Sim"}});
    ASSERT_TRUE(set.contains("snapshot")) << set.dump();
    const json& devices = set["snapshot"]["devices"];

    // The node's ports lead into chains that follow the target links of the device list.
    const auto lists = [&] {
        // Each catalogue line overwrites the one before, so the list used below is the last one
        // the run had printed when the capture was answered.
        json last;
        std::istringstream in(readText(dir + "/run.out"));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("{\"catalogue\"", 0) == 0) last = json::parse(line)["catalogue"]["devices"]["connected"];
        return last;
    }();
    std::map<std::string, json> byId;
    // The device list knows session ids and the snapshot is keyed by stable ids. Each snapshot
    // entry carries its sessionDeviceId, and this map is what turns that into the listed device
    // with its ports.
    for (const json& entry : lists) byId[entry["id"]] = entry;
    std::size_t chained = 0;
    for (const json& port : set["snapshot"]["topology"]) {
        const json& node = devices[port["sourceStableId"].get<std::string>()];
        // The pointer stays null for a node that is not in the device list, so the assertion below
        // reports the port instead of the map silently gaining an empty entry.
        const json* listed = byId.contains(node["sessionDeviceId"]) ? &byId[node["sessionDeviceId"]] : nullptr;
        ASSERT_NE(listed, nullptr) << port.dump();
        std::string target;
        // From here on target holds the session id of the device that must come next in the chain.
        // It starts as the link of the node's own port and is empty when nothing is connected
        // there.
        for (const json& candidate : (*listed)["ports"])
            if (candidate["index"] == port["portIndex"]) target = candidate.value("target", "");
        // Walks the chain link by link. If the port leads to A, A to B and B nowhere, the list
        // must be A, B: target is A, then B, then empty. A swapped or skipped device breaks the
        // comparison at that step.
        for (const json& stableId : port["stableDeviceIds"]) {
            const json& entry = devices[stableId.get<std::string>()];
            EXPECT_EQ(entry["sessionDeviceId"], target) << port.dump();
            EXPECT_EQ(entry["display"]["via"], node["display"]["deviceName"]) << entry["display"].dump();
            EXPECT_TRUE(fixtures.contains(uidNumber(entry["display"].value("rdmUid", "")))) << entry["display"].dump();
            ++chained;
            // Cleared before the ports are searched, so that the last device of a chain, which has
            // no further link, leaves target empty instead of pointing at itself.
            target.clear();
            for (const json& next : byId[entry["sessionDeviceId"]]["ports"])
                if (target.empty()) target = next.value("target", "");
        }
        // A target left over means that the device list links on to a device the snapshot's chain
        // does not contain. For a port without a chain it means that the port should have had one.
        EXPECT_TRUE(target.empty()) << "the chain of " << port.dump() << " ends early";
    }
    EXPECT_EQ(chained, fixtures.size());
    endRequests();
    korvtest::finishControllerRun(run, 180, dir);
}

// Saves a set, changes three settings of one responder with OLA's tool, and recalls the set. The
// result is checked three ways: by the outcomes in the record, by OLA reading the values back, and
// by the packets on the wire, which also show the order of the writes.
TEST_F(SetsPeers, OlaRecallPutsTheSavedSettingsBack) {
    if (const std::string reason = korvtest::OlaPeer::missing({"ola_rdm_set", "dumpcap", "tshark"}); !reason.empty())
        KORV_NEEDS_PEER(reason);
    NetTestbed bed;
    auto& serverSide = bed.addNamespace("sets");
    auto& nodeSide = bed.addNamespace("ola");
    const auto veth = bed.connect(serverSide, nodeSide, 75);
    const std::string capture = dir + "/recall.pcapng";
    // The capture starts before the responders and the run, so it covers every SET the server
    // sends. It is stopped only after the run has ended.
    Process dumpcap = korvtest::startCapture(serverSide, veth.interfaceA, capture, dir + "/dumpcap.log");
    korvtest::OlaPeerOptions options;
    options.address = veth.addressB;
    // OLA's plain dummy refuses a label SET; the moving light takes it.
    options.dummy = korvtest::OlaDummyResponders{.dummy = 1, .movingLight = 1}.lines();
    korvtest::OlaPeer ola(nodeSide, dir, options);
    ASSERT_TRUE(ola.ready()) << ola.log();
    ASSERT_TRUE(ola.patchDummyBehindArtNetInput(1));
    // Read while the responders still have their factory labels. The moving light is found by its
    // label here and by its UID from then on, because the label is one of the settings the test
    // changes.
    std::map<std::string, std::string> byLabel = ola.uidsByLabel(1);
    ASSERT_TRUE(byLabel.contains("Dummy Moving Light"));
    const std::string moving = byLabel["Dummy Moving Light"];
    const std::uint64_t movingNumber = uidNumber(moving);

    // The current personality is part of DEVICE_INFO, which the controller reads once unless told to poll it;
    // the label and the address are read again every 5 s instead of every 60 s: the test waits for those reads.
    std::ofstream(dir + "/korvset.json") << R"({"protocols":{"rdm":{"polling":{"pids":{)"
                                            R"("DEVICE_INFO":{"type":"dynamic","interval_s":5},)"
                                            R"("DEVICE_LABEL":{"type":"dynamic","interval_s":5},)"
                                            R"("DMX_START_ADDRESS":{"type":"dynamic","interval_s":5}}}}}})";
    Process run = startRun(serverSide, veth.interfaceA, 240, {"--config", dir + "/korvset.json"});
    ASSERT_EQ(request({{"op", "waitSettled"}, {"seconds", 90}}, 120s).value("settled", false), true);
    // Each call sends a new captureBaseline, so a poll around it sees fresh values. The result is
    // null while the moving light is not listed.
    const auto liveEntry = [&] {
        return entryOfUid(request({{"op", "captureBaseline"}}).value("devices", json::object()), movingNumber);
    };
    ASSERT_TRUE(korvtest::waitForRun(
        [&] {
            const json entry = liveEntry();
            // All three fields must be known before the capture: a field absent from the snapshot
            // would leave no saved value to compare with or to put back.
            return entry.is_object() && entry["configuration"].contains("rdmDeviceLabel") &&
                   entry["configuration"].contains("dmxAddress") &&
                   entry["configuration"].contains("dmxPersonalityIndex");
        },
        60s));
    const json show = request({{"op", "captureSet"}, {"name", "Show"}});
    ASSERT_TRUE(show.contains("id")) << show.dump();
    const std::string setId = show["id"];
    const json saved = entryOfUid(show["snapshot"]["devices"], movingNumber)["configuration"];
    const int savedAddress = saved["dmxAddress"];
    const int savedPersonality = saved["dmxPersonalityIndex"];
    const std::string savedLabel = saved["rdmDeviceLabel"];

    // Three settings changed behind the server's back.
    const int otherPersonality = savedPersonality == 1 ? 2 : 1;
    ASSERT_EQ(ola.exec({"ola_rdm_set", "-u", "1", "--uid", moving, "device_label", "Changed"}).exitCode, 0);
    // A saved address of 1 becomes 101. The sum must remain a valid DMX start address, so this
    // needs a saved address of at most 412.
    ASSERT_EQ(ola.exec({"ola_rdm_set", "-u", "1", "--uid", moving, "dmx_start_address",
                        std::to_string(savedAddress + 100)})
                  .exitCode,
              0);
    ASSERT_EQ(ola.exec({"ola_rdm_set", "-u", "1", "--uid", moving, "dmx_personality", std::to_string(otherPersonality)})
                  .exitCode,
              0);
    // The three changes must show in one and the same baseline. A comparison made earlier would
    // list only some of them, and the recall would then have less to write than the test expects.
    ASSERT_TRUE(korvtest::waitForRun(
        [&] {
            const json configuration = liveEntry()["configuration"];
            return configuration.value("rdmDeviceLabel", "") == "Changed" &&
                   configuration.value("dmxAddress", 0) == savedAddress + 100 &&
                   configuration.value("dmxPersonalityIndex", 0) == otherPersonality;
        },
        90s));

    const json comparison = request({{"op", "compareSet"}, {"setId", setId}});
    ASSERT_TRUE(comparison.contains("devices")) << comparison.dump();
    std::set<std::string> restorable;
    for (const json& device : comparison["devices"]) {
        // Leaves the other devices out. The UID is taken from the current side of the comparison,
        // that is from the device as it is now.
        if (uidNumber(device["currentDisplay"].value("rdmUid", "")) != movingNumber) continue;
        EXPECT_EQ(device["status"], "changed");
        for (const json& field : device["fields"])
            if (field["status"] == "changed" && field["restore"]["possible"] == true) restorable.insert(field["path"]);
    }
    for (const char* path : {"rdmDeviceLabel", "dmxAddress", "dmxPersonalityIndex"})
        EXPECT_TRUE(restorable.contains(path)) << path << "\n" << comparison.dump(2);

    // The token ties the recall to the comparison just made. Consent to go ahead despite blocking
    // items is given only if that comparison reported some, so a clean comparison is recalled
    // without it.
    const json record = request({{"op", "recallSet"},
                                 {"setId", setId},
                                 {"comparisonToken", comparison["comparisonToken"]},
                                 {"applyAvailableChangesAnyway", comparison["hasBlockingItems"]}});
    ASSERT_TRUE(record.contains("outcomes")) << record.dump();
    EXPECT_EQ(record["status"], "completed") << record.dump(2);
    std::vector<std::string> applied;
    for (const json& outcome : record["outcomes"])
        if (outcome["status"] == "applied") applied.push_back(outcome["field"]);
    // A vector is compared, not a set, because the order counts: label, personality, then address.
    // The packets captured on the wire must show the same order below.
    EXPECT_EQ(applied, (std::vector<std::string>{"rdmDeviceLabel", "dmxPersonalityIndex", "dmxAddress"}))
        << record.dump(2);
    // Recall does not wait for the device; OLA reads the saved values back soon after.
    EXPECT_TRUE(korvtest::waitFor(
        [&] {
            return ola.rdmGet(1, moving, "device_label") == savedLabel &&
                   ola.field(ola.rdmGet(1, moving, "dmx_start_address"), "DMX Address") == savedAddress &&
                   ola.field(ola.rdmGet(1, moving, "dmx_personality"), "Current Personality") == savedPersonality;
        },
        10s, 200ms));
    // The token was used up by the first recall, so sending it again must be refused with this
    // message and not write the settings a second time.
    const json again = request({{"op", "recallSet"}, {"setId", setId}, {"comparisonToken", comparison["comparisonToken"]}});
    EXPECT_EQ(again.value("message", ""), "This review is no longer valid. Compare the devices again before applying.");
    // The operation looked up by its id must equal the whole record that the recall returned, not
    // just its status.
    EXPECT_EQ(request({{"op", "getOperation"}, {"operationId", record["operationId"]}}), record);
    endRequests();
    korvtest::finishControllerRun(run, 240, dir);
    // The capture is closed after the run has finished and before tshark reads the file, so the
    // last packets are in it.
    korvtest::stopCapture(dumpcap, capture);

    // On the wire: the three SETs to the moving light, label, personality and address in that order.
    const std::string sets =
        korvtest::tsharkOutput(capture, "-Y 'artnet && rdm && rdm.cc == 0x30 && ip.src == " + veth.addressA +
                                            "' -T fields -e rdm.dst -e rdm.pid");
    // Brings the UID into the form tshark prints, lower-case hex without the colon: 7A70:0000000B
    // becomes 7a700000000b.
    std::string hexUid = moving;
    std::erase(hexUid, ':');
    std::transform(hexUid.begin(), hexUid.end(), hexUid.begin(), [](unsigned char c) { return std::tolower(c); });
    // The whole output is compared, so a repeated SET, a fourth one, or one to another responder
    // fails the test as surely as a missing one.
    EXPECT_EQ(sets, hexUid + "\t0x0082\n" + hexUid + "\t0x00e0\n" + hexUid + "\t0x00f0\n");
}

// Imports a plan, matches its members to responders, reviews and applies the differences, and then
// goes the other way: the resulting rig is captured, exported, imported again and must match
// without any change. The three responders play different parts, so the order of uids matters
// throughout.
TEST_F(SetsPeers, OlaImportedPlanIsApplied) {
    if (const std::string reason = korvtest::OlaPeer::missing({"ola_rdm_set", "python3"}); !reason.empty())
        KORV_NEEDS_PEER(reason);
    NetTestbed bed;
    auto& serverSide = bed.addNamespace("sets");
    auto& nodeSide = bed.addNamespace("ola");
    const auto veth = bed.connect(serverSide, nodeSide, 76);
    korvtest::OlaPeerOptions options;
    options.address = veth.addressB;
    // All three are moving lights because the plan writes labels, which the plain dummy refuses.
    options.dummy = korvtest::OlaDummyResponders{.movingLight = 3}.lines();
    korvtest::OlaPeer ola(nodeSide, dir, options);
    ASSERT_TRUE(ola.ready()) << ola.log();
    ASSERT_TRUE(ola.patchDummyBehindArtNetInput(1));
    std::vector<std::string> uids = ola.discover(1);
    ASSERT_EQ(uids.size(), 3u);
    // Three responders told apart by address and label before the server starts.
    ASSERT_TRUE(korvtest::setResponderPlanStart(ola, uids));

    Process run = startRun(serverSide, veth.interfaceA, 240);
    ASSERT_EQ(request({{"op", "waitSettled"}, {"seconds", 90}}, 120s).value("settled", false), true);
    json live;
    ASSERT_TRUE(korvtest::waitForRun(
        [&] {
            live = request({{"op", "captureBaseline"}}).value("devices", json::object());
            for (const std::string& uid : uids) {
                const json entry = entryOfUid(live, uidNumber(uid));
                // Besides the address, the list of personalities must have been read, since the
                // plan file is built from the display data of the first responder.
                if (!entry.is_object() || !entry["configuration"].contains("dmxAddress") ||
                    !entry["display"].contains("dmxPersonalities"))
                    return false;
            }
            return true;
        },
        60s));
    const auto made = korvtest::makeResponderPlan(entryOfUid(live, uidNumber(uids[0]))["display"], dir + "/plan.mvr");
    ASSERT_EQ(made.exitCode, 0) << made.output;

    const json plan = request({{"op", "createPlanSet"}, {"file", dir + "/plan.mvr"}, {"name", "Plan"}});
    ASSERT_TRUE(plan.contains("id")) << plan.dump();
    const std::string planId = plan["id"];
    // Each planned fixture is meant to be found in a different way: one by its patch, one by its
    // label and one by its universe alone. Comparing the whole map also rules out a fourth member
    // under another label.
    const json match = request({{"op", "matchMvrSet"}, {"setId", planId}});
    std::map<std::string, std::string> basisByLabel;
    for (const json& member : match["members"]) basisByLabel[member["label"]] = member.value("basis", "");
    EXPECT_EQ(basisByLabel, (std::map<std::string, std::string>{{"Bravo", "label"}, {"Spot A", "patch"}, {"Spot C", "universe"}}))
        << match.dump(2);

    // With writeLabels the label joins the changes of each of the three fixtures, beside one
    // personality or address each. That makes two fields for each fixture and the total of 6 that
    // the summary must report after applying.
    const json review = request({{"op", "reviewMvrApply"}, {"setId", planId}, {"writeLabels", true}});
    ASSERT_EQ(review.value("kind", ""), "mvr") << review.dump();
    std::map<std::string, std::set<std::string>> changed;
    for (const json& entry : review["devices"])
        for (const json& change : entry["changes"]) changed[entry["label"]].insert(change["field"]);
    EXPECT_EQ(changed, (std::map<std::string, std::set<std::string>>{
                           {"Spot A", {"dmxPersonalityIndex", "rdmDeviceLabel"}},
                           {"Bravo", {"dmxAddress", "rdmDeviceLabel"}},
                           {"Spot C", {"dmxAddress", "rdmDeviceLabel"}}}))
        << review.dump(2);
    const json applied = request({{"op", "applyMvr"}, {"setId", planId}, {"token", review["token"]}});
    EXPECT_EQ(applied.value("status", ""), "completed") << applied.dump(2);
    EXPECT_EQ(applied["summary"]["applied"], 6) << applied.dump(2);
    // OLA reads the planned values back.
    EXPECT_TRUE(korvtest::waitFor(
        [&] { return korvtest::responderPlanApplied(ola, uids); },
        10s, 200ms));
    // Applying consumed the review's token, so a second attempt with it must be turned away and a
    // new review asked for.
    const json again = request({{"op", "applyMvr"}, {"setId", planId}, {"token", review["token"]}});
    EXPECT_EQ(again.value("message", ""), "Review the planned changes before applying them.");

    // The rig as it now stands, captured, exported and imported again, leads back to the same responders:
    // each matched by its patch, nothing to change, and each can be assigned to its own device.
    ASSERT_TRUE(korvtest::waitForRun(
        [&] {
            // live is refreshed here and used again below to turn matched stable ids into UIDs.
            // Personality 2 on the first responder and address 200 on the third show that the
            // controller has read the applied values.
            live = request({{"op", "captureBaseline"}}).value("devices", json::object());
            const json first = entryOfUid(live, uidNumber(uids[0]));
            const json third = entryOfUid(live, uidNumber(uids[2]));
            return first.is_object() && third.is_object() &&
                   first["configuration"].value("dmxPersonalityIndex", 0.0) == 2 &&
                   third["configuration"].value("dmxAddress", 0) == 200;
        },
        60s));
    // The writes are read back first: until then a capture waits for identification.
    json rig;
    ASSERT_TRUE(korvtest::waitForRun(
        [&] {
            // Without allowUnsettled the service refuses while devices are pending, so the capture
            // is simply tried again. The first answer with an id ends the wait and is the set that
            // gets exported.
            rig = request({{"op", "captureSet"}, {"name", "Rig"}});
            return rig.contains("id");
        },
        60s))
        << rig.dump();
    const json exported = request({{"op", "exportMvr"}, {"setId", rig["id"]}, {"file", dir + "/rig.mvr"}});
    ASSERT_TRUE(exported.contains("file")) << exported.dump(2);
    const json back = request({{"op", "createPlanSet"}, {"file", dir + "/rig.mvr"}, {"name", "Rig again"}});
    ASSERT_TRUE(back.contains("id")) << back.dump();
    const json rematch = request({{"op", "matchMvrSet"}, {"setId", back["id"]}});
    std::map<std::string, std::string> deviceOf;  // stable id by member id, for those matched by their patch
    for (const json& member : rematch["members"]) {
        EXPECT_EQ(member.value("basis", ""), "patch") << member.dump();
        // A member without a match gets an empty id. No live device has that key, so its UID is
        // missing from the set below and the comparison fails.
        deviceOf[member["memberId"]] = member.value("stableId", "");
    }
    // Collected as a set of UIDs, so two members matched to the same responder would leave only
    // two entries and fail against the expected three.
    std::set<std::uint64_t> matchedUids;
    for (const auto& [memberId, stableId] : deviceOf)
        if (live.contains(stableId)) matchedUids.insert(uidNumber(live[stableId]["display"].value("rdmUid", "")));
    EXPECT_EQ(matchedUids, (std::set<std::uint64_t>{uidNumber(uids[0]), uidNumber(uids[1]), uidNumber(uids[2])}))
        << rematch.dump(2);
    // This review does not ask for labels to be written. The summary must count no changes, since
    // the plan was exported from the very rig it is compared with.
    const json unchanged = request({{"op", "reviewMvrApply"}, {"setId", back["id"]}});
    EXPECT_EQ(unchanged["summary"]["changes"], 0) << unchanged.dump(2);
    // The map becomes a JSON object from member id to stable id. The revision is the one returned
    // by the import, so the match and the review in between must not have altered the set.
    const json own = request({{"op", "assignMvrDevices"}, {"setId", back["id"]}, {"revision", back["revision"]},
                              {"assignments", deviceOf}});
    EXPECT_TRUE(own.contains("set")) << own.dump(2);
    endRequests();
    korvtest::finishControllerRun(run, 240, dir);
}

// Restarts the simulated node with another name and another universe on one port, recalls the
// saved set and lets a separate scanner confirm both. Here the settings belong to the Art-Net node
// itself and not to an RDM responder behind it.
TEST_F(SetsPeers, SimDeviceRecallPutsPortsAndNameBack) {
    if (const std::string reason = NetTestbed::skipReason(); !reason.empty()) KORV_NEEDS_PEER(reason);
    for (const char* tool : {"sim-device", "artnet-scan"})
        ASSERT_TRUE(std::filesystem::exists(kSetTools + tool)) << tool << " not built";
    NetTestbed bed;
    auto& serverSide = bed.addNamespace("sets");
    auto& deviceSide = bed.addNamespace("dev");
    const auto veth = bed.connect(serverSide, deviceSide, 77);
    json config = json::parse(responder::defaultConfigDocument());
    config["web"]["enabled"] = false;
    config["network"]["interface"]["name"] = veth.interfaceB;
    config["integration"]["ip_request_file_path"] = dir + "/ip";
    // The expected values come from the document the node is started with, not from the
    // controller. Index 2 in this port list appears as the key "2" in the captured configuration
    // and as the path ports.2 in a comparison.
    const std::string savedName = config["device"]["names"]["long"];
    const int savedUniverse = config["device"]["artnet"]["ports"][2]["universe"];
    // The same state directory each time: the restarted node keeps its UIDs.
    const auto startDevice = [&](const json& document, const std::string& name) {
        std::ofstream(dir + "/" + name + ".json") << document.dump(2);
        return deviceSide.spawn({kSetTools + "sim-device", "--config", dir + "/" + name + ".json"}, "",
                                {"KORVRESPONDER_STATE_DIR=" + dir + "/state"}, dir + "/" + name + ".log");
    };
    Process device = startDevice(config, "device");

    Process run = startRun(serverSide, veth.interfaceA, 240);
    ASSERT_EQ(request({{"op", "waitSettled"}, {"seconds", 90}}, 120s).value("settled", false), true);
    // The node: the device whose configuration carries its Art-Net long name.
    const auto node = [&] {
        // There is one node in this test bed, so the first entry with a long name is the right
        // one. An empty json value is returned while it has not been found.
        const json devices = request({{"op", "captureBaseline"}}).value("devices", json::object());
        for (const auto& [id, entry] : devices.items())
            if (entry["configuration"].contains("artnetLongName")) return entry;
        return json();
    };
    ASSERT_TRUE(korvtest::waitForRun(
        [&] {
            const json entry = node();
            return entry.is_object() && entry["configuration"]["artnetLongName"] == savedName &&
                   entry["configuration"]["ports"].contains("2");
        },
        60s));
    // The wait above is for the node alone, so its fixtures may still be under identification.
    // They do not matter here, and allowUnsettled keeps them from blocking the capture.
    const json show = request({{"op", "captureSet"}, {"name", "Sim"}, {"allowUnsettled", true}});
    ASSERT_TRUE(show.contains("id")) << show.dump();
    const std::string setId = show["id"];

    // The first process has to be gone before the second starts, as both use the same interface
    // and the same state directory.
    device.terminate();
    json changed = config;
    changed["device"]["names"]["long"] = "Moved node";
    changed["device"]["artnet"]["ports"][2]["universe"] = savedUniverse + 7;
    device = startDevice(changed, "changed");
    // The new name and the new universe must both be visible before the comparison, which
    // otherwise could still find the node as it was saved.
    ASSERT_TRUE(korvtest::waitForRun(
        [&] {
            const json entry = node();
            return entry.is_object() && entry["configuration"]["artnetLongName"] == "Moved node" &&
                   entry["configuration"]["ports"]["2"].value("universe", -1) == savedUniverse + 7;
        },
        90s));

    const json comparison = request({{"op", "compareSet"}, {"setId", setId}});
    ASSERT_TRUE(comparison.contains("devices")) << comparison.dump();
    std::set<std::string> changedPaths;
    for (const json& entry : comparison["devices"])
        for (const json& field : entry["fields"])
            if (field["status"] == "changed" && field["restore"]["possible"] == true) changedPaths.insert(field["path"]);
    EXPECT_TRUE(changedPaths.contains("ports.2") && changedPaths.contains("artnetLongName")) << comparison.dump(2);

    // The restart may leave other differences that cannot be restored. Consent is therefore given
    // outright, and only the two paths of interest are checked in the outcomes.
    const json record = request({{"op", "recallSet"},
                                 {"setId", setId},
                                 {"comparisonToken", comparison["comparisonToken"]},
                                 {"applyAvailableChangesAnyway", true}});
    // A record without outcomes leaves this set empty, so the check below fails and prints the
    // whole answer.
    std::set<std::string> applied;
    for (const json& outcome : record.value("outcomes", json::array()))
        if (outcome["status"] == "applied") applied.insert(outcome["field"]);
    EXPECT_TRUE(applied.contains("ports.2") && applied.contains("artnetLongName")) << record.dump(2);
    // The controller is ended before the scan, so what the scanner finds is the state of the node
    // itself after the recall.
    endRequests();
    korvtest::finishControllerRun(run, 240, dir);

    // This stack's scanner reads the saved name and universe back from the node.
    json scan;
    EXPECT_TRUE(korvtest::waitForRun(
        [&] {
            const auto scanned =
                serverSide.exec({kSetTools + "artnet-scan", "--interface", veth.interfaceA, "--seconds", "4"});
            // The scanner may print other text before its JSON. If there is no brace at all,
            // find() gives npos, which min() cuts to the length of the output. substr() then
            // returns an empty string instead of throwing, the parse is discarded and the scan is
            // repeated.
            scan = json::parse(scanned.output.substr(std::min(scanned.output.find('{'), scanned.output.size())),
                               nullptr, false);
            // The size check also guards the access to nodes[0] below.
            if (scan.is_discarded() || scan.value("nodes", json::array()).size() != 1) return false;
            const json& found = scan["nodes"][0];
            bool universe = false;
            // One port with the saved universe is enough, so the test does not depend on the order
            // in which the scanner lists ports.
            for (const json& port : found["ports"]) universe = universe || port["portAddress"] == savedUniverse;
            return found["longName"] == savedName && universe;
        },
        60s))
        << scan.dump(2);
    device.terminate();
}

// An emulated gateway (sim-device with its gateway listener on port 80 and "KALDOR" in its names): a setting
// changed behind the server's back (curl posts the gateway's /save_setting form) shows as changed in
// kaldor.settings; the recall writes the saved settings through the gateway runner, and the gateway's
// /Setting.json reads the saved value back.
TEST_F(SetsPeers, GatewayRecallPutsTheSavedSettingsBack) {
    if (const std::string reason = NetTestbed::skipReason(); !reason.empty()) KORV_NEEDS_PEER(reason);
    if (const std::string missing = korvtest::missingProgram({"curl"}); !missing.empty()) KORV_NEEDS_PEER(missing);
    ASSERT_TRUE(std::filesystem::exists(kSetTools + "sim-device")) << "sim-device not built";
    NetTestbed bed;
    auto& serverSide = bed.addNamespace("setsgw");
    auto& gatewaySide = bed.addNamespace("gw");
    const auto veth = bed.connect(serverSide, gatewaySide, 78);
    const json gatewayConfig = {
        {"web", {{"enabled", false}}},
        // The maker's name in the node's names and RDM label makes the node a gateway candidate.
        {"device", {{"names", {{"long", "KALDOR gateway of a Set"}, {"short", "KALDOR"}}},
                    {"rdm", {{"device_label", "KALDOR gateway"}}}}},
        {"network", {{"interface", {{"name", veth.interfaceB}}}}},
        {"protocols", {{"kaldor", {{"enabled", true}, {"bind_address", "0.0.0.0"}, {"http_port", 80}}}}},
        {"integration", {{"ip_request_file_path", dir + "/ip"}}},
    };
    std::ofstream(dir + "/gateway.json") << gatewayConfig.dump(2);
    Process gateway = gatewaySide.spawn({kSetTools + "sim-device", "--config", dir + "/gateway.json"}, "",
                                        {"KORVRESPONDER_STATE_DIR=" + dir + "/state"}, dir + "/gateway.log");
    // The settings section is demanded and read every two seconds, so a change on the gateway shows soon.
    std::ofstream(dir + "/server.json")
        << json{{"protocols", {{"kaldor", {{"timeout_ms", 6000}, {"default_refresh_interval_s", 2},
                                           {"refresh_interval_s", {{"index", 2}, {"settings", 2}}}}}}}}.dump();
    const std::string pages = "http://" + veth.addressB;
    Process run = startRun(serverSide, veth.interfaceA, 240,
                           {"--config", dir + "/server.json", "--kaldor-demand", veth.addressB + "=settings"});
    ASSERT_EQ(request({{"op", "waitSettled"}, {"seconds", 90}}, 120s).value("settled", false), true);
    // The gateway's saved settings, once the node carries them.
    json saved;
    // An entry may have the kaldor section before the settings have been read. saved is filled on
    // each try and counts only once it contains the brightness, which is indexed right after the
    // wait.
    ASSERT_TRUE(korvtest::waitForRun(
        [&] {
            const json devices = request({{"op", "captureBaseline"}}).value("devices", json::object());
            for (const auto& [id, entry] : devices.items()) {
                const json& configuration = entry["configuration"];
                if (configuration.contains("kaldor") && configuration["kaldor"].contains("settings")) {
                    saved = configuration["kaldor"]["settings"];
                    return saved.contains("displayBrightness");
                }
            }
            return false;
        },
        90s))
        << readText(dir + "/run.out").substr(0, 4000);
    const int savedBrightness = saved["displayBrightness"];
    // A saved 2 becomes 3 and any other value becomes 2, so the posted brightness always differs
    // from the saved one.
    const int otherBrightness = savedBrightness == 2 ? 3 : 2;
    const json show = request({{"op", "captureSet"}, {"name", "Gateway"}, {"allowUnsettled", true}});
    ASSERT_TRUE(show.contains("id")) << show.dump();
    const std::string setId = show["id"];

    // curl runs in the server's namespace because the gateway's address is reached over the link
    // between the two. The form and the gateway's page spell the field DisplayBrightness, while
    // the captured settings spell it displayBrightness.
    const auto posted = serverSide.exec({"curl", "-s", "--max-time", "10", "-d",
                                         "DisplayBrightness=" + std::to_string(otherBrightness) + "&EndFlag=1",
                                         pages + "/save_setting"});
    ASSERT_EQ(posted.exitCode, 0) << posted.output;
    // Compared once the server has read the changed page.
    json comparison;
    // Finds the first changed field whose path starts with kaldor.settings, so it works whether
    // the section is compared as a whole or by its single settings. Without one it returns null,
    // which the wait below takes as not read yet.
    const auto gatewayFieldChanged = [](const json& compared) {
        for (const json& entry : compared.value("devices", json::array()))
            for (const json& field : entry.value("fields", json::array()))
                if (field.value("path", "").rfind("kaldor.settings", 0) == 0 && field["status"] == "changed")
                    return field;
        return json();
    };
    // Every try makes a new comparison and keeps it. The recall below therefore uses the token of
    // the last one, the comparison that actually showed the change.
    ASSERT_TRUE(korvtest::waitForRun(
        [&] {
            comparison = request({{"op", "compareSet"}, {"setId", setId}});
            return gatewayFieldChanged(comparison).is_object();
        },
        60s))
        << comparison.dump(2);
    EXPECT_EQ(gatewayFieldChanged(comparison)["restore"]["possible"], true) << comparison.dump(2);

    const json record = request({{"op", "recallSet"},
                                 {"setId", setId},
                                 {"comparisonToken", comparison["comparisonToken"]},
                                 {"applyAvailableChangesAnyway", true}});
    bool applied = false;
    // One applied outcome under kaldor.settings is enough, and outcomes for other fields do not
    // affect the result.
    for (const json& outcome : record.value("outcomes", json::array()))
        applied |= outcome.value("field", "").rfind("kaldor.settings", 0) == 0 && outcome["status"] == "applied";
    EXPECT_TRUE(applied) << record.dump(2);
    // The gateway's own page reads the saved value back.
    json page;
    // Applied outcomes alone do not show what the gateway now holds, so its page is polled for up
    // to 20 s. A failed fetch or an incomplete page does not parse as an object and leads to
    // another try.
    EXPECT_TRUE(korvtest::waitForRun(
        [&] {
            const auto read = serverSide.exec({"curl", "-s", "--max-time", "10", pages + "/Setting.json"});
            page = json::parse(read.output, nullptr, false);
            // The page with or without the gateway's {"code", "data"} envelope.
            const json data = page.is_object() && page.contains("data") ? page["data"] : page;
            return data.is_object() && data.value("DisplayBrightness", -1) == savedBrightness;
        },
        20s))
        << page.dump();
    // The server is shut down first and the gateway last, so the run does not see its device
    // disappear while it is finishing.
    endRequests();
    korvtest::finishControllerRun(run, 240, dir);
    gateway.terminate();
}

}  // namespace
