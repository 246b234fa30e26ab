#include "telemetry/ArtifactUploader.h"

#include "foundation/NXLogging.h"
#include "telemetry/SentryUtils.h"
#include "telemetry/TelemetryHttp.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

std::unordered_map<std::string, std::string> ArtifactUploader::lastChecksums;
std::mutex ArtifactUploader::checksumMutex;
std::int64_t ArtifactUploader::exchangeTimeoutMs = 60000;

namespace {

constexpr std::size_t kMaxArtifactName = 180;
constexpr std::size_t kHashChunk = 64 * 1024;

// The configuration and its mutex (a leaf: held only to copy or replace it).
std::mutex configMutex;
ArtifactUploader::Config config;

// FNV-1a, 64 bit: checksums never leave the process, they only tell "same content as last time".
struct ContentHash {
    std::uint64_t value = 14695981039346656037ull;
    void add(const char* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            value ^= static_cast<unsigned char>(data[i]);
            value *= 1099511628211ull;
        }
    }
    std::string text() const { return std::to_string(value); }
};

struct Body {
    const std::string* data = nullptr;
    std::string path;
};

std::optional<std::string> upload(const std::string& installId, const std::string& sessionId,
                                  const std::string& name, const Body& body, const std::string& checksum,
                                  const std::string& contentType, const std::string& kind) {
    const std::string safeName = ArtifactUploader::sanitizeFileName(name, "artifact.bin");
    const std::string key = sessionId + "/" + safeName;
    {
        std::lock_guard lock(ArtifactUploader::checksumMutex);
        const auto it = ArtifactUploader::lastChecksums.find(key);
        if (it != ArtifactUploader::lastChecksums.end() && it->second == checksum) {
            NXLOG_INFO().kv("name", safeName).message("[ARTIFACT] Unchanged since last upload; skipping");
            return std::nullopt;
        }
    }
    try {
        const ArtifactUploader::Config cfg = ArtifactUploader::currentConfig();
        const auto endpoint = telemetry::parseBaseUrl(cfg.baseUrl);
        if (!endpoint || !telemetry::transportRefusal(*endpoint).empty())
            throw std::runtime_error("artifact endpoint refused");
        telemetry::HttpRequestSpec request;
        request.method = "PUT";
        request.target = "/api/" + telemetry::percentEncode(cfg.projectId) + "/artifact/" +
                         telemetry::percentEncode(sessionId) + "/" + telemetry::percentEncode(safeName) +
                         "?sentry_key=" + telemetry::percentEncode(cfg.publicKey) +
                         "&install_id=" + telemetry::percentEncode(installId);
        if (!kind.empty())
            request.target += "&kind=" + telemetry::percentEncode(kind);
        request.headers.emplace_back("Content-Type", contentType);
        if (body.data)
            request.body = *body.data;
        else
            request.bodyFile = body.path;
        request.timeout = std::chrono::milliseconds(ArtifactUploader::exchangeTimeoutMs);
        // Consent may have gone while the file was hashed.
        if (!SentryUtils::sendingAllowed())
            return std::nullopt;
        const auto reply = telemetry::runHttpExchange(*endpoint, request, [] { return !SentryUtils::sendingAllowed(); });
        if (!reply || reply->status != 200) {
            NXLOG_WARNING()
                .kv("name", safeName)
                .kv("reason", reply ? "status " + std::to_string(reply->status) : reply.error())
                .message("[ARTIFACT] Upload failed");
            return std::nullopt;
        }
        const auto json = nlohmann::json::parse(reply->body);
        {
            std::lock_guard lock(ArtifactUploader::checksumMutex);
            ArtifactUploader::lastChecksums[key] = checksum;
        }
        if (json.is_object()) {
            const auto it = json.find("url");
            if (it != json.end() && it->is_string()) {
                NXLOG_INFO().kv("name", safeName).message("[ARTIFACT] Uploaded");
                return it->get<std::string>();
            }
        }
        return std::nullopt;
    } catch (const std::exception& e) {
        NXLOG_WARNING().errorMessage(e.what()).kv("name", name).message("[ARTIFACT] Upload error");
        return std::nullopt;
    }
}

