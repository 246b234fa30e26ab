#pragma once
#include "kaldor/KaldorEndpoint.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace ks::ws {

// The Kaldor endpoint demands that WebSocket sessions registered through "device/kaldor/request-endpoints",
// kept per session so that they are released when the session closes. Part of the device handler: it
// owns the demand table and its mutex.
//
// Locks: the mutex guards the table only. It spans the request call (so the table records exactly what
// the service accepted) and is never held while releasing or calling anything else.
class DeviceWsEndpointDemands {
public:
    struct EndpointDemand {
        std::string deviceId;
        kaldor::KaldorEndpoint endpoint{};
        kaldor::EndpointDemandPriority priority{};
        friend bool operator<(const EndpointDemand& a, const EndpointDemand& b) {
            return std::tie(a.deviceId, a.endpoint, a.priority) < std::tie(b.deviceId, b.endpoint, b.priority);
        }
    };
    using Endpoints = std::vector<kaldor::KaldorEndpoint>;
    using RequestFn = std::function<bool(const std::string&, const Endpoints&, kaldor::EndpointDemandPriority)>;
    using ReleaseFn = std::function<void(const std::string&, const Endpoints&, kaldor::EndpointDemandPriority)>;

    DeviceWsEndpointDemands(RequestFn request, ReleaseFn release)
        : request_(std::move(request)), release_(std::move(release)) {}

    // The endpoints named in a JSON array; unknown names, other cases and non-strings are skipped.
    static Endpoints parseEndpointNames(const nlohmann::json& value);
    // "normal" (absent) or "active"; anything else throws std::invalid_argument.
    static kaldor::EndpointDemandPriority parsePriority(const nlohmann::json& payload);

    // Most demands a session may hold of one device section at one priority. A client's frame may name a
    // section any number of times; beyond this the request is refused whole.
    static constexpr uint64_t kMaxDemandCount = 64;

    // The payload steps of request-/release-endpoints: "deviceId" and "endpoints" required, the priority
    // checked before the list ("No valid endpoint names provided"), then the cap. Throws
    // std::invalid_argument.
    void request(const std::string& sessionId, const nlohmann::json& payload);
    void release(const std::string& sessionId, const nlohmann::json& payload);

    // Releases every demand the session still holds, one call per key in key order (its count, at most
    // kMaxDemandCount, as that many listings of the section). Each release runs in
    // its own guard: a failing one is logged "WS session cleanup failed" and the rest are still released.
    void handleSessionClosed(const std::string& sessionId);

    // Count of a demand the session holds (0 when none).
    uint64_t count(const std::string& sessionId, const EndpointDemand& demand) const;

private:
    RequestFn request_;
    ReleaseFn release_;
    // Guards `sessionDemands_`. The service's request runs under it (a refused request holds nothing);
    // releases run after it is let go.
    mutable std::mutex mutex_;
    std::map<std::string, std::map<EndpointDemand, uint64_t>> sessionDemands_;
};

} // namespace ks::ws
