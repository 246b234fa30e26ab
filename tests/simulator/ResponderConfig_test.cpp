/*
 * Checks how a JSON document turns into a ResponderConfig, and the exact text a rejected document
 * leaves behind. Two helpers carry the tests: one builds a document from dotted keys, the other
 * loads it under a fixed path and either demands silence or hands the error text back. Tables of
 * small documents cover defaults, tolerated odd values and failures, each row differing from the
 * defaults in just the keys it names. The last test loads the embedded default document and
 * compares it with a table of expected fixtures. The tests share constants but no changing state,
 * so they can run in any order.
 */
#include "simulator/ResponderConfig.h"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "simulator/ConfigReaders.h"
#include "simulator/DefaultConfigDocument.h"

using nlohmann::json;
using namespace responder;

namespace {

// Sets the dotted key in `doc`, creating the objects on the way.
json with(std::initializer_list<std::pair<std::string, json>> keys) {
    json doc = json::object();
    // The keys are applied in order to one tree, so keys with a common prefix end up in the same
    // object: "device.artnet.ports" and "device.artnet.subnet" both land in
    // doc["device"]["artnet"].
    for (const auto& [key, value] : keys) {
        json* node = &doc;
        size_t start = 0;
        // For "web.port" the dot is found at 3, node moves to doc["web"] and start becomes 4; the
        // search then fails and the rest, "port", is the member to set. Indexing a null node turns
        // it into an object, which is how the levels come into being. Indexing a number or string
        // this way throws, so a key must not lead through a value set by an earlier key.
        for (size_t dot; (dot = key.find('.', start)) != std::string::npos; start = dot + 1)
            node = &(*node)[key.substr(start, dot - start)];
        (*node)[key.substr(start)] = value;
    }
    return doc;
}

// Without errorText the load has to be silent, so a case that succeeds but writes a message still
// fails its test. With errorText that check is skipped and the caller compares the text itself.
// The result may be empty in both modes, so callers test it before they use it.
std::optional<ResponderConfig> load(const json& doc, std::string* errorText = nullptr) {
    std::ostringstream errors;
    // The path given here comes back as configPath and as the start of the two Sig-Net file paths,
    // so the defaults test has to change along with it.
    auto config = ResponderConfig::loadFromJson(doc, "/etc/sim.json", errors);
    if (errorText)
        *errorText = errors.str();
    else
        EXPECT_EQ(errors.str(), "") << doc.dump();
    return config;
}

// The parentheses matter: braces would select the character-list constructor and give the two
// characters "@a" instead of 64 times 'a'. The result has the length and the digits that the key
// checks ask for.
const std::string kKey64(64, 'a');

}  // namespace

