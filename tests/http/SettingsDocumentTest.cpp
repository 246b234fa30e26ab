// The settings document helpers (devicemodel) and the client settings read (db).
#include "db/ClientSettings.h"
#include "db/SettingsRepository.h"
#include "devicemodel/SettingsDocument.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
namespace st = ks::settings;

// Puts one value at server.discovery.startupDurationSeconds. The doubled braces matter: nlohmann
// turns a list of pairs that start with a string into an object.
json withDuration(const json& value) { return json{{"server", {{"discovery", {{"startupDurationSeconds", value}}}}}}; }

TEST(SettingsDocument, StartupDurationClampsIntegersAndFallsBackOtherwise) {
    struct Case {
        json document;
        int expected;
    };
    // Integers are clamped to 0..300, so -5 gives 0 and 301 gives 300. The largest uint64 must
    // also give 300; narrowed to a signed type first it would become -1 and clamp to 0. Other
    // types do not convert: 30.0, "45" and true give the fallback, as does a missing member or a
    // parent that is not an object. The fallback 60 differs from the clamped results, so the two
    // outcomes cannot be confused.
    const Case cases[] = {
        {withDuration(45), 45},
        {withDuration(0), 0},
        {withDuration(-5), 0},
        {withDuration(300), 300},
        {withDuration(301), 300},
        {withDuration(1000000), 300},
        {withDuration(std::uint64_t{18446744073709551615ull}), 300},
        {withDuration(30.0), 60},
        {withDuration("45"), 60},
        {withDuration(true), 60},
        {json{{"server", {{"discovery", json::object()}}}}, 60},
        {json{{"server", json::object()}}, 60},
        {json{{"server", {{"discovery", 5}}}}, 60},
        {json::array({1, 2}), 60},
        {json(), 60},
    };
    for (const auto& c : cases)
        EXPECT_EQ(st::extractStartupDurationSeconds(c.document, 60), c.expected) << c.document.dump();
}

// The literal key has to equal st::kDisabledInterfaceNames, because the tests read the list back
// through that constant.
json withInterfaces(const json& list) {
    return json{{"server", {{"networkInterfaces", {{"disabledInterfaceNames", list}}}}}};
}

TEST(SettingsDocument, InterfaceListsAreFilteredDeduplicatedAndSortedByteWise) {
    const auto key = std::string(st::kDisabledInterfaceNames);
    // Six entries leave two: the empty string, 7 and null are skipped, and the second "en1" is a
    // duplicate.
    EXPECT_EQ(st::readConfiguredInterfaceNames(withInterfaces(json::array({"en1", "en0", "", "en1", 7, nullptr})), key),
              (std::vector<std::string>{"en0", "en1"}));
    // Bytes are compared, not numbers or letters regardless of case: 'W' sorts before 'e', and
    // "en10" before "en2" because '1' is less than '2'.
    EXPECT_EQ(st::readConfiguredInterfaceNames(withInterfaces(json::array({"en10", "en2", "WLAN0"})), key),
              (std::vector<std::string>{"WLAN0", "en10", "en2"}));
    // No trimming, no case folding.
    EXPECT_EQ(st::normalizeInterfaceNames({" en0", "en0", "EN0"}), (std::vector<std::string>{" en0", "EN0", "en0"}));

    // A value that is not an array reads as an empty list and also counts as not configured. An
    // empty array, checked last, does count as configured, so "none disabled" stays distinct from
    // "not set".
    for (const json& notList : {json("en0"), json::object(), json()}) {
        EXPECT_TRUE(st::readConfiguredInterfaceNames(withInterfaces(notList), key).empty());
        EXPECT_FALSE(st::hasConfiguredInterfaceNames(withInterfaces(notList), key));
    }
    EXPECT_FALSE(st::hasConfiguredInterfaceNames(json::object(), key));
    EXPECT_TRUE(st::hasConfiguredInterfaceNames(withInterfaces(json::array()), key));
}

