#include "db/DatabaseFileCheck.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <system_error>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

namespace fs = std::filesystem;

namespace ks::db {
namespace {

constexpr std::size_t kHeaderSize = 100;
constexpr char kMagic[] = "SQLite format 3"; // followed by a NUL byte: 16 bytes
// quick_check stops after this many problems; one line is enough to tell the user.
constexpr int kQuickCheckRows = 1;

// The path as the path part of a file: URI (characters with a meaning in URIs escaped).
std::string uriPath(const fs::path& file) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : fs::absolute(file).string()) {
        if (c == '%' || c == '?' || c == '#' || c <= 0x20 || c >= 0x7F) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

} // namespace

std::expected<void, std::string> checkExistingDatabase(const fs::path& file) {
    std::error_code ec;
    const fs::file_status status = fs::status(file, ec);
    if (ec || status.type() == fs::file_type::not_found) {
        return {};
    }
    if (status.type() != fs::file_type::regular) {
        return std::unexpected("it is not a regular file");
    }
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec) {
        return std::unexpected("its size cannot be read: " + ec.message());
    }
    if (size == 0) {
        return {};
    }
    if (size < kHeaderSize) {
        return std::unexpected("it is not a SQLite database (shorter than the 100-byte header)");
    }

    std::array<unsigned char, kHeaderSize> header{};
    {
        std::ifstream in(file, std::ios::binary);
        if (!in || !in.read(reinterpret_cast<char*>(header.data()), header.size())) {
            return std::unexpected("it cannot be read");
        }
    }
    if (std::memcmp(header.data(), kMagic, sizeof kMagic) != 0) {
        return std::unexpected("it is not a SQLite database (wrong header)");
    }
    // Page size: big-endian at offset 16, a power of two from 512 to 32768, or 1 for 65536.
    std::uint32_t pageSize = (static_cast<std::uint32_t>(header[16]) << 8) | header[17];
    if (pageSize == 1) {
        pageSize = 65536;
    }
    if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) {
        return std::unexpected("its header is damaged (invalid page size)");
    }
    if (size % pageSize != 0) {
        return std::unexpected("it is truncated or damaged (" + std::to_string(size) +
                               " bytes is not a whole number of " + std::to_string(pageSize) + "-byte pages)");
    }

    try {
        // Without a write-ahead log or rollback journal beside it the file alone is the database: open it as
        // immutable, which creates no -wal or -shm file. With one, read through it (a file that was being
        // checkpointed when the process died is consistent only together with its log).
        // A rollback journal left by a writer that died mid-transaction is hot: the first read rolls it back
        // to the last committed state, which needs write access (read-only SQLite refuses with
        // SQLITE_READONLY_ROLLBACK). That recovery is what any later open would do; the check then reads
        // the recovered file. The header and size were checked above, so a damaged file is never written.
        const bool hasRollbackJournal = fs::exists(file.string() + "-journal", ec);
        const bool hasJournal = fs::exists(file.string() + "-wal", ec) || hasRollbackJournal;
        const std::string uri = hasJournal ? file.string() : "file:" + uriPath(file) + "?immutable=1";
        SQLite::Database database(uri, (hasRollbackJournal ? SQLite::OPEN_READWRITE : SQLite::OPEN_READONLY) |
                                           SQLite::OPEN_URI);
        SQLite::Statement check(database, "PRAGMA quick_check(" + std::to_string(kQuickCheckRows) + ")");
        if (!check.executeStep()) {
            return std::unexpected("its integrity check gave no answer");
        }
        const std::string verdict = check.getColumn(0).getString();
        if (verdict != "ok") {
            return std::unexpected("it failed the integrity check: " + verdict);
        }
    } catch (const SQLite::Exception& e) {
        const int code = e.getErrorCode();
        if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) {
            return std::unexpected(std::string("it failed the integrity check: ") + e.what());
        }
        return std::unexpected(std::string("it cannot be read as a database: ") + e.what());
    }
    return {};
}

} // namespace ks::db
