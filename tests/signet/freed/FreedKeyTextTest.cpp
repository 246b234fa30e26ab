// No passphrase or K0 text is left in a block the settings normalisation frees. This program replaces
// operator new and delete: while a case runs, every block freed on its thread is searched for the texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "signet/CredentialTestSupport.h"
#include "signet/SettingsSupport.h"

namespace {

// The header in front of each block holds its size; 16 keeps the block aligned as malloc's.
constexpr std::size_t kHeader = 16;

// Fixed arrays rather than strings and vectors, because this is read inside operator delete:
// nothing here may allocate or free.
struct Watch {
    bool armed = false;
    std::array<std::array<char, 128>, 4> texts{};
    std::array<std::size_t, 4> sizes{};
    std::size_t count = 0;
    std::array<int, 4> hits{};
};
// One per thread, so a block freed by another thread is neither searched nor counted.
thread_local Watch watch;

// Adds at most one hit per text and block, so hits counts blocks and not occurrences. It runs
// within a deallocation and therefore uses nothing but memcmp.
void searchFreedBlock(const unsigned char* data, std::size_t size) noexcept {
    for (std::size_t i = 0; i < watch.count; ++i) {
        const std::size_t length = watch.sizes[i];
        // An empty text would match in any block, and a text longer than the block cannot be in
        // it.
        if (length == 0 || length > size) continue;
        for (std::size_t at = 0; at + length <= size; ++at) {
            if (std::memcmp(data + at, watch.texts[i].data(), length) == 0) {
                ++watch.hits[i];
                break;
            }
        }
    }
}

}  // namespace

void* operator new(std::size_t size) {
    auto* base = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (base == nullptr) throw std::bad_alloc();
    // The size has to travel with the block, since the plain form of delete is not told it. A
    // request for 100 bytes takes 116 from malloc, and the caller gets the address 16 bytes in.
    std::memcpy(base, &size, sizeof size);
    return base + kHeader;
}

namespace {

void release(void* block) noexcept {
    // Deleting a null pointer is allowed and has no header to step back to.
    if (block == nullptr) return;
    auto* base = static_cast<unsigned char*>(block) - kHeader;
    // The search has to come before std::free, after which the bytes may no longer be read.
    if (watch.armed) {
        std::size_t size = 0;
        std::memcpy(&size, base, sizeof size);
        searchFreedBlock(static_cast<unsigned char*>(block), size);
    }
    std::free(base);
}

}  // namespace

void operator delete(void* block) noexcept { release(block); }

// Both forms are replaced because the compiler may call either one, and both must step back over
// the header before freeing.
void operator delete(void* block, std::size_t) noexcept { release(block); }

namespace {

using nlohmann::json;

json settingsWith(const json& signet) { return json{{"server", {{"protocols", {{"signet", signet}}}}}}; }

std::string upper(std::string text) {
    // The parameter is unsigned char because toupper is undefined for negative values other than
    // EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return text;
}

struct FreedCase {
    const char* name;
    json signet;
    bool startup;
    std::vector<std::string> texts;  // none may be found in a freed block
    std::string kept;                // the K0 the key set holds afterwards
};

}  // namespace

TEST(SignetFreedKeyText, NormalisationWipesEveryKeyTextItFrees) {
    const std::string passphrase = signet::test::kVectorPassphrase;
    const std::string derived = upper(signet::test::kVectorK0Hex);
    const std::string stored = std::string(64, 'A');
    const json storedSet = json::array({{{"id", "default"}, {"name", "Default"}, {"k0Hex", stored}}});
    // A passphrase or K0 given beside a stored set replaces that set's K0, so the old one must be
    // wiped as well; a start without either keeps the stored K0.
    const std::vector<FreedCase> cases = {
        {"a patch's passphrase", {{"k0Passphrase", passphrase}}, false, {passphrase}, derived},
        {"a passphrase for a stored set", {{"k0Passphrase", passphrase}, {"keySets", storedSet}}, false,
         {passphrase, derived, stored}, derived},
        {"a K0 for a stored set", {{"k0Hex", derived}, {"keySets", storedSet}}, false, {derived, stored}, derived},
        {"a start", {{"securityMode", "secure"}, {"keySets", storedSet}}, true, {stored}, stored},
        {"a start with a passphrase", {{"k0Passphrase", passphrase}, {"keySets", storedSet}}, true,
         {passphrase, derived, stored}, derived},
    };
    for (const FreedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Built before the watch is armed, since the temporaries made here hold the same texts and
        // are freed unwiped.
        json settings = settingsWith(c.signet);
        ASSERT_LE(c.texts.size(), watch.texts.size());
        watch = Watch{};
        for (const std::string& text : c.texts) {
            // The fixed buffers take texts of up to 127 bytes.
            ASSERT_LT(text.size(), watch.texts[0].size());
            std::memcpy(watch.texts[watch.count].data(), text.data(), text.size());
            watch.sizes[watch.count++] = text.size();
        }
        watch.armed = true;
        if (c.startup) {
            ks::settings::normalizeSignetSettingsAtStartup(settings);
        } else {
            ks::settings::normalizeSignetDiscoverySettings(settings);
        }
        // Disarmed before the checks and before settings is destroyed, because settings still
        // rightly holds the kept K0.
        watch.armed = false;
        for (std::size_t i = 0; i < c.texts.size(); ++i)
            EXPECT_EQ(watch.hits[i], 0) << "freed blocks holding " << c.texts[i];
        // The key text is kept where it belongs.
        EXPECT_EQ(settings["server"]["protocols"]["signet"]["keySets"][0]["k0Hex"], c.kept);
    }
}
