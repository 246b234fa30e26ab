/*
 * Feeds page bodies, from fixture files and written inline, to the static parse functions of
 * KaldorJsonParser and checks the records that come back. A parser first strips the optional
 * "code"/"data" envelope, then reads the fields; its result is empty when the body is refused. The
 * golden tests pin fields, defaults and element order page by page, the envelope test pins what is
 * unwrapped, refused or taken as empty, and the last test pins what a refusal writes to the log.
 */
#include <gtest/gtest.h>

#include "KaldorTestSupport.h"
#include "TestHttpServer.h"
#include "kaldor/KaldorJsonParser.h"

using namespace kaldor;
using namespace kaldor_test;

namespace {
// A missing or empty fixture is reported by name, but the test goes on: the empty text is then
// refused by the parser and the caller's ASSERT_TRUE ends the test.
std::string fixture(const std::string& name) {
    const std::string text = readFile(std::string(KORV_SOURCE_DIR) + "/tests/kaldor/fixtures/" + name);
    EXPECT_FALSE(text.empty()) << name;
    return text;
}
} // namespace

TEST(KaldorJsonParserGolden, IdentityAndSettings) {
    const auto index = KaldorJsonParser::parseIndex(fixture("index.json"));
    ASSERT_TRUE(index);
    EXPECT_EQ(index->firmwareVersion, "V2.3.1");
    EXPECT_EQ(index->bootVersion, "B1.04");
    EXPECT_EQ(index->webVersion, "W3.2"); // WebVer wins over DisplayVer
    EXPECT_EQ(index->macAddress, "00:1B:3D:4A:5B:6C");
    EXPECT_EQ(index->rdmUid, "7FF7:0000A1B2");
    EXPECT_EQ(index->onTime, "12d 04:33:17");
    const auto older = KaldorJsonParser::parseIndex(fixture("index_displayver.json"));
    ASSERT_TRUE(older);
    // The fallback: without WebVer the text comes from DisplayVer.
    EXPECT_EQ(older->webVersion, "D2.7");

    const auto s = KaldorJsonParser::parseSettings(fixture("Setting.json"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->deviceName, "FOH Rack A");
    EXPECT_EQ(s->deviceType, "KALDOR TQ10");
    EXPECT_EQ(s->deviceId, 12);
    EXPECT_EQ(s->displayTimeout, 3);
    EXPECT_EQ(s->displayBrightness, 8);
    EXPECT_EQ(s->ledBrightness, 4);
    EXPECT_EQ(s->homeScreenMode, 2);
    // Zero is a real value of this field, as it is of universeMode and sacnSyncMaster below.
    EXPECT_EQ(s->globalRdmMode, 0);
    EXPECT_EQ(s->pinMode, 1);
    EXPECT_EQ(s->pinNumber, 4711);
    EXPECT_EQ(s->universeMode, 0);
    EXPECT_EQ(s->artNetSyncMaster, 1);
    EXPECT_EQ(s->sacnSyncMaster, 0);
    EXPECT_EQ(s->signalLossMode, 1);
    EXPECT_EQ(s->signalLossHoldTime, 3);
    EXPECT_EQ(s->signalLossCueNumber, 7);
    EXPECT_EQ(s->signalLossFadeTime, 10);
    EXPECT_EQ(s->startupMode, 2);
    EXPECT_EQ(s->startupCueNumber, 4);

    const auto ip = KaldorJsonParser::parseIpConfig(fixture("IP.json"));
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->ipAddress, "10.0.1.20");
    EXPECT_EQ(ip->subnetMask, "255.255.255.0");
    EXPECT_EQ(ip->gateway, "10.0.1.1");
    EXPECT_FALSE(ip->isDhcp);

    const auto identify = KaldorJsonParser::parseIdentify(fixture("Identify.json"));
    ASSERT_TRUE(identify);
    EXPECT_EQ(identify->status, 1);
}

