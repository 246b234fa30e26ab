// The HTTP server driven over real sockets: by a raw client where the bytes on the wire matter, and by curl.
#include "WebTestSupport.h"
#include "foundation/CapturedLog.h"
#include "support/Eventually.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>

using namespace std::chrono_literals;
using webtest::RawClient;

namespace {

// A server with the hooks and routes the REST layer builds on: CORS preflight, a rig-runtime style gate
// over "/api/", JSON error bodies for "/api/" paths, a SPA fall-back and a static location.
class SampleServer : public ::testing::Test {
protected:
    // The files must exist and every hook and route be in place before configure() ends by
    // starting the server; the server object itself was already built, with options(), as the
    // fixture's last member.
    void SetUp() override {
        std::filesystem::create_directories(dir_.path() / "public" / "assets");
        write("public/index.html", "<html>index</html>");
        write("public/assets/app.js", "console.log(1);");
        write("secret.txt", "top secret");
        // A link inside the public directory that points to a file outside it. The static file
        // test asks for it by name and expects the secret text not to come back.
        std::filesystem::create_symlink(dir_.path() / "secret.txt", dir_.path() / "public" / "link.txt");
        configure(server_->app());
    }

    // Sets the server's limit and is also the base of the bound in SlowlorisClientIsClosed, so a
    // change here moves both together.
    static constexpr auto kHeaderTimeout = 1500ms;

    virtual web::HttpAppOptions options() {
        web::HttpAppOptions options;
        options.headerTimeout = kHeaderTimeout;
        // The header limit test sends one header value of 10000 bytes, which is above these 8192.
        // A larger limit here needs a larger header there.
        options.maxHeaderBytes = 8 * 1024;
        return options;
    }

