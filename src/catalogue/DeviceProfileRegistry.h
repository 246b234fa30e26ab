#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "rdm/RdmTypes.h"

class RdmDeviceInfoManager;
class UnifiedDevice;

// How commands reach one kind of device: today the order in which the RDM transports are tried.
struct DeviceProfileRouting {
    std::vector<RdmTransport> rdmTransportOrder;  // never empty; duplicates allowed
    bool operator==(const DeviceProfileRouting&) const = default;
};

// The device profiles of the open rig. The device controller asks it, while it resolves a device for a
// command, for the routing of the best-matching profile.
class IDeviceProfileRegistry {
public:
    virtual ~IDeviceProfileRegistry() = default;
    // The routing of the profile that owns the best-matching signature, or nothing. `rdmDevices` (may be
    // null) is the RDM device table, used only for devices reachable over LLRP alone. The caller holds
    // the tick lock (the protocol records are read in place); nothing is read from disk here.
    virtual std::optional<DeviceProfileRouting> match(const UnifiedDevice& device,
                                                      const RdmDeviceInfoManager* rdmDevices) const = 0;
};

// Profiles read from a JSON file ({"profiles": [...]}). Each profile has an id, a routing and one or more
// signatures that recognise a device by its RDM identity, its Art-Net identity or its gateway identity;
// the highest priority wins, ties go to the signature met first.
//
// The file is read when the registry is created and by reload(), never by match(), which runs under the
// tick lock. A missing file is logged once (info); a broken file logs one error and leaves no profiles.
// Signatures with a value that cannot be read as the key asks (a wrong type, an unparsable number, a
// "priority" that is not a number or boolean) are dropped with one warning naming the profile and the
// key, so a mistyped key never widens a match.
//
// Threads: any. One shared mutex, innermost in the lock order: match() reads under it shared, loading
// and reload() replace the profiles under it exclusively; the file is read and parsed before the lock is
// taken.
class DeviceProfileRegistry : public IDeviceProfileRegistry {
public:
    struct VersionRule {
        std::optional<std::string> equals;
        std::optional<std::string> min;
        std::optional<std::string> max;
    };
    struct RdmSignature {
        uint16_t estaManufacturer = 0;  // 0: any
        uint32_t deviceModelId = 0;     // 0: any
        VersionRule software;
        VersionRule bootSoftware;
    };
    struct ArtNetSignature {
        uint16_t estaManufacturer = 0;  // 0: any
        uint16_t oemCode = 0;           // 0: any
        std::optional<uint16_t> minFirmware;
        std::optional<uint16_t> maxFirmware;
    };
    struct KaldorSignature {
        std::string deviceType;  // empty: any
        VersionRule firmware;
        VersionRule web;
    };
    enum class SignatureType : uint8_t { Rdm = 0, ArtNet = 1, Kaldor = 2 };
    struct Signature {
        SignatureType type = SignatureType::Rdm;
        int32_t priority = 0;
        std::optional<RdmSignature> rdm;
        std::optional<ArtNetSignature> artnet;
        std::optional<KaldorSignature> kaldor;
    };
    struct Profile {
        std::string id;
        std::vector<Signature> signatures;  // never empty
        DeviceProfileRouting routing;
    };

    // Loads the file at `path` at once.
    explicit DeviceProfileRegistry(std::filesystem::path path);
    // The profile file of the configuration (AppPaths::deviceProfiles()).
    DeviceProfileRegistry();
    ~DeviceProfileRegistry() override;

    std::optional<DeviceProfileRouting> match(const UnifiedDevice& device,
                                              const RdmDeviceInfoManager* rdmDevices) const override;

    // Reads the file again and replaces the profiles (a missing or broken file leaves none).
    void reload();
    // Replaces the profiles with those of `document`; one that is not an object with a "profiles" array
    // leaves none. Nothing is logged but the dropped signatures.
    void loadFromJson(const nlohmann::json& document);
    std::size_t profileCount() const;

    static std::optional<Profile> parseProfile(const nlohmann::json& profile);
    static std::optional<DeviceProfileRouting> parseRouting(const nlohmann::json& routing);
    // `profileId` names the profile in the warning of a dropped signature.
    static std::optional<Signature> parseSignature(const nlohmann::json& signature, const std::string& profileId = {});
    static bool versionMatches(const std::string& version, const VersionRule& rule);
    static std::optional<std::vector<int>> parseVersionParts(const std::string& text);
    static int compareVersions(const std::vector<int>& a, const std::vector<int>& b);
    static bool parseHexOrDecU16(const std::string& text, uint16_t& out);
    static bool parseHexOrDecU32(const std::string& text, uint32_t& out);

private:
    void loadFile();
    std::optional<DeviceProfileRouting> matchLocked(const UnifiedDevice& device,
                                                    const RdmDeviceInfoManager* rdmDevices) const;

    const std::filesystem::path path_;
    // Guards `profiles_`: shared for reads, exclusive for a load or save; a leaf lock.
    mutable std::shared_mutex mutex_;
    std::vector<Profile> profiles_;
};
