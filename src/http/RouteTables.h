#pragma once
#include "web/Router.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The route groups that the HTTP server registers for handler sets built elsewhere (rig runtime, rigs,
// network sets, demo mode): method and path or pattern per row, in registration order. A handler set has
// one handler per row; a group is registered only when every handler of its set is there. Patterns are
// anchored regular expressions whose one group takes one path segment.
namespace web {
class HttpApp;
}

namespace ks::http {

struct RouteRow {
    web::HttpMethod method;
    std::string_view path;
    bool regex = false;
    // Largest body the route takes; 0: the server's default (HttpServer::kDefaultMaxBodyBytes).
    std::uint64_t maxBodyBytes = 0;
    // The path as log lines write it when the real one carries a token (web::RouteOptions::logPath).
    std::string_view logPath{};
};

// One handler per row of the group's table, in table order.
using RouteHandlerSet = std::vector<web::HttpHandler>;

enum class RouteGroup { RigRuntime, Rigs, NetworkSets, Demo };

// Registers one row's handler on the app (its path or expression, its one method, its body limit).
void registerRouteRow(web::HttpApp& app, const RouteRow& row, web::HttpHandler handler);

// The rows of a group.
const std::vector<RouteRow>& routeTable(RouteGroup group);
// "rig-runtime", "rigs", "sets", "demo" (the names the test harness takes).
std::string_view routeGroupName(RouteGroup group);

// The Set exchange routes (registered through HttpServer::setSetExchangeRegistrar, not as a group): MVR
// preview, commit, review cancel, name acknowledgement, GDTF stage, plan save, GDTF attach, export and
// download. Uploads take up to the archive reader's limit, plans a little more than the default.
inline constexpr std::uint64_t kSetUploadMaxBodyBytes = 100ull * 1024 * 1024;
inline constexpr std::uint64_t kSetPlanMaxBodyBytes = 16ull * 1024 * 1024;
const std::vector<RouteRow>& setExchangeRouteTable();
// "set-exchange" (the name the test harness takes).
inline constexpr std::string_view kSetExchangeGroupName = "set-exchange";

} // namespace ks::http
