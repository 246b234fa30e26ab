#include "simulator/KaldorUpload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>

#include <openssl/evp.h>

namespace responder {

namespace {

constexpr size_t kMaxFieldBytes = 65536;

struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The staged file: exclusive creation, written through the descriptor.
class StagedFileWriter {
public:
    explicit StagedFileWriter(const std::string& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)) {}
    ~StagedFileWriter() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool isOpen() const { return fd_ >= 0; }
    bool write(std::span<const char> data) {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                failed_ = true;
                return false;
            }
            done += size_t(n);
        }
        return true;
    }
    bool finish() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 && !failed_;
    }

private:
    int fd_ = -1;
    bool failed_ = false;
};

}  // namespace

std::string trimAscii(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return std::string(text.substr(begin, end - begin));
}

std::string toLowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string unquote(std::string_view text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return std::string(text.substr(1, text.size() - 2));
    return std::string(text);
}

std::string escapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string sanitizeUploadedFileName(std::string_view name) {
    const size_t slash = name.rfind('/');
    std::string component(slash == std::string_view::npos ? name : name.substr(slash + 1));
    if (component.empty()) component = "upload.bin";
    for (char& c : component) {
        const unsigned char u = static_cast<unsigned char>(c);
        const bool safe = (u < 0x80 && std::isalnum(u)) || c == '-' || c == '.' || c == '_';
        if (!safe) c = '_';
    }
    return component;
}

MultipartFileReader::MultipartFileReader(const std::string& path, const std::string& boundary)
    : in_(path, std::ios::binary), delimiter_("\r\n--" + boundary) {}

void MultipartFileReader::readMore() {
    if (eof_) return;
    const size_t before = buffer_.size();
    size_t got = 0;
    // Read straight into the buffer's new tail, without zero-filling it first.
    buffer_.resize_and_overwrite(before + kChunkBytes, [&](char* data, size_t) {
        in_.read(data + before, std::streamsize(kChunkBytes));
        got = size_t(in_.gcount());
        return before + got;
    });
    if (got == 0 || in_.eof() || in_.bad()) eof_ = true;
}

