// The gateway runner's identify: the write with its retries for an unreachable or slow gateway, then the
// read-back mirrored into every protocol's record.
#include "commands/KaldorRunnerSupport.h"

#include "kaldor/ExchangeDeadline.h"

using namespace kaldor_runner;

CommandResult KaldorCommandRunner::identify(const ResolvedDevice& device, uint8_t state,
                                            const std::optional<std::string>& requestId, Completion onComplete) {
    if (!device.kaldorDevice) return refused(DeviceError::Unsupported);
    Command c = makeKaldorCommand(device, DevicePropertyType::Identify, nullptr, json(unsigned(state)),
                                  kLongTimeoutSeconds, requestId);
    c.onComplete = std::move(onComplete);
    c.send = [this, target = targetOf(device, c), gateway = device.kaldorDevice, state] {
        NXLOG_INFO()
            .event("api.device.identify")
            .status(ks::logging::Status::requested)
            .deviceId(target.deviceId)
            .requestId(target.requestId)
            .kv("target", state != 0 ? "on" : "off")
            .message("Sending Kaldor identify status");
        sendIdentifyWithRetry(target, gateway, state, 2);
        return std::expected<void, CommandError>();
    };
    return coordinator_.submit(withSendTimeVerdict(std::move(c)));
}

void KaldorCommandRunner::sendIdentifyWithRetry(const Target& target, const GatewayRef& gateway, uint8_t state,
                                                int retriesLeft) {
    const auto device = gateway.lock();
    if (!device) {
        complete(target, CommandCheckResult::failure(httpResultToErrorMessage(HttpResult::Unreachable, "Identify")));
        return;
    }
    device->setIdentify(
        state != 0,
        [this, target, gateway, state, retriesLeft](HttpResult r) {
            const NXLogging::ScopedContext scope(asyncCallbackContext(target.deviceId, target.requestId,
                                                                      "api.device.identify"));
            if (r == HttpResult::Success) {
                verifyIdentify(target, gateway, state);
                return;
            }
            // Past the command's limit a retry is not sent, and the coordinator has ended the command
            // with its time-out: nothing is tried again, and nothing is logged as if the gateway failed.
            if ((r == HttpResult::Unreachable || r == HttpResult::Timeout) && retriesLeft >= 1 &&
                !kaldor::exchangeDeadlinePassed()) {
                NXLOG_WARNING()
                    .event("api.device.identify")
                    .deviceId(target.deviceId)
                    .requestId(target.requestId)
                    .kv("retriesLeft", retriesLeft)
                    .errorMessage(httpResultToErrorMessage(r, "Identify"))
                    .message("Kaldor identify attempt failed, retrying");
                sendIdentifyWithRetry(target, gateway, state, retriesLeft - 1);
                return;
            }
            complete(target, CommandCheckResult::failure(httpResultToErrorMessage(r, "Identify")));
        },
        target.requestId);
}

void KaldorCommandRunner::verifyIdentify(const Target& target, const GatewayRef& gateway, uint8_t state) {
    NXLOG_INFO()
        .event("api.device.identify")
        .deviceId(target.deviceId)
        .requestId(target.requestId)
        .kv("target", state != 0 ? "on" : "off")
        .message("Verifying Kaldor identify state");
    const auto device = gateway.lock();
    auto onRead = [this, target, state](HttpResult r, const kaldor::IdentifyState& read) {
        const NXLogging::ScopedContext scope(asyncCallbackContext(target.deviceId, target.requestId,
                                                                  "api.device.identify"));
        if (r == HttpResult::Success) {
            withUnifiedDevice(target, [&](UnifiedDevice& unified, kaldor::KaldorDeviceInfo*) {
                reflectIdentifyAcrossProtocols(&unified, read.status);
            });
            if ((read.status == 2) == (state != 0)) {
                complete(target, {CommandCheckStatus::Success, json(unsigned(state)), nullptr,
                                  "KALDOR identify verified"});
            } else {
                complete(target, {CommandCheckStatus::PartialSuccess, json(int(read.status)), json(unsigned(state)),
                                  "Identify state not confirmed after set"});
            }
            return;
        }
        withUnifiedDevice(target, [&](UnifiedDevice& unified, kaldor::KaldorDeviceInfo*) {
            reflectIdentifyAcrossProtocols(&unified, state != 0 ? 2 : 0);
        });
        NXLOG_WARNING()
            .event("api.device.identify")
            .status(ks::logging::Status::fallback)
            .deviceId(target.deviceId)
            .requestId(target.requestId)
            .errorMessage(httpResultToErrorMessage(r, "Identify verify"))
            .message("Identify set but read-back unavailable; assuming applied");
        complete(target, {CommandCheckStatus::Success, json(unsigned(state)), nullptr,
                          "KALDOR identify triggered (unverified)"});
    };
    if (!device) {
        onRead(HttpResult::Unreachable, kaldor::IdentifyState{});
        return;
    }
    device->getIdentify(onRead);
}