TEST(KaldorJsonParserGolden, DmxPortsInputsMergeAndOutputs) {
    const auto ports = KaldorJsonParser::parseDmxPorts(fixture("DMXPorts.json"));
    ASSERT_TRUE(ports);
    ASSERT_EQ(ports->size(), 4u);
    // A reference into the parsed list, usable as long as ports lives.
    const DmxPort& a = (*ports)[0];
    EXPECT_EQ(a.label, "Port A");
    EXPECT_EQ(a.universe, 1);
    EXPECT_EQ(a.mode, 2);
    EXPECT_EQ(a.framerate, 6);
    EXPECT_EQ(a.rdm, 1);
    EXPECT_EQ(a.mergeUniverse, 2);
    EXPECT_EQ(a.resendUniverse, 3);
    // The configuration page carries no live status, so this stays -1; the status is read from a
    // page of its own, parsed further down.
    EXPECT_EQ(a.status.portStatus, -1);
    const DmxPort& b = (*ports)[1];
    // Port 1 carries values unlike those a missing key gives, for example 128 where port 2 below
    // falls back to 255, so a key read under a wrong name would show.
    EXPECT_EQ(b.sendValue, 128);
    EXPECT_EQ(b.protocol, 1);
    EXPECT_EQ(b.clonePort, 1);
    EXPECT_EQ(b.priority, 150);
    EXPECT_EQ(b.rangeFrom, 10);
    EXPECT_EQ(b.rangeTo, 100);
    EXPECT_EQ(b.offsetAddr, 5);
    EXPECT_EQ(b.source, 2);
    EXPECT_EQ(b.emergencyMode, 1);
    EXPECT_EQ(b.emergencyLevel, 200);
    // A sparse element takes the missing-key values (universe 300 fits 16 bits).
    const DmxPort& c = (*ports)[2];
    EXPECT_EQ(c.universe, 300);
    EXPECT_EQ(c.mergeUniverse, 0);
    EXPECT_EQ(c.sendValue, 255);
    EXPECT_EQ(c.resendProtocol, 2);
    EXPECT_EQ(c.emergencyLevel, 255);
    // The top of the unsigned 16-bit range; a signed 16-bit field would turn it into -1.
    EXPECT_EQ((*ports)[3].universe, 65535);

    const auto statuses = KaldorJsonParser::parseDmxPortStatus(fixture("DMXPortsGet.json"));
    ASSERT_TRUE(statuses);
    ASSERT_EQ(statuses->size(), 4u);
    EXPECT_EQ((*statuses)[0].portStatus, 1);
    EXPECT_EQ((*statuses)[0].deviceCount, 4);
    EXPECT_EQ((*statuses)[1].portStatus, 2);
    // A reported count of 0 is kept apart from a missing one, which reads -1 as in the last
    // element.
    EXPECT_EQ((*statuses)[1].deviceCount, 0);
    EXPECT_EQ((*statuses)[2].portStatus, -1);
    EXPECT_EQ((*statuses)[3].deviceCount, -1);

    const auto inputs = KaldorJsonParser::parseDmxInputs(fixture("DMXInputab.json"));
    ASSERT_TRUE(inputs);
    ASSERT_EQ(inputs->size(), 2u);
    EXPECT_EQ((*inputs)[0].label, "In A");
    EXPECT_EQ((*inputs)[0].source, 1);
    EXPECT_EQ((*inputs)[0].universe, 5);
    EXPECT_EQ((*inputs)[1].sendValue, 77);
    EXPECT_EQ((*inputs)[1].mergeUniverse, 9);
    EXPECT_EQ((*inputs)[1].mergeProtocol, 1);
    EXPECT_EQ((*inputs)[1].rangeTo, 256);
    // The TQ10 page has its own parser, with its own values for missing keys.
    const auto tq10 = KaldorJsonParser::parseDmxInputsTQ10(fixture("DMXInputAB_TQ10.json"));
    ASSERT_TRUE(tq10);
    ASSERT_EQ(tq10->size(), 2u);
    EXPECT_EQ((*tq10)[0].priority, 90);
    EXPECT_EQ((*tq10)[1].priority, 100);
    EXPECT_EQ((*tq10)[1].sendValue, 0); // missing: 0, although a new record has 255

    const auto merge = KaldorJsonParser::parseDmxMerge(fixture("DMXInputMerger.json"));
    ASSERT_TRUE(merge);
    EXPECT_EQ(merge->mergeMode, 5);
    EXPECT_EQ(merge->backupTime, 30);
    EXPECT_EQ(merge->restoreTime, 10);
    EXPECT_EQ(merge->frameRate, 4);
    EXPECT_EQ(merge->offsetAddr, 2);
    EXPECT_EQ(merge->rangeTo, 256);

    const auto source = KaldorJsonParser::parseOutputSource(fixture("OutputSource.json"));
    ASSERT_TRUE(source);
    EXPECT_EQ(source->protocol, 1);
    EXPECT_EQ(source->universe, 42);
    const auto outputs = KaldorJsonParser::parseOutputPorts(fixture("OutputPorts.json"));
    ASSERT_TRUE(outputs);
    ASSERT_EQ(outputs->size(), 2u);
    EXPECT_EQ((*outputs)[1].sendValue, 200);
    EXPECT_EQ((*outputs)[1].dmxAddress, 17);
    EXPECT_EQ((*outputs)[1].limitLevel, 90);
    EXPECT_EQ((*outputs)[1].emergencyLevel, 255);
    EXPECT_EQ((*outputs)[1].curveMode, 3);
}

