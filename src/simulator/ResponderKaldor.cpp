// The simulated device's emulated gateway: its pages and their hooks, the gateway listener, the
// in-process entry and the firmware upload.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <filesystem>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/NXLogging.h"
#include "foundation/StringFunctions.h"
#include "net/NXNetworkLinkInterface.h"
#include "rdm/RdmDevice.h"
#include "simulator/KaldorCompatibility.h"
#include "simulator/KaldorUpload.h"
#include "simulator/KorvResponderNetwork.h"
#include "simulator/ResponderArtNetDeviceInfoManager.h"
#include "simulator/ResponderApp.h"
#include "simulator/WebServer.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUploadTextType = "text/plain; charset=utf-8";
constexpr const char* kUploadPageType = "text/html; charset=utf-8";
// An injected gateway delay of 0 means this long; larger ones are cut to the cap so a rule cannot hold
// a request (and the listener's only connection) for hours.
constexpr auto kDefaultInjectedDelay = std::chrono::milliseconds(30000);
constexpr auto kMaxInjectedDelay = std::chrono::milliseconds(120000);

const char* uploadStateName(uint8_t state) {
    switch (state) {
        case 0: return "idle";
        case 1: return "receiving";
        case 2: return "verifying";
        case 3: return "stored";
        case 4: return "failed";
        default: return "unknown";
    }
}

// Removes the staged upload on every exit until it is committed.
struct StagedUploadCleanup {
    std::string path;
    bool committed = false;
    ~StagedUploadCleanup() {
        if (!committed && !path.empty()) ::unlink(path.c_str());
    }
};

}  // namespace

void ResponderApp::buildKaldorPages(IPv4 ip, IPv4 mask) {
    KaldorCompatibility::Hooks hooks;
    hooks.applyIpConfig = [this](IPv4 address, IPv4 netmask) { return requestKaldorIpConfig(address, netmask); };
    // The page's answer goes out, then the gateway is away for the reboot (a factory reset reboots too).
    hooks.reboot = [this] {
        if (!requestShutdownScript("KALDOR Reboot_Device", 0, false)) return false;
        if (simulatesScript(config_.integration.shutdown_script_path)) beginReboot("KALDOR Reboot_Device");
        return true;
    };
    hooks.factoryReset = [this] {
        if (!requestFactoryResetScript("KALDOR Reset_Default")) return false;
        if (simulatesScript(config_.integration.factory_reset_script_path)) {
            restoreFactoryValues();
            beginReboot("KALDOR Reset_Default");
        }
        return true;
    };
    hooks.setDeviceName = [this](const std::string& name) { requestGatewayName(name, true); };
    hooks.setIdentify = [](bool) { return true; };
    hooks.setPortUniverse = [this](std::size_t position, uint16_t universe) {
        return requestKaldorPortUniverse(position, universe);
    };
    hooks.requestOverride = [this](const std::string& page) { return kaldorFailureOverride(page); };
    // Without a host's factory configuration, the one the device starts with (its keys left out).
    if (!factoryConfig_) {
        auto factory = std::make_shared<ResponderConfig>(config_);
        factory->signet = {};
        factoryConfig_ = std::move(factory);
    }
    kaldorPages_ = std::make_unique<KaldorCompatibility>(config_, std::move(hooks), clock_);
    kaldorPages_->setNetworkState(ip, mask, selectedLink_ ? selectedLink_->getMacAddress() : MacAddress{});
}

std::optional<ks::webui::AuthResponse> ResponderApp::kaldorFailureOverride(const std::string& page) {
    const auto rule = failureInjector_.checkAndConsume("kaldor:" + page);
    if (!rule) return std::nullopt;
    if (rule->mode == ResponderFailureInjector::Mode::http_error)
        return ks::webui::AuthResponse{500, "Injected HTTP error\n", kUploadTextType, {}};
    const auto delay = rule->delay_ms == 0 ? kDefaultInjectedDelay
                                           : std::min(std::chrono::milliseconds(rule->delay_ms), kMaxInjectedDelay);
    // A stop that ends the delay must not let the page out after all: the request was being held, and the
    // listener is closing (the connection may or may not still carry an answer).
    if (!waitUnlessKaldorCancelled(delay))
        return ks::webui::AuthResponse{503, "Gateway stopping\n", kUploadTextType, {}};
    return std::nullopt;
}

