#include "mvr/SetExchangeService.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/Rideduvez.h"
#include "db/SetState.h"
#include "mvr/Export.h"
#include "mvr/Plan.h"
#include "mvr/SetExchangeServiceInternal.h"

// The MVR export: its blockers and its warnings (each naming its fixture or infrastructure device), the
// build of the file from the Set's stored definitions and source, and the one download.

using set_exchange_detail::atRevision;
using set_exchange_detail::isText;
using set_exchange_detail::kSourceAsset;
using set_exchange_detail::objectOrEmpty;
using set_exchange_detail::ReviewLock;
using set_exchange_detail::SetStateLock;

namespace {

using nlohmann::json;
using ks::sets::NetworkSetConflictError;

constexpr const char* kExportStale = "The Set changed. Review its export again.";
constexpr const char* kDownloadStale = "The Set changed. Review the export again.";
constexpr const char* kExportTooLarge = "The MVR file would be too large. Export a smaller selection.";
// The export's warnings name their device: "\u201CPar 3\u201D" + the text.
constexpr const char* kInfrastructure = " is infrastructure: it and its network settings are not included in MVR export.";
constexpr const char* kGenericWarning = " has a generic definition, which describes its patch footprint only.";
constexpr const char* kGenericWarnings = " have generic definitions, which describe their patch footprints only";
// The fixtures the one generic warning names; past them it gives their count.
constexpr std::size_t kGenericNamesShown = 5;
constexpr const char* kUnresolved = "Attach a fixture definition or choose a generic footprint.";
constexpr const char* kUnpatched = "Choose the MVR universe and start address.";
constexpr const char* kNoFootprint = "Enter a footprint for each DMX break or exclude the fixture.";
constexpr const char* kBeyondUniverse = "The fixture footprint extends beyond this universe.";
constexpr const char* kNothingIncluded = "Include at least one fixture.";

// Whether a patch at `address` with `footprint` channels ends past channel 512 (sum 514 or more); no sum
// wraps.
bool beyondUniverse(std::int64_t address, std::int64_t footprint) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(address, footprint, &sum)) {
        return footprint > 0;
    }
    return sum >= 514;
}

// A member as the export's warnings name it, in curly quotes: a fixture by its label, else its fixture ID;
// infrastructure by the captured device's name, else its hardware id; else the member id.
std::string exportName(const json& snapshot, const json& member, const std::string& memberId) {
    const auto text = [](const json& object, const char* key) {
        const auto found = object.is_object() ? object.find(key) : object.end();
        return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    std::string name;
    if (const auto plan = member.find("plan"); plan != member.end()) {
        name = text(*plan, "label");
        if (name.empty()) name = text(*plan, "fixtureId");
    } else if (const std::string hardwareId = text(member, "hardwareId"); !hardwareId.empty()) {
        const auto devices = snapshot.find("devices");
        if (devices != snapshot.end() && devices->is_object() && devices->contains(hardwareId))
            name = text(objectOrEmpty(devices->at(hardwareId), "display"), "deviceName");
        if (name.empty()) name = hardwareId;
    }
    return "\u201C" + (name.empty() ? memberId : name) + "\u201D";
}

// The fixtures with a generic definition in one warning: a rig of them would otherwise list one sentence
// per fixture. Up to `kGenericNamesShown` by name; more by their count and the first of them.
std::string genericWarning(const std::vector<std::string>& names) {
    if (names.size() == 1) return names.front() + kGenericWarning;
    // "A, B and C" when every name is listed; "A, B, C" before "and N more".
    const auto list = [&](std::size_t count) {
        std::string text = names.front();
        for (std::size_t i = 1; i < count; ++i) text += (i + 1 == count && count == names.size() ? " and " : ", ") + names[i];
        return text;
    };
    if (names.size() <= kGenericNamesShown) return list(names.size()) + kGenericWarnings + ".";
    return std::to_string(names.size()) + " fixtures" + kGenericWarnings + ": " + list(kGenericNamesShown) + " and " +
           std::to_string(names.size() - kGenericNamesShown) + " more.";
}

// The first problem that blocks the export of a planned fixture (empty: none); adds the fixture's `name`
// to those with a generic definition. A fixture that uses no DMX channel needs no patch: it is written
// without one.
std::string exportProblem(const json& plan, bool usesNoChannel, const std::string& name, std::vector<std::string>& generic) {
    if (isText(plan, "definitionKind", "unresolved")) {
        return kUnresolved;
    }
    const auto addresses = plan.find("addresses");
    const bool unpatched = addresses == plan.end() || addresses->is_null() ||
                           ((addresses->is_array() || addresses->is_object()) && addresses->empty());
    if (unpatched && !usesNoChannel) {
        return kUnpatched;
    }
    if (const auto mapping = plan.find("requiresMapping"); mapping != plan.end() && *mapping == true && !usesNoChannel) {
        return kUnpatched;
    }
    if (!isText(plan, "definitionKind", "generic")) {
        return {};
    }
    generic.push_back(name);
    if (unpatched) {
        return {};
    }
    std::string problem;
    const auto footprints = plan.find("footprints");
    const bool fromZero = ks::mvr::breaksFromZero(*addresses);
    for (const json& entry : *addresses) {
        const std::string key = ks::mvr::footprintKey(ks::mvr::planInteger(entry.at("break")), fromZero);
        const json* footprint = nullptr;
        if (footprints != plan.end() && footprints->is_object()) {
            const auto found = footprints->find(key);
            footprint = found == footprints->end() ? nullptr : &*found;
        }
        if (footprint == nullptr) {
            problem = kNoFootprint;
        } else if (beyondUniverse(ks::mvr::planInteger(entry.at("address")), ks::mvr::planInteger(*footprint))) {
            problem = kBeyondUniverse;
        }
    }
    return problem;
}

} // namespace

