#include "kaldor/KaldorEnums.h"

#include <nlohmann/json.hpp>

namespace kaldor {

namespace {

constexpr EnumOption kPortModeOptions[] = {{0, "Disable"}, {1, "Input"}, {2, "Output"}, {3, "Send Value"}};
constexpr EnumOption kProtocolOptions[] = {{0, "Artnet"}, {1, "sACN"}, {2, "None"}};
constexpr EnumOption kFramerateOptions[] = {{0, "10Hz"}, {1, "15Hz"}, {2, "20Hz"}, {3, "25Hz"},
                                            {4, "30Hz"}, {5, "35Hz"}, {6, "40Hz"}};
constexpr EnumOption kEnableFlagOptions[] = {{0, "Disable"}, {1, "Enable"}};
constexpr EnumOption kMergeModeOptions[] = {{0, "OFF"}, {1, "HTP"}, {2, "LTP"}, {3, "Toggle"}, {4, "Backup"}};
constexpr EnumOption kMergerModeOptions[] = {{0, "OFF"},    {1, "HTP Channel"}, {2, "LTP Channel"}, {3, "Backup"},
                                             {4, "Toggle"}, {5, "HTP Frame"},   {6, "LTP Frame"}};
constexpr EnumOption kPortSourceOptions[] = {{0, "A"}, {1, "B"}, {2, "Merge"}, {3, "Disabled"}};
constexpr EnumOption kInputSourceOptions[] = {{0, "DMX"}, {1, "Network"}, {2, "Send Value"}};
constexpr EnumOption kIpAddressModeOptions[] = {{0, "IP"}, {1, "2.X.X.X"}, {2, "10.X.X.X"}, {3, "Custom IP"}};
constexpr EnumOption kDisplayTimeoutOptions[] = {{0, "Disable"}, {1, "10 Sec"}, {2, "30 Sec"},
                                                 {3, "1 Min"},   {4, "5 Min"},  {5, "10 Min"}};
constexpr EnumOption kUniverseModeOptions[] = {{0, "Kaldor Universe 1: 0-0"}, {1, "Kaldor Universe 1: 0-1"}};
constexpr EnumOption kHomeScreenModeOptions[] = {{0, "Device Info"}, {1, "Cue Browser"}, {2, "Universe Browser"}};
constexpr EnumOption kStartupModeOptions[] = {{0, "Cue"}, {1, "Wait For Data"}, {2, "Send 0"}};
constexpr EnumOption kSignalLossModeOptions[] = {{0, "Fade to 0"}, {1, "Cue"}, {2, "Disable DMX"}};
constexpr EnumOption kSignalLossHoldTimeOptions[] = {{0, "Forever"}, {1, "0 Sec"}, {2, "10 Sec"}, {3, "30 Sec"},
                                                     {4, "1 Min"},   {5, "5 Min"}, {6, "10 Min"}, {7, "60 Min"}};
constexpr EnumOption kQosModeOptions[] = {{0, "Off"}, {1, "Optimized"}, {2, "Dante"}};
constexpr EnumOption kVlanColorOptions[] = {{0, "Blue"},   {1, "Red"},  {2, "Green"}, {3, "Orange"},
                                            {4, "Purple"}, {5, "Cyan"}, {6, "White"}};
constexpr EnumOption kTk8PortRateOptions[] = {{0, "Auto"}, {1, "10Mbps"}, {2, "100Mbps"}, {3, "1000Mbps"}};
constexpr EnumOption kTk8PortDuplexOptions[] = {{0, "Half"}, {1, "Full"}};
constexpr EnumOption kTk8VlanTagOptions[] = {{0, "A: VLANA"}, {1, "B: VLANB"}, {2, "C: VLANC"},    {3, "D: VLAND"},
                                             {4, "E: VLANE"}, {5, "F: VLANF"}, {6, "TRUNK: TRUNK"}};
constexpr EnumOption kTk8PseModeOptions[] = {{0, "PoE (802.3af)"}, {1, "PoE+ (802.3at)"}};

std::string labelOf(std::span<const EnumOption> options, std::uint8_t value) {
    for (const EnumOption& option : options)
        if (option.value == value)
            return option.label;
    return "Unknown";
}

} // namespace

const std::vector<EnumDictionary>& getEnumDictionaries() {
    static const std::vector<EnumDictionary> dictionaries = {
        {"portMode", kPortModeOptions},
        {"protocol", kProtocolOptions},
        {"framerate", kFramerateOptions},
        {"enableFlag", kEnableFlagOptions},
        {"mergeMode", kMergeModeOptions},
        {"mergerMode", kMergerModeOptions},
        {"portSource", kPortSourceOptions},
        {"inputSource", kInputSourceOptions},
        {"ipAddressMode", kIpAddressModeOptions},
        {"displayTimeout", kDisplayTimeoutOptions},
        {"universeMode", kUniverseModeOptions},
        {"homeScreenMode", kHomeScreenModeOptions},
        {"startupMode", kStartupModeOptions},
        {"signalLossMode", kSignalLossModeOptions},
        {"signalLossHoldTime", kSignalLossHoldTimeOptions},
        {"qosMode", kQosModeOptions},
        {"vlanColor", kVlanColorOptions},
        {"tk8PortRate", kTk8PortRateOptions},
        {"tk8PortDuplex", kTk8PortDuplexOptions},
        {"tk8VlanTag", kTk8VlanTagOptions},
        {"tk8PseMode", kTk8PseModeOptions},
    };
    return dictionaries;
}

nlohmann::json makeEnumDictionariesJson() {
    nlohmann::json out = nlohmann::json::object();
    for (const EnumDictionary& dictionary : getEnumDictionaries()) {
        nlohmann::json& list = out[dictionary.name];
        for (const EnumOption& option : dictionary.options)
            list.push_back({{"value", option.value}, {"label", option.label}});
    }
    return out;
}

std::string toPortModeString(std::uint8_t v) { return labelOf(kPortModeOptions, v); }
std::string toProtocolString(std::uint8_t v) { return labelOf(kProtocolOptions, v); }
std::string toFramerateString(std::uint8_t v) { return labelOf(kFramerateOptions, v); }
std::string toEnableFlagString(std::uint8_t v) { return labelOf(kEnableFlagOptions, v); }
std::string toMergeModeString(std::uint8_t v) { return labelOf(kMergeModeOptions, v); }
std::string toPortSourceString(std::uint8_t v) { return labelOf(kPortSourceOptions, v); }
std::string toInputSourceString(std::uint8_t v) { return labelOf(kInputSourceOptions, v); }
std::string toIpAddressModeString(std::uint8_t v) { return labelOf(kIpAddressModeOptions, v); }
std::string toDisplayTimeoutString(std::uint8_t v) { return labelOf(kDisplayTimeoutOptions, v); }
std::string toUniverseModeString(std::uint8_t v) { return labelOf(kUniverseModeOptions, v); }
std::string toHomeScreenModeString(std::uint8_t v) { return labelOf(kHomeScreenModeOptions, v); }
std::string toStartupModeString(std::uint8_t v) { return labelOf(kStartupModeOptions, v); }
std::string toSignalLossModeString(std::uint8_t v) { return labelOf(kSignalLossModeOptions, v); }
std::string toSignalLossHoldTimeString(std::uint8_t v) { return labelOf(kSignalLossHoldTimeOptions, v); }
std::string toQosModeString(std::uint8_t v) { return labelOf(kQosModeOptions, v); }
std::string toVlanColorString(std::uint8_t v) { return labelOf(kVlanColorOptions, v); }
std::string toTk8PortRateString(std::uint8_t v) { return labelOf(kTk8PortRateOptions, v); }
std::string toTk8PortDuplexString(std::uint8_t v) { return labelOf(kTk8PortDuplexOptions, v); }
std::string toTk8VlanTagString(std::uint8_t v) { return labelOf(kTk8VlanTagOptions, v); }
std::string toTk8PseModeString(std::uint8_t v) { return labelOf(kTk8PseModeOptions, v); }

std::string formatSecondsAsMinutesSeconds(std::uint32_t seconds) {
    const std::uint32_t minutes = (seconds / 60) % 100;
    const std::uint32_t rest = seconds % 60;
    std::string out(5, '0');
    out[0] = static_cast<char>('0' + minutes / 10);
    out[1] = static_cast<char>('0' + minutes % 10);
    out[2] = ':';
    out[3] = static_cast<char>('0' + rest / 10);
    out[4] = static_cast<char>('0' + rest % 10);
    return out;
}

bool parseMinutesSeconds(std::string_view text, std::uint32_t& seconds) {
    if (text.size() != 5 || text[2] != ':')
        return false;
    for (const std::size_t i : {0u, 1u, 3u, 4u})
        if (text[i] < '0' || text[i] > '9')
            return false;
    const std::uint32_t minutes = static_cast<std::uint32_t>((text[0] - '0') * 10 + (text[1] - '0'));
    const std::uint32_t secs = static_cast<std::uint32_t>((text[3] - '0') * 10 + (text[4] - '0'));
    if (secs > 59)
        return false;
    seconds = minutes * 60 + secs;
    return true;
}

} // namespace kaldor