TEST(KaldorJsonParserGolden, CuesPresetsRemoteInputsAndEmergency) {
    const auto cues = KaldorJsonParser::parseCues(fixture("Cues.json"));
    ASSERT_TRUE(cues);
    ASSERT_EQ(cues->size(), 3u);
    // Cues count from 1 here, as the user presets below do, while the other presets start at 0.
    EXPECT_EQ((*cues)[0].index, 1);
    EXPECT_EQ((*cues)[0].name, "Walk-in");
    EXPECT_EQ((*cues)[0].fadeTime, 30);
    EXPECT_EQ((*cues)[0].linkCue, 2);
    EXPECT_EQ((*cues)[1].name, "Preshow");
    // The frame holds 512 slots, so 0 and 511 are its first and last.
    EXPECT_EQ((*cues)[1].dmxData[0], 255);
    EXPECT_EQ((*cues)[1].dmxData[511], 255);
    EXPECT_EQ((*cues)[2].index, 3);
    EXPECT_EQ((*cues)[2].name, "Show"); // a numeric "name" is passed over

    const auto presets = KaldorJsonParser::parseKaldorPresets(fixture("Presets.json"));
    ASSERT_TRUE(presets);
    ASSERT_EQ(presets->size(), 3u);
    EXPECT_EQ((*presets)[0].index, 0);
    EXPECT_EQ((*presets)[0].name, "Factory Default");
    EXPECT_EQ((*presets)[0].universe3, 3);
    EXPECT_EQ((*presets)[0].hidden, 0);
    EXPECT_EQ((*presets)[0].addressMode, "2.X.X.X");
    EXPECT_EQ((*presets)[1].name, "Hidden Lab");
    EXPECT_EQ((*presets)[1].hidden, 1);
    EXPECT_EQ((*presets)[2].index, 2);

    const auto users = KaldorJsonParser::parseUserPresets(fixture("UserPresets.json"));
    ASSERT_TRUE(users);
    ASSERT_EQ(users->size(), 3u);
    EXPECT_EQ((*users)[0].index, 1);
    EXPECT_EQ((*users)[0].owner, 2);
    EXPECT_EQ((*users)[1].owner, 3);
    EXPECT_EQ((*users)[2].index, 3);
    EXPECT_EQ((*users)[2].owner, 4); // "Owner" 2.5 is no integer

    const auto settings = KaldorJsonParser::parseCueSettings(fixture("CuesSetting.json"));
    ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->resendEthernet);
    EXPECT_EQ(settings->fadeOffTime, 15);
    EXPECT_EQ(settings->resendPriority, 120);
    const auto status = KaldorJsonParser::parseCueStatus(fixture("CuesStatus.json"));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->runningCueName, "Preshow");

    const auto inputs = KaldorJsonParser::parseRemoteInputs(fixture("RemoteInputs.json"));
    ASSERT_TRUE(inputs);
    ASSERT_EQ(inputs->size(), 3u);
    // This input reads 7 in all three universe fields, whereas the next one has a separate number
    // for each protocol.
    const RemoteInput& first = (*inputs)[0];
    EXPECT_EQ(first.index, 0);
    EXPECT_EQ(first.actionCueNum, 5);
    EXPECT_EQ(first.triggerSource, 2);
    EXPECT_EQ(first.sourceAddress, 17);
    EXPECT_EQ(first.sourceUniverse, 7);
    EXPECT_EQ(first.sourceArtNetUniverse, 7);
    EXPECT_EQ(first.sourceSacnUniverse, 7);
    const RemoteInput& second = (*inputs)[1];
    EXPECT_EQ(second.index, 1);
    EXPECT_EQ(second.actionSendLevel, 180);
    EXPECT_EQ(second.sourceAddress, 3);
    EXPECT_EQ(second.sourceArtNetUniverse, 5);
    EXPECT_EQ(second.sourceSacnUniverse, 9);
    // With Art-Net at 5 and sACN at 9, the general field takes the Art-Net number.
    EXPECT_EQ(second.sourceUniverse, 5);
    // A send level of 180 is present, yet the flag stays false: the parser does not derive it from
    // the level.
    EXPECT_FALSE(second.usesSendLevel);
    EXPECT_EQ((*inputs)[2].index, 2);

    const auto priority = KaldorJsonParser::parseRemoteInputSettings(fixture("RemoteInputsSetting.json"));
    ASSERT_TRUE(priority);
    EXPECT_EQ(priority->inputPriority, 150);
    const auto emergency = KaldorJsonParser::parseEmergencyCue(fixture("EmergencyKey.json"));
    ASSERT_TRUE(emergency);
    EXPECT_EQ(emergency->cueNumber, 3);
    // No action known is -1, so it can't be confused with action 0.
    EXPECT_EQ(emergency->action, -1);
    EXPECT_EQ(emergency->sendValue, 255);
    EXPECT_EQ(emergency->fadeOffTime, 20);
    EXPECT_EQ(emergency->holdTime, 60);
}

