#include "kaldor/HttpReplyParser.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <zlib.h>

#include "foundation/HexDigit.h"

namespace kaldor_http {

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
// A chunk-size line (hex size and extensions) longer than this is not from a sane peer.
constexpr std::size_t kMaxChunkLineBytes = 4096;
// Hex digits of a chunk size; 15 keep the value below 2^60, far above the body cap.
constexpr std::size_t kMaxChunkSizeDigits = 15;

char replyLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (replyLowerAscii(a[i]) != replyLowerAscii(b[i]))
            return false;
    return true;
}

std::string_view trimOws(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}


// Inflates `input` (zlib window bits as for inflateInit2) into `out`, refusing more than `limit` bytes.
// Returns false on a corrupt or truncated stream; sets `tooLarge` when the limit was hit.
bool inflateBody(const std::string& input, int windowBits, std::size_t limit, std::string& out, bool& tooLarge) {
    z_stream stream{};
    if (inflateInit2(&stream, windowBits) != Z_OK)
        return false;
    out.clear();
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    char buffer[16384];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END)
            break;
        const std::size_t produced = sizeof buffer - stream.avail_out;
        if (out.size() + produced > limit) {
            tooLarge = true;
            break;
        }
        out.append(buffer, produced);
        if (rc == Z_OK && produced == 0 && stream.avail_in == 0)
            break; // input ended before the end of the stream
    }
    inflateEnd(&stream);
    return rc == Z_STREAM_END && !tooLarge;
}

} // namespace

const char* toString(ReplyError error) noexcept {
    switch (error) {
    case ReplyError::None: return "none";
    case ReplyError::HeaderTooLarge: return "reply header block too large";
    case ReplyError::MalformedStatusLine: return "malformed status line";
    case ReplyError::MalformedFraming: return "malformed chunked body";
    case ReplyError::BodyTooLarge: return "reply body too large";
    case ReplyError::Truncated: return "reply truncated";
    case ReplyError::DecodeFailed: return "reply body does not decode";
    }
    return "unknown";
}

HttpReplyParser::HttpReplyParser(std::size_t maxHeaderBytes, std::size_t maxBodyBytes)
    : maxHeaderBytes_(maxHeaderBytes), maxBodyBytes_(maxBodyBytes) {}

HttpReplyParser::State HttpReplyParser::fail(ReplyError error) {
    state_ = State::Failed;
    error_ = error;
    body_.clear();
    return state_;
}

HttpReplyParser::State HttpReplyParser::feed(std::string_view bytes) {
    if (state_ == State::Complete || state_ == State::Failed)
        return state_;
    if (state_ == State::Body)
        return feedBody(bytes);

    const std::size_t searchFrom = head_.size() >= 3 ? head_.size() - 3 : 0;
    // Never hold more than the cap (plus the three bytes a split terminator may need).
    const std::size_t room = maxHeaderBytes_ + 3 - std::min(head_.size(), maxHeaderBytes_ + 3);
    const std::size_t take = std::min(bytes.size(), room);
    head_.append(bytes.data(), take);

    // A reply that does not even begin like one is refused at once instead of waiting for more.
    const std::size_t prefix = std::min<std::size_t>(head_.size(), 5);
    if (head_.compare(0, prefix, std::string_view("HTTP/").substr(0, prefix)) != 0)
        return fail(ReplyError::MalformedStatusLine);

    const std::size_t end = head_.find(kHeaderEnd, searchFrom);
    if (end == std::string::npos || end + kHeaderEnd.size() > maxHeaderBytes_) {
        if (head_.size() >= maxHeaderBytes_ || (end != std::string::npos))
            return fail(ReplyError::HeaderTooLarge);
        return state_;
    }
    // Bytes after the header block belong to the body: those taken into head_ and any not taken.
    std::string rest = head_.substr(end + kHeaderEnd.size());
    rest.append(bytes.substr(take));
    head_.resize(end + kHeaderEnd.size());
    if (parseHeaderBlock(end) != State::Body)
        return state_;
    return rest.empty() ? state_ : feedBody(rest);
}

