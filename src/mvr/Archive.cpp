#include "mvr/Archive.h"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

namespace ks::mvr {
namespace {

constexpr const char* kTooLarge = "The file is empty or larger than 100 MB. Export a smaller selection.";
constexpr const char* kNotArchive = "This file is not a readable MVR or GDTF archive.";
constexpr const char* kEntryCount = "The file contains too many resources or is empty.";
constexpr const char* kUnreadable = "A resource in the file could not be read.";
constexpr const char* kUnsafeNames = "The file contains unsafe or duplicate resource names.";
// An MVR file packed with its folder (the usual result of zipping the folder rather than its contents).
constexpr const char* kInFolder =
    "The file's resources are inside a folder: GeneralSceneDescription.xml must be at the top of the archive.";
constexpr const char* kExpands = kExpandsMessage;
constexpr const char* kDamaged = "A resource in the file is damaged.";
constexpr std::size_t kStoreBelowBytes = 64;

struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
struct ZipSourceFree {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipDiscard>;
using ZipFileHandle = std::unique_ptr<zip_file_t, ZipFileClose>;
using ZipSourceHandle = std::unique_ptr<zip_source_t, ZipSourceFree>;

// Reads exactly `size` bytes, then requires the end of the entry: reading on to the end is what makes
// libzip compare the CRC, and it also catches data beyond the declared size. The declared size is the
// file's claim, not its data: the buffer takes only what the compressed bytes can expand to (deflate's
// 1032:1, stored 1:1), grows from there as data arrives up to the declared size, and no page is touched
// before data is written to it, so a tiny file that declares 500 MiB costs what it holds. An entry not
// kept runs through a small buffer of its own.
std::string expandEntry(zip_file_t* file, std::uint64_t size, std::uint64_t compressedSize, bool stored,
                        bool keep) {
  constexpr std::size_t kChunk = 65536;
  constexpr std::uint64_t kDeflateRatio = 1032;
  std::string bytes;
  std::string scratch;
  if (keep) {
    const std::uint64_t reachable = stored                                            ? compressedSize
                                    : compressedSize > UINT64_MAX / kDeflateRatio - 1 ? UINT64_MAX
                                                                                      : compressedSize * kDeflateRatio + kChunk;
    bytes.reserve(static_cast<std::size_t>(std::min(size, reachable)));
  } else {
    scratch.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, kChunk)));
  }
  std::uint64_t done = 0;
  while (done < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, kChunk));
    char* target = scratch.data();
    if (keep) {
      if (bytes.size() + want > bytes.capacity())
        bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, std::max<std::uint64_t>(bytes.capacity() * 2, kChunk))));
      bytes.resize(static_cast<std::size_t>(done) + want);
      target = bytes.data() + done;
    }
    const zip_int64_t n = zip_fread(file, target, want);
    if (n <= 0) throw std::invalid_argument(kDamaged);
    done += static_cast<std::uint64_t>(n);
    if (keep) bytes.resize(static_cast<std::size_t>(done));
  }
  char extra = 0;
  if (zip_fread(file, &extra, 1) != 0) throw std::invalid_argument(kDamaged);
  return bytes;
}

// Opening an archive converts each entry's DOS time with mktime, which rewrites the C library's time-zone
// state. The C library locks that state inside itself, where the thread checker cannot see it; reads run
// on several threads at once (imports, exports, attached definitions), so the opens take one lock of their
// own that the checker does see. It guards the open only, never the expansion.
std::mutex& openMutex() {
  static std::mutex mutex;
  return mutex;
}

// The archive over the caller's bytes, read-only; null when the zip library cannot open them. Not
// ZIP_CHECKCONS: it refuses archives that other readers open (macOS's archiver writes some).
ZipHandle openReadOnly(std::string_view bytes) {
  const std::lock_guard lock(openMutex());
  zip_error_t error;
  zip_error_init(&error);
  ZipSourceHandle source(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error));
  zip_error_fini(&error);
  if (!source) return nullptr;
  zip_error_init(&error);
  ZipHandle archive(zip_open_from_source(source.get(), ZIP_RDONLY, &error));
  zip_error_fini(&error);
  if (archive) source.release();  // the archive owns the source now
  return archive;
}

}  // namespace

std::string lowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

bool safeEntryName(std::string_view name, bool foldersAllowed) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos ||
      name.find("..") != std::string_view::npos)
    return false;
  if (!foldersAllowed && name.find('/') != std::string_view::npos) return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

ArchiveEntries readArchive(std::string_view bytes, bool foldersAllowed) {
  return readArchiveWithin(bytes, foldersAllowed, kExpansionBudget);
}

ArchiveEntries readArchiveWithin(std::string_view bytes, bool foldersAllowed, std::uint64_t budget) {
  return readArchiveWithin(bytes, foldersAllowed, budget, nullptr, nullptr);
}

