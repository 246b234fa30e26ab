#include "controllers/FirmwareCatalog.h"

#include <algorithm>
#include <fstream>
#include <spanstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <mutex>

#include <nlohmann/json.hpp>

#include "foundation/AppPaths.h"
#include "foundation/BoundedJson.h"
#include "foundation/NXConfig.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kNotFound = "Firmware catalog file not found";
constexpr const char* kParseFailed = "Failed to parse firmware catalog: ";
constexpr const char* kBadSchema =
    "Invalid firmware catalog schema: expected firmware record array or object with 'models' array";

// A catalogue file read and parsed, or why not.
struct ParsedFile {
    enum class Outcome { Parsed, NotFound, Failed } outcome = Outcome::NotFound;
    std::string error;  // the reason after the parse prefix, for Failed
    json value;
};

// Reads at most kMaxFileBytes (one more tells that the file is too large) and parses the first JSON value
// of the text; whatever follows it is not read. Never throws.
ParsedFile readCatalogFile(const fs::path& path)
{
    ParsedFile result;
    std::error_code ec;
    if (fs::is_directory(path, ec))
        return result;
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open())
        return result;
    result.outcome = ParsedFile::Outcome::Failed;
    try {
        // The size says how much room to make; the read itself decides (a file can change, and some
        // report no size), so a small catalogue costs its own size, not the limit.
        constexpr std::size_t kLimit = FirmwareCatalog::kMaxFileBytes;
        const std::uintmax_t size = fs::file_size(path, ec);
        const bool sized = !ec;
        if (sized && size > kLimit) {
            result.error = "file is larger than " + std::to_string(kLimit) + " bytes";
            return result;
        }
        std::string text;
        text.reserve(sized ? static_cast<std::size_t>(size) + 1 : 0);
        for (;;) {
            const std::size_t room = kLimit + 1 - text.size();
            // One more byte than the size tells the end at once; a file that grew is read on in blocks.
            const std::size_t expected = sized && text.size() <= size ? static_cast<std::size_t>(size) + 1 - text.size() : 0;
            const std::size_t chunk = std::min<std::size_t>(room, std::max<std::size_t>(expected, 65536));
            const std::size_t before = text.size();
            text.resize(before + chunk);
            in.read(text.data() + before, static_cast<std::streamsize>(chunk));
            text.resize(before + static_cast<std::size_t>(in.gcount()));
            if (in.bad()) {
                result.error = "the file could not be read";
                return result;
            }
            if (in.eof() || text.size() > kLimit)
                break;
        }
        if (text.size() > kLimit) {
            result.error = "file is larger than " + std::to_string(FirmwareCatalog::kMaxFileBytes) + " bytes";
            return result;
        }
        if (ks::json::nestingDepth(text, FirmwareCatalog::kMaxDepth) > FirmwareCatalog::kMaxDepth) {
            result.error = "nested deeper than " + std::to_string(FirmwareCatalog::kMaxDepth) + " levels";
            return result;
        }
        std::ispanstream stream(std::span<const char>(text.data(), text.size()));
        stream >> result.value;  // first value only: the stream form of the parser is not strict
        result.outcome = ParsedFile::Outcome::Parsed;
    } catch (const std::exception& e) {
        result.error = e.what();
        result.value = json();
    }
    return result;
}

// The records of an accepted layout, or null when the value has neither.
const json* recordsOf(const json& value, bool& firstLayout)
{
    if (value.is_array()) {
        firstLayout = true;
        return &value;
    }
    if (value.is_object()) {
        const auto models = value.find("models");
        if (models != value.end() && models->is_array()) {
            firstLayout = false;
            return &*models;
        }
    }
    return nullptr;
}

// A text member that counts: a JSON string with at least one character.
std::optional<std::string> textOf(const json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    if (text.empty())
        return std::nullopt;
    return text;
}