// An array, a number and null are not rejected: they load just like an empty object.
TEST(ResponderConfig, EmptyDocumentAndNonObjectsGiveBuiltInDefaults) {
    for (const json& doc : {json::object(), json::array({1, 2}), json(5), json(nullptr)}) {
        auto c = load(doc);
        // This has to be an ASSERT, because the lines below dereference the optional and an EXPECT
        // would carry on with an empty one.
        ASSERT_TRUE(c) << doc.dump();
        EXPECT_EQ(c->configPath, "/etc/sim.json");
        EXPECT_EQ(c->tick_interval_ms, 1);
        EXPECT_EQ(c->level, NXLogging::LogLevel::info);
        EXPECT_EQ(c->web.port, 8080);
        EXPECT_FALSE(c->web.enabled);
        EXPECT_EQ(c->kaldor.http_port, 80);
        EXPECT_EQ(c->uidMode, RdmUidMode::absolute);
        // 268435457 is 0x10000001, so this UID written as hex is 7ff710000001. That is the text
        // expected for the Sig-Net TUID further down, and the two values have to change together.
        EXPECT_EQ(c->rdm.uid, RdmUid(0x7FF7, 268435457));
        ASSERT_EQ(c->artnet.ports.size(), 1u);
        EXPECT_EQ(c->artnet.ports[0].universe, 0);
        EXPECT_EQ(c->artnet.ports[0].direction, "output");
        EXPECT_EQ(c->artnet.esta_man_id, 0x7FF7);
        EXPECT_EQ(c->artnet.oem_id, 0x00FF);
        // Validity is as much as can be tested here, as there is no fixed value to compare with.
        EXPECT_TRUE(c->llrpCid.isValid());
        // Four digits of manufacturer, 7ff7, are followed by eight digits of device id, 10000001.
        // The flag on the next line records that the TUID came from the RDM UID and not from the
        // document.
        EXPECT_EQ(c->signet.tuid_hex, "7ff710000001");
        EXPECT_TRUE(c->signetTuidFromRdmUid);
        // Both Sig-Net paths are the configuration path with a suffix appended, so configurations
        // with different paths get separate state files.
        EXPECT_EQ(c->signet.session_state_path, "/etc/sim.json.signet-session");
        EXPECT_EQ(c->signet.credential_store_path, "/etc/sim.json.signet-credentials");
        EXPECT_EQ(c->signet.endpoint_label, "KorvResponder Output");
        EXPECT_EQ(c->signet.manufacturer_code, 0x7FF7);
        EXPECT_EQ(c->kaldor.device_name, "KorvResponder");
        EXPECT_EQ(c->kaldor.boot_version, "1.0.0");
        EXPECT_EQ(c->ftc.directory, "/opt/nolvar/update");
        ASSERT_EQ(c->ftc.files.size(), 1u);
        EXPECT_EQ(c->ftc.files[0].path, "software-update.bin");
        ASSERT_EQ(c->rdm.personalities.size(), 1u);
        EXPECT_EQ(c->rdm.personalities[0].label, "Personality 1");
    }
    // Every load without a configured CID draws a new one.
    EXPECT_NE(load(json::object())->llrpCid, load(json::object())->llrpCid);
}