// --- MVR export

json SetExchangeService::prepareExport(const std::string& setId, const json& request) {
    SetStateLock setLock(ks::sets::setStateMutex());
    ReviewLock reviewLock(reviewMutex_);
    const std::string rig = currentRig();
    const std::string owner = sessionOwner_();
    std::erase_if(reviews_, [&](const auto& entry) {
        const Pending& review = entry.second;
        return !review.payload && review.setId == setId && review.rigId == rig && review.owner == owner;
    });
    prune(0);
    const json set = atRevision(load(setId), request.at("revision").get_ref<const std::string&>(), kExportStale);
    const std::string& setRevision = set.at("revision").get_ref<const std::string&>();
    const auto requested = request.find("excluded");
    const json excluded = requested != request.end() ? *requested : json::array();
    std::set<std::string> left;
    for (const json& entry : excluded.get_ref<const json::array_t&>()) {
        if (entry.is_string()) {
            left.insert(entry.get<std::string>());
        }
    }

    const json& snapshot = set.at("snapshot");
    std::int64_t included = 0;
    json warnings = json::array();
    std::vector<std::string> generic;
    json blockers = json::array();
    for (const auto& [memberId, member] : snapshot.at("members").get_ref<const json::object_t&>()) {
        if (left.contains(memberId)) {
            continue;
        }
        const auto plan = member.is_object() ? member.find("plan") : member.end();
        if (!member.is_object() || plan == member.end()) {
            warnings.push_back((member.is_object() ? exportName(snapshot, member, memberId) : "\u201C" + memberId + "\u201D") +
                               kInfrastructure);
            continue;
        }
        if (std::string problem = exportProblem(*plan, ks::mvr::usesNoChannel(snapshot, member, *plan),
                                                exportName(snapshot, member, memberId), generic);
            !problem.empty()) {
            blockers.push_back({{"memberId", memberId}, {"label", plan->contains("label") ? (*plan)["label"] : json("")},
                                {"message", std::move(problem)}});
        }
        ++included;
    }
    if (!generic.empty()) {
        warnings.push_back(genericWarning(generic));
    }
    if (included == 0) {
        blockers.push_back({{"memberId", ""}, {"label", "Set"}, {"message", kNothingIncluded}});
    }
    json reply = {{"included", included}, {"warnings", std::move(warnings)}, {"blockers", blockers}};
    if (!blockers.empty()) {
        return reply;
    }

    ks::mvr::ArchiveEntries definitions;
    std::string source;
    {
        StoreLock lock = store_.lock();
        std::vector<std::string> names;
        {
            // Sizes first: a Set's files past the limit are refused before any of them is read.
            SQLite::Statement sizes(store_.database(), "SELECT name,length(bytes) FROM network_set_assets WHERE "
                                                       "rigId=? AND set_id=? AND name!='source.mvr'");
            sizes.bind(1, rig);
            sizes.bind(2, setId);
            std::size_t total = 0;
            while (sizes.executeStep()) {
                total += static_cast<std::size_t>(std::max<std::int64_t>(sizes.getColumn(1).getInt64(), 0));
                if (total > kMaxExportDefinitions) {
                    throw std::invalid_argument(kExportTooLarge);
                }
                names.push_back(sizes.getColumn(0).getString());
            }
        }
        for (const std::string& name : names) {
            definitions.emplace(name, asset(rig, setId, name));
        }
        source = asset(rig, setId, kSourceAsset);
    }
    Pending review;
    review.bytes = ks::mvr::exportArchive(snapshot, source, definitions, excluded);
    definitions.clear();
    source = std::string();
    review.rigId = rig;
    review.owner = owner;
    review.setId = setId;
    review.revision = setRevision;
    review.created = now();
    review.size = review.bytes.size();
    reply["token"] = keep(std::move(review));
    return reply;
}

std::string SetExchangeService::download(const std::string& token) {
    SetStateLock setLock(ks::sets::setStateMutex());
    ReviewLock reviewLock(reviewMutex_);
    Pending& review = pending(token);
    if (!review.payload && !review.setId.empty()) {
        const json set = load(review.setId);
        if (set.at("revision").get_ref<const std::string&>() == review.revision) {
            std::string file = std::move(review.bytes);
            reviews_.erase(token);
            return file;
        }
    }
    throw NetworkSetConflictError(kDownloadStale);
}