bool ResponderApp::waitUnlessKaldorCancelled(std::chrono::milliseconds duration) {
    std::unique_lock lock(kaldorWaitMutex_);
    return !kaldorWaitCondition_.wait_for(lock, duration, [this] { return kaldorCancel_.load(); });
}

void ResponderApp::cancelKaldorWaits(bool cancelled) {
    {
        std::lock_guard lock(kaldorWaitMutex_);
        kaldorCancel_.store(cancelled);
    }
    kaldorWaitCondition_.notify_all();
}

bool ResponderApp::requestKaldorIpConfig(IPv4 ip, IPv4 mask) {
    if (!writeIpRequestFile(ip, mask, "KALDOR save_info")) return false;
    if (standalone_) {
        std::lock_guard lock(deviceLock_);
        setAdvertisedNetworkConfig(ip, mask);
        return true;
    }
    // Hosted: the caller is a client thread of the host, and the node's and RDM state belong to the
    // device's thread. The pages show the address at once; the rest follows on the next tick pass.
    if (kaldorPages_)
        kaldorPages_->setNetworkState(ip, mask, selectedLink_ ? selectedLink_->getMacAddress() : MacAddress{});
    {
        std::lock_guard lock(pendingAdvertisedMutex_);
        pendingAdvertised_ = std::make_pair(ip, mask);
    }
    requestTick();
    return true;
}

bool ResponderApp::requestKaldorPortUniverse(std::size_t position, uint16_t universe) {
    // The port list is fixed once the device is built; only the universes change.
    if (position >= config_.artnet.ports.size() || universe > 0x7FFF) return false;
    if (standalone_) {
        std::lock_guard lock(deviceLock_);
        applyPortUniverse(position, universe);
        return true;
    }
    // Hosted: the node belongs to the device's thread (as for an address change above).
    {
        std::lock_guard lock(pendingAdvertisedMutex_);
        pendingPortUniverses_[position] = universe;
    }
    requestTick();
    return true;
}

void ResponderApp::applyPortUniverse(std::size_t position, uint16_t universe) {
    if (position >= config_.artnet.ports.size()) return;
    auto& entry = config_.artnet.ports[position];
    entry.universe = universe;
    if (!artnetManager_) return;
    const bool input = strcasecmp(entry.direction.c_str(), "input") == 0;
    artnetManager_->getLocalDevice().setPortAddress(uint8_t(position + 1), 0, !input,
                                                    KorvResponderNetwork::portAddressOf(config_.artnet, universe));
    reportArtNetPorts();
}

void ResponderApp::reportArtNetPorts() const {
    if (!artNetPortsHook_) return;
    std::vector<uint16_t> addresses;
    addresses.reserve(config_.artnet.ports.size());
    for (const auto& port : config_.artnet.ports)
        addresses.push_back(KorvResponderNetwork::portAddressOf(config_.artnet, port.universe));
    artNetPortsHook_(addresses);
}

void ResponderApp::applyPendingAdvertisedConfig() {
    std::optional<std::pair<IPv4, IPv4>> pending;
    std::map<std::size_t, uint16_t> universes;
    bool factoryReset = false;
    std::optional<std::pair<std::string, bool>> name;
    {
        std::lock_guard lock(pendingAdvertisedMutex_);
        pending.swap(pendingAdvertised_);
        universes.swap(pendingPortUniverses_);
        factoryReset = std::exchange(pendingFactoryReset_, false);
        name.swap(pendingGatewayName_);
    }
    if (pending) setAdvertisedNetworkConfig(pending->first, pending->second);
    // The reset came after any port or name change still waiting: theirs are the pages' older values.
    if (factoryReset) {
        applyFactoryValues();
        return;
    }
    for (const auto& [position, universe] : universes) applyPortUniverse(position, universe);
    if (name) applyGatewayName(name->first, name->second);
}

