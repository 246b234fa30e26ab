#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

// Sends one diagnostic file or block of bytes to the crash-report service's artifact store (HTTP PUT to
// "/api/<project>/artifact/<session>/<name>"), derived from the crash-report DSN, and skips content it
// already sent unchanged in this run. Used by the session uploads and the crash-record scan of
// SentryUtils and by the feedback route for attached files.
//
// Nothing is sent unless crash reporting is enabled for the run and consented (checked at each send);
// a withdrawal or close cancels a running exchange. Every call blocks its thread for at most
// `exchangeTimeout` (60 s): never call it on the HTTP server's I/O thread.
struct ArtifactUploader {
    struct Config {
        std::string baseUrl;   // scheme "://" host[:port]
        std::string projectId; // trailing "/" removed
        std::string publicKey;
    };

    // A copy of the configuration. configureFromDsn and clearConfig change it whenever the reporter
    // initialises (a consent change, on a request worker) while uploads read it on their own threads.
    static Config currentConfig();
    // Upload key (session id "/" sanitized name) → checksum text of the last content sent under it.
    static std::unordered_map<std::string, std::string> lastChecksums;
    // Guards `lastChecksums`; a leaf lock (nothing is sent while it is held).
    static std::mutex checksumMutex;

    // Splits "scheme://key@host[:port]/project" into the three fields and takes them as the configuration;
    // false (configuration unchanged) when a part is missing.
    static bool configureFromDsn(const std::string& dsn);
    static bool configured();
    // Forgets the configuration (a DSN the transport refuses; tests).
    static void clearConfig();

    // The file-name part of `name`, with every byte outside [A-Za-z0-9._-] replaced by "_", cut to 180
    // bytes; `fallback` for an empty result, "." or "..".
    static std::string sanitizeFileName(std::string_view name, std::string_view fallback);

    // The artifact's address, or nothing (not configured, not consented, empty, unchanged, failed).
    static std::optional<std::string> uploadData(const std::string& installId, const std::string& sessionId,
                                                 const std::string& name, std::string data,
                                                 const std::string& contentType, const std::string& kind);
    // As uploadData with the file's bytes; the file is hashed and sent streamed, never read whole.
    static std::optional<std::string> uploadFile(const std::string& installId, const std::string& sessionId,
                                                 const std::string& name, const std::string& path,
                                                 const std::string& contentType, const std::string& kind);

    // One deadline per exchange (60 s; tests shorten it).
    static std::int64_t exchangeTimeoutMs;
};
