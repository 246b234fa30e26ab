/*
 * Lays a form upload out as a row of adjoining segments, so that its exact length is known before
 * a byte is sent. build checks the part texts, then appends for each part a generated header, the
 * content and a line break, and last the closing boundary line. totalLength_ is the running end of
 * the body and gives each new segment its offset. produce later turns a body offset back into a
 * segment and a position inside it, and materialise calls it in a loop. File segments hold their
 * stream open from build on.
 */
#include "kaldor/MultipartKnownLengthProvider.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "foundation/HexDigit.h"
#include "foundation/StringFunctions.h"
#include "kaldor/HttpExchange.h"

namespace kaldor {

// With 21 fixed characters and 32 hexadecimal digits the boundary is 53 characters long, and the
// closing line built from it takes 59 bytes: two dashes before, two after and the line break.
std::string MultipartKnownLengthProvider::makeBoundary() {
    std::array<std::uint8_t, 16> random{};
    StringFunctions::fillRandomBytes(random);
    return "KorvSetKaldorBoundary" + hexText(random);
}

void MultipartKnownLengthProvider::addMemorySegment(std::string text) {
    if (text.empty())
        return;
    Segment segment;
    // The offset is the total before this text is added, which keeps segments contiguous from 0.
    // The size has to be taken before the text is moved away.
    segment.offset = totalLength_;
    segment.size = text.size();
    segment.data = std::move(text);
    totalLength_ += segment.size;
    segments_.push_back(std::move(segment));
}

std::expected<MultipartKnownLengthProvider, MultipartPrepareError>
MultipartKnownLengthProvider::build(std::span<const MultipartPartView> parts, const std::string& boundary) {
    MultipartKnownLengthProvider provider;
    provider.boundary_ = boundary;
    provider.contentType_ = "multipart/form-data; boundary=" + boundary;
    for (const MultipartPartView& part : parts) {
        // These texts are copied unescaped into the part header, so a quote or line break in them
        // would end the field early. The first bad part abandons the whole layout.
        if (!kaldor_http::isSafeToken(part.name) || !kaldor_http::isSafeHeaderText(part.filename) ||
            !kaldor_http::isSafeHeaderText(part.contentType))
            return std::unexpected(MultipartPrepareError::UnsafeText);

        std::string header;
        header.reserve(boundary.size() + part.name.size() + part.filename.size() + part.contentType.size() + 80);
        header += "--";
        header += boundary;
        header += "\r\nContent-Disposition: form-data; name=\"";
        header += part.name;
        header += '"';
        if (!part.filename.empty()) {
            header += "; filename=\"";
            header += part.filename;
            header += '"';
        }
        header += "\r\n";
        if (!part.contentType.empty()) {
            header += "Content-Type: ";
            header += part.contentType;
            header += "\r\n";
        }
        header += "\r\n";
        provider.addMemorySegment(std::move(header));

        if (!part.filePath.empty()) {
            std::error_code ec;
            // The size measured here becomes part of the announced length; later changes to the
            // file do not alter it.
            const std::uintmax_t size = std::filesystem::file_size(std::filesystem::path(part.filePath), ec);
            if (ec)
                return std::unexpected(MultipartPrepareError::FileUnreadable);
            auto stream = std::make_shared<std::ifstream>(std::string(part.filePath), std::ios::binary);
            if (!stream->is_open())
                return std::unexpected(MultipartPrepareError::FileUnreadable);
            Segment segment;
            segment.offset = provider.totalLength_;
            segment.size = size;
            segment.path = std::string(part.filePath);
            segment.stream = std::move(stream);
            provider.totalLength_ += size; // also when 0: the segment is then never read
            provider.segments_.push_back(std::move(segment));
        } else if (!part.data.empty()) {
            Segment segment;
            segment.offset = provider.totalLength_;
            segment.size = part.data.size();
            // The bytes are not copied; data stays empty, which is how produce tells this kind of
            // segment from a generated one.
            segment.external = part.data;
            provider.totalLength_ += segment.size;
            provider.segments_.push_back(std::move(segment));
        }
        provider.addMemorySegment("\r\n");
    }
    provider.addMemorySegment("--" + boundary + "--\r\n");
    return provider;
}

bool MultipartKnownLengthProvider::produce(std::uint64_t offset, std::uint64_t maxLength, const Sink& sink) {
    // An empty file gives a segment of size 0, which no offset can match, so the search goes on to
    // the segment that shares its offset.
    const auto it = std::find_if(segments_.begin(), segments_.end(), [&](const Segment& s) {
        return s.offset <= offset && offset < s.offset + s.size;
    });
    if (it == segments_.end() || maxLength == 0)
        return false;
    const std::uint64_t local = offset - it->offset;
    // Example: a file of 100000 bytes at offset 120 yields 65536 bytes at 120 and the remaining
    // 34464 at 65656, where local is 65536.
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>({it->size - local, maxLength, kChunkBytes}));
    if (it->isFile()) {
        std::ifstream& stream = *it->stream;
        // A short read leaves the stream in a failed state, in which seekg would fail too;
        // clearing it lets an offset be asked for again.
        stream.clear();
        stream.seekg(static_cast<std::streamoff>(local), std::ios::beg);
        if (stream.fail() || stream.bad())
            return false;
        if (!buffer_)
            buffer_ = std::make_unique<char[]>(kChunkBytes);
        stream.read(buffer_.get(), static_cast<std::streamsize>(count));
        // If the file shrank, the bytes that are left still go out, and the next call at the new
        // end returns false.
        const std::streamsize got = stream.gcount();
        if (got <= 0)
            return false;
        return sink(buffer_.get(), static_cast<std::size_t>(got));
    }
    if (!it->data.empty())
        return sink(it->data.data() + local, count);
    return sink(reinterpret_cast<const char*>(it->external.data()) + local, count);
}

std::string MultipartKnownLengthProvider::materialise() {
    std::string body;
    body.reserve(static_cast<std::size_t>(totalLength_));
    std::uint64_t offset = 0;
    while (offset < totalLength_) {
        // The sink advances the offset by what it received, as a call may yield less than asked.
        // When produce fails, the text gathered so far is returned.
        const bool ok = produce(offset, totalLength_ - offset, [&](const char* data, std::size_t size) {
            body.append(data, size);
            offset += size;
            return true;
        });
        if (!ok)
            break;
    }
    return body;
}

} // namespace kaldor
