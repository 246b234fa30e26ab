#include "foundation/SessionContext.h"

#include <chrono>
#include <ctime>
#include <stdexcept>

#include "foundation/AppPaths.h"
#include "foundation/NXConfig.h"

namespace {

constexpr std::size_t kMaxSessionIdLength = 64;

// One creation of the process context at a time; guards `initialSessionId`.
std::mutex creationMutex;
std::atomic<SessionContext*> processContext{nullptr};
std::string initialSessionId; // guarded by creationMutex

bool isIdChar(char c, bool first) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
        return true;
    }
    return c == '.' && !first;
}

} // namespace

std::atomic<bool> SessionContext::packetCaptureEnabledBeforeInitialization{true};

SessionContext::SessionContext(const std::string& id) {
    if (id.empty()) {
        sessionId_ = generateSessionId();
        sessionIdGenerated_ = true;
    } else {
        if (!isValidSessionId(id)) {
            throw std::invalid_argument("Invalid session id '" + id +
                                        "': use 1-64 letters, digits, '.', '_' or '-', not starting with '.'");
        }
        sessionId_ = id;
    }
    logFilePath_ = buildLogFilePath(sessionId_);
    if (packetCaptureEnabledBeforeInitialization.load()) {
        const std::string logsDir = AppPaths::logs().string();
        NXConfig::instance()->configurePacketCapture(true, logsDir.c_str(), sessionId_.c_str());
    } else {
        NXConfig::instance()->configurePacketCapture(false, "", "");
    }
}

bool SessionContext::isValidSessionId(std::string_view id) {
    if (id.empty() || id.size() > kMaxSessionIdLength) {
        return false;
    }
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (!isIdChar(id[i], i == 0)) {
            return false;
        }
    }
    return true;
}

std::string SessionContext::generateSessionId() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[32] = {};
    std::strftime(buffer, sizeof(buffer), "%Y-%m-%dT%H-%M-%SZ", &utc);
    return buffer;
}

std::string SessionContext::buildLogFilePath(const std::string& id) {
    return (AppPaths::logs() / ("korvset-server-" + id + ".log")).string();
}

void SessionContext::initialize(const std::string& id) {
    std::lock_guard lock(creationMutex);
    initialSessionId = id;
    if (processContext.load() != nullptr) {
        return;
    }
    processContext.store(new SessionContext(initialSessionId));
}

SessionContext& SessionContext::currentSession() {
    if (SessionContext* existing = processContext.load()) {
        return *existing;
    }
    std::lock_guard lock(creationMutex);
    if (processContext.load() == nullptr) {
        processContext.store(new SessionContext(initialSessionId));
    }
    return *processContext.load();
}

SessionContext* SessionContext::instanceIfCreated() { return processContext.load(); }

void SessionContext::resetForTesting() {
    std::lock_guard lock(creationMutex);
    delete processContext.exchange(nullptr);
    initialSessionId.clear();
}

std::string SessionContext::installId() const {
    std::lock_guard lock(mutex_);
    return installId_;
}

void SessionContext::setInstallId(std::string id) {
    std::lock_guard lock(mutex_);
    installId_ = std::move(id);
}

std::string SessionContext::userId() const {
    std::lock_guard lock(mutex_);
    return userId_;
}

std::string SessionContext::userEmail() const {
    std::lock_guard lock(mutex_);
    return userEmail_;
}

std::string SessionContext::userName() const {
    std::lock_guard lock(mutex_);
    return userName_;
}

void SessionContext::setUser(std::string id, std::string email, std::string name) {
    std::lock_guard lock(mutex_);
    userId_ = std::move(id);
    userEmail_ = std::move(email);
    userName_ = std::move(name);
    guest_ = false;
}

bool SessionContext::guest() const {
    std::lock_guard lock(mutex_);
    return guest_;
}

void SessionContext::setGuest(bool guest) {
    std::lock_guard lock(mutex_);
    guest_ = guest;
}

std::string SessionContext::rigId() const {
    std::lock_guard lock(mutex_);
    return rigId_;
}

void SessionContext::setRigId(std::string rigId) {
    std::lock_guard lock(mutex_);
    rigId_ = std::move(rigId);
}

SessionContext::Snapshot SessionContext::snapshot() const {
    std::lock_guard lock(mutex_);
    return Snapshot{sessionId_, sessionIdGenerated_, logFilePath_, installId_, userId_, userEmail_, userName_, rigId_,
                    guest_};
}
