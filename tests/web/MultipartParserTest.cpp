// The incremental multipart parser: unit cases, and a differential run against the Node.js parser busboy
// over a generated corpus, fed in the same random pieces to both.
#include "WebTestSupport.h"
#include "web/MultipartParser.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <random>
#include "support/Peers.h"

namespace {

// What the callbacks reported for one part, with the data pieces joined. The defaulted comparison
// covers all four fields, so a test can check whole parts and whole part lists with a single
// EXPECT_EQ.
struct Part {
    std::string name;
    std::string filename;
    std::string contentType;
    std::string data;
    bool operator==(const Part&) const = default;
};

// The parts list can be non-empty even when ok is false: parts reported before the parser gave up
// stay in it, so look at ok first.
struct Outcome {
    bool ok = false;
    std::string error;
    std::vector<Part> parts;
};

// Feeds the pieces in order to a fresh parser and gathers what its callbacks report. It also
// checks the callback order itself, so every test that goes through it tests that contract too. A
// content type that yields no boundary ends here, with an error text of this helper and not of the
// parser.
Outcome parse(const std::string& contentType, const std::vector<std::string>& chunks) {
    Outcome out;
    const auto boundary = web::MultipartParser::boundaryFromContentType(contentType);
    if (!boundary) {
        out.error = "no boundary";
        return out;
    }
    // Set by onPartBegin and cleared by onPartEnd. The expectations on it require that parts never
    // nest, and that data arrives only between a begin and its end.
    bool inPart = false;
    web::MultipartParser::Callbacks callbacks;
    callbacks.onPartBegin = [&](const web::MultipartHeader& header) {
        EXPECT_FALSE(inPart);
        inPart = true;
        out.parts.push_back({header.name, header.filename, header.contentType, {}});
    };
    callbacks.onPartData = [&](std::string_view chunk) {
        EXPECT_TRUE(inPart);
        // A part without content must show up as a begin and an end with no data call between
        // them, not as a call with an empty view.
        EXPECT_FALSE(chunk.empty());
        out.parts.back().data.append(chunk);
    };
    callbacks.onPartEnd = [&] {
        EXPECT_TRUE(inPart);
        inPart = false;
    };
    web::MultipartParser parser(*boundary, callbacks);
    for (const auto& chunk : chunks)
        if (!parser.feed(chunk))
            break;
    // Called even after feed has returned false, because this is where the error text comes from.
    // No value means the body was complete and accepted.
    const auto error = parser.finish();
    out.ok = !error;
    out.error = error.value_or("");
    return out;
}

Outcome parseWhole(const std::string& contentType, const std::string& body) { return parse(contentType, {body}); }

const std::string kType = "multipart/form-data; boundary=XyZ";

TEST(MultipartParser, BoundaryFromContentType) {
    struct Case {
        const char* contentType;
        std::optional<std::string> boundary;
    };
    // The accepted rows fix that type and parameter names ignore case, that quotes allow a space
    // and a colon, and that the first of two boundary parameters wins. An empty boundary, quoted
    // or not, counts as none.
    const Case cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"Multipart/Form-Data;boundary=abc", "abc"},
        {"multipart/form-data; charset=utf-8; boundary=\"a b:c\"", "a b:c"},
        {"multipart/form-data; BOUNDARY=x; boundary=y", "x"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"application/json", std::nullopt},
        {"multipart/form-data; boundary=\"unterminated", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(web::MultipartParser::boundaryFromContentType(c.contentType), c.boundary) << c.contentType;
    // 70 characters is the longest boundary the multipart format allows, so 71 is the first length
    // to refuse.
    EXPECT_FALSE(web::MultipartParser::boundaryFromContentType("multipart/form-data; boundary=" + std::string(71, 'a')));
}

TEST(MultipartParser, PartsWithHeadersNamesAndFiles) {
    // The escapes are doubled for C++: on the wire the second filename reads dir\\a \"b\".bin and
    // must come out as dir\a "b".bin. The third part has an unquoted name and a percent-encoded
    // filename, and its content is empty because the delimiter follows the blank line at once.
    const std::string body = "preamble\r\n--XyZ\r\n"
                             "Content-Disposition: form-data; name=\"field\"\r\n\r\n"
                             "value\r\n--XyZ\r\n"
                             "content-disposition: form-data; name=\"file\"; filename=\"dir\\\\a \\\"b\\\".bin\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n"
                             "x--XyZ-not-a-boundary\r\n\r\n-XyZ\r\n\r\n--XyZ\r\n"
                             "Content-Disposition: form-data; name=x; filename*=utf-8''%E2%82%AC.txt\r\n\r\n"
                             "\r\n--XyZ--\r\nepilogue";
    const auto out = parseWhole(kType, body);
    ASSERT_TRUE(out.ok) << out.error;
    ASSERT_EQ(out.parts.size(), 3u);
    EXPECT_EQ(out.parts[0], (Part{"field", "", "", "value"}));
    // The data keeps a --XyZ that has no line break before it, and a -XyZ line that is one dash
    // short. It also keeps its last CRLF, since only the CRLF directly before the real delimiter
    // belongs to that delimiter.
    EXPECT_EQ(out.parts[1], (Part{"file", "dir\\a \"b\".bin", "application/octet-stream", "x--XyZ-not-a-boundary\r\n\r\n-XyZ\r\n"}));
    EXPECT_EQ(out.parts[2], (Part{"x", "\xE2\x82\xAC.txt", "", ""}));
}

TEST(MultipartParser, EveryTwoWaySplitGivesTheSameParts) {
    // The content of the first part is chosen to make a parser hold bytes back: a line that
    // matches the boundary plus one dash, then a lone CR directly before a CRLF.
    const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"; filename=\"f\"\r\n\r\n"
                             "line1\r\n--XyZ-\r\nline2\r\r\n\r\n--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n"
                             "\r\n--XyZ--";
    const auto whole = parseWhole(kType, body);
    ASSERT_TRUE(whole.ok);
    ASSERT_EQ(whole.parts.size(), 2u);
    // Both ends are included on purpose: cut 0 makes the first piece empty and cut body.size() the
    // last, so an empty feed must change nothing.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        const auto split = parse(kType, {body.substr(0, cut), body.substr(cut)});
        EXPECT_EQ(split.ok, whole.ok) << cut;
        EXPECT_EQ(split.parts, whole.parts) << cut;
    }
    // One byte per feed puts a piece border at every position at once, so no delimiter or header
    // line ever arrives whole.
    std::vector<std::string> bytes;
    for (const char c : body)
        bytes.emplace_back(1, c);
    EXPECT_EQ(parse(kType, bytes).parts, whole.parts);
}

