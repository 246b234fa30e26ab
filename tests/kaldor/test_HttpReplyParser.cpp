/*
 * Drives the incremental HTTP reply parser with literal replies and checks its final state, body
 * and error. Bytes go in through feed() in pieces of differing size, and finish() stands for the
 * peer closing the connection. The outcome has to be the same however the bytes are split, and a
 * reply whose framing is complete must not wait for the close. Separate tests cover early refusal
 * and the limits on header and body size.
 */
#include <gtest/gtest.h>

#include <string>

#include "TestHttpServer.h"
#include "kaldor/HttpReplyParser.h"

using kaldor_http::HttpReplyParser;
using kaldor_http::ReplyError;
using State = HttpReplyParser::State;

namespace {

// Feeds `reply` in pieces of `step` bytes, then ends the input when `eof`.
HttpReplyParser parse(const std::string& reply, std::size_t step, bool eof = true, std::size_t maxHeader = kaldor_http::kMaxReplyHeaderBytes,
                      std::size_t maxBody = kaldor_http::kMaxReplyBodyBytes) {
    // The step must not be zero for a non-empty reply, or the loop would never advance. substr()
    // shortens the last piece by itself. Feeding goes on after the parser has completed or failed,
    // so late bytes must leave its result unchanged.
    HttpReplyParser parser(maxHeader, maxBody);
    for (std::size_t off = 0; off < reply.size(); off += step)
        parser.feed(std::string_view(reply).substr(off, step));
    if (eof)
        parser.finish();
    return parser;
}

// One reply and its expected outcome. With eof false, the bytes alone must settle the state; a
// reply that is framed by the close needs eof true, or it would stay unfinished.
struct ReplyCase {
    const char* name;
    std::string reply;
    bool eof;           // the peer closes after the bytes
    State state;
    int status;         // when complete
    std::string body;   // when complete
    ReplyError error;   // when failed
};

} // namespace