std::string_view ResponderApp::wholeCharacterPrefix(std::string_view text, std::size_t maxBytes) {
    std::size_t length = std::min(text.size(), maxBytes);
    while (length > 0 && length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    return text.substr(0, length);
}

void ResponderApp::restoreFactoryValues() {
    if (kaldorPages_) kaldorPages_->restoreFactorySettings(*factoryConfig_);
    if (standalone_) {
        std::lock_guard lock(deviceLock_);
        applyFactoryValues();
        return;
    }
    {
        std::lock_guard lock(pendingAdvertisedMutex_);
        pendingFactoryReset_ = true;
        pendingPortUniverses_.clear();
        pendingGatewayName_.reset();
    }
    requestTick();
}

void ResponderApp::applyFactoryValues() {
    const ResponderConfig& factory = *factoryConfig_;
    for (std::size_t i = 0; i < config_.artnet.ports.size() && i < factory.artnet.ports.size(); ++i)
        if (config_.artnet.ports[i].universe != factory.artnet.ports[i].universe)
            applyPortUniverse(i, factory.artnet.ports[i].universe);
    // The names under the devices mutex too: the host reads them from its own threads.
    std::lock_guard lock(devicesMutex_);
    applyNodeNames(factory.artnet.short_name, factory.artnet.long_name);
    RdmDevice& root = rootDevice_.getLocalDevice();
    root.deviceLabel = makeRdmLabel(factory.rdm.device_label);
    root.dmxStartAddress = factory.rdm.dmx_start_address;
    root.currentPersonality = factory.rdm.current_personality;
}

void ResponderApp::applyNodeNames(const std::string& shortName, const std::string& longName) {
    config_.artnet.short_name = shortName;
    config_.artnet.long_name = longName;
    if (!artnetManager_) return;
    ArtNetDeviceInfo& info = artnetManager_->getLocalDevice();
    info.setShortNameText(shortName.substr(0, 17));
    info.setLongNameText(longName.substr(0, 63));
}

void ResponderApp::requestGatewayName(const std::string& name, bool fromPage) {
    if (standalone_) {
        std::lock_guard lock(deviceLock_);
        applyGatewayName(name, fromPage);
        return;
    }
    {
        std::lock_guard lock(pendingAdvertisedMutex_);
        pendingGatewayName_ = std::make_pair(name, fromPage);
    }
    requestTick();
}

void ResponderApp::applyGatewayName(const std::string& name, bool fromPage) {
    if (!fromPage && kaldorPages_) kaldorPages_->setDeviceName(name);
    const std::string longName(wholeCharacterPrefix(name, 63));
    std::lock_guard lock(devicesMutex_);
    config_.artnet.long_name = longName;
    if (artnetManager_) artnetManager_->getLocalDevice().setLongNameText(longName);
    if (fromPage && config_.protocols.rdm.enabled)
        rootDevice_.getLocalDevice().deviceLabel = makeRdmLabel(wholeCharacterPrefix(name, RdmLabel{}.size()));
}

std::optional<ks::webui::AuthResponse> ResponderApp::handleKaldorRequest(const std::string& method,
                                                                        const std::string& path,
                                                                        const std::string& contentType,
                                                                        const std::string& body,
                                                                        const std::string& peer) {
    // A rebooting gateway answers nobody.
    if (isRebooting()) return std::nullopt;
    // What a page changed may be for the device's next pass.
    const TickAfterRequest tickAfter{*this};
    if (method == "POST" && path.rfind("/upload.cgi", 0) == 0) return handleKaldorUploadCgi(contentType, body, peer);
    if (kaldorPages_) {
        if (auto reply = kaldorPages_->handleRequest(method, path, contentType, body, peer)) return reply;
    }
    // The two status pages the gateway's update client reads after an upload, as the listener serves
    // them: without them a host's client could never confirm an upload it made through this entry.
    if (method == "GET" && path == "/updatetips.html")
        return ks::webui::AuthResponse{200, kaldorUpdateTipsHtml(), kUploadPageType, {}};
    if (method == "GET" && path.rfind("/upload_info", 0) == 0)
        return ks::webui::AuthResponse{200, kaldorUploadInfoHtml(), kUploadPageType, {}};
    return std::nullopt;
}

std::optional<ks::webui::AuthResponse> ResponderApp::handleKaldorListenerRequest(const ks::webui::AuthRequest& request) {
    if (!kaldorPages_ || !kaldorPages_->isEnabled()) return std::nullopt;
    if (isRebooting()) return kaldorRebootingReply();
    // An injected fault holds this request only, never the device's tick: it is consulted before the
    // device lock is taken.
    if (auto overridden = kaldorPages_->checkOverride(request.target)) return overridden;
    std::unique_lock<std::recursive_timed_mutex> lock(deviceLock_, std::defer_lock);
    if (standalone_) lock.lock();
    return kaldorPages_->handleRoutes(request.method, request.target, request.body);
}

void ResponderApp::startKaldorHttpServer() {
    if (!config_.kaldor.enabled) return;
    std::lock_guard lock(kaldorServerMutex_);
    if (kaldorServer_) return;
    WebServer::RouteConfig routes;
    routes.kaldorUploadRoutes = true;
    routes.enforceLimits = standalone_;
    kaldorServer_ = std::make_unique<WebServer>(
        config_.kaldor.bind_address, config_.kaldor.http_port, WebServer::TextProvider{}, WebServer::TextProvider{},
        [this](const std::string& contentType, const std::string& bodyFile, const std::string& peer) {
            return handleKaldorUploadCgi(contentType, bodyFile, peer);
        },
        [this] { return kaldorUpdateTipsHtml(); }, [this] { return kaldorUploadInfoHtml(); },
        [this](const ks::webui::AuthRequest& request) { return handleKaldorListenerRequest(request); }, routes,
        "KorvResponder Kaldor HTTP");
    kaldorServer_->start();
}

void ResponderApp::stopKaldorHttpServer() {
    std::unique_ptr<WebServer> server;
    {
        std::lock_guard lock(kaldorServerMutex_);
        server = std::move(kaldorServer_);
    }
    if (!server) return;
    // A request held by an injected delay or a script wait ends first, so the server thread can be joined.
    const bool wasCancelled = kaldorWaitsCancelled();
    cancelKaldorWaits(true);
    server.reset();
    if (!wasCancelled && !shutDown_.load()) cancelKaldorWaits(false);
}

uint16_t ResponderApp::kaldorHttpPort() const {
    std::lock_guard lock(kaldorServerMutex_);
    return kaldorServer_ ? kaldorServer_->boundPort() : 0;
}

std::string ResponderApp::kaldorUpdateTipsHtml() const {
    return "<!doctype html>\n<html lang=\"en\"><body>\n"
           "<!-- Compatibility endpoint for KaldorFirmwareUpdate client. -->\n"
           "<!-- This is intentionally simplified and does not emulate full legacy KALDOR update pages. -->\n"
           "<h1>Update Tips</h1>\n"
           "<p>Upload accepted by KorvResponder receiver.</p>\n"
           "<p>Current behavior: store upload, run configured shutdown script, then run configured software "
           "update script.</p>\n"
           "</body></html>\n";
}

ResponderApp::KaldorUploadStatus ResponderApp::kaldorUploadStatus() const {
    std::lock_guard lock(uploadStatusMutex_);
    return uploadStatus_;
}

std::string ResponderApp::kaldorUploadInfoHtml() const {
    const KaldorUploadStatus status = kaldorUploadStatus();
    const bool finished = status.state == 3 || status.state == 4;
    const char* flag = status.state == 3 ? "1" : status.state == 4 ? "2" : "0";
    std::string page = "<!doctype html><html lang=\"en\"><body>\n"
                       "<!-- Compatibility endpoint for KaldorFirmwareUpdate client. -->\n"
                       "<!-- This is intentionally simplified and not full legacy KALDOR behavior. -->\n";
    auto line = [&page](const char* name, const std::string& value) {
        page += std::string("<p>") + name + "=" + value + "</p>\n";
    };
    line("state", uploadStateName(status.state));
    line("message", responder::escapeHtml(status.message));
    line("source_ip", responder::escapeHtml(status.sourceIp));
    line("file_name", responder::escapeHtml(status.fileName));
    line("stored_path", responder::escapeHtml(status.storedPath));
    line("size_bytes", std::to_string(status.sizeBytes));
    line("sha256", responder::escapeHtml(status.sha256));
    line("upload_data", finished ? "1" : "0");
    line("d_fwuploadflag", flag);
    // Firmware and web images are stored alike: the web image's flag follows the firmware's, which is
    // what a web-interface update reads to confirm itself.
    line("d_webuploadflag", flag);
    page += "</body></html>\n";
    return page;
}

ks::webui::AuthResponse ResponderApp::failKaldorUpload(uint16_t status, const std::string& message,
                                                       const std::string& peer) {
    {
        std::lock_guard lock(uploadStatusMutex_);
        uploadStatus_.state = 4;
        uploadStatus_.message = message;
        uploadStatus_.sourceIp = peer;
        uploadStatus_.fileName.clear();
        uploadStatus_.storedPath.clear();
        uploadStatus_.sha256.clear();
        uploadStatus_.sizeBytes = 0;
    }
    NXLOG_ERROR().message("KALDOR upload: " + message);
    return ks::webui::AuthResponse{status, message + "\n", kUploadTextType, {}};
}

ks::webui::AuthResponse ResponderApp::kaldorRebootingReply() {
    return ks::webui::AuthResponse{503, "Gateway rebooting\n", kUploadTextType, {}};
}

ks::webui::AuthResponse ResponderApp::handleKaldorUploadCgi(const std::string& contentType,
                                                            const std::string& bodyFilePath, const std::string& peer) {
    // The listener's road; the in-process entry answers nothing at all meanwhile.
    if (isRebooting()) return kaldorRebootingReply();
    std::unique_lock<std::recursive_timed_mutex> deviceLock(deviceLock_, std::defer_lock);
    if (standalone_) deviceLock.lock();
    {
        std::lock_guard lock(uploadStatusMutex_);
        uploadStatus_ = KaldorUploadStatus{};
        uploadStatus_.state = 1;
        uploadStatus_.message = "receiving upload";
        uploadStatus_.sourceIp = peer;
    }
    if (config_.integration.software_extraction_path.empty())
        return failKaldorUpload(500, "integration.software_extraction_path is empty", peer);
    const fs::path incoming = fs::path(config_.integration.software_extraction_path) / "incoming";
    try {
        std::error_code error;
        fs::create_directories(incoming.parent_path(), error);
        // The incoming directory itself is private to the device (0700) when it makes it.
        if (!error && ::mkdir(incoming.c_str(), 0700) != 0 && errno != EEXIST)
            error = std::error_code(errno, std::generic_category());
        if (!error && !fs::is_directory(incoming, error) && !error)
            error = std::make_error_code(std::errc::not_a_directory);
        if (error) return failKaldorUpload(500, "failed to create incoming update directory: " + error.message(), peer);
    } catch (const std::exception& error) {
        return failKaldorUpload(500, std::string("failed to create incoming update directory: ") + error.what(), peer);
    }
    const int64_t startedMs = clock_->getCurrentTimeInMicroseconds() / 1000;
    // A random part keeps two uploads of the same millisecond apart.
    StagedUploadCleanup staged{
        (incoming / (std::to_string(startedMs) + "_" + StringFunctions::generateRandomId() + "_upload.tmp")).string()};
    responder::KaldorUploadParts parts;
    std::string parseError;
    if (!responder::parseMultipartFormDataFile(contentType, bodyFilePath, staged.path, parts, parseError))
        return failKaldorUpload(400, "invalid multipart request: " + parseError, peer);
    if (!parts.fileSeen) return failKaldorUpload(400, "missing multipart field 'webUpgradeFile'", peer);
    if (responder::trimAscii(parts.uploadButton) != "Start Upgrade")
        return failKaldorUpload(400, "missing or invalid multipart field 'uploadfile' (expected 'Start Upgrade')", peer);
    std::string effectiveName = responder::trimAscii(parts.providedFileName);
    if (effectiveName.empty()) effectiveName = parts.sentFileName;
    if (effectiveName.empty()) effectiveName = "upload.bin";
    const std::string providedSha = responder::toLowerAscii(responder::trimAscii(parts.providedSha256));
    const bool shaProvided = !providedSha.empty();
    if (shaProvided && providedSha != parts.sha256)
        return failKaldorUpload(400, "sha256 mismatch for multipart field 'nx_sha256'", peer);
    {
        std::lock_guard lock(uploadStatusMutex_);
        uploadStatus_.state = 2;
        uploadStatus_.message = "verifying upload";
        uploadStatus_.fileName = effectiveName;
        uploadStatus_.sha256 = parts.sha256;
        uploadStatus_.sizeBytes = parts.size;
    }
    std::string storedPath;
    try {
        const int64_t chosenMs = clock_->getCurrentTimeInMicroseconds() / 1000;
        const std::string base = std::to_string(chosenMs) + "_" + responder::sanitizeUploadedFileName(effectiveName);
        // A hard link never replaces what exists at the name (a planted symlink included): a taken name
        // moves on to the next suffix.
        for (unsigned n = 0;; ++n) {
            const fs::path candidate = incoming / (n == 0 ? base : base + "_" + std::to_string(n));
            if (::link(staged.path.c_str(), candidate.c_str()) == 0) {
                storedPath = candidate.string();
                break;
            }
            if (errno != EEXIST || n >= 100000)
                return failKaldorUpload(500, std::string("failed to move upload file into place: ") + std::strerror(errno),
                                        peer);
        }
        ::unlink(staged.path.c_str());
        staged.committed = true;
        nlohmann::json metadata = {{"source_ip", peer},
                                   {"original_filename", parts.sentFileName},
                                   {"effective_filename", effectiveName},
                                   {"stored_file", storedPath},
                                   {"size_bytes", parts.size},
                                   {"sha256", parts.sha256},
                                   {"sha256_provided", shaProvided},
                                   {"stored_at_unix_ms",
                                    std::to_string(clock_->getCurrentTimeInMicroseconds() / 1000)}};
        const std::string text = metadata.dump(2) + "\n";
        const std::string metadataPath = storedPath + ".json";
        const int fd = ::open(metadataPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return failKaldorUpload(500, "failed to write upload metadata file", peer);
        size_t written = 0;
        bool good = true;
        while (written < text.size()) {
            const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                good = false;
                break;
            }
            written += size_t(n);
        }
        if (::close(fd) != 0) good = false;
        if (!good) return failKaldorUpload(500, "failed to flush upload metadata file", peer);
    } catch (const std::exception& error) {
        return failKaldorUpload(500, std::string("failed to store upload: ") + error.what(), peer);
    }
    auto finish = [&](uint8_t state, const std::string& message) {
        std::lock_guard lock(uploadStatusMutex_);
        uploadStatus_.state = state;
        uploadStatus_.message = message;
        uploadStatus_.sourceIp = peer;
        uploadStatus_.fileName = effectiveName;
        uploadStatus_.storedPath = storedPath;
        uploadStatus_.sha256 = parts.sha256;
        uploadStatus_.sizeBytes = parts.size;
    };
    auto failStored = [&](const std::string& message) {
        finish(4, message);
        NXLOG_ERROR().message("KALDOR upload: " + message + " path=" + storedPath);
        return ks::webui::AuthResponse{500, message + "\n", kUploadTextType, {}};
    };
    if (!requestShutdownScript("KALDOR upload pre-update shutdown", 0, true))
        return failStored("upload stored, but failed to run shutdown script before update");
    if (!requestSoftwareUpdateScript("KALDOR upload", storedPath))
        return failStored("upload stored, but failed to launch software update script");
    finish(3, "upload stored, shutdown completed, update script launched");
    NXLOG_INFO().message("KALDOR upload: stored file='" + storedPath + "' bytes=" + std::to_string(parts.size) +
                         " sha256=" + parts.sha256);
    return ks::webui::AuthResponse{200, "Upload stored\n", kUploadTextType, {}};
}
