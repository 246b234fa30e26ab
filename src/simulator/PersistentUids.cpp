#include "simulator/PersistentUids.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <ostream>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "foundation/ExclusiveFileWriter.h"
#include "simulator/ConfigReaders.h"
#include "simulator/RdmDeviceSettings.h"
#include "simulator/ResponderConfig.h"
#include "simulator/ResponderPaths.h"

namespace fs = std::filesystem;
using nlohmann::json;
using responder::quotePath;

namespace responder::detail {
std::function<void()> identityBeforeLinkHook;
}

namespace {

constexpr std::string_view kDerivationLabel = "KorvResponder RDM UID v1";  // 24 bytes

// Wipes the seed when it goes out of scope.
struct SeedHolder {
    InstallationSeed bytes{};
    ~SeedHolder() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// mkdir -p with 0700 for every directory it creates (the state directory holds the identity).
bool createPrivateDirectories(const fs::path& dir) {
    if (dir.empty())
        return true;
    std::error_code ec;
    if (fs::is_directory(dir, ec))
        return true;
    if (!createPrivateDirectories(dir.parent_path()))
        return false;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    return fs::is_directory(dir, ec);
}

bool pathExists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// The seed of the identity at `path`, created when nothing is there yet.
bool obtainSeed(const std::string& path, InstallationSeed& seed, std::ostream& errors) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            errors << "Could not inspect KorvResponder installation identity: " << quotePath(path) << "\n";
            return false;
        }
    } else {
        auto existing = readInstallationSeed(path, errors);
        if (!existing)
            return false;
        seed = *existing;
        return true;
    }

    if (RAND_bytes(seed.data(), int(seed.size())) != 1) {
        errors << "Could not generate KorvResponder installation identity\n";
        return false;
    }
    const fs::path parent = fs::path(path).parent_path();
    if (!createPrivateDirectories(parent)) {
        errors << "Could not create KorvResponder state directory: " << quotePath(parent.string()) << "\n";
        return false;
    }
    std::string text = "{\n  \"seed\": \"" + responder::bytesToHex(seed) + "\",\n  \"version\": 1\n}\n";
    ks::files::WriteOptions options;
    options.beforeInstall = responder::detail::identityBeforeLinkHook;
    // Exclusive: when another creator got there first, its seed wins.
    const ks::files::WriteOutcome outcome = ks::files::writeFileExclusively(
        path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), options);
    OPENSSL_cleanse(text.data(), text.size());
    if (outcome == ks::files::WriteOutcome::Installed)
        return true;
    if (outcome == ks::files::WriteOutcome::StageFailed) {
        errors << "Could not write KorvResponder installation identity: " << quotePath(path) << "\n";
        return false;
    }
    if (pathExists(path)) {
        auto winner = readInstallationSeed(path, errors);
        if (!winner)
            return false;
        seed = *winner;
        return true;
    }
    errors << "Could not install KorvResponder installation identity: " << quotePath(path) << "\n";
    return false;
}

enum class DeriveResult { ok, exhausted, digestFailed };

DeriveResult deriveDeviceId(const InstallationSeed& seed, std::string_view label, RdmUid& uid, std::set<RdmUid>& taken) {
    std::string message(kDerivationLabel);
    message.push_back('\0');
    message.append(label);
    message.push_back('\0');
    message += std::to_string(uid.manufacturerId) + ":" + std::to_string(uid.deviceId);

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx)
        return DeriveResult::digestFailed;
    DeriveResult result = DeriveResult::exhausted;
    for (uint64_t c = 0; c <= 0xFFFFFFFFull; ++c) {
        const uint8_t counter[4] = {uint8_t(c >> 24), uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)};
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1 ||
            EVP_DigestUpdate(ctx, seed.data(), seed.size()) != 1 ||
            EVP_DigestUpdate(ctx, message.data(), message.size()) != 1 ||
            EVP_DigestUpdate(ctx, counter, sizeof counter) != 1 || EVP_DigestFinal_ex(ctx, digest, &length) != 1 ||
            length < 4) {
            result = DeriveResult::digestFailed;
            break;
        }
        const RdmUid candidate(uid.manufacturerId, uint32_t(digest[0]) << 24 | uint32_t(digest[1]) << 16 |
                                                       uint32_t(digest[2]) << 8 | uint32_t(digest[3]));
        OPENSSL_cleanse(digest, sizeof digest);
        if (!responder::isValidRdmUid(candidate) || taken.contains(candidate))
            continue;
        taken.insert(candidate);
        uid = candidate;
        result = DeriveResult::ok;
        break;
    }
    EVP_MD_CTX_free(ctx);
    return result;
}

}  // namespace

