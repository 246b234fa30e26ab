#include "commands/KaldorRunnerSupport.h"

using namespace kaldor_runner;

// --- cues, presets and the emergency-cue test

struct KaldorCommandRunner::ActionStep {
    std::string logMessage;
    std::vector<std::pair<std::string, std::string>> logKeys;
    bool inFlight = false;  // holds the manager's polling of the gateway off until the answer
    std::function<void(const kaldor::KaldorDevice&, const kaldor::KaldorDevice::ResultCallback&)> call;
    std::function<void(const Target&, const GatewayRef&, const std::string& gatewayIp, HttpResult)> answer;
    // The sections the call depends on, read first where the record lacks them; `shape` then sets the
    // step from them (log, call) before it runs.
    std::vector<kaldor::KaldorEndpoint> needs;
    std::shared_ptr<KnownSections> known;
    std::function<void(ActionStep&, const KnownSections&)> shape;
};

CommandResult KaldorCommandRunner::submitAction(const ResolvedDevice& device, DevicePropertyType type, json expected,
                                                ActionStep step) {
    Command c = makeKaldorCommand(device, type, nullptr, std::move(expected), kShortTimeoutSeconds, std::nullopt);
    if (!step.known) step.known = std::make_shared<KnownSections>();
    c.send = [this, target = targetOf(device, c), gateway = device.kaldorDevice, step = std::move(step)] {
        // Laid over the sections as they stand now: a write queued behind another keeps what it changed.
        *step.known = knownSections(target);
        readMissingSections(target, gateway, step.known, step.needs,
                            [this, target, weak = GatewayRef(gateway), step](HttpResult read,
                                                                             kaldor::KaldorEndpoint missing) mutable {
            if (read != HttpResult::Success) {
                complete(target, sectionReadFailure(read, missing));
                return;
            }
            const auto gateway = weak.lock();
            if (!gateway) {  // removed while its sections were read
                complete(target, CommandCheckResult::failure(httpResultToErrorMessage(HttpResult::Unreachable,
                                                                                      step.logMessage)));
                return;
            }
            if (step.shape) step.shape(step, *step.known);
            const std::string ip = gateway->ipAddress();
            {
                NXLogging::LogBuilder line(__FILE__, __func__, __LINE__);
                line.level(NXLogging::LogLevel::info).deviceId(target.deviceId).requestId(target.requestId);
                for (const auto& [key, value] : step.logKeys) line.kv(key, value);
                line.message(step.logMessage);
            }
            // Released by its id, wherever the gateway moved meanwhile; held at most the command's limit.
            const std::uint64_t mark =
                step.inFlight ? gateway_.markCommandInFlight(ip, std::chrono::seconds(kShortTimeoutSeconds)) : 0;
            step.call(*gateway, [this, target, weak, ip, mark, answer = step.answer](HttpResult r) {
                if (mark != 0) gateway_.releaseCommandMark(mark);
                answer(target, weak, ip, r);
            });
        });
        return std::expected<void, CommandError>();
    };
    return submitCommand(device, std::move(c));
}

namespace {

// A cue or preset number as the gateway takes it (16 bits, and room for the offset the device adds to
// it); nothing when it does not fit, rather than the low bits naming another cue.
std::optional<uint16_t> gatewayNumber(int64_t value, int64_t offset = 0) {
    if (value < 0 || value + offset > 65535) return std::nullopt;
    return uint16_t(value);
}

CommandResult refuseNumber(const std::string& deviceId, const char* what, const char* field) {
    logRefusal(deviceId, what, field);
    return refused(DeviceError::InvalidParameter);
}

}  // namespace

CommandResult KaldorCommandRunner::runCue(const ResolvedDevice& device, const KaldorRunCue& cue) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    const auto number = gatewayNumber(cue.getCueNumber());
    if (!number) return refuseNumber(device.deviceId, "run cue", "cueNumber");
    const bool resend = cue.resendEthernetIsSet() && cue.isResendEthernet();
    ActionStep step;
    step.logMessage = "Running cue on Kaldor device";
    step.logKeys = {{"cueNumber", std::to_string(*number)}};
    step.inFlight = true;
    step.call = [n = *number, resend](const kaldor::KaldorDevice& d, const kaldor::KaldorDevice::ResultCallback& cb) {
        d.runCue(n, resend, cb);
    };
    step.answer = [this, n = *number](const Target& target, const GatewayRef&, const std::string&, HttpResult r) {
        if (r != HttpResult::Success) {
            complete(target, CommandCheckResult::failure(httpResultToErrorMessage(r, "Run cue")));
            return;
        }
        complete(target, {CommandCheckStatus::Success, json("Cue " + std::to_string(n) + " started"), nullptr,
                          "Update successful"});
    };
    return submitAction(device, DevicePropertyType::KaldorRunCue, json(cue), std::move(step));
}

