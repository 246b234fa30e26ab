#pragma once
#include "web/Router.h"

#include <string>
#include <string_view>
#include <vector>

// The route groups that the HTTP server registers for handler sets built elsewhere (rig runtime, rigs,
// network sets, demo mode): method and path or pattern per row, in registration order. A handler set has
// one handler per row; a group is registered only when every handler of its set is there. Patterns are
// anchored regular expressions whose one group takes one path segment.
namespace ks::http {

struct RouteRow {
    web::HttpMethod method;
    std::string_view path;
    bool regex = false;
};

// One handler per row of the group's table, in table order.
using RouteHandlerSet = std::vector<web::HttpHandler>;

enum class RouteGroup { RigRuntime, Rigs, NetworkSets, Demo };

// The rows of a group.
const std::vector<RouteRow>& routeTable(RouteGroup group);
// "rig-runtime", "rigs", "sets", "demo" (the names the test harness takes).
std::string_view routeGroupName(RouteGroup group);

} // namespace ks::http
