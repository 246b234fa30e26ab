#pragma once
// The Sig-Net discovery configuration the settings code builds from the stored Sig-Net settings and the
// credential store (ks::settings::extractSignetDiscoveryConfig) and hands to the controller, which gives
// it to its Sig-Net manager support. Plain values; the keys are SecretKey32 (wiped on destruction and
// overwrite, no text output). Never logged, never written to a file.
#include <cstdint>
#include <string>
#include <vector>

#include "signet/SecretKey.h"
#include "signet/Types.h"
#include "signet/manager/ManagerConfig.h"

// One usable key set: K0 and the two keys derived from it (id sanitised, name for display). The same
// record the manager side takes, so the controller copies the list as it is.
using NXSignetDiscoveryKeySet = signet::DiscoveryKeySet;

struct NXSignetDiscoveryConfig {
    signet::Tuid managerTuid{};
    std::uint32_t managerSessionId = 1;
    std::uint16_t manufacturerCode = 0;
    std::uint16_t productVariantId = 1;
    std::string scope = "local";      // the first of `scopes`
    std::vector<std::string> scopes;  // never empty once built
    // Copies of the first key set's keys; all zero when there is no usable key set.
    signet::SecretKey32 k0;
    signet::SecretKey32 managerGlobalKey;
    signet::SecretKey32 citizenKey;
    std::vector<NXSignetDiscoveryKeySet> keySets;  // the usable key sets in settings order
    bool signedDebugWarningsEnabled = false;
    std::uint8_t securityMode = 0;  // signet::SecurityMode: 0 secure (authenticated), 1 open
};