CommandResult KaldorCommandRunner::saveCueSettings(const ResolvedDevice& device, const KaldorCueSettings& settings) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    const auto fadeOff = gatewayNumber(settings.fadeOffTimeIsSet() ? settings.getFadeOffTime() : 0);
    if (!fadeOff) return refuseNumber(device.deviceId, "cue settings update", "fadeOffTime");
    const auto priority = gatewayNumber(settings.resendPriorityIsSet() ? settings.getResendPriority() : 0);
    if (!priority) return refuseNumber(device.deviceId, "cue settings update", "resendPriority");
    const bool resend = settings.resendEthernetIsSet() && settings.isResendEthernet();
    const json expected = settings;
    ActionStep step;
    step.logMessage = "Saving cue settings on Kaldor device";
    step.inFlight = true;
    step.call = [resend, f = *fadeOff, p = *priority](const kaldor::KaldorDevice& d,
                                                      const kaldor::KaldorDevice::ResultCallback& cb) {
        d.saveCueSettings(resend, f, p, cb);
    };
    step.answer = [this, expected](const Target& target, const GatewayRef&, const std::string&, HttpResult r) {
        if (r != HttpResult::Success) {
            complete(target, CommandCheckResult::failure(httpResultToErrorMessage(r, "Save cue settings")));
            return;
        }
        complete(target, {CommandCheckStatus::Success, expected, nullptr, "Cue settings saved"});
    };
    return submitAction(device, DevicePropertyType::KaldorCueSettings, expected, std::move(step));
}

CommandResult KaldorCommandRunner::saveCue(const ResolvedDevice& device, const KaldorSaveCue& cue) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    const auto number = gatewayNumber(cue.getCueNumber());
    if (!number) return refuseNumber(device.deviceId, "save cue", "cueNumber");
    const json expected = cue;
    ActionStep step;
    step.logMessage = "Saving cue on Kaldor device";
    step.logKeys = {{"cueNumber", std::to_string(*number)}};
    step.inFlight = true;
    step.call = [n = *number](const kaldor::KaldorDevice& d, const kaldor::KaldorDevice::ResultCallback& cb) {
        d.saveCueNumber(n, cb);
    };
    step.answer = [this, expected](const Target& target, const GatewayRef&, const std::string& ip, HttpResult r) {
        gateway_.clearPollTime(ip, kaldor::KaldorEndpoint::cues);
        if (r == HttpResult::Success) {
            complete(target, {CommandCheckStatus::Success, expected, nullptr, "Cue saved"});
        } else if (r == HttpResult::Unreachable || r == HttpResult::Timeout) {
            // Sent, but nothing confirmed it was stored.
            complete(target, {CommandCheckStatus::PartialSuccess, expected, nullptr,
                              "Cue save sent; device confirmation was not available"});
        } else {
            complete(target, CommandCheckResult::failure(httpResultToErrorMessage(r, "Save cue")));
        }
    };
    return submitAction(device, DevicePropertyType::KaldorSaveCue, expected, std::move(step));
}

