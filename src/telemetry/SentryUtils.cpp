/*
 * Keeps one process-wide crash reporter that consent switches on and off. Granting fills a shared
 * scope with endpoint, tags and user, installs the crash handler, and starts workers that post
 * session and message envelopes and upload logs, captures and crash dumps. A send copies what it
 * needs from the scope under its lock and runs the network exchange without it, while a stop check
 * keeps reading the consent flags. Initialising has to come before a send, since sendingAllowed
 * refuses until then; closing bumps the consent period, cancels and joins the workers, and only
 * then removes the crash handler.
 */
#include "telemetry/SentryUtils.h"

#include "foundation/AppPaths.h"
#include "foundation/HexDigit.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/SessionContext.h"
#include "foundation/ThreadSignalStack.h"
#include "telemetry/ArtifactUploader.h"
#include "telemetry/CrashHandler.h"
#include "telemetry/TelemetryHttp.h"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#ifndef KORV_DEFAULT_SENTRY_DSN
#define KORV_DEFAULT_SENTRY_DSN ""
#endif

namespace fs = std::filesystem;
using nlohmann::json;

std::map<std::string, std::string> SentryUtils::pendingMetadata;

namespace SentryUtils {
namespace {

// Sits in the crash directory beside the dumps and holds one file name per line; a dump whose name
// is listed is not uploaded again.
constexpr const char* kLedgerName = "uploaded_minidumps.txt";
constexpr auto kWorkerPoll = std::chrono::milliseconds(100);  // how often a waiting timer sees a cancel
// closeSentry blocks its caller with applyMutex held while this exchange runs, so the value adds
// directly to the shutdown time.
constexpr std::int64_t kClosingExchangeMs = 1500;             // the "exited" session at close
// Compared with lower-cased key names, so an entry added here must be lower case or it never
// matches.
constexpr const char* kSecretKeyParts[] = {"password", "secret", "token", "ticket", "hash", "key", "pin",
                                           "credential"};

// While set, Workers::start drops new tasks, waiting timers give up, the dump scan stops before
// its next file, and sendingAllowed turns false, which ends exchanges under way.
std::atomic<bool> cancelFlag{false};
// Bumped by every withdrawal and close: timers of an earlier consent period then do nothing.
std::atomic<std::uint64_t> consentPeriod{0};
std::mutex applyMutex; // serialises applyConsent, initializeSentry, closeSentry

// The reporter's scope: where reports go and what they carry. Guarded by scopeMutex.
struct Scope {
    bool accepted = false; // the DSN gives an endpoint that transport rules allow
    telemetry::Endpoint endpoint;
    std::string projectId;
    std::string publicKey;
    std::string environment;
    std::string sessionSid;
    // Wall-clock microseconds; sessionPayload derives both the start text and the duration from
    // it.
    std::int64_t sessionStartedUs = 0;
    // Copied into the events of captureMessage, where an extra tag of the same name wins.
    std::map<std::string, std::string> tags;
    std::map<std::string, std::string> systemMetadata;
    json user; // null when none
};
// Guards `scope`; a leaf lock.
std::mutex scopeMutex;
Scope scope;

Scheduler injectedScheduler;
// Guards `injectedScheduler`; a leaf lock.
std::mutex schedulerMutex;

// Threads the reporter owns: started here, joined by close, a withdrawal or waitForWorkers.
class Workers {
public:
    // Runs a task on a new thread, or drops it without notice while a cancel is under way. The
    // flag is read under the lock that joinAll also takes, so during a cancel a task is either in
    // the list before joinAll's last look or refused.
    void start(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        // Finished threads are collected on the next start, which keeps the list from growing over
        // a long run.
        reapFinished();
        if (cancelFlag.load())
            return;
        // Owned jointly by the thread and its entry, so the thread can still write the flag after
        // its entry is gone, as happens to a detached worker.
        auto done = std::make_shared<std::atomic<bool>>(false);
        entries_.push_back({std::thread([task = std::move(task), done] {
                                ThreadSignalStack signalStack;
                                // An exception leaving a thread function would end the process
                                // through std::terminate, so both handlers stop it here. The
                                // failed task is logged and not retried.
                                try {
                                    task();
                                } catch (const std::exception& e) {
                                    NXLOG_ERROR().errorMessage(e.what()).message("Crash-report worker failed");
                                } catch (...) {
                                    NXLOG_ERROR().message("Crash-report worker failed");
                                }
                                // Set last, after success and failure alike: reapFinished joins on
                                // the strength of this flag while holding the lock, so by then the
                                // thread must have no work left.
                                done->store(true);
                            }),
                            done});
    }
    // Joins every worker, including those started by the ones being joined.
    void joinAll() {
        // Repeats until the list is empty because a joined worker may have started another, as the
        // upload timers do; a single pass would miss that one.
        for (;;) {
            std::list<Entry> taken;
            {
                std::lock_guard lock(mutex_);
                // Moves the entries out so that the joins run without the lock. A worker that
                // calls start while it is being joined would otherwise wait for mutex_ and never
                // finish.
                taken.splice(taken.end(), entries_);
            }
            if (taken.empty())
                return;
            // The id comparison keeps a worker from joining itself, which can never complete.
            for (auto& entry : taken)
                if (entry.thread.joinable() && entry.thread.get_id() != std::this_thread::get_id())
                    entry.thread.join();
                else if (entry.thread.joinable())
                    entry.thread.detach(); // only a worker that closes the reporter itself
        }
    }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Expects mutex_ to be held by the caller. The join has to precede the erase, because
    // destroying a std::thread that is still joinable terminates the process.
    void reapFinished() {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Guards `entries_`.
    std::mutex mutex_;
    std::list<Entry> entries_;
};
Workers workers;

// The flag is cleared only after the joins, so no joined task outlives the cancel. It must be
// cleared before anything is sent or started again: the closing session and the workers of the
// next grant depend on it.
void cancelAndJoinWorkers() {
    cancelFlag.store(true);
    workers.joinAll();
    cancelFlag.store(false);
}

std::int64_t wallMicros() { return NXSystemTimeInterface::current().getCurrentTimeInMicroseconds(); }

// Formats microseconds since the Unix epoch as UTC and drops the fraction: 1500000 gives
// "1970-01-01T00:00:01Z". gmtime_r fills the local struct, so workers can format times
// concurrently without sharing a static buffer.
std::string isoTime(std::int64_t micros) {
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Yields two hex digits per byte, so 16 bytes make 32 characters. Throws when OpenSSL cannot
// supply random data, rather than returning a predictable id.
std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
        throw std::runtime_error("no random bytes");
    return hexText(raw);
}

// Builds a random (version 4) UUID from 32 hex digits, cut into groups of 8, 4, 4, 4 and 12.
// Position 12 carries the version and position 16 the variant, so both are overwritten before the
// dashes go in.
std::string uuidText() {
    std::string hex = randomHex(16);
    hex[12] = '4';
    // The remainder is taken from the character code, not the digit's value: '7' is code 55, 55 %
    // 4 is 3, and the result is 'b'. Whatever the input, one of the four permitted variant digits
    // comes out.
    hex[16] = "89ab"[hex[16] % 4];
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

// Looks for the parts anywhere in the key and ignores case, so "Api_Token" is caught, and so is
// "keyboard_layout" because it contains "key".
bool looksSecret(const std::string& key) {
    std::string lower = key;
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char may hold for non-ASCII bytes.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::any_of(std::begin(kSecretKeyParts), std::end(kSecretKeyParts),
                       [&](const char* part) { return lower.find(part) != std::string::npos; });
}

// Sends one envelope of a single item. Runs on the calling thread.
bool sendEnvelope(const std::string& itemType, const json& payload, std::int64_t timeoutMs) {
    // Has to run before scopeMutex is taken below, since sendingAllowed locks the same
    // non-recursive mutex.
    if (!sendingAllowed())
        return false;
    telemetry::Endpoint endpoint;
    std::string projectId, publicKey;
    {
        std::lock_guard lock(scopeMutex);
        // Only copies are used from here on, so a slow exchange does not hold up setUser,
        // setInstallId or another send.
        endpoint = scope.endpoint;
        projectId = scope.projectId;
        publicKey = scope.publicKey;
    }
    // Serialised once, because the item header must state the byte count of exactly the text that
    // follows it.
    const std::string body = payload.dump();
    json header{{"sent_at", isoTime(wallMicros())}};
    if (payload.contains("event_id"))
        header["event_id"] = payload["event_id"];
    telemetry::HttpRequestSpec request;
    request.method = "POST";
    request.target = "/api/" + telemetry::percentEncode(projectId) + "/envelope/";
    request.headers.emplace_back("Content-Type", "application/x-sentry-envelope");
    request.headers.emplace_back("X-Sentry-Auth", "Sentry sentry_version=7, sentry_client=korvset-native/" +
                                                      std::string(kVersion) + ", sentry_key=" + publicKey);
    // An envelope is three lines: its header, the item header and the payload. The length leaves
    // out the final line break, so the payload {"a":1} is announced as 7.
    request.body = header.dump() + "\n" + json{{"type", itemType}, {"length", body.size()}}.dump() + "\n" + body + "\n";
    request.timeout = std::chrono::milliseconds(timeoutMs);
    // The stop check repeats the full sending test, so withdrawn consent ends the exchange even
    // before the cancel flag is set.
    const auto reply = telemetry::runHttpExchange(endpoint, request, [] { return !sendingAllowed(); });
    // Integer division keeps just the hundreds: 200 to 299 count as delivered, while 302 or 429 is
    // logged and reported as false. Nothing is queued for another attempt.
    if (!reply || reply->status / 100 != 2) {
        NXLOG_WARNING()
            .kv("item", itemType)
            .kv("reason", reply ? "status " + std::to_string(reply->status) : reply.error())
            .message("[SENTRY] Report not delivered");
        return false;
    }
    return true;
}

// Describes the running session as it stands now. The opening and the closing update carry the
// same sid, and `init` marks the first of them. Takes scopeMutex itself, so the caller must not
// hold it.
json sessionPayload(bool init, const std::string& status) {
    std::lock_guard lock(scopeMutex);
    // Read once, so that timestamp and duration agree. A start at 1000000 and a time of 3500000
    // give a duration of 2.5 seconds.
    const auto now = wallMicros();
    json payload{{"sid", scope.sessionSid},
                 {"init", init},
                 {"started", isoTime(scope.sessionStartedUs)},
                 {"timestamp", isoTime(now)},
                 {"status", status},
                 {"errors", 0},
                 {"duration", static_cast<double>(now - scope.sessionStartedUs) / 1e6},
                 {"attrs", {{"release", kRelease}, {"environment", scope.environment}}}};
    // The installation id may not be known yet; the "did" field is then left out instead of being
    // sent empty.
    const auto it = scope.tags.find("install_id");
    if (it != scope.tags.end())
        payload["did"] = it->second;
    return payload;
}

// Hands the task to the injected scheduler, or waits on a worker when there is none. A timer held
// by the injected scheduler cannot be cancelled from here, so tasks must check for themselves
// whether they still apply.
void runAfter(std::chrono::seconds delay, std::function<void()> task) {
    Scheduler scheduler;
    {
        std::lock_guard lock(schedulerMutex);
        // Copied so that the scheduler is called without the lock; one that called setScheduler
        // would otherwise deadlock.
        scheduler = injectedScheduler;
    }
    if (scheduler) {
        scheduler(delay, std::move(task));
        return;
    }
    workers.start([delay, task = std::move(task)] {
        const auto& clock = NXSystemTimeInterface::current();
        // Monotonic time keeps the delay unaffected by changes to the wall clock.
        const auto due = clock.getMonotonicTime() + delay;
        while (clock.getMonotonicTime() < due) {
            // A cancelled timer returns without running its task. Sleeping in short slices is what
            // lets joinAll finish promptly instead of waiting out the whole delay.
            if (cancelFlag.load())
                return;
            std::this_thread::sleep_for(kWorkerPoll);
        }
        task();
    });
}

// Says nothing about initialisation or an accepted DSN, unlike sendingAllowed. Upload passes and
// dump scans are gated by this test, envelopes by the stricter one.
bool enabledAndConsented() { return sentryEnabled.load() && consentGranted.load(); }

// Closes the reporter; `sendExit` ends the session with an "exited" update first. applyMutex held.
void closeLocked(bool sendExit) {
    if (!sentryInitialized.load())
        return;
    // Comes before the cancel, so a timer that fires during the joins already sees a different
    // period and does nothing.
    consentPeriod.fetch_add(1);
    cancelAndJoinWorkers();
    // Placed between two steps it depends on: the cancel flag must be clear again and
    // sentryInitialized still set, or sendingAllowed would refuse the update.
    if (sendExit)
        sendEnvelope("session", sessionPayload(false, "exited"), kClosingExchangeMs);
    CrashHandler::remove();
    sentryInitialized.store(false);
    // Without this reset the next grant would find the passes already scheduled and start none.
    uploadsScheduled.store(false);
}

// Expects applyMutex to be held. Does nothing when reporting is off, consent is missing or the
// reporter already runs, so repeated grants neither open a second session nor install the crash
// handler again.
void initializeLocked() {
    if (!enabledAndConsented() || sentryInitialized.load())
        return;
    const char* fromEnv = std::getenv("SENTRY_DSN");
    const std::string dsn = (fromEnv && *fromEnv) ? std::string(fromEnv) : std::string(KORV_DEFAULT_SENTRY_DSN);

    // Filled in privately and moved into place at the end, so other threads see either the old
    // scope or the complete new one. `accepted` stays false on each path that finds no usable DSN;
    // initialisation still goes on, with the crash handler installed but no envelopes sent.
    Scope fresh;
    if (!dsn.empty()) {
        if (!ArtifactUploader::configureFromDsn(dsn)) {
            NXLOG_WARNING().message("Could not parse Sentry DSN for artifact uploads; artifact uploads disabled");
        } else {
            // A copy: uploads on other threads read the configuration meanwhile.
            const ArtifactUploader::Config artifacts = ArtifactUploader::currentConfig();
            // The address is checked again for the envelope sender. If it cannot be parsed or the
            // transport rules refuse it, the uploader's configuration is cleared as well, so both
            // senders stay in step.
            const auto endpoint = telemetry::parseBaseUrl(artifacts.baseUrl);
            const std::string refusal = endpoint ? telemetry::transportRefusal(*endpoint) : std::string();
            if (!endpoint) {
                ArtifactUploader::clearConfig();
                NXLOG_WARNING().message("Crash-report address is not usable; nothing will be sent");
            } else if (!refusal.empty()) {
                ArtifactUploader::clearConfig();
                NXLOG_WARNING().kv("reason", refusal).message("Crash-report address refused; nothing will be sent");
            } else {
                fresh.accepted = true;
                fresh.endpoint = *endpoint;
                fresh.projectId = artifacts.projectId;
                fresh.publicKey = artifacts.publicKey;
            }
        }
    } else {
        NXLOG_WARNING().kv("variant", "korvset").message("No Sentry DSN configured for this variant; events will not be sent");
    }

    const std::string databasePath = AppPaths::sentry().string();
    NXLOG_INFO().kv("path", databasePath).message("Using Sentry database path");
    auto& session = SessionContext::currentSession();
    // A failed install is only logged; sessions, messages and uploads work without the handler.
    if (!CrashHandler::install(databasePath, kRelease, session.sessionId())) {
        NXLOG_WARNING().kv("path", databasePath).message("Crash handler not installed");
    }

    fresh.environment = resolveSentryEnvironment();
    fresh.sessionSid = uuidText();
    fresh.sessionStartedUs = wallMicros();
    fresh.tags = {{"variant", "korvset"},        {"surface", "server"},      {"os", "linux"},
                  {"app_version", kVersion},     {"server_version", kVersion}, {"session_id", session.sessionId()}};
    // Read without a lock, which relies on the start-up sequence having finished writing the map
    // by now.
    for (const auto& [key, value] : pendingMetadata)
        if (!looksSecret(key))
            fresh.systemMetadata[key] = value;
    {
        std::lock_guard lock(scopeMutex);
        // The signed-in user of the session, if any; else setInstallId sets the installation as user.
        const auto snapshot = session.snapshot();
        if (!snapshot.guest && (!snapshot.userId.empty() || !snapshot.userEmail.empty() || !snapshot.userName.empty())) {
            // Set to an object only for a signed-in user. Otherwise the value stays null and
            // captureMessage leaves the user out.
            fresh.user = json::object();
            if (!snapshot.userId.empty())
                fresh.user["id"] = snapshot.userId;
            if (!snapshot.userEmail.empty())
                fresh.user["email"] = snapshot.userEmail;
            if (!snapshot.userName.empty())
                fresh.user["username"] = snapshot.userName;
        }
        // setInstallId may have stored the tag before this initialisation, and replacing the scope
        // would lose it, so it is carried over from the old one.
        const auto install = scope.tags.find("install_id");
        if (install != scope.tags.end())
            fresh.tags.insert(*install);
        scope = std::move(fresh);
    }
    // Follows the scope swap and precedes the worker: sendingAllowed needs this flag, so an
    // opening session sent any earlier would be refused.
    sentryInitialized.store(true);
    // Sent from a worker so that the caller, who holds applyMutex, does not wait for the network.
    workers.start([] { sendEnvelope("session", sessionPayload(true, "ok"), ArtifactUploader::exchangeTimeoutMs); });
    NXLOG_INFO().message("Sentry session initialized");
}

} // namespace

std::atomic<bool>& cancelRequested() { return cancelFlag; }

// Tests the atomics first and takes scopeMutex only when they all pass. Callers must not hold
// scopeMutex, because it is not recursive.
bool sendingAllowed() {
    if (!enabledAndConsented() || !sentryInitialized.load() || cancelFlag.load())
        return false;
    std::lock_guard lock(scopeMutex);
    return scope.accepted;
}

// Missing entries count as refusal, and the comparison is on exact text, so "True" or "01" fails.
// Raising kConsentVersion therefore makes records stored under the old version invalid.
bool consentSatisfied(const std::map<std::string, std::string>& metadata) {
    const auto granted = metadata.find("consent_granted");
    if (granted == metadata.end() || granted->second != "true")
        return false;
    const auto version = metadata.find("consent_version");
    return version != metadata.end() && version->second == std::to_string(kConsentVersion);
}

// A record made with `granted` true passes consentSatisfied. The seconds are scaled to the
// microseconds isoTime expects: 86400 becomes "1970-01-02T00:00:00Z".
std::map<std::string, std::string> consentRecord(bool granted, std::int64_t utcSeconds) {
    return {{"consent_granted", granted ? "true" : "false"},
            {"consent_version", std::to_string(kConsentVersion)},
            {"consent_timestamp", isoTime(utcSeconds * 1000000)}};
}

void applyConsent(bool granted) {
    std::lock_guard lock(applyMutex);
    // Stored before the enabled check, so the choice is kept even when reporting is off for this
    // run. On a withdrawal, running exchanges see it at their next stop check, before the joins
    // begin.
    consentGranted.store(granted);
    if (!sentryEnabled.load())
        return;
    if (granted) {
        // The order matters: initialising replaces the scope, so the installation id goes in
        // afterwards, and the dump scan needs an initialised reporter to send its events. A
        // repeated grant skips the first step and the upload schedule but starts another scan.
        initializeLocked();
        setInstallId(SessionContext::currentSession().installId());
        scheduleSentryUploads();
        scheduleMinidumpScan();
    } else {
        closeLocked(false);
    }
}

void initializeSentry() {
    std::lock_guard lock(applyMutex);
    initializeLocked();
}

void closeSentry() {
    std::lock_guard lock(applyMutex);
    closeLocked(true);
}

// The comparison is case-sensitive, so "DEV" is passed on unchanged, just as "staging" is.
std::string resolveSentryEnvironment() {
    const char* value = std::getenv("KORVSET_SERVICE_ENV");
    if (!value || !*value)
        return "production";
    const std::string text(value);
    if (text == "dev")
        return "development";
    if (text == "prod")
        return "production";
    return text;
}

void setInstallId(const std::string& installId) {
    auto& session = SessionContext::currentSession();
    // The session learns the id even without consent; a later grant reads it back from there and
    // passes it in again.
    session.setInstallId(installId);
    if (!enabledAndConsented() || installId.empty())
        return;
    std::lock_guard lock(scopeMutex);
    scope.tags["install_id"] = installId;
    const auto snapshot = session.snapshot();
    // The tag is set in any case, but the installation stands in as the user only when the session
    // is not a guest's and has no identity of its own.
    if (snapshot.guest || !snapshot.userId.empty() || !snapshot.userEmail.empty() || !snapshot.userName.empty())
        return;
    scope.user = json{{"id", installId}};
}

void setUser(const std::string& id, const std::string& email, const std::string& username) {
    SessionContext::currentSession().setUser(id, email, username);
    if (!enabledAndConsented())
        return;
    std::lock_guard lock(scopeMutex);
    // Three empty values mean signed out. Null, unlike an empty object, makes captureMessage omit
    // the user field.
    if (id.empty() && email.empty() && username.empty()) {
        scope.user = nullptr;
        return;
    }
    // Built from scratch rather than merged, so an email known earlier disappears when the new
    // call gives only an id.
    json user = json::object();
    if (!id.empty())
        user["id"] = id;
    if (!email.empty())
        user["email"] = email;
    if (!username.empty())
        user["username"] = username;
    scope.user = std::move(user);
}

// Builds the event under scopeMutex and releases it before sending, because sendEnvelope locks the
// same mutex. The early test saves building an event that could not go out; sendEnvelope tests
// again, since consent can change in between.
bool captureMessage(const std::string& message, const std::string& level, const std::string& logger,
                    const std::map<std::string, std::string>& extraTags,
                    const std::map<std::string, std::map<std::string, std::string>>& extraContexts,
                    const std::vector<std::string>& fingerprint) {
    if (!sendingAllowed())
        return false;
    // The id is 32 hex digits without dashes; sendEnvelope repeats it in the envelope header.
    json event{{"event_id", randomHex(16)},
               {"timestamp", isoTime(wallMicros())},
               {"platform", "native"},
               {"level", level},
               {"logger", logger},
               {"message", {{"formatted", message}}},
               {"release", kRelease}};
    {
        std::lock_guard lock(scopeMutex);
        event["environment"] = scope.environment;
        json tags(scope.tags);
        // Extra tags replace reporter tags of the same name. Extra contexts below replace a whole
        // context, so one called "os" would displace the entry set here.
        for (const auto& [k, v] : extraTags)
            tags[k] = v;
        event["tags"] = std::move(tags);
        json contexts = json::object();
        contexts["os"] = {{"name", "Linux"}};
        if (!scope.systemMetadata.empty())
            contexts["system_metadata"] = scope.systemMetadata;
        for (const auto& [name, values] : extraContexts)
            contexts[name] = values;
        event["contexts"] = std::move(contexts);
        if (!scope.user.is_null())
            event["user"] = scope.user;
    }
    // With the field left out, Sentry applies its default grouping.
    if (!fingerprint.empty())
        event["fingerprint"] = fingerprint;
    return sendEnvelope("event", event, ArtifactUploader::exchangeTimeoutMs);
}

// --- uploads -----------------------------------------------------------------------------------------

void scheduleSentryUploads() {
    // The order of the two tests matters: without consent the flag stays untouched, so a later
    // call can still schedule. The atomic exchange lets only one of several simultaneous callers
    // through.
    if (!enabledAndConsented() || uploadsScheduled.exchange(true))
        return;
    NXLOG_INFO().message("[SENTRY] Scheduled uploads");
    const auto period = consentPeriod.load();
    // The delays all count from now, not from one another, so the passes start about 70, 180 and
    // 960 seconds after this call.
    for (int delaySec : kUploadDelaysSec) {
        runAfter(std::chrono::seconds(delaySec), [delaySec, period] {
            if (!enabledAndConsented() || consentPeriod.load() != period)
                return;
            // The timer callback must not block, so the upload gets a worker of its own. Consent
            // is checked again inside it, because a withdrawal may fall between the timer and the
            // thread's start.
            workers.start([delaySec, period] {
                if (!enabledAndConsented() || consentPeriod.load() != period)
                    return;
                auto& session = SessionContext::currentSession();
                NXLOG_INFO()
                    .sessionId(session.sessionId())
                    .kv("delaySec", delaySec)
                    .message("Uploading log files to artifact store");
                uploadAll(session);
            });
        });
    }
}

void uploadAll(const SessionContext& session) {
    if (!enabledAndConsented())
        return;
    const auto result = uploadSessionArtifacts(session.installId(), session.sessionId());
    NXLOG_INFO()
        .kv("uploadedFiles", result.uploadedFiles)
        .kv("failures", result.failures)
        .message("[SENTRY] Uploaded artifacts to KorvSink");
}

// Uploads the files one after another, and a failure does not stop the rest. Each listed file adds
// to either uploadedFiles or failures, so the two sum to totalFiles.
ArtifactUploadResult uploadSessionArtifacts(const std::string& installId, const std::string& sessionId) {
    ArtifactUploadResult result;
    const auto files = collectLogFiles(sessionId);
    result.totalFiles = static_cast<std::int32_t>(files.size());
    for (const auto& file : files) {
        std::error_code ec;
        // Checked again because a file can vanish between the listing and its turn.
        if (!fs::exists(file.path, ec)) {
            ++result.failures;
            NXLOG_WARNING().kv("type", file.type).kv("path", file.path).message("[ARTIFACT] File not found");
            continue;
        }
        // The kind depends on the type first and then on the content type: an "sACN" capture is
        // neither log, but its octet-stream content makes it "pcap". Files from collectLogFiles do
        // not reach "other".
        std::string kind = file.type == "Server"                             ? "server-log"
                           : file.type == "Client"                           ? "client-log"
                           : file.contentType == "application/octet-stream" ? "pcap"
                                                                              : "other";
        const auto url =
            ArtifactUploader::uploadFile(installId, sessionId, file.fileName, file.path, file.contentType, kind);
        if (url) {
            result.files.push_back({file.fileName, file.type, file.contentType, *url});
            ++result.uploadedFiles;
        } else {
            ++result.failures;
        }
    }
    return result;
}

namespace {
// Atomic because the hook may be set on one thread while a worker collects files on another.
std::atomic<void (*)()> beforeCollectingFiles{nullptr};
}  // namespace

void setBeforeCollectingFiles(void (*hook)()) { beforeCollectingFiles.store(hook); }

std::vector<LogFile> collectLogFiles(const std::string& sessionId) {
    // Loaded once, so the pointer that was tested is the one called, even if the hook is cleared
    // meanwhile.
    if (auto* hook = beforeCollectingFiles.load()) hook();
    std::vector<LogFile> files;
    const fs::path logs = AppPaths::logs();
    const std::pair<std::string, std::string> named[] = {{"korvset-server-" + sessionId + ".log", "Server"},
                                                         {"korvset-client-" + sessionId + ".log", "Client"}};
    // An absent log is left out of the list, so it lowers totalFiles instead of counting as a
    // failure.
    for (const auto& [name, type] : named) {
        const fs::path path = logs / name;
        std::error_code ec;
        if (fs::exists(path, ec))
            files.push_back({path.string(), name, type, "text/plain"});
        else {
            NXLOG_WARNING().kv("type", type).kv("path", path.string()).message("[LOG UPLOAD] File not found");
        }
    }
    std::error_code ec;
    // The dash and "_port" enclose the id, so session "s1" matches "cap-s1_port5568.pcap" but not
    // "cap-s12_port5568.pcap".
    const std::string marker = "-" + sessionId + "_port";
    // The error-code overloads keep a missing or unreadable directory from throwing; the loop ends
    // and the files found so far are returned. Trouble with one entry goes to entryError and skips
    // just that entry.
    for (fs::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entryError;
        if (!it->is_regular_file(entryError) || entryError)
            continue;
        const std::string name = it->path().filename().string();
        if (it->path().extension() != ".pcap" || name.find(marker) == std::string::npos)
            continue;
        const auto size = it->file_size(entryError);
        if (entryError || size == 0)
            continue;
        files.push_back({it->path().string(), name, pcapType(name), "application/octet-stream"});
    }
    return files;
}

std::string pcapType(const std::string& fileName) {
    // The shortest marker, such as "_port6454", has 9 characters, so a name of 8 or fewer cannot
    // contain one.
    if (fileName.size() <= 8)
        return "Capture";
    if (fileName.find("_port6454") != std::string::npos)
        return "Art-Net";
    if (fileName.find("_port5568") != std::string::npos)
        return "sACN";
    if (fileName.find("_port5569") != std::string::npos)
        return "LLRP";
    // Port 5683 is Sig-Net's (CoAP); RDMnet does not use it.
    if (fileName.find("_port5683") != std::string::npos)
        return "Sig-Net";
    return "Capture";
}

void scheduleMinidumpScan() {
    // Consent is tested when the worker runs, not when the scan is requested, since it may be
    // withdrawn in between.
    workers.start([] {
        if (enabledAndConsented())
            scanAndUploadMinidumps(SessionContext::currentSession());
    });
}

// Uploads each dump the ledger does not list, then sends a fatal event that links to it. Runs on
// the calling thread and can take several exchanges, hence scheduleMinidumpScan.
void scanAndUploadMinidumps(const SessionContext& session) {
    if (!enabledAndConsented())
        return;
    fs::path directory;
    try {
        directory = AppPaths::sentry();
    } catch (const std::exception&) {
        return;
    }
    std::error_code ec;
    if (!fs::is_directory(directory, ec))
        return;
    const fs::path ledgerPath = directory / kLedgerName;
    // Holds bare file names without directories, so dumps of the same name in different
    // subdirectories count as one. If there is no ledger, each dump found is treated as new.
    std::set<std::string> uploaded;
    {
        std::ifstream ledger(ledgerPath);
        for (std::string line; std::getline(ledger, line);)
            if (!line.empty())
                uploaded.insert(line);
    }
    bool anyUploaded = false;
    const std::string installId = session.installId();
    for (fs::recursive_directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        // Leaves the loop rather than the function, so dumps already uploaded still reach the
        // ledger below.
        if (cancelFlag.load())
            break;
        std::error_code entryError;
        if (!it->is_regular_file(entryError) || entryError || it->path().extension() != ".dmp")
            continue;
        const std::string name = it->path().filename().string();
        if (uploaded.contains(name))
            continue;
        const auto url = ArtifactUploader::uploadFile(installId, session.sessionId(), name, it->path().string(),
                                                      "application/octet-stream", "minidump");
        // A failed upload is not recorded, so the next scan tries that dump again.
        if (!url)
            continue;
        // The session id is that of the scanning session, which need not be the one that crashed.
        // The fingerprint contains the dump's name, so different dumps are grouped as separate
        // issues.
        captureMessage("Native server crash (" + it->path().stem().string() + ")", "fatal", "native-crash",
                       {{"install_id", installId},
                        {"session_id", session.sessionId()},
                        {"release", kRelease},
                        {"minidump", "true"},
                        {"symbolication", "on-demand-pdb"}},
                       {{"artifacts", {{"minidump", *url}}}}, {"minidump-" + name});
        uploaded.insert(name);
        anyUploaded = true;
        NXLOG_INFO().kv("minidump", name).message("[SENTRY] Uploaded minidump + linked event");
    }
    if (anyUploaded) {
        // Written beside and renamed over, so a crash mid-write never loses the ledger.
        const fs::path temporary = directory / (std::string(kLedgerName) + ".tmp");
        {
            // The inner block closes the stream, and so flushes it, before the rename puts the
            // file in place.
            std::ofstream out(temporary, std::ios::trunc);
            for (const auto& name : uploaded)
                out << name << "\n";
        }
        fs::rename(temporary, ledgerPath, ec);
        if (ec) {
            NXLOG_WARNING().errorMessage(ec.message()).message("[SENTRY] Could not write the crash-record ledger");
        }
    }
}

// Affects later runAfter calls only; timers already handed to the previous scheduler stay there.
void setScheduler(Scheduler scheduler) {
    std::lock_guard lock(schedulerMutex);
    injectedScheduler = std::move(scheduler);
}

// Does not set the cancel flag, so timers waiting on workers run out their full delay, up to 960
// seconds for the last upload pass.
void waitForWorkers() { workers.joinAll(); }

} // namespace SentryUtils
