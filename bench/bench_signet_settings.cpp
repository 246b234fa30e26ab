// Sig-Net settings figures: the discovery configuration with 4 key sets whose K0s are loaded from the
// encrypted file store (each load reads the master key and the envelope and decrypts; each set derives two
// role keys), the client view of the same settings, and the normalisation of a stored document. Targets:
// the configuration and the view each within 1 ms. The store lies in a fresh directory under /tmp.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "signet/SettingsSupport.h"
#include "signet/SignetCredentialStore.h"
#include "signet/SignetDiscoveryConfig.h"

namespace {

using nlohmann::json;

constexpr int kKeySets = 4;

// A store holding kKeySets K0s and the settings that name them; removed at the end.
class SettingsFixture {
public:
    SettingsFixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "korv-bench-signet-XXXXXX").string();
        directory_ = ::mkdtemp(pattern.data());
        store_ = std::make_unique<ks::signet_credentials::EncryptedFileSignetCredentialStore>(directory_ / "signet-credentials");
        json keySets = json::array();
        for (int i = 0; i < kKeySets; ++i) {
            const std::string reference = *ks::signet_credentials::generateCredentialReference();
            std::vector<std::uint8_t> k0(32, static_cast<std::uint8_t>(i + 1));
            store_->store(reference, k0);
            keySets.push_back({{"id", "set-" + std::to_string(i)},
                               {"name", "Set " + std::to_string(i)},
                               {"credentialReference", reference},
                               {"k0SetAt", "2024-01-01T00:00:00Z"}});
        }
        settings_ = {{"server",
                      {{"protocols",
                        {{"signet",
                          {{"mode", "active"},
                           {"managerTuidHex", "7FF7800000AB"},
                           {"manufacturerCode", 0x7FF7},
                           {"productVariantId", 1},
                           {"securityMode", "secure"},
                           {"managerSessionId", 12u},
                           {"scopes", {"local", "stage"}},
                           {"scope", "local"},
                           {"keySets", keySets}}}}}}}};
    }
    ~SettingsFixture() {
        std::error_code ec;
        std::filesystem::remove_all(directory_, ec);
    }
    const json& settings() const { return settings_; }
    const ks::signet_credentials::ISignetCredentialStore* store() const { return store_.get(); }

private:
    std::filesystem::path directory_;
    std::unique_ptr<ks::signet_credentials::EncryptedFileSignetCredentialStore> store_;
    json settings_;
};

void BM_ExtractSignetDiscoveryConfigFourKeySets(benchmark::State& state) {
    SettingsFixture fixture;
    for (auto _ : state) {
        auto config = ks::settings::extractSignetDiscoveryConfig(fixture.settings(), fixture.store());
        if (!config || config->keySets.size() != kKeySets) state.SkipWithError("a key set did not load");
        benchmark::DoNotOptimize(config);
    }
}
BENCHMARK(BM_ExtractSignetDiscoveryConfigFourKeySets)->Unit(benchmark::kMicrosecond);

void BM_BuildSignetMetadataFourKeySets(benchmark::State& state) {
    SettingsFixture fixture;
    for (auto _ : state) {
        json metadata = ks::settings::buildSignetMetadata(fixture.settings(), fixture.store());
        if (!metadata["hasK0"].get<bool>()) state.SkipWithError("the first key set did not load");
        benchmark::DoNotOptimize(metadata);
    }
}
BENCHMARK(BM_BuildSignetMetadataFourKeySets)->Unit(benchmark::kMicrosecond);

void BM_NormalizeStoredSignetSettings(benchmark::State& state) {
    SettingsFixture fixture;
    for (auto _ : state) {
        json copy = fixture.settings();
        benchmark::DoNotOptimize(ks::settings::normalizeSignetDiscoverySettings(copy));
    }
}
BENCHMARK(BM_NormalizeStoredSignetSettings)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