CommandResult KaldorCommandRunner::setCueOption(const ResolvedDevice& device, const KaldorCueOption& option) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    kaldor::Cue asked;
    FieldLayer layer;
    layer.put("cueNumber", true, option.getCueNumber(), asked.index);
    if (layer.bad) return refuseNumber(device.deviceId, "cue option update", "cueNumber");
    // The gateway's cue edit writes every option: what the request leaves out keeps the gateway's cue,
    // read first when the record has no cues.
    const auto layCue = [option, index = asked.index](const KnownSections& known, FieldLayer& fit) {
        kaldor::Cue cue;
        cue.index = index;
        for (const kaldor::Cue& seen : known.cues.value_or(std::vector<kaldor::Cue>{}))
            if (seen.index == index) cue = seen;
        if (option.nameIsSet()) cue.name = option.getName();
        KALDOR_LAY(fit, option, FadeTime, fadeTime, cue.fadeTime);
        KALDOR_LAY(fit, option, HoldTime, holdTime, cue.holdTime);
        KALDOR_LAY(fit, option, LinkCue, linkCue, cue.linkCue);
        cue.dmxData.fill(0);
        return cue;
    };
    const auto known = std::make_shared<KnownSections>(knownSections(device));
    (void)layCue(*known, layer);
    if (layer.bad) return refuseNumber(device.deviceId, "cue option update", layer.bad->c_str());
    const json expected = option;
    ActionStep step;
    step.logMessage = "Updating cue option on Kaldor device";
    step.logKeys = {{"cueIdx", std::to_string(asked.index)}};
    step.inFlight = true;
    step.needs = {kaldor::KaldorEndpoint::cues};
    step.known = known;
    step.shape = [layCue](ActionStep& shaped, const KnownSections& sections) {
        FieldLayer again;
        shaped.call = [cue = layCue(sections, again)](const kaldor::KaldorDevice& d,
                                                      const kaldor::KaldorDevice::ResultCallback& cb) {
            d.editCue(cue, cb);
        };
    };
    step.answer = [this, expected](const Target& target, const GatewayRef& gateway, const std::string& ip,
                                   HttpResult r) {
        finishSectionWrite(target, gateway, ip, r, "Update cue option", kaldor::KaldorEndpoint::cues, expected,
                           DevicePropertyType::KaldorCueOption);
    };
    return submitAction(device, DevicePropertyType::KaldorCueOption, expected, std::move(step));
}

namespace {
constexpr int64_t kUserPresetLoadOffset = 99;   // the device posts user preset n as n + 99 ...
constexpr int64_t kUserPresetSaveOffset = 100;  // ... and saves it as n + 100
}  // namespace

// A preset load's answer. A lost connection is what a gateway that has just taken another address looks
// like: probably applied, but not confirmed.
void KaldorCommandRunner::presetLoaded(const Target& target, const std::string& ip, HttpResult r, bool user,
                                       uint16_t number) {
    const NXLogging::ScopedContext scope(asyncCallbackContext(target.deviceId, target.requestId,
                                                              "api.device.preset_load"));
    const std::string what = std::string(user ? "User preset " : "Factory preset ") + std::to_string(number);
    if (r == HttpResult::Unreachable) {
        NXLOG_INFO()
            .deviceId(target.deviceId)
            .kv(user ? "presetNumber" : "presetIdx", number)
            .message(user ? "Connection lost after user preset load \xEF\xBF\xBD treating as possible success "
                            "(device may have changed IP)"
                          : "Connection lost after factory preset load \xEF\xBF\xBD treating as possible success "
                            "(device may have changed IP)");
        if (callbacks_.onPresetConnectionLost) {
            UnifiedDevice* unified = nullptr;
            withUnifiedDevice(target, [&](UnifiedDevice& found, kaldor::KaldorDeviceInfo*) { unified = &found; });
            callbacks_.onPresetConnectionLost(target.deviceId, ip, unified);
        }
        const std::string text = what + " applied (device reconnecting)";
        complete(target, {CommandCheckStatus::PartialSuccess, json(text), nullptr, text});
        return;
    }
    if (r != HttpResult::Success) {
        complete(target, CommandCheckResult::failure(
                             httpResultToErrorMessage(r, user ? "Load user preset" : "Load factory preset")));
        return;
    }
    gateway_.clearAllPollTimes(ip);
    complete(target, {CommandCheckStatus::Success, json(what + " loaded"), nullptr, "Update successful"});
}

