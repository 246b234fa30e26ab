#pragma once
#include <cstdint>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <string_view>

// The gateway firmware upload's body reader: a multipart/form-data body read from the file the HTTP
// layer wrote, in 64 KiB chunks, the file part streamed to a staged file with its SHA-256, the three
// small text fields held in memory (each at most 64 KiB). Stateless functions; any thread.
namespace responder {

// What the reader collects from one request.
struct KaldorUploadParts {
    bool fileSeen = false;         // a webUpgradeFile part was stored
    std::string sentFileName;      // its filename parameter, as sent
    std::string uploadButton;      // data of "uploadfile"
    std::string providedFileName;  // data of "nx_filename"
    std::string providedSha256;    // data of "nx_sha256"
    std::string sha256;            // lower-case hex digest of the file data
    uint64_t size = 0;
};

// Buffered reader of one multipart body file. Header lines are capped at 8 KiB.
class MultipartFileReader {
public:
    using Sink = std::function<bool(std::span<const char>)>;
    static constexpr size_t kChunkBytes = 65536;
    static constexpr size_t kMaxLineBytes = 8192;

    MultipartFileReader(const std::string& path, const std::string& boundary);
    bool isOpen() const { return in_.is_open() && !in_.bad(); }
    // One line without its LF and one trailing CR.
    bool readLine(std::string& line, std::string& error);
    // The data up to the next delimiter; isLast when that was the closing boundary.
    bool readPartData(const Sink& sink, bool& isLast, std::string& error);
    void readMore();

private:
    std::ifstream in_;
    std::string delimiter_;
    std::string buffer_;
    bool eof_ = false;
};

// Parses the body; the webUpgradeFile data goes to `stagedPath`, created exclusively (mode 0600): an
// existing path there, a symlink included, fails the parse. On failure `error` holds the reason.
bool parseMultipartFormDataFile(const std::string& contentType, const std::string& bodyFilePath,
                                const std::string& stagedPath, KaldorUploadParts& parts, std::string& error);

// The last path component, "upload.bin" when empty, every byte outside [A-Za-z0-9._-] as "_".
std::string sanitizeUploadedFileName(std::string_view name);
std::string trimAscii(std::string_view text);
std::string toLowerAscii(std::string_view text);
std::string unquote(std::string_view text);
// Minimal HTML escaping of &, <, > and the double quote.
std::string escapeHtml(std::string_view text);

}  // namespace responder