TEST(KaldorJsonParserGolden, SwitchPages) {
    const auto ports = KaldorJsonParser::parseNetworkPorts(fixture("NetPortsSet.json"));
    ASSERT_TRUE(ports);
    ASSERT_EQ(ports->size(), 2u);
    EXPECT_EQ((*ports)[0].name, "Uplink");
    EXPECT_EQ((*ports)[0].vlanTag, 6);
    EXPECT_EQ((*ports)[1].pseSupply, 1);
    EXPECT_EQ((*ports)[1].pseMode, 1);
    EXPECT_EQ((*ports)[1].pseMaxWatt, 30);

    const auto status = KaldorJsonParser::parseNetworkPortStatus(fixture("NetPortsGet.json"));
    ASSERT_TRUE(status);
    ASSERT_EQ(status->size(), 3u);
    EXPECT_EQ((*status)[0].enabled, 1);
    EXPECT_EQ((*status)[0].rate, 1000);
    // The power is kept as the text the page gave, not turned into a number.
    EXPECT_EQ((*status)[0].pseWatts, "0.0");
    EXPECT_EQ((*status)[1].enabled, 1); // link form; gtNetPortEn ignored
    EXPECT_EQ((*status)[1].rate, 100);
    EXPECT_EQ((*status)[1].duplex, 1);
    EXPECT_EQ((*status)[2].enabled, 0);
    EXPECT_EQ((*status)[2].duplex, 0);

    const auto vlans = KaldorJsonParser::parseNetworkVlans(fixture("NetVlanSet.json"));
    ASSERT_TRUE(vlans);
    ASSERT_EQ(vlans->size(), 2u);
    // The index is optional: 0 is a valid one, and the element without it has no value instead of
    // 0.
    EXPECT_EQ((*vlans)[0].index, 0u);
    EXPECT_EQ((*vlans)[0].dhcpStartIp, "192.168.0.100");
    EXPECT_EQ((*vlans)[0].dhcpEndIp, "192.168.0.200");
    EXPECT_EQ((*vlans)[0].dhcpSubnetMask, "255.255.255.0");
    EXPECT_EQ((*vlans)[0].dhcpGateway, "192.168.0.1");
    EXPECT_EQ((*vlans)[0].igmpSnoopEnabled, 1);
    EXPECT_FALSE((*vlans)[1].index.has_value());
    EXPECT_EQ((*vlans)[1].vlanId, 20);
    EXPECT_EQ((*vlans)[1].color, 5);

    const auto groups = KaldorJsonParser::parseNetworkIgmpGroups(fixture("NetIgmpGroupGet.json"));
    ASSERT_TRUE(groups);
    ASSERT_EQ(groups->size(), 3u);
    EXPECT_EQ((*groups)[0].groupIp, "239.255.0.1");
    // Port numbers count from 1 and come in rising order; a group may have none, like the next
    // one, or all of 1 to 8.
    EXPECT_EQ((*groups)[0].ports, (std::vector<std::int32_t>{1, 3}));
    EXPECT_TRUE((*groups)[1].ports.empty());
    EXPECT_EQ((*groups)[2].ports, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));

    const auto qos = KaldorJsonParser::parseNetworkQoS(fixture("NetQosSet.json"));
    ASSERT_TRUE(qos);
    EXPECT_EQ(qos->qosMode, 2);
    const auto igmp = KaldorJsonParser::parseNetworkIgmp(fixture("NetIgmpSet.json"));
    ASSERT_TRUE(igmp);
    EXPECT_EQ(igmp->autoConfig, 1);
    EXPECT_EQ(igmp->queryInterval, 125);
    EXPECT_EQ(igmp->queryIp, "10.0.0.254");
    EXPECT_EQ(igmp->suppressEnabled, 1);
    const auto defaults = KaldorJsonParser::parseNetworkIgmp(fixture("NetIgmpDefault.json"));
    ASSERT_TRUE(defaults);
    // A page without this key leaves it without a value, which keeps "not stated" apart from 0, as
    // the first list element below has it.
    EXPECT_FALSE(defaults->autoConfig.has_value());
    EXPECT_EQ(defaults->queryVersion, 2);
    const auto list = KaldorJsonParser::parseNetworkIgmps(fixture("NetIgmpList.json"));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].autoConfig, 0);
    EXPECT_EQ((*list)[1].queryVersion, 3);
}