ArchiveEntries readArchiveWithin(std::string_view bytes, bool foldersAllowed, std::uint64_t budget,
                                 const EntryFilter& keep, std::uint64_t* expanded) {
  if (expanded != nullptr) *expanded = 0;
  if (bytes.empty() || bytes.size() > kMaxArchiveBytes) throw std::invalid_argument(kTooLarge);

  const ZipHandle archive = openReadOnly(bytes);
  if (!archive) throw std::invalid_argument(kNotArchive);

  // The central directory's count, before any entry is opened.
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 1 || static_cast<std::uint64_t>(count) > kMaxArchiveEntries)
    throw std::invalid_argument(kEntryCount);

  ArchiveEntries entries;
  std::set<std::string> seenLower;
  std::uint64_t used = 0;
  for (zip_int64_t index = 0; index < count; ++index) {
    const auto at = static_cast<zip_uint64_t>(index);
    zip_stat_t stat;
    zip_stat_init(&stat);
    // Raw names: the bytes as stored (libzip's default guess would re-encode non-UTF-8 names).
    if (zip_stat_index(archive.get(), at, ZIP_FL_ENC_RAW, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME) ||
        !(stat.valid & ZIP_STAT_SIZE) || !(stat.valid & ZIP_STAT_COMP_METHOD))
      throw std::invalid_argument(kUnreadable);
    // The formats allow only stored and deflated entries, and no encryption: anything else would run
    // another decoder (bzip2, lzma, ...) on uploaded data.
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
      throw std::invalid_argument(kUnreadable);
    if (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE)
      throw std::invalid_argument(kUnreadable);

    const std::string_view name(stat.name);
    if (!safeEntryName(name, foldersAllowed))
      throw std::invalid_argument(!foldersAllowed && safeEntryName(name, true) ? kInFolder : kUnsafeNames);
    if (!seenLower.insert(lowerAscii(name)).second) throw std::invalid_argument(kUnsafeNames);
    if (name.back() == '/') continue;  // a directory entry

    if (stat.size > budget - used) throw std::invalid_argument(kExpands);
    ZipFileHandle file(zip_fopen_index(archive.get(), at, 0));
    if (!file) throw std::invalid_argument(kUnreadable);
    const bool kept = !keep || keep(name);
    const bool stored = stat.comp_method == ZIP_CM_STORE;
    const std::uint64_t compressed = (stat.valid & ZIP_STAT_COMP_SIZE) ? stat.comp_size : stat.size;
    std::string content = expandEntry(file.get(), stat.size, compressed, stored, kept);
    used += stat.size;
    if (kept) entries.emplace(std::string(name), std::move(content));
  }
  if (expanded != nullptr) *expanded = used;
  return entries;
}

std::optional<std::uint64_t> declaredExpandedSize(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const ZipHandle archive = openReadOnly(bytes);
  if (!archive) return std::nullopt;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::uint64_t total = 0;
  for (zip_int64_t index = 0; index < count; ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW, &stat) != 0 ||
        !(stat.valid & ZIP_STAT_SIZE))
      return std::nullopt;
    if (stat.size > UINT64_MAX - total) return std::nullopt;
    total += stat.size;
  }
  return total;
}

std::string writeArchive(const ArchiveEntries& entries) {
  zip_error_t error;
  zip_error_init(&error);
  ZipSourceHandle target(zip_source_buffer_create(nullptr, 0, 0, &error));
  zip_error_fini(&error);
  if (!target) throw std::runtime_error("Cannot create archive");
  zip_source_keep(target.get());  // one reference for the archive, ours stays valid past zip_close
  zip_error_init(&error);
  ZipHandle archive(zip_open_from_source(target.get(), ZIP_TRUNCATE, &error));
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(target.get());  // the reference the archive would have taken
    throw std::runtime_error("Cannot create archive");
  }

  for (const auto& [name, bytes] : entries) {  // std::map: ascending name order
    zip_source_t* data = zip_source_buffer(archive.get(), bytes.data(), bytes.size(), 0);
    if (!data) throw std::runtime_error("Cannot write archive resource");
    const zip_int64_t index = zip_file_add(archive.get(), name.c_str(), data, ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(data);
      throw std::runtime_error("Cannot write archive resource");
    }
    // A regular file its owner alone may change: libzip's default (0666) makes tools that keep the stored
    // modes extract world-writable files.
    constexpr zip_uint32_t kRegularFile0644 = 0100644u << 16;
    if (zip_file_set_external_attributes(archive.get(), static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         kRegularFile0644) != 0)
      throw std::runtime_error("Cannot write archive resource");
    // Tiny entries are stored: deflate gains nothing on them, and each deflate stream costs a 256 KiB
    // state that thousands of small resources would set up one after another.
    const bool tiny = bytes.size() < kStoreBelowBytes;
    if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index),
                                 tiny ? ZIP_CM_STORE : ZIP_CM_DEFLATE, tiny ? 0 : 6) != 0)
      throw std::runtime_error("Cannot write archive resource");
  }
  if (zip_close(archive.get()) != 0) throw std::runtime_error("Cannot finalize archive");
  archive.release();

  if (zip_source_open(target.get()) != 0) throw std::runtime_error("Cannot finalize archive");
  std::string out;
  bool ok = zip_source_seek(target.get(), 0, SEEK_END) == 0;
  const zip_int64_t size = ok ? zip_source_tell(target.get()) : -1;
  ok = ok && size >= 0 && zip_source_seek(target.get(), 0, SEEK_SET) == 0;
  if (ok) {
    out.resize(static_cast<std::size_t>(size));
    ok = zip_source_read(target.get(), out.data(), static_cast<zip_uint64_t>(size)) == size;
  }
  zip_source_close(target.get());
  if (!ok) throw std::runtime_error("Cannot finalize archive");
  return out;
}

}  // namespace ks::mvr
