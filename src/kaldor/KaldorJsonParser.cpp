/*
 * Turns the body text of a gateway page into records. Each public method names a record type and a
 * failure message, and nearly all hand these to one of three templates: single object, strict list
 * or lenient list. The templates get the payload from parseKaldorJsonPayload(), which checks the
 * nesting, parses and opens the envelope, then fill records through the from_json overload for the
 * type. Errors travel as exceptions up to a catch that logs them and returns nullopt, so an empty
 * optional means failure while an empty vector is a valid result.
 */
#include "kaldor/KaldorJsonParser.h"

#include <source_location>
#include <stdexcept>

#include "foundation/BoundedJson.h"
#include "foundation/NXLogging.h"
#include "kaldor/KaldorJsonRead.h"

namespace kaldor {

using nlohmann::json;

namespace {

// Gateway documents are two or three levels deep; a deeper body is refused before it is parsed.
constexpr std::size_t kMaxNestingDepth = ks::json::kMaxNestingDepth;

// Works on the raw text, so the limit holds before the parser builds any value. Depth 64 passes;
// 65 throws, and the caller's catch turns that into a logged failure.
void checkNesting(const std::string& body) {
    if (ks::json::nestingDepth(body, kMaxNestingDepth) > kMaxNestingDepth)
        throw std::runtime_error("JSON nested deeper than " + std::to_string(kMaxNestingDepth) + " levels");
}

// The payload of a reply: see the envelope rules in the header.
json parseKaldorJsonPayload(const std::string& body) {
    checkNesting(body);
    json document = json::parse(body, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    if (!document.is_object())
        return document;
    const auto code = document.find("code");
    if (code == document.end())
        return document;
    // Fractions are cut before the comparison, so 200.0 and 200.7 both count as 200, while true
    // reads as 1 and fails.
    const std::optional<std::int64_t> value = json_read::numberValue(*code); // throws for non-numbers
    // An empty value means the number did not fit 64 bits; the message then shows the raw JSON
    // text, since there is no converted number to print.
    if (!value || *value != 200)
        throw std::runtime_error("Kaldor API response code " + (value ? std::to_string(*value) : code->dump()));
    const auto data = document.find("data");
    if (data == document.end())
        return document;
    // Moved into a local because document, which owns the member, is destroyed on return; a large
    // list is handed over without a copy.
    json payload = std::move(*data);
    return payload;
}

// `message` names the page that failed and `error` carries the exception text; the location
// belongs to the page's parser, not to the catch that calls this.
void logFailure(const std::source_location& where, const char* message, const char* error) {
    if (!NXLogging::isEnabled(NXLogging::LogLevel::error))
        return;
    NXLogging::LogBuilder(where.file_name(), where.function_name(), static_cast<int>(where.line()))
        .level(NXLogging::LogLevel::error)
        .event("protocol.kaldor.http_get")
        .errorMessage(error)
        .message(message);
}

// For pages that hold one record. Overload resolution on T picks the from_json that reads it; if
// that throws halfway, the partly filled record is dropped and the caller sees only nullopt.
template <class T>
std::optional<T> parseObject(const std::string& body, const char* failureMessage, std::source_location where) {
    try {
        const json payload = parseKaldorJsonPayload(body);
        T record{};
        from_json(payload, record);
        return record;
    } catch (const std::exception& e) {
        logFailure(where, failureMessage, e.what());
        return std::nullopt;
    }
}

template <class T>
std::vector<T> readStrictList(const json& payload) {
    // Raises the library's own error type, so a wrong payload kind reaches the same catch as a
    // failed conversion. A null payload ends here too: {"code": 200, "data": null} fails a strict
    // page.
    if (!payload.is_array())
        throw json::type_error::create(302, std::string("type must be array, but is ") + payload.type_name(), &payload);
    std::vector<T> out;
    out.reserve(payload.size());
    for (const json& element : payload) {
        T record{};
        from_json(element, record);
        out.push_back(std::move(record));
    }
    return out;
}

// The whole list is read inside the try, so an error in the third of four elements discards the
// first two as well.
template <class T>
std::optional<std::vector<T>> parseStrictList(const std::string& body, const char* failureMessage,
                                              std::source_location where) {
    try {
        return readStrictList<T>(parseKaldorJsonPayload(body));
    } catch (const std::exception& e) {
        logFailure(where, failureMessage, e.what());
        return std::nullopt;
    }
}

// Lenient list: a payload that is not an array is an empty list; `number` gives each element its index
// from its position.
template <class T, class Number>
std::optional<std::vector<T>> parseLenientList(const std::string& body, const char* failureMessage,
                                               std::source_location where, Number number) {
    try {
        const json payload = parseKaldorJsonPayload(body);
        std::vector<T> out;
        // Returns an optional that holds an empty vector, which callers can tell from the nullopt
        // of a failed parse. An envelope with code 200 and no data lands here too, as its payload
        // is the envelope object.
        if (!payload.is_array())
            return out;
        out.reserve(payload.size());
        std::size_t position = 0;
        for (const json& element : payload) {
            T record{};
            from_json(element, record);
            // Runs after from_json, so the position replaces any index the reader may have stored.
            number(record, position++);
            out.push_back(std::move(record));
        }
        return out;
    } catch (const std::exception& e) {
        logFailure(where, failureMessage, e.what());
        return std::nullopt;
    }
}

using Where = std::source_location;

} // namespace

// Where::current() is written out here and not in the template's body, because it yields the place
// where it is evaluated; inside parseObject() it would report the same line for every page.
std::optional<DeviceIndex> KaldorJsonParser::parseIndex(const std::string& body) {
    return parseObject<DeviceIndex>(body, "Failed to parse Index JSON", Where::current());
}

std::optional<DeviceSettings> KaldorJsonParser::parseSettings(const std::string& body) {
    return parseObject<DeviceSettings>(body, "Failed to parse Settings JSON", Where::current());
}

std::optional<std::vector<DmxPort>> KaldorJsonParser::parseDmxPorts(const std::string& body) {
    return parseStrictList<DmxPort>(body, "Failed to parse DmxPorts JSON", Where::current());
}

// Same list rules as parseStrictList(), but with its own catch: failures go out through
// logPlain(), without the event name, error field and source location that logFailure() attaches.
std::optional<std::vector<DmxPortStatus>> KaldorJsonParser::parseDmxPortStatus(const std::string& body) {
    try {
        return readStrictList<DmxPortStatus>(parseKaldorJsonPayload(body));
    } catch (const std::exception& e) {
        if (NXLogging::isEnabled(NXLogging::LogLevel::error))
            NXLogging::logPlain(NXLogging::LogLevel::error,
                                std::string("Failed to parse DmxPortsGet JSON: ") + e.what());
        return std::nullopt;
    }
}

std::optional<OutputSource> KaldorJsonParser::parseOutputSource(const std::string& body) {
    return parseObject<OutputSource>(body, "Failed to parse OutputSource JSON", Where::current());
}

std::optional<std::vector<OutputPort>> KaldorJsonParser::parseOutputPorts(const std::string& body) {
    return parseStrictList<OutputPort>(body, "Failed to parse OutputPorts JSON", Where::current());
}

std::optional<std::vector<DmxInput>> KaldorJsonParser::parseDmxInputs(const std::string& body) {
    return parseStrictList<DmxInput>(body, "Failed to parse DmxInputs JSON", Where::current());
}

// Reads the same record type by the same rules as parseDmxInputs(); only the failure message
// differs, which lets the log tell the two pages apart.
std::optional<std::vector<DmxInput>> KaldorJsonParser::parseDmxInputsTQ10(const std::string& body) {
    return parseStrictList<DmxInput>(body, "Failed to parse TQ10 DmxInputs JSON", Where::current());
}

std::optional<DmxMerge> KaldorJsonParser::parseDmxMerge(const std::string& body) {
    return parseObject<DmxMerge>(body, "Failed to parse DmxMerge JSON", Where::current());
}

std::optional<IpConfig> KaldorJsonParser::parseIpConfig(const std::string& body) {
    return parseObject<IpConfig>(body, "Failed to parse IpConfig JSON", Where::current());
}

std::optional<std::vector<Cue>> KaldorJsonParser::parseCues(const std::string& body) {
    return parseLenientList<Cue>(body, "Failed to parse Cues JSON", Where::current(), [](Cue& cue, std::size_t p) {
        // Cues count from 1: the first element, at p = 0, becomes index 1 and the third becomes 3.
        cue.index = static_cast<std::uint16_t>(p + 1);
    });
}

std::optional<std::vector<KaldorPreset>> KaldorJsonParser::parseKaldorPresets(const std::string& body) {
    return parseLenientList<KaldorPreset>(body, "Failed to parse Presets JSON", Where::current(),
                                          [](KaldorPreset& preset, std::size_t p) {
                                              // These presets count from 0, unlike cues and user
                                              // presets, so the first element gets index 0.
                                              preset.index = static_cast<std::uint8_t>(p);
                                          });
}

std::optional<std::vector<UserPreset>> KaldorJsonParser::parseUserPresets(const std::string& body) {
    return parseLenientList<UserPreset>(body, "Failed to parse UserPresets JSON", Where::current(),
                                        [](UserPreset& preset, std::size_t p) {
                                            preset.index = static_cast<std::uint8_t>(p + 1);
                                        });
}

std::optional<CueSettings> KaldorJsonParser::parseCueSettings(const std::string& body) {
    return parseObject<CueSettings>(body, "Failed to parse CuesSetting JSON", Where::current());
}

std::optional<CueStatus> KaldorJsonParser::parseCueStatus(const std::string& body) {
    return parseObject<CueStatus>(body, "Failed to parse CuesStatus JSON", Where::current());
}

std::optional<IdentifyState> KaldorJsonParser::parseIdentify(const std::string& body) {
    return parseObject<IdentifyState>(body, "Failed to parse Identify JSON", Where::current());
}

std::optional<std::vector<RemoteInput>> KaldorJsonParser::parseRemoteInputs(const std::string& body) {
    return parseLenientList<RemoteInput>(body, "Failed to parse RemoteInputs JSON", Where::current(),
                                         [](RemoteInput& input, std::size_t p) {
                                             // Counts from 0, so the index equals the element's
                                             // place in the array.
                                             input.index = static_cast<std::uint16_t>(p);
                                         });
}

std::optional<RemoteInputSettings> KaldorJsonParser::parseRemoteInputSettings(const std::string& body) {
    return parseObject<RemoteInputSettings>(body, "Failed to parse RemoteInputsSetting JSON", Where::current());
}

std::optional<EmergencyCue> KaldorJsonParser::parseEmergencyCue(const std::string& body) {
    return parseObject<EmergencyCue>(body, "Failed to parse EmergencyCue JSON", Where::current());
}

std::optional<std::vector<NetworkPort>> KaldorJsonParser::parseNetworkPorts(const std::string& body) {
    return parseStrictList<NetworkPort>(body, "Failed to parse NetworkPorts JSON", Where::current());
}

std::optional<std::vector<NetworkPortStatus>> KaldorJsonParser::parseNetworkPortStatus(const std::string& body) {
    return parseStrictList<NetworkPortStatus>(body, "Failed to parse NetworkPortStatus JSON", Where::current());
}

std::optional<std::vector<NetworkVlan>> KaldorJsonParser::parseNetworkVlans(const std::string& body) {
    return parseStrictList<NetworkVlan>(body, "Failed to parse VlanConfigs JSON", Where::current());
}

std::optional<std::vector<NetworkIgmpGroup>> KaldorJsonParser::parseNetworkIgmpGroups(const std::string& body) {
    return parseStrictList<NetworkIgmpGroup>(body, "Failed to parse IgmpGroups JSON", Where::current());
}

std::optional<NetworkQoS> KaldorJsonParser::parseNetworkQoS(const std::string& body) {
    return parseObject<NetworkQoS>(body, "Failed to parse QosConfig JSON", Where::current());
}

std::optional<NetworkIgmp> KaldorJsonParser::parseNetworkIgmp(const std::string& body) {
    return parseObject<NetworkIgmp>(body, "Failed to parse IgmpConfig JSON", Where::current());
}

std::optional<std::vector<NetworkIgmp>> KaldorJsonParser::parseNetworkIgmps(const std::string& body) {
    return parseStrictList<NetworkIgmp>(body, "Failed to parse IgmpConfigs JSON", Where::current());
}

} // namespace kaldor
