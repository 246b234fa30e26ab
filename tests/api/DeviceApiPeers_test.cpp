// The device service over the real device controller, network controller and production controller
// (tests/tools/controller-run --db --device-op ... --api) against real peers in network namespaces: OLA's
// dummy RDM responders behind its Art-Net input (writes, actions, details, sensor readings, alert
// readings) and sim-device's E1.37-4 files (list, download, upload, queued answers). Values are checked
// with OLA's own tools, the database (sqlite3) and tshark's reading of the capture. Under CI a peer test
// that cannot run fails with its reason.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/testbed/NetTestbed.h"
#include "support/Capture.h"
#include "support/ControllerRun.h"
#include "support/FilesAndWaits.h"
#include "support/OlaPeer.h"
#include "support/Peers.h"

namespace {

using korvtest::readText;
using korvtest::NetNamespace;
using korvtest::NetTestbed;
using korvtest::Process;
using korvtest::runCommand;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kTools = std::string(KORV_BINARY_DIR) + "/tests/tools/";
const std::string kRunTool = kTools + "controller-run";

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return korvtest::waitFor(condition, timeout, std::chrono::milliseconds(200));
}

class DeviceApiPeers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kRunTool)) << kRunTool << " not built";
        dir = korvtest::makeSharedTempDir("device-api-peers");
        ASSERT_FALSE(dir.empty()) << "no scratch directory";
    }
    void TearDown() override {
        korvtest::finishTempDir(dir, HasFailure(), "device service peers");
    }

    Process startCapture(const NetNamespace& ns, const std::string& interfaceName, const std::string& file) {
        return korvtest::startCapture(ns, interfaceName, file, dir + "/dumpcap.log");
    }
    std::string tshark(const std::string& capture, const std::string& arguments) {
        return runCommand({"sh", "-c", "tshark -r '" + capture + "' " + arguments + " 2>/dev/null"}).output;
    }

    Process startRun(const NetNamespace& ns, const std::string& interfaceName, const std::vector<std::string>& ops,
                     int seconds, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {kRunTool, "--interface", interfaceName, "--seconds", std::to_string(seconds),
                                         "--output", dir + "/run.json", "--log-file", dir + "/run.log",
                                         "--log-level", "debug", "--db", dir + "/rideduvez.db", "--rig", "rig-1",
                                         "--exit-when-done", "--api"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        for (const std::string& op : ops) argv.insert(argv.end(), {"--device-op", op});
        return ns.spawn(argv, "", {}, dir + "/run.out");
    }
    json finish(Process& run, int seconds) {
        return korvtest::finishControllerRun(run, seconds, dir);
    }
    // The report line of an operation once it is printed (null until then).
    json waitForOp(const std::string& op, std::chrono::seconds timeout) {
        json entry;
        waitFor(
            [&] {
                std::istringstream in(readText(dir + "/run.out"));
                for (std::string line; std::getline(in, line);) {
                    const json parsed = json::parse(line, nullptr, false);
                    if (parsed.is_object() && parsed.contains("deviceOp") && parsed["deviceOp"].value("op", "") == op) {
                        entry = parsed["deviceOp"];
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return entry;
    }

    std::string dir;
};

// The report of each operation, in the order given.
std::vector<json> reports(const json& document) {
    std::vector<json> out;
    for (const json& entry : document.value("deviceOps", json::array())) out.push_back(entry);
    return out;
}

std::string status(const json& entry) {
    return entry.is_object() && entry.contains("result") ? entry["result"].value("status", "") : "";
}

// The reply of a write the service accepted: {"type": "success", "status": "200", ...}.
bool accepted(const json& entry) {
    return entry.is_object() && entry.contains("reply") && entry["reply"].value("type", "") == "success" &&
           entry["reply"].value("status", "") == "200";
}

TEST_F(DeviceApiPeers, OlaDummyResponders) {
    if (const std::string reason = korvtest::OlaPeer::missing({"dumpcap", "tshark"}); !reason.empty())
        KORV_NEEDS_PEER(reason);
    NetTestbed bed;
    auto& serverSide = bed.addNamespace("ctl");
    auto& nodeSide = bed.addNamespace("ola");
    const auto veth = bed.connect(serverSide, nodeSide, 76);
    const std::string capture = dir + "/ola.pcapng";
    Process dumpcap = startCapture(serverSide, veth.interfaceA, capture);
    korvtest::OlaPeerOptions options;
    options.address = veth.addressB;
    options.dummy = korvtest::OlaDummyResponders{.dummy = 1, .movingLight = 1, .sensor = 1}.lines();
    korvtest::OlaPeer ola(nodeSide, dir, options);
    ASSERT_TRUE(ola.ready()) << ola.log();
    ASSERT_TRUE(ola.patchDummyBehindArtNetInput(1));
    std::map<std::string, std::string> byLabel = ola.uidsByLabel(1);
    for (const char* label : {"Dummy RDM Device", "Dummy Moving Light", "Sensor Device"})
        ASSERT_TRUE(byLabel.contains(label)) << label << " among " << json(byLabel).dump();
    const std::string dummy = byLabel["Dummy RDM Device"];
    const std::string moving = byLabel["Dummy Moving Light"];
    const std::string sensor = byLabel["Sensor Device"];

    const std::vector<std::string> ops = {
        "address," + dummy + ",1",
        "wait,2",  // OLA reads address 1 back meanwhile
        "address," + dummy + ",512",
        "personality," + dummy + ",3",
        "identify," + dummy + ",on",
        "label@rdm," + moving + ",Spot four",
        "reset," + moving,
        "activity," + dummy,
        "activity," + moving,
        "details," + sensor,
        "refresh," + sensor,
        "wait,3",
        "timeline," + sensor + ",0",
        "alerts," + sensor + ",sensor.outOfRange:0;sensor.value:256",
        // The first reading polls STATUS_MESSAGES; OLA answers NACK UNKNOWN_PID (the second: unsupported).
        "alerts," + dummy + ",device.warning;device.error",
        "wait,2",
        "alerts," + dummy + ",device.warning;device.error",
        // Another refresh: one more sample.
        "refresh," + sensor,
        "wait,3",
        "timeline," + sensor + ",0",
        // Refusals: a personality the device does not have (the server knows), a label the device
        // refuses (its NACK says why), and the activity entries they leave.
        "personality," + dummy + ",99",
        "label@rdm," + dummy + ",Not taken",
        "activity," + dummy,
    };
    Process run = startRun(serverSide, veth.interfaceA, ops, 180);
    const json first = waitForOp(ops[0], 150s);
    EXPECT_EQ(status(first), "Success") << first.dump(2);
    EXPECT_EQ(ola.field(ola.rdmGet(1, dummy, "dmx_start_address"), "DMX Address"), 1);
    const json document = finish(run, 180);
    const std::vector<json> entries = reports(document);
    ASSERT_EQ(entries.size(), ops.size()) << document.dump(2);

    // Writes and actions: accepted, and ended with Success after the read-back.
    const std::vector<size_t> writes = {0, 3, 4, 5, 6};
    for (const size_t op : writes) {
        EXPECT_TRUE(accepted(entries[op])) << entries[op].dump(2);
        EXPECT_EQ(status(entries[op]), "Success") << entries[op].dump(2);
        EXPECT_EQ(entries[op]["reply"].value("requestId", ""), entries[op].value("requestId", ""));
    }
    // What the server knows to be impossible is refused at once with its reason: 512 leaves no room for
    // the footprint of the dummy's personality (5 slots), and it has 4 personalities.
    const std::map<size_t, std::string> impossible = {
        {2, "DMX address 512 leaves no room for the device's 5 slots (highest start address 508)"},
        {20, "DMX personality 99 does not exist: the device has 4"}};
    for (const auto& [op, reason] : impossible) {
        EXPECT_EQ(entries[op].value("reply", json::object()),
                  json({{"type", "error"}, {"status", "400"}, {"message", reason}, {"requestId", ""}}))
            << entries[op].dump(2);
        EXPECT_FALSE(entries[op].contains("verdicts")) << "nothing was sent";
    }
    // The label the dummy refuses: its NACK's reason ends the request, and is what the completion event
    // and the activity entry say.
    const json& refusedLabel = entries[21];
    const std::string nack = "NACK from device (Unsupported Command Class)";
    EXPECT_TRUE(accepted(refusedLabel)) << refusedLabel.dump(2);
    EXPECT_EQ(status(refusedLabel), "Failure") << refusedLabel.dump(2);
    EXPECT_EQ(refusedLabel.value("verdicts", json::array()).size(), 1u) << refusedLabel.dump(2);
    EXPECT_EQ(refusedLabel["result"].value("message", ""), nack) << refusedLabel.dump(2);
    EXPECT_EQ(refusedLabel["group"].value("message", ""), nack) << refusedLabel.dump(2);
    EXPECT_EQ(refusedLabel.value("completion", json::object()), json({{"result", "failure"}, {"message", nack}}))
        << refusedLabel.dump(2);
    ASSERT_TRUE(entries[22]["reply"].is_array()) << entries[22].dump(2);
    std::map<std::string, std::string> messageBySummary;
    std::string labelEntry;
    for (const json& item : entries[22]["reply"]) {
        messageBySummary[item.value("summary", "")] = item.value("metadata", json::object()).value("message", "");
        if (item.value("requestId", "") == refusedLabel.value("requestId", "")) labelEntry = item.dump();
    }
    EXPECT_EQ(messageBySummary["DMX start address update rejected"], impossible.at(2)) << entries[22].dump(2);
    EXPECT_EQ(messageBySummary["DMX personality update rejected"], impossible.at(20)) << entries[22].dump(2);
    EXPECT_EQ(messageBySummary["Property update failed"], nack) << entries[22].dump(2);
    EXPECT_NE(labelEntry.find(nack), std::string::npos) << entries[22].dump(2);
    EXPECT_EQ(labelEntry.find("verification"), std::string::npos) << labelEntry;
    // Each reply's request id is the one in the command's activity entry.
    std::map<std::string, std::string> activityByRequest;  // request id -> device id
    for (const size_t op : {7, 8}) {
        ASSERT_TRUE(entries[op]["reply"].is_array()) << entries[op].dump(2);
        for (const json& item : entries[op]["reply"]) activityByRequest[item.value("requestId", "")] = item.value("deviceId", "");
    }
    for (const size_t op : writes) {
        const std::string requestId = entries[op]["reply"].value("requestId", "");
        ASSERT_TRUE(activityByRequest.contains(requestId)) << ops[op] << " " << requestId << "\n"
                                                           << entries[7].dump(2) << entries[8].dump(2);
        EXPECT_EQ(activityByRequest[requestId], entries[op].value("deviceId", "")) << ops[op];
    }

    // Readings of the sensor device: sensor 0 with its normal range 10-20, a refreshed timeline sample,
    // the out-of-range flag as a boolean and an unsupported sensor id.
    const json& details = entries[9]["reply"];
    ASSERT_TRUE(details.contains("sensors")) << entries[9].dump(2);
    const auto sensor0 = std::find_if(details["sensors"].begin(), details["sensors"].end(),
                                      [](const json& s) { return s.value("id", -1) == 0; });
    ASSERT_NE(sensor0, details["sensors"].end()) << details.dump(2);
    EXPECT_EQ(sensor0->value("normalMin", -1), 10) << sensor0->dump();
    EXPECT_EQ(sensor0->value("normalMax", -1), 20) << sensor0->dump();
    EXPECT_TRUE(accepted(entries[10])) << entries[10].dump(2);
    const json& timeline = entries[12]["reply"];
    ASSERT_TRUE(timeline.contains("samples")) << entries[12].dump(2);
    EXPECT_FALSE(timeline["samples"].empty()) << timeline.dump(2);
    EXPECT_TRUE(accepted(entries[17])) << entries[17].dump(2);
    ASSERT_TRUE(entries[19]["reply"].contains("samples")) << entries[19].dump(2);
    EXPECT_GT(entries[19]["reply"]["samples"].size(), timeline["samples"].size()) << entries[19].dump(2);
    const json& readings = entries[13]["reply"];
    ASSERT_TRUE(readings.is_array()) << entries[13].dump(2);
    std::map<std::string, json> bySignal;
    for (const json& reading : readings) bySignal[reading.value("signal", "")] = reading;
    ASSERT_TRUE(bySignal.contains("sensor.outOfRange:0")) << readings.dump(2);
    EXPECT_TRUE(bySignal["sensor.outOfRange:0"]["value"].is_boolean()) << readings.dump(2);
    EXPECT_EQ(bySignal["sensor.value:256"], json({{"signal", "sensor.value:256"}, {"unsupported", true}}));
    // No status reading before the poll is answered; OLA's NACK UNKNOWN_PID then makes both unsupported.
    ASSERT_TRUE(entries[14]["reply"].is_array()) << entries[14].dump(2);
    EXPECT_TRUE(entries[14]["reply"].empty()) << entries[14].dump(2);
    EXPECT_EQ(entries[16]["reply"], json::parse(R"([{"signal":"device.warning","unsupported":true},)"
                                                R"({"signal":"device.error","unsupported":true}])"))
        << entries[16].dump(2);

    // OLA's read-back.
    EXPECT_EQ(ola.field(ola.rdmGet(1, dummy, "dmx_start_address"), "DMX Address"), 1);
    const std::string personality = ola.rdmGet(1, dummy, "dmx_personality");
    EXPECT_NE(personality.find("3"), std::string::npos) << personality;
    EXPECT_NE(ola.rdmGet(1, dummy, "identify_device").find("true"), std::string::npos);
    EXPECT_EQ(ola.rdmGet(1, moving, "device_label"), "Spot four");
    ola.stop();
    korvtest::stopCapture(dumpcap, capture);

    EXPECT_EQ(tshark(capture, "-Y _ws.malformed -T fields -e frame.number"), "");
    const std::string sets = tshark(capture, "-Y 'rdm.cc == 0x30 && ip.src == " + veth.addressA +
                                                 "' -T fields -e rdm.pid -e rdm.pd.dmx_start_address"
                                                 " -e rdm.pd.device_label -e rdm.pd.reset_device");
    for (const char* line : {"0x00f0\t1\t\t\n", "0x0082\t\tSpot four\t\n", "0x0082\t\tNot taken\t\n", "0x1001\t\t\t0x01\n"})
        EXPECT_NE(sets.find(line), std::string::npos) << line << "\n" << sets;
    EXPECT_EQ(sets.find("0x00f0\t512\t"), std::string::npos) << "a refused address never leaves";
    // GET STATUS_MESSAGES with status type 3 (advisory and above), and OLA's NACK to it.
    const std::string polls = tshark(capture, "-Y 'rdm.pid == 0x0030 && rdm.cc == 0x20' -T fields"
                                              " -e rdm.pd.status_messages.type -e rdm.checksum.status");
    EXPECT_NE(polls.find("0x03\t1"), std::string::npos) << polls;
    const std::string nacks = tshark(capture, "-Y 'rdm.pid == 0x0030 && rdm.cc == 0x21' -T fields -e rdm.rt");
    EXPECT_NE(nacks.find("0x02"), std::string::npos) << nacks;
}

TEST_F(DeviceApiPeers, SimDeviceFileTransfer) {
    if (const std::string reason = [] {
            if (std::string why = NetTestbed::skipReason(); !why.empty()) return why;
            return korvtest::missingProgram({"dumpcap", "tshark"});
        }();
        !reason.empty())
        KORV_NEEDS_PEER(reason);
    ASSERT_TRUE(fs::exists(kTools + "sim-device")) << "sim-device not built";
    NetTestbed bed;
    auto& serverSide = bed.addNamespace("ctl");
    auto& deviceSide = bed.addNamespace("dev");
    const auto veth = bed.connect(serverSide, deviceSide, 77);
    const std::string capture = dir + "/ftc.pcapng";
    Process dumpcap = startCapture(serverSide, veth.interfaceA, capture);

    // The device's files: a show file and a text to download, and a writable slot for the upload.
    const std::string files = dir + "/ftc";
    fs::create_directories(files);
    auto bytes = [](size_t size, uint32_t seed) {
        std::string data(size, '\0');
        for (char& c : data) c = char((seed = seed * 1103515245u + 12345u) >> 16);
        return data;
    };
    const std::string show = bytes(4000, 7);
    std::ofstream(files + "/show.bin", std::ios::binary) << show;
    std::ofstream(files + "/notes.txt") << "Truss 2 needs a new safety\n";
    std::ofstream(files + "/upload.bin", std::ios::binary) << "x";
    std::ofstream(files + "/big.bin", std::ios::binary) << bytes(100 * 1024, 3);  // long enough to cancel
    const std::string upload = bytes(64 * 1024, 11);
    std::ofstream(dir + "/upload-source.bin", std::ios::binary) << upload;
    json config = {
        {"web", {{"enabled", false}}},
        {"network", {{"interface", {{"name", veth.interfaceB}}}}},
        {"integration", {{"ip_request_file_path", dir + "/ip"}}},
        {"protocols",
         {{"llrp", {{"enabled", true}}},  // the queued rules hold over either RDM path
          {"rdm",
           {{"ftc",
             {{"directory", files},
              {"files",
               json::array({{{"file_id", 1}, {"path", "show.bin"}, {"description", "Show file"}, {"suffix", "bin"},
                             {"writable", false}, {"run_software_update_on_commit", false}},
                            {{"file_id", 2}, {"path", "notes.txt"}, {"description", "Notes"}, {"suffix", "txt"},
                             {"writable", false}, {"run_software_update_on_commit", false}},
                            {{"file_id", 3}, {"path", "upload.bin"}, {"description", "Upload slot"}, {"suffix", "bin"},
                             {"writable", true}, {"run_software_update_on_commit", false}},
                            {{"file_id", 4}, {"path", "big.bin"}, {"description", "Backup"}, {"suffix", "bin"},
                             {"writable", false}, {"run_software_update_on_commit", false}}})}}},
            // The list and each transfer's start answer late: ACK_TIMER, then QUEUED_MESSAGE.
            {"queued_messages", json::array({{{"pid", "FTC_FILELIST"}, {"delay_ms", 300}},
                                             {{"pid", "FTC_INITIATE"}, {"delay_ms", 300}}})}}}}}};
    std::ofstream(dir + "/device.json") << config.dump(2);
    const std::string deviceLog = dir + "/device.log";
    Process device = deviceSide.spawn({kTools + "sim-device", "--config", dir + "/device.json"}, "",
                                      {"KORVRESPONDER_STATE_DIR=" + dir + "/state"}, deviceLog);
    json report;
    ASSERT_TRUE(waitFor(
        [&] {
            std::istringstream in(readText(deviceLog));
            for (std::string line; std::getline(in, line);)
                if (line.rfind("{\"ports\"", 0) == 0) {
                    report = json::parse(line, nullptr, false);
                    return !report.is_discarded();
                }
            return false;
        },
        15s))
        << readText(deviceLog);
    std::string root = report.value("root_uid", "");
    std::transform(root.begin(), root.end(), root.begin(), [](unsigned char c) { return char(std::tolower(c)); });

    const std::vector<std::string> ops = {
        "ftc-list," + root,
        "ftc-download," + root + ",1," + dir + "/show-down.bin",
        "ftc-download," + root + ",2," + dir + "/notes-down.txt",
        "ftc-upload," + root + ",3," + dir + "/upload-source.bin",
        "ftc-download," + root + ",3," + dir + "/upload-down.bin",
        "ftc-cancel," + root,  // nothing runs: false
        // A cancel from another thread ends a running download (5 s in: the 100 KiB take about 9 s at the
        // controller's pace); then there is nothing left to cancel.
        "ftc-cancel-in," + root + ",5",
        "ftc-download," + root + ",4," + dir + "/big-down.bin",
        "ftc-cancel," + root,
        // A cancel while the device still owes the initiate's queued answer (300 ms): cancelled as well.
        "ftc-cancel-in," + root + ",0.2",
        "ftc-download," + root + ",4," + dir + "/early-down.bin",
        "ftc-download," + root + ",2," + dir + "/notes-again.txt",
    };
    Process run = startRun(serverSide, veth.interfaceA, ops, 240);
    const json document = finish(run, 240);
    device.terminate();
    korvtest::stopCapture(dumpcap, capture);
    std::vector<json> entries;
    std::vector<json> lateCancels;
    for (const json& entry : reports(document))
        (entry.value("late", false) ? lateCancels : entries).push_back(entry);
    ASSERT_EQ(entries.size(), ops.size()) << document.dump(2);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_FALSE(entries[i].contains("exception") || entries[i].contains("error")) << entries[i].dump(2);

    // The list is the device's files.
    const json& list = entries[0]["reply"];
    ASSERT_TRUE(list.contains("files")) << entries[0].dump(2);
    EXPECT_EQ(list.value("truncated", true), false);
    std::map<int, json> byId;
    for (const json& file : list["files"]) byId[file.value("fileId", -1)] = file;
    ASSERT_EQ(byId.size(), 4u) << list.dump(2);
    EXPECT_EQ(byId[1].value("downloadSize", 0), 4000) << byId[1].dump();
    EXPECT_EQ(byId[3].value("writable", false), true) << byId[3].dump();
    EXPECT_EQ(byId[2].value("description", ""), "Notes") << byId[2].dump();

    // The downloads equal the files on disk; the upload reads back equal and is on the device's disk.
    EXPECT_EQ(readText(dir + "/show-down.bin"), show);
    EXPECT_EQ(entries[1]["reply"].value("size", 0u), 4000u);
    EXPECT_NE(entries[1]["reply"].value("fileName", "").find(".bin"), std::string::npos) << entries[1].dump(2);
    EXPECT_EQ(readText(dir + "/notes-down.txt"), "Truss 2 needs a new safety\n");
    EXPECT_EQ(entries[3]["reply"].value("status", ""), "ok") << entries[3].dump(2);
    EXPECT_EQ(entries[3]["reply"].value("size", 0u), upload.size()) << entries[3].dump(2);
    EXPECT_EQ(readText(dir + "/upload-down.bin"), upload);
    EXPECT_EQ(readText(files + "/upload.bin"), upload);
    EXPECT_EQ(entries[5]["reply"], json({{"cancelRequested", false}})) << entries[5].dump(2);
    // The cancelled download: TransferCancelled, the cancel reached it with its session, the record is gone.
    EXPECT_EQ(entries[7].value("exception", ""), "FTC transfer cancelled") << entries[7].dump(2);
    ASSERT_EQ(lateCancels.size(), 2u) << document.dump(2);
    for (const json& lateCancel : lateCancels) {
        EXPECT_EQ(lateCancel["reply"].value("cancelRequested", false), true) << lateCancel.dump(2);
        EXPECT_TRUE(lateCancel["reply"].contains("sessionId")) << lateCancel.dump(2);
    }
    EXPECT_EQ(entries[8]["reply"], json({{"cancelRequested", false}})) << entries[8].dump(2);
    // The early cancel ends the transfer as cancelled, not timed out, and the device takes the next one.
    EXPECT_EQ(entries[10].value("exception", ""), "FTC transfer cancelled") << entries[10].dump(2);
    EXPECT_FALSE(entries[11].contains("exception") || entries[11].contains("error")) << entries[11].dump(2);
    EXPECT_EQ(readText(dir + "/notes-again.txt"), "Truss 2 needs a new safety\n");

    // The queued answers were fetched with GET QUEUED_MESSAGE asking for status type 4 (error), and every
    // RDM frame is well formed with a good checksum (tshark knows no file-transfer PIDs: framing only).
    const std::string queued = tshark(capture, "-Y 'rdm.pid == 0x0020 && rdm.cc == 0x20' -T fields"
                                               " -e rdm.pd.queued_message.status");
    EXPECT_NE(queued.find("0x04"), std::string::npos) << queued;
    const std::string timers = tshark(capture, "-Y 'rdm.rt == 0x01' -T fields -e rdm.pid");
    EXPECT_NE(timers.find("0x1204"), std::string::npos) << timers;
    EXPECT_NE(timers.find("0x1200"), std::string::npos) << timers;
    EXPECT_EQ(tshark(capture, "-Y '_ws.malformed || (rdm && rdm.checksum.status != 1)' -T fields -e frame.number"), "");
}

}  // namespace
