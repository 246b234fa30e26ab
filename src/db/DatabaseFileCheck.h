#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace ks::db {

// Checks an existing database file without writing anything to it: the file must be a regular file with
// the SQLite header, a valid page size and a whole number of pages, and a read-only connection must pass
// PRAGMA quick_check. A missing or empty file passes (SQLite creates the database). The error text says
// what is wrong, without the path.
//
// Runs before the store's first write: switching to WAL alone rewrites the header of a damaged file.
std::expected<void, std::string> checkExistingDatabase(const std::filesystem::path& file);

} // namespace ks::db