HttpReplyParser::State HttpReplyParser::parseHeaderBlock(std::size_t headerEnd) {
    headersDone_ = true;
    headEnd_ = headerEnd;
    // Status line: "HTTP/" …, the first space on the first line, then three digits.
    const std::size_t lineEnd = head_.find("\r\n");
    const std::size_t space = head_.find(' ');
    if (head_.size() <= 4 || lineEnd == std::string::npos || head_.compare(0, 5, "HTTP/") != 0 ||
        space == std::string::npos || space > lineEnd || lineEnd - space - 1 < 3)
        return fail(ReplyError::MalformedStatusLine);
    int code = 0;
    for (std::size_t i = space + 1; i < space + 4; ++i) {
        const char c = head_[i];
        if (c < '0' || c > '9')
            return fail(ReplyError::MalformedStatusLine);
        code = code * 10 + (c - '0');
    }
    hasStatus_ = true;
    status_ = code;

    // Framing and coding, from the header fields.
    std::optional<std::uint64_t> contentLength;
    bool lengthTooLarge = false;
    bool chunked = false;
    bool transferCoded = false;
    std::string_view fields(head_.data() + lineEnd + 2, headerEnd > lineEnd + 2 ? headerEnd - lineEnd - 2 : 0);
    while (!fields.empty()) {
        const std::size_t eol = fields.find("\r\n");
        std::string_view line = fields.substr(0, eol);
        fields.remove_prefix(eol == std::string_view::npos ? fields.size() : eol + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = trimOws(line.substr(0, colon));
        const std::string_view value = trimOws(line.substr(colon + 1));
        if (equalsIgnoreCase(name, "content-length")) {
            if (contentLength || lengthTooLarge)
                continue; // the first one counts
            std::uint64_t n = 0;
            std::size_t digits = 0;
            while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') {
                if (n > (maxBodyBytes_ + 1) * 10) { // far beyond the cap: stop counting
                    lengthTooLarge = true;
                    break;
                }
                n = n * 10 + static_cast<std::uint64_t>(value[digits] - '0');
                ++digits;
            }
            if (lengthTooLarge || (digits > 0 && n > maxBodyBytes_))
                lengthTooLarge = true;
            else if (digits > 0)
                contentLength = n; // a value that is not a number counts as no length
        } else if (equalsIgnoreCase(name, "transfer-encoding")) {
            transferCoded = true;
            std::string_view last = value;
            const std::size_t comma = last.rfind(',');
            if (comma != std::string_view::npos)
                last = trimOws(last.substr(comma + 1));
            chunked = equalsIgnoreCase(last, "chunked");
        } else if (equalsIgnoreCase(name, "content-encoding")) {
            if (equalsIgnoreCase(value, "gzip") || equalsIgnoreCase(value, "x-gzip"))
                coding_ = Coding::Gzip;
            else if (equalsIgnoreCase(value, "deflate"))
                coding_ = Coding::Deflate;
            else
                coding_ = Coding::Identity; // identity, or a coding we cannot undo: passed on as received
        }
    }

    state_ = State::Body;
    if ((status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304) {
        bodyMode_ = BodyMode::None;
        return complete();
    }
    if (chunked) {
        bodyMode_ = BodyMode::Chunked;
        chunkState_ = ChunkState::SizeLine;
        return state_;
    }
    if (transferCoded) { // a transfer coding other than chunked: the body runs to the close
        bodyMode_ = BodyMode::UntilClose;
        return state_;
    }
    if (lengthTooLarge)
        return fail(ReplyError::BodyTooLarge);
    if (contentLength) {
        bodyMode_ = BodyMode::Length;
        remaining_ = *contentLength;
        body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, 1024 * 1024)));
        return remaining_ == 0 ? complete() : state_;
    }
    bodyMode_ = BodyMode::UntilClose;
    return state_;
}

bool HttpReplyParser::appendBody(std::string_view bytes) {
    if (body_.size() + bytes.size() > maxBodyBytes_) {
        fail(ReplyError::BodyTooLarge);
        return false;
    }
    body_.append(bytes);
    return true;
}

HttpReplyParser::State HttpReplyParser::feedBody(std::string_view bytes) {
    switch (bodyMode_) {
    case BodyMode::None:
        return complete();
    case BodyMode::Length: {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
        if (!appendBody(bytes.substr(0, take)))
            return state_;
        remaining_ -= take; // bytes beyond the announced length are dropped
        return remaining_ == 0 ? complete() : state_;
    }
    case BodyMode::UntilClose:
        appendBody(bytes);
        return state_;
    case BodyMode::Chunked:
        return feedChunked(bytes);
    }
    return state_;
}