std::optional<InstallationSeed> readInstallationSeed(const std::string& path, std::ostream& errors) {
    auto text = responder::readFileText(path);
    if (!text) {
        errors << "Could not read KorvResponder installation identity: " << quotePath(path) << "\n";
        return std::nullopt;
    }
    json document = json::parse(*text, nullptr, false);
    OPENSSL_cleanse(text->data(), text->size());
    const auto invalid = [&] {
        errors << "Invalid KorvResponder installation identity: " << quotePath(path) << "\n";
        return std::nullopt;
    };
    if (document.is_discarded() || !document.is_object())
        return invalid();
    const auto version = document.find("version");
    const auto seedText = document.find("seed");
    if ((version != document.end() && !version->is_number_integer()) ||
        (seedText != document.end() && !seedText->is_string()))
        return invalid();
    const bool versionOne = version != document.end() && version->is_number_unsigned() && version->get<uint64_t>() == 1;
    if (!versionOne) {
        errors << "Unsupported KorvResponder installation identity version: " << quotePath(path) << "\n";
        return std::nullopt;
    }
    const std::string hex = seedText == document.end() ? std::string() : seedText->get<std::string>();
    auto bytes = responder::isHexStringOfLength(hex, 64) ? responder::hexToBytes(hex) : std::nullopt;
    if (!bytes)
        return invalid();
    InstallationSeed seed{};
    std::copy(bytes->begin(), bytes->end(), seed.begin());
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return seed;
}

bool ResponderConfig::applyResolvedUidMode(IPv4 ip, std::ostream& errors) {
    return applyResolvedUidMode(ip, ResponderPaths::installationIdentity().string(), errors);
}

bool ResponderConfig::applyResolvedUidMode(IPv4 ip, const std::string& identityPath, std::ostream& errors) {
    if (uidModeApplied)
        return true;
    if (uidMode == RdmUidMode::absolute) {
        uidModeApplied = true;
        return true;
    }

    // The root first, then every fixture, ports in order.
    std::vector<RdmUid*> devices{&rdm.uid};
    for (auto& port : artnet.ports)
        for (auto& fixture : port.rdm_devices)
            devices.push_back(&fixture.uid);

    if (uidMode == RdmUidMode::dynamic) {
        if (ip.value == 0 || ip.value == 0xFFFFFFFF) {
            errors << "Cannot resolve dynamic RDM UID mode without a valid interface IP\n";
            return false;
        }
        const uint32_t high = uint32_t(ip.octet(0)) + ip.octet(1) + ip.octet(2) + ip.octet(3);
        for (RdmUid* uid : devices)
            uid->deviceId = (high << 16) | ((uid->deviceId & 0xFFFF) ^ (uid->deviceId >> 16));
        std::set<RdmUid> seen;
        for (const RdmUid* uid : devices) {
            if (!responder::isValidRdmUid(*uid)) {
                errors << "Invalid RDM UID after applying dynamic mode\n";
                return false;
            }
            if (!seen.insert(*uid).second) {
                errors << "Duplicate RDM UID after applying dynamic mode: " << uid->toString() << "\n";
                return false;
            }
        }
    } else {
        SeedHolder seed;
        if (!obtainSeed(identityPath, seed.bytes, errors))
            return false;
        std::set<RdmUid> taken;
        for (size_t i = 0; i < devices.size(); ++i) {
            switch (deriveDeviceId(seed.bytes, i == 0 ? "root" : "child", *devices[i], taken)) {
            case DeriveResult::ok:
                break;
            case DeriveResult::exhausted:
                errors << "Could not allocate a unique persistent KorvResponder RDM UID\n";
                return false;
            case DeriveResult::digestFailed:
                errors << "Could not derive persistent KorvResponder RDM UIDs\n";
                return false;
            }
        }
    }
    if (signetTuidFromRdmUid)
        signet.tuid_hex = responder::rdmUidToHex(rdm.uid);
    uidModeApplied = true;
    return true;
}
