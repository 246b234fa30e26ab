#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

class HttpResponse;
using HttpResponsePtr = std::shared_ptr<HttpResponse>;

// The reply to one request. A handler builds it, on any thread, and hands it to its ResponseCallback.
class HttpResponse {
public:
    using Pairs = std::vector<std::pair<std::string, std::string>>;

    static constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
    static constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";

    // Status 200 (or the given one), Content-Type text/html; charset=utf-8, empty body.
    static HttpResponsePtr newResponse(int status = 200);
    // The value as compact JSON (members in key order, non-ASCII as UTF-8). Throws nlohmann's type_error
    // for text that is not valid UTF-8, before anything is sent.
    static HttpResponsePtr newJsonResponse(const nlohmann::json& value, int status = 200);
    static HttpResponsePtr newTextResponse(std::string body, int status = 200,
                                           std::string contentType = "text/plain; charset=utf-8");
    // A body kept elsewhere (a reply document that is sent again and again): the response shares the text
    // and the connection writes it from there, never copying it. A null text is an empty body.
    static HttpResponsePtr newSharedTextResponse(std::shared_ptr<const std::string> body, int status = 200,
                                                 std::string contentType = "text/plain; charset=utf-8");
    // Location header set to the target.
    static HttpResponsePtr newRedirect(std::string location, int status = 302);
    // The file's content, streamed from disk when the response is sent. The content type follows the
    // extension unless given; with an attachment name a Content-Disposition "attachment" header is added
    // (quotes and backslashes escaped, control characters dropped). A file that cannot be opened when the
    // response is sent becomes a 404 through the error handler.
    static HttpResponsePtr newFileResponse(std::filesystem::path path, std::string attachmentName = {},
                                           std::string contentType = {});
    // The contents of several files one after another (a log and its rolled parts), streamed from disk when
    // the response is sent, each as long as it is when the response is sent; a file that cannot be opened
    // then is left out (none: a 404 through the error handler; no paths: a bare 404). Content type and attachment name as for
    // newFileResponse, the type following the first path.
    static HttpResponsePtr newFilesResponse(std::vector<std::filesystem::path> paths, std::string attachmentName = {},
                                            std::string contentType = {});
    // A file already opened and checked (static files): `descriptor` is owned by the response from now
    // on and is what gets sent; the path only names it (content type, logs).
    static HttpResponsePtr newOpenedFileResponse(std::filesystem::path path, int descriptor);

    int status() const { return status_; }
    void setStatus(int status) { status_ = status; }

    const std::string& body() const { return sharedBody_ ? *sharedBody_ : body_; }
    // Whether the body is a kept text shared with other responses (newSharedTextResponse).
    bool sharesBody() const { return sharedBody_ != nullptr; }
    void setBody(std::string body) {
        body_ = std::move(body);
        sharedBody_.reset();
    }

    const std::string& contentType() const { return getHeader("Content-Type"); }
    void setContentType(std::string value) { setHeader("Content-Type", std::move(value)); }

    // Header fields. setHeader replaces every field of that name (names compared without regard to case),
    // addHeader appends one more. Fields whose name or value hold CR, LF or NUL are dropped when sent.
    void setHeader(std::string name, std::string value);
    void addHeader(std::string name, std::string value);
    void removeHeader(std::string_view name);
    const std::string& getHeader(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    const Pairs& headers() const { return headers_; }

    bool isFile() const { return !filePath_.empty(); }
    const std::filesystem::path& filePath() const { return filePath_; }
    // The files sent after filePath() (newFilesResponse).
    const std::vector<std::filesystem::path>& moreFiles() const { return moreFiles_; }
    // The descriptor of newOpenedFileResponse, or -1 (the file is opened by path when sent).
    int openedFile() const { return openedFile_ ? *openedFile_ : -1; }

    // Close the connection after this response.
    void setCloseConnection(bool close) { closeConnection_ = close; }
    bool closeConnection() const { return closeConnection_; }

private:
    int status_ = 200;
    std::string body_;
    std::shared_ptr<const std::string> sharedBody_;  // when set, the body (body_ is then empty)
    Pairs headers_;
    std::filesystem::path filePath_;
    std::vector<std::filesystem::path> moreFiles_;
    std::shared_ptr<const int> openedFile_;  // closes the descriptor with the last copy
    bool closeConnection_ = false;
};

// Called exactly once per request with the response; may be called from any thread (the response is
// handed to the connection's I/O thread). Later calls are ignored. When every copy of a callback is
// destroyed without having been called, the request is answered 500.
using ResponseCallback = std::function<void(const HttpResponsePtr&)>;

// Text for a Content-Disposition header: attachment; filename="name" with quotes and backslashes escaped
// and control characters left out.
std::string attachmentDisposition(std::string_view fileName);

} // namespace web
