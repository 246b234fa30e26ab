#include "http/RouteTables.h"

#include "web/HttpApp.h"

namespace ks::http {

namespace {
using M = web::HttpMethod;

const std::vector<RouteRow> kRigRuntime = {
    {M::Get, "/api/rig/runtime"},
    {M::Post, "/api/rig/runtime"},
    {M::Delete, "/api/rig/runtime"},
    {M::Post, "/api/rig/discovery"},
    {M::Get, "/api/rig/discovery/universes"},
};

const std::vector<RouteRow> kRigs = {
    {M::Get, "/api/rigs"},
    {M::Post, "/api/rigs"},
    {M::Get, "^/api/rigs/([^/]+)$", true},
    {M::Put, "^/api/rigs/([^/]+)$", true},
    {M::Delete, "^/api/rigs/([^/]+)$", true},
    {M::Get, "^/api/rigs/([^/]+)/archive$", true},
    {M::Get, "^/api/rigs/([^/]+)/cloud-sync$", true},
    {M::Post, "^/api/rigs/([^/]+)/cloud-reset-ack$", true},
};

const std::vector<RouteRow> kNetworkSets = {
    {M::Get, "/api/sets"},
    {M::Post, "/api/sets/capture"},
    {M::Get, "/api/sets/discovery"},
    {M::Get, "^/api/sets/([^/]+)$", true},
    {M::Post, "^/api/sets/([^/]+)$", true},
    {M::Delete, "^/api/sets/([^/]+)$", true},
    {M::Post, "^/api/sets/([^/]+)/snapshot$", true},
    {M::Get, "^/api/sets/([^/]+)/mvr/match$", true},
    {M::Post, "^/api/sets/([^/]+)/mvr/assignments$", true},
    {M::Post, "^/api/sets/([^/]+)/mvr/apply/review$", true},
    {M::Post, "^/api/sets/([^/]+)/mvr/apply$", true},
    {M::Post, "^/api/sets/([^/]+)/reassociate$", true},
    {M::Post, "^/api/sets/([^/]+)/compare$", true},
    {M::Post, "^/api/sets/([^/]+)/recall$", true},
    {M::Get, "^/api/sets/operations/([^/]+)$", true},
};

const std::vector<RouteRow> kSetExchange = {
    {M::Post, "/api/sets/mvr/preview", false, kSetUploadMaxBodyBytes},
    {M::Post, "/api/sets/mvr/commit"},
    {M::Delete, "^/api/sets/mvr/reviews/([^/]+)$", true, 0, "/api/sets/mvr/reviews/{token}"},
    {M::Post, "/api/sets/name-adjustments/acknowledge"},
    {M::Post, "^/api/sets/([^/]+)/members/([^/]+)/gdtf/stage$", true, kSetUploadMaxBodyBytes},
    {M::Post, "^/api/sets/([^/]+)/plans$", true, kSetPlanMaxBodyBytes},
    {M::Post, "^/api/sets/([^/]+)/members/([^/]+)/gdtf$", true, kSetUploadMaxBodyBytes},
    {M::Post, "^/api/sets/([^/]+)/mvr/export$", true},
    {M::Get, "^/api/sets/mvr/downloads/([^/]+)$", true, 0, "/api/sets/mvr/downloads/{token}"},
};

const std::vector<RouteRow> kDemo = {
    {M::Get, "/api/demo/state"},
    {M::Post, "/api/demo/start"},
    {M::Post, "/api/demo/stop"},
};
} // namespace

const std::vector<RouteRow>& routeTable(RouteGroup group) {
    switch (group) {
    case RouteGroup::RigRuntime: return kRigRuntime;
    case RouteGroup::Rigs: return kRigs;
    case RouteGroup::NetworkSets: return kNetworkSets;
    case RouteGroup::Demo: return kDemo;
    }
    return kDemo;
}

void registerRouteRow(web::HttpApp& app, const RouteRow& row, web::HttpHandler handler) {
    web::RouteOptions options;
    if (row.maxBodyBytes != 0)
        options.maxBodyBytes = row.maxBodyBytes;
    options.logPath = std::string(row.logPath);
    if (row.regex)
        app.registerRegexHandler(std::string(row.path), {row.method}, std::move(handler), options);
    else
        app.registerHandler(std::string(row.path), {row.method}, std::move(handler), options);
}

const std::vector<RouteRow>& setExchangeRouteTable() { return kSetExchange; }

std::string_view routeGroupName(RouteGroup group) {
    switch (group) {
    case RouteGroup::RigRuntime: return "rig-runtime";
    case RouteGroup::Rigs: return "rigs";
    case RouteGroup::NetworkSets: return "sets";
    case RouteGroup::Demo: return "demo";
    }
    return "";
}

} // namespace ks::http
