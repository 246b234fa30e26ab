#pragma once
// MVR and GDTF files are zip archives that arrive as uploads and may be hostile. This is the one place
// where they are opened and written: everything that costs memory or time is bounded before it is
// spent (upload size, entry count, entry names, declared expanded sizes), and every refusal is a
// std::invalid_argument with a sentence for the user. Archives live in memory only; names never become
// paths.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ks::mvr {

// Entry name (as stored, letter case kept) -> entry bytes; directory entries are left out.
using ArchiveEntries = std::map<std::string, std::string>;

inline constexpr std::size_t kMaxArchiveBytes = 104857600;       // 100 MiB upload
inline constexpr std::size_t kMaxArchiveEntries = 10000;         // directory entries included
inline constexpr std::uint64_t kExpansionBudget = 536870912;     // 512 MiB expanded
inline constexpr const char* kExpandsMessage = "The file expands to more than 512 MB. Export a smaller selection.";

// Reads an archive with the standard expansion budget. An archive holds 1 to kMaxArchiveEntries entries,
// STORE or DEFLATE only, none encrypted, names safe (safeEntryName) and unique; declared sizes stay within
// the budget and each entry's exact size and CRC are checked. An entry's buffer is never larger than what
// its compressed bytes can expand to, and is filled as data arrives. `foldersAllowed` is true for GDTF files (their
// resources may sit in folders) and false for MVR files (every entry at the top level: an entry that is
// refused only for its folder is "The file's resources are inside a folder: GeneralSceneDescription.xml
// must be at the top of the archive.").
ArchiveEntries readArchive(std::string_view bytes, bool foldersAllowed);
// The same with a caller's budget for the sum of the declared expanded sizes (the MVR import shares one
// budget among all GDTF files of a scene).
ArchiveEntries readArchiveWithin(std::string_view bytes, bool foldersAllowed, std::uint64_t budget);
// Which entries a read keeps, by name as stored.
using EntryFilter = std::function<bool(std::string_view name)>;
// The same, keeping only the entries `keep` accepts (all when it is empty): the others are expanded all
// the same (their size and CRC checked, the budget counting them) through a small buffer, and dropped, so
// that an import holds the resources it reads and not the models and images beside them. `expanded`,
// when given, receives the expanded bytes of every entry, kept or not.
ArchiveEntries readArchiveWithin(std::string_view bytes, bool foldersAllowed, std::uint64_t budget,
                                 const EntryFilter& keep, std::uint64_t* expanded = nullptr);

// The archive name rules on one name: false for an empty name, a leading "/", a backslash, ":", "..",
// a control byte, or "/" when folders are not allowed. The export checks the names it writes with it.
bool safeEntryName(std::string_view name, bool foldersAllowed);

// The sum of the declared expanded sizes of an archive's entries, from its central directory alone
// (nothing is expanded); nothing when the bytes are not a readable archive.
std::optional<std::uint64_t> declaredExpandedSize(std::string_view bytes);

// ASCII letters lower-cased byte by byte, every other byte kept: how names (and uuids) are compared
// without regard to case.
std::string lowerAscii(std::string_view text);

// A zip archive (deflate, level 6) of the entries in ascending name order. std::runtime_error when the
// zip library fails.
std::string writeArchive(const ArchiveEntries& entries);

}  // namespace ks::mvr
