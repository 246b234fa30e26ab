// What the in-process runtime tests of the server build real runtimes over: a host link manager that lists
// only the loopback interface, under an address of its own in 127/8 (so the runtime's sockets never share a
// port with another program's 127.0.0.1 sockets and nothing leaves the machine), a configuration document
// set for one test, and an in-memory settings repository.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <net/if.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "db/SettingsRepository.h"
#include "foundation/IPv4.h"
#include "foundation/NXConfig.h"
#include "net/NXX86NetworkLinkManager.h"

namespace servertest {

// 127.<pid-derived>.1: one per test process.
inline IPv4 privateLoopbackAddress() {
    const auto pid = static_cast<unsigned>(::getpid());
    return IPv4::fromOctets(127, static_cast<std::uint8_t>(100 + pid % 100), static_cast<std::uint8_t>(1 + (pid / 100) % 250), 1);
}

inline NXX86NetworkLink loopbackLink() {
    NXX86NetworkLink link("lo");
    link.setDescription("lo");
    link.setInterfaceIndex(::if_nametoindex("lo"));
    link.setIpAddress(privateLoopbackAddress());
    link.setSubnetMask(IPv4::fromOctets(255, 0, 0, 0));
    link.setMulticastSupported(true);
    return link;
}

// A link manager whose host has only the loopback link; `onEnumerate` (optional) runs at every enumeration.
inline std::shared_ptr<NXX86NetworkLinkManager> makeLoopbackLinkManager(std::function<void()> onEnumerate = {}) {
    return std::make_shared<NXX86NetworkLinkManager>([onEnumerate = std::move(onEnumerate)] {
        if (onEnumerate) onEnumerate();
        return std::vector<NXX86NetworkLink>{loopbackLink()};
    });
}

// Loads `document` into the process configuration for the scope's life, then puts back what was there.
class ConfigScope {
public:
    explicit ConfigScope(const nlohmann::json& document) : saved_(NXConfig::instance()->getFullConfig()) {
        std::ostringstream report;
        NXConfig::instance()->loadFromString(document.dump(), "in-process-test", report);
    }
    ~ConfigScope() {
        std::ostringstream report;
        NXConfig::instance()->loadFromString(saved_.is_null() ? "{}" : saved_.dump(), "in-process-test", report);
    }
    ConfigScope(const ConfigScope&) = delete;
    ConfigScope& operator=(const ConfigScope&) = delete;

private:
    nlohmann::json saved_;
};

// The settings document in memory.
class MemorySettings final : public ISettingsRepository {
public:
    std::optional<nlohmann::json> stored;
    bool save(SettingsField, const nlohmann::json& value) override {
        stored = value;
        return true;
    }
    bool load(SettingsField, std::optional<nlohmann::json>& out) const override {
        out = stored;
        return true;
    }
};

}  // namespace servertest