TEST(MultipartParser, RefusedBodies) {
    struct Case {
        const char* what;
        std::string body;
        const char* error;
    };
    // Two kinds of refusal: a body that runs out before its closing delimiter, and a header block
    // that cannot be read. LF-only lines belong to the first kind, because without CRLF the
    // delimiters are not recognised and the input simply ends.
    const Case cases[] = {
        {"empty body", "", "Unexpected end of form"},
        {"no closing boundary", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nabc", "Unexpected end of form"},
        {"cut inside the header", "--XyZ\r\nContent-Disposition: form-da", "Unexpected end of form"},
        {"LF-only lines", "--XyZ\nContent-Disposition: form-data; name=a\n\nabc\n--XyZ--\n", "Unexpected end of form"},
        {"header without colon", "--XyZ\r\nContent-Disposition form-data\r\n\r\nx\r\n--XyZ--", "Malformed part header"},
        {"no header at all", "--XyZ\r\n\r\nx\r\n--XyZ--", "Malformed part header"},
        {"oversized header", "--XyZ\r\nX: " + std::string(20000, 'a') + "\r\n\r\nx\r\n--XyZ--", "Malformed part header"},
    };
    for (const auto& c : cases) {
        const auto out = parseWhole(kType, c.body);
        EXPECT_FALSE(out.ok) << c.what;
        EXPECT_EQ(out.error, c.error) << c.what;
    }
}

TEST(MultipartParser, SkipsPartsItCannotName) {
    // Unlike a malformed header line, a part without a usable form-data name does not fail the
    // body: it is dropped without any callback and parsing goes on. The part whose boundary line
    // has trailing spaces is dropped too, although its own header is well formed.
    const std::string body = "--XyZ\r\nContent-Type: text/plain\r\n\r\nno disposition\r\n"
                             "--XyZ\r\nContent-Disposition: attachment; name=a\r\n\r\nnot form-data\r\n"
                             "--XyZ\r\nContent-Disposition: form-data; name=\"unterminated\r\n\r\nmalformed\r\n"
                             "--XyZ   \r\nContent-Disposition: form-data; name=padded\r\n\r\npadding after boundary\r\n"
                             "--XyZ\r\nContent-Disposition: form-data; name=kept\r\n\r\nkept\r\n--XyZ--";
    const auto out = parseWhole(kType, body);
    ASSERT_TRUE(out.ok) << out.error;
    ASSERT_EQ(out.parts.size(), 1u);
    EXPECT_EQ(out.parts[0].data, "kept");
}

// ---- differential test against busboy ----

std::string randomBytes(std::mt19937& rng, std::size_t n, const std::string& boundary) {
    // The NUL is built with a count and a character, because a "\0" literal would convert to an
    // empty string.
    static const std::string pieces[] = {"\r\n", "\n", "\r", "--", "-", "\r\n--", "a", "0", "\xff", std::string(1, '\0')};
    std::string out;
    std::uniform_int_distribution<int> pick(0, 99);
    while (out.size() < n) {
        // One draw picks both the kind and the value: 60% letters, 20% line-break and dash pieces,
        // 5% the start of a delimiter, 15% even byte values from 0 to 198. For XyZ, p = 82 appends
        // CRLF, two dashes and "Xy", while p = 83 appends the full boundary. Pieces longer than
        // one byte can carry the result past n.
        const int p = pick(rng);
        if (p < 60)
            out.push_back(static_cast<char>('a' + p % 26));
        else if (p < 80)
            out += pieces[p % 10];
        else if (p < 85)
            out += "\r\n--" + boundary.substr(0, static_cast<std::size_t>(p) % (boundary.size() + 1)); // near-boundary
        else
            out.push_back(static_cast<char>(pick(rng) * 2));
    }
    // A closing delimiter inside a part makes busboy's result depend on how the body was split (it goes on
    // parsing the rest of the piece it is in after the close), so the corpus never holds one.
    const std::string close = "\r\n--" + boundary + "-";
    // Overwrites the dash after the boundary, so "--XyZ-" turns into "--XyZw". The loop ends
    // because each pass removes one match and no boundary in the corpus contains a lower-case w,
    // so no new match can form.
    for (auto at = out.find(close); at != std::string::npos; at = out.find(close))
        out[at + close.size() - 1] = 'w';
    return out;
}

struct CorpusCase {
    std::string contentType;
    std::vector<std::string> chunks;
};

// The mode is drawn once per body: a quarter of the bodies stay whole, a quarter go in pieces of 1
// to 3 bytes, and the rest in pieces of 1 to 40.
std::vector<std::string> splitRandomly(std::mt19937& rng, const std::string& body) {
    std::vector<std::string> chunks;
    std::uniform_int_distribution<int> mode(0, 3);
    const int m = mode(rng);
    std::size_t pos = 0;
    while (pos < body.size()) {
        std::size_t len;
        if (m == 0)
            len = body.size();
        else if (m == 1)
            len = 1 + rng() % 3;
        else
            len = 1 + rng() % 40;
        // substr clamps the last piece to what is left, while pos may step past the end, which
        // also stops the loop.
        chunks.push_back(body.substr(pos, len));
        pos += len;
    }
    // A body truncated to nothing still becomes one empty piece, so there is always something to
    // feed.
    if (chunks.empty())
        chunks.emplace_back();
    return chunks;
}

std::vector<CorpusCase> makeCorpus() {
    // The fixed seed makes a failing case number reproducible. Every draw comes from this one
    // generator, so adding, removing or reordering a draw changes all later cases.
    std::mt19937 rng(20240517);
    std::vector<CorpusCase> corpus;
    const std::vector<std::pair<std::string, std::string>> boundaries = {
        {"XyZ", "multipart/form-data; boundary=XyZ"},
        {"----WebKitFormBoundary7MA4YWxkTrZu0gW", "multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW"},
        {"a b:c", "multipart/form-data; boundary=\"a b:c\""},
        {"q", "Multipart/Form-Data; charset=utf-8; boundary=\"q\""},
    };
    for (int n = 0; n < 1500; ++n) {
        const auto& [boundary, contentType] = boundaries[rng() % boundaries.size()];
        // Picks at most one distortion per body; 0, 7 and 8 leave it regular, and 2 makes every
        // part empty.
        const int variant = static_cast<int>(rng() % 10);
        const std::string eol = variant == 9 ? "\n" : "\r\n"; // LF-only bodies
        std::string body;
        if (variant == 1)
            body += "This is the preamble." + eol + "more preamble" + eol;
        // Zero parts is a case of its own: the body is then little more than the closing
        // delimiter.
        const int parts = static_cast<int>(rng() % 4);
        for (int i = 0; i < parts; ++i) {
            body += "--" + boundary + eol;
            // Kind 0 has only a name, 4 has a content type but no filename, and 5 has no
            // disposition, so it is a part that should not be reported.
            const int kind = static_cast<int>(rng() % 6);
            std::string disposition = "Content-Disposition: form-data; name=\"p" + std::to_string(i) + "\"";
            if (kind == 1 || kind == 2)
                disposition += "; filename=\"f" + std::to_string(i) + (kind == 2 ? ".bin\"" : "\"");
            if (kind == 3)
                disposition += "; filename*=utf-8''caf%C3%A9.txt";
            if (kind != 5)
                body += disposition + eol;
            if (kind == 2 || kind == 4)
                body += "Content-Type: application/octet-stream" + eol;
            if (kind == 3)
                body += "content-type: Text/CSV; charset=utf-8" + eol;
            if (kind == 5)
                body += "X-Note: no disposition" + eol;
            body += eol;
            const std::size_t size = (variant == 2) ? 0 : rng() % 200;
            body += randomBytes(rng, size, boundary);
            body += eol;
        }
        body += "--" + boundary + "--";
        if (variant == 3)
            body += eol + "epilogue --" + boundary + eol;
        // The modulus gives a length from 0 to size - 1, so at least the last byte is always lost.
        if (variant == 4 && !body.empty())
            body.resize(rng() % body.size()); // truncated
        // The first line break normally ends the first boundary line. With zero parts there is
        // none, and the spaces go in front of the closing delimiter instead.
        if (variant == 5)
            body.insert(body.find(eol) == std::string::npos ? 0 : body.find(eol), "  "); // padding after a boundary
        // Replacing zero characters is an insertion. If no part has a disposition, the line lands
        // at the very start, before the first delimiter, and so acts as a preamble.
        if (variant == 6 && parts > 0)
            body.replace(body.find("Content-Disposition") == std::string::npos ? 0 : body.find("Content-Disposition"),
                         0, "Bad Header" + eol); // malformed header line
        corpus.push_back({contentType, splitRandomly(rng, body)});
    }
    return corpus;
}

// Part data, names and split points can break UTF-8 sequences, which JSON strings cannot carry, so
// bytes cross to the Node.js side as base64.
std::string base64(std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
    }
    // One byte is left over: "f" is 0x66, v is 0x660000, the two indexes are 25 and 32, and the
    // result is "Zg==". Two left over give three characters and one "=", and none left takes
    // neither branch.
    if (i + 1 == in.size()) {
        const unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
    }
    return out;
}

