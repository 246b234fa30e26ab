#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

// The process's session: one run of a server program. The session id names this run's files (log file,
// packet captures) and later a segment of upload addresses, so a given id must match
// [A-Za-z0-9_-][A-Za-z0-9._-]{0,63} (no path separators, never "." or ".."); a generated one is the UTC
// creation time, e.g. 2025-03-07T14-05-09Z.
//
// There is one context per process, created by initialize() (start-up, before logging) or the first
// currentSession(), and never destroyed. The id, its origin and the log file path are fixed at
// construction and read without a lock; the other fields (installation id, signed-in user, guest mark,
// open rig) are written on request and start-up threads and read everywhere, so they are held under the
// context's own mutex and handed out as copies.
class SessionContext {
public:
    // Everything a reader may want at once, copied under the lock.
    struct Snapshot {
        std::string sessionId;
        bool sessionIdGenerated = false;
        std::string logFilePath;
        std::string installId;
        std::string userId;
        std::string userEmail;
        std::string userName;
        std::string rigId;
        bool guest = false;
    };

    // An empty id generates one. Builds the log file path (creating the logs directory under the
    // writable root) and switches packet capture on for this session. Throws std::invalid_argument for
    // an id that isValidSessionId refuses, and the std::runtime_error of AppPaths when the logs
    // directory cannot be made.
    explicit SessionContext(const std::string& id);

    SessionContext(const SessionContext&) = delete;
    SessionContext& operator=(const SessionContext&) = delete;

    // Records the id for the process's context and creates the context unless one exists (an existing
    // context keeps its id). Throws as the constructor; then no context exists.
    static void initialize(const std::string& id);
    // The process's context, created from the id given to initialize() (or a generated one) on first use.
    static SessionContext& currentSession();
    // The context if it exists, else null; never creates one.
    static SessionContext* instanceIfCreated();

    static bool isValidSessionId(std::string_view id);
    // A new id for the current UTC time: "%Y-%m-%dT%H-%M-%SZ".
    static std::string generateSessionId();
    // logs directory / "korvset-server-" + id + ".log" (creates the logs directory, not the file).
    static std::string buildLogFilePath(const std::string& id);

    // Whether creating a context switches packet capture on (true unless changed before creation).
    static std::atomic<bool> packetCaptureEnabledBeforeInitialization;

    const std::string& sessionId() const { return sessionId_; }
    bool sessionIdGenerated() const { return sessionIdGenerated_; }
    const std::string& logFilePath() const { return logFilePath_; }

    std::string installId() const;
    void setInstallId(std::string id);
    std::string userId() const;
    std::string userEmail() const;
    std::string userName() const;
    // Records the signed-in user and clears the guest mark.
    void setUser(std::string id, std::string email, std::string name);
    bool guest() const;
    void setGuest(bool guest);
    // Id of the rig whose runtime is open; empty when none.
    std::string rigId() const;
    void setRigId(std::string rigId);

    Snapshot snapshot() const;

    // Destroys the process's context (tests only: nothing may still hold a reference to it).
    static void resetForTesting();

private:
    std::string sessionId_;
    bool sessionIdGenerated_ = false;
    std::string logFilePath_;

    // Guards the members below it; a leaf lock.
    mutable std::mutex mutex_;
    std::string installId_;
    std::string userId_;
    std::string userEmail_;
    std::string userName_;
    std::string rigId_;
    bool guest_ = false;
};

// Anyone working with the rig and its Sets: a guest session, or a user known by id, e-mail or name.
inline bool hasSessionUser(const SessionContext::Snapshot& session) {
    return session.guest || !session.userId.empty() || !session.userEmail.empty() || !session.userName.empty();
}