    void configure(web::HttpApp& app) {
        // Shapes the error replies the server makes itself. The request can be null, so it is
        // tested before its path is read. Paths under "/api/" get a JSON body that repeats the
        // cause, the allowed methods and the body limit, which is how the tests read them; other
        // paths keep an empty body. A 405 says "not available", a 500 "server down".
        app.setCustomErrorHandler([](int status, const web::HttpRequestPtr& request, const web::ErrorDetail& detail) {
            auto response = web::HttpResponse::newResponse(status);
            if (request && request->path().starts_with("/api/")) {
                response = web::HttpResponse::newJsonResponse({{"code", "server_error"},
                                                               {"message", status >= 500 ? "server down" : "not available"},
                                                               {"cause", detail.cause},
                                                               {"allow", detail.allow},
                                                               {"limit", detail.bodyLimit}},
                                                              status);
            }
            return response;
        });
        // Returning null lets the request go on; returning a response ends it here. OPTIONS is
        // answered whatever the path, before the gate registered below is asked, so a preflight
        // for "/api/network/live" gets 200 although the gate would refuse it with 503.
        app.registerPreRoutingAdvice([](const web::HttpRequestPtr& request) -> web::HttpResponsePtr {
            if (request->method() != web::HttpMethod::Options)
                return nullptr;
            auto response = web::HttpResponse::newResponse(200);
            response->setHeader("Access-Control-Allow-Origin", "*");
            response->setHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
            return response;
        });
        // The gate notes each path it is shown, then refuses just "/api/network/live", and only
        // while runtimeActive_ is false. The comparison is exact and sees the decoded path, which
        // GateAndRouterSeeTheSameDecodedCaseSensitivePath relies on.
        app.registerPreRoutingAdvice([this](const web::HttpRequestPtr& request) -> web::HttpResponsePtr {
            {
                // The hook runs for the server while gateSeen() reads from the test's thread, so
                // both take the mutex. The inner block releases it before the decision is made.
                std::lock_guard lock(gateMutex_);
                gateSaw_.push_back(request->path());
            }
            const auto& path = request->path();
            if (!path.starts_with("/api/") || runtimeActive_ || path != "/api/network/live")
                return nullptr;
            return web::HttpResponse::newJsonResponse(
                {{"code", "runtime_inactive"}, {"message", "Open a Rig before using this feature."}}, 503);
        });
        // Adds the header only where it is absent, so the preflight reply, which has set it
        // already, does not get it twice. Error replies pass through here too: the 405 test looks
        // for the header on one.
        app.registerPreSendingAdvice([this](const web::HttpRequestPtr&, web::HttpResponse& response) {
            if (!response.hasHeader("Access-Control-Allow-Origin"))
                response.setHeader("Access-Control-Allow-Origin", "*");
            ++sent_;
        });

        // Makes a handler that gives the same JSON reply to each request. The value and status are
        // captured by copy, since this lambda's parameters are gone by the time a request arrives.
        auto json = [](nlohmann::json value, int status = 200) {
            return [value, status](const web::HttpRequestPtr&, web::ResponseCallback&& callback) {
                callback(web::HttpResponse::newJsonResponse(value, status));
            };
        };
        using M = web::HttpMethod;
        app.registerHandler("/api/network/live", {M::Get}, json({{"live", true}}));
        // The order of these three registrations shows on the wire: the 405 for PATCH is expected
        // to carry "Allow: GET, POST, DELETE", in just this order.
        app.registerHandler("/api/rig/runtime", {M::Get}, json({{"state", "closed"}}));
        app.registerHandler("/api/rig/runtime", {M::Post}, json({{"state", "opening"}}));
        app.registerHandler("/api/rig/runtime", {M::Delete}, json({{"state", "stopping"}}));
        // The pattern on the next line would match this path as well, with "discovery" as the id.
        // The routing test expects the exact route to win.
        app.registerHandler("/api/sets/discovery", {M::Get}, json({{"route", "discovery"}}));
        // The first capture group becomes routeParameters()[0]. It takes one path segment only, as
        // [^/]+ stops at a slash.
        app.registerRegexHandler("^/api/sets/([^/]+)$", {M::Get}, [](const auto& request, auto&& callback) {
            callback(web::HttpResponse::newJsonResponse({{"route", "set"}, {"id", request->routeParameters()[0]}}));
        });
        app.registerHandler("/api/device/{deviceId}/cues", {M::Get}, [](const auto& request, auto&& callback) {
            callback(web::HttpResponse::newJsonResponse(
                {{"device", request->pathParameter("deviceId")}, {"q", request->getParameter("q")}}));
        });
        // Registered twice: the second handler wins.
        app.registerHandler("/api/server/session/user", {M::Get}, json({{"who", "first"}}));
        app.registerHandler("/api/server/session/user", {M::Get}, json({{"who", "second"}}));
        app.registerHandler("/api/echo", {M::Post}, [](const auto& request, auto&& callback) {
            nlohmann::json out{{"body", request->body()}, {"json", request->jsonObject() != nullptr}};
            callback(web::HttpResponse::newJsonResponse(out));
        });
        // This route's own body limit is 16 bytes: BodyLimitsPerRoute sends 16, which pass, and
        // 17, which get 413.
        app.registerHandler("/api/small", {M::Post}, json({{"ok", true}}), web::RouteOptions{16});
        app.registerHandler("/api/throw", {M::Get}, [](const auto&, auto&&) { throw std::runtime_error("boom"); });
        // The handler returns without having called or kept the callback. The client must still
        // get an answer, and HandlerFailuresBecome500 expects a 500.
        app.registerHandler("/api/drop", {M::Get}, [](const auto&, auto&&) { /* never answers */ });
        // Answers from another thread 30 ms after the handler has returned, then a second time.
        // Only the first reply may reach the wire; on a connection with further requests queued,
        // an extra one would be taken for the answer to the next request.
        app.registerHandler("/api/later", {M::Get}, [](const auto&, web::ResponseCallback&& callback) {
            std::thread([callback = std::move(callback)] {
                std::this_thread::sleep_for(30ms);
                callback(web::HttpResponse::newTextResponse("from a worker"));
                callback(web::HttpResponse::newTextResponse("ignored second reply"));
            }).detach();
        });
        app.registerHandler("/api/teapot", {M::Get}, json({{"x", 1}}, 418));
        // Called once the headers are known, before the body is read. The handler either answers
        // at once and leaves the stream without a reader, or sets a multipart reader whose last
        // callback sends the reply.
        app.registerRegexStreamHandler(
            "^/api/device/([^/]+)/upload$", {M::Post},
            [this](const web::HttpRequestPtr& request, web::RequestStreamPtr stream, web::ResponseCallback&& callback) {
                ++uploadsStarted_;
                // Refuses with no reader set, so nothing takes the body. The return matters:
                // further down the callback is moved into the reader and must not be used twice.
                if (request->getParameter("refuse") == "1") {
                    callback(web::HttpResponse::newJsonResponse({{"refused", true}}, 403));
                    return;
                }
                struct State {
                    nlohmann::json parts = nlohmann::json::array();
                    std::uint64_t bytes = 0;
                };
                // Shared by the three reader callbacks. They run as the body arrives, when this
                // handler may have returned long ago, so the state cannot be a local.
                auto state = std::make_shared<State>();
                auto reader = web::RequestStreamReader::newMultipartReader(
                    request,
                    [state](const web::MultipartHeader& header) {
                        state->parts.push_back({{"name", header.name}, {"filename", header.filename}, {"size", 0}});
                    },
                    [state](const char*, std::size_t length) {
                        // Data belongs to the part whose header came last, hence parts.back(); a
                        // header must come before its data. A long part arrives in several calls
                        // and its size adds up, while a call with length 0 changes nothing.
                        if (length > 0) {
                            state->parts.back()["size"] = state->parts.back()["size"].get<std::uint64_t>() + length;
                            state->bytes += length;
                        }
                    },
                    [state, callback = std::move(callback), id = request->routeParameters()[0]](
                        std::optional<std::string> error) {
                        // The reader ends here either way. A broken form gives 400 with the
                        // reader's own text, such as "Unexpected end of form"; a complete one
                        // gives 201 with the parts in the order they came.
                        if (error) {
                            callback(web::HttpResponse::newJsonResponse({{"error", *error}}, 400));
                            return;
                        }
                        callback(web::HttpResponse::newJsonResponse(
                            {{"device", id}, {"parts", state->parts}, {"bytes", state->bytes}}, 201));
                    });
                stream->setStreamReader(std::move(reader));
            },
            web::RouteOptions{64 * 1024 * 1024});
        // Counts the bytes and keeps none. The counter is shared because one callback adds to it
        // and the other reports it. With the 4 MiB limit below, the 3 MiB upload of the curl test
        // passes and the 5 MiB one gets 413.
        app.registerStreamHandler("/api/raw", {M::Put}, [](const auto&, web::RequestStreamPtr stream, auto&& callback) {
            auto size = std::make_shared<std::size_t>(0);
            stream->setStreamReader(web::RequestStreamReader::newReader(
                [size](std::string_view chunk) { *size += chunk.size(); },
                [size, callback = std::move(callback)](std::optional<std::string> error) {
                    callback(web::HttpResponse::newJsonResponse({{"bytes", *size}, {"error", error.value_or("")}}));
                }));
        }, web::RouteOptions{4 * 1024 * 1024});

        app.registerHandler("/", {M::Get}, [](const auto&, auto&& callback) {
            callback(web::HttpResponse::newRedirect("/client"));
        });
        const auto publicDir = dir_.path() / "public";
        app.addStaticLocation(web::StaticLocation{"/client", publicDir});
        // Sends the index page for client-side routes, but not for paths whose end looks like a
        // file extension. "/client/docs-1.2/page" matches, since a slash follows ".2";
        // "/client/report.2024" and "/client/assets/app.js" do not, so a file that is missing
        // gives 404 and not the page.
        app.registerRegexHandler(R"(^/client/(?!.*\.[a-zA-Z0-9]+$).*$)", {M::Get},
                                 [publicDir](const auto&, auto&& callback) {
                                     callback(web::HttpResponse::newFileResponse(publicDir / "index.html"));
                                 });
        // Comes last, so that no request can arrive while hooks and routes are still being added.
        server_->start();
    }