// Values that are odd but tolerated. Each document goes through load() without an error string, so
// every row also checks that the reader stays silent about the value it replaced.
TEST(ResponderConfig, LenientReaders) {
    struct Case {
        json doc;
        // The lambdas in the table have different closure types; std::function gives them one type
        // so that they fit in an array. Their auto& parameter becomes a const reference to the
        // configuration.
        std::function<void(const ResponderConfig&)> check;
    };
    // Numbers out of range are not all treated alike. Ports are clamped to 1..65535, so 0 gives 1
    // and 70000 gives 65535, and esta_man_id clamps -1 to 0. The Art-Net net keeps its low eight
    // bits instead: 300 - 256 = 44. Fractions are cut off, so 7.9 gives 7. A value of the wrong
    // type leaves the default, and that includes the string "81" for a port and true for a number.
    const Case cases[] = {
        {with({{"web.port", 0}}), [](auto& c) { EXPECT_EQ(c.web.port, 1); }},
        {with({{"web.port", 70000}}), [](auto& c) { EXPECT_EQ(c.web.port, 65535); }},
        {with({{"web.port", 8080.5}}), [](auto& c) { EXPECT_EQ(c.web.port, 8080); }},
        {with({{"web.port", "81"}}), [](auto& c) { EXPECT_EQ(c.web.port, 8080); }},
        {with({{"protocols.kaldor.http_port", -3}}), [](auto& c) { EXPECT_EQ(c.kaldor.http_port, 1); }},
        {with({{"app.tick_interval_ms", -5}}), [](auto& c) { EXPECT_EQ(c.tick_interval_ms, 0); }},
        {with({{"device.artnet.net", 300}}), [](auto& c) { EXPECT_EQ(c.artnet.net, 44); }},
        {with({{"device.artnet.esta_man_id", -1}}), [](auto& c) { EXPECT_EQ(c.artnet.esta_man_id, 0); }},
        {with({{"device.artnet.firmware_version", 7.9}}), [](auto& c) { EXPECT_EQ(c.artnet.firmware_version, 7); }},
        {with({{"device.artnet.oem_id", true}}), [](auto& c) { EXPECT_EQ(c.artnet.oem_id, 0x00FF); }},
        {with({{"logging.level", "Warning"}}), [](auto& c) { EXPECT_EQ(c.level, NXLogging::LogLevel::warning); }},
        {with({{"logging.level", 3}}), [](auto& c) { EXPECT_EQ(c.level, NXLogging::LogLevel::info); }},
        {with({{"protocols.artnet.enabled", "no"}}), [](auto& c) { EXPECT_TRUE(c.protocols.artnet.enabled); }},
        {with({{"protocols.llrp.responder.enabled", true}}),
         [](auto& c) { EXPECT_TRUE(c.protocols.llrp.responder_enabled); }},
        {with({{"device.rdm.uid.mode", "Persistent"}}), [](auto& c) { EXPECT_EQ(c.uidMode, RdmUidMode::persistent); }},
        {with({{"device.rdm.uid.mode", "dynamic"}}), [](auto& c) { EXPECT_EQ(c.uidMode, RdmUidMode::dynamic); }},
        {with({{"device.rdm.uid.mode", 2}}), [](auto& c) { EXPECT_EQ(c.uidMode, RdmUidMode::absolute); }},
        {with({{"network.interface.ip", ""}, {"network.interface.name", 5}}),
         [](auto& c) { EXPECT_EQ(c.network.ip, ""); EXPECT_EQ(c.network.name, ""); }},
        {with({{"network.interface.advertised_mask", "255.255.0.0"}}),
         [](auto& c) { EXPECT_EQ(c.network.advertised_mask, 0xFFFF0000u); }},
        {with({{"device.artnet.ports", json::array({{{"universe", 16}}})}}),
         [](auto& c) { EXPECT_EQ(c.artnet.ports.at(0).universe, 16); }},
        {with({{"device.artnet.ports", json::array({1, "x"})}}),
         [](auto& c) { ASSERT_EQ(c.artnet.ports.size(), 1u); EXPECT_EQ(c.artnet.ports[0].universe, 0); }},
        {with({{"device.artnet.ports", json::array()}}), [](auto& c) { EXPECT_EQ(c.artnet.ports.size(), 1u); }},
        {with({{"device.artnet.ports", json::array({{{"universe", "7"}, {"direction", "input"}}, {{"universe", 5}}})}}),
         [](auto& c) {
             // An object whose universe has the wrong type still counts as a port: it gets
             // universe 0 and keeps its own direction. Entries that are not objects are dropped,
             // as the row with 1 and "x" shows, and a list left without ports falls back to the
             // single default port.
             ASSERT_EQ(c.artnet.ports.size(), 2u);
             EXPECT_EQ(c.artnet.ports[0].universe, 0);
             EXPECT_EQ(c.artnet.ports[0].direction, "input");
             EXPECT_EQ(c.artnet.ports[1].universe, 5);
             // Art-Net universe 0 is no Sig-Net universe: the node takes universe 1.
             EXPECT_EQ(c.signet.endpoint_universe, 1);
         }},
        {with({{"device.artnet.ports", json::array({{{"universe", 9}}})}}),
         [](auto& c) { EXPECT_EQ(c.signet.endpoint_universe, 9); }},
        {with({{"device.artnet.ports", json::array({{{"universe", 0}}})}, {"device.signet.endpoint_universe", 0}}),
         [](auto& c) { EXPECT_EQ(c.signet.endpoint_universe, 1); }},
        {with({{"device.artnet.ports", json::array({{{"universe", 0}}})}, {"device.signet.endpoint_universe", 3}}),
         [](auto& c) { EXPECT_EQ(c.signet.endpoint_universe, 3); }},
        {with({{"web.enabled", true}, {"protocols.kaldor.enabled", true}, {"web.port", 80},
               {"web.bind_address", "127.0.0.1"}}),
         [](auto& c) { EXPECT_TRUE(c.kaldor.enabled); }},
        {with({{"device.llrp.cid", "{01234567-89ab-CDEF-0123-456789abcdef}"}}),
         [](auto& c) {
             // The bytes follow the order of the text, with braces and hyphens skipped and letters
             // read in either case. The first 16 digits are 0123456789abCDEF, so byte 0 is 0x01
             // and byte 7 is 0xEF.
             EXPECT_EQ(c.llrpCid.bytes[0], 0x01);
             EXPECT_EQ(c.llrpCid.bytes[7], 0xEF);
             EXPECT_EQ(c.llrpCid.bytes[15], 0xEF);
         }},
        // Blanks and a lone brace, as stored configurations may hold them.
        {with({{"device.llrp.cid", " 01234567 89ab\tCDEF-0123-456789abcdef}"}}),
         [](auto& c) {
             // Dropping the blanks, the tab, the hyphens and the closing brace leaves exactly 32
             // digits, which is why this form passes while 30, 33 or 34 digits are refused in the
             // failure table.
             EXPECT_EQ(c.llrpCid.bytes[0], 0x01);
             EXPECT_EQ(c.llrpCid.bytes[15], 0xEF);
         }},
        // K0 is not checked in open mode.
        {with({{"protocols.signet.enabled", true}, {"protocols.signet.security_mode", "open"},
               {"device.signet.k0_hex", "not hex"}}),
         [](auto& c) { EXPECT_TRUE(c.signet.securityModeOpen); }},
        {with({{"protocols.signet.enabled", true}, {"device.signet.root_key_hex", kKey64}}),
         [](auto& c) { EXPECT_EQ(c.signet.k0_hex, kKey64); }},
        {with({{"protocols.signet.enabled", true}, {"device.signet.tuid_hex", "7FF710000001"}}),
         [](auto&) {}},
        {with({{"device.rdm.device_label", "Stage Left"}, {"device.kaldor.firmware_version", "2.1"}}),
         [](auto& c) {
             // One device label feeds two protocols: Kaldor takes it unchanged as its device name,
             // and Sig-Net appends " Output" for its endpoint label. The Kaldor firmware version
             // likewise reaches web_version when that has no value of its own.
             EXPECT_EQ(c.kaldor.device_name, "Stage Left");
             EXPECT_EQ(c.kaldor.web_version, "2.1");
             EXPECT_EQ(c.signet.endpoint_label, "Stage Left Output");
         }},
        {with({{"integration.software_extraction_path", ""}}), [](auto& c) { EXPECT_EQ(c.ftc.directory, "/opt/nolvar/ftc"); }},
        {with({{"simulation.wire.enabled", true}, {"simulation.wire.collision_policy", "Queue-New"},
               {"simulation.wire.queue_limit", 4}}),
         [](auto& c) {
             // "Queue-New" matches although the error text spells the policy queue_new: case is
             // ignored and the hyphen counts as an underscore.
             EXPECT_EQ(c.wire.collision_policy, ResponderConfig::WireCollisionPolicy::queue_new);
             EXPECT_EQ(c.wire.queue_limit, 4u);
         }},
    };
    for (const auto& c : cases) {
        auto config = load(c.doc);
        // A document that fails to load ends the whole test here, so the rows after it are not
        // run.
        ASSERT_TRUE(config) << c.doc.dump();
        // The expectations sit in the lambdas, whose failure messages would not say which document
        // was loaded; the trace adds it. An ASSERT inside a lambda leaves just that lambda, and
        // the loop goes on.
        SCOPED_TRACE(c.doc.dump());
        c.check(*config);
    }
}