CommandResult KaldorCommandRunner::loadUserPreset(const ResolvedDevice& device, const KaldorLoadUserPreset& preset) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    const auto number = gatewayNumber(preset.getPresetNumber(), kUserPresetLoadOffset);
    if (!number) return refuseNumber(device.deviceId, "user preset load", "presetNumber");
    const bool withIp = preset.presetWithIpIsSet() ? preset.isPresetWithIp() : true;
    ActionStep step;
    step.logMessage = "Loading user preset on device";
    step.logKeys = {{"presetNumber", std::to_string(*number)}, {"presetWithIp", withIp ? "1" : "0"}};
    step.call = [n = *number, withIp](const kaldor::KaldorDevice& d, const kaldor::KaldorDevice::ResultCallback& cb) {
        d.loadUserPreset(n, withIp, cb);
    };
    step.answer = [this, n = *number](const Target& target, const GatewayRef&, const std::string& ip, HttpResult r) {
        presetLoaded(target, ip, r, true, n);
    };
    return submitAction(device, DevicePropertyType::KaldorLoadUserPreset, json(preset), std::move(step));
}

CommandResult KaldorCommandRunner::loadFactoryPreset(const ResolvedDevice& device,
                                                     const KaldorLoadFactoryPreset& preset) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    const auto index = gatewayNumber(preset.getPresetIndex());
    if (!index) return refuseNumber(device.deviceId, "factory preset load", "presetIndex");
    struct Universe {
        const char* name;
        bool set;
        int32_t value;
    };
    uint16_t u[5] = {};
    const Universe universes[5] = {
        {"startUniverse", preset.startUniverseIsSet(), preset.getStartUniverse()},
        {"universeA", preset.universeAIsSet(), preset.getUniverseA()},
        {"universeB", preset.universeBIsSet(), preset.getUniverseB()},
        {"universe2", preset.universe2IsSet(), preset.getUniverse2()},
        {"universe3", preset.universe3IsSet(), preset.getUniverse3()},
    };
    for (int i = 0; i < 5; ++i) {
        const auto value = gatewayNumber(universes[i].set ? universes[i].value : 0);
        if (!value) return refuseNumber(device.deviceId, "factory preset load", universes[i].name);
        u[i] = *value;
    }
    // Only the settings page names the model whose form this is: read first when the record has none.
    const uint16_t n = *index;
    ActionStep step;
    step.needs = {kaldor::KaldorEndpoint::settings};
    step.known = std::make_shared<KnownSections>(knownSections(device));
    step.shape = [n, u0 = u[0], u1 = u[1], u2 = u[2], u3 = u[3], u4 = u[4]](ActionStep& shaped,
                                                                            const KnownSections& known) {
        const std::string model = known.settings ? known.settings->deviceType : std::string();
        if (model == kTq10) {
            shaped.logMessage = "Loading TQ10 factory preset";
            shaped.logKeys = {{"presetIndex", std::to_string(n)}, {"universeA", std::to_string(u1)},
                              {"universeB", std::to_string(u2)}};
            shaped.call = [n, a = u1, b = u2](const kaldor::KaldorDevice& d,
                                              const kaldor::KaldorDevice::ResultCallback& cb) {
                d.loadFactoryPresetTQ10(n, a, b, cb);
            };
        } else if (model == "KALDOR TZ12" && n == 15) {
            shaped.logMessage = "Loading TZ12 factory preset 15";
            shaped.logKeys = {{"universe", std::to_string(u0)}, {"universe2", std::to_string(u3)},
                              {"universe3", std::to_string(u4)}};
            shaped.call = [n, s = u0, v2 = u3, v3 = u4](const kaldor::KaldorDevice& d,
                                                       const kaldor::KaldorDevice::ResultCallback& cb) {
                d.loadFactoryPresetTZ12Preset16(n, s, v2, v3, cb);
            };
        } else {
            shaped.logMessage = "Loading factory preset";
            shaped.logKeys = {{"presetIndex", std::to_string(n)}, {"startUniverse", std::to_string(u0)}};
            shaped.call = [n, s = u0](const kaldor::KaldorDevice& d, const kaldor::KaldorDevice::ResultCallback& cb) {
                d.loadFactoryPreset(n, s, cb);
            };
        }
    };
    step.answer = [this, n](const Target& target, const GatewayRef&, const std::string& ip, HttpResult r) {
        presetLoaded(target, ip, r, false, n);
    };
    return submitAction(device, DevicePropertyType::KaldorLoadFactoryPreset, json(preset), std::move(step));
}

