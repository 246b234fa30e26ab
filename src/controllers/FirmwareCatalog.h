#pragma once
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "catalogue/FirmwareVersionLookup.h"

// The gateway firmware catalogue: which firmware image and which web-interface image belong to each
// Kaldor gateway model, and in which version. A JSON file kept next to the images, in one of two layouts:
//
//   [{"DeviceType": "Gate 8", "FirmwareFile": "gate8.bin", "FirmwareVersion": "1.2",
//     "WebImageFile": "web.bin", "WebImageVersion": "3"}, ...]
//   {"models": [{"model": "Gate 8", "firmware": {"path": "gate8.bin", "version": "1.2"},
//                "web": {"path": "web.bin", "version": "3"}}, ...]}
//
// Entries are keyed by the model name reduced to upper-case ASCII letters and digits ("gate-8" and
// "Gate 8" are the same model); the last record of a model wins. Image file names are resolved against
// the catalogue file's directory (absolute names stay) and normalised lexically; whether a file exists is
// checked once, at load.
//
// Input is bounded: a file over kMaxFileBytes or nested deeper than kMaxDepth fails like any unreadable
// catalogue ("Failed to parse firmware catalog: " + reason).
//
// Threads: load() once before the catalogue is shared (the bootstrap does it on its own thread), then
// only const reads, from any thread, without a lock. A failed load leaves no entries; load() never throws
// for a bad file.
class FirmwareCatalog {
public:
    static constexpr std::size_t kMaxFileBytes = 16u * 1024u * 1024u;
    static constexpr int kMaxDepth = 64;

    struct Artifact {
        std::string version;  // empty when the file gives none
        std::string path;     // absolute, lexically normalised
        bool exists = false;  // anything stands at `path` (a directory too)

        bool operator==(const Artifact&) const = default;
    };

    struct Entry {
        std::string model;  // as written in the file
        std::optional<Artifact> firmware;
        std::optional<Artifact> web;

        bool operator==(const Entry&) const = default;
    };

    struct State {
        std::string source;          // the catalogue path as given
        std::string resolvedSource;  // absolute, lexically normalised: the file that was read
        bool loaded = false;
        std::string error;  // empty when loaded
        bool fileMissing = false;  // no file at the path: a fresh install, not a damaged catalogue
        std::size_t entryCount = 0;

        bool operator==(const State&) const = default;
    };

    explicit FirmwareCatalog(std::string catalogPath);
    FirmwareCatalog(const FirmwareCatalog&) = delete;
    FirmwareCatalog& operator=(const FirmwareCatalog&) = delete;

    // Reads the file and replaces the state and the entries; returns the new state.
    State load();
    const State& state() const { return state_; }
    // The entry whose key equals normalizeToken(model), or nothing.
    std::optional<Entry> findEntry(std::string_view model) const;
    // The catalogue's newest versions as the device presentation reads them (register it with
    // UIDeviceFactory::setFirmwareCatalog); lives as long as the catalogue.
    const IFirmwareVersionLookup& versionLookup() const { return lookup_; }

    // The path to read: an absolute path as it is, a relative one joined to the working directory (the
    // text unchanged when that cannot be determined). Not normalised.
    static std::filesystem::path resolveCatalogPath(const std::string& path);
    // ASCII letters (upper-cased) and digits of the name, in order; every other byte dropped.
    static std::string normalizeToken(std::string_view name);
    // An absolute file name as it is; a relative one joined to the catalogue file's directory (to the
    // working directory when the catalogue path has none). Not normalised.
    static std::filesystem::path resolveArtifactPath(const std::string& fileName,
                                                     const std::filesystem::path& catalogPath);

private:
    class VersionLookup final : public IFirmwareVersionLookup {
    public:
        explicit VersionLookup(const FirmwareCatalog& catalog) : catalog_(catalog) {}
        std::optional<LatestFirmwareVersions> findEntry(std::string_view model) const override;

    private:
        const FirmwareCatalog& catalog_;
    };

    std::string catalogPath_;
    State state_;
    std::map<std::string, Entry> entries_;
    VersionLookup lookup_{*this};
};

namespace firmware_catalog {
// "server.firmware_directory" of the configuration when set and not empty, else the gateway firmware
// directory (AppPaths::kaldorFirmwareDir), joined with "config.json".
std::string configuredCatalogPath();
// A diagnostic view of the catalogue file at `path`, read afresh on every call:
// {"source", "resolvedSource", "loaded", "error" (null when loaded), "models": [...]}, each model with its
// artifacts' "resolvedPath", "exists" and "sizeBytes" (null unless a readable regular size). Lists every
// qualifying record in file order, duplicates included. Never throws for a bad file.
nlohmann::json buildFirmwareCatalogResponse(const std::string& path);
// The view of the catalogue the server loaded (setLoadedCatalogPath), else of configuredCatalogPath().
nlohmann::json buildFirmwareCatalogResponse();
// The file the running server's catalogue was loaded from (the demo's own catalogue, a --firmware-catalog
// path); empty when none is loaded. Set by the bootstrap with the catalogue it registers, cleared when
// that catalogue goes. Any thread (one mutex, a leaf).
void setLoadedCatalogPath(std::string path);
}  // namespace firmware_catalog