// Each message is compared in full, line end included, so a second line or a changed word fails
// the row. Anyone who rewords an error has to update the text here.
TEST(ResponderConfig, EachFailureWritesItsOneLine) {
    // A complete set of four well-formed keys. Rows copy it and then spoil or add one member, so
    // that the error under test is the first one the loader meets.
    const json derived4 = {{"manager_global_key_hex", kKey64}, {"manager_local_key_hex", kKey64},
                           {"sender_key_hex", kKey64}, {"citizen_key_hex", kKey64}};
    // Builds a document with Sig-Net switched on and the given object as the whole of
    // device.signet, so a row lists just the members it is about. Anything outside that object has
    // to be added to the returned document, as the security_mode row does.
    auto signet = [](json device) {
        json doc = with({{"protocols.signet.enabled", true}});
        doc["device"]["signet"] = std::move(device);
        return doc;
    };
    const struct {
        json doc;
        std::string message;
    } cases[] = {
        {with({{"logging.level", "warn"}}),
         "Invalid logging.level: warn (expected verbose, debug, info, warning, error, fatal, or none)\n"},
        {with({{"device.rdm.uid.mode", "per sistent"}}),
         "Invalid device.rdm.uid.mode: per sistent (expected 'absolute', 'dynamic', or 'persistent')\n"},
        {with({{"device.artnet.ports", json::array({{{"universe", 16}}})}, {"device.artnet.subnet", 1}}),
         "Art-Net port universe 16 is a full Port-Address and cannot be combined with device.artnet.net/subnet; use "
         "0-15 or drop net/subnet\n"},
        {with({{"device.artnet.ports", json::array({{{"universe", 40000}}})}}),
         "Art-Net port universe 40000 exceeds the 15-bit Port-Address range (0-32767)\n"},
        {with({{"device.artnet.ports", json::array({{{"universe", -1}}})}}),
         "Art-Net port universe 4294967295 exceeds the 15-bit Port-Address range (0-32767)\n"},
        {with({{"network.interface.ip", "0.0.0.0"}}), "Invalid network.interface.ip: 0.0.0.0\n"},
        {with({{"network.interface.advertised_mask", "mask"}}), "Invalid network.interface.advertised_mask: mask\n"},
        {with({{"web.enabled", true}, {"web.bind_address", "localhost"}}), "Invalid web.bind_address: localhost\n"},
        {with({{"protocols.kaldor.enabled", true}, {"protocols.kaldor.bind_address", ""}}),
         "Invalid protocols.kaldor.bind_address: \n"},
        {with({{"web.enabled", true}, {"protocols.kaldor.enabled", true}, {"web.port", 80},
               {"web.bind_address", "0.0.0.0"}}),
         "web and Kaldor HTTP listeners cannot use the same bind_address/port combination\n"},
        {with({{"device.llrp.cid", std::string(30, 'a')}}),
         "Invalid device.llrp.cid format, expected 32 hex chars (UUID format accepted)\n"},
        {with({{"device.llrp.cid", std::string(34, 'a')}}),
         "Invalid device.llrp.cid format, expected 32 hex chars (UUID format accepted)\n"},
        {with({{"device.llrp.cid", std::string(33, 'a')}}),
         "Invalid device.llrp.cid format, expected 32 hex chars (UUID format accepted)\n"},
        {with({{"simulation.wire.collision_policy", "drop"}}),
         "Invalid simulation.wire.collision_policy: drop (expected 'discard_new', 'queue_new', or 'corrupt_current')\n"},
        {with({{"simulation.wire.enabled", true}, {"simulation.wire.baud", 0}}),
         "Invalid simulation.wire.baud (must be > 0)\n"},
        {with({{"simulation.wire.enabled", true}, {"simulation.wire.bits_per_slot", 0}}),
         "Invalid simulation.wire.bits_per_slot (must be > 0)\n"},
        {with({{"simulation.wire.enabled", true}, {"simulation.wire.collision_policy", "queue_new"},
               {"simulation.wire.queue_limit", 0}}),
         "Invalid simulation.wire.queue_limit (must be > 0 when collision_policy is queue_new)\n"},
        {signet({{"scope", ""}}), "device.signet.scope must not be empty when SigNet is enabled\n"},
        {signet({{"tuid_hex", "7ff71000000"}}), "Invalid device.signet.tuid_hex, expected 12 hex chars\n"},
        {signet({{"tuid_hex", "7ff710000002"}}), "device.signet.tuid_hex must match device.rdm.uid when RDM is enabled\n"},
        {[&] { json d = signet(json::object()); d["protocols"]["signet"]["security_mode"] = "Open"; return d; }(),
         "Invalid protocols.signet.security_mode, expected secure or open\n"},
        {signet({{"k0_hex", "not hex"}}), "Invalid device.signet.k0_hex, expected 64 hex chars\n"},
        {signet({{"k0_hex", kKey64}, {"sender_key_hex", kKey64}}),
         "device.signet must contain K0 onboarding material or derived keys, not both\n"},
        {signet({{"sender_key_hex", kKey64}, {"citizen_key_hex", kKey64}}),
         "device.signet must contain all four derived Sig-Net keys\n"},
        {[&] { json d = derived4; d["manager_local_key_hex"] = "zz"; return signet(d); }(),
         "Invalid device.signet.manager_local_key_hex, expected 64 hex chars\n"},
        {[&] { json d = derived4; d["protocol_version"] = 256; return signet(d); }(),
         "Invalid device.signet.protocol_version, expected >= 1\n"},
        {with({{"device.rdm.uid.device_id", 0}, {"device.rdm.uid.manufacturer", 0}}), "Invalid device.rdm.uid\n"},
    };
    for (const auto& c : cases) {
        std::string errors;
        // Passing the string turns off load()'s demand for silence. Both checks are EXPECTs, so
        // one wrong row does not hide the rows after it.
        EXPECT_FALSE(load(c.doc, &errors)) << c.doc.dump();
        EXPECT_EQ(errors, c.message) << c.doc.dump();
    }
    // The first error in reading order is the only one reported.
    std::string errors;
    EXPECT_FALSE(load(with({{"logging.level", "loud"}, {"device.rdm.uid.mode", "x"}}), &errors));
    EXPECT_EQ(errors, "Invalid logging.level: loud (expected verbose, debug, info, warning, error, fatal, or none)\n");
}

