#pragma once
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace web {
class HttpApp;
}

namespace org::openapitools::server::model {
class ArtNetPortUpdate;
class CreateDeviceGroup;
class DeviceDeviceIdIpConfigPost_request;
class EditDeviceOrder;
class FasterDiscoveryRequest;
class FirmwareUpdateBatchStartRequest;
class NetworkInterfaceSetEnabledRequest;
class OfflineAccountRegistration;
class OfflineLoginRequest;
class OfflineResumeRequest;
class SessionUserUpdate;
class UpdateDeviceGroup;
class UpdateDeviceNameRequest;
class UpdateDmxPersonalityRequest;
class UpdateDmxStartAddressRequest;
class UpdateKaldorProperty;
} // namespace org::openapitools::server::model

// The route controllers of the device, network and server REST routes: each holds its route table (method,
// path, handler name, in registration order) and one virtual handler per route whose default answers 501
// with an empty body. The adapters (DeviceHttpNX, NetworkHttpNX, ServerHttpNX) override the handlers they
// serve. initPathRouting binds the table to an instance: path parameters come from the path, JSON bodies
// are bound to their records once; a body that is not JSON, not an object, or has a member of the wrong
// type or range is answered 400 before the handler runs (see RestBindings.h).
namespace ks::http {

namespace model = org::openapitools::server::model;

struct ControllerRoute {
    web::HttpMethod method;
    std::string_view path;
    std::string_view handlerName;
};

class DeviceApi {
public:
    using Request = const web::HttpRequestPtr&;
    using Callback = web::ResponseCallback&&;

    virtual ~DeviceApi() = default;
    virtual void deviceDeviceIdActivityLogsGet(Request request, Callback callback, std::string deviceId);
    virtual void deviceDeviceIdArtnetPortPost(Request request, Callback callback, std::string deviceId,
                                              model::ArtNetPortUpdate body);
    virtual void deviceDeviceIdCuesGet(Request request, Callback callback, std::string deviceId);
    virtual void deviceDeviceIdDetailsGet(Request request, Callback callback, std::string deviceId);
    virtual void deviceDeviceIdDeviceNamePost(Request request, Callback callback, std::string deviceId,
                                              model::UpdateDeviceNameRequest body);
    virtual void deviceDeviceIdDmxPersonalityPost(Request request, Callback callback, std::string deviceId,
                                                  model::UpdateDmxPersonalityRequest body);
    virtual void deviceDeviceIdDmxStartAddressPost(Request request, Callback callback, std::string deviceId,
                                                   model::UpdateDmxStartAddressRequest body);
    virtual void deviceDeviceIdFactoryResetPost(Request request, Callback callback, std::string deviceId);
    virtual void deviceDeviceIdFirmwareUpdatePost(Request request, Callback callback, std::string deviceId);
    virtual void deviceDeviceIdGet(Request request, Callback callback, std::string deviceId);
    virtual void deviceDeviceIdIdentifyStatusPost(Request request, Callback callback, std::string deviceId,
                                                  std::string status);
    virtual void deviceDeviceIdIpConfigPost(Request request, Callback callback, std::string deviceId,
                                            model::DeviceDeviceIdIpConfigPost_request body);
    virtual void deviceDeviceIdKaldorPost(Request request, Callback callback, std::string deviceId,
                                          model::UpdateKaldorProperty body);
    virtual void deviceDeviceIdRebootPost(Request request, Callback callback, std::string deviceId);

    static const std::vector<ControllerRoute>& routes();
    static void initPathRouting(web::HttpApp& app, std::shared_ptr<DeviceApi> instance);
};

class NetworkApi {
public:
    using Request = const web::HttpRequestPtr&;
    using Callback = web::ResponseCallback&&;

    virtual ~NetworkApi() = default;
    virtual void networkGroupsGroupIdDelete(Request request, Callback callback, std::string groupId);
    virtual void networkGroupsGroupIdPost(Request request, Callback callback, std::string groupId,
                                          model::UpdateDeviceGroup body);
    virtual void networkGroupsPost(Request request, Callback callback, model::CreateDeviceGroup body);
    virtual void networkLiveGet(Request request, Callback callback);
    virtual void networkKaldorEnumsGet(Request request, Callback callback);
    virtual void networkRediscoverPost(Request request, Callback callback, model::FasterDiscoveryRequest body);
    virtual void networkReorderDevices(Request request, Callback callback, model::EditDeviceOrder body);
    virtual void networkStopDiscoveryPost(Request request, Callback callback);

    static const std::vector<ControllerRoute>& routes();
    static void initPathRouting(web::HttpApp& app, std::shared_ptr<NetworkApi> instance);
};

class ServerApi {
public:
    using Request = const web::HttpRequestPtr&;
    using Callback = web::ResponseCallback&&;

    virtual ~ServerApi() = default;
    virtual void serverAuthOfflineAccountPost(Request request, Callback callback, model::OfflineAccountRegistration body);
    virtual void serverAuthOfflineLoginPost(Request request, Callback callback, model::OfflineLoginRequest body);
    virtual void serverAuthOfflineResumePost(Request request, Callback callback, model::OfflineResumeRequest body);
    virtual void serverAuthStateGet(Request request, Callback callback);
    virtual void serverConfigGet(Request request, Callback callback);
    // `index` is the segment as sent; the adapter judges it.
    virtual void serverInterfacesIndexEnabledPut(Request request, Callback callback, std::string index,
                                                 model::NetworkInterfaceSetEnabledRequest body);
    virtual void serverKaldorFirmwareUpdateBatchPost(Request request, Callback callback,
                                                     model::FirmwareUpdateBatchStartRequest body);
    virtual void serverSettingsPost(Request request, Callback callback, std::map<std::string, nlohmann::json> body);
    virtual void sessionLogsGet(Request request, Callback callback);
    virtual void sessionUserGet(Request request, Callback callback);
    virtual void sessionUserPost(Request request, Callback callback, model::SessionUserUpdate body);

    static const std::vector<ControllerRoute>& routes();
    static void initPathRouting(web::HttpApp& app, std::shared_ptr<ServerApi> instance);
};

} // namespace ks::http
