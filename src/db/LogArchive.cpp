/*
 * Wraps a libzip handle so that an archive is either written completely by commit or discarded. A
 * non-null archive_ means open: moving from the object and committing both set it to null, after
 * which add and commit return an error and the destructor does nothing. Errors travel as text,
 * copied before the libzip object that owns the message is released.
 */
#include "db/LogArchive.h"

#include <system_error>
#include <utility>

#include <zip.h>

namespace {

constexpr zip_uint32_t kDeflateLevel = 6;

std::string zipErrorText(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // The message belongs to the error object, so it is copied before zip_error_fini frees it.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

} // namespace

std::expected<LogArchive, std::string> LogArchive::create(const std::filesystem::path& path) {
    int code = 0;
    // ZIP_EXCL makes an existing file an error, so an earlier archive is not opened and extended.
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
    if (archive == nullptr) {
        return std::unexpected(zipErrorText(code));
    }
    return LogArchive(archive, path);
}

LogArchive::LogArchive(LogArchive&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)), path_(std::move(other.path_)), entries_(other.entries_) {}

LogArchive& LogArchive::operator=(LogArchive&& other) noexcept {
    if (this != &other) {
        // The archive held so far is dropped uncommitted; without this its handle would leak when
        // overwritten.
        if (archive_ != nullptr) {
            zip_discard(archive_);
        }
        archive_ = std::exchange(other.archive_, nullptr);
        path_ = std::move(other.path_);
        entries_ = other.entries_;
    }
    return *this;
}

LogArchive::~LogArchive() {
    if (archive_ != nullptr) {
        zip_discard(archive_);
    }
}

std::expected<void, std::string> LogArchive::add(const std::filesystem::path& file, const std::string& entryName) {
    if (archive_ == nullptr) {
        return std::unexpected("the archive is closed");
    }
    zip_error_t error;
    zip_error_init(&error);
    // Length -1: up to the end of the file as it is when the archive is written.
    zip_source_t* source = zip_source_file_create(file.c_str(), 0, -1, &error);
    if (source == nullptr) {
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected(text);
    }
    zip_error_fini(&error);
    const zip_int64_t index = zip_file_add(archive_, entryName.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        // A successful zip_file_add hands the source to the archive; after a failure it still
        // belongs to this method and must be freed here.
        zip_source_free(source);
        return std::unexpected(zip_strerror(archive_));
    }
    if (zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, kDeflateLevel) != 0) {
        std::string text = zip_strerror(archive_);
        // The entry is already in the archive and owns its source, so it is deleted rather than
        // freed. The message is copied first because further calls on the archive may replace it.
        zip_delete(archive_, static_cast<zip_uint64_t>(index));
        return std::unexpected(text);
    }
    ++entries_;
    return {};
}

std::expected<void, std::string> LogArchive::commit() {
    if (archive_ == nullptr) {
        return std::unexpected("the archive is closed");
    }
    if (zip_close(archive_) != 0) {
        std::string text = zip_strerror(archive_);
        // A failed zip_close leaves the handle open, so it has to be discarded; setting it to null
        // keeps the destructor from doing so again.
        zip_discard(archive_);
        archive_ = nullptr;
        std::error_code ignored;
        // The error_code overload does not throw, and a file that does not exist is no error; the
        // caller gets the reason zip_close gave.
        std::filesystem::remove(path_, ignored);
        return std::unexpected(text);
    }
    archive_ = nullptr;
    return {};
}