bool pathExists(const fs::path& path)
{
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    return !ec && status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

fs::path resolvedArtifactPath(const std::string& fileName, const fs::path& resolvedCatalog)
{
    return FirmwareCatalog::resolveArtifactPath(fileName, resolvedCatalog).lexically_normal();
}

std::optional<FirmwareCatalog::Artifact> buildArtifact(const json& record, const char* fileKey,
                                                       const char* versionKey, const fs::path& resolvedCatalog)
{
    const std::optional<std::string> file = textOf(record, fileKey);
    if (!file)
        return std::nullopt;
    FirmwareCatalog::Artifact artifact;
    artifact.version = textOf(record, versionKey).value_or(std::string());
    const fs::path path = resolvedArtifactPath(*file, resolvedCatalog);
    artifact.path = path.string();
    artifact.exists = pathExists(path);
    return artifact;
}

// The entry a record yields (either layout), or nothing for a record without a model name.
std::optional<FirmwareCatalog::Entry> buildEntry(const json& record, bool firstLayout, const fs::path& resolvedCatalog)
{
    if (!record.is_object())
        return std::nullopt;
    FirmwareCatalog::Entry entry;
    if (firstLayout) {
        const std::optional<std::string> model = textOf(record, "DeviceType");
        if (!model)
            return std::nullopt;
        entry.model = *model;
        entry.firmware = buildArtifact(record, "FirmwareFile", "FirmwareVersion", resolvedCatalog);
        entry.web = buildArtifact(record, "WebImageFile", "WebImageVersion", resolvedCatalog);
        return entry;
    }
    const std::optional<std::string> model = textOf(record, "model");
    if (!model)
        return std::nullopt;
    entry.model = *model;
    for (const auto& [key, slot] : {std::pair{"firmware", &entry.firmware}, std::pair{"web", &entry.web}}) {
        const auto it = record.find(key);
        if (it != record.end() && it->is_object())
            *slot = buildArtifact(*it, "path", "version", resolvedCatalog);
    }
    return entry;
}

json sizeOf(const fs::path& path, bool exists)
{
    if (!exists)
        return nullptr;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec)
        return nullptr;
    return static_cast<std::uint64_t>(size);
}

json artifactJson(const FirmwareCatalog::Artifact& artifact)
{
    return json{{"version", artifact.version},
                {"resolvedPath", artifact.path},
                {"exists", artifact.exists},
                {"sizeBytes", sizeOf(artifact.path, artifact.exists)}};
}

// Adds the resolved path, existence and size to an artifact object of the second layout that has a
// "path" text (an empty one included); every other member stays as the file has it.
void enrichArtifact(json& artifact, const fs::path& resolvedCatalog)
{
    const auto it = artifact.find("path");
    if (it == artifact.end() || !it->is_string())
        return;
    const fs::path path = resolvedArtifactPath(it->get<std::string>(), resolvedCatalog);
    const bool exists = pathExists(path);
    artifact["resolvedPath"] = path.string();
    artifact["exists"] = exists;
    artifact["sizeBytes"] = sizeOf(path, exists);
}

// The dotted configuration key as text, or empty when it is missing or not a string.
std::string configText(const std::string& dottedKey)
{
    const NXConfig* config = NXConfig::instance();
    if (config == nullptr)
        return {};
    try {
        const json root = config->getFullConfig();
        const json* node = &root;
        std::size_t start = 0;
        while (true) {
            const std::size_t dot = dottedKey.find('.', start);
            const std::string part = dottedKey.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            if (!node->is_object())
                return {};
            const auto it = node->find(part);
            if (it == node->end())
                return {};
            node = &*it;
            if (dot == std::string::npos)
                break;
            start = dot + 1;
        }
        return node->is_string() ? node->get<std::string>() : std::string();
    } catch (const json::exception&) {
        return {};
    }
}

}  // namespace

FirmwareCatalog::FirmwareCatalog(std::string catalogPath) : catalogPath_(std::move(catalogPath)) {}

FirmwareCatalog::State FirmwareCatalog::load()
{
    const fs::path resolved = resolveCatalogPath(catalogPath_).lexically_normal();
    State next;
    next.source = catalogPath_;
    next.resolvedSource = resolved.string();

    const auto fail = [&](std::string error) {
        next.error = std::move(error);
        entries_.clear();
        state_ = next;
        return state_;
    };

    ParsedFile file = readCatalogFile(resolved);
    if (file.outcome == ParsedFile::Outcome::NotFound) {
        next.fileMissing = true;
        return fail(kNotFound);
    }
    if (file.outcome == ParsedFile::Outcome::Failed)
        return fail(kParseFailed + file.error);

    try {
        bool firstLayout = true;
        const json* records = recordsOf(file.value, firstLayout);
        if (records == nullptr)
            return fail(kBadSchema);
        std::map<std::string, Entry> loaded;
        for (const json& record : *records) {
            std::optional<Entry> entry = buildEntry(record, firstLayout, resolved);
            if (!entry)
                continue;
            // The last record of a model wins, artifacts included (a missing one is removed).
            loaded.insert_or_assign(normalizeToken(entry->model), std::move(*entry));
        }
        entries_ = std::move(loaded);
    } catch (const std::exception& e) {
        return fail(kParseFailed + std::string(e.what()));
    }
    next.loaded = true;
    next.entryCount = entries_.size();
    state_ = next;
    return state_;
}