// busboy reports type/subtype lower-cased, and text/plain for a part without Content-Type.
std::string normalisedMime(const std::string& contentType) {
    std::string media = web::mediaType(contentType);
    return media.empty() ? "text/plain" : media;
}

// Writes the corpus to a JSON file, lets a Node.js script run busboy over it, and compares its
// results with ours by index.
TEST(MultipartParser, SameOutcomeAsBusboy) {
    if (!std::filesystem::exists(webtest::nodeDir() + "/node_modules/busboy"))
        KORV_NEEDS_PEER("npm package busboy is not installed (scripts/install-deps)");
    if (const std::string reason = korvtest::missingProgram({"node"}); !reason.empty()) KORV_NEEDS_PEER(reason);
    const auto corpus = makeCorpus();
    webtest::TempDir dir;
    nlohmann::json input = nlohmann::json::array();
    for (const auto& c : corpus) {
        nlohmann::json chunks = nlohmann::json::array();
        // Each piece is encoded separately so that the split points survive the transfer.
        for (const auto& chunk : c.chunks)
            chunks.push_back(base64(chunk));
        input.push_back({{"contentType", c.contentType}, {"chunks", chunks}});
    }
    const auto inPath = dir.path() / "cases.json";
    const auto outPath = dir.path() / "results.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command below reads it.
    std::ofstream(inPath) << input.dump();
    const auto run = webtest::runCommand("node " + webtest::nodeDir() + "/busboy_parse.js " + inPath.string() + " " +
                                         outPath.string() + " 2>&1");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    nlohmann::json expected;
    std::ifstream(outPath) >> expected;
    // Must hold before the loop, which pairs the two lists by index alone.
    ASSERT_EQ(expected.size(), corpus.size());

    int accepted = 0;
    int refused = 0;
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        const auto ours = parse(corpus[i].contentType, corpus[i].chunks);
        const auto& theirs = expected[i];
        std::string whole;
        for (const auto& chunk : corpus[i].chunks)
            whole += chunk;
        // Only the verdict has to agree; the error texts may differ and are just printed. The
        // joined body is added to the message so that a failure can be examined.
        ASSERT_EQ(ours.ok, theirs["ok"].get<bool>())
            << "case " << i << ": ours '" << ours.error << "' busboy '" << theirs["error"] << "'\n" << whole;
        // Parts reported before a refusal are not compared, only counted as a refusal.
        if (!ours.ok) {
            ++refused;
            continue;
        }
        ++accepted;
        ASSERT_EQ(ours.parts.size(), theirs["parts"].size()) << "case " << i << "\n" << whole;
        for (std::size_t p = 0; p < ours.parts.size(); ++p) {
            const auto& part = theirs["parts"][p];
            // The results hold names, filenames and data as base64, so our values are encoded and
            // not theirs decoded.
            EXPECT_EQ(base64(ours.parts[p].name), part["name"].get<std::string>()) << i;
            EXPECT_EQ(base64(ours.parts[p].filename), part["filename"].get<std::string>()) << i;
            EXPECT_EQ(normalisedMime(ours.parts[p].contentType), part["mimeType"].get<std::string>()) << i;
            EXPECT_EQ(base64(ours.parts[p].data), part["data"].get<std::string>()) << "case " << i << " part " << p;
        }
    }
    // The corpus must exercise both sides.
    EXPECT_GT(accepted, 100);
    // Without these minimums, a corpus that both parsers refused or accepted throughout would pass
    // while testing half of the behaviour. The truncated and LF-only variants alone are drawn for
    // about 300 of the 1500 bodies.
    EXPECT_GT(refused, 40);
}

} // namespace