bool MultipartFileReader::readLine(std::string& line, std::string& error) {
    size_t lf;
    while ((lf = buffer_.find('\n')) == std::string::npos) {
        if (buffer_.size() > kMaxLineBytes) {
            error = "Malformed multipart body (line too long)";
            return false;
        }
        if (eof_) {
            error = "Malformed multipart body (unexpected end of file)";
            return false;
        }
        readMore();
    }
    if (lf > kMaxLineBytes) {
        error = "Malformed multipart body (line too long)";
        return false;
    }
    line.assign(buffer_, 0, lf);
    buffer_.erase(0, lf + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

bool MultipartFileReader::readPartData(const Sink& sink, bool& isLast, std::string& error) {
    isLast = false;
    for (;;) {
        const size_t at = buffer_.find(delimiter_);
        if (at != std::string::npos) {
            if (at > 0 && !sink(std::span<const char>(buffer_.data(), at))) {
                error = "failed to consume multipart data";
                return false;
            }
            buffer_.erase(0, at + delimiter_.size());
            break;
        }
        if (eof_) {
            error = "Malformed multipart body (closing boundary not found)";
            return false;
        }
        // Keep a tail that could be the start of a delimiter split across two reads.
        const size_t keep = delimiter_.size() - 1;
        if (buffer_.size() > keep) {
            const size_t hand = buffer_.size() - keep;
            if (!sink(std::span<const char>(buffer_.data(), hand))) {
                error = "failed to consume multipart data";
                return false;
            }
            buffer_.erase(0, hand);
        }
        readMore();
    }
    while (buffer_.size() < 2 && !eof_) readMore();
    if (buffer_.size() < 2) {
        error = "Malformed multipart body (boundary suffix missing)";
        return false;
    }
    if (buffer_.compare(0, 2, "--") == 0) {
        buffer_.erase(0, 2);
        if (buffer_.size() < 2 && !eof_) readMore();
        if (buffer_.compare(0, 2, "\r\n") == 0) buffer_.erase(0, 2);
        isLast = true;
        return true;
    }
    if (buffer_.compare(0, 2, "\r\n") == 0) {
        buffer_.erase(0, 2);
        return true;
    }
    error = "Malformed multipart body (unexpected boundary suffix)";
    return false;
}

bool parseMultipartFormDataFile(const std::string& contentType, const std::string& bodyFilePath,
                                const std::string& stagedPath, KaldorUploadParts& parts, std::string& error) {
    const std::string lowered = toLowerAscii(contentType);
    const size_t marker = lowered.find("boundary=");
    std::string boundary;
    if (lowered.find("multipart/form-data") != std::string::npos && marker != std::string::npos) {
        const size_t start = marker + 9;
        const size_t end = contentType.find(';', start);
        boundary = unquote(trimAscii(contentType.substr(start, end == std::string::npos ? std::string::npos : end - start)));
    }
    if (boundary.empty()) {
        error = "Content-Type must be multipart/form-data with boundary";
        return false;
    }
    MultipartFileReader reader(bodyFilePath, boundary);
    if (!reader.isOpen()) {
        error = "failed to open multipart body file";
        return false;
    }
    std::string line;
    if (!reader.readLine(line, error)) return false;
    if (line != "--" + boundary) {
        error = "Multipart boundary not found";
        return false;
    }
    for (bool last = false; !last;) {
        std::string name;
        std::string fileName;
        for (;;) {
            if (!reader.readLine(line, error)) return false;
            if (line.empty()) break;
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            const std::string header = toLowerAscii(trimAscii(std::string_view(line).substr(0, colon)));
            const std::string value = trimAscii(std::string_view(line).substr(colon + 1));
            if (header != "content-disposition") continue;
            size_t start = 0;
            while (start <= value.size()) {
                size_t end = value.find(';', start);
                if (end == std::string::npos) end = value.size();
                const std::string piece = trimAscii(std::string_view(value).substr(start, end - start));
                if (const size_t eq = piece.find('='); eq != std::string::npos) {
                    const std::string key = toLowerAscii(trimAscii(std::string_view(piece).substr(0, eq)));
                    const std::string parameter = unquote(trimAscii(std::string_view(piece).substr(eq + 1)));
                    if (key == "name") name = parameter;
                    else if (key == "filename") fileName = parameter;
                }
                start = end + 1;
            }
        }
        if (name == "webUpgradeFile") {
            if (parts.fileSeen) {
                error = "duplicate multipart field 'webUpgradeFile'";
                return false;
            }
            StagedFileWriter staged(stagedPath);
            if (!staged.isOpen()) {
                error = "failed to open temp upload file";
                return false;
            }
            std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
            const bool digestStarted = digest && EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) == 1;
            uint64_t size = 0;
            const bool read = reader.readPartData(
                [&](std::span<const char> chunk) {
                    if (!digestStarted || !staged.write(chunk)) return false;
                    if (EVP_DigestUpdate(digest.get(), chunk.data(), chunk.size()) != 1) return false;
                    size += chunk.size();
                    return true;
                },
                last, error);
            if (!read) return false;
            if (!staged.finish()) {
                error = "failed to write upload file";
                return false;
            }
            unsigned char hash[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            if (EVP_DigestFinal_ex(digest.get(), hash, &length) != 1) {
                error = "failed to compute sha256";
                return false;
            }
            parts.sha256.clear();
            for (unsigned i = 0; i < length; ++i) {
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02x", hash[i]);
                parts.sha256 += hex;
            }
            parts.size = size;
            parts.fileSeen = true;
            parts.sentFileName = fileName;
            continue;
        }
        std::string* field = name == "nx_sha256"     ? &parts.providedSha256
                             : name == "uploadfile"  ? &parts.uploadButton
                             : name == "nx_filename" ? &parts.providedFileName
                                                     : nullptr;
        std::string collected;
        const bool read = reader.readPartData(
            [&](std::span<const char> chunk) {
                if (!field) return true;
                if (collected.size() + chunk.size() > kMaxFieldBytes) return false;
                collected.append(chunk.data(), chunk.size());
                return true;
            },
            last, error);
        if (!read) return false;
        if (field) *field = std::move(collected);
    }
    return true;
}

}  // namespace responder
