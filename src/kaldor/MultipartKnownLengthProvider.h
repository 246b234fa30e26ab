#pragma once
#include <cstdint>
#include <expected>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The body of a multipart/form-data upload, laid out before sending as segments whose total length is
// known: generated header texts and in-memory contents from memory, file contents read from disk in
// chunks while the request is written. No file is ever read whole into memory.
namespace kaldor {

// One part as the provider sees it. The views must stay valid while the provider lives.
struct MultipartPartView {
    std::string_view name;
    std::string_view filename;    // empty: no filename parameter
    std::string_view contentType; // empty: no Content-Type line
    std::span<const std::uint8_t> data;
    std::string_view filePath;    // not empty: the content is this file and `data` is unused
};

enum class MultipartPrepareError {
    UnsafeText,    // a name, file name or content type would break the framing (control byte, quote, ...)
    FileUnreadable, // a file part cannot be sized or opened
};

class MultipartKnownLengthProvider {
public:
    // The most bytes handed out by one produce() call, and the size of the one read buffer.
    static constexpr std::size_t kChunkBytes = 65536;

    struct Segment {
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
        std::string data;                          // owned bytes of a generated text
        std::span<const std::uint8_t> external;    // bytes of an in-memory part, owned by the caller
        std::string path;                          // not empty for a file segment
        std::shared_ptr<std::ifstream> stream;     // the open file of a file segment
        bool isFile() const noexcept { return !path.empty(); }
    };

    using Sink = std::function<bool(const char* data, std::size_t size)>;

    // "KorvSetKaldorBoundary" and 32 random hexadecimal digits from the system's cryptographic generator.
    // Throws std::runtime_error when the generator fails.
    static std::string makeBoundary();

    // Lays out the body for `parts` with `boundary`. Field names may not hold control bytes, spaces or
    // double quotes; file names and content types no control bytes or double quotes.
    static std::expected<MultipartKnownLengthProvider, MultipartPrepareError>
    build(std::span<const MultipartPartView> parts, const std::string& boundary);

    const std::string& boundary() const noexcept { return boundary_; }
    // "multipart/form-data; boundary=" + boundary
    const std::string& contentType() const noexcept { return contentType_; }
    std::uint64_t totalLength() const noexcept { return totalLength_; }
    const std::vector<Segment>& segments() const noexcept { return segments_; }

    // Appends a generated text as a memory segment; an empty text adds nothing.
    void addMemorySegment(std::string text);

    // Hands the bytes at `offset` to `sink`: never more than `maxLength`, never more than kChunkBytes and
    // never across a segment boundary. Returns false when there is no such byte, a file cannot be read
    // there (it shrank or became unreadable), or the sink refuses; otherwise the sink's answer.
    bool produce(std::uint64_t offset, std::uint64_t maxLength, const Sink& sink);

    // The whole body in one string (tests and small bodies only).
    std::string materialise();

private:
    std::string boundary_;
    std::string contentType_;
    std::uint64_t totalLength_ = 0;
    std::vector<Segment> segments_;
    std::unique_ptr<char[]> buffer_; // kChunkBytes, allocated on the first file read
};

} // namespace kaldor
