// Pure parts of request handling: decoding, routing, static-file resolution, status texts.
#include "WebTestSupport.h"
#include "web/HttpTypes.h"
#include "web/MimeTypes.h"
#include "web/Router.h"
#include "web/StaticFiles.h"
#include "web/UrlCodec.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// Each row gives a raw path and its decoded form, with nullopt for a path that must be refused. A
// cut-off escape, a non-hex digit and an encoded NUL each refuse the whole path rather than
// passing through as literal text.
TEST(UrlCodec, DecodesOnceAndRefusesBadEscapes) {
    struct Case {
        const char* raw;
        std::optional<std::string> decoded;
    };
    const Case cases[] = {
        {"/api/rigs", "/api/rigs"},
        {"/%61pi/x", "/api/x"},
        {"/a%2Fb", "/a/b"},
        {"/a%252F", "/a%2F"}, // once, not twice
        {"/a+b", "/a+b"},
        {"/caf%C3%A9", "/caf\xC3\xA9"},
        {"/%", std::nullopt},
        {"/%4", std::nullopt},
        {"/%G0", std::nullopt},
        {"/a%00b", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto out = web::decodePath(c.raw);
        // The result is rebuilt as an optional so that refusal and success compare in one
        // assertion, and the streamed raw path names the failing row.
        EXPECT_EQ(out ? std::optional<std::string>(*out) : std::nullopt, c.decoded) << c.raw;
    }
    // Unlike in a path, a plus sign here becomes a space. The empty piece between the two
    // ampersands is dropped, c without an equals sign gets an empty value, and the repeated a
    // keeps both values in their original order.
    const auto query = web::parseQuery("a=1&b=x+y%21&&c&a=2");
    ASSERT_TRUE(query);
    EXPECT_EQ(*query, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "x y!"}, {"c", ""}, {"a", "2"}}));
    EXPECT_FALSE(web::parseQuery("a=%zz"));
}

