#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

// The headers of one part of a multipart/form-data body.
struct MultipartHeader {
    std::string name;        // the disposition's name parameter; "" when absent or empty
    std::string filename;    // filename* (decoded to UTF-8) when given, else filename; "" when absent or empty
    std::string contentType; // the part's Content-Type as sent; "" when absent
    std::vector<std::pair<std::string, std::string>> headers; // names lower-cased, values as sent
};

// Incremental multipart/form-data parser: feed() takes the body in pieces of any size (a boundary may be
// split across pieces) and reports each part's header, its content in chunks and its end; finish() says
// whether the body ended properly. Nothing is buffered beyond one part header (at most 16 KiB) and a
// boundary's worth of bytes.
//
// Its reading of malformed input follows the common Node.js parser busboy, so both accept and refuse the
// same bodies: the body must use CRLF line ends; text before the first boundary and after the closing one
// is ignored; a part without a Content-Disposition of type form-data (or with a malformed one) is skipped
// without error; a boundary followed by anything but CRLF or "--" makes the parser skip to the next
// boundary; a part header that is malformed or longer than 16 KiB is an error, and so is a body that ends
// before its closing boundary.
class MultipartParser {
public:
    struct Callbacks {
        std::function<void(const MultipartHeader&)> onPartBegin;
        std::function<void(std::string_view)> onPartData; // never called with an empty chunk
        std::function<void()> onPartEnd;
    };

    static constexpr std::size_t kMaxPartHeaderBytes = 16 * 1024;
    static constexpr std::size_t kMaxBoundaryLength = 70;

    // The boundary of a Content-Type value, when its media type is multipart/form-data and it carries a
    // boundary parameter (quoted or not) of 1 to 70 characters.
    static std::optional<std::string> boundaryFromContentType(std::string_view contentType);

    MultipartParser(std::string_view boundary, Callbacks callbacks);

    // Returns false once the body is known to be malformed (see error()); later input is ignored.
    bool feed(std::string_view data);
    // End of the body: nullopt when the closing boundary was seen and nothing failed, else the error.
    std::optional<std::string> finish();

    bool complete() const { return complete_; }
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }

private:
    void segment(const char* data, std::size_t start, std::size_t end, bool isMatch);
    long headerPush(const char* data, std::size_t pos, std::size_t end);
    void headerDone();
    void emitData(const char* data, std::size_t length);
    void fail(std::string message);

    std::string needle_; // CRLF "--" boundary
    Callbacks callbacks_;
    std::size_t partial_ = 0; // bytes of needle_ matched at the end of the previous input

    // Part state.
    int postBoundary_ = 0; // 0 none, 1 just after a boundary, 2 saw "-", 3 saw CR
    bool headerActive_ = false;
    bool partActive_ = false;
    bool skipPart_ = false;
    bool complete_ = false;
    std::string error_;

    // Header parser state.
    int hState_ = 0; // 0 name, 1 optional whitespace, 2 value
    int hCrlf_ = 0;
    std::size_t hBytes_ = 0;
    std::string hName_;
    std::string hValue_;
    std::vector<std::pair<std::string, std::string>> hHeaders_;
};

} // namespace web