TEST(HttpReplyParser, ReadsEveryFramingInAnySplit) {
    const std::string gz = kaldor_test::gzipCompress("{\"a\":1}");
    // An unreadable length such as x1 is treated as no length, but a number too big for 64 bits
    // must end as BodyTooLarge and not fall into that same case. The line with "X: a b" guards the
    // search for the space in the status line, which must not run on into the next header.
    const std::vector<ReplyCase> cases = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, State::Complete, 200, "hello", ReplyError::None},
        {"length in lower case, extra bytes dropped", "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabcdef", false, State::Complete, 200, "abc", ReplyError::None},
        {"length not a number: runs to close", "HTTP/1.1 200 OK\r\nContent-Length: x1\r\n\r\nabc", true, State::Complete, 200, "abc", ReplyError::None},
        {"no length: runs to close", "HTTP/1.0 500 Oops\r\n\r\nbody", true, State::Complete, 500, "body", ReplyError::None},
        {"zero length", "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", false, State::Complete, 201, "", ReplyError::None},
        {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", false, State::Complete, 204, "", ReplyError::None},
        {"status without reason", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", false, State::Complete, 404, "", ReplyError::None},
        {"chunked with extension and trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nWiki\r\n5\r\npedia\r\n0\r\nX-T: 1\r\n\r\n", false, State::Complete, 200, "Wikipedia", ReplyError::None},
        {"chunked wins over length", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false, State::Complete, 200, "abc", ReplyError::None},
        {"gzip body", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n\r\n" + gz, false, State::Complete, 200, "{\"a\":1}", ReplyError::None},
        {"unknown coding passed on", "HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 2\r\n\r\nxy", false, State::Complete, 200, "xy", ReplyError::None},
        {"garbage status line", "HELLO WORLD\r\n\r\n", true, State::Failed, 0, "", ReplyError::MalformedStatusLine},
        {"status not three digits", "HTTP/1.1 2x0 OK\r\n\r\n", true, State::Failed, 0, "", ReplyError::MalformedStatusLine},
        {"space after the first line only", "HTTP/1.1\r\nX: a b\r\n\r\n", true, State::Failed, 0, "", ReplyError::MalformedStatusLine},
        {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-Le", true, State::Failed, 0, "", ReplyError::Truncated},
        {"closed inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, State::Failed, 0, "", ReplyError::Truncated},
        {"closed inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true, State::Failed, 0, "", ReplyError::Truncated},
        {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, State::Failed, 0, "", ReplyError::MalformedFraming},
        {"chunk data without CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\naXX", false, State::Failed, 0, "", ReplyError::MalformedFraming},
        {"corrupt gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd", false, State::Failed, 0, "", ReplyError::DecodeFailed},
        {"announced length beyond the cap", "HTTP/1.1 200 OK\r\nContent-Length: 9000000\r\n\r\n", false, State::Failed, 0, "", ReplyError::BodyTooLarge},
        {"absurd length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999999\r\n\r\n", false, State::Failed, 0, "", ReplyError::BodyTooLarge},
        {"chunk beyond the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFF\r\n", false, State::Failed, 0, "", ReplyError::BodyTooLarge},
    };
    for (const ReplyCase& c : cases) {
        // One byte at a time cuts through each CRLF, chunk size and header name; three bytes shift
        // the cuts to other places; the full size delivers the reply in a single call.
        for (const std::size_t step : {std::size_t{1}, std::size_t{3}, c.reply.size()}) {
            SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
            HttpReplyParser parser = parse(c.reply, step, c.eof);
            ASSERT_EQ(parser.state(), c.state) << kaldor_http::toString(parser.error());
            if (c.state == State::Complete) {
                EXPECT_EQ(parser.status(), c.status);
                EXPECT_EQ(parser.body(), c.body);
            } else {
                EXPECT_EQ(parser.error(), c.error);
                // A failed reply shows no partial body. In the case that announces 10 bytes and
                // sends abc, three bytes did arrive, yet body() must be empty.
                EXPECT_TRUE(parser.body().empty());
            }
        }
    }
}

TEST(HttpReplyParser, CompletesWithoutWaitingForClose) {
    HttpReplyParser parser;
    // feed() itself reports completion once the two announced bytes are in; finish() is not called
    // here.
    EXPECT_EQ(parser.feed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), State::Complete);
    EXPECT_EQ(parser.feed("more"), State::Complete); // ignored
    EXPECT_EQ(parser.body(), "ok");
    // Header names are looked up without regard to case, and the headers stay readable after
    // completion.
    EXPECT_EQ(parser.header("content-length"), "2");
}

TEST(HttpReplyParser, RefusesGarbageAtOnce) {
    // A peer that does not speak HTTP is recognised on its first bytes, not at a time-out.
    HttpReplyParser parser;
    // Five bytes without a line end are enough, since they already differ from the start of any
    // HTTP status line.
    EXPECT_EQ(parser.feed("SSH-2"), State::Failed);
    EXPECT_EQ(parser.error(), ReplyError::MalformedStatusLine);
}

TEST(HttpReplyParser, CapsHeadersAndBodies) {
    // An endless header block stops at the cap, whatever the pieces.
    HttpReplyParser headers(1024, 4096);
    headers.feed("HTTP/1.1 200 OK\r\n");
    State state = State::Headers;
    for (int i = 0; i < 1000 && state == State::Headers; ++i)
        state = headers.feed("X-Filler: aaaaaaaaaaaaaaaa\r\n");
    EXPECT_EQ(state, State::Failed);
    EXPECT_EQ(headers.error(), ReplyError::HeaderTooLarge);

    // A head that fits exactly is accepted.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    // The blank line that ends the head counts towards the cap: this head is 38 bytes long, so a
    // cap of 38 accepts it and 37 refuses it.
    EXPECT_EQ(parse(head, 1, false, head.size(), 10).state(), State::Complete);
    EXPECT_EQ(parse(head, 1, false, head.size() - 1, 10).error(), ReplyError::HeaderTooLarge);

    // A body without length that goes on past the cap.
    HttpReplyParser body(1024, 4096);
    body.feed("HTTP/1.1 200 OK\r\n\r\n");
    state = State::Body;
    // Forty pieces make 4000 bytes and still fit; the 41st makes 4100 and passes the cap of 4096.
    for (int i = 0; i < 100 && state == State::Body; ++i)
        state = body.feed(std::string(100, 'x'));
    EXPECT_EQ(body.error(), ReplyError::BodyTooLarge);

    // A gzip bomb: small on the wire, beyond the cap inflated.
    const std::string bomb = kaldor_test::gzipCompress(std::string(100000, 'a'));
    HttpReplyParser inflated(1024, 4096);
    inflated.feed("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) +
                  "\r\n\r\n" + bomb);
    // The announced length is below the cap, so the limit has to be applied to the inflated output
    // as well. The error names the size, not a decoding fault.
    EXPECT_EQ(inflated.error(), ReplyError::BodyTooLarge);
}
