#pragma once
#include "web/detail/Core.h"

#include <string>

namespace web::detail {

// Whether a new connection from `peer` may be served: the pool (HTTP and WebSocket, forgotten entries
// pruned) has a place and the peer holds less than its share, or one connection was closed to make room
// (HttpAppOptions::maxConnections says whom, in which order). False: refuse it. Loop thread; takes the
// core's sessionsMutex only while it copies the sessions, never while it closes one.
bool makeRoom(HttpApp::Core& core, const std::string& peer);

} // namespace web::detail
