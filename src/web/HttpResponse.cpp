/*
 * Builds responses and edits their header list. Each factory fills one body source: the response's
 * own text, a shared text, or file paths with perhaps an open descriptor; nothing is read from
 * disk here. Content-Type is an ordinary entry in the header list, set through setHeader, so a
 * later setHeader or removeHeader call for that name affects it as well.
 */
#include "web/HttpResponse.h"

#include <unistd.h>

#include "web/MimeTypes.h"
#include "web/detail/TextUtil.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace web {
namespace {
const std::string kEmptyHeader;
}

HttpResponsePtr HttpResponse::newResponse(int status) {
    auto response = std::make_shared<HttpResponse>();
    response->status_ = status;
    response->setContentType(std::string(kHtmlContentType));
    return response;
}

HttpResponsePtr HttpResponse::newJsonResponse(const nlohmann::json& value, int status) {
    auto response = std::make_shared<HttpResponse>();
    response->status_ = status;
    response->body_ = value.dump(); // strict: invalid UTF-8 throws here, before anything is sent
    response->setContentType(std::string(kJsonContentType));
    return response;
}

HttpResponsePtr HttpResponse::newTextResponse(std::string body, int status, std::string contentType) {
    auto response = std::make_shared<HttpResponse>();
    response->status_ = status;
    response->body_ = std::move(body);
    response->setContentType(std::move(contentType));
    return response;
}

HttpResponsePtr HttpResponse::newSharedTextResponse(std::shared_ptr<const std::string> body, int status,
                                                   std::string contentType) {
    auto response = std::make_shared<HttpResponse>();
    response->status_ = status;
    // body_ stays empty here, so body() returns the shared text, or the empty body_ when the
    // pointer is null.
    response->sharedBody_ = std::move(body);
    response->setContentType(std::move(contentType));
    return response;
}

HttpResponsePtr HttpResponse::newRedirect(std::string location, int status) {
    auto response = newResponse(status);
    response->setHeader("Location", std::move(location));
    return response;
}

HttpResponsePtr HttpResponse::newFileResponse(std::filesystem::path path, std::string attachmentName,
                                              std::string contentType) {
    auto response = std::make_shared<HttpResponse>();
    // The type is derived from the path, so this has to run before path is moved into filePath_
    // below.
    if (contentType.empty())
        contentType = std::string(mimeTypeForPath(path.filename().string()));
    response->setContentType(std::move(contentType));
    if (!attachmentName.empty())
        response->setHeader("Content-Disposition", attachmentDisposition(attachmentName));
    response->filePath_ = std::move(path);
    return response;
}

HttpResponsePtr HttpResponse::newFilesResponse(std::vector<std::filesystem::path> paths, std::string attachmentName,
                                               std::string contentType) {
    // front() and begin() + 1 below need at least one element.
    if (paths.empty())
        return newResponse(404);
    // The first path is copied, not moved, so the vector is still intact for the next line. With a
    // single path the remaining range is empty and moreFiles_ stays empty.
    auto response = newFileResponse(paths.front(), std::move(attachmentName), std::move(contentType));
    response->moreFiles_.assign(std::make_move_iterator(paths.begin() + 1), std::make_move_iterator(paths.end()));
    return response;
}

HttpResponsePtr HttpResponse::newOpenedFileResponse(std::filesystem::path path, int descriptor) {
    auto response = newFileResponse(std::move(path));
    // The descriptor sits in a shared_ptr so that copies of the response share it and it is closed
    // once, when the last owner goes. A negative value is stored but never passed to close.
    response->openedFile_ = std::shared_ptr<const int>(new int(descriptor), [](const int* fd) {
        if (*fd >= 0)
            ::close(*fd);
        delete fd;
    });
    return response;
}

void HttpResponse::setHeader(std::string name, std::string value) {
    // Removal comes first, while name still holds its text; the next line moves it away. The new
    // field goes to the end of the list, so replacing a header can change its position.
    removeHeader(name);
    headers_.emplace_back(std::move(name), std::move(value));
}

void HttpResponse::addHeader(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
}

void HttpResponse::removeHeader(std::string_view name) {
    std::erase_if(headers_, [&](const auto& entry) { return detail::iequals(entry.first, name); });
}

const std::string& HttpResponse::getHeader(std::string_view name) const {
    for (const auto& [key, value] : headers_)
        if (detail::iequals(key, name))
            return value;
    return kEmptyHeader;
}

bool HttpResponse::hasHeader(std::string_view name) const {
    return std::any_of(headers_.begin(), headers_.end(),
                       [&](const auto& entry) { return detail::iequals(entry.first, name); });
}

std::string attachmentDisposition(std::string_view fileName) {
    std::string out = "attachment; filename=\"";
    for (const char c : fileName) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for values
        // below 0x20. The unsigned copy keeps them, so UTF-8 names survive byte for byte.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            continue;
        // The backslash goes in before the character it protects: a"b is written as a\"b, which
        // keeps the quote from ending the value early.
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

} // namespace web
