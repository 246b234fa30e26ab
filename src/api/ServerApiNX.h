#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "api/ServerApiNXBase.h"
#include "api/auth/OfflineAuth.h"
#include "api/auth/SessionLock.h"

class FirmwareCatalog;
class IDashboardWorkspaceRepository;
class IDeviceController;
class IMetadataRepository;
class INetworkController;
class INetworkManagers;
class ISettingsRepository;
class IUserAccountRepository;
class NXNetworkLinkManagerInterface;
class NXSystemTimeInterface;

namespace ks::signet_credentials {
class ISignetCredentialStore;
}
namespace ks::core {
class DashboardImageStore;
}

// The server service: configuration and telemetry consent, client settings, host interfaces, the settings
// patch, the dashboard workspace, the session user with the single-user lock, and the local accounts.
//
// One instance per process, made by the bootstrap, which sets the members below the constructor's right
// after construction. It starts no thread.
//
// Defined over ServerApiNX.cpp (construction, clocks, settings document, configuration, consent, logs),
// ServerApiNXSettings.cpp (settings patch, interface switch), ServerApiNXFirmwareBatch.cpp,
// ServerApiNXDashboard.cpp, ServerApiNXSession.cpp (session user, single-user lock) and
// ServerApiNXAuth.cpp (local accounts, the auth gate); ServerApiNXInternal.h holds what they share.
//
// Threads: the operations run on the HTTP/WebSocket event loop, except those the adapters run on the worker
// pool: the three sign-in operations (registration, sign-in, resume: one PBKDF2 run is ~0.3 s), the
// session user, the settings patch and the interface switch (store, tick lock), and the configuration, auth
// state, telemetry consent, client settings and dashboard workspace (store).
// Those three run one at a time under one auth mutex; at most four callers wait for it, a fifth is refused
// "too_many_attempts". The claim-and-set-user steps of the sign-ins and of sessionUserPost share one short
// session mutex. The settings patch and the interface switch hold ks::settings::settingsDocumentMutex()
// from load to save, as the runtime factory does.
class ServerApiNX : public ks::core::ServerApiNXBase {
public:
    using MessageStatusResponse = org::openapitools::server::model::MessageStatusResponse;
    using OfflineSessionResponse = org::openapitools::server::model::OfflineSessionResponse;

    // Most device ids one firmware-update batch may name.
    static constexpr size_t kMaxBatchDeviceIds = 1000;
    static constexpr int kConsentRequiredVersion = 1;
    static constexpr std::size_t kMaxDashboardWorkspaceBytes = 1048576;
    static constexpr std::size_t kMaxDashboards = 50;
    static constexpr std::size_t kMaxWidgetsPerDashboard = 100;
    // Callers that may wait for the auth mutex besides the one inside it.
    static constexpr int kMaxAuthWaiters = 4;

    ServerApiNX(ISettingsRepository& settings, NXNetworkLinkManagerInterface& linkManager,
                INetworkManagers& managers, INetworkController& networkController,
                IDeviceController& deviceController, const FirmwareCatalog* firmwareCatalog,
                IMetadataRepository* metadata, std::function<void()> sessionStartedHook,
                IDashboardWorkspaceRepository* dashboardWorkspaces, std::function<void()> sessionSwitchHook,
                std::function<bool()> keepLockPredicate);
    ~ServerApiNX() override;
    ServerApiNX(const ServerApiNX&) = delete;
    ServerApiNX& operator=(const ServerApiNX&) = delete;

    // --- ServerApiNXBase -----------------------------------------------------------------------------
    org::openapitools::server::model::OfflineAccountRegistrationResponse serverAuthOfflineAccountPost(
        const org::openapitools::server::model::OfflineAccountRegistration& body) override;
    OfflineSessionResponse serverAuthOfflineLoginPost(
        const org::openapitools::server::model::OfflineLoginRequest& body) override;
    OfflineSessionResponse serverAuthOfflineResumePost(
        const org::openapitools::server::model::OfflineResumeRequest& body) override;
    org::openapitools::server::model::ServerAuthState serverAuthStateGet() override;
    nlohmann::json serverConfigGet() override;
    MessageStatusResponse serverInterfacesIndexEnabledPut(
        int index, const org::openapitools::server::model::NetworkInterfaceSetEnabledRequest& body) override;
    // Not in this build: throws std::runtime_error.
    org::openapitools::server::model::FirmwareUpdateBatchStartResponse serverKaldorFirmwareUpdateBatchPost(
        const org::openapitools::server::model::FirmwareUpdateBatchStartRequest& body) override;
    MessageStatusResponse serverSettingsPost(std::map<std::string, nlohmann::json> patch) override;
    std::string sessionLogsGet() override;
    org::openapitools::server::model::SessionUserUpdate sessionUserGet() override;
    MessageStatusResponse sessionUserPost(const org::openapitools::server::model::SessionUserUpdate& body) override;

