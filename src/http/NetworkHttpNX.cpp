/*
 * Answers the network routes by calling the network service and turning its results and exceptions
 * into HTTP replies. Routes that may have to wait for a lock hand a job and the response callback
 * to the server's runBlocking, and the job sends the reply; the live and enumeration routes reply
 * on the calling thread. Inside a job the result goes out as JSON through toJson, while the type
 * of a caught exception picks the error status. Requests share nothing here but the references to
 * the service and the server.
 */
#include "http/NetworkHttpNX.h"

#include "api/NetworkApiNXBase.h"
#include "foundation/NXLogging.h"
#include "http/ApiResponse.h"
#include "http/HttpServer.h"

#include "rest/model/CreateDeviceGroup.h"
#include "rest/model/DeviceGroup.h"
#include "rest/model/EditDeviceOrder.h"
#include "rest/model/FasterDiscoveryRequest.h"
#include "rest/model/MessageStatusResponse.h"
#include "rest/model/UpdateDeviceGroup.h"

#include <nlohmann/json.hpp>

namespace ks::http {

namespace {

using ks::logging::Status;

// Builds the JSON tree of a reply record. The unqualified to_json call is resolved by
// argument-dependent lookup at instantiation, so a record type works here once its own namespace
// declares a to_json overload for it.
template <typename Record>
nlohmann::json toJson(const Record& record) {
    nlohmann::json out;
    to_json(out, record);
    return out;
}

} // namespace

// Only references are kept, and the jobs below capture this: the service, the server and this
// object must all outlive any job still waiting to run.
NetworkHttpNX::NetworkHttpNX(ks::core::NetworkApiNXBase& service, HttpServer& server) : service_(service), server_(server) {}

// The group routes read and write the rig's groups in the store (an update also reads every device): on
// the store workers, so the I/O thread never waits for the store lock.
void NetworkHttpNX::networkGroupsGroupIdDelete(Request, Callback callback, std::string groupId) {
    // The job may run after this method has returned, so it takes its own copy of groupId; a
    // reference would point at a destroyed parameter.
    server_.runBlocking(BlockingKind::Store, std::move(callback), [this, groupId](std::stop_token, web::ResponseCallback reply) {
        try {
            const auto result = service_.networkGroupsGroupIdDelete(groupId);
            NXLOG_INFO().event("api.group.delete").status(Status::succeeded).kv("groupId", groupId).message("Group deleted");
            response::json(std::move(reply), 200, toJson(result));
        } catch (const ks::core::NetworkNotFoundError& e) {
            // A missing group is logged as rejected, with its id, and answered 404. Other
            // exceptions derived from std::exception are logged as failed and answered 500.
            NXLOG_WARNING().event("api.group.delete").status(Status::rejected).kv("groupId", groupId).errorMessage(e.what())
                .message("Group not found");
            response::msg(std::move(reply), 404, e.what());
        } catch (const std::exception& e) {
            NXLOG_WARNING().event("api.group.delete").status(Status::failed).errorMessage(e.what()).message("Error deleting group");
            response::msg(std::move(reply), 500, e.what());
        }
    });
}

void NetworkHttpNX::networkGroupsGroupIdPost(Request, Callback callback, std::string groupId, model::UpdateDeviceGroup body) {
    // The body is moved into the job, which then owns it. The lambda is not mutable, so the
    // service sees the record as const.
    server_.runBlocking(BlockingKind::Store, std::move(callback),
                        [this, groupId, body = std::move(body)](std::stop_token, web::ResponseCallback reply) {
        try {
            const auto result = service_.networkGroupsGroupIdPost(groupId, body);
            NXLOG_INFO().event("api.group.update").status(Status::succeeded).kv("groupId", groupId).message("Group updated");
            response::json(std::move(reply), 200, toJson(result));
        } catch (const ks::core::NetworkNotFoundError& e) {
            NXLOG_WARNING().event("api.group.update").status(Status::rejected).kv("groupId", groupId).errorMessage(e.what())
                .message("Group not found");
            response::msg(std::move(reply), 404, e.what());
        } catch (const std::invalid_argument& e) {
            // Invalid group data gives 400 and a reached limit 409, both without a log entry.
            // These handlers must stay above the std::exception one: std::invalid_argument derives
            // from it, so with the order reversed a 400 would turn into a 500.
            response::msg(std::move(reply), 400, e.what());
        } catch (const ks::core::NetworkLimitError& e) {
            response::msg(std::move(reply), 409, e.what());
        } catch (const std::exception& e) {
            NXLOG_WARNING().event("api.group.update").status(Status::failed).errorMessage(e.what()).message("Error updating group");
            response::msg(std::move(reply), 500, e.what());
        }
    });
}

void NetworkHttpNX::networkGroupsPost(Request, Callback callback, model::CreateDeviceGroup body) {
    server_.runBlocking(BlockingKind::Store, std::move(callback),
                        [this, body = std::move(body)](std::stop_token, web::ResponseCallback reply) {
        try {
            const auto group = service_.networkGroupsPost(body);
            // 201 instead of the 200 of the other group routes, because a group now exists that
            // did not before; the reply carries the record the service returned for it.
            response::json(std::move(reply), 201, toJson(group));
            NXLOG_INFO().event("api.group.create").status(Status::succeeded).message("Group created");
        } catch (const ks::core::NetworkNotFoundError& e) {
            // "No active Rig to create a group in": answered like the other group routes' missing targets.
            NXLOG_WARNING().event("api.group.create").status(Status::rejected).errorMessage(e.what()).message("Group not created");
            response::msg(std::move(reply), 404, e.what());
        } catch (const std::invalid_argument& e) {
            response::msg(std::move(reply), 400, e.what());
        } catch (const ks::core::NetworkLimitError& e) {
            response::msg(std::move(reply), 409, e.what());
        } catch (const std::exception& e) {
            NXLOG_WARNING().event("api.group.create").status(Status::failed).errorMessage(e.what()).message("Error creating group");
            response::msg(std::move(reply), 500, e.what());
        }
    });
}

void NetworkHttpNX::networkLiveGet(Request request, Callback callback) {
    NXLOG_INFO().kv("peer", request->peerAddress()).message("HTTP GET /api/network/live (WebSocket required)");
    // Needs neither the service nor a worker, so it is answered at once. 426 is HTTP's "Upgrade
    // Required": the client has to come back with a WebSocket handshake.
    response::msg(std::move(callback), 426, "network/live is available over WebSocket only");
}

void NetworkHttpNX::networkKaldorEnumsGet(Request, Callback callback) {
    try {
        // Starts as an empty object because a default json value is null: with no enumerations the
        // client still receives {}.
        nlohmann::json body = nlohmann::json::object();
        for (auto& [name, value] : service_.networkKaldorEnumsGet())
            body[name] = std::move(value);
        response::json(std::move(callback), 200, body);
    } catch (const std::exception& e) {
        NXLOG_WARNING().errorMessage(e.what()).message("Error building Kaldor enum dictionaries response");
        response::msg(std::move(callback), 500, e.what());
    } catch (...) {
        // Reached for a thrown value that does not derive from std::exception. It has no what() to
        // quote, so the log and the reply use a fixed text.
        NXLOG_WARNING().message("Unknown error building Kaldor enum dictionaries response");
        response::msg(std::move(callback), 500, "Unknown error building Kaldor enum dictionaries response.");
    }
}

void NetworkHttpNX::networkRediscoverPost(Request, Callback callback, model::FasterDiscoveryRequest body) {
    // Holds its own copy of the body, since the job below copies this lambda and runs it when the
    // parameters of this call may be gone.
    auto run = [this, body](web::ResponseCallback&& reply) {
        try {
            response::json(std::move(reply), 200, toJson(service_.networkRediscoverPost(body)));
        } catch (const std::exception& e) {
            NXLOG_WARNING().event("api.network.rediscover").status(Status::failed).errorMessage(e.what())
                .message("Error during faster discovery");
            response::msg(std::move(reply), 500, e.what());
        }
    };
    // Clearing the detected devices rewrites the rig's records; a rediscovery that keeps them still takes the
    // tick lock, which a refresh pass may hold: off the event loop either way.
    server_.runBlocking(BlockingKind::Other, std::move(callback),
                        [run](std::stop_token, web::ResponseCallback reply) { run(std::move(reply)); });
}

void NetworkHttpNX::networkReorderDevices(Request, Callback callback, model::EditDeviceOrder body) {
    // Waits for the network-operation mutex (a refresh pass holds it while it waits for the tick lock), then
    // saves the rig's whole state: off the event loop, with the other long rig operations.
    server_.runBlocking(BlockingKind::Other, std::move(callback),
                        [this, body = std::move(body)](std::stop_token, web::ResponseCallback reply) {
        try {
            // The service's result record is the whole reply. Unlike the group routes, no
            // exception type is singled out: a std::exception of any kind ends as 500.
            response::json(std::move(reply), 200, toJson(service_.networkReorderDevices(body)));
        } catch (const std::exception& e) {
            NXLOG_WARNING().event("api.device.chain_reorder").status(Status::failed).errorMessage(e.what())
                .message("Error reordering devices");
            response::msg(std::move(reply), 500, e.what());
        }
    });
}

void NetworkHttpNX::networkStopDiscoveryPost(Request, Callback callback) {
    // Takes the tick lock, which a refresh pass may hold: off the event loop.
    server_.runBlocking(BlockingKind::Other, std::move(callback), [this](std::stop_token, web::ResponseCallback reply) {
        try {
            response::json(std::move(reply), 200, toJson(service_.networkStopDiscoveryPost()));
        } catch (const std::exception& e) {
            NXLOG_WARNING().message(std::string("Error stopping network discovery: ") + e.what());
            response::msg(std::move(reply), 500, e.what());
        }
    });
}

} // namespace ks::http