std::optional<FirmwareCatalog::Entry> FirmwareCatalog::findEntry(std::string_view model) const
{
    const auto it = entries_.find(normalizeToken(model));
    if (it == entries_.end())
        return std::nullopt;
    return it->second;
}

std::optional<LatestFirmwareVersions> FirmwareCatalog::VersionLookup::findEntry(std::string_view model) const
{
    const auto it = catalog_.entries_.find(normalizeToken(model));
    if (it == catalog_.entries_.end())
        return std::nullopt;
    LatestFirmwareVersions versions;
    if (it->second.firmware)
        versions.firmwareVersion = it->second.firmware->version;
    if (it->second.web)
        versions.webVersion = it->second.web->version;
    return versions;
}

fs::path FirmwareCatalog::resolveCatalogPath(const std::string& path)
{
    const fs::path given(path);
    if (given.has_root_directory())
        return given;
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec)
        return given;
    return cwd / given;
}

std::string FirmwareCatalog::normalizeToken(std::string_view name)
{
    std::string key;
    key.reserve(name.size());
    for (const char c : name) {
        if (c >= 'a' && c <= 'z')
            key.push_back(static_cast<char>(c - 'a' + 'A'));
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            key.push_back(c);
    }
    return key;
}

fs::path FirmwareCatalog::resolveArtifactPath(const std::string& fileName, const fs::path& catalogPath)
{
    const fs::path file(fileName);
    if (file.has_root_directory())
        return file;
    if (catalogPath.has_parent_path())
        return catalogPath.parent_path() / file;
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec)
        return file;
    return cwd / file;
}

namespace firmware_catalog {

std::string configuredCatalogPath()
{
    const std::string directory = configText("server.firmware_directory");
    const fs::path base = directory.empty() ? AppPaths::kaldorFirmwareDir() : fs::path(directory);
    return (base / "config.json").string();
}

json buildFirmwareCatalogResponse(const std::string& path)
{
    const fs::path resolved = FirmwareCatalog::resolveCatalogPath(path).lexically_normal();
    json response = {{"source", path},
                     {"resolvedSource", resolved.string()},
                     {"loaded", false},
                     {"error", nullptr},
                     {"models", json::array()}};

    ParsedFile file = readCatalogFile(resolved);
    if (file.outcome == ParsedFile::Outcome::NotFound) {
        response["error"] = kNotFound;
        return response;
    }
    if (file.outcome == ParsedFile::Outcome::Failed) {
        response["error"] = kParseFailed + file.error;
        return response;
    }
    try {
        bool firstLayout = true;
        const json* records = recordsOf(file.value, firstLayout);
        if (records == nullptr) {
            response["error"] = kBadSchema;
            return response;
        }
        json models = json::array();
        for (const json& record : *records) {
            if (firstLayout) {
                const std::optional<FirmwareCatalog::Entry> entry = buildEntry(record, true, resolved);
                if (!entry)
                    continue;
                json model = {{"model", entry->model}};
                if (entry->firmware)
                    model["firmware"] = artifactJson(*entry->firmware);
                if (entry->web)
                    model["web"] = artifactJson(*entry->web);
                models.push_back(std::move(model));
                continue;
            }
            if (!record.is_object())
                continue;
            const auto name = record.find("model");
            if (name == record.end() || !name->is_string())
                continue;  // an empty name is listed here, though load() skips it
            json model = {{"model", *name}};
            for (const char* key : {"firmware", "web"}) {
                const auto artifact = record.find(key);
                if (artifact == record.end() || !artifact->is_object())
                    continue;
                json copy = *artifact;
                enrichArtifact(copy, resolved);
                model[key] = std::move(copy);
            }
            models.push_back(std::move(model));
        }
        response["models"] = std::move(models);
        response["loaded"] = true;
        response["error"] = nullptr;
    } catch (const std::exception& e) {
        response["loaded"] = false;
        response["models"] = json::array();
        response["error"] = kParseFailed + std::string(e.what());
    }
    return response;
}

namespace {
std::mutex loadedPathMutex;
std::string loadedPath;  // guarded by loadedPathMutex
}  // namespace

void setLoadedCatalogPath(std::string path)
{
    const std::lock_guard lock(loadedPathMutex);
    loadedPath = std::move(path);
}

json buildFirmwareCatalogResponse()
{
    std::string path;
    {
        const std::lock_guard lock(loadedPathMutex);
        path = loadedPath;
    }
    return buildFirmwareCatalogResponse(path.empty() ? configuredCatalogPath() : path);
}

}  // namespace firmware_catalog