TEST(HttpTypes, StatusTextsIncludeCodesBeastLacks) {
    EXPECT_EQ(web::statusText(103), "Early Hints");
    EXPECT_EQ(web::statusText(306), "(Unused)");
    EXPECT_EQ(web::statusText(418), "I'm a teapot");
    EXPECT_EQ(web::statusText(425), "Too Early");
    EXPECT_EQ(web::statusText(299), "Unknown");
    // Several of these sit at the edge of a gap that the second list probes from the other side,
    // such as 103 against 104 and 511 against 512, so a simple range check would fail.
    for (const int known : {100, 103, 208, 226, 308, 400, 418, 421, 426, 428, 429, 431, 451, 508, 510, 511})
        EXPECT_TRUE(web::isKnownStatus(known)) << known;
    for (const int unknown : {99, 104, 209, 299, 309, 419, 420, 427, 430, 452, 509, 512, 600})
        EXPECT_FALSE(web::isKnownStatus(unknown)) << unknown;
    EXPECT_EQ(web::methodFromName("GET"), web::HttpMethod::Get);
    // Method names are case-sensitive, and an unrecognised one maps to Other instead of failing.
    // File extensions, checked next, ignore case.
    EXPECT_EQ(web::methodFromName("get"), web::HttpMethod::Other);
    EXPECT_EQ(web::mimeTypeForPath("a/b/App.JS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(web::mimeTypeForPath("noext"), "application/octet-stream");
}

struct RouterFixture : ::testing::Test {
    web::Router router;
    std::string hit;
    void add(web::Router::Kind kind, const std::string& pattern, std::vector<web::HttpMethod> methods,
             const std::string& name) {
        // The handler ignores its arguments and records only its name, so a test can tell which
        // registration won. It captures this, which holds because the router is a member of the
        // same fixture.
        router.add(kind, pattern, methods,
                   web::Router::Target{[this, name](const auto&, auto&&) { hit = name; }, nullptr, {}});
    }
    // Reduces a match to one comparable string: 404, 405, or the handler's name followed by its
    // parameters, each after a comma. For example, "generic,d1,other" means generic ran with d1
    // and other.
    std::string route(web::HttpMethod method, std::string_view path) {
        const auto match = router.match(method, path);
        if (match.outcome == web::Router::Outcome::NotFound)
            return "404";
        if (match.outcome == web::Router::Outcome::MethodNotAllowed)
            return "405";
        hit.clear();
        // A null request and an empty callback are enough only because handlers made by add use
        // neither.
        match.target->handler(nullptr, [](const web::HttpResponsePtr&) {});
        std::string params;
        for (const auto& p : match.parameters)
            params += "," + p;
        return hit + params;
    }
};

TEST_F(RouterFixture, OrderMethodsAndReplacement) {
    using K = web::Router::Kind;
    using M = web::HttpMethod;
    add(K::Regex, "^/api/sets/([^/]+)$", {M::Get}, "set");
    add(K::Path, "/api/sets/discovery", {M::Get}, "discovery"); // exact wins although registered later
    add(K::Path, "/api/device/{id}/cues", {M::Get}, "cues");
    // This pattern also fits /api/device/d1/cues, but the earlier registration is expected to win,
    // with d1 as its only parameter.
    add(K::Path, "/api/device/{id}/{what}", {M::Get}, "generic");
    add(K::Path, "/api/rig/runtime", {M::Get, M::Post}, "rig");
    // Replaces the handler for Post alone; Get on the same path must still reach rig.
    add(K::Path, "/api/rig/runtime", {M::Post}, "rig-post-replaced");
    // The lookahead rejects paths ending in a dot plus letters or digits, so app.js and
    // report.2024 miss. "name." still matches because nothing follows its dot.
    add(K::Regex, R"(^/client/(?!.*\.[a-zA-Z0-9]+$).*$)", {M::Get}, "spa");

    EXPECT_EQ(route(M::Get, "/api/sets/discovery"), "discovery");
    EXPECT_EQ(route(M::Get, "/api/sets/op-1"), "set,op-1");
    EXPECT_EQ(route(M::Get, "/api/device/d1/cues"), "cues,d1");
    EXPECT_EQ(route(M::Get, "/api/device/d1/other"), "generic,d1,other");
    EXPECT_EQ(route(M::Get, "/api/device//cues"), "404"); // an empty segment is no parameter
    EXPECT_EQ(route(M::Post, "/api/rig/runtime"), "rig-post-replaced");
    EXPECT_EQ(route(M::Get, "/api/rig/runtime"), "rig");
    // No Head handler is registered; the request is served by the Get one.
    EXPECT_EQ(route(M::Head, "/api/rig/runtime"), "rig");
    EXPECT_EQ(route(M::Delete, "/api/rig/runtime"), "405");
    // A regex that fits the path but lacks the method also gives 405, not 404.
    EXPECT_EQ(route(M::Patch, "/api/sets/x"), "405");
    EXPECT_EQ(route(M::Get, "/API/rig/runtime"), "404");
    EXPECT_EQ(route(M::Get, "/api/rig/runtime/"), "404");
    EXPECT_EQ(route(M::Get, "/client/devices/42"), "spa");
    EXPECT_EQ(route(M::Get, "/client/name."), "spa");
    EXPECT_EQ(route(M::Get, "/client/app.js"), "404");
    EXPECT_EQ(route(M::Get, "/client/report.2024"), "404");

    // An exact path owns its path: another method never reaches a pattern that would take it as an id.
    add(K::Regex, "^/api/sets/([^/]+)$", {M::Get, M::Post, M::Delete}, "set");
    add(K::Path, "/api/sets/capture", {M::Post}, "capture");
    EXPECT_EQ(route(M::Delete, "/api/sets/capture"), "405");
    EXPECT_EQ(route(M::Post, "/api/sets/discovery"), "405");
    EXPECT_EQ(route(M::Delete, "/api/sets/s-1"), "set,s-1");
    // Only the exact path's methods are listed, although the regex would accept Delete for the
    // same text.
    EXPECT_EQ(router.match(M::Delete, "/api/sets/capture").allowed, (std::vector<M>{M::Post}));

    const auto notAllowed = router.match(M::Put, "/api/rig/runtime");
    // Both registrations of the path are merged, with Post listed once and the implied Head left
    // out.
    EXPECT_EQ(notAllowed.allowed, (std::vector<M>{M::Get, M::Post}));
    EXPECT_THROW(add(K::Path, "no-slash", {M::Get}, "x"), std::invalid_argument);
    EXPECT_THROW(add(K::Path, "/a/{b", {M::Get}, "x"), std::invalid_argument);
    EXPECT_THROW(add(K::Path, "/a", {}, "x"), std::invalid_argument);
}

TEST(StaticFiles, ResolvesSafely) {
    webtest::TempDir dir;
    const auto root = dir.path() / "public";
    std::filesystem::create_directories(root / "sub");
    std::ofstream(root / "index.html") << "i";
    std::ofstream(root / "sub" / "index.html") << "s";
    std::ofstream(root / "a.txt") << "a";
    // This file really exists beside the root, so the rows that climb out of it or follow
    // escape.txt expect Refused, not NotFound.
    std::ofstream(dir.path() / "outside.txt") << "o";
    std::filesystem::create_symlink(dir.path() / "outside.txt", root / "escape.txt");
    std::filesystem::create_symlink(root / "a.txt", root / "inside.txt");
    const web::StaticLocation location{"/client", root};
    using E = web::StaticLookupError;
    struct Case {
        const char* path;
        std::optional<std::string> file; // relative to root
        E error = E::NotFound;
    };
    const Case cases[] = {
        {"/client", "index.html"},
        {"/client/", "index.html"},
        {"/Client/a.txt", "a.txt"},
        {"/client/sub", "sub/index.html"},
        {"/client//a.txt", "a.txt"},
        {"/client/inside.txt", "a.txt"},
        {"/client/A.txt", std::nullopt, E::NotFound},
        {"/client/../outside.txt", std::nullopt, E::Refused},
        {"/client/sub/../../outside.txt", std::nullopt, E::Refused},
        {"/client/sub\\..\\a.txt", std::nullopt, E::Refused},
        {"/client/escape.txt", std::nullopt, E::Refused},
        {"/clientx/a.txt", std::nullopt, E::NotMine},
        {"/other", std::nullopt, E::NotMine},
    };
    for (const auto& c : cases) {
        const auto result = web::resolveStaticFile(location, c.path);
        if (c.file) {
            ASSERT_TRUE(result) << c.path;
            // The expected path is canonical, so inside.txt must come back as its link target
            // a.txt.
            EXPECT_EQ(*result, std::filesystem::canonical(root / *c.file)) << c.path;
        } else {
            ASSERT_FALSE(result) << c.path;
            EXPECT_EQ(result.error(), c.error) << c.path;
        }
    }
    // The explicit length of 14 keeps the embedded NUL; built from the literal alone, the string
    // would stop at /client/a.
    EXPECT_EQ(web::resolveStaticFile(location, std::string("/client/a\0.txt", 14)).error(), E::Refused);
}

} // namespace
