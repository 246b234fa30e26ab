/*
 * Checks the enum tables, their JSON form, the label functions and the conversion between seconds
 * and "MM:SS" text. Tables and label functions share one numbering from 0, and a value outside a
 * table is labelled "Unknown". The time conversion works on less than 100 minutes.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kaldor/KaldorEnums.h"

using namespace kaldor;

TEST(KaldorEnums, DictionariesAsJson) {
    const nlohmann::json all = makeEnumDictionariesJson();
    std::vector<std::string> names;
    // nlohmann's default object keeps its keys sorted, so the names arrive in alphabetical order
    // whatever the order of the tables.
    for (auto it = all.begin(); it != all.end(); ++it)
        names.push_back(it.key());
    EXPECT_EQ(names, (std::vector<std::string>{"displayTimeout", "enableFlag", "framerate", "homeScreenMode", "inputSource",
                                               "ipAddressMode", "mergeMode", "mergerMode", "portMode", "portSource",
                                               "protocol", "qosMode", "signalLossHoldTime", "signalLossMode",
                                               "startupMode", "tk8PortDuplex", "tk8PortRate", "tk8PseMode",
                                               "tk8VlanTag", "universeMode", "vlanColor"}));
    EXPECT_EQ(all["signalLossHoldTime"].size(), 8u);
    EXPECT_EQ(all["portMode"].size(), 4u);
    EXPECT_EQ(all["tk8PseMode"].size(), 2u);
    EXPECT_EQ(all["framerate"][0], (nlohmann::json{{"value", 0}, {"label", "10Hz"}}));
    EXPECT_EQ(all["tk8VlanTag"].back(), (nlohmann::json{{"value", 6}, {"label", "TRUNK: TRUNK"}}));
    EXPECT_EQ(all["mergeMode"][3]["label"], "Toggle");
    EXPECT_EQ(all["mergerMode"][3]["label"], "Backup");
    EXPECT_EQ(all["framerate"][0].dump(), R"({"label":"10Hz","value":0})");
    // Every table runs from 0 without gaps.
    for (const EnumDictionary& d : getEnumDictionaries())
        for (std::size_t i = 0; i < d.options.size(); ++i)
            EXPECT_EQ(d.options[i].value, static_cast<std::int32_t>(i)) << d.name;
    EXPECT_EQ(getEnumDictionaries().size(), 21u);
    // The same address twice: callers share one list and may keep references into it.
    EXPECT_EQ(&getEnumDictionaries(), &getEnumDictionaries());
}

TEST(KaldorEnums, LabelFunctions) {
    EXPECT_EQ(toPortModeString(3), "Send Value");
    // portMode has four entries, 0 to 3, so 4 is the first value past its end.
    EXPECT_EQ(toPortModeString(4), "Unknown");
    EXPECT_EQ(toEnableFlagString(2), "Unknown");
    EXPECT_EQ(toSignalLossHoldTimeString(7), "60 Min");
    EXPECT_EQ(toProtocolString(0), "Artnet");
    EXPECT_EQ(toMergeModeString(0), "OFF");
    EXPECT_EQ(toQosModeString(0), "Off");
    EXPECT_EQ(toTk8PseModeString(1), "PoE+ (802.3at)");
    EXPECT_EQ(toUniverseModeString(1), "Kaldor Universe 1: 0-1");
    EXPECT_EQ(toVlanColorString(255), "Unknown");
}

TEST(KaldorEnums, MinutesAndSeconds) {
    // Minutes wrap at 100: 6000 s gives 00:00 again, and 6075 - 6000 = 75 s gives 01:15.
    const std::vector<std::pair<std::uint32_t, std::string>> formats = {
        {0, "00:00"}, {75, "01:15"}, {5999, "99:59"}, {6000, "00:00"}, {6075, "01:15"}};
    for (const auto& [seconds, text] : formats)
        EXPECT_EQ(formatSecondsAsMinutesSeconds(seconds), text);
    for (const auto& [text, seconds] : std::vector<std::pair<std::string, std::uint32_t>>{{"01:15", 75}, {"00:00", 0}, {"99:59", 5999}}) {
        std::uint32_t out = 1;
        EXPECT_TRUE(parseMinutesSeconds(text, out));
        EXPECT_EQ(out, seconds);
    }
    for (const std::string bad : {"1:15", "01:60", "0a:15", "01-15", " 1:15", "01:150", "", "+1:15"}) {
        std::uint32_t out = 4242;
        // A refused text leaves the output as it was; 4242 would show a partial write.
        EXPECT_FALSE(parseMinutesSeconds(bad, out)) << bad;
        EXPECT_EQ(out, 4242u);
    }
    // Covers the whole range without wrapping, 100 * 60 = 6000 values, so both directions agree on
    // each of them.
    for (std::uint32_t s = 0; s < 6000; ++s) {
        std::uint32_t back = 0;
        ASSERT_TRUE(parseMinutesSeconds(formatSecondsAsMinutesSeconds(s), back));
        ASSERT_EQ(back, s);
    }
}
