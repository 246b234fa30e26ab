#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

// The installation identity behind persistent RDM UIDs: 32 random bytes kept in the state directory as
// {"seed": <64 lower-case hex digits>, "version": 1}, permission 0600. Created once (exclusively, synced,
// then hard-linked into place so that exactly one of several concurrent creators wins), never rewritten.

using InstallationSeed = std::array<uint8_t, 32>;

// Reads the identity file; on failure one line to `errors` and nothing.
std::optional<InstallationSeed> readInstallationSeed(const std::string& path, std::ostream& errors);

namespace responder::detail {
// Test seam, empty by default: called after the temporary identity file is written and synced and before
// it is linked into place.
extern std::function<void()> identityBeforeLinkHook;
}  // namespace responder::detail
