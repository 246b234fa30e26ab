// The web UI's asset lookup: the generated pack of this build, and a small index of the test's own for
// the bounds checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "simulator/WebUiAssets.h"

namespace {

using korvresponder_webui::findWebAsset;
using korvresponder_webui::findWebAssetIn;
using korvresponder_webui::WebAssetEntry;
using korvresponder_webui::WebAsset;
using korvresponder_webui::acceptsGzip;
using korvresponder_webui::inflatedAsset;

// The rows pin down the order of decisions: a query or fragment is cut off, an empty path means
// the index page, and a missing leading slash is tolerated. A page route such as "/devices" gets
// the index page, while an unknown target with a dot in its last part, such as "/device/1.2", gets
// nothing.
TEST(WebUiAssetLookup, TargetsAsTheTableSays) {
    struct Case {
        std::string target;
        const char* expected;  // path of the result; null: no result
    };
    const Case cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/?tab=1", "/index.html"},
        {"/#x", "/index.html"},
        {"/index.html", "/index.html"},
        {"/devices", "/index.html"},
        {"/device/0000:10000001", "/index.html"},
        {"/settings?x=1", "/index.html"},
        {"favicon.ico", "/favicon.ico"},
        {"/assets/app.js?v=2", "/assets/app.js"},
        {"/device/1.2", nullptr},
        {"/missing.png", nullptr},
        {"/api/devices", nullptr},
        {"/api/", nullptr},
        {"/upload_info", nullptr},
        {"/upload.cgi", nullptr},
        {"/updatetips.html", nullptr},
        {"/a/../index.html", nullptr},
        {"/..", nullptr},
        {"..", nullptr},
        {"/assets\\app.js", nullptr},
        {"/devices\\x", nullptr},
        {"%2e%2e/index.html", nullptr},
        {"/INDEX.HTML", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const auto asset = findWebAsset(c.target);
        // Settled before the path comparison, because a null `expected` must not be compared as
        // text.
        if (!c.expected) {
            EXPECT_FALSE(asset);
            continue;
        }
        // ASSERT leaves the test here, so the dereference below never meets an empty result; the
        // rows after a failing one are then not run.
        ASSERT_TRUE(asset);
        EXPECT_EQ(asset->path, c.expected);
    }
}

TEST(WebUiAssetLookup, ThePackAsBuilt) {
    ASSERT_GT(korvresponder_webui::kAssetCount, 0u);
    // Starts at 1 so that i - 1 exists. Strictly below zero means ascending byte order and also
    // rules out two entries with the same path.
    for (size_t i = 1; i < korvresponder_webui::kAssetCount; ++i)
        EXPECT_LT(std::strcmp(korvresponder_webui::kAssets[i - 1].path, korvresponder_webui::kAssets[i].path), 0);
    // Entries lie back to back from offset 0 in index order.
    uint64_t offset = 0;
    // The running sum is the offset expected next: sizes 3 and 5 must lie at 0 and 3 and leave the
    // sum at 8.
    for (size_t i = 0; i < korvresponder_webui::kAssetCount; ++i) {
        EXPECT_EQ(korvresponder_webui::kAssets[i].offset, offset) << korvresponder_webui::kAssets[i].path;
        offset += korvresponder_webui::kAssets[i].size;
    }
    // The sum after the last entry is the whole pack, so no bytes trail behind the indexed ones.
    EXPECT_EQ(offset, korvresponder_webui_pack_size);

    const auto index = findWebAsset("/index.html");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->contentType, "text/html; charset=utf-8");
    EXPECT_EQ(index->encoding, "");
    // Built from pointer and size, as nothing here promises a terminating zero. Finding a piece of
    // the page's own style shows that offset and size lead to the page and not to a neighbour.
    EXPECT_NE(std::string(reinterpret_cast<const char*>(index->data), index->size).find("min-width: 700px"),
              std::string::npos);
    struct Kind {
        const char* path;
        const char* contentType;
        const char* encoding;
    };
    for (const Kind& kind : {Kind{"/assets/app.js", "application/javascript; charset=utf-8", "gzip"},
                             Kind{"/assets/app.css", "text/css; charset=utf-8", "gzip"},
                             Kind{"/korvresponder-wordmark.svg", "image/svg+xml; charset=utf-8", "gzip"},
                             Kind{"/favicon.ico", "image/x-icon", ""}}) {
        SCOPED_TRACE(kind.path);
        const auto asset = findWebAsset(kind.path);
        ASSERT_TRUE(asset);
        EXPECT_EQ(asset->contentType, kind.contentType);
        EXPECT_EQ(asset->encoding, kind.encoding);
        // Made a std::string first, since comparing two char pointers with == would compare
        // addresses and not text.
        if (std::string(kind.encoding) == "gzip") {
            // A gzip stream (RFC 1952) with mtime 0: the same sources give the same pack.
            ASSERT_GT(asset->size, 10u);
            // The size check above keeps the byte indexes used here in range: the fixed gzip
            // header takes 10 bytes and the highest index read is 7.
            EXPECT_EQ(asset->data[0], 0x1F);
            EXPECT_EQ(asset->data[1], 0x8B);
            // The four bytes ORed together are 0 only when each of them is 0.
            EXPECT_EQ(asset->data[4] | asset->data[5] | asset->data[6] | asset->data[7], 0);
        }
    }
}

