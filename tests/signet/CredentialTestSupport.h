#pragma once
// Helpers of the Sig-Net settings and credential tests (also used by the api and server tests): a private
// temporary directory, an in-memory credential store that fails or collides on demand, and the public
// K0 test vector.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "signet/SignetCredentialStore.h"
#include "support/FilesAndWaits.h"

namespace signet::test {

// The passphrase of the public K0 vector, and the K0 and role keys derived from it (crypto-vectors.json).
inline constexpr const char* kVectorPassphrase = "SigNetT3stVector1!";
inline constexpr const char* kVectorK0Hex = "06577c606a72282988c7919752b72a52380b57ff49118091dea5815dc148d3e3";
inline constexpr const char* kVectorManagerGlobalHex = "c00b7fefaaff7ba30821019bc99526c6be58ad0fba3ea3f27f378db344043457";
inline constexpr const char* kVectorCitizenHex = "eac261f8782065387816c0c9ea72aa8083565eb871a3392363a5b31611a26f81";
inline constexpr const char* kVectorSenderHex = "23ffd543990f2253c884af7fc6c47255aa1606a4f2f30e082381bb17c9a6c242";

// A directory of its own (0700) under the temporary directory, removed with everything in it.
class CredentialTempDir : public korvtest::PrivateTempDir {
public:
    CredentialTempDir() : PrivateTempDir("korv-signet-cred") {}
};

// A credential store in memory. `storeAnswers` are given (in order) to the next store calls instead of
// storing; references in `failingErase` fail to erase; `loadSize` (when set) is the size every load gives.
class ScriptedCredentialStore final : public ks::signet_credentials::ISignetCredentialStore {
public:
    using Code = ks::signet_credentials::CredentialStatusCode;

    ks::signet_credentials::CredentialStatus store(const std::string& reference,
                                                   std::span<const std::uint8_t> secret) override {
        storeCalls.push_back(reference);
        if (!storeAnswers.empty()) {
            auto answer = storeAnswers.front();
            storeAnswers.pop_front();
            if (answer.code != Code::Ok) return answer;
        }
        if (contents.contains(reference)) return {Code::AlreadyExists, {}};
        contents[reference] = std::vector<std::uint8_t>(secret.begin(), secret.end());
        return {Code::Ok, {}};
    }
    ks::signet_credentials::LoadResult load(const std::string& reference) const override {
        ++loads;
        const auto it = contents.find(reference);
        if (it == contents.end()) return {Code::NotFound, {}};
        ks::signet_credentials::LoadResult result{Code::Ok, {}};
        result.bytes = it->second;
        if (loadSize) result.bytes.resize(*loadSize);
        return result;
    }
    ks::signet_credentials::CredentialStatus replace(const std::string& reference,
                                                     std::span<const std::uint8_t> secret) override {
        if (!contents.contains(reference)) return {Code::NotFound, {}};
        contents[reference] = std::vector<std::uint8_t>(secret.begin(), secret.end());
        return {Code::Ok, {}};
    }
    ks::signet_credentials::CredentialStatus erase(const std::string& reference) override {
        eraseCalls.push_back(reference);
        if (failingErase.contains(reference)) return {Code::Failed, "Sig-Net credential could not be erased"};
        return contents.erase(reference) ? ks::signet_credentials::CredentialStatus{Code::Ok, {}}
                                         : ks::signet_credentials::CredentialStatus{Code::NotFound, {}};
    }

    std::map<std::string, std::vector<std::uint8_t>> contents;
    std::deque<ks::signet_credentials::CredentialStatus> storeAnswers;
    std::set<std::string> failingErase;
    std::optional<std::size_t> loadSize;
    std::vector<std::string> storeCalls;
    std::vector<std::string> eraseCalls;
    mutable int loads = 0;
};

}  // namespace signet::test
