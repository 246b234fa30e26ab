// The server service: construction, its clocks, the settings document, configuration, consent and logs.
// The other operations are in ServerApiNX<Concern>.cpp; what they share in ServerApiNXInternal.h.
#include "api/ServerApiNXInternal.h"

// The service borrows its collaborators: the references and raw pointers must outlive it, while
// the hooks are moved in and owned. Nothing is loaded or called here. metadata may be null;
// serverConfigGet then reports consent as not granted with version 0, and setTelemetryConsent
// applies a choice without storing it.
ServerApiNX::ServerApiNX(ISettingsRepository& settings, NXNetworkLinkManagerInterface& linkManager,
                         INetworkManagers& managers, INetworkController& networkController,
                         IDeviceController& deviceController, const FirmwareCatalog* firmwareCatalog,
                         IMetadataRepository* metadata, std::function<void()> sessionStartedHook,
                         IDashboardWorkspaceRepository* dashboardWorkspaces, std::function<void()> sessionSwitchHook,
                         std::function<bool()> keepLockPredicate)
    : settings_(settings), linkManager_(linkManager), managers_(managers), networkController_(networkController),
      deviceController_(deviceController), firmwareCatalog_(firmwareCatalog), metadata_(metadata),
      sessionStartedHook_(std::move(sessionStartedHook)), dashboardWorkspaces_(dashboardWorkspaces),
      sessionSwitchHook_(std::move(sessionSwitchHook)), keepLockPredicate_(std::move(keepLockPredicate)) {
    (void)networkController_;
    (void)deviceController_;
    (void)firmwareCatalog_;
}

ServerApiNX::~ServerApiNX() = default;

// Wall-clock seconds, rounded down on both sides of zero, where plain integer division would round
// negative times towards zero. So 1999999 µs gives 1, -1 µs gives -1 and -1000001 µs gives -2.
std::int64_t ServerApiNX::nowSeconds() const {
    const NXSystemTimeInterface& time = clock != nullptr ? *clock : NXSystemTimeInterface::current();
    const std::int64_t micros = time.getCurrentTimeInMicroseconds();
    return micros >= 0 ? micros / 1000000 : -((-micros + 999999) / 1000000);
}

// For measuring elapsed time, such as the resume limiter's window, which a change of the wall
// clock must not stretch or cut short. It has no relation to nowSeconds(), so the two are not to
// be compared.
std::int64_t ServerApiNX::monotonicMicroseconds() const {
    const NXSystemTimeInterface& time = clock != nullptr ? *clock : NXSystemTimeInterface::current();
    return time.getMonotonicTimeInMicroseconds();
}

// ----------------------------------------------------------------------------------------------------
// Settings document

bool ServerApiNX::loadKorvsetSettings(json& out) const {
    // Reset first, so the caller holds a JSON object on every path, including a failed load.
    out = json::object();
    std::optional<json> value;
    const bool loaded = settings_.load(SettingsField::KorvsetSettings, value);
    if (loaded && value) {
        if (value->is_object()) {
            out = std::move(*value);
        } else {
            NXLOG_WARNING().message("Expected object for SettingsField::KorvsetSettings");
        }
    }
    // Tells only whether the store could be read. A missing document and one of the wrong type
    // both give true with an empty object, the latter after a warning.
    return loaded;
}

// Takes no lock: a caller that loads, changes and saves must hold the settings document mutex
// across all three steps, or a concurrent change is lost.
bool ServerApiNX::saveKorvsetSettings(const json& doc) const { return settings_.save(SettingsField::KorvsetSettings, doc); }

json ServerApiNX::clientSettingsGet() const {
    std::optional<json> value;
    // A failed load counts as no stored document, and whatever it may have left in value is
    // dropped.
    if (!settings_.load(SettingsField::KorvsetSettings, value)) value.reset();
    return ks::settings::clientSettingsFrom(value, settings_);
}

// ----------------------------------------------------------------------------------------------------
// Configuration, consent, logs

json ServerApiNX::serverConfigGet() {
    ks::logging::RequestScope scope("api.server.read", std::nullopt, "", currentSessionId());
    NXConfig* config = NXConfig::instance();
    json document = config != nullptr ? config->getFullConfig() : json::object();
    // The telemetry member is added by key below, which throws on an array or a scalar.
    if (!document.is_object()) document = json::object();

    bool granted = false;
    int version = 0;
    if (metadata_ != nullptr) {
        IMetadataRepository::Values values;
        metadata_->getAllMetadata(values);
        // Consent needs the exact text "true"; a missing entry or other spelling leaves it not
        // granted.
        if (auto it = values.find("consent_granted"); it != values.end()) granted = it->second == "true";
        if (auto it = values.find("consent_version"); it != values.end()) {
            const std::string& text = it->second;
            int parsed = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
            (void)end;
            // Parsing stops at the first character that is not a digit, so "1x" gives 1, while "",
            // "abc" or a number too large for int gives 0.
            version = error == std::errc() ? parsed : 0;
        }
    }
    SessionContext& session = SessionContext::currentSession();
    // Replaces a "telemetry" member of the configuration itself. The prompt depends on the version
    // alone: with 1 required, a stored 1 asks no more even if consent was refused, while 0 or 2
    // asks again.
    document["telemetry"] = json{{"installId", session.installId()},
                                 {"sessionId", session.sessionId()},
                                 {"variant", "korvset"},
                                 {"serverVersion", KORVSET_VERSION},
                                 {"consentGranted", granted},
                                 {"consentVersion", version},
                                 {"consentRequiredVersion", kConsentRequiredVersion},
                                 {"consentPromptRequired", version != kConsentRequiredVersion}};
    return document;
}

MessageStatusResponse ServerApiNX::setTelemetryConsent(bool granted) {
    ks::logging::RequestScope scope("api.server.telemetry_consent.update", std::nullopt, "", currentSessionId());
    NXLOG_INFO().status(Status::requested).kv("granted", granted).message("Telemetry consent update requested");
    if (metadata_ != nullptr) {
        // Storing comes first, but a failure is only logged: the choice still takes effect in the
        // running process and the reply stays "ok".
        if (!metadata_->storeMetadata(SentryUtils::consentRecord(granted, nowSeconds()))) {
            NXLOG_WARNING().status(Status::failed).message("Failed to persist telemetry consent");
        }
    }
    SentryUtils::applyConsent(granted);
    NXLOG_INFO().status(Status::succeeded).kv("granted", granted).message("Telemetry consent updated");
    return reply("ok", granted ? "Telemetry enabled" : "Telemetry disabled");
}

std::string ServerApiNX::sessionLogsGet() {
    ks::logging::RequestScope scope("api.session.read", std::nullopt, "", currentSessionId());
    const std::string path = SessionContext::currentSession().logFilePath();
    std::error_code error;
    // Given an error code, exists() returns false instead of throwing when the path cannot be
    // examined, so that case ends in the same "not found" error.
    if (path.empty() || !std::filesystem::exists(path, error)) throw std::runtime_error("Log file not found");
    return path;
}
