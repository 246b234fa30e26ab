#pragma once
#include "foundation/IPv4.h"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>

struct ResponderConfig;

// Host-side files a simulated device writes instead of changing the host itself, and the files of its
// Sig-Net identity: the session state (replay epoch and the settings managers changed), the key text of
// the configuration file, and offboarding and onboarding over the credential store.
//
// Every rewrite goes to a temporary file beside its target that is written, synced and then renamed over
// the target (directory synced): a reader sees the old or the new file, and a failed rename keeps the old
// one. No operation throws.
//
// Threads: no lock; two writes of one path at once share the temporary name and the last rename wins.
// The Sig-Net operations run on the thread that starts the device or handles its Sig-Net packets, and the
// host-side offboarding and onboarding while the device is not running.
struct ResponderIntegrationFiles {
    // The IP request file: the address and the mask in dotted decimal, one per line, written to
    // path + ".tmp" and renamed over `path` (missing directories are created). True when the file now
    // holds the request; every failure is one error line starting with `context` ("(null)" when null).
    static bool writeIpRequestFile(const std::string& path, IPv4 ip, IPv4 mask, const char* context);

    // What the session state file keeps of the node (IPv4 values as host-order numbers).
    struct SignetConfigurationState {
        std::uint32_t sessionId = 0;
        std::uint16_t changeCount = 0;
        std::string deviceLabel;          // at most 64 bytes
        std::uint8_t multicastOverride = 0;  // always 0
        std::uint16_t endpointUniverse = 0;  // 0..63999
        std::string endpointLabel;        // at most 64 bytes
        std::uint8_t endpointDirection = 1;  // at most 7
        std::uint8_t rdmConfig = 3;          // at most 3
        bool networkPresent = false;
        std::uint8_t networkIpv4Mode = 0;  // at most 1
        std::uint32_t networkIpv4Address = 0;
        std::uint32_t networkIpv4Netmask = 0;
        std::uint32_t networkIpv4Gateway = 0;
    };

    // The full state of the session file; nothing when it is missing, unreadable or breaks a rule.
    static std::optional<SignetConfigurationState> loadSignetConfiguration(const std::string& path);
    // Replaces the file with the full state (extra members go); false, writing nothing, when a value is
    // out of range or the session id is 0.
    static bool writeSignetConfiguration(const std::string& path, const SignetConfigurationState& state);
    // The stored session id + 1, written back (other members kept; a legacy bare number becomes an
    // object). Nothing when the file cannot be read or the id would pass 2^32 - 1.
    static std::optional<std::uint32_t> advanceSignetSessionId(const std::string& path);
    // Drops the settings a manager saved (labels, universe, direction, network) and keeps the session id
    // and the offboarded mark, so the next start takes the configured settings and a session id past
    // every earlier one. True when nothing is saved there; false when the file cannot be read or written.
    static bool forgetSignetConfiguration(const std::string& path);
    // Deletes the key text members of device.signet from the configuration file.
    static bool removeSignetPlaintextKeys(const std::string& configPath);
    // Offboarding: key text out of the configuration, the session file reset to
    // {"change_count": 0, "offboarded": true, "session_id": <kept>}, the credential store erased.
    static bool eraseSignetKeys(const std::string& configPath, const std::string& sessionPath,
                                const std::string& credentialDirectory);
    // eraseSignetKeys on the paths of a configuration file (host side); one line to `out` on failure.
    static bool offboardSignetLocally(const std::string& configPath, std::ostream& out);
    // Installs the role keys derived from the K0 of an ".equalkeys" document (host side); one line to
    // `out` on failure, with nothing changed.
    static bool onboardSignetEqualKeys(const ResponderConfig& config, const std::string& documentPath,
                                       std::ostream& out);
    // Exactly 2 * out.size() hexadecimal digits of either case, high nibble first.
    static bool parseHexBytes(const std::string& text, std::span<std::uint8_t> out);
};