CommandResult KaldorCommandRunner::saveUserPreset(const ResolvedDevice& device, const KaldorSaveUserPreset& preset) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    const auto number = gatewayNumber(preset.getPresetIndex(), kUserPresetSaveOffset);
    if (!number) return refuseNumber(device.deviceId, "user preset save", "presetIndex");
    const json expected = preset;
    ActionStep step;
    step.logMessage = "Saving user preset on device";
    step.logKeys = {{"presetIndex", std::to_string(*number)}, {"name", preset.getName()}};
    step.call = [n = *number, name = preset.getName()](const kaldor::KaldorDevice& d,
                                                       const kaldor::KaldorDevice::ResultCallback& cb) {
        d.saveUserPreset(n, name, cb);
    };
    step.answer = [this, expected](const Target& target, const GatewayRef& gateway, const std::string& ip,
                                   HttpResult r) {
        finishSectionWrite(target, gateway, ip, r, "Save user preset", kaldor::KaldorEndpoint::userPresets, expected,
                           DevicePropertyType::KaldorSaveUserPreset);
    };
    return submitAction(device, DevicePropertyType::KaldorSaveUserPreset, expected, std::move(step));
}

CommandResult KaldorCommandRunner::testEmergencyCue(const ResolvedDevice& device) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    ActionStep step;
    step.logMessage = "Sending emergency cue test";
    step.inFlight = true;
    step.call = [](const kaldor::KaldorDevice& d, const kaldor::KaldorDevice::ResultCallback& cb) {
        d.testEmergencyCue(cb);
    };
    step.answer = [this](const Target& target, const GatewayRef&, const std::string&, HttpResult r) {
        if (r != HttpResult::Success) {
            complete(target, CommandCheckResult::failure(httpResultToErrorMessage(r, "Emergency cue test")));
            return;
        }
        complete(target, {CommandCheckStatus::Success, nullptr, nullptr, "Emergency cue test triggered"});
        NXLOG_INFO().deviceId(target.deviceId).message("Emergency cue test triggered");
    };
    return submitAction(device, DevicePropertyType::KaldorTestEmergencyCue, nullptr, std::move(step));
}

// --- firmware and web-interface uploads

struct KaldorCommandRunner::UploadJob {
    DevicePropertyType type = DevicePropertyType::KaldorFirmwareUpdate;
    Target target;
    std::string commandId;
    std::string fileName;
    std::shared_ptr<const Bytes> bytes;                       // the bytes forms
    std::shared_ptr<const ks::core::KaldorUploadFile> file;  // the file forms: streamed from its path
    GatewayRef gateway;

    bool firmware() const { return type == DevicePropertyType::KaldorFirmwareUpdate; }
    const char* label() const { return firmware() ? "Firmware upload" : "Web interface upload"; }
    const char* kind() const { return firmware() ? "Firmware" : "Web interface"; }
    uint64_t size() const { return file ? file->size : bytes ? bytes->size() : 0; }
};

namespace {

// Why a spooled image cannot be streamed as the record describes it; nothing when it can.
std::optional<std::string> uploadFileRefusal(const ks::core::KaldorUploadFile* file) {
    if (!file || file->size == 0 || file->filename.empty()) return "no file, no name or no bytes";
    if (file->size > KaldorCommandRunner::kMaxFileImage) return "larger than 1 GiB";
    std::error_code error;
    const auto status = std::filesystem::status(file->path, error);
    if (error || !std::filesystem::is_regular_file(status)) return "not a regular file";
    const auto size = std::filesystem::file_size(file->path, error);
    if (error || size != file->size) return "its size differs from the upload's";
    return std::nullopt;
}

}  // namespace