TEST(SettingsDocument, WritingInterfacesCreatesParentsAndNeverRemovesTheKey) {
    const auto key = std::string(st::kPendingDisabledInterfaceNames);
    json document = json::object();
    // The names are normalized before they are stored: "b", "a", "a" and "" become ["a", "b"], and
    // both missing parent objects are created on the way.
    st::writeConfiguredInterfaceNames(document, key, {"b", "a", "a", ""});
    EXPECT_EQ(document, (json{{"server", {{"networkInterfaces", {{key, {"a", "b"}}}}}}}));
    // Writing an empty list stores an empty array. Erasing the key instead would make
    // hasConfiguredInterfaceNames report false.
    st::writeConfiguredInterfaceNames(document, key, {});
    EXPECT_TRUE(st::hasConfiguredInterfaceNames(document, key));
    EXPECT_TRUE(document["server"]["networkInterfaces"][key].empty());

    // A parent of the wrong type throws and leaves the document as it was.
    for (json bad : {json{{"server", 5}}, json{{"server", {{"networkInterfaces", json::array()}}}}}) {
        // The loop variable is a copy the call may modify, so its state is saved first. The two
        // documents fail at different depths, at server and at networkInterfaces.
        const json before = bad;
        EXPECT_THROW(st::writeConfiguredInterfaceNames(bad, key, {"x"}), nlohmann::json::type_error);
        EXPECT_EQ(bad, before);
    }
}

json withProtocol(const std::string& key, const json& settings) {
    return json{{"server", {{"protocols", {{key, settings}}}}}};
}

TEST(SettingsDocument, ProtocolModes) {
    const auto fallback = ProtocolMode::Active;
    struct Case {
        UnifiedDevice::Protocol protocol;
        json document;
        ProtocolMode expected;
    };
    // A mode string must match exactly: "Passive" and " passive" give the fallback. For KALDOR the
    // enabled flag decides only when mode is missing or not a string: mode 1 with enabled false
    // gives Disabled, while mode "off" with enabled false gives the fallback. LLRP gets no such
    // treatment of enabled. SACN and DMX give the fallback even with a valid mode.
    const Case cases[] = {
        {UnifiedDevice::RDM, withProtocol("rdm", {{"mode", "passive"}}), ProtocolMode::Passive},
        {UnifiedDevice::ARTNET, withProtocol("artnet", {{"mode", "disabled"}}), ProtocolMode::Disabled},
        {UnifiedDevice::RDM, withProtocol("rdm", {{"mode", "Passive"}}), fallback},
        {UnifiedDevice::RDM, withProtocol("rdm", {{"mode", " passive"}}), fallback},
        {UnifiedDevice::RDM, withProtocol("rdm", {{"mode", "sleepy"}}), fallback},
        {UnifiedDevice::RDM, withProtocol("rdm", {{"mode", 1}}), fallback},
        {UnifiedDevice::LLRP, withProtocol("llrp", {{"mode", 1}, {"enabled", false}}), fallback},
        {UnifiedDevice::KALDOR, withProtocol("kaldor", {{"mode", 1}, {"enabled", false}}), ProtocolMode::Disabled},
        {UnifiedDevice::KALDOR, withProtocol("kaldor", {{"enabled", false}}), ProtocolMode::Disabled},
        {UnifiedDevice::KALDOR, withProtocol("kaldor", {{"enabled", true}}), ProtocolMode::Active},
        {UnifiedDevice::KALDOR, withProtocol("kaldor", {{"mode", "passive"}, {"enabled", false}}), ProtocolMode::Passive},
        {UnifiedDevice::KALDOR, withProtocol("kaldor", {{"mode", "off"}, {"enabled", false}}), fallback},
        {UnifiedDevice::SIGNET, withProtocol("signet", {{"mode", "passive"}}), ProtocolMode::Passive},
        {UnifiedDevice::SACN, withProtocol("sacn", {{"mode", "passive"}}), fallback},
        {UnifiedDevice::DMX, withProtocol("dmx", {{"mode", "passive"}}), fallback},
        {UnifiedDevice::RDM, withProtocol("rdm", json::array()), fallback},
    };
    for (const auto& c : cases)
        EXPECT_EQ(st::extractProtocolMode(c.document, c.protocol, fallback), c.expected) << c.document.dump();
    // A second fallback value shows that the argument itself is returned, not a fixed Active.
    EXPECT_EQ(st::extractProtocolMode(json(), UnifiedDevice::RDM, ProtocolMode::Passive), ProtocolMode::Passive);
}

