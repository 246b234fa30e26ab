// The root RDM device's hooks: E1.37-2 interface apply and change, factory defaults and reset, E1.37-4
// file transfer (accept, validate, download, commit), and RDM that reaches the root over LLRP (failure
// rules, queued messages).
#include "simulator/ResponderApp.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <system_error>

#include "foundation/NXLogging.h"
#include "rdm/RdmPacket.h"
#include "rdm/RdmResponse.h"

namespace fs = std::filesystem;

namespace {

// The 26-byte SET ACK without data that answers `request` (at least 24 bytes) in `out`.
void writeAckNoChange(std::span<const uint8_t> request, uint8_t* out) {
    std::memset(out, 0, rdm::kMaxMessageSize);
    out[0] = rdm::kStartCode;
    out[1] = rdm::kSubStartCode;
    out[2] = 24;
    std::memcpy(out + 3, request.data() + 9, 6);
    std::memcpy(out + 9, request.data() + 3, 6);
    out[15] = request[15];
    out[18] = request[18];
    out[19] = request[19];
    out[20] = 0x31;
    out[21] = request[21];
    out[22] = request[22];
    rdm::writeU16(out + 24, rdm::checksum(out, 24));
}

}  // namespace

void ResponderApp::installRootDeviceHooks() {
    // 1. E1.37-2 apply configuration.
    rootDevice_.interfaceApplyCallback = [this](uint32_t, const E137_2::Interface& interface) {
        if (interface.prefixLength > 32) {
            NXLOG_ERROR().message("RDM apply: invalid subnet prefix bits " + std::to_string(interface.prefixLength));
            return false;
        }
        const IPv4 mask = responder::maskFromPrefix(interface.prefixLength);
        const IPv4 address{interface.address};
        if (!writeIpRequestFile(address, mask, "RDM APPLY_CONFIGURATION")) return false;
        setAdvertisedNetworkConfig(address, mask);
        return true;
    };
    // 2.
    rootDevice_.interfaceChangedCallback = [this](uint32_t id, const E137_2::Interface& interface) {
        applyRdmInterfaceNetworkConfig(id, interface);
    };
    // 3.
    rootDevice_.factoryDefaultsCallback = [this] {
        return executeConfiguredScript(config_.integration.factory_reset_script_path,
                                       "integration.factory_reset_script_path", "RDM FACTORY_DEFAULTS", {}, false);
    };
    // 4.
    rootDevice_.resetDeviceCallback = [this](uint8_t type) {
        if (!requestShutdownScript("RDM RESET_DEVICE", type, false)) return false;
        // Warm or cold alike: the acknowledgement leaves, then the device is away for the reboot.
        if (simulatesScript(config_.integration.shutdown_script_path)) beginReboot("RDM RESET_DEVICE");
        return true;
    };
    E137_4::Callbacks& callbacks = rootDevice_.getLocalDevice().callbacks;
    // 5.
    callbacks.acceptUpload = [this](uint8_t fileId, uint32_t size, uint16_t, std::span<const uint8_t>) {
        const auto* file = ftcFile(fileId);
        return file && file->writable && size != 0;
    };
    // 6.
    callbacks.validateUpload = [this](uint8_t fileId, std::span<const uint8_t> data) {
        const auto* file = ftcFile(fileId);
        return file && !data.empty() && file->validation_accept;
    };
    // 7.
    callbacks.readDownload = [this](uint8_t fileId, std::vector<uint8_t>& out) {
        const auto* file = ftcFile(fileId);
        if (!file) return false;
        const std::string path = responder::rdmFtcPath(config_, *file);
        std::error_code error;
        if (!fs::exists(path, error) || error) return false;
        std::ifstream in(path, std::ios::binary);
        if (in) out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return true;
    };
    // 8.
    callbacks.commitUpload = [this](uint8_t fileId, std::span<const uint8_t> data, uint16_t flags) {
        return commitUpload(fileId, data, flags);
    };
}

E137_4::CommitResult ResponderApp::commitUpload(uint8_t fileId, std::span<const uint8_t> data, uint16_t flags) {
    E137_4::CommitResult result;
    result.newUid = rootDevice_.getLocalDevice().uid;
    const auto* file = ftcFile(fileId);
    if (!file) return result;
    if (!file->writable) {
        result.validationFailed = !file->commit_accept;
        return result;
    }
    if (!file->commit_accept) {
        result.validationFailed = true;
        return result;
    }
    if (flags & 0x01) {
        result.success = true;
        return result;
    }
    try {
        const fs::path path = responder::rdmFtcPath(config_, *file);
        if (path.has_parent_path()) fs::create_directories(path.parent_path());
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
            out.close();
            if (!out) return result;
        }
        if (file->run_software_update_on_commit && !requestSoftwareUpdateScript("RDM FTC_COMMIT", path.string()))
            return result;
        const uint32_t size = uint32_t(std::min<size_t>(data.size(), 0xFFFFFFFFu));
        RdmDevice& root = rootDevice_.getLocalDevice();
        for (auto& descriptor : root.files)
            if (descriptor.fileId == fileId) descriptor.size = size;
        if (root.defaultFile.fileId == fileId) root.defaultFile.size = size;
        result.success = true;
    } catch (const fs::filesystem_error& error) {
        NXLOG_ERROR().message(std::string("RDM FTC_COMMIT: failed to persist upload: ") + error.what());
        result.success = false;
    }
    return result;
}

bool ResponderApp::llrpRdmPreprocess(std::span<const uint8_t> request, RdmResponse& response) {
    if (request.size() < 24) return false;
    const uint16_t pid = rdm::readU16(request.data() + 21);
    const uint8_t commandClass = request[20];
    const std::string key = ResponderFailureInjector::rdmTarget(pid);
    using Mode = ResponderFailureInjector::Mode;
    const auto peeked = failureInjector_.peek(key);
    if ((peeked == Mode::ack_no_change && commandClass != 0x30) || peeked == Mode::no_response_after_state)
        return false;
    const auto rule = failureInjector_.checkAndConsume(key);
    if (!rule) return queueOverLlrp(request, response);
    if (rule->mode == Mode::ack_no_change && commandClass == 0x30) {
        if (!response.hasRoomForReply()) return true;
        writeAckNoChange(request, response.buffer);
        response.answered = true;
        response.error = rdm::kValid;
        NXLOG_INFO().message("RDM failure inject (LLRP): " + key + " → ack_no_change (state unchanged)");
        return true;
    }
    if (rule->mode == Mode::no_response) {
        response.answered = false;
        NXLOG_INFO().message("RDM failure inject (LLRP): " + key + " → no_response");
        return true;
    }
    return queueOverLlrp(request, response);
}

bool ResponderApp::queueOverLlrp(std::span<const uint8_t> request, RdmResponse& response) {
    // The queued-message rules hold over LLRP as over Art-Net: the root device answers chosen PIDs with
    // ACK_TIMER and serves them through QUEUED_MESSAGE. The held answers are shared with the Art-Net
    // path, which uses them under the devices mutex.
    if (!queuedResponses_.enabled()) return false;
    std::lock_guard lock(devicesMutex_);
    return queuedResponses_.handleRequest(rootController_, request, response, nowUs(), RdmTransport::Llrp);
}