CommandResult KaldorCommandRunner::submitUpload(const ResolvedDevice& device, UploadJob job,
                                                const std::optional<std::string>& requestId, Completion onComplete) {
    Command c = makeKaldorCommand(device, job.type, nullptr, json{{"filename", job.fileName}}, 180, requestId);
    if (onComplete) c.onComplete = std::move(onComplete);
    job.target = targetOf(device, c);
    job.commandId = c.commandId;
    job.gateway = device.kaldorDevice;
    // The send step hands the image over to the exchange: after the answer, or when the gateway's work
    // is cancelled, nothing keeps the spooled file any longer (the command may stay open for the
    // gateway's confirmation).
    // The command may wait 180 s for the gateway's confirmation: it holds the gateway weakly, so a removed
    // gateway (and the spooled file its cancelled work held) is freed at once.
    auto pending = std::make_shared<UploadJob>(std::move(job));
    c.send = [this, pending] {
        const auto running = std::make_shared<const UploadJob>(std::move(*pending));
        const auto gateway = running->gateway.lock();
        if (!gateway) {
            uploadDone(running, HttpResult::Unreachable, false);
            return std::expected<void, CommandError>();
        }
        const auto transferred = std::make_shared<std::atomic<bool>>(false);
        NXLOG_INFO()
            .deviceId(running->target.deviceId)
            .requestId(running->target.requestId)
            .message(std::string("Uploading ") + (running->firmware() ? "firmware" : "web interface") + " (" +
                     std::to_string(running->size()) + " bytes) to Kaldor device " + running->target.deviceId +
                     " at " + gateway->ipAddress());
        gateway->setTimeout(120000);
        auto progress = [this, target = running->target, kind = std::string(running->kind()),
                         transferred](uint64_t sent, uint64_t total) {
            NXLOG_DEBUG()
                .deviceId(target.deviceId)
                .requestId(target.requestId)
                .kv("bytesTransferred", sent)
                .kv("totalBytes", total)
                .message(kind + " upload progress");
            if (total >= 1 && sent >= total) transferred->store(true);
            if (callbacks_.onUploadProgress) callbacks_.onUploadProgress(target.requestId, sent, total);
        };
        auto done = [this, running, transferred](HttpResult r) { uploadDone(running, r, transferred->load()); };
        const bool firmware = running->firmware();
        if (running->file) {
            const std::string path = running->file->path.string();
            if (firmware) gateway->uploadFirmwareFile(path, running->fileName, progress, done);
            else gateway->uploadWebInterfaceFile(path, running->fileName, progress, done);
        } else if (firmware) {
            gateway->uploadFirmware(*running->bytes, running->fileName, progress, done);
        } else {
            gateway->uploadWebInterface(*running->bytes, running->fileName, progress, done);
        }
        return std::expected<void, CommandError>();
    };
    return coordinator_.submit(withSendTimeVerdict(std::move(c)));
}

void KaldorCommandRunner::uploadDone(const std::shared_ptr<const UploadJob>& job, HttpResult raw, bool transferred) {
    const Target& target = job->target;
    const NXLogging::ScopedContext scope(asyncCallbackContext(target.deviceId, target.requestId, operationName(job->type)));
    // Back to the manager's limit: the upload's long one would otherwise govern every later read.
    if (const auto gateway = job->gateway.lock()) gateway->setTimeout(uint32_t(gateway_.requestTimeout().count()));
    // A gateway that goes silent after taking every byte may be applying the image already.
    const HttpResult result = raw == HttpResult::Unreachable && transferred ? HttpResult::Timeout : raw;
    if (job->firmware()) {
        NXLOG_INFO()
            .deviceId(target.deviceId)
            .message("Firmware upload completion for " + target.deviceId + " filename='" + job->fileName +
                     "' rawResult=" + httpResultToErrorMessage(raw, "Firmware upload") +
                     " uploadCompleted=" + (transferred ? "true" : "false") +
                     " normalizedResult=" + httpResultToErrorMessage(result, "Firmware upload"));
    }
    if (result != HttpResult::Success && result != HttpResult::Timeout) {
        const std::string message = httpResultToErrorMessage(raw, job->label());
        NXLOG_WARNING()
            .deviceId(target.deviceId)
            .errorMessage(message)
            .message(std::string(job->kind()) + " upload failed");
        if (!keptDuringSend(job->commandId, CommandCheckResult::failure(message)))
            (void)coordinator_.completeById(job->commandId, CommandCheckResult::failure(message));
        return;
    }
    NXLOG_INFO()
        .deviceId(target.deviceId)
        .message(std::string(job->kind()) + " '" + job->fileName + "' " +
                 (result == HttpResult::Success ? "accepted" : "timed out after upload") + " for " + target.deviceId +
                 ", waiting for confirmation");
    if (callbacks_.onUploadAccepted) {
        callbacks_.onUploadAccepted(target.deviceId, job->type, target.requestId, job->commandId, result, job->fileName);
        return;  // the device controller completes the command once the gateway confirms
    }
    if (result == HttpResult::Timeout) {
        const CommandCheckResult verdict{CommandCheckStatus::Timeout, nullptr, nullptr,
                                         httpResultToErrorMessage(HttpResult::Timeout, job->label())};
        if (!keptDuringSend(job->commandId, verdict)) (void)coordinator_.completeById(job->commandId, verdict);
    }
}