TEST(SettingsDocument, FindProtocolSettingsOnlyForObjectsOfManagedProtocols) {
    const json document = json{{"server",
                                {{"protocols",
                                  {{"signet", {{"k0Hex", "00"}}}, {"sacn", {{"mode", "active"}}}, {"rdm", json::array()}}}}}};
    const json* signet = st::findProtocolSettings(document, UnifiedDevice::SIGNET);
    ASSERT_NE(signet, nullptr);
    // The result points into the document rather than at a copy, so it is usable only while that
    // document lives and the member stays in place.
    EXPECT_EQ(signet, &document["server"]["protocols"]["signet"]);
    // Three different reasons for null: sacn holds an object but is not a managed protocol, rdm
    // holds an array, and artnet has no entry.
    EXPECT_EQ(st::findProtocolSettings(document, UnifiedDevice::SACN), nullptr);
    EXPECT_EQ(st::findProtocolSettings(document, UnifiedDevice::RDM), nullptr);
    EXPECT_EQ(st::findProtocolSettings(document, UnifiedDevice::ARTNET), nullptr);
    // The size and the first entry are pinned here, so adding a managed protocol or changing which
    // comes first needs a change to this test.
    EXPECT_EQ(st::kManagedProtocols.size(), 5u);
    EXPECT_EQ(st::kManagedProtocols.front(), UnifiedDevice::ARTNET);
}

// Serves one scripted row and counts the reads. The row is handed out even when ok is false, so a
// caller that ignored the return value would be caught using it.
class FakeSettingsRepository final : public ISettingsRepository {
public:
    bool save(SettingsField, const json&) override { return true; }
    bool load(SettingsField field, std::optional<json>& out) const override {
        ++loads;
        EXPECT_EQ(field, SettingsField::ClientSettings);
        out = row;
        return ok;
    }
    // Left empty, this stands for a load that succeeds but finds no row.
    std::optional<json> row;
    bool ok = true;
    mutable int loads = 0;
};

TEST(ClientSettings, DocumentWinsOverTheStoredRowWhichFillsGaps) {
    FakeSettingsRepository repo;
    // With neither a document nor a row, the result is the default hideController true alone.
    EXPECT_EQ(st::clientSettingsFrom(std::nullopt, repo), (json{{"hideController", true}}));

    repo.row = json{{"hideController", false}, {"theme", "dark"}};
    const json document = {{"client", {{"layout", "grid"}, {"panEnabled", true}}}};
    repo.loads = 0;
    // The row is not merged key by key. A client object with members is used alone: theme is not
    // taken from the row, hideController gets the default true instead of the stored false, and
    // panEnabled is dropped.
    EXPECT_EQ(st::clientSettingsFrom(document, repo), (json{{"layout", "grid"}, {"hideController", true}}));
    EXPECT_EQ(repo.loads, 0);

    // An empty client object counts as no client settings, so the whole row is used and its stored
    // false survives.
    EXPECT_EQ(st::clientSettingsFrom(json{{"client", json::object()}}, repo),
              (json{{"hideController", false}, {"theme", "dark"}}));
    // A client member that is not an object (logged) falls back to the row.
    EXPECT_EQ(st::clientSettingsFrom(json{{"client", json::array()}}, repo),
              (json{{"hideController", false}, {"theme", "dark"}}));
    EXPECT_EQ(st::clientSettingsFrom(json("text"), repo), (json{{"hideController", false}, {"theme", "dark"}}));
    // hideController is kept whatever its value.
    EXPECT_EQ(st::clientSettingsFrom(json{{"client", {{"hideController", "no"}}}}, repo), (json{{"hideController", "no"}}));

    // A stored value that is not an object is ignored as if there were no row.
    for (const json& stored : {json::array({1}), json("x")}) {
        repo.row = stored;
        EXPECT_EQ(st::clientSettingsFrom(std::nullopt, repo), (json{{"hideController", true}}));
    }
    // The row is usable but the load reports failure; theme missing from the result shows that the
    // row was not used.
    repo.row = json{{"theme", "dark"}};
    repo.ok = false;
    EXPECT_EQ(st::clientSettingsFrom(std::nullopt, repo), (json{{"hideController", true}}));
}

} // namespace
