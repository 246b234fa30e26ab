#pragma once
// What the Sig-Net test programs (signet-node, signet-send, signet-manager-run) share: the universe list and
// the root-key options.
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "signet/Crypto.h"
#include "signet/KeyDerivation.h"
#include "signet/Types.h"
#include "signet/Uri.h"

namespace signet_tool {

using signet::Key32;
using signet::secure_wipe;
using signet::UNIVERSE_MAX;
using signet::UNIVERSE_MIN;

// Comma-separated universes, each 1..63999; nothing when any is not.
inline std::optional<std::vector<std::uint16_t>> parseUniverses(const std::string& text) {
    std::vector<std::uint16_t> universes;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        try {
            std::size_t used = 0;
            const unsigned long value = std::stoul(part, &used, 10);
            if (used != part.size() || value < UNIVERSE_MIN || value > UNIVERSE_MAX) return std::nullopt;
            universes.push_back(static_cast<std::uint16_t>(value));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    if (universes.empty()) return std::nullopt;
    return universes;
}

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// 64 hex digits (blanks around them allowed) or 32 raw bytes.
inline std::optional<Key32> readRootKey(const std::string& path) {
    std::string text = readText(path);
    Key32 key{};
    if (text.size() == 32) {
        std::copy(text.begin(), text.end(), key.begin());
        secure_wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
        return key;
    }
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    if (first == std::string::npos || last - first + 1 != 64) return std::nullopt;
    for (std::size_t i = 0; i < 32; ++i) {
        const auto digit = [&](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int high = digit(text[first + 2 * i]), low = digit(text[first + 2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        key[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    secure_wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    return key;
}

// The root key of --k0-file or --passphrase-file (one of them given); nothing, with `error` set, when the
// file holds no key or the passphrase breaks the passphrase rules.
inline std::optional<Key32> readRootKeyOption(const std::string& k0File, const std::string& passphraseFile,
                                              std::string& error) {
    if (!k0File.empty()) {
        auto key = readRootKey(k0File);
        if (!key) error = "the root key file holds neither 64 hex digits nor 32 bytes";
        return key;
    }
    std::string passphrase = readText(passphraseFile);
    while (!passphrase.empty() && (passphrase.back() == '\n' || passphrase.back() == '\r')) passphrase.pop_back();
    Key32 key{};
    const bool derived = signet::derive_k0_from_passphrase(passphrase, key);
    secure_wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(passphrase.data()), passphrase.size()));
    if (!derived) {
        error = "the passphrase does not meet the passphrase rules";
        return std::nullopt;
    }
    return key;
}

// The same for a program: none when neither file is given; false, with the reason on standard error after
// `program`, when the file holds no key or the passphrase breaks the rules.
inline bool readRootKeyOptions(const std::string& k0File, const std::string& passphraseFile, const char* program,
                               std::optional<Key32>& key) {
    key.reset();
    if (k0File.empty() && passphraseFile.empty()) return true;
    std::string error;
    key = readRootKeyOption(k0File, passphraseFile, error);
    if (!key) std::cerr << program << ": " << error << "\n";
    return key.has_value();
}

}  // namespace signet_tool
