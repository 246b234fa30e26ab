/*
 * Turns one rig's database rows into canonical JSON with a SHA-256 digest, either as a tree in
 * memory or as gzip bytes. ArchiveReader does the reads for both: readHead() must run first, then
 * tree() or writeCanonical() fetch the settings and tables. ReadTransaction keeps one snapshot
 * around them, so gzipRigArchive can run writeCanonical() twice, into the digest and then into the
 * compressor, and get the same text. Both forms agree because nlohmann::json sorts object keys and
 * writeCanonical() follows that order by hand. The functions at the end read and clear a pending
 * reset notice.
 */
#include "runtime/RigArchive.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <zlib.h>

#include "db/Rideduvez.h"
#include "db/TimeUtils.h"
#include "foundation/NXLogging.h"

namespace ks::cloud {
namespace {

// The tables whose rows belong to a rig (column rigId), in archive order.
constexpr std::array<const char*, 11> kRigTables = {
    "devices",        "groups",       "server_state",       "device_activity_log",
    "sensor_history", "universe_history", "network_sets",   "network_set_assets",
    "alert_rules",    "alert_incidents", "alert_transitions"};

constexpr std::size_t kOutputBlock = 65536;  // deflate output block
constexpr std::size_t kWriteBuffer = 65536;  // text gathered before it is hashed or compressed

// A digest fed in pieces. hex() finalises the context, so it is called once, after the last
// update().
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        // If the initialisation fails after the allocation, the already built unique_ptr member
        // frees the context while the exception leaves the constructor.
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
            throw std::runtime_error("SHA-256 is not available");
        }
    }
    void update(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_.get(), digest, &length);
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string text;
        text.reserve(length * 2);
        for (unsigned int i = 0; i < length; ++i) {
            // High half first, and a leading zero is kept: the byte 0x0A gives "0a", so the text
            // length is fixed.
            text.push_back(kDigits[digest[i] >> 4]);
            text.push_back(kDigits[digest[i] & 0x0F]);
        }
        return text;
    }

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
};

std::string sha256(std::string_view text) {
    Sha256 digest;
    digest.update(text);
    return digest.hex();
}

std::string base64(const void* data, int size) {
    if (size <= 0) return {};
    // Every started group of three bytes gives four characters, and EVP_EncodeBlock adds a
    // terminating NUL, hence the extra byte: 5 input bytes need 8 characters plus 1. The returned
    // count leaves the NUL out, so the resize below drops it.
    std::string text(static_cast<std::size_t>(4 * ((size + 2) / 3)) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                        static_cast<const unsigned char*>(data), size);
    text.resize(static_cast<std::size_t>(written));
    return text;
}

// The JSON value of one column of the current row.
nlohmann::json columnValue(const SQLite::Column& column) {
    // Decided by the type of the value stored in this row, not by the declared column type, so one
    // column can give a number in one row and a text in the next.
    switch (column.getType()) {
    case SQLITE_INTEGER: return column.getInt64();
    case SQLITE_FLOAT: return column.getDouble();
    case SQLITE_TEXT: return std::string(column.getText(), static_cast<std::size_t>(column.getBytes()));
    // Wrapped in an object so that a reader can tell a blob from a text: the bytes 01 02 become
    // {"$binary":"AQI="}.
    case SQLITE_BLOB: return nlohmann::json{{"$binary", base64(column.getBlob(), column.getBytes())}};
    default: return nullptr;
    }
}

// The object sorts its keys, so the column order of a table does not affect the text. With the
// SELECT * in forEachRow(), a column added to a rig table enters the archive and its digest
// without a change here.
nlohmann::json rowObject(SQLite::Statement& statement) {
    nlohmann::json row = nlohmann::json::object();
    const int columns = statement.getColumnCount();
    for (int i = 0; i < columns; ++i) row[statement.getColumnName(i)] = columnValue(statement.getColumn(i));
    return row;
}

// NULL becomes an empty string here, while columnValue() keeps it as JSON null.
std::string textColumn(const SQLite::Column& column) {
    if (column.isNull()) return {};
    return std::string(column.getText(), static_cast<std::size_t>(column.getBytes()));
}

