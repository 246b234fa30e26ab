#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/ArtNetSender.h"
#include "commands/Command.h"
#include "foundation/IPv4.h"

class IDeviceRegistry;
struct ResolvedDevice;

using IdentifyStatus = uint8_t;  // 0 off, anything else on

// Device changes that travel over Art-Net: each operation checks the target, builds one command (the
// send drives the Art-Net sender, the policy reads the change back from the node's replies) and submits
// it. Nothing waits: the result is the submission's, the verdict comes through the coordinator.
//
// Errors before submission (nothing sent): DeviceError Unsupported without an Art-Net node record;
// InvalidParameter for a port update without fields or for IP settings that fail validateIpSettings;
// InvalidPort for a port index outside the node's ports; DeviceNotFound / PortNotFound when a universe
// change finds no client device or client port.
//
// Threads: the caller's, with or without the tick lock (the node record is read under the owner-aware
// lock); sends, policies and callbacks run inside the coordinator.
class IArtNetCommandRunner {
public:
    using Completion = std::function<void(const CommandCheckResult&)>;
    virtual ~IArtNetCommandRunner() = default;
    virtual void setOnIpChangeCallback(std::function<void(const std::string& deviceId)> callback) = 0;
    // A port or long-name write's verdict is in, whatever it is (a write that failed its read-back may
    // still have moved the node): a device with a second face (a Kaldor gateway's own pages) reads that
    // face again, and the write completes once the refresh calls `done` (at once for a device with no
    // such face), or kOtherFaceRefreshLimitMs after the verdict. Called inside the coordinator (tick
    // lock held); `done` may be called from any thread.
    using OtherFaceRefresh = std::function<void(const std::string& deviceId, std::function<void()> done)>;
    virtual void setOtherFaceRefresh(OtherFaceRefresh) {}
    virtual CommandResult identify(const ResolvedDevice& device, IdentifyStatus status,
                                   const std::optional<std::string>& requestId, Completion onComplete) = 0;
    virtual CommandResult setLongName(const ResolvedDevice& device, const std::string& name,
                                      const std::optional<std::string>& requestId) = 0;
    virtual CommandResult setPortName(const ResolvedDevice& device, uint16_t portIndex, const std::string& name) {
        return setPort(device, portIndex, name, std::nullopt, std::nullopt);
    }
    virtual CommandResult setDmxUniverse(const ResolvedDevice& device, uint16_t portIndex, uint16_t universe) {
        return setPort(device, portIndex, std::nullopt, universe, std::nullopt);
    }
    virtual CommandResult setPortProtocol(const ResolvedDevice& device, uint16_t portIndex, bool useSacn) {
        return setPort(device, portIndex, std::nullopt, std::nullopt, useSacn);
    }
    virtual CommandResult setPort(const ResolvedDevice& device, uint16_t portIndex,
                                  const std::optional<std::string>& name, const std::optional<uint16_t>& universe,
                                  const std::optional<bool>& useSacn) = 0;
    virtual CommandResult setIpAndSubnet(const ResolvedDevice& device, const IPv4& ip, const IPv4& subnetMask,
                                         const std::optional<IPv4>& gateway,
                                         const std::optional<std::string>& requestId, Completion onComplete) = 0;
    virtual CommandResult enableDhcp(const ResolvedDevice& device, const std::optional<std::string>& requestId,
                                     Completion onComplete) = 0;
};

class ArtNetCommandRunner : public IArtNetCommandRunner {
public:
    // All three must outlive the runner.
    ArtNetCommandRunner(IArtNetSender& sender, ICommandCoordinator& coordinator, IDeviceRegistry& registry)
        : sender_(sender), coordinator_(coordinator), registry_(registry) {}

    void setOnIpChangeCallback(std::function<void(const std::string& deviceId)> callback) override {
        onIpChange_ = std::move(callback);
    }
    void setOtherFaceRefresh(OtherFaceRefresh refresh) override { otherFaceRefresh_ = std::move(refresh); }
    CommandResult identify(const ResolvedDevice& device, IdentifyStatus status,
                           const std::optional<std::string>& requestId, Completion onComplete) override;
    CommandResult setLongName(const ResolvedDevice& device, const std::string& name,
                              const std::optional<std::string>& requestId) override;
    CommandResult setPort(const ResolvedDevice& device, uint16_t portIndex, const std::optional<std::string>& name,
                          const std::optional<uint16_t>& universe, const std::optional<bool>& useSacn) override;
    CommandResult setIpAndSubnet(const ResolvedDevice& device, const IPv4& ip, const IPv4& subnetMask,
                                 const std::optional<IPv4>& gateway, const std::optional<std::string>& requestId,
                                 Completion onComplete) override;
    CommandResult enableDhcp(const ResolvedDevice& device, const std::optional<std::string>& requestId,
                             Completion onComplete) override;

    static constexpr int64_t kTimeoutMs = 10000;
    static constexpr int64_t kIpTimeoutMs = 5000;
    // How long a write's verdict waits for the device's other face to be read again (two gateway page
    // reads with their HTTP limits are well inside it).
    static constexpr int64_t kOtherFaceRefreshLimitMs = 4000;

private:
    Completion ipChangeCompletion(const std::string& deviceId, Completion onComplete);
    // `inner`, its verdict held until the device's other face was read again.
    std::unique_ptr<CommandCompletionPolicy> refreshingOtherFace(const std::string& deviceId,
                                                                 std::unique_ptr<CommandCompletionPolicy> inner);

    IArtNetSender& sender_;
    ICommandCoordinator& coordinator_;
    IDeviceRegistry& registry_;
    std::function<void(const std::string&)> onIpChange_;
    OtherFaceRefresh otherFaceRefresh_;
};
