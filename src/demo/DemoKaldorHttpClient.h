#pragma once
#include <filesystem>
#include <memory>

namespace kaldor {
class IHttpClient;
}

namespace ks::demo {

class DemoRuntime;

// The demo's gateway HTTP client: no socket is opened; every request goes, inside the process, to the
// simulated device whose scene address is the request's host (`ResponderApp::handleKaldorRequest`), and
// its answer is queued as the request's completion.
//
// The router is one process-wide record: the runtime whose devices answer, and the root under which
// upload bodies are spooled (<root>/uploads/kaldor/demo-router/multipart-<n>.body, numbered across every
// client of the process and removed once the device has read it). While no router is installed every
// request completes Unreachable.
//
// Locks: the caller's own (the tick mutex) → the router mutex → the runtime's fleet lock (shared) → the
// device's locks. The router mutex serializes every routed request of the process, the device's handling
// included.

// Throws std::runtime_error "Demo KALDOR router already installed" when one is installed (which stays).
void installDemoKaldorRouter(DemoRuntime& runtime, std::filesystem::path root);
// Forgets the runtime and the root; nothing when none is installed. A request routing at that moment
// finishes first.
void clearDemoKaldorRouter();
// A new client: timeout 5000 ms, nothing pending. It keeps the gateway client contract: completions and
// progress reports run only from processPendingCallbacks, a request's progress before its completion;
// form posts are URL-encoded; only Success carries a body. A request that cannot be prepared (a file part
// that cannot be read, a spool file that cannot be written) completes GatewayError and reaches no device.
std::unique_ptr<kaldor::IHttpClient> createDemoKaldorHttpClient();

// The requester address the devices see: the server's address on the venue.
inline constexpr const char* kDemoRouterRequester = "10.42.0.1";

}  // namespace ks::demo
