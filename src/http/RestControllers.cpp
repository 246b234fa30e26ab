/*
 * Connects the REST paths to virtual handler methods for devices, the network and the server. For
 * each of the three classes, routes() lists method and path, and initPathRouting binds every row
 * by its index to a lambda that extracts path parameters, binds the body where there is one and
 * calls the handler. A body that cannot be bound is answered 400 before the handler is reached, in
 * the form its route group uses. The handlers defined here answer 501, so a derived class
 * overrides those it supports. The lambdas share ownership of the controller instance with the
 * app.
 */
#include "http/RestControllers.h"

#include "http/ApiResponse.h"
#include "http/RestBindings.h"
#include "web/HttpApp.h"

#include "rest/model/ArtNetPortUpdate.h"
#include "rest/model/CreateDeviceGroup.h"
#include "rest/model/DeviceDeviceIdIpConfigPost_request.h"
#include "rest/model/EditDeviceOrder.h"
#include "rest/model/FasterDiscoveryRequest.h"
#include "rest/model/FirmwareUpdateBatchStartRequest.h"
#include "rest/model/NetworkInterfaceSetEnabledRequest.h"
#include "rest/model/OfflineAccountRegistration.h"
#include "rest/model/OfflineLoginRequest.h"
#include "rest/model/OfflineResumeRequest.h"
#include "rest/model/SessionUserUpdate.h"
#include "rest/model/UpdateDeviceGroup.h"
#include "rest/model/UpdateDeviceNameRequest.h"
#include "rest/model/UpdateDmxPersonalityRequest.h"
#include "rest/model/UpdateDmxStartAddressRequest.h"
#include "rest/model/UpdateKaldorProperty.h"