TEST(KaldorJsonParser, AppliesTheEnvelope) {
    // With "code" 200 the document is what stands under "data"; the bare array on the next line is
    // taken just the same.
    EXPECT_EQ(KaldorJsonParser::parseDmxPorts(R"({"code": 200, "data": []})")->size(), 0u);
    EXPECT_EQ(KaldorJsonParser::parseDmxPorts("[]")->size(), 0u);
    // Any other code refuses the body even though usable data is present.
    EXPECT_FALSE(KaldorJsonParser::parseSettings(R"({"code": 404, "data": {}})"));
    EXPECT_FALSE(KaldorJsonParser::parseIdentify(R"({"code": 500})"));
    // The code must be a JSON number: the text "200" and null are both refused, not taken as an
    // absent code.
    EXPECT_FALSE(KaldorJsonParser::parseSettings(R"({"code": "200", "data": {}})"));
    EXPECT_FALSE(KaldorJsonParser::parseSettings(R"({"code": null, "data": {}})"));
    EXPECT_TRUE(KaldorJsonParser::parseSettings(R"({"code": 200.7, "data": {}})")); // truncated to 200
    // "code" 200 without "data": the envelope object is the document.
    const auto settings = KaldorJsonParser::parseSettings(R"({"code": 200})");
    ASSERT_TRUE(settings);
    // The envelope has no settings keys, so these are the values for missing keys: 1 and 5, not 0.
    EXPECT_EQ(settings->displayTimeout, 1);
    EXPECT_EQ(settings->signalLossFadeTime, 5);
    // No "code": the object itself.
    EXPECT_EQ(KaldorJsonParser::parseIndex(R"({"FirmwareVer": "x"})")->firmwareVersion, "x");
    // Lenient lists take a non-array as empty; strict lists fail.
    EXPECT_EQ(KaldorJsonParser::parseCues(R"({"code":200,"data":{}})")->size(), 0u);
    EXPECT_EQ(KaldorJsonParser::parseKaldorPresets("{}")->size(), 0u);
    EXPECT_EQ(KaldorJsonParser::parseUserPresets("7")->size(), 0u);
    EXPECT_EQ(KaldorJsonParser::parseRemoteInputs("null")->size(), 0u);
    EXPECT_FALSE(KaldorJsonParser::parseDmxPorts("{}"));
    EXPECT_FALSE(KaldorJsonParser::parseNetworkVlans(R"({"code":200,"data":null})"));
    // One bad element fails the whole list.
    EXPECT_FALSE(KaldorJsonParser::parseCues(R"([{"name":"a"},{"name":"b"},{"name":"c","fadeTime":"5"}])"));
    // Identify takes any payload; settings need an object.
    EXPECT_EQ(KaldorJsonParser::parseIdentify(R"({"code":200,"data":null})")->status, 0);
    EXPECT_FALSE(KaldorJsonParser::parseSettings(R"({"code":200,"data":null})"));
    EXPECT_FALSE(KaldorJsonParser::parseRemoteInputSettings("[1]"));
    // Strict JSON only, and nothing absurdly deep.
    EXPECT_FALSE(KaldorJsonParser::parseIndex(R"({"FirmwareVer": "x" /* c */})"));
    EXPECT_FALSE(KaldorJsonParser::parseIndex(""));
    EXPECT_FALSE(KaldorJsonParser::parseIndex("{\"a\":1} trailing"));
    // 100000 nested arrays are refused instead of being followed down level by level, which could
    // exhaust the stack.
    EXPECT_FALSE(KaldorJsonParser::parseIdentify(std::string(100000, '[') + std::string(100000, ']')));
    // Brackets inside a string are text and don't count towards the depth, so this one passes.
    EXPECT_TRUE(KaldorJsonParser::parseIdentify(R"({"x":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})"));
}