// One export: the reads of one snapshot, written as canonical text to a sink, any number of times.
class ArchiveReader {
public:
    ArchiveReader(SQLite::Database& database, std::string rigId) : database_(database), rigId_(std::move(rigId)) {}

    // Everything but the tables and settings, read once.
    void readHead() {
        SQLite::Statement rig(database_,
                              "SELECT id,name,scope_mode,selected_universes_json,created_at,updated_at,last_opened_at "
                              "FROM rigs WHERE id=:id");
        rig.bind(":id", rigId_);
        if (!rig.executeStep()) throw std::runtime_error("Rig not found");
        rig_ = nlohmann::json::object();
        rig_["id"] = textColumn(rig.getColumn(0));
        rig_["name"] = textColumn(rig.getColumn(1));
        rig_["scopeMode"] = textColumn(rig.getColumn(2));
        // Parsed so that the archive holds a JSON value and not a quoted string; a stored text
        // that is not valid JSON throws and ends the export.
        rig_["selectedUniverses"] = nlohmann::json::parse(textColumn(rig.getColumn(3)));
        rig_["createdAt"] = textColumn(rig.getColumn(4));
        rig_["updatedAt"] = textColumn(rig.getColumn(5));
        rig_["lastOpenedAt"] = textColumn(rig.getColumn(6));

        SQLite::Statement schema(database_, "SELECT COALESCE(MAX(version),0) FROM schema_migrations");
        schemaVersion_ = schema.executeStep() ? schema.getColumn(0).getInt64() : 0;
        // Counts live devices only, while the archived devices table has no such filter: with 10
        // rows, 2 of them marked deleted, deviceCount is 8 and the table holds 10 rows.
        SQLite::Statement count(database_, "SELECT COUNT(*) FROM devices WHERE rigId=:rigId AND deleted=0");
        count.bind(":rigId", rigId_);
        deviceCount_ = count.executeStep() ? count.getColumn(0).getInt64() : 0;
        // Read once and kept: a clock read in each pass could put another time into the output
        // than the one that was hashed.
        exportedAt_ = TimeUtils::currentTimeStr();
    }

    const std::string& exportedAt() const { return exportedAt_; }

    // Calls `row` for every row of one rig table, in rowid order.
    void forEachRow(const char* table, const std::function<void(nlohmann::json&&)>& row) {
        // An SQL parameter cannot stand for a table name, so the name is joined into the text;
        // both callers take it from kRigTables. The rowid order makes repeated reads of one
        // snapshot give the same sequence.
        SQLite::Statement statement(database_,
                                    std::string("SELECT * FROM \"") + table + "\" WHERE rigId=:rigId ORDER BY rowid");
        statement.bind(":rigId", rigId_);
        while (statement.executeStep()) row(rowObject(statement));
    }

    // Settings are tied to a rig by key prefix, not by a rigId column: for rig r1 the key
    // rig:r1:theme is taken, while rig:r1:webhookNamespace is left out of both the text and the
    // digest.
    void forEachSetting(const std::function<void(nlohmann::json&&)>& row) {
        SQLite::Statement statement(database_,
                                    "SELECT key,description,value,extra FROM settings WHERE key LIKE :prefix AND "
                                    "key != :privateKey ORDER BY key");
        statement.bind(":prefix", "rig:" + rigId_ + ":%");
        statement.bind(":privateKey", "rig:" + rigId_ + ":webhookNamespace");
        while (statement.executeStep()) {
            nlohmann::json setting = nlohmann::json::object();
            setting["key"] = textColumn(statement.getColumn(0));
            setting["description"] = columnValue(statement.getColumn(1));
            setting["value"] = columnValue(statement.getColumn(2));
            setting["extra"] = columnValue(statement.getColumn(3));
            row(std::move(setting));
        }
    }