namespace ks::http {

namespace {

using M = web::HttpMethod;

// The common answer of the base class handlers: an empty 501 (Not Implemented). Moving the
// callback into a local makes this function its owner, so whatever the callback holds is released
// on return.
void notImplemented(web::ResponseCallback&& callback) {
    auto cb = std::move(callback);
    cb(web::HttpResponse::newResponse(501));
}

// Binds row `row` of `table` on `app` to `invoke(instance, request, callback)`.
template <typename Api, typename Invoke>
void bindRoute(web::HttpApp& app, const std::vector<ControllerRoute>& table, std::size_t row,
          const std::shared_ptr<Api>& instance, Invoke invoke) {
    // at() checks the index, so a row number beyond the table throws std::out_of_range during
    // binding instead of reading past the end. A wrong number inside the table is not noticed: the
    // lambda would then serve another row's path.
    const auto& route = table.at(row);
    // Method and path come from the row; the lambda decides what is called. Capturing the
    // shared_ptr by value keeps the controller alive for as long as the app holds the handler, so
    // the caller of initPathRouting need not keep its own pointer.
    app.registerHandler(std::string(route.path), {route.method},
                        [instance, invoke](const web::HttpRequestPtr& request, web::ResponseCallback&& callback) {
                            invoke(*instance, request, std::move(callback));
                        });
}

// The name has to be spelled exactly like the placeholder between braces in the route's path, for
// example "deviceId" for "/api/device/{deviceId}". The result is a string of its own, which the
// handler can take over.
std::string param(const web::HttpRequestPtr& request, std::string_view name) {
    return request->pathParameter(name);
}

// How a route group answers a body it cannot bind: as a command record (device routes), as {code, message}
// (sign-in routes) or as {message, status}.
enum class Refusal { Command, Auth, Message };

// Sends status 400 in each form; only the shape of the body differs, so that a client of a route
// group finds the error where that group's other errors are. A new form needs its own case:
// leaving the switch without a match would drop the callback unanswered.
void refuseBody(web::ResponseCallback&& callback, Refusal form, const std::string& text) {
    switch (form) {
    case Refusal::Command:
        response::commandError(std::move(callback), 400, text);
        return;
    case Refusal::Auth:
        // Two braced pairs that each start with a string make nlohmann::json build an object, not
        // an array: {"code": "invalid_request", "message": text}.
        response::json(std::move(callback), 400, nlohmann::json{{"code", "invalid_request"}, {"message", text}});
        return;
    case Refusal::Message:
        response::msg(std::move(callback), 400, text);
        return;
    }
}

// Calls `then(callback, record)` with the bound body, or answers 400 with why it cannot be bound.
template <typename Record, typename Then>
void withBody(const web::HttpRequestPtr& request, web::ResponseCallback&& callback, Refusal form, Then then) {
    // An empty body is not a refusal: bindBody then yields a default record, and the handler has
    // to cope with members the client never sent.
    auto bound = detail::bindBody<Record>(*request);
    if (!bound) {
        // The callback is handed on exactly once on either path. The return is needed because the
        // lines below would use a moved-from callback and an absent record.
        refuseBody(std::move(callback), form, bound.error());
        return;
    }
    // Called before withBody returns, never stored. That is why the callers' lambdas can capture
    // the controller and the request by reference.
    then(std::move(callback), std::move(*bound));
}

} // namespace

// ---- device -------------------------------------------------------------------------------------------

void DeviceApi::deviceDeviceIdActivityLogsGet(Request, Callback callback, std::string) { notImplemented(std::move(callback)); }
// Parameters are unnamed in these defaults because nothing is read from them. By the time a
// default runs through the routes the body has already been bound, so a malformed body gets 400
// even where the handler itself would answer 501.
void DeviceApi::deviceDeviceIdArtnetPortPost(Request, Callback callback, std::string, model::ArtNetPortUpdate) {
    notImplemented(std::move(callback));
}
void DeviceApi::deviceDeviceIdCuesGet(Request, Callback callback, std::string) { notImplemented(std::move(callback)); }
void DeviceApi::deviceDeviceIdDetailsGet(Request, Callback callback, std::string) { notImplemented(std::move(callback)); }
void DeviceApi::deviceDeviceIdDeviceNamePost(Request, Callback callback, std::string, model::UpdateDeviceNameRequest) {
    notImplemented(std::move(callback));
}
void DeviceApi::deviceDeviceIdDmxPersonalityPost(Request, Callback callback, std::string,
                                                 model::UpdateDmxPersonalityRequest) {
    notImplemented(std::move(callback));
}
void DeviceApi::deviceDeviceIdDmxStartAddressPost(Request, Callback callback, std::string,
                                                  model::UpdateDmxStartAddressRequest) {
    notImplemented(std::move(callback));
}
void DeviceApi::deviceDeviceIdFactoryResetPost(Request, Callback callback, std::string) { notImplemented(std::move(callback)); }
void DeviceApi::deviceDeviceIdFirmwareUpdatePost(Request, Callback callback, std::string) {
    notImplemented(std::move(callback));
}
void DeviceApi::deviceDeviceIdGet(Request, Callback callback, std::string) { notImplemented(std::move(callback)); }
// The two strings are the device id and the status segment of the path, in that order. Both have
// the same type, so swapping them would compile without complaint.
void DeviceApi::deviceDeviceIdIdentifyStatusPost(Request, Callback callback, std::string, std::string) {
    notImplemented(std::move(callback));
}
void DeviceApi::deviceDeviceIdIpConfigPost(Request, Callback callback, std::string,
                                           model::DeviceDeviceIdIpConfigPost_request) {
    notImplemented(std::move(callback));
}
void DeviceApi::deviceDeviceIdKaldorPost(Request, Callback callback, std::string, model::UpdateKaldorProperty) {
    notImplemented(std::move(callback));
}
void DeviceApi::deviceDeviceIdRebootPost(Request, Callback callback, std::string) { notImplemented(std::move(callback)); }

// The table is built once, on the first call, and lives until the program ends; initialisation of
// a local static is thread-safe in C++. Callers can therefore keep the returned reference. The
// position of a row is its identity for initPathRouting, so new rows are best added at the end, or
// the indices there renumbered with them.
const std::vector<ControllerRoute>& DeviceApi::routes() {
    static const std::vector<ControllerRoute> table = {
        {M::Get, "/api/device/{deviceId}/activity-logs", "DeviceApi::deviceDeviceIdActivityLogsGet"},
        {M::Post, "/api/device/{deviceId}/artnet-port", "DeviceApi::deviceDeviceIdArtnetPortPost"},
        {M::Get, "/api/device/{deviceId}/cues", "DeviceApi::deviceDeviceIdCuesGet"},
        {M::Get, "/api/device/{deviceId}/details", "DeviceApi::deviceDeviceIdDetailsGet"},
        {M::Post, "/api/device/{deviceId}/device-name", "DeviceApi::deviceDeviceIdDeviceNamePost"},
        {M::Post, "/api/device/{deviceId}/dmx-personality", "DeviceApi::deviceDeviceIdDmxPersonalityPost"},
        {M::Post, "/api/device/{deviceId}/dmx-start-address", "DeviceApi::deviceDeviceIdDmxStartAddressPost"},
        {M::Post, "/api/device/{deviceId}/factoryReset", "DeviceApi::deviceDeviceIdFactoryResetPost"},
        {M::Post, "/api/device/{deviceId}/firmware-update", "DeviceApi::deviceDeviceIdFirmwareUpdatePost"},
        {M::Get, "/api/device/{deviceId}", "DeviceApi::deviceDeviceIdGet"},
        {M::Post, "/api/device/{deviceId}/identify/{status}", "DeviceApi::deviceDeviceIdIdentifyStatusPost"},
        {M::Post, "/api/device/{deviceId}/ip-config", "DeviceApi::deviceDeviceIdIpConfigPost"},
        {M::Post, "/api/device/{deviceId}/kaldor", "DeviceApi::deviceDeviceIdKaldorPost"},
        {M::Post, "/api/device/{deviceId}/reboot", "DeviceApi::deviceDeviceIdRebootPost"},
    };
    return table;
}

// Binds rows 0 to 13 of the table above. The index and the handler in each line have to agree with
// that row, as nothing compares them with the handler name stored in the table. Calls go through a
// DeviceApi reference to virtual methods, so an override in the derived class receives the
// request.
void DeviceApi::initPathRouting(web::HttpApp& app, std::shared_ptr<DeviceApi> api) {
    const auto& t = routes();
    using R = const web::HttpRequestPtr&;
    using C = web::ResponseCallback&&;
    bindRoute(app, t, 0, api, [](DeviceApi& a, R r, C c) { a.deviceDeviceIdActivityLogsGet(r, std::move(c), param(r, "deviceId")); });
    // Pattern of the routes with a body: the record type is named explicitly, because withBody
    // cannot deduce it from its arguments, and the inner lambda receives the callback back as cb.
    // It must use cb, not c, which has been handed over. Device routes refuse in the Command form.
    bindRoute(app, t, 1, api, [](DeviceApi& a, R r, C c) {
        withBody<model::ArtNetPortUpdate>(r, std::move(c), Refusal::Command, [&](C cb, auto body) {
            a.deviceDeviceIdArtnetPortPost(r, std::move(cb), param(r, "deviceId"), std::move(body));
        });
    });
    bindRoute(app, t, 2, api, [](DeviceApi& a, R r, C c) { a.deviceDeviceIdCuesGet(r, std::move(c), param(r, "deviceId")); });
    bindRoute(app, t, 3, api, [](DeviceApi& a, R r, C c) { a.deviceDeviceIdDetailsGet(r, std::move(c), param(r, "deviceId")); });
    bindRoute(app, t, 4, api, [](DeviceApi& a, R r, C c) {
        withBody<model::UpdateDeviceNameRequest>(r, std::move(c), Refusal::Command, [&](C cb, auto body) {
            a.deviceDeviceIdDeviceNamePost(r, std::move(cb), param(r, "deviceId"), std::move(body));
        });
    });
    bindRoute(app, t, 5, api, [](DeviceApi& a, R r, C c) {
        withBody<model::UpdateDmxPersonalityRequest>(r, std::move(c), Refusal::Command, [&](C cb, auto body) {
            a.deviceDeviceIdDmxPersonalityPost(r, std::move(cb), param(r, "deviceId"), std::move(body));
        });
    });
    bindRoute(app, t, 6, api, [](DeviceApi& a, R r, C c) {
        withBody<model::UpdateDmxStartAddressRequest>(r, std::move(c), Refusal::Command, [&](C cb, auto body) {
            a.deviceDeviceIdDmxStartAddressPost(r, std::move(cb), param(r, "deviceId"), std::move(body));
        });
    });
    bindRoute(app, t, 7, api, [](DeviceApi& a, R r, C c) { a.deviceDeviceIdFactoryResetPost(r, std::move(c), param(r, "deviceId")); });
    bindRoute(app, t, 8, api, [](DeviceApi& a, R r, C c) { a.deviceDeviceIdFirmwareUpdatePost(r, std::move(c), param(r, "deviceId")); });
    bindRoute(app, t, 9, api, [](DeviceApi& a, R r, C c) { a.deviceDeviceIdGet(r, std::move(c), param(r, "deviceId")); });
    // The status is passed on as the raw path text; which values are acceptable is left to the
    // handler.
    bindRoute(app, t, 10, api, [](DeviceApi& a, R r, C c) {
        a.deviceDeviceIdIdentifyStatusPost(r, std::move(c), param(r, "deviceId"), param(r, "status"));
    });
    // The device id is read only after the body has been bound, so a request with an unreadable
    // body is refused without the handler seeing either of them.
    bindRoute(app, t, 11, api, [](DeviceApi& a, R r, C c) {
        withBody<model::DeviceDeviceIdIpConfigPost_request>(r, std::move(c), Refusal::Command, [&](C cb, auto body) {
            a.deviceDeviceIdIpConfigPost(r, std::move(cb), param(r, "deviceId"), std::move(body));
        });
    });
    bindRoute(app, t, 12, api, [](DeviceApi& a, R r, C c) {
        withBody<model::UpdateKaldorProperty>(r, std::move(c), Refusal::Command, [&](C cb, auto body) {
            a.deviceDeviceIdKaldorPost(r, std::move(cb), param(r, "deviceId"), std::move(body));
        });
    });
    bindRoute(app, t, 13, api, [](DeviceApi& a, R r, C c) { a.deviceDeviceIdRebootPost(r, std::move(c), param(r, "deviceId")); });
}

// ---- network ------------------------------------------------------------------------------------------

void NetworkApi::networkGroupsGroupIdDelete(Request, Callback callback, std::string) { notImplemented(std::move(callback)); }
// Shares its path with the delete route; the HTTP method alone tells the two apart.
void NetworkApi::networkGroupsGroupIdPost(Request, Callback callback, std::string, model::UpdateDeviceGroup) {
    notImplemented(std::move(callback));
}
void NetworkApi::networkGroupsPost(Request, Callback callback, model::CreateDeviceGroup) { notImplemented(std::move(callback)); }
void NetworkApi::networkLiveGet(Request, Callback callback) { notImplemented(std::move(callback)); }
void NetworkApi::networkKaldorEnumsGet(Request, Callback callback) { notImplemented(std::move(callback)); }
void NetworkApi::networkRediscoverPost(Request, Callback callback, model::FasterDiscoveryRequest) {
    notImplemented(std::move(callback));
}
void NetworkApi::networkReorderDevices(Request, Callback callback, model::EditDeviceOrder) { notImplemented(std::move(callback)); }
void NetworkApi::networkStopDiscoveryPost(Request, Callback callback) { notImplemented(std::move(callback)); }

// Same rule as for the device table: built on first use, and addressed by row number. Rows 0 and 1
// have equal paths and differ only in their method, so exchanging them would send deletions to the
// update handler.
const std::vector<ControllerRoute>& NetworkApi::routes() {
    static const std::vector<ControllerRoute> table = {
        {M::Delete, "/api/network/groups/{groupId}", "NetworkApi::networkGroupsGroupIdDelete"},
        {M::Post, "/api/network/groups/{groupId}", "NetworkApi::networkGroupsGroupIdPost"},
        {M::Post, "/api/network/groups", "NetworkApi::networkGroupsPost"},
        {M::Get, "/api/network/live", "NetworkApi::networkLiveGet"},
        {M::Get, "/api/network/kaldor-enums", "NetworkApi::networkKaldorEnumsGet"},
        {M::Post, "/api/network/rediscover", "NetworkApi::networkRediscoverPost"},
        {M::Post, "/api/network/reorder", "NetworkApi::networkReorderDevices"},
        {M::Post, "/api/network/stop-discovery", "NetworkApi::networkStopDiscoveryPost"},
    };
    return table;
}

// Binds rows 0 to 7. The overrides may finish the reply later on another thread, which is why the
// callback is moved all the way to the handler instead of being called here.
void NetworkApi::initPathRouting(web::HttpApp& app, std::shared_ptr<NetworkApi> api) {
    const auto& t = routes();
    using R = const web::HttpRequestPtr&;
    using C = web::ResponseCallback&&;
    bindRoute(app, t, 0, api, [](NetworkApi& a, R r, C c) { a.networkGroupsGroupIdDelete(r, std::move(c), param(r, "groupId")); });
    // The network routes with a body use the Message form, the {message, status} shape, for their
    // refusals.
    bindRoute(app, t, 1, api, [](NetworkApi& a, R r, C c) {
        withBody<model::UpdateDeviceGroup>(r, std::move(c), Refusal::Message, [&](C cb, auto body) {
            a.networkGroupsGroupIdPost(r, std::move(cb), param(r, "groupId"), std::move(body));
        });
    });
    // Creating has no path parameter: the group does not exist yet, so the body is all the handler
    // gets.
    bindRoute(app, t, 2, api, [](NetworkApi& a, R r, C c) {
        withBody<model::CreateDeviceGroup>(r, std::move(c), Refusal::Message, [&](C cb, auto body) {
            a.networkGroupsPost(r, std::move(cb), std::move(body));
        });
    });
    // An ordinary GET binding; nothing at this level treats the live route differently, and the
    // handler decides how to answer a plain HTTP request.
    bindRoute(app, t, 3, api, [](NetworkApi& a, R r, C c) { a.networkLiveGet(r, std::move(c)); });
    bindRoute(app, t, 4, api, [](NetworkApi& a, R r, C c) { a.networkKaldorEnumsGet(r, std::move(c)); });
    // An empty body is valid here too and reaches the handler as a default FasterDiscoveryRequest.
    bindRoute(app, t, 5, api, [](NetworkApi& a, R r, C c) {
        withBody<model::FasterDiscoveryRequest>(r, std::move(c), Refusal::Message, [&](C cb, auto body) {
            a.networkRediscoverPost(r, std::move(cb), std::move(body));
        });
    });
    bindRoute(app, t, 6, api, [](NetworkApi& a, R r, C c) {
        withBody<model::EditDeviceOrder>(r, std::move(c), Refusal::Message, [&](C cb, auto body) {
            a.networkReorderDevices(r, std::move(cb), std::move(body));
        });
    });
    // This POST takes no record, so a body sent with it is neither parsed nor refused.
    bindRoute(app, t, 7, api, [](NetworkApi& a, R r, C c) { a.networkStopDiscoveryPost(r, std::move(c)); });
}

// ---- server -------------------------------------------------------------------------------------------

void ServerApi::serverAuthOfflineAccountPost(Request, Callback callback, model::OfflineAccountRegistration) {
    notImplemented(std::move(callback));
}
void ServerApi::serverAuthOfflineLoginPost(Request, Callback callback, model::OfflineLoginRequest) {
    notImplemented(std::move(callback));
}
void ServerApi::serverAuthOfflineResumePost(Request, Callback callback, model::OfflineResumeRequest) {
    notImplemented(std::move(callback));
}
void ServerApi::serverAuthStateGet(Request, Callback callback) { notImplemented(std::move(callback)); }
void ServerApi::serverConfigGet(Request, Callback callback) { notImplemented(std::move(callback)); }
// The interface index arrives as text, not as a number. Parsing it, and answering text that is no
// index, falls to the override.
void ServerApi::serverInterfacesIndexEnabledPut(Request, Callback callback, std::string,
                                                model::NetworkInterfaceSetEnabledRequest) {
    notImplemented(std::move(callback));
}
void ServerApi::serverKaldorFirmwareUpdateBatchPost(Request, Callback callback, model::FirmwareUpdateBatchStartRequest) {
    notImplemented(std::move(callback));
}
// The one handler that takes loose JSON members instead of a record: each top-level member of the
// body is an entry of the map.
void ServerApi::serverSettingsPost(Request, Callback callback, std::map<std::string, nlohmann::json>) {
    notImplemented(std::move(callback));
}
void ServerApi::sessionLogsGet(Request, Callback callback) { notImplemented(std::move(callback)); }
void ServerApi::sessionUserGet(Request, Callback callback) { notImplemented(std::move(callback)); }
void ServerApi::sessionUserPost(Request, Callback callback, model::SessionUserUpdate) { notImplemented(std::move(callback)); }

// The session handlers are listed under /api/server/session although their method names lack the
// server prefix. As in the other tables, the row number ties a path to its binding below.
const std::vector<ControllerRoute>& ServerApi::routes() {
    static const std::vector<ControllerRoute> table = {
        {M::Post, "/api/server/auth/offline-account", "ServerApi::serverAuthOfflineAccountPost"},
        {M::Post, "/api/server/auth/offline-login", "ServerApi::serverAuthOfflineLoginPost"},
        {M::Post, "/api/server/auth/offline-resume", "ServerApi::serverAuthOfflineResumePost"},
        {M::Get, "/api/server/auth/state", "ServerApi::serverAuthStateGet"},
        {M::Get, "/api/server/config", "ServerApi::serverConfigGet"},
        {M::Put, "/api/server/interfaces/{index}/enabled", "ServerApi::serverInterfacesIndexEnabledPut"},
        {M::Post, "/api/server/kaldor/firmware-update-batch", "ServerApi::serverKaldorFirmwareUpdateBatchPost"},
        {M::Post, "/api/server/settings", "ServerApi::serverSettingsPost"},
        {M::Get, "/api/server/session/logs", "ServerApi::sessionLogsGet"},
        {M::Get, "/api/server/session/user", "ServerApi::sessionUserGet"},
        {M::Post, "/api/server/session/user", "ServerApi::sessionUserPost"},
    };
    return table;
}

// Binds rows 0 to 10. Two refusal forms occur here: Auth for the three sign-in posts, Message for
// the other routes that read a body.
void ServerApi::initPathRouting(web::HttpApp& app, std::shared_ptr<ServerApi> api) {
    const auto& t = routes();
    using R = const web::HttpRequestPtr&;
    using C = web::ResponseCallback&&;
    // With the Auth form a sign-in client can read "code" and "message" from a refused body; the
    // Message form would give it no code.
    bindRoute(app, t, 0, api, [](ServerApi& a, R r, C c) {
        withBody<model::OfflineAccountRegistration>(r, std::move(c), Refusal::Auth, [&](C cb, auto body) {
            a.serverAuthOfflineAccountPost(r, std::move(cb), std::move(body));
        });
    });
    bindRoute(app, t, 1, api, [](ServerApi& a, R r, C c) {
        withBody<model::OfflineLoginRequest>(r, std::move(c), Refusal::Auth, [&](C cb, auto body) {
            a.serverAuthOfflineLoginPost(r, std::move(cb), std::move(body));
        });
    });
    bindRoute(app, t, 2, api, [](ServerApi& a, R r, C c) {
        withBody<model::OfflineResumeRequest>(r, std::move(c), Refusal::Auth, [&](C cb, auto body) {
            a.serverAuthOfflineResumePost(r, std::move(cb), std::move(body));
        });
    });
    bindRoute(app, t, 3, api, [](ServerApi& a, R r, C c) { a.serverAuthStateGet(r, std::move(c)); });
    bindRoute(app, t, 4, api, [](ServerApi& a, R r, C c) { a.serverConfigGet(r, std::move(c)); });
    // The only PUT among the three tables. It combines a path parameter with a body, and the path
    // text is handed over unchecked.
    bindRoute(app, t, 5, api, [](ServerApi& a, R r, C c) {
        withBody<model::NetworkInterfaceSetEnabledRequest>(r, std::move(c), Refusal::Message, [&](C cb, auto body) {
            a.serverInterfacesIndexEnabledPut(r, std::move(cb), param(r, "index"), std::move(body));
        });
    });
    bindRoute(app, t, 6, api, [](ServerApi& a, R r, C c) {
        withBody<model::FirmwareUpdateBatchStartRequest>(r, std::move(c), Refusal::Message, [&](C cb, auto body) {
            a.serverKaldorFirmwareUpdateBatchPost(r, std::move(cb), std::move(body));
        });
    });
    // Bypasses withBody because there is no record type to bind: the patch may hold arbitrary
    // member names. The refusal is therefore written out by hand, and the else matters, since c
    // has been moved away in the first branch. An empty body gives an empty map and still reaches
    // the handler.
    bindRoute(app, t, 7, api, [](ServerApi& a, R r, C c) {
        auto patch = detail::bindSettingsMap(*r);
        if (!patch)
            refuseBody(std::move(c), Refusal::Message, patch.error());
        else
            a.serverSettingsPost(r, std::move(c), std::move(*patch));
    });
    bindRoute(app, t, 8, api, [](ServerApi& a, R r, C c) { a.sessionLogsGet(r, std::move(c)); });
    bindRoute(app, t, 9, api, [](ServerApi& a, R r, C c) { a.sessionUserGet(r, std::move(c)); });
    // Shares its path with row 9 and differs in the method. Although it concerns the user, it
    // refuses in the Message form, not in the Auth form of the sign-in routes.
    bindRoute(app, t, 10, api, [](ServerApi& a, R r, C c) {
        withBody<model::SessionUserUpdate>(r, std::move(c), Refusal::Message, [&](C cb, auto body) {
            a.sessionUserPost(r, std::move(cb), std::move(body));
        });
    });
}

} // namespace ks::http