TEST(ResponderConfig, TextHelpers) {
    // The std::string makes this a comparison of text, which comparing two character pointers
    // would not be.
    EXPECT_EQ(ResponderConfig::logLevelName(NXLogging::LogLevel::fatal), std::string("fatal"));
    // A bare number cast to the level type must still give a printable name.
    EXPECT_EQ(ResponderConfig::logLevelName(NXLogging::LogLevel(9)), std::string("none"));
    EXPECT_EQ(ResponderConfig::parseLogLevel("NONE"), NXLogging::LogLevel::none);
    // The second argument is an optional override: when present it wins over the configured level,
    // and with nullopt the configured level stands.
    EXPECT_EQ(ResponderConfig::resolveLogLevel(NXLogging::LogLevel::info, NXLogging::LogLevel::debug),
              NXLogging::LogLevel::debug);
    EXPECT_EQ(ResponderConfig::resolveLogLevel(NXLogging::LogLevel::info, std::nullopt), NXLogging::LogLevel::info);
    // Both normalizers turn blanks and hyphens into underscores; they differ in case, lower for
    // configuration tokens and upper for PID names.
    EXPECT_EQ(normalizeConfigToken("Queue New-X"), "queue_new_x");
    EXPECT_EQ(normalizePidName("device-label x"), "DEVICE_LABEL_X");
    EXPECT_TRUE(isHexStringOfLength("00aF", 4));
    // The length is right here, so it is the G alone that makes the check fail.
    EXPECT_FALSE(isHexStringOfLength("00aG", 4));
    EXPECT_TRUE(isValidBindAddress("::1"));
    EXPECT_FALSE(isValidBindAddress(""));
    // The first octet goes to the highest byte: 10, 0, 0, 5 becomes 0x0A 00 00 05.
    EXPECT_EQ(parseIpv4OrZero("10.0.0.5"), 0x0A000005u);
    // Zero is the sign of failure, so a caller cannot tell malformed text from the address
    // 0.0.0.0.
    EXPECT_EQ(parseIpv4OrZero("10.0.0"), 0u);
    // Both parts are padded with zeros, to four and eight digits, so the text has 12 digits even
    // for device id 1.
    EXPECT_EQ(rdmUidToHex(RdmUid(0x7FF7, 0x1)), "7ff700000001");
    // 0x00 and 0x0F are there to show that leading zeros are kept: each byte gives exactly two
    // digits.
    const uint8_t bytes[] = {0x00, 0xAB, 0x0F};
    EXPECT_EQ(bytesToHex(bytes), "00ab0f");
    // The path is wrapped in quotes, and a quote or backslash inside gets a backslash in front, so
    // the five characters a"b\c become nine.
    EXPECT_EQ(quotePath(R"(a"b\c)"), R"("a\"b\\c")");
    const json doc = json::parse(R"({"a":{"b.c":1,"d":{"e":2}}})");
    EXPECT_EQ(findDotPath(doc, "a.b.c"), nullptr);  // split at every dot
    ASSERT_NE(findDotPath(doc, "a.d.e"), nullptr);
    // The path goes on past the number 2. Walking into something that is not an object has to give
    // null, not an exception.
    EXPECT_EQ(findDotPath(doc, "a.d.e.f"), nullptr);
}

TEST(ResponderConfig, EmbeddedDefault) {
    const json document = json::parse(defaultConfigDocument());
    // Members in ascending order with two-space indent: the text is its own canonical dump.
    EXPECT_EQ(std::string(defaultConfigDocument()), document.dump(2) + "\n");
    auto c = load(document);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->uidMode, RdmUidMode::persistent);
    EXPECT_TRUE(c->web.enabled);
    EXPECT_EQ(c->web.port, 3090);
    EXPECT_EQ(c->web.bind_address, "127.0.0.1");  // the device's web UI changes it: loopback unless opened
    EXPECT_TRUE(c->protocols.llrp.responder_enabled);
    EXPECT_EQ(c->rdm.identify_state, 1);
    EXPECT_EQ(c->ftc.directory, "/opt/nolvar/update");
    ASSERT_EQ(c->ftc.files.size(), 1u);
    ASSERT_EQ(c->artnet.ports.size(), 4u);

    // One expected row: the index of the port that holds the fixture, then the values that differ
    // between fixtures. Values shared by all of them, such as the model description, are checked
    // directly in the loop.
    struct Fixture {
        size_t port;
        uint32_t deviceId;
        // Within a port each start address is the previous start plus the previous footprint, so
        // the fixtures do not overlap. On port 0 that is 1 + 8 = 9 and 9 + 16 = 25.
        uint16_t footprint, start;
        std::vector<std::pair<uint16_t, std::string>> personalities;
        uint8_t identify;
        std::vector<std::string> sensors;
    };
    using P = std::vector<std::pair<uint16_t, std::string>>;
    // Rows must stand in the order in which the loop below collects the fixtures: by port, then by
    // position within the port. Each first personality has the fixture's own footprint, because
    // current_personality is 1 and counts from one.
    const Fixture expected[] = {
        {0, 536870912, 8, 1, P{{8, "8CH-RGBAW+"}, {4, "4CH-RGBW"}, {2, "2CH-Dimmer"}}, 0, {"Board Temp", "PSU Voltage"}},
        {0, 536870913, 16, 9, P{{16, "16CH-Extended"}, {8, "8CH-Basic"}}, 0, {"LED Temp", "Output Current"}},
        {0, 536870914, 4, 25, P{{4, "4CH-RGBD"}, {3, "3CH-RGB"}, {1, "1CH-Dimmer"}}, 0, {"Driver Temp"}},
        {1, 536870915, 8, 1, P{{8, "8CH-RGBAW+"}, {6, "6CH-RGBWAU"}, {3, "3CH-RGB"}}, 0, {"Board Temp"}},
        {1, 536870916, 16, 9, P{{16, "16CH-Extended"}, {8, "8CH-Basic"}}, 0, {"PSU Voltage"}},
        {1, 536870917, 4, 25, P{{4, "4CH-RGBD"}, {3, "3CH-RGB"}, {1, "1CH-Dimmer"}}, 0, {"Output Current"}},
        {3, 536870918, 8, 1, P{{8, "Personality 1"}}, 0, {}},
        {3, 536870919, 8, 9, P{{8, "Personality 1"}}, 0, {}},
        {3, 536870920, 8, 17, P{{8, "Personality 1"}}, 0, {}},
        {3, 536870921, 8, 25, P{{8, "Personality 1"}}, 0, {}},
    };
    // These pointers refer to elements inside c, so c's ports and device lists must not be changed
    // while they are in use.
    std::vector<const ResponderConfig::RdmDeviceConfig*> fixtures;
    for (size_t p = 0; p < 4; ++p) {
        EXPECT_EQ(c->artnet.ports[p].universe, p);
        for (const auto& f : c->artnet.ports[p].rdm_devices)
            fixtures.push_back(&f);
    }
    EXPECT_TRUE(c->artnet.ports[2].rdm_devices.empty());
    // The loop below takes one fixture for each expected row without checking the index, so the
    // count has to be right first.
    ASSERT_EQ(fixtures.size(), 10u);
    size_t index = 0;
    for (const auto& e : expected) {
        // The index is advanced right here, so from this line on it is the fixture's number
        // counted from one: the first pass compares with "Sim Fixture 1".
        const auto& f = *fixtures[index++];
        SCOPED_TRACE(f.device_label);
        EXPECT_EQ(f.device_label, "Sim Fixture " + std::to_string(index));
        EXPECT_EQ(&f - c->artnet.ports[e.port].rdm_devices.data() >= 0, true);
        EXPECT_EQ(f.uid, RdmUid(0x7FF7, e.deviceId));
        EXPECT_EQ(f.model_description, "KorvResponder Sim Fixture");
        EXPECT_EQ(f.dmx_footprint, e.footprint);
        EXPECT_EQ(f.dmx_start_address, e.start);
        EXPECT_EQ(f.identify_state, e.identify);
        EXPECT_EQ(f.current_personality, 1);
        // The two lists must be equally long before they are read side by side. The separate
        // personality_count has to agree with the list too.
        ASSERT_EQ(f.personalities.size(), e.personalities.size());
        EXPECT_EQ(f.personality_count, e.personalities.size());
        for (size_t i = 0; i < e.personalities.size(); ++i) {
            EXPECT_EQ(f.personalities[i].dmx_footprint, e.personalities[i].first);
            EXPECT_EQ(f.personalities[i].label, e.personalities[i].second);
        }
        ASSERT_EQ(f.sensors.size(), e.sensors.size());
        for (size_t i = 0; i < e.sensors.size(); ++i) {
            // Sensor numbers start at 0 and follow the order of the list, with no gaps.
            EXPECT_EQ(f.sensors[i].number, i);
            EXPECT_EQ(f.sensors[i].description, e.sensors[i]);
        }
        // The index has already moved on, so 1 means the first fixture, the only one with a
        // disabled PID.
        EXPECT_EQ(f.disabled_pids, index == 1 ? std::vector<std::string>{"DEVICE_LABEL"} : std::vector<std::string>{});
    }
    // Sensor details of fixture 1 and 2 (the others repeat them).
    const auto& board = fixtures[0]->sensors[0];
    EXPECT_EQ(board.prefix, 0x01);
    // The lower limit is below zero, so the range fields have to stay signed. The normal range of
    // 100 to 600 lies inside -200 to 850.
    EXPECT_EQ(board.range_min, -200);
    EXPECT_EQ(board.range_max, 850);
    EXPECT_EQ(board.normal_min, 100);
    EXPECT_EQ(board.normal_max, 600);
    EXPECT_EQ(board.simulation_type, ResponderConfig::RdmDeviceConfig::SensorSimulationType::sine);
    const auto& psu = fixtures[0]->sensors[1];
    EXPECT_EQ(psu.type, 0x01);
    EXPECT_EQ(psu.unit, 0x02);
    EXPECT_EQ(psu.simulation_type, ResponderConfig::RdmDeviceConfig::SensorSimulationType::constant);
    const auto& led = fixtures[1]->sensors[0];
    EXPECT_EQ(led.points.size(), 4u);
    EXPECT_EQ(led.period_ms, 30000u);
    const auto& current = fixtures[1]->sensors[1];
    EXPECT_EQ(current.type, 0x02);
    EXPECT_EQ(current.unit, 0x05);
    EXPECT_EQ(current.prefix, 0x03);
    EXPECT_EQ(current.simulation_type, ResponderConfig::RdmDeviceConfig::SensorSimulationType::saw);
}