    void write(const std::string& relative, const std::string& content) {
        std::ofstream(dir_.path() / relative, std::ios::binary) << content;
    }

    // Opens a new connection for each request, so one test step cannot inherit a closed or
    // half-read connection from the step before.
    RawClient::Response request(const std::string& raw) {
        RawClient client(server_->port());
        client.send(raw);
        auto response = client.readResponse();
        // Throwing makes the calling test fail with the request line in the message. Without it
        // the dereference below would read an empty optional.
        if (!response)
            throw std::runtime_error("no response to " + raw.substr(0, raw.find('\r')));
        return *response;
    }

    RawClient::Response get(const std::string& target, const std::string& method = "GET") {
        return request(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }

    // The arguments go through a shell, so callers quote what needs it. Errors from curl are
    // merged into the output and then show up in the failed comparison; the time limit keeps a
    // server that never answers from hanging the test.
    webtest::CommandResult curl(const std::string& args) {
        return webtest::runCommand("curl -sS --max-time 20 " + args + " 2>&1");
    }

    // Returns a copy made under the lock, so the caller can look through it while the server goes
    // on adding paths.
    std::vector<std::string> gateSeen() {
        std::lock_guard lock(gateMutex_);
        return gateSaw_;
    }

    webtest::TempDir dir_;
    std::atomic<bool> runtimeActive_{false};
    std::mutex gateMutex_;
    std::vector<std::string> gateSaw_;
    std::atomic<int> sent_{0};
    std::atomic<int> uploadsStarted_{0};
    // Last, so that it stops (and its loop thread ends) before the members above go away.
    std::unique_ptr<webtest::TestServer> server_ = std::make_unique<webtest::TestServer>(options());
};

nlohmann::json bodyJson(const RawClient::Response& response) { return nlohmann::json::parse(response.body); }

TEST_F(SampleServer, RoutesExactBeforePatternsWithParametersAndReRegistration) {
    EXPECT_EQ(bodyJson(get("/api/sets/discovery"))["route"], "discovery");
    const auto set = bodyJson(get("/api/sets/op-1"));
    EXPECT_EQ(set["route"], "set");
    EXPECT_EQ(set["id"], "op-1");
    // Checks two kinds of decoding at once: "%20" in the path becomes a space in the parameter,
    // and "+" in the query becomes one in the value. The bare "&x" has no value and must not
    // disturb q.
    const auto cues = bodyJson(get("/api/device/dev%201/cues?q=a+b&x"));
    EXPECT_EQ(cues["device"], "dev 1");
    EXPECT_EQ(cues["q"], "a b");
    EXPECT_EQ(bodyJson(get("/api/server/session/user"))["who"], "second");
    EXPECT_EQ(bodyJson(get("/api/rig/runtime", "DELETE"))["state"], "stopping");
}

TEST_F(SampleServer, MethodNotAllowedAndNotFoundGoThroughTheErrorHandler) {
    const auto patch = get("/api/rig/runtime", "PATCH");
    EXPECT_EQ(patch.status, 405);
    EXPECT_EQ(patch.header("allow"), "GET, POST, DELETE");
    EXPECT_EQ(bodyJson(patch)["code"], "server_error");
    EXPECT_EQ(bodyJson(patch)["allow"], "GET, POST, DELETE"); // the handler can name them in its text
    EXPECT_EQ(patch.header("access-control-allow-origin"), "*");

    const auto missing = get("/api/nothing/here");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(bodyJson(missing)["message"], "not available");

    // The same error handler runs for this path, but as it is not under "/api/" the body stays
    // empty.
    const auto outside = get("/nothing");
    EXPECT_EQ(outside.status, 404);
    EXPECT_TRUE(outside.body.empty());
    // The fall-back pattern takes this path for GET alone. The path is thus known and the method
    // is what is wrong: 405, not 404.
    EXPECT_EQ(get("/client/devices", "POST").status, 405);
}

TEST_F(SampleServer, StatusTextsComeFromOurOwnTable) {
    const auto teapot = get("/api/teapot");
    EXPECT_EQ(teapot.status, 418);
    EXPECT_EQ(teapot.reason, "I'm a teapot");
}

TEST_F(SampleServer, PreflightIsAnsweredBeforeTheGateAndRouting) {
    // One path the gate would refuse, one without a route and one outside "/api/". Equal replies
    // for all three show that neither gate nor router was asked.
    for (const auto* target : {"/api/network/live", "/api/no-such-route", "/elsewhere"}) {
        const auto response = get(target, "OPTIONS");
        EXPECT_EQ(response.status, 200) << target;
        EXPECT_TRUE(response.body.empty());
        EXPECT_EQ(response.header("access-control-allow-methods"), "GET, POST, PUT, DELETE, OPTIONS");
        EXPECT_EQ(response.header("access-control-allow-origin"), "*");
    }
}

TEST_F(SampleServer, GateAndRouterSeeTheSameDecodedCaseSensitivePath) {
    EXPECT_EQ(get("/api/network/live").status, 503);
    // An escaped letter decodes to the gated path: the gate refuses it.
    const auto escaped = get("/%61pi/network/live");
    EXPECT_EQ(escaped.status, 503);
    EXPECT_EQ(bodyJson(escaped)["code"], "runtime_inactive");
    // Another case is another path: the gate lets it pass and no route takes it.
    EXPECT_EQ(get("/API/network/live").status, 404);
    EXPECT_EQ(get("/api/Network/live").status, 404);
    EXPECT_THAT(gateSeen(), ::testing::Contains("/api/network/live"));

    // Only the flag changes: the escaped path that got 503 above now reaches its route. This shows
    // that the router decodes it just as the gate does, and that the refusal was the gate's.
    runtimeActive_ = true;
    EXPECT_EQ(get("/%61pi/network/live").status, 200);
}

TEST_F(SampleServer, BadEscapesAndNulAreBadRequests) {
    // In turn: an escape without digits, one cut after a single digit, one that is not
    // hexadecimal, an escaped NUL, and a bad escape in the query instead of the path.
    for (const auto* target : {"/api/rigs%", "/api/rigs%4", "/api/%zz", "/api/a%00b", "/api/x?q=%g1"}) {
        const auto response = get(target);
        EXPECT_EQ(response.status, 400) << target;
    }
}

TEST_F(SampleServer, StaticFilesSpaFallbackAndTraversalRefusals) {
    const auto root = get("/");
    EXPECT_EQ(root.status, 302);
    EXPECT_EQ(root.header("location"), "/client");
    EXPECT_EQ(get("/client").body, "<html>index</html>"); // implicit index
    const auto spa = get("/client/devices/42");
    EXPECT_EQ(spa.body, "<html>index</html>");
    EXPECT_EQ(spa.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(get("/client/docs-1.2/page").body, "<html>index</html>");
    const auto js = get("/CLIENT/assets/app.js"); // prefix without regard to case
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.body, "console.log(1);");
    EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(get("/client/assets/APP.js").status, 404); // file names are case-sensitive
    EXPECT_EQ(get("/client/report.2024").status, 404);   // has an extension: no fall-back

    const auto head = get("/client/assets/app.js", "HEAD");
    EXPECT_EQ(head.status, 200);
    // The length of "console.log(1);", the content SetUp() wrote. HEAD reports it as GET would.
    EXPECT_EQ(head.header("content-length"), "15");

    // Different spellings of one step out of the public directory: plain dots, escaped dots,
    // escaped slashes, escaped backslashes, and a symbolic link without any dots.
    for (const auto* target : {"/client/../secret.txt", "/client/%2e%2e/secret.txt", "/client/assets/..%2f..%2fsecret.txt",
                               "/client/a%5c..%5csecret.txt", "/client/link.txt"}) {
        const auto response = get(target);
        // Either refusal will do. The check below is the one that counts: the text of the secret
        // file must not be in the reply, whatever the status.
        EXPECT_TRUE(response.status == 403 || response.status == 404) << target << " " << response.status;
        EXPECT_EQ(response.body.find("top secret"), std::string::npos) << target;
    }
    EXPECT_EQ(get("/client/x%00.js").status, 400);
}

TEST_F(SampleServer, HeaderOverTheLimitIs431AndClosed) {
    RawClient client(server_->port());
    // The value alone is 10000 bytes against a header limit of 8192. The headers are complete
    // here, so it is their size that is refused and not a slow client.
    client.send("GET /api/rigs HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(10000, 'a') + "\r\n\r\n");
    const auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 431);
    EXPECT_TRUE(client.closedWithin(korvtest::kAtOnce));
}

TEST_F(SampleServer, PipelinedRequestsAreAnsweredInOrder) {
    RawClient client(server_->port());
    // Four requests in one write. The third is answered by a worker 30 ms later, so the fourth
    // reply must wait for it. That "two" comes right after "from a worker" also shows that the
    // worker's second reply was dropped. The last request asks for the close checked at the end.
    client.send("GET /api/sets/one HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}"
                "GET /api/later HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                "GET /api/sets/two HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(bodyJson(*client.readResponse())["id"], "one");
    const auto echo = bodyJson(*client.readResponse());
    EXPECT_EQ(echo["body"], "{\"a\":1}");
    EXPECT_EQ(echo["json"], true);
    EXPECT_EQ(client.readResponse()->body, "from a worker");
    EXPECT_EQ(bodyJson(*client.readResponse())["id"], "two");
    EXPECT_TRUE(client.closedWithin(korvtest::kAtOnce));
}

TEST_F(SampleServer, UnreadRefusedBodyIsNeverParsedAsTheNextRequest) {
    // The gate refuses before the body is read; the body itself looks like a request. It must not run.
    const std::string smuggled = "GET /api/sets/smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    RawClient client(server_->port());
    // Content-Length covers just the inner request, so "/api/sets/after" is a real second request.
    // It gets no answer either: the body was left unread, and the refusal closes the connection.
    client.send("POST /api/network/live HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled +
                "GET /api/sets/after HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto refused = client.readResponse();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->header("connection"), "close");
    const auto rest = client.readUntilClosed(korvtest::kAtOnce);
    EXPECT_EQ(rest.find("smuggled"), std::string::npos);
    // Stricter than the search for "smuggled": not one further status line may follow the refusal,
    // whichever request it would answer.
    EXPECT_EQ(rest.find("HTTP/1.1"), std::string::npos);

    // The same on a streaming route that refuses before setting a reader.
    RawClient second(server_->port());
    // Here the route's handler refuses and not the gate, so the request has already been routed
    // when its body is given up.
    second.send("POST /api/device/d1/upload?refuse=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                "boundary=x\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled);
    const auto streamRefused = second.readResponse();
    ASSERT_TRUE(streamRefused);
    EXPECT_EQ(streamRefused->status, 403);
    EXPECT_EQ(second.readUntilClosed(korvtest::kAtOnce).find("HTTP/1.1"), std::string::npos);
}

TEST_F(SampleServer, SlowlorisClientIsClosed) {
    const auto bound = korvtest::endsByDeadline(kHeaderTimeout);
    RawClient client(server_->port());
    const korvtest::Stopwatch watch;
    // The headers are begun but not ended: no blank line is ever sent.
    client.send("GET /api/rigs HTTP/1.1\r\n");
    bool closed = false;
    // A header line every 100 ms, never a pause as long as the header timeout, until the bound.
    while (!closed && watch.elapsed() < bound) {
        client.send("X-Drip: 1\r\n");
        closed = client.closedWithin(100ms);
    }
    EXPECT_TRUE(closed) << "kept open by the drip";

    // A client that connects and sends nothing is held to the same bound.
    RawClient idle(server_->port());
    EXPECT_TRUE(idle.closedWithin(bound));
}

TEST_F(SampleServer, BodyLimitsPerRoute) {
    // Exactly at the limit: 16 bytes are still accepted. The next request, one byte longer, is
    // refused.
    const auto small = request("POST /api/small HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'x'));
    EXPECT_EQ(small.status, 200);
    RawClient client(server_->port());
    client.send("POST /api/small HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'x'));
    const auto over = client.readResponse();
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 413);
    EXPECT_EQ(bodyJson(*over)["limit"], 16); // the route's own limit, for the handler's text
    EXPECT_TRUE(client.closedWithin(korvtest::kAtOnce));
    // Chunked bodies have no length up front: the limit applies while reading.
    RawClient chunked(server_->port());
    // Chunk sizes are hexadecimal, so "10" means 16 bytes. The first chunk fills the limit exactly
    // and the second takes the total to 32, so the refusal can come only after part of the body
    // was accepted.
    chunked.send("POST /api/small HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "10\r\n" + std::string(16, 'y') + "\r\n10\r\n" + std::string(16, 'y') + "\r\n0\r\n\r\n");
    const auto chunkedOver = chunked.readResponse();
    ASSERT_TRUE(chunkedOver);
    EXPECT_EQ(chunkedOver->status, 413);
    EXPECT_EQ(bodyJson(*chunkedOver)["limit"], 16);
}

TEST_F(SampleServer, ExpectContinueIsAnsweredOnlyWhenTheBodyIsWanted) {
    const std::string body = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\nabc\r\n--b--";
    // The headers for both requests below, without the request line. The body is held back, and
    // its announced length is its real size.
    const std::string head = "Host: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\nExpect: 100-continue\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    RawClient client(server_->port());
    // Only the headers go out. The client then waits for the interim reply before it sends the
    // body, so a server that waited for the body first would leave both sides waiting.
    client.send("POST /api/device/d2/upload HTTP/1.1\r\n" + head);
    const auto interim = client.readResponse();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    client.send(body);
    const auto final = client.readResponse();
    ASSERT_TRUE(final);
    EXPECT_EQ(final->status, 201);
    // The three bytes of "abc"; the boundary lines and part headers around them do not count.
    EXPECT_EQ(bodyJson(*final)["bytes"], 3);

    RawClient refused(server_->port());
    // The body is never sent. The refusal must therefore come from the headers alone, and the
    // first reply read must already be the final one.
    refused.send("POST /api/device/d2/upload?refuse=1 HTTP/1.1\r\n" + head);
    const auto answer = refused.readResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403); // no 100 Continue first
    EXPECT_TRUE(refused.closedWithin(korvtest::kAtOnce));
}

TEST_F(SampleServer, HandlerFailuresBecome500) {
    // An exception that leaves the handler goes through the custom error handler, hence the JSON
    // body with "server down". The dropped callback below ends in the same status.
    const auto thrown = get("/api/throw");
    EXPECT_EQ(thrown.status, 500);
    EXPECT_EQ(bodyJson(thrown)["message"], "server down");
    EXPECT_EQ(get("/api/drop").status, 500);
    EXPECT_EQ(get("/api/later").body, "from a worker");
}

TEST_F(SampleServer, HostAndOriginChecks) {
    struct Case {
        std::string headers;
        int status;
        std::string cause;
    };
    // The accepted rows show that a port, in Host or in Origin, does not stop a local name from
    // passing, and that the bracketed IPv6 form is understood. An Origin of "null" is refused like
    // a foreign one. The last row repeats the same valid host with a lower-case header name and is
    // refused all the same.
    const Case cases[] = {
        {"Host: localhost:3080\r\n", 200, ""},
        {"Host: [::1]:3080\r\n", 200, ""},
        {"Host: 127.0.0.1\r\nOrigin: http://localhost:5173\r\n", 200, ""},
        {"Host: evil.example\r\n", 403, "Host not allowed"},
        {"Host: 127.0.0.1\r\nOrigin: http://evil.example\r\n", 403, "Origin not allowed"},
        {"Host: 127.0.0.1\r\nOrigin: null\r\n", 403, "Origin not allowed"},
        {"", 400, "no Host header"}, // HTTP/1.1 requires one
        // RFC 9112 section 3.2: a second Host is refused, whichever of the two would pass.
        {"Host: 127.0.0.1\r\nHost: evil.example\r\n", 400, "more than one Host header"},
        {"Host: 127.0.0.1\r\nhost: 127.0.0.1\r\n", 400, "more than one Host header"},
    };
    for (const auto& c : cases) {
        // The row's headers end with their own line break, so adding one more ends the header
        // block. The row with no headers leaves a bare request line, which is the case of the
        // absent Host.
        const auto reply = request("GET /api/sets/x HTTP/1.1\r\n" + c.headers + "\r\n");
        EXPECT_EQ(reply.status, c.status) << c.headers;
        // Only refusals carry a cause. A reply with status 200 is the route's own JSON, which has
        // no such field.
        if (c.status != 200) {
            EXPECT_EQ(bodyJson(reply)["cause"], c.cause) << c.headers;
        }
    }
}

// A request without Origin that changes state is still judged by where the browser says it comes from:
// a cross-site Fetch metadata or a foreign Referer is refused as a foreign Origin is; reads are not.
TEST_F(SampleServer, AStateChangingRequestFromAForeignPageWithoutOriginIsRefused) {
    struct Case {
        std::string method;
        std::string headers;
        int status;
    };
    // Without hints the request passes. "Cross-Site" shows that the value is compared without
    // regard to case, and "not a url" that a Referer which cannot be read counts as foreign. In
    // the ninth row a good Origin outweighs the cross-site hint.
    const Case cases[] = {
        {"POST", "", 200},
        {"POST", "Sec-Fetch-Site: same-origin\r\n", 200},
        {"POST", "Sec-Fetch-Site: none\r\n", 200},
        {"POST", "Sec-Fetch-Site: cross-site\r\n", 403},
        {"DELETE", "Sec-Fetch-Site: Cross-Site\r\n", 403},
        {"POST", "Referer: http://localhost:5173/client/rigs\r\n", 200},
        {"POST", "Referer: http://evil.example/attack.html\r\n", 403},
        {"POST", "Referer: not a url\r\n", 403},
        {"POST", "Origin: http://localhost:5173\r\nSec-Fetch-Site: cross-site\r\n", 200}, // Origin decides
        {"GET", "Sec-Fetch-Site: cross-site\r\nReferer: http://evil.example/\r\n", 200},
    };
    for (const auto& c : cases) {
        // This path has GET, POST and DELETE routes, so each method in the table can reach a
        // handler and a 403 comes from the check, not from routing.
        const auto reply = request(c.method + " /api/rig/runtime HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers +
                                   "Content-Length: 0\r\n\r\n");
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.headers;
        if (c.status == 403) {
            EXPECT_EQ(bodyJson(reply)["cause"], "Origin not allowed") << c.headers;
        }
    }
}

TEST_F(SampleServer, CurlDrivesJsonRoutesUploadsAndDownloads) {
    // The reply body is thrown away and just the status printed, so the output can be compared as
    // a whole.
    const auto status = curl("-o /dev/null -w '%{http_code}' " + server_->base() + "/api/rig/runtime -X POST");
    EXPECT_EQ(status.output, "200");
    const auto json = curl(server_->base() + "/api/sets/abc");
    EXPECT_EQ(nlohmann::json::parse(json.output)["id"], "abc");

    // Multipart upload through curl: curl sends Expect: 100-continue for large bodies and we answer it.
    const auto file = dir_.path() / "upload.bin";
    // 3 MiB and 17 bytes, 3145745 in all, so the size is no round multiple of a buffer. The stream
    // is a temporary: it is closed, and the file complete, at the end of this statement, before
    // curl reads it.
    std::ofstream(file, std::ios::binary) << std::string(3 * 1024 * 1024 + 17, 'z');
    // Two parts, a plain field and then a file under another name than on disk. The checks below
    // rely on this order and on the name given here.
    const auto upload = curl("-H 'Expect: 100-continue' -F field=value -F 'file=@" + file.string() +
                             ";filename=fw.bin' " + server_->base() + "/api/device/dev-7/upload");
    const auto uploaded = nlohmann::json::parse(upload.output);
    EXPECT_EQ(uploaded["device"], "dev-7");
    ASSERT_EQ(uploaded["parts"].size(), 2u);
    EXPECT_EQ(uploaded["parts"][0]["name"], "field");
    EXPECT_EQ(uploaded["parts"][1]["filename"], "fw.bin");
    EXPECT_EQ(uploaded["parts"][1]["size"], 3 * 1024 * 1024 + 17);

    // Chunked transfer coding on a raw streaming route.
    const auto raw = curl("-T " + file.string() + " -H 'Transfer-Encoding: chunked' " + server_->base() + "/api/raw");
    EXPECT_EQ(nlohmann::json::parse(raw.output)["bytes"], 3 * 1024 * 1024 + 17);

    // Over the route's limit: refused while streaming.
    const auto big = dir_.path() / "big.bin";
    // 5 MiB against the 4 MiB limit of "/api/raw".
    std::ofstream(big, std::ios::binary) << std::string(5 * 1024 * 1024, 'q');
    const auto tooBig = curl("-o /dev/null -w '%{http_code}' -T " + big.string() + " " + server_->base() + "/api/raw");
    EXPECT_EQ(tooBig.output, "413");

    const auto spa = curl(server_->base() + "/client/devices/42");
    EXPECT_EQ(spa.output, "<html>index</html>");
    // Without --path-as-is curl would resolve the ".." itself and ask for "/secret.txt", and the
    // server would never see the path under test.
    const auto traversal = curl("--path-as-is -o /dev/null -w '%{http_code}' " + server_->base() + "/client/../secret.txt");
    EXPECT_EQ(traversal.output, "403");
}

TEST_F(SampleServer, TruncatedMultipartIsRefusedByTheStreamReader) {
    RawClient client(server_->port());
    // The closing "--b--" is absent, while Content-Length matches the bytes sent. The HTTP body is
    // thus complete, and only the form inside it is cut short.
    const std::string body = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\nabc";
    client.send("POST /api/device/d/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    const auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    EXPECT_EQ(bodyJson(*response)["error"], "Unexpected end of form");
}

TEST(HttpAppListen, BindFailureIsReported) {
    webtest::TestServer first;
    first.start();
    web::EventLoop loop;
    web::HttpApp app(loop);
    // The first server still holds this port, so binding must fail. The failure comes back as a
    // value with a text, not as an exception.
    const auto second = app.listen("127.0.0.1", first.port());
    ASSERT_FALSE(second);
    EXPECT_THAT(second.error(), ::testing::HasSubstr("cannot bind"));
    // An address that cannot be parsed is reported the same way; port 0 rules out a port in use as
    // the reason.
    EXPECT_FALSE(app.listen("not-an-address", 0));
}

} // namespace

namespace {

TEST(HttpAppLifetime, QuitDropsWaitingConnectionsAndLateCallbacksAreHarmless) {
    // Declared outside the block, so the callback outlives the server it belongs to.
    web::ResponseCallback kept;
    std::atomic<bool> held{false};
    {
        webtest::TestServer server;
        server.app().registerHandler("/hold", {web::HttpMethod::Get}, [&](const auto&, web::ResponseCallback&& callback) {
            kept = std::move(callback); // a worker that answers much later
            // Set after the callback is stored, so once the test sees the flag, the callback is in
            // place.
            held = true;
        });
        server.start();
        RawClient waiting(server.port());
        waiting.send("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        RawClient idle(server.port());
        // Waits until the handler has the request. Stopping earlier could close a connection that
        // is not yet waiting for a reply, which is not the case under test.
        ASSERT_TRUE(korvtest::eventually([&] { return held.load(); }));
        const korvtest::Stopwatch watch;
        // One connection is owed a reply that has not come and another has sent nothing. Stopping
        // may wait for neither, which the stopwatch checks.
        server.stop();
        EXPECT_LT(watch.elapsed(), korvtest::kAtOnce);
        EXPECT_TRUE(waiting.closedWithin(korvtest::kAtOnce));
        EXPECT_TRUE(idle.closedWithin(korvtest::kAtOnce));
    }
    // The loop and the server are gone: the reply and the callback's end are dropped quietly.
    kept(web::HttpResponse::newTextResponse("too late"));
    kept = nullptr;
}

} // namespace

namespace {

TEST(HttpAppResponses, FileResponsesAndHeaderInjection) {
    webtest::TempDir dir;
    std::ofstream(dir.path() / "session.log", std::ios::binary) << "line 1\nline 2\n";
    webtest::TestServer server;
    using M = web::HttpMethod;
    // The suggested file name holds quotes and a line break. The header expected below has the
    // quotes escaped with a backslash and the line break left out, so the name stays on one line.
    server.app().registerHandler("/download", {M::Get}, [&](const auto& request, auto&& callback) {
        callback(web::HttpResponse::newFileResponse(dir.path() / request->getParameter("f"), "my \"log\"\n.txt",
                                                    "text/plain; charset=utf-8"));
    });
    server.app().registerHandler("/inject", {M::Get}, [](const auto&, auto&& callback) {
        auto response = web::HttpResponse::newTextResponse("x");
        // The line break would start a second header if it were written as it stands. The test
        // expects the whole header to be left out, not cut at the break, while "X-Fine" still
        // arrives.
        response->setHeader("X-Evil", "a\r\nSet-Cookie: stolen=1");
        response->setHeader("X-Fine", "ok");
        callback(response);
    });
    server.start();

    RawClient client(server.port());
    client.send("GET /download?f=session.log HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto file = client.readResponse();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 200);
    EXPECT_EQ(file->body, "line 1\nline 2\n");
    EXPECT_EQ(file->header("content-disposition"), "attachment; filename=\"my \\\"log\\\".txt\"");
    // Sent on the same connection as the download, and the next request follows on it as well, so
    // a file that is missing must give 404 without a close.
    client.send("GET /download?f=missing.log HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(client.readResponse()->status, 404);

    client.send("GET /inject HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto injected = client.readResponse();
    ASSERT_TRUE(injected);
    EXPECT_EQ(injected->header("x-fine"), "ok");
    EXPECT_FALSE(injected->headers.contains("set-cookie"));
    EXPECT_FALSE(injected->headers.contains("x-evil"));
}

// Bodies larger than the socket's buffers go out in many writes: each is sent whole from the response,
// whose text lives until the write ends even when the handler kept nothing of it; one shared text serves
// several connections at once, and a later setBody replaces it.
TEST(HttpAppResponses, LargeBodiesOwnedOrSharedAreSentWholeToEveryConnection) {
    std::string pattern(3 * 1024 * 1024, '\0');
    // The letters repeat every 23 bytes. As 23 shares no factor with block sizes that are powers
    // of two, a block that was lost, repeated or swapped would shift the letters and fail the
    // comparison.
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<char>('a' + i % 23);
    // One text that all replies of "/shared" point to, also when two connections are being written
    // at once. It is const, and the test compares it with the pattern after those replies.
    auto kept = std::make_shared<const std::string>(pattern);
    webtest::TestServer server;
    using M = web::HttpMethod;
    server.app().registerHandler("/owned", {M::Get, M::Head}, [&](const auto&, auto&& callback) {
        callback(web::HttpResponse::newTextResponse(pattern));
    });
    server.app().registerHandler("/shared", {M::Get, M::Head}, [&](const auto&, auto&& callback) {
        callback(web::HttpResponse::newSharedTextResponse(kept, 200, "application/json"));
    });
    // Nothing but the response refers to this text once the handler has returned, so the response
    // has to keep it alive until the last write.
    server.app().registerHandler("/dropped", {M::Get}, [&](const auto&, auto&& callback) {
        callback(web::HttpResponse::newSharedTextResponse(std::make_shared<const std::string>(pattern)));
    });
    server.app().registerHandler("/replaced", {M::Get}, [&](const auto&, auto&& callback) {
        auto response = web::HttpResponse::newSharedTextResponse(kept);
        response->setBody("own");
        callback(response);
    });
    // A null pointer is accepted and stands for an empty body: the test expects length 0.
    server.app().registerHandler("/none", {M::Get}, [](const auto&, auto&& callback) {
        callback(web::HttpResponse::newSharedTextResponse(nullptr));
    });
    server.start();

    const std::string length = std::to_string(pattern.size());
    for (const char* path : {"/owned", "/shared", "/dropped"}) {
        // Both requests are sent before either reply is read: the two writes overlap.
        RawClient first(server.port()), second(server.port());
        for (RawClient* client : {&first, &second})
            client->send(std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        for (RawClient* client : {&first, &second}) {
            const auto reply = client->readResponse();
            ASSERT_TRUE(reply) << path;
            EXPECT_EQ(reply->status, 200) << path;
            EXPECT_EQ(reply->header("content-length"), length) << path;
            // Compared inside EXPECT_TRUE so that a failure prints the size received and not
            // megabytes of text.
            EXPECT_TRUE(reply->body == pattern) << path << ": " << reply->body.size() << " bytes";
        }
    }
    EXPECT_EQ(*kept, pattern);
    for (const char* path : {"/owned", "/shared"}) {
        RawClient client(server.port());
        client.send(std::string("HEAD ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // The reply to HEAD names the full length, 3145728, but no body follows it.
        const auto head = client.readResponse(true);
        ASSERT_TRUE(head) << path;
        EXPECT_EQ(head->header("content-length"), length) << path;
        EXPECT_TRUE(head->body.empty()) << path;
    }
    // One connection carries the three remaining requests. A reply whose length did not match its
    // body would upset the reading of the next one.
    RawClient client(server.port());
    client.send("GET /shared HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(client.readResponse()->header("content-type"), "application/json");
    // The lengths must be those of the final bodies: 3 for "own", not the size of the shared text
    // it replaced, and 0 for the null text.
    for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{{"/replaced", "own"}, {"/none", ""}}) {
        client.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const auto reply = client.readResponse();
        ASSERT_TRUE(reply) << path;
        EXPECT_EQ(reply->header("content-length"), std::to_string(body.size())) << path;
        EXPECT_EQ(reply->body, body) << path;
    }
}

} // namespace