HttpReplyParser::State HttpReplyParser::feedChunked(std::string_view bytes) {
    while (!bytes.empty() && state_ == State::Body) {
        switch (chunkState_) {
        case ChunkState::SizeLine:
        case ChunkState::Trailers: {
            const std::size_t lf = bytes.find('\n');
            const std::string_view piece = bytes.substr(0, lf == std::string_view::npos ? bytes.size() : lf + 1);
            bytes.remove_prefix(piece.size());
            if (chunkState_ == ChunkState::SizeLine) {
                if (line_.size() + piece.size() > kMaxChunkLineBytes)
                    return fail(ReplyError::MalformedFraming);
            } else {
                trailerBytes_ += piece.size();
                if (headEnd_ + trailerBytes_ > maxHeaderBytes_)
                    return fail(ReplyError::HeaderTooLarge);
            }
            line_.append(piece);
            if (line_.back() != '\n')
                break; // the line goes on in the next bytes
            if (line_.size() < 2 || line_[line_.size() - 2] != '\r')
                return fail(ReplyError::MalformedFraming);
            const std::string_view text(line_.data(), line_.size() - 2);
            if (chunkState_ == ChunkState::Trailers) {
                const bool last = text.empty();
                line_.clear();
                if (last)
                    return complete();
                break;
            }
            std::uint64_t size = 0;
            std::size_t digits = 0;
            while (digits < text.size() && hexDigitValue(text[digits]) >= 0) {
                if (digits == kMaxChunkSizeDigits)
                    return fail(ReplyError::BodyTooLarge);
                size = size * 16 + static_cast<std::uint64_t>(hexDigitValue(text[digits]));
                ++digits;
            }
            const std::string_view after = text.substr(digits);
            if (digits == 0 || !(after.empty() || after.front() == ';' || after.front() == ' ' || after.front() == '\t'))
                return fail(ReplyError::MalformedFraming);
            line_.clear();
            if (size == 0) {
                chunkState_ = ChunkState::Trailers;
            } else {
                if (body_.size() + size > maxBodyBytes_)
                    return fail(ReplyError::BodyTooLarge);
                remaining_ = size;
                chunkState_ = ChunkState::Data;
            }
            break;
        }
        case ChunkState::Data: {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
            if (!appendBody(bytes.substr(0, take)))
                return state_;
            bytes.remove_prefix(take);
            remaining_ -= take;
            if (remaining_ == 0)
                chunkState_ = ChunkState::DataEnd;
            break;
        }
        case ChunkState::DataEnd: {
            // The CR LF after the chunk data, possibly split across reads.
            line_.push_back(bytes.front());
            bytes.remove_prefix(1);
            if (line_.size() == 1 && line_[0] != '\r')
                return fail(ReplyError::MalformedFraming);
            if (line_.size() == 2) {
                if (line_[1] != '\n')
                    return fail(ReplyError::MalformedFraming);
                line_.clear();
                chunkState_ = ChunkState::SizeLine;
            }
            break;
        }
        }
    }
    return state_;
}

HttpReplyParser::State HttpReplyParser::complete() {
    if (coding_ != Coding::Identity && !body_.empty()) {
        std::string decoded;
        bool tooLarge = false;
        bool ok = false;
        if (coding_ == Coding::Gzip) {
            ok = inflateBody(body_, 15 + 16, maxBodyBytes_, decoded, tooLarge);
        } else {
            // "deflate" is meant as a zlib stream, but some servers send raw deflate data.
            ok = inflateBody(body_, 15, maxBodyBytes_, decoded, tooLarge);
            if (!ok && !tooLarge)
                ok = inflateBody(body_, -15, maxBodyBytes_, decoded, tooLarge);
        }
        if (!ok)
            return fail(tooLarge ? ReplyError::BodyTooLarge : ReplyError::DecodeFailed);
        body_ = std::move(decoded);
    }
    state_ = State::Complete;
    line_.clear();
    line_.shrink_to_fit();
    return state_;
}

HttpReplyParser::State HttpReplyParser::finish() {
    if (state_ == State::Body && bodyMode_ == BodyMode::UntilClose)
        return complete();
    if (state_ == State::Headers || state_ == State::Body)
        return fail(ReplyError::Truncated);
    return state_;
}

std::string_view HttpReplyParser::header(std::string_view name) const {
    if (!headersDone_)
        return {};
    std::string_view fields(head_.data(), headEnd_);
    const std::size_t first = fields.find("\r\n");
    if (first == std::string_view::npos)
        return {};
    fields.remove_prefix(first + 2);
    while (!fields.empty()) {
        const std::size_t eol = fields.find("\r\n");
        const std::string_view line = fields.substr(0, eol);
        fields.remove_prefix(eol == std::string_view::npos ? fields.size() : eol + 2);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && equalsIgnoreCase(trimOws(line.substr(0, colon)), name))
            return trimOws(line.substr(colon + 1));
    }
    return {};
}

} // namespace kaldor_http
