#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kaldor_http {

// Caps on what a gateway may send back. Gateway headers are a few hundred bytes and their largest
// documents (cue lists, settings files) well below a megabyte; anything beyond is refused, not buffered.
inline constexpr std::size_t kMaxReplyHeaderBytes = 64 * 1024;     // status line + header fields + blank line
inline constexpr std::size_t kMaxReplyBodyBytes = 8 * 1024 * 1024; // after transfer and content decoding

enum class ReplyError {
    None,
    HeaderTooLarge,      // no end of the header block within kMaxReplyHeaderBytes
    MalformedStatusLine, // not "HTTP/…" followed by a space and a three-digit code on the first line
    MalformedFraming,    // a broken chunked transfer coding
    BodyTooLarge,        // announced or received body beyond the cap
    Truncated,           // the input ended before the header block or the announced body was complete
    DecodeFailed,        // a gzip or deflate body that does not inflate
};

const char* toString(ReplyError error) noexcept;

// Incremental reader of one HTTP/1.x reply. It takes the bytes as they arrive and knows when the reply is
// complete: after Content-Length bytes, after the last chunk of a chunked body, right after the header
// block for 1xx, 204 and 304, or at the end of input for a body without framing. Chunked transfer coding
// is undone and a gzip or deflate body is inflated; other content codings are passed through unchanged.
// It does no I/O, so it runs on any thread; one instance reads one reply.
class HttpReplyParser {
public:
    enum class State { Headers, Body, Complete, Failed };

    explicit HttpReplyParser(std::size_t maxHeaderBytes = kMaxReplyHeaderBytes,
                             std::size_t maxBodyBytes = kMaxReplyBodyBytes);

    // Takes the next received bytes. Bytes after a complete reply are ignored.
    State feed(std::string_view bytes);
    // End of input: the peer closed, or the caller stops reading. Completes a body that runs to the close;
    // anything else still open fails as Truncated.
    State finish();

    State state() const noexcept { return state_; }
    ReplyError error() const noexcept { return error_; }
    bool headersComplete() const noexcept { return headersDone_; }
    bool hasStatus() const noexcept { return hasStatus_; }
    int status() const noexcept { return status_; }
    // True when the body has no framing and ends only when the peer closes.
    bool bodyRunsToClose() const noexcept { return bodyMode_ == BodyMode::UntilClose; }
    // The decoded body; complete once state() is Complete.
    const std::string& body() const noexcept { return body_; }
    std::string takeBody() { return std::move(body_); }
    // Value of the first header field of that name (ASCII case-insensitive), empty when absent.
    std::string_view header(std::string_view name) const;

private:
    enum class BodyMode { None, Length, Chunked, UntilClose };
    enum class ChunkState { SizeLine, Data, DataEnd, Trailers };
    enum class Coding { Identity, Gzip, Deflate };

    State fail(ReplyError error);
    State parseHeaderBlock(std::size_t headerEnd);
    State feedBody(std::string_view bytes);
    State feedChunked(std::string_view bytes);
    State complete();
    bool appendBody(std::string_view bytes);

    std::size_t maxHeaderBytes_;
    std::size_t maxBodyBytes_;
    State state_ = State::Headers;
    ReplyError error_ = ReplyError::None;
    std::string head_; // the header block while it is read; kept for header()
    std::size_t headEnd_ = 0;
    bool headersDone_ = false;
    bool hasStatus_ = false;
    int status_ = -1;
    BodyMode bodyMode_ = BodyMode::None;
    Coding coding_ = Coding::Identity;
    std::uint64_t remaining_ = 0; // Length: body bytes still due; Chunked: bytes left in this chunk
    ChunkState chunkState_ = ChunkState::SizeLine;
    std::string line_; // a chunk-size or trailer line in progress
    std::size_t trailerBytes_ = 0;
    std::string body_;
};

} // namespace kaldor_http