TEST(WebUiAssetLookup, GzipIsSentOnlyToAClientThatTakesIt) {
    struct Case {
        const char* header;
        bool gzip;
    };
    // Names match in any letter case, and "x-gzip" counts as gzip while "gzipped" does not. A
    // q-value is found behind other parameters too: "gzip;level=9;q=0" refuses, "gzip;level=9" has
    // no q-value and accepts.
    for (const Case& c : {Case{"", false}, Case{"identity", false}, Case{"gzip", true}, Case{"GZIP", true},
                          Case{"deflate, gzip;q=0.5", true}, Case{"br, *", true}, Case{"gzip;q=0", false},
                          Case{"gzip; q=0.000, br", false}, Case{"*;q=0", false}, Case{"x-gzip", true},
                          Case{"gzipped", false},
                          // A coding named outweighs "*", which speaks only for the codings not named.
                          Case{"gzip;q=0, *", false}, Case{"*, gzip;q=0", false}, Case{"gzip;q=0, *;q=1", false},
                          Case{"x-gzip;q=0, *", false}, Case{"*;q=0, gzip", true}, Case{"*;q=0, gzip;q=0.001", true},
                          Case{"br;q=0, *", true},
                          // q-values: "0" or "1" with up to three decimals; anything else counts as 0.
                          Case{"gzip;q=1", true}, Case{"gzip;q=1.000", true}, Case{"gzip;Q=0.5", true},
                          Case{"gzip ; q = 0.5", true}, Case{"gzip;q=0.", false}, Case{"gzip;q=0.0000", false},
                          Case{"gzip;q=1.5", false}, Case{"gzip;q=2", false}, Case{"gzip;q=-1", false},
                          Case{"gzip;q=", false}, Case{"gzip;q=abc", false}, Case{"gzip;q=0.5x", false},
                          Case{"gzip;level=9;q=0", false}, Case{"gzip;level=9", true}, Case{"gzip;q=0;x=1", false},
                          Case{" , ,gzip", true}, Case{"gzip;q=0.001", true}}) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(acceptsGzip(c.header), c.gzip);
    }
    // The plain form of a stored gzip asset is the file itself; a broken stream gives nothing.
    const auto script = findWebAsset("/assets/app.js");
    ASSERT_TRUE(script);
    const auto plain = inflatedAsset(*script);
    ASSERT_TRUE(plain);
    // Only the size is compared: inflating must have made the script larger than its stored form.
    EXPECT_GT(plain->size(), script->size);
    // A copy of the record, so halving its size leaves `script` alone; the data pointer still
    // leads to the start of the same stream, which now breaks off in the middle.
    WebAsset truncated = *script;
    truncated.size /= 2;
    EXPECT_FALSE(inflatedAsset(truncated));
}

TEST(WebUiAssetLookup, EntriesOutsideThePackGiveNothing) {
    // Ten filler bytes that are no gzip stream, although "/a.js" is marked as one: the lookup
    // checks bounds, not contents.
    const std::vector<uint8_t> pack(10, 0x41);
    // Against 10 bytes: "/a.js" ends exactly at 10 and fits; "/beyond.js" starts at 11 and fails
    // even with size 0; "/index.html" ends at 4 + 7 = 11. For "/long.js" the sum 2 + UINT64_MAX
    // wraps round to 1, so a check that merely adds offset and size would let it through.
    const WebAssetEntry index[] = {
        {"/a.js", "application/javascript; charset=utf-8", "gzip", 0, 10},
        {"/beyond.js", "application/javascript; charset=utf-8", "", 11, 0},
        {"/index.html", "text/html; charset=utf-8", "", 4, 7},
        {"/long.js", "application/javascript; charset=utf-8", "", 2, UINT64_MAX},
    };
    const std::span<const uint8_t> bytes(pack);
    const auto whole = findWebAssetIn(index, bytes, "/a.js");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size, 10u);
    // The same address, not equal bytes: the result points into the pack, so the pack must outlive
    // it.
    EXPECT_EQ(whole->data, pack.data());
    EXPECT_FALSE(findWebAssetIn(index, bytes, "/beyond.js"));
    EXPECT_FALSE(findWebAssetIn(index, bytes, "/long.js"));
    // The index page itself overruns the pack: neither it nor a route falling back to it is served.
    EXPECT_FALSE(findWebAssetIn(index, bytes, "/"));
    EXPECT_FALSE(findWebAssetIn(index, bytes, "/devices"));
    // Without an index page, routes find nothing.
    EXPECT_FALSE(findWebAssetIn(std::span<const WebAssetEntry>(index, 1), bytes, "/devices"));
}

}  // namespace