bool checkReady(const std::string& name) {
    if (!ArtifactUploader::configured()) {
        NXLOG_WARNING().message("[ARTIFACT] KorvSink not configured; skipping");
        return false;
    }
    (void)name;
    return SentryUtils::sendingAllowed();
}

} // namespace

bool ArtifactUploader::configureFromDsn(const std::string& dsn) {
    if (dsn.size() <= 2)
        return false;
    const auto schemeEnd = dsn.find("://");
    if (schemeEnd == std::string::npos)
        return false;
    const std::string scheme = dsn.substr(0, schemeEnd);
    const std::string rest = dsn.substr(schemeEnd + 3);
    const auto at = rest.find('@');
    if (at == std::string::npos)
        return false;
    const std::string key = rest.substr(0, at);
    const std::string afterAt = rest.substr(at + 1);
    const auto slash = afterAt.find('/');
    if (slash == std::string::npos)
        return false;
    const std::string host = afterAt.substr(0, slash);
    std::string project = afterAt.substr(slash + 1);
    while (!project.empty() && project.back() == '/')
        project.pop_back();
    if (key.empty() || host.empty() || project.empty())
        return false;
    Config parsed{scheme + "://" + host, project, key};
    std::lock_guard lock(configMutex);
    config = std::move(parsed);
    return true;
}

ArtifactUploader::Config ArtifactUploader::currentConfig() {
    std::lock_guard lock(configMutex);
    return config;
}

bool ArtifactUploader::configured() {
    std::lock_guard lock(configMutex);
    return !config.baseUrl.empty() && !config.projectId.empty() && !config.publicKey.empty();
}

void ArtifactUploader::clearConfig() {
    std::lock_guard lock(configMutex);
    config = Config{};
}

std::string ArtifactUploader::sanitizeFileName(std::string_view name, std::string_view fallback) {
    const auto slash = name.find_last_of('/');
    if (slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    std::string out;
    out.reserve(name.size());
    for (unsigned char c : name) {
        const bool keep = (c < 0x80 && std::isalnum(c)) || c == '-' || c == '.' || c == '_';
        out += keep ? static_cast<char>(c) : '_';
    }
    if (out.empty() || out == "." || out == "..")
        return std::string(fallback);
    if (out.size() > kMaxArtifactName)
        out.resize(kMaxArtifactName);
    return out;
}

std::optional<std::string> ArtifactUploader::uploadData(const std::string& installId, const std::string& sessionId,
                                                        const std::string& name, std::string data,
                                                        const std::string& contentType, const std::string& kind) {
    if (!checkReady(name))
        return std::nullopt;
    if (data.empty()) {
        NXLOG_WARNING().kv("name", name).message("[ARTIFACT] Empty artifact; skipping");
        return std::nullopt;
    }
    ContentHash hash;
    hash.add(data.data(), data.size());
    return upload(installId, sessionId, name, Body{&data, {}}, hash.text(), contentType, kind);
}

std::optional<std::string> ArtifactUploader::uploadFile(const std::string& installId, const std::string& sessionId,
                                                        const std::string& name, const std::string& path,
                                                        const std::string& contentType, const std::string& kind) {
    if (!checkReady(name))
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    ContentHash hash;
    std::uint64_t size = 0;
    if (in) {
        std::string chunk(kHashChunk, '\0');
        while (in && !SentryUtils::cancelRequested().load()) {
            in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            const auto got = static_cast<std::size_t>(in.gcount());
            hash.add(chunk.data(), got);
            size += got;
        }
    }
    if (!in.is_open() || size == 0) {
        NXLOG_WARNING().kv("path", path).message("[ARTIFACT] File missing or empty; skipping");
        return std::nullopt;
    }
    if (SentryUtils::cancelRequested().load())
        return std::nullopt;
    return upload(installId, sessionId, name, Body{nullptr, path}, hash.text(), contentType, kind);
}
