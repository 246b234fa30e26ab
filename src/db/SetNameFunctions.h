#pragma once
#include <string>
#include <string_view>

namespace SQLite {
class Database;
}

// Set names are compared after trimming, Unicode case folding and canonical composition, both in C++ and
// inside SQL statements. The functions keep no state and may run on any thread at once.
namespace ks::sets {

// The name without leading and trailing white space (the Unicode space characters U+0009-U+000D, U+0020,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 and U+FEFF; U+0085 and other
// controls count as content). Throws std::invalid_argument "Enter a valid set name." for text that is not
// valid UTF-8 (surrogates, overlong forms and code points above U+10FFFF included) or contains NUL.
std::string trimName(std::string_view name);

// The comparison key of a name: trimName, then full case folding and NFC (utf8proc STABLE | COMPOSE |
// CASEFOLD, no compatibility mapping). Throws std::invalid_argument "Enter a valid set name." on the
// inputs trimName refuses and when the mapping fails.
std::string nameKey(std::string_view name);

// Makes korv_set_name_key(x) and korv_set_name_trim(x) available on `database` (UTF-8, deterministic,
// innocuous; SQL NULL counts as the empty text; a refused name fails the statement with "Enter a valid
// set name."). Harmless to call again. Throws std::runtime_error "Could not initialize set name
// comparison" when SQLite refuses a registration.
//
// Never use these functions in an index, constraint, view or trigger: other SQLite clients (the sqlite3
// shell, backups opened elsewhere) do not have them and then fail on the whole database.
void registerNameFunctions(SQLite::Database& database);

} // namespace ks::sets
