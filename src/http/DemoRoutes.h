#pragma once
#include "http/RouteTables.h"

#include <memory>

namespace ks {
class IDemoLifecycleService;
}

namespace ks::http {

class HttpServer;

// The handlers of the demo group, one per row of routeTable(RouteGroup::Demo):
//   GET  /api/demo/state  the service's state, on the I/O thread;
//   POST /api/demo/start  {"takeOver": true} hands a running demo to this client (anything else: no);
//   POST /api/demo/stop   {"reason": "ended-elsewhere"} is the one reason recorded (anything else: none).
// Start and stop take seconds and run on the server's "demo" workers (two at once, so a stop overtakes a
// running start; full: 503 "server_busy"). Every reply is the state document or {"code", "message"}:
// 503 "demo_unsupported", 409 "demo_transition_in_progress", 500 "demo_start_failed" (logged "Demo
// startup request failed"), 500 "demo_request_failed" (logged "Demo lifecycle request failed").
// No user is checked: the server's Host and Origin checks keep other sites from starting the program.
// Each handler shares the service, so a request in flight keeps it alive. The server must outlive them.
RouteHandlerSet makeDemoRouteHandlers(HttpServer& server, std::shared_ptr<IDemoLifecycleService> service);

} // namespace ks::http
