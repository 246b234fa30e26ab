#pragma once
#include "web/detail/Core.h"

#include <string>

namespace web::detail {

// Whether a new connection from `peer` may be served: the pool (HTTP and WebSocket, forgotten entries
// pruned) has a place and the peer holds less than its share, or one connection was closed to make room
// (HttpAppOptions::maxConnections says whom, in which order). Loop thread; takes the
// core's sessionsMutex only while it copies the sessions, never while it closes one.
// Made: there is room (or was made); NotYet: none can be closed now, but a connection whose body or reply
// is still in its first slice (not judged yet) may become one; None: refuse it.
enum class Room { Made, NotYet, None };
Room makeRoom(HttpApp::Core& core, const std::string& peer);

// Over HttpAppOptions::maxReplyBytesInFlight: closes one connection whose held reply reaches its client
// below its part of the minimum rate (HttpSession::slowReplySince), of the peer holding the most reply
// bytes first, the longest below first. False: none is there. Loop thread, like makeRoom.
bool makeReplyRoom(HttpApp::Core& core);

} // namespace web::detail