    // The canonical text of the eight members (keys in byte order), piece by piece.
    void writeCanonical(const std::function<void(std::string_view)>& out) {
        // The hand-written keys and separators must equal the compact dump of tree(): no spaces,
        // keys sorted. A member added to one form has to be added to the other, here at its sorted
        // place, or the two no longer give the same digest. The views passed to `out` may point
        // into temporaries, so a receiver must use or copy them during the call.
        out("{\"databaseSchemaVersion\":");
        out(dump(nlohmann::json(schemaVersion_)));
        out(",\"deviceCount\":");
        out(dump(nlohmann::json(deviceCount_)));
        out(",\"exportedAt\":");
        out(dump(nlohmann::json(exportedAt_)));
        out(",\"format\":\"nolvar-rig\",\"formatVersion\":1,\"rig\":");
        out(dump(rig_));
        out(",\"settings\":[");
        bool first = true;
        forEachSetting([&](nlohmann::json&& setting) {
            if (!first) out(",");
            first = false;
            out(dump(setting));
        });
        out("],\"tables\":{");
        // Table members in byte order of their names.
        std::array<const char*, kRigTables.size()> sorted = kRigTables;
        // Matches the key order of the JSON object in tree(). For example, network_set_assets
        // comes before network_sets, because '_' is a smaller byte than 's'.
        std::sort(sorted.begin(), sorted.end(), [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
        bool firstTable = true;
        for (const char* table : sorted) {
            if (!firstTable) out(",");
            firstTable = false;
            out(dump(nlohmann::json(table)));
            out(":[");
            bool firstRow = true;
            forEachRow(table, [&](nlohmann::json&& row) {
                if (!firstRow) out(",");
                firstRow = false;
                out(dump(row));
            });
            out("]");
        }
        out("}}");
    }

    // The whole tree (the eight members).
    nlohmann::json tree() {
        // The assignment order below is free, since the object sorts its keys. contentSha256 is
        // absent on purpose: exportRigArchive adds it after hashing.
        nlohmann::json archive = nlohmann::json::object();
        archive["format"] = "nolvar-rig";
        archive["formatVersion"] = 1;
        archive["databaseSchemaVersion"] = schemaVersion_;
        archive["exportedAt"] = exportedAt_;
        archive["rig"] = rig_;
        archive["deviceCount"] = deviceCount_;
        nlohmann::json tables = nlohmann::json::object();
        for (const char* table : kRigTables) {
            nlohmann::json rows = nlohmann::json::array();
            forEachRow(table, [&](nlohmann::json&& row) { rows.push_back(std::move(row)); });
            tables[table] = std::move(rows);
        }
        archive["tables"] = std::move(tables);
        nlohmann::json settings = nlohmann::json::array();
        forEachSetting([&](nlohmann::json&& setting) { settings.push_back(std::move(setting)); });
        archive["settings"] = std::move(settings);
        return archive;
    }

    // Compact text; invalid UTF-8 becomes U+FFFD, with one warning per export.
    std::string dump(const nlohmann::json& value) {
        try {
            // The strict dump comes first because its exception is what reveals invalid text; the
            // replacing dump below gives no sign of it. The flag keeps the second pass of
            // gzipRigArchive from logging the same warning again.
            return value.dump();
        } catch (const nlohmann::json::type_error&) {
            if (!warnedInvalidText_) {
                warnedInvalidText_ = true;
                NXLOG_WARNING().kv("rigId", rigId_).message("Rig archive: invalid UTF-8 in a stored text written as U+FFFD");
            }
            return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
    }

    // Replaces invalid UTF-8 in every string of the tree, as dump() writes it.
    nlohmann::json sanitised(nlohmann::json tree) {
        // A trial dump, used only to detect invalid text. A tree that fails is written with
        // replacements and parsed back, so the strings in memory are the ones the digest covers;
        // without this, the plain dump in exportRigArchive would throw.
        try {
            (void)tree.dump();
            return tree;
        } catch (const nlohmann::json::type_error&) {
            return nlohmann::json::parse(dump(tree));
        }
    }

private:
    SQLite::Database& database_;
    std::string rigId_;
    nlohmann::json rig_;
    std::int64_t schemaVersion_ = 0;
    std::int64_t deviceCount_ = 0;
    std::string exportedAt_;
    bool warnedInvalidText_ = false;
};

// A deferred read transaction, unless the connection is inside one already (then its snapshot is used).
class ReadTransaction {
public:
    explicit ReadTransaction(SQLite::Database& database) : database_(database) {
        // Non-zero means that no transaction is open. SQLite refuses a nested BEGIN, so inside a
        // caller's transaction open_ stays false, and commit() and the destructor leave that
        // transaction alone.
        if (sqlite3_get_autocommit(database_.getHandle()) != 0) {
            // Deferred means that the snapshot starts with the first SELECT, which is the rig
            // query in readHead().
            database_.exec("BEGIN DEFERRED");
            open_ = true;
        }
    }
    ~ReadTransaction() {
        if (!open_) return;
        // Reached with open_ set when an export throws before its commit. Errors are swallowed
        // because an exception leaving a destructor would end the process.
        try {
            database_.exec("ROLLBACK");
        } catch (...) {
        }
    }
    void commit() {
        if (!open_) return;
        database_.exec("COMMIT");
        // Cleared only after COMMIT succeeded; if that throws, the destructor still tries a
        // rollback.
        open_ = false;
    }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    SQLite::Database& database_;
    bool open_ = false;
};

class GzipWriter {
public:
    GzipWriter() {
        std::memset(&stream_, 0, sizeof(stream_));
        // The window value 31 is 15 + 16: zlib's largest window, plus its switch for a gzip header
        // and trailer.
        if (deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::runtime_error("Could not initialize Rig archive compression");
        }
        initialised_ = true;
        block_.resize(kOutputBlock);
    }
    ~GzipWriter() {
        if (initialised_) deflateEnd(&stream_);
    }
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    void write(std::string_view text) { run(text, Z_NO_FLUSH); }

    std::string finish() {
        if (run({}, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("Could not compress Rig archive");
        deflateEnd(&stream_);
        // Keeps the destructor from ending the stream a second time. The writer takes no more text
        // after this.
        initialised_ = false;
        // A member is not moved implicitly on return, so without std::move the whole compressed
        // text would be copied.
        return std::move(output_);
    }

private:
    int run(std::string_view input, int flush) {
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        stream_.avail_in = static_cast<uInt>(input.size());
        int result = Z_OK;
        // A full output block may mean that more is waiting, so the loop runs until deflate leaves
        // space free, by which time it has also taken all the input. When finishing, it runs on
        // until Z_STREAM_END. Z_BUF_ERROR is let through, since it only says that an extra call
        // had nothing to do.
        do {
            stream_.next_out = reinterpret_cast<Bytef*>(block_.data());
            stream_.avail_out = static_cast<uInt>(block_.size());
            result = deflate(&stream_, flush);
            if (result == Z_STREAM_ERROR) throw std::runtime_error("Could not compress Rig archive");
            // avail_out is the unused rest: with 65000 of 65536 bytes free, 536 bytes are
            // appended.
            output_.append(block_.data(), block_.size() - stream_.avail_out);
        } while (stream_.avail_out == 0 || (flush == Z_FINISH && result == Z_OK));
        return result;
    }

    z_stream stream_;
    bool initialised_ = false;
    std::string block_;
    std::string output_;
};

// Gathers small pieces into blocks before handing them on.
class BufferedSink {
public:
    explicit BufferedSink(std::function<void(std::string_view)> target) : target_(std::move(target)) {
        // Twice the threshold, so a piece of up to one block fits on top of a nearly full buffer
        // without a reallocation.
        buffer_.reserve(kWriteBuffer * 2);
    }
    void operator()(std::string_view text) {
        buffer_.append(text);
        // Pieces are not split: 65000 bytes gathered plus a piece of 1000 go on as one block of
        // 66000.
        if (buffer_.size() >= kWriteBuffer) flush();
    }
    void flush() {
        if (buffer_.empty()) return;
        target_(buffer_);
        buffer_.clear();
    }

private:
    std::function<void(std::string_view)> target_;
    std::string buffer_;
};

void requireRigId(const std::string& rigId) {
    if (rigId.empty()) throw std::invalid_argument("Rig id is required");
}

}  // namespace

nlohmann::json exportRigArchive(SQLite::Database& database, const std::string& rigId) {
    requireRigId(rigId);
    ReadTransaction transaction(database);
    ArchiveReader reader(database, rigId);
    reader.readHead();
    nlohmann::json archive = reader.sanitised(reader.tree());
    // The right side of an assignment is evaluated first in C++17, so the dump runs before the new
    // member exists. The digest therefore covers the archive without contentSha256; a check has to
    // remove that member before hashing.
    archive["contentSha256"] = sha256(archive.dump());
    transaction.commit();
    return archive;
}

std::string gzipRigArchive(SQLite::Database& database, const std::string& rigId) {
    requireRigId(rigId);
    // Spans both passes. Without it, a write by another connection between them could leave a
    // digest that does not match the compressed text.
    ReadTransaction transaction(database);
    ArchiveReader reader(database, rigId);
    reader.readHead();

    // Pass 1: the digest of the canonical text.
    Sha256 digest;
    {
        BufferedSink sink([&](std::string_view text) { digest.update(text); });
        reader.writeCanonical([&](std::string_view text) { sink(text); });
        // Needed before hex(): up to 65535 bytes can still be waiting, and the sink does not flush
        // when it is destroyed.
        sink.flush();
    }
    const std::string contentSha256 = digest.hex();

    // Pass 2, over the same snapshot: "contentSha256" sorts before every other member.
    GzipWriter gzip;
    {
        BufferedSink sink([&](std::string_view text) { gzip.write(text); });
        sink("{\"contentSha256\":\"");
        sink(contentSha256);
        sink("\",");
        // The digest member has already opened the object. The first piece from writeCanonical(),
        // {"databaseSchemaVersion": with its brace, therefore goes on from the quote, right after
        // the comma written above.
        bool opening = true;
        reader.writeCanonical([&](std::string_view text) {
            if (opening) {
                // Drop the canonical text's own opening brace.
                opening = false;
                text.remove_prefix(1);
            }
            sink(text);
        });
        sink.flush();
    }
    // Both passes are done with the database here; finish() only needs what the compressor already
    // holds.
    transaction.commit();
    return gzip.finish();
}

std::string gzipRigArchive(const Rideduvez& store, const std::string& rigId) {
    // Repeated here so that an empty id fails before a connection is opened.
    requireRigId(rigId);
    const std::unique_ptr<SQLite::Database> database = store.openReadOnly();
    return gzipRigArchive(*database, rigId);
}

std::string archiveSha256(std::string_view bytes) { return sha256(bytes); }

std::optional<PendingReset> pendingReset(SQLite::Database& database, const std::string& rigId,
                                         const std::string& userId) {
    SQLite::Statement statement(database,
                                "SELECT pending_reset_event_id,pending_reset_rig_name,pending_reset_at FROM "
                                "rig_cloud_sync WHERE rig_id=:rigId AND user_id=:userId");
    statement.bind(":rigId", rigId);
    statement.bind(":userId", userId);
    // A missing row and a NULL event id both mean that there is no notice; the name and time
    // columns do not decide it.
    if (!statement.executeStep() || statement.getColumn(0).isNull()) return std::nullopt;
    return PendingReset{textColumn(statement.getColumn(0)), textColumn(statement.getColumn(1)),
                        textColumn(statement.getColumn(2))};
}

bool acknowledgeReset(SQLite::Database& database, const std::string& rigId, const std::string& userId,
                      const std::string& eventId) {
    // The event id in the condition protects a newer notice: if another one replaced it after the
    // caller's read, no row matches and the newer one stays. A second call with the same id
    // returns false, because the column is NULL by then.
    SQLite::Statement statement(database,
                                "UPDATE rig_cloud_sync SET pending_reset_event_id=NULL,pending_reset_rig_name='',"
                                "pending_reset_at='' WHERE rig_id=:rigId AND user_id=:userId AND "
                                "pending_reset_event_id=:eventId");
    statement.bind(":rigId", rigId);
    statement.bind(":userId", userId);
    statement.bind(":eventId", eventId);
    return statement.exec() == 1;
}

std::optional<PendingReset> pendingReset(const Rideduvez& store, const std::string& rigId, const std::string& userId) {
    // Held until the statement has been run and destroyed. The result owns its strings, so it
    // stays usable after the lock is released.
    const StoreLock lock = store.lock();
    return pendingReset(store.database(), rigId, userId);
}

bool acknowledgeReset(const Rideduvez& store, const std::string& rigId, const std::string& userId,
                      const std::string& eventId) {
    const StoreLock lock = store.lock();
    return acknowledgeReset(store.database(), rigId, userId, eventId);
}

}  // namespace ks::cloud