    // --- ordinary members ------------------------------------------------------------------------------
    nlohmann::json clientSettingsGet() const;
    MessageStatusResponse setTelemetryConsent(bool granted);
    nlohmann::json dashboardWorkspaceGet() const;
    nlohmann::json dashboardWorkspacePut(const nlohmann::json& body);
    bool loadKorvsetSettings(nlohmann::json& out) const;
    bool saveKorvsetSettings(const nlohmann::json& doc) const;

    bool venueCentralSessionActive();
    void requireVenueCentralOwner(const std::string& userId, const std::string& email);
    bool principalIsCorroborated(const ks::auth::SessionPrincipal& principal) const;
    void requireUserAccounts() const;
    OfflineSessionResponse establishOfflineSession(const ks::auth::UserAccountRecord& account);

    // --- members set by the bootstrap after construction -------------------------------------------------
    ks::signet_credentials::ISignetCredentialStore* signetCredentialStore = nullptr;
    std::shared_ptr<ks::auth::SingleUserSessionLock> sessionLock;
    IUserAccountRepository* userAccounts = nullptr;
    bool venueCentralConfigured = false;
    // Replaces the verifier of the configured keys (tests).
    std::function<ks::auth::OfflineRegistrationProofVerifier::Result(const std::string&, std::int64_t)> proofVerifier;
    // Holds the running rig runtime for the length of the settings patch's steps that reconfigure it; an
    // empty handle when none runs (the patch is then only stored). Unset: the runtime is taken as running.
    std::function<std::shared_ptr<void>()> acquireRuntimeScope;
    // Null: the process time source.
    const NXSystemTimeInterface* clock = nullptr;
    // The uploaded dashboard images; after each workspace save the ones it no longer names are deleted.
    // Null: images are left alone.
    std::shared_ptr<const ks::core::DashboardImageStore> dashboardImages;

    // Callers of the sign-in operations inside the gate or waiting at it (tests, diagnostics).
    int authGateCallers() const;

private:
    std::int64_t nowSeconds() const;
    std::int64_t monotonicMicroseconds() const;
    void noteResumeFailure();

    ISettingsRepository& settings_;
    NXNetworkLinkManagerInterface& linkManager_;
    INetworkManagers& managers_;
    INetworkController& networkController_;
    IDeviceController& deviceController_;
    const FirmwareCatalog* firmwareCatalog_;
    IMetadataRepository* metadata_;
    std::function<void()> sessionStartedHook_;
    IDashboardWorkspaceRepository* dashboardWorkspaces_;
    std::function<void()> sessionSwitchHook_;
    std::function<bool()> keepLockPredicate_;

    std::atomic<bool> venueCentralLatch_{false};
    // The sign-in operations (registration, sign-in, resume), one at a time, through AuthGate; the outermost
    // of the service's locks: taken before sessionMutex_, the single-user lock's mutex, the repository
    // mutexes and the store lock. Held across a PBKDF2 run (~0.3 s), so only worker threads take it.
    std::mutex authMutex_;
    mutable std::mutex waitMutex_;  // guards authWaiters_; a leaf, held only to count
    int authWaiters_ = 0;
    // The claim-and-set-user steps of the sign-ins and of sessionUserPost; taken after authMutex_ (when
    // held), before the single-user lock's mutex, the repository mutexes and the store lock.
    std::mutex sessionMutex_;
    // Guards the resume limiter (resumeWindowStartUs_, resumeWindowStarted_, resumeFailureCount_); a leaf.
    std::mutex resumeFailureMutex_;
    // Settings patches store their documents one at a time (the settings document mutex) but apply them
    // to the running protocols after it: the generation orders them, and under the apply mutex an older
    // document never replaces the running configuration of a newer one.
    std::uint64_t settingsGeneration_ = 0;  // under the settings document mutex
    // Guards appliedSettingsGeneration_; taken once the settings document mutex is released and held while
    // the document is applied to the running protocols (which take their own locks under it).
    std::mutex settingsApplyMutex_;
    std::uint64_t appliedSettingsGeneration_ = 0;  // under settingsApplyMutex_
    std::int64_t resumeWindowStartUs_ = 0;
    bool resumeWindowStarted_ = false;
    int resumeFailureCount_ = 0;

    friend class AuthGate;
};
