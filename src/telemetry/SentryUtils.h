#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/Version.h"

class SessionContext;

// Crash reporting and diagnostic uploads of the server, with the user's consent.
//
// Nothing leaves the process unless both hold at the moment of sending: crash reporting is enabled for
// the run (`sentryEnabled`, from --sentry / server.sentry, default off) and consent is applied
// (`consentGranted`, from the stored consent record). Reports go to the DSN in SENTRY_DSN (else the
// build's default, empty unless the build sets one) over HTTPS with certificate checks, or plain HTTP to
// loopback only; any other DSN turns sending off with one warning.
//
// Threads: applyConsent, initializeSentry and closeSentry are serialised by one lock (start-up thread,
// request threads, shutdown). Sends, uploads and scans run on workers the reporter owns; a withdrawal
// and closeSentry cancel them and join them (each exchange notices within about 100 ms). The delayed
// upload passes are started by a scheduler: the bootstrap hands in its event loop's one-shot timers
// through setScheduler; without one the reporter waits on a worker of its own.
namespace SentryUtils {

inline constexpr int kConsentVersion = 1;
inline constexpr const char* kRelease = "korvset@" KORVSET_VERSION;
inline constexpr const char* kVersion = KORVSET_VERSION;

inline std::atomic<bool> sentryEnabled{true};
inline std::atomic<bool> consentGranted{false};
inline std::atomic<bool> sentryInitialized{false};
inline std::atomic<bool> uploadsScheduled{false};
// The stored metadata, attached to reports as the context "system_metadata" (entries whose key names
// a secret are left out). Written by the start-up sequence before consent is first applied.
extern std::map<std::string, std::string> pendingMetadata;

// --- consent ---------------------------------------------------------------------------------------
// "consent_granted" exactly "true" and "consent_version" exactly "1".
bool consentSatisfied(const std::map<std::string, std::string>& metadata);
// The three metadata entries to store for a consent change made at `utcSeconds` (Unix time):
// consent_granted, consent_version, consent_timestamp ("%Y-%m-%dT%H:%M:%SZ").
std::map<std::string, std::string> consentRecord(bool granted, std::int64_t utcSeconds);
// Applies a consent value now: granting initialises the reporter, schedules the session uploads and
// starts a crash-record scan; withdrawing cancels and joins every running send and closes the reporter,
// after which nothing more is sent (no closing session either).
void applyConsent(bool granted);

// --- reporter ----------------------------------------------------------------------------------------
void initializeSentry();
// Shutdown: cancels and joins the workers (within about 2 s), ends the session ("exited") when consent
// still holds, removes the crash handler and clears sentryInitialized and uploadsScheduled.
void closeSentry();
// KORVSET_SERVICE_ENV: unset/empty → "production", "dev" → "development", "prod" → "production", else
// verbatim.
std::string resolveSentryEnvironment();
void setInstallId(const std::string& installId);
void setUser(const std::string& id, const std::string& email, const std::string& username);

// True while reports may be sent: enabled, consented, initialised with an accepted DSN.
bool sendingAllowed();
// Set while a withdrawal or close stops the running exchanges.
std::atomic<bool>& cancelRequested();

// Captures one message event with the reporter's tags, contexts and user plus `extraTags`; sent on the
// calling thread. False when nothing was sent.
bool captureMessage(const std::string& message, const std::string& level, const std::string& logger,
                    const std::map<std::string, std::string>& extraTags,
                    const std::map<std::string, std::map<std::string, std::string>>& extraContexts,
                    const std::vector<std::string>& fingerprint);

// --- uploads -----------------------------------------------------------------------------------------
struct LogFile {
    std::string path;
    std::string fileName;
    std::string type;        // "Server", "Client" or the capture's pcapType
    std::string contentType; // "text/plain" or "application/octet-stream"
};

struct UploadedArtifact {
    std::string filename;
    std::string type;
    std::string contentType;
    std::string url;
};

struct ArtifactUploadResult {
    std::vector<UploadedArtifact> files;
    std::int32_t uploadedFiles = 0;
    std::int32_t failures = 0; // missing, empty, unchanged, failed or answered without an address
    std::int32_t totalFiles = 0;
};

inline constexpr std::array<int, 3> kUploadDelaysSec{70, 180, 960};

void scheduleSentryUploads();
void uploadAll(const SessionContext& session);
ArtifactUploadResult uploadSessionArtifacts(const std::string& installId, const std::string& sessionId);
// The server's log files and the session's packet captures, after the hook of setBeforeCollectingFiles.
std::vector<LogFile> collectLogFiles(const std::string& sessionId);
// Runs before collectLogFiles lists the files (the server writes out the captures its sockets still hold
// in memory); null for none.
void setBeforeCollectingFiles(void (*hook)());
// "_port6454" Art-Net, "_port5568" sACN, "_port5569" LLRP, "_port5683" Sig-Net, else "Capture".
std::string pcapType(const std::string& fileName);
// Starts a crash-record scan on a reporter worker.
void scheduleMinidumpScan();
void scanAndUploadMinidumps(const SessionContext& session);

// Runs `task` once after `delay`, on any thread; it must not block.
using Scheduler = std::function<void(std::chrono::seconds delay, std::function<void()> task)>;
// Null restores the reporter's own timer workers.
void setScheduler(Scheduler scheduler);

// Waits until every worker running now has finished (tests and tools).
void waitForWorkers();

} // namespace SentryUtils
