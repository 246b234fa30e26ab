/*
 * Checks how the dashboard workspace is saved and read through ServerApiNX: revision numbers,
 * validation messages, the size limit and the removal of image files. The helpers build a request,
 * dashboard() for one board and body() for the envelope around it, and refusalOf() turns the
 * outcome of a save into text that a table can compare. A successful save raises the stored
 * revision by one, so the requests within a test depend on their order and on the revision they
 * send.
 */
#include "ServerApiNXTestSupport.h"

namespace {

json dashboard(const std::string& id, int widgets = 0) {
    json list = json::array();
    for (int i = 0; i < widgets; ++i) {
        // The width of 1.5 shows that layout numbers may be fractional. The order comes from the
        // integer i, and DashboardChecks has an order of 2.5 refused.
        list.push_back(json{{"id", "w" + std::to_string(i)}, {"type", "t"}, {"config", json::object()},
                            {"layout", {{"column", 0}, {"row", 0}, {"width", 1.5}, {"height", 1}}}, {"order", i}});
    }
    return json{{"id", id}, {"name", ""}, {"widgets", list}};
}

json body(std::int64_t revision, json dashboards) {
    return json{{"expectedRevision", revision}, {"workspace", {{"schemaVersion", 1}, {"dashboards", std::move(dashboards)}, {"extra", 1}}}};
}

// A conflict is a normal reply and not an exception, so it also comes back as "accepted". Where
// "accepted" is meant to prove a save, the request has to carry the current revision.
std::string refusalOf(ServerApiNX& api, const json& request) {
    try {
        api.dashboardWorkspacePut(request);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "accepted";
}

} // namespace

TEST_F(ServerApiTest, DashboardRevisionsAndConflicts) {
    EXPECT_EQ(api->dashboardWorkspaceGet(), json({{"workspace", nullptr}}));
    EXPECT_EQ(refusalOf(*api, body(7, json::array())), "Failed to save dashboard workspace");
    json reply = api->dashboardWorkspacePut(body(0, json::array({dashboard("d1")})));
    EXPECT_EQ(reply["status"], "ok");
    EXPECT_EQ(reply["workspace"]["revision"], 1);
    EXPECT_FALSE(reply["workspace"].contains("extra"));
    EXPECT_EQ(api->dashboardWorkspacePut(body(1, json::array({dashboard("d2")})))["workspace"]["revision"], 2);
    // Revision 1 is stale, since saving d2 made it 2. The conflict reply carries the stored
    // workspace with d2, not the d3 that was sent, and the stored revision stays at 2.
    reply = api->dashboardWorkspacePut(body(1, json::array({dashboard("d3")})));
    EXPECT_EQ(reply["status"], "conflict");
    EXPECT_EQ(reply["workspace"]["dashboards"][0]["id"], "d2");
    EXPECT_EQ(api->dashboardWorkspaceGet()["workspace"]["revision"], 2);
}

TEST_F(ServerApiTest, DashboardChecks) {
    json fractional = body(0, json::array());
    // The value 1.0 is whole, but the JSON library keeps it as a floating-point number, and that
    // is refused as if the member were absent.
    fractional["expectedRevision"] = 1.0;
    std::vector<json> fifty(50, dashboard("x"));
    for (int i = 0; i < 50; ++i) fifty[i]["id"] = "d" + std::to_string(i);
    std::vector<json> fiftyOne = fifty;
    fiftyOne.push_back(dashboard("d50"));
    json noHeight = dashboard("d", 1);
    noHeight["widgets"][0]["layout"].erase("height");
    json textWidth = dashboard("d", 1);
    textWidth["widgets"][0]["layout"]["width"] = "1";
    json fractionalOrder = dashboard("d", 1);
    fractionalOrder["widgets"][0]["order"] = 2.5;
    json sameWidget = dashboard("d", 2);
    sameWidget["widgets"][1]["id"] = "w0";
    // The rows run in order against one stored workspace. The three accepted saves send 0, 1 and 2
    // and leave revision 3, which the last rows send; a refusal changes nothing. Adding an
    // accepted row in the middle shifts the revisions of all rows after it.
    const std::pair<json, std::string> cases[] = {
        {fractional, "expectedRevision and workspace are required"},
        {body(-1, json::array()), "expectedRevision must not be negative"},
        {json{{"expectedRevision", 0}, {"workspace", {{"dashboards", json::array()}}}}, "workspace must contain schemaVersion 1 and a dashboards array"},
        {body(0, fifty), "accepted"},
        {body(1, fiftyOne), "dashboard workspace contains too many dashboards"},
        {body(1, json::array({dashboard("d", 100)})), "accepted"},
        {body(2, json::array({dashboard("d", 101)})), "dashboard contains too many widgets"},
        {body(2, json::array({dashboard("a"), dashboard("a")})), "dashboard ids must be unique"},
        {body(2, json::array({dashboard("a", 1), dashboard("b", 1)})), "accepted"},
        {body(3, json::array({dashboard("")})), "dashboard entries require id, name, and widgets"},
        {body(3, json::array({noHeight})), "widget layout fields must be numeric"},
        {body(3, json::array({textWidth})), "widget layout fields must be numeric"},
        {body(3, json::array({fractionalOrder})), "widget entries require id, type, config, layout, and order"},
        {body(3, json::array({sameWidget})), "widget ids must be unique within a dashboard"},
    };
    for (const auto& [request, expected] : cases) {
        EXPECT_EQ(refusalOf(*api, request), expected) << request.dump().substr(0, 200);
    }
}

TEST_F(ServerApiTest, DashboardSizeLimitIsOneMebibyteOfCompactJson) {
    json workspace = {{"schemaVersion", 1}, {"dashboards", {{{"id", "d"}, {"name", ""}, {"widgets", json::array()}, {"pad", ""}}}}};
    const std::size_t base = workspace.dump().size();
    // An 'x' needs no escaping, so each one adds exactly one byte to the dump. Filling up from the
    // size with an empty pad lands on the limit itself, which is still accepted; one more byte is
    // refused.
    workspace["dashboards"][0]["pad"] = std::string(ServerApiNX::kMaxDashboardWorkspaceBytes - base, 'x');
    ASSERT_EQ(workspace.dump().size(), ServerApiNX::kMaxDashboardWorkspaceBytes);
    EXPECT_EQ(refusalOf(*api, json{{"expectedRevision", 0}, {"workspace", workspace}}), "accepted");
    workspace["dashboards"][0]["pad"] = std::string(ServerApiNX::kMaxDashboardWorkspaceBytes - base + 1, 'x');
    EXPECT_EQ(refusalOf(*api, json{{"expectedRevision", 1}, {"workspace", workspace}}), "dashboard workspace exceeds the 1 MiB limit");
}

// Images are named in widget configurations: a save deletes what it no longer names; a conflict deletes
// nothing.
TEST_F(ServerApiTest, AWorkspaceSaveDeletesTheDashboardImagesItNoLongerNames) {
    const std::string dir = korvtest::makeSharedTempDir("korv-api-images");
    ASSERT_FALSE(dir.empty());
    api->dashboardImages = std::make_shared<const ks::core::DashboardImageStore>(dir);
    const std::string kept = "00000001-0000-4000-8000-000000000000.png";
    const std::string dropped = "00000002-0000-4000-8000-000000000000.jpg";
    for (const std::string& name : {kept, dropped}) {
        // The temporary stream is closed at the end of this statement. A stream still open could
        // write later and replace the modification time that is set next.
        std::ofstream(std::filesystem::path(dir) / name) << "image";
        std::filesystem::last_write_time(std::filesystem::path(dir) / name,
                                         std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
    }
    json board = dashboard("d1", 2);
    board["widgets"][0]["config"]["image"] = "/api/server/dashboard/images/" + kept;
    board["widgets"][1]["config"]["image"] = "/api/server/dashboard/images/" + dropped;
    ASSERT_EQ(api->dashboardWorkspacePut(body(0, json::array({board})))["status"], "ok");
    board["widgets"].erase(1);
    // Revision 7 does not match the stored 1. The board d2 names neither image, so treating this
    // request as a save would have left both files unnamed.
    EXPECT_EQ(api->dashboardWorkspacePut(body(7, json::array({dashboard("d2")})))["status"], "conflict");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir) / dropped)) << "a conflict deletes nothing";
    // Revision 1 is still current because the conflict stored nothing. The board now has its first
    // widget alone, so the kept image is named and the dropped one is not.
    ASSERT_EQ(api->dashboardWorkspacePut(body(1, json::array({board})))["status"], "ok");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir) / kept));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir) / dropped));
    korvtest::finishTempDir(dir, HasFailure(), "dashboard images");
}
