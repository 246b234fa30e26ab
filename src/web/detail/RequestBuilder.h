/*
 * Hands out references to the fields of an HttpRequest so that the framework fills them in place,
 * such as by moving a parsed body in; values are not checked, and a reference must not outlive its
 * request.
 */
#pragma once
#include "web/HttpRequest.h"

// Write access to HttpRequest for the framework itself.
namespace web::detail {

struct RequestBuilder {
    static HttpMethod& method(HttpRequest& r) { return r.method_; }
    static std::string& methodString(HttpRequest& r) { return r.methodString_; }
    static std::string& path(HttpRequest& r) { return r.path_; }
    static std::string& logPath(HttpRequest& r) { return r.logPath_; }
    static std::string& target(HttpRequest& r) { return r.target_; }
    static std::string& query(HttpRequest& r) { return r.query_; }
    static HttpRequest::Pairs& parameters(HttpRequest& r) { return r.parameters_; }
    static HttpRequest::Pairs& headers(HttpRequest& r) { return r.headers_; }
    static std::string& body(HttpRequest& r) { return r.body_; }
    static std::vector<std::string>& routeParameters(HttpRequest& r) { return r.routeParameters_; }
    static HttpRequest::Pairs& namedParameters(HttpRequest& r) { return r.namedParameters_; }
    // The joined address is built first, while ip still has its text; after the move it could no
    // longer be relied on. Setting all three fields here keeps them in agreement.
    static void peer(HttpRequest& r, std::string ip, std::uint16_t port) {
        r.peerAddress_ = ip + ":" + std::to_string(port);
        r.peerIp_ = std::move(ip);
        r.peerPort_ = port;
    }
    static void local(HttpRequest& r, std::string ip, std::uint16_t port) {
        r.localIp_ = std::move(ip);
        r.localPort_ = port;
    }
    static unsigned& version(HttpRequest& r) { return r.version_; }
};

} // namespace web::detail
