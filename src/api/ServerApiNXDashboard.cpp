// The server service's dashboard workspace.
#include "api/ServerApiNXInternal.h"

namespace {

// Get, a saved put and a conflict all answer with this one shape. "dashboards" is the stored array
// itself, without the other members a client may have sent beside it.
json dashboardWorkspaceToJson(const DashboardWorkspaceRecord& record) {
    return json{{"schemaVersion", record.schemaVersion}, {"revision", record.revision}, {"dashboards", record.document}};
}

// Looks the key up with find, because operator[] on a const json object must not be used with a
// missing key. An absent member and one of another type both give false.
bool isNumber(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number();
}

// The text counterpart of isNumber. Callers test it first in an || chain, so the string access
// that follows it never meets a missing or non-string member.
bool isText(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string();
}

} // namespace

// ----------------------------------------------------------------------------------------------------
// Dashboard workspace

json ServerApiNX::dashboardWorkspaceGet() const {
    // Missing storage is a runtime_error, a failure of the server, while invalid_argument is kept
    // for what the client sent.
    if (dashboardWorkspaces_ == nullptr) throw std::runtime_error("Dashboard workspace storage is unavailable");
    std::optional<DashboardWorkspaceRecord> record;
    // A false return means that reading failed. A load that succeeds and leaves the record empty
    // means nothing is stored yet, which is answered as "workspace": null and not as an error.
    if (!dashboardWorkspaces_->load("site", record)) throw std::runtime_error("Failed to load dashboard workspace");
    return json{{"workspace", record ? dashboardWorkspaceToJson(*record) : json(nullptr)}};
}

// Checks the whole body before the single save at the end, so a refused workspace changes nothing
// in storage.
json ServerApiNX::dashboardWorkspacePut(const json& body) {
    if (dashboardWorkspaces_ == nullptr) throw std::runtime_error("Dashboard workspace storage is unavailable");
    // The full 64-bit range is let through so that -1 reaches the check for negatives below and
    // gets its own message instead of being reported as missing.
    const auto revision = body.is_object() && body.contains("expectedRevision")
                              ? ks::json::wholeNumberIn(body["expectedRevision"], INT64_MIN, INT64_MAX)
                              : std::nullopt;
    if (!revision || !body.contains("workspace")) throw std::invalid_argument("expectedRevision and workspace are required");
    const std::int64_t expectedRevision = *revision;
    if (expectedRevision < 0) throw std::invalid_argument("expectedRevision must not be negative");
    const json& workspace = body["workspace"];
    // Zero stands for a version that is absent or not a whole number. Only 1 is accepted below, so
    // all these cases end in the same refusal.
    std::int64_t schemaVersion = 0;
    if (workspace.is_object()) {
        if (auto it = workspace.find("schemaVersion"); it != workspace.end())
            schemaVersion = ks::json::wholeNumberIn(*it, INT64_MIN, INT64_MAX).value_or(0);
    }
    if (!workspace.is_object() || schemaVersion != 1 || !workspace.contains("dashboards") || !workspace["dashboards"].is_array()) {
        throw std::invalid_argument("workspace must contain schemaVersion 1 and a dashboards array");
    }
    // Measures the compact serialization of the workspace, so whitespace in the request does not
    // count towards the limit.
    if (workspace.dump().size() > kMaxDashboardWorkspaceBytes) throw std::invalid_argument("dashboard workspace exceeds the 1 MiB limit");
    const json& dashboards = workspace["dashboards"];
    if (dashboards.size() > kMaxDashboards) throw std::invalid_argument("dashboard workspace contains too many dashboards");
    // Dashboard ids are unique across the workspace, but widgetIds starts empty for each
    // dashboard: two dashboards may both hold a widget "w1", one dashboard may not hold it twice.
    std::set<std::string> dashboardIds;
    for (const json& dashboard : dashboards) {
        // The order matters: isText must pass before get_ref, which throws a json type error on a
        // value that is not a string.
        if (!dashboard.is_object() || !isText(dashboard, "id") || dashboard["id"].get_ref<const std::string&>().empty() ||
            !isText(dashboard, "name") || !dashboard.contains("widgets") || !dashboard["widgets"].is_array()) {
            throw std::invalid_argument("dashboard entries require id, name, and widgets");
        }
        if (!dashboardIds.insert(dashboard["id"].get<std::string>()).second) throw std::invalid_argument("dashboard ids must be unique");
        const json& widgets = dashboard["widgets"];
        if (widgets.size() > kMaxWidgetsPerDashboard) throw std::invalid_argument("dashboard contains too many widgets");
        std::set<std::string> widgetIds;
        for (const json& widget : widgets) {
            // "order" has to be a JSON integer, so 2 is accepted and 2.0 is refused.
            if (!widget.is_object() || !isText(widget, "id") || !isText(widget, "type") || !widget.contains("config") ||
                !widget["config"].is_object() || !widget.contains("layout") || !widget["layout"].is_object() ||
                !widget.contains("order") || !widget["order"].is_number_integer()) {
                throw std::invalid_argument("widget entries require id, type, config, layout, and order");
            }
            if (!widgetIds.insert(widget["id"].get<std::string>()).second) {
                throw std::invalid_argument("widget ids must be unique within a dashboard");
            }
            const json& layout = widget["layout"];
            // Only the type is checked here, so a fraction such as 1.5 passes, unlike for "order".
            if (!isNumber(layout, "column") || !isNumber(layout, "row") || !isNumber(layout, "width") || !isNumber(layout, "height")) {
                throw std::invalid_argument("widget layout fields must be numeric");
            }
        }
    }
    // The cast cannot lose anything, since schemaVersion is 1 by now.
    DashboardWorkspaceSaveResult result =
        dashboardWorkspaces_->save("site", expectedRevision, static_cast<std::int32_t>(schemaVersion), dashboards);
    // A conflict must bring a record too, because the reply shows it. A result without one is
    // therefore treated as a failed save.
    if (result.status == DashboardWorkspaceSaveStatus::Failed || !result.record) {
        throw std::runtime_error("Failed to save dashboard workspace");
    }
    json stored = dashboardWorkspaceToJson(*result.record);
    // On a conflict this put stored nothing, so no image can have lost its last mention through
    // it.
    if (result.status == DashboardWorkspaceSaveStatus::Saved && dashboardImages) {
        // The workspace is saved whatever becomes of its images.
        try {
            // An injected clock takes precedence over the system time.
            const NXSystemTimeInterface& source = clock ? *clock : NXSystemTimeInterface::current();
            dashboardImages->collectUnnamed(stored.dump(), std::chrono::sys_time<std::chrono::microseconds>(source.getCurrentTime()));
        } catch (const std::exception& error) {
            NXLOG_WARNING().errorMessage(error.what()).message("Dashboard images were not cleaned up");
        }
    }
    // A conflict is a normal reply and not an exception, with the record that save handed back.
    // The move comes last because the image cleanup still reads stored.
    return json{{"status", result.status == DashboardWorkspaceSaveStatus::Saved ? "ok" : "conflict"},
                {"workspace", std::move(stored)}};
}
