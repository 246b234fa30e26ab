#include "mvr/SetExchangeService.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "mvr/CompactText.h"
#include "mvr/Digest.h"
#include "mvr/Universe.h"

namespace {

using nlohmann::json;

constexpr std::int64_t kFirstAddress = 1;
constexpr std::int64_t kLastAddress = 512;  // slots of one DMX universe

// The integer member, or `fallback` when absent or null; a member of another type raises the JSON
// library's type error.
std::int64_t integerOr(const json& object, const char* key, std::int64_t fallback) {
    if (!object.is_object()) {
        return fallback;
    }
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return fallback;
    }
    if (found->is_number_unsigned() && found->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return found->get<std::int64_t>();
}

const json& objectOrEmpty(const json& object, const char* key) {
    static const json empty = json::object();
    if (!object.is_object()) {
        return empty;
    }
    const auto found = object.find(key);
    return found != object.end() && found->is_object() ? *found : empty;
}

// The plan of a captured fixture: patched when its address and its one universe say where it sits.
json fixturePlan(const json& device, const json& display) {
    const auto name = display.find("deviceName");
    json plan = {
        {"label", name != display.end() && !name->is_null() ? name->get<std::string>() : std::string("Fixture")},
        {"fixtureId", ""},
        {"gdtfSpec", ""},
        {"gdtfMode", "Generic"},
        {"definitionKind", "generic"},
        {"footprints", json::object()},
        {"addresses", json::array()},
    };
    const std::int64_t footprint = integerOr(display, "dmxFootprint", 0);
    if (footprint >= kFirstAddress && footprint <= kLastAddress) {
        plan["footprints"]["1"] = footprint;
    }
    const std::int64_t address = integerOr(objectOrEmpty(device, "configuration"), "dmxAddress", 0);
    const auto keys = device.find("universeKeys");
    std::int32_t universe = 0;
    if (address >= kFirstAddress && address <= kLastAddress && keys != device.end() && keys->is_array() &&
        keys->size() == 1) {
        const json& key = (*keys)[0];
        // Plans count universes as MVR does; a key outside the 32-bit range names no universe.
        // A universe key that is not an object is malformed stored data: the library's type error says so.
        static_cast<void>(key.get_ref<const json::object_t&>());
        const std::int64_t id = integerOr(key, "universeId", 0);
        const auto protocol = key.find("protocol");
        const std::string protocolText =
            protocol != key.end() && !protocol->is_null() ? protocol->get<std::string>() : std::string();
        if (id >= std::numeric_limits<std::int32_t>::min() && id <= std::numeric_limits<std::int32_t>::max()) {
            universe = ks::mvr::mvrUniverseFor(protocolText, static_cast<std::int32_t>(id));
        }
    }
    if (universe > 0) {
        plan["addresses"].push_back({{"break", 1}, {"universe", universe}, {"address", address}});
    } else {
        plan["requiresMapping"] = true;
    }
    return plan;
}

} // namespace

std::string SetExchangeService::revision(const json& storedSet) {
    std::string text = storedSet.at("snapshot").dump(-1, ' ', false, json::error_handler_t::strict);
    text += storedSet.at("name").get_ref<const std::string&>();
    return ks::mvr::digest(text);
}

std::string SetExchangeService::revision(const json& storedSet, std::string_view snapshotText) {
    const json& snapshot = storedSet.at("snapshot");
    const std::string& name = storedSet.at("name").get_ref<const std::string&>();
    if (snapshotText.empty() || !ks::mvr::isCompactDump(snapshotText)) {
        return revision(storedSet);
    }
    static_cast<void>(snapshot);
    std::string text;
    text.reserve(snapshotText.size() + name.size());
    text.append(snapshotText);
    text += name;
    return ks::mvr::digest(text);
}

json SetExchangeService::upgrade(json snapshot, const std::string& setId) {
    if (!snapshot.is_object() || !snapshot.contains("members")) {
        json members = json::object();
        const auto devices = snapshot.is_object() ? snapshot.find("devices") : snapshot.end();
        if (devices != snapshot.end()) {
            for (const auto& [key, device] : devices->get_ref<const json::object_t&>()) {
                json member = {
                    {"memberId", uuidFor(setId + ":" + key)},
                    {"hardwareId", key},
                    {"exportUuid", uuidFor(setId + ":mvr:" + key)},
                };
                const json& display = objectOrEmpty(device, "display");
                const auto nodeType = display.find("nodeType");
                const std::string kind =
                    nodeType != display.end() && !nodeType->is_null() ? nodeType->get<std::string>() : std::string();
                if (kind == "fixture" || kind == "Fixture") {
                    member["plan"] = fixturePlan(device, display);
                }
                std::string memberId = member["memberId"];
                members[memberId] = std::move(member);
            }
        }
        snapshot["members"] = std::move(members);
    }
    snapshot["version"] = 2;
    if (!snapshot.contains("origin")) {
        snapshot["origin"] = "capture";
    }
    if (!snapshot.contains("sceneUuid")) {
        snapshot["sceneUuid"] = uuidFor(setId + ":scene");
    }
    return snapshot;
}

std::string SetExchangeService::uuidFor(std::string_view text) {
    const std::string h = ks::mvr::digest(text);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-8" + h.substr(17, 3) + "-" +
           h.substr(20, 12);
}
