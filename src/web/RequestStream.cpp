/*
 * Turns body chunks into callbacks, either unchanged or as parsed multipart parts. The two factory
 * functions at the end create the readers, and whoever reads the body then drives them through
 * onData and onFinish. Both readers empty their finish callback before calling it, so it runs at
 * most once.
 */
#include "web/RequestStream.h"

namespace web {
namespace {

class RawReader final : public RequestStreamReader {
public:
    RawReader(DataCallback data, FinishCallback finish) : data_(std::move(data)), finish_(std::move(finish)) {}
    void onData(std::string_view chunk) override {
        if (data_ && !chunk.empty())
            data_(chunk);
    }
    void onFinish(std::optional<std::string> error) override {
        // Moving the callback out first means that a repeated or nested onFinish finds nothing to
        // call.
        if (auto finish = std::exchange(finish_, nullptr))
            finish(std::move(error));
    }

private:
    DataCallback data_;
    FinishCallback finish_;
};

class MultipartReader final : public RequestStreamReader {
public:
    // A null request is treated like one without a usable boundary: no parser is created and the
    // flag is set for the factory to act on.
    MultipartReader(const HttpRequestPtr& request, MultipartHeaderCallback header, MultipartDataCallback data,
                    FinishCallback finish)
        : finish_(std::move(finish)) {
        const auto boundary = request ? MultipartParser::boundaryFromContentType(request->contentType())
                                      : std::nullopt;
        if (!boundary) {
            badContentType_ = true;
            return;
        }
        // Content and end of part go through two lambdas; sharing one object keeps any state
        // inside the callback common to both.
        auto dataCallback = std::make_shared<MultipartDataCallback>(std::move(data));
        MultipartParser::Callbacks callbacks;
        callbacks.onPartBegin = std::move(header);
        callbacks.onPartData = [dataCallback](std::string_view chunk) {
            if (*dataCallback)
                (*dataCallback)(chunk.data(), chunk.size());
        };
        callbacks.onPartEnd = [dataCallback] {
            // Length 0 is unambiguous as the end mark because the parser does not report empty
            // chunks.
            if (*dataCallback)
                (*dataCallback)(nullptr, 0);
        };
        parser_.emplace(*boundary, std::move(callbacks));
    }

    bool badContentType() const { return badContentType_; }

    void onData(std::string_view chunk) override {
        // An empty finish_ marks the reader as done, so chunks after a failure are ignored. It
        // also means that the finish callback must be set for any data to be parsed.
        if (!parser_ || !finish_)
            return;
        if (!parser_->feed(chunk))
            onFinish(parser_->error());
    }

    void onFinish(std::optional<std::string> error) override {
        if (!finish_)
            return;
        // An error passed in is kept. Otherwise the parser has the last word, so a body that ended
        // before its closing boundary still finishes with an error.
        if (!error) {
            if (badContentType_)
                error = "Content-Type is not multipart/form-data with a boundary";
            else if (parser_)
                error = parser_->finish();
        }
        auto finish = std::exchange(finish_, nullptr);
        finish(std::move(error));
    }

private:
    std::optional<MultipartParser> parser_;
    FinishCallback finish_;
    bool badContentType_ = false;
};

} // namespace

std::shared_ptr<RequestStreamReader> RequestStreamReader::newReader(DataCallback data, FinishCallback finish) {
    return std::make_shared<RawReader>(std::move(data), std::move(finish));
}

// With an unusable content type the finish callback runs inside this call, before the caller holds
// the reader. The reader returned is not null and ignores later chunks.
std::shared_ptr<RequestStreamReader> RequestStreamReader::newMultipartReader(const HttpRequestPtr& request,
                                                                             MultipartHeaderCallback header,
                                                                             MultipartDataCallback data,
                                                                             FinishCallback finish) {
    auto reader = std::make_shared<MultipartReader>(request, std::move(header), std::move(data), std::move(finish));
    // A body that cannot be multipart is refused before any of it is read.
    if (reader->badContentType())
        reader->onFinish("Content-Type is not multipart/form-data with a boundary");
    return reader;
}

} // namespace web