namespace {

CommandResult refuseBytes(const std::string& deviceId, bool firmware, const std::vector<uint8_t>& data) {
    if (data.empty()) {
        NXLOG_WARNING().deviceId(deviceId).message(firmware ? "Empty firmware data" : "Empty web interface data");
        return refused(DeviceError::InvalidParameter);
    }
    NXLOG_WARNING()
        .deviceId(deviceId)
        .kv("bytes", uint64_t(data.size()))
        .message(firmware ? "Firmware image too large to send from memory"
                          : "Web interface image too large to send from memory");
    return refused(DeviceError::InvalidParameter);
}

}  // namespace

CommandResult KaldorCommandRunner::uploadFirmware(const ResolvedDevice& device, const Bytes& data,
                                                  const std::string& fileName,
                                                  const std::optional<std::string>& requestId) {
    return uploadFirmware(device, data, fileName, requestId, Completion{});
}

CommandResult KaldorCommandRunner::uploadWebInterface(const ResolvedDevice& device, const Bytes& data,
                                                      const std::string& fileName,
                                                      const std::optional<std::string>& requestId) {
    return uploadWebInterface(device, data, fileName, requestId, Completion{});
}

CommandResult KaldorCommandRunner::uploadFirmware(const ResolvedDevice& device, const Bytes& data,
                                                  const std::string& fileName,
                                                  const std::optional<std::string>& requestId, Completion onComplete) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    if (data.empty() || data.size() > kMaxBytesImage) return refuseBytes(device.deviceId, true, data);
    UploadJob job;
    job.type = DevicePropertyType::KaldorFirmwareUpdate;
    job.fileName = fileName;
    job.bytes = std::make_shared<const Bytes>(data);
    return submitUpload(device, std::move(job), requestId, std::move(onComplete));
}

CommandResult KaldorCommandRunner::uploadWebInterface(const ResolvedDevice& device, const Bytes& data,
                                                      const std::string& fileName,
                                                      const std::optional<std::string>& requestId,
                                                      Completion onComplete) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    if (data.empty() || data.size() > kMaxBytesImage) return refuseBytes(device.deviceId, false, data);
    UploadJob job;
    job.type = DevicePropertyType::KaldorWebInterfaceUpdate;
    job.fileName = fileName;
    job.bytes = std::make_shared<const Bytes>(data);
    return submitUpload(device, std::move(job), requestId, std::move(onComplete));
}

CommandResult KaldorCommandRunner::uploadFirmware(const ResolvedDevice& device,
                                                  std::shared_ptr<const ks::core::KaldorUploadFile> file,
                                                  const std::optional<std::string>& requestId) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    if (const auto why = uploadFileRefusal(file.get())) {
        NXLOG_WARNING().deviceId(device.deviceId).kv("reason", *why).message("Invalid firmware file for device " + device.deviceId);
        return refused(DeviceError::InvalidParameter);
    }
    UploadJob job;
    job.type = DevicePropertyType::KaldorFirmwareUpdate;
    job.fileName = file->filename;
    job.file = std::move(file);
    return submitUpload(device, std::move(job), requestId, Completion{});
}

CommandResult KaldorCommandRunner::uploadWebInterface(const ResolvedDevice& device,
                                                      std::shared_ptr<const ks::core::KaldorUploadFile> file,
                                                      const std::optional<std::string>& requestId) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    if (const auto why = uploadFileRefusal(file.get())) {
        NXLOG_WARNING()
            .deviceId(device.deviceId)
            .kv("reason", *why)
            .message("Invalid web interface file for device " + device.deviceId);
        return refused(DeviceError::InvalidParameter);
    }
    UploadJob job;
    job.type = DevicePropertyType::KaldorWebInterfaceUpdate;
    job.fileName = file->filename;
    job.file = std::move(file);
    return submitUpload(device, std::move(job), requestId, Completion{});
}