TEST(KaldorJsonParser, LogsFailuresWithTheirMessages) {
    // Declared before the log, so the directory is still there when the log closes its file.
    TempDir dir;
    std::string text;
    {
        // The text is copied out while the capture is alive, and the block ends the capture before
        // the checks.
        CapturedLog log(dir.file("parse.log"));
        // Three refusals of different kinds, in this order: a bad code, a wrong type and text that
        // is no JSON. The last check relies on the third one being logged last.
        EXPECT_FALSE(KaldorJsonParser::parseDmxInputsTQ10(R"({"code": 404})"));
        EXPECT_FALSE(KaldorJsonParser::parseDmxInputs("{}"));
        EXPECT_FALSE(KaldorJsonParser::parseDmxPortStatus("not json"));
        text = log.text();
    }
    EXPECT_NE(text.find("Failed to parse TQ10 DmxInputs JSON"), std::string::npos);
    EXPECT_NE(text.find("Kaldor API response code 404"), std::string::npos);
    EXPECT_NE(text.find("Failed to parse DmxInputs JSON"), std::string::npos);
    EXPECT_NE(text.find("type must be array, but is object"), std::string::npos);
    EXPECT_NE(text.find("Failed to parse DmxPortsGet JSON: "), std::string::npos);
    EXPECT_NE(text.find("protocol.kaldor.http_get"), std::string::npos);
    // The port status parser writes only its plain line.
    EXPECT_EQ(text.find("\"event\":\"protocol.kaldor.http_get\"", text.find("Failed to parse DmxPortsGet")), std::string::npos);
}
