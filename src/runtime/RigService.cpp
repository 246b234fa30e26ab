/*
 * Checks requests to read and change saved rigs and passes them to the repository, turning
 * refusals and store failures into RigApiError with a code, a text and an HTTP status. Create and
 * update first ask whether the runtime is idle, then parse the body into a normalised Input, and
 * answer with the rig as stored. Delete just protects the open rig. The runtime is reached through
 * two callbacks given at construction, so this code does not depend on the runtime service.
 */
#include "runtime/RigService.h"

#include <set>

#include <nlohmann/json.hpp>

#include "db/RigRepository.h"
#include "foundation/BoundedJson.h"
#include "foundation/NXLogging.h"
#include "foundation/StoredName.h"

namespace {

constexpr std::int64_t kMaxUniverseId = 63999;

// "  Main hall\t" becomes "Main hall"; text of blanks alone becomes empty, which parse() then
// refuses.
std::string trim(const std::string& text) {
    static constexpr const char* kBlanks = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

RigApiError nameConflict() { return RigApiError("rig_name_conflict", "A Rig with this name already exists", 409); }

// The client gets the fixed answer; the store's own text (a full disk, a read-only file) goes to the log.
RigApiError storeFailure(const char* logMessage, const char* errorText) {
    NXLOG_ERROR().errorMessage(errorText).message(logMessage);
    return RigApiError("rig_request_failed", "Rig request failed", 500);
}

}  // namespace

RigService::RigService(IRigRepository& rigs, std::function<bool()> isRuntimeIdle,
                       std::function<std::string()> currentActiveRigId)
    : rigs_(rigs), isRuntimeIdle_(std::move(isRuntimeIdle)), currentActiveRigId_(std::move(currentActiveRigId)) {}

nlohmann::json RigService::list() const { return rigs_.list(); }

std::string RigService::listText() const { return rigs_.listText(); }

nlohmann::json RigService::get(const std::string& id) const {
    auto rig = rigs_.load(id);
    if (!rig) throw RigApiError("rig_not_found", "Rig not found", 404);
    // Moves the document out of the optional; returning *rig would copy it.
    return std::move(*rig);
}

RigService::Input RigService::parse(const nlohmann::json& body) const {
    // Members other than these three are ignored, not refused.
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string() || !body.contains("scopeMode") ||
        !body["scopeMode"].is_string() || !body.contains("selectedUniverses") || !body["selectedUniverses"].is_array()) {
        throw RigApiError("invalid_rig", "name, scopeMode, and selectedUniverses are required", 400);
    }
    Input input;
    // Trimmed before the checks below, so they judge the name as it will be stored.
    input.name = trim(body["name"].get<std::string>());
    input.scopeMode = body["scopeMode"].get<std::string>();
    if (input.name.empty()) throw RigApiError("invalid_rig", "Rig name must not be empty", 400);
    if (const auto refusal = ks::storedNameRefusal(input.name, "Rig name"))
        throw RigApiError("invalid_rig", *refusal, 400);

    // The set sorts and removes duplicates: [5, 1, 5] is stored as 1, 5.
    std::set<std::int32_t> universes;
    for (const auto& element : body["selectedUniverses"]) {
        if (!element.is_number_integer()) throw RigApiError("invalid_universe", "Universe IDs must be integers", 400);
        // Whole and in range before narrowing: 4294967297 must not read as 1.
        const auto universe = ks::json::wholeNumberIn(element, 0, kMaxUniverseId);
        if (!universe) throw RigApiError("invalid_universe", "Universe ID must be between 0 and 63999", 400);
        universes.insert(static_cast<std::int32_t>(*universe));
    }
    input.selectedUniverses.assign(universes.begin(), universes.end());
    validateScope(input);
    return input;
}

void RigService::validateScope(const Input& input) const {
    // A list sent along with "all" is refused, not silently dropped, so a stored rig cannot
    // contradict itself.
    if (input.scopeMode == "all") {
        if (!input.selectedUniverses.empty()) {
            throw RigApiError("invalid_rig", "All-universe Rigs must have an empty selection", 400);
        }
    } else if (input.scopeMode == "selected") {
        if (input.selectedUniverses.empty()) throw RigApiError("invalid_rig", "Select at least one universe", 400);
    } else {
        throw RigApiError("invalid_rig", "scopeMode must be all or selected", 400);
    }
}

nlohmann::json RigService::create(const nlohmann::json& body) const {
    // Asked before the body is parsed: while the runtime runs, even a malformed body gets 409.
    if (!isRuntimeIdle_()) throw RigApiError("runtime_busy", "Stop the runtime before creating a Rig", 409);
    const Input input = parse(body);
    std::optional<nlohmann::json> rig;
    try {
        rig = rigs_.create(input.name, input.scopeMode, input.selectedUniverses);
    } catch (const RigRepositoryNameConflictError&) {
        throw nameConflict();
    } catch (const RigRepositoryError& e) {
        throw storeFailure("Rig create request failed", e.what());
    }
    if (!rig) throw storeFailure("Rig create request failed", "the new rig could not be read back");
    return std::move(*rig);
}

nlohmann::json RigService::update(const std::string& id, const nlohmann::json& body) const {
    // The get() that follows is called for its 404 alone, so an unknown rig is reported before any
    // fault in the body.
    if (!isRuntimeIdle_()) throw RigApiError("runtime_busy", "Stop the runtime before editing a Rig", 409);
    get(id);
    const Input input = parse(body);
    bool changed;
    try {
        changed = rigs_.update(id, input.name, input.scopeMode, input.selectedUniverses);
    } catch (const RigRepositoryNameConflictError&) {
        throw nameConflict();
    } catch (const RigRepositoryError& e) {
        throw storeFailure("Rig update request failed", e.what());
    }
    // The rig existed a moment ago, but another request may have deleted it since.
    if (!changed) throw RigApiError("rig_not_found", "Rig not found", 404);
    return get(id);
}

void RigService::remove(const std::string& id) const {
    // Other rigs may be deleted while the runtime runs. An empty ID skips this test, since it
    // would match the empty answer given when no rig is open.
    if (!id.empty() && currentActiveRigId_() == id) throw RigApiError("runtime_busy", "The active Rig cannot be deleted", 409);
    // Comes after the refusal above, so a refused delete does not trigger it. The callback is
    // optional, and calling an empty std::function would throw.
    if (beforeRemove_) beforeRemove_();
    bool removed;
    try {
        removed = rigs_.remove(id);
    } catch (const RigRepositoryError& e) {
        throw storeFailure("Rig delete request failed", e.what());
    }
    if (!removed) throw RigApiError("rig_not_found", "Rig not found", 404);
}
