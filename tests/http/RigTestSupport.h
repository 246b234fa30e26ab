#pragma once
// The rig routes over the real rig service, rig repository and store on a temporary database, served by a
// real HttpServer (HttpServerTestSupport.h). The session is the process's own SessionContext, scripted per
// test; runtime idleness and the runtime's open rig are scripted too.
#include "HttpServerTestSupport.h"
#include "db/RigRepository.h"
#include "db/StoreTestSupport.h"
#include "foundation/SessionContext.h"
#include "http/RigRoutes.h"
#include "runtime/RigService.h"
#include "runtime/SessionTestSupport.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdio>

namespace rigtest {

using httptest::json;
using Response = webtest::RawClient::Response;

// A shell command's standard output (trailing newlines dropped).
inline std::string shell(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

class RigServerTest : public ::testing::Test {
protected:
    rttest::SessionScope sessionScope{false};
    dbtest::StoreRoot root;
    std::unique_ptr<Rideduvez> store = root.open();
    RigRepository repository{*store};
    std::atomic<bool> idle{true};
    std::mutex activeMutex;
    std::string activeRig;
    std::shared_ptr<RigService> rigs = std::make_shared<RigService>(repository, [this] { return idle.load(); }, [this] {
        std::lock_guard lock(activeMutex);
        return activeRig;
    });
    // The store of the archive and cloud-reset routes; a test may make it fail.
    std::function<Rideduvez&()> storeAccess = [this]() -> Rideduvez& { return *store; };
    // Called whenever a route asks for the session (on the thread that runs the route), before it goes on.
    std::function<void()> onSession;
    httptest::ServerFixture server;

    // Extra configuration before the server runs (after the rig handlers are set).
    virtual void configure(ks::http::HttpServer&) {}

    void SetUp() override {
        server.start([this](ks::http::HttpServer& http) {
            ks::http::RigRouteOptions options;
            options.store = [this]() -> Rideduvez& { return storeAccess(); };
            options.session = [this] {
                if (onSession)
                    onSession();
                return SessionContext::currentSession().snapshot();
            };
            http.setRouteHandlers(ks::http::RouteGroup::Rigs, ks::http::makeRigRouteHandlers(http, rigs, options));
            configure(http);
        });
    }

    static SessionContext& session() { return SessionContext::currentSession(); }
    void setActiveRig(std::string id) {
        std::lock_guard lock(activeMutex);
        activeRig = std::move(id);
    }

    Response call(const std::string& method, const std::string& path, const std::string& body = {},
                  std::map<std::string, std::string> headers = {}) {
        if (!body.empty() && !headers.contains("Content-Type"))
            headers["Content-Type"] = "application/json";
        return httptest::request(server.port, method, path, headers, body);
    }

    std::string createRig(const std::string& name, const std::string& scope = "all", json universes = json::array()) {
        return (*repository.create(name, scope, universes.get<std::vector<std::int32_t>>()))["id"].get<std::string>();
    }

    // Every column of every rigs row, as text: equal before and after a refused request.
    std::string rigRows() {
        const StoreLock lock = store->lock();
        SQLite::Statement rows(store->database(), "SELECT * FROM rigs ORDER BY id");
        std::string out;
        while (rows.executeStep()) {
            for (int i = 0; i < rows.getColumnCount(); ++i)
                out += rows.getColumn(i).getString() + "|";
            out += "\n";
        }
        return out;
    }

    void exec(const std::string& sql) {
        const StoreLock lock = store->lock();
        store->database().exec(sql);
    }
    long long count(const std::string& sql) {
        const StoreLock lock = store->lock();
        return store->database().execAndGet(sql).getInt64();
    }
};

inline json body(const Response& reply) { return json::parse(reply.body, nullptr, false); }
inline json error(const std::string& code, const std::string& message) {
    return json{{"code", code}, {"message", message}};
}

} // namespace rigtest
