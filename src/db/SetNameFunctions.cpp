/*
 * Trims set names and turns them into comparison keys, for C++ callers and for SQL statements.
 * Both paths use trimName, which decodes the whole text one code point at a time, so a bad
 * sequence in the middle of a name is refused too; nameKey then folds and composes the trimmed
 * text. The SQL wrappers share one body that reads the argument and calls one of the two.
 * registerNameFunctions must have run on a connection before its statements can use them.
 */
#include "db/SetNameFunctions.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <utf8proc.h>

namespace ks::sets {
namespace {

constexpr const char* kInvalidName = "Enter a valid set name.";

bool isNameWhiteSpace(utf8proc_int32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000 || cp == 0xFEFF;
}

// Decodes one code point at `offset`; returns its length in bytes. Refuses what utf8proc refuses (bad
// sequences, surrogates, values above U+10FFFF), overlong forms and NUL.
std::size_t decodeAt(std::string_view text, std::size_t offset, utf8proc_int32_t& cp) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data()) + offset;
    const auto remaining = static_cast<utf8proc_ssize_t>(text.size() - offset);
    const utf8proc_ssize_t length = utf8proc_iterate(bytes, remaining, &cp);
    if (length <= 0 || cp < 0 || cp == 0) {
        throw std::invalid_argument(kInvalidName);
    }
    // utf8proc accepts some overlong encodings; a code point must use its shortest form.
    const utf8proc_ssize_t shortest = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    // U+00E9 lies below 0x800 and so must take 2 bytes; a 3-byte form of it is refused. Otherwise
    // two byte sequences could stand for one name.
    if (length != shortest) {
        throw std::invalid_argument(kInvalidName);
    }
    return static_cast<std::size_t>(length);
}

void sqlNameFunction(sqlite3_context* context, int argc, sqlite3_value** argv, bool key) {
    std::string_view argument;
    if (argc == 1 && sqlite3_value_type(argv[0]) != SQLITE_NULL) {
        // The text is asked for before its size, since this call may convert the value and the
        // size must be that of the UTF-8 text.
        const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
        const int size = sqlite3_value_bytes(argv[0]);
        if (text != nullptr && size > 0) {
            // The size comes from SQLite, not from a terminator, so an embedded NUL reaches
            // decodeAt and is refused instead of cutting the name short.
            argument = std::string_view(text, static_cast<std::size_t>(size));
        }
    }
    try {
        const std::string result = key ? nameKey(argument) : trimName(argument);
        // SQLITE_TRANSIENT makes SQLite copy the text, because result is gone after this block.
        sqlite3_result_text(context, result.data(), static_cast<int>(result.size()), SQLITE_TRANSIENT);
    } catch (...) {
        // No exception may unwind through SQLite's C code, so it becomes an SQL error.
        sqlite3_result_error(context, kInvalidName, -1);
    }
}

void sqlNameKey(sqlite3_context* context, int argc, sqlite3_value** argv) {
    sqlNameFunction(context, argc, argv, true);
}

void sqlNameTrim(sqlite3_context* context, int argc, sqlite3_value** argv) {
    sqlNameFunction(context, argc, argv, false);
}

} // namespace

// While first equals name.size(), no content has been seen, as offsets in the loop stay below it.
// For two spaces, "a b" and one space, first becomes 2 and end 5, so 3 bytes are returned and the
// inner space stays.
std::string trimName(std::string_view name) {
    std::size_t first = name.size();
    std::size_t end = 0;
    std::size_t offset = 0;
    while (offset < name.size()) {
        utf8proc_int32_t cp = 0;
        const std::size_t length = decodeAt(name, offset, cp);
        if (!isNameWhiteSpace(cp)) {
            if (first == name.size()) {
                first = offset;
            }
            end = offset + length;
        }
        offset += length;
    }
    if (first == name.size()) {
        return {};
    }
    return std::string(name.substr(first, end - first));
}

// For example, E followed by U+0301 and the single U+00C9 both give U+00E9.
std::string nameKey(std::string_view name) {
    const std::string trimmed = trimName(name);
    if (trimmed.empty()) {
        return {};
    }
    utf8proc_uint8_t* mapped = nullptr;
    const utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(trimmed.data()),
                     static_cast<utf8proc_ssize_t>(trimmed.size()), &mapped,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD));
    // utf8proc allocates the result with malloc; taking ownership before the check frees it on the
    // throw as well.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
    if (length < 0 || mapped == nullptr) {
        throw std::invalid_argument(kInvalidName);
    }
    return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
}

void registerNameFunctions(SQLite::Database& database) {
    try {
        // Preparing this statement throws when the connection lacks either function, so a row
        // proves both are present.
        SQLite::Statement probe(database, "SELECT korv_set_name_key(''), korv_set_name_trim('')");
        if (probe.executeStep()) {
            return;
        }
    } catch (const SQLite::Exception&) {
        // Not registered on this connection yet.
    }
    constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    sqlite3* handle = database.getHandle();
    if (sqlite3_create_function_v2(handle, "korv_set_name_key", 1, kFlags, nullptr, &sqlNameKey, nullptr,
                                   nullptr, nullptr) != SQLITE_OK ||
        sqlite3_create_function_v2(handle, "korv_set_name_trim", 1, kFlags, nullptr, &sqlNameTrim, nullptr,
                                   nullptr, nullptr) != SQLITE_OK) {
        throw std::runtime_error("Could not initialize set name comparison");
    }
}

} // namespace ks::sets
