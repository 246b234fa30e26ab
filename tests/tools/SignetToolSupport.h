#pragma once
// What the Sig-Net test programs share: the root key (K0) from a key file or a passphrase file.
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "signet/Crypto.h"
#include "signet/KeyDerivation.h"
#include "signet/Types.h"

namespace signet_tool {

inline std::string readFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void wipeText(std::string& text) {
    signet::secure_wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
}

// 64 hex digits (surrounding white space ignored) or 32 raw bytes.
inline std::optional<signet::Key32> readRootKey(const std::string& path) {
    std::string text = readFileText(path);
    signet::Key32 key{};
    if (text.size() == 32) {
        std::copy(text.begin(), text.end(), key.begin());
        wipeText(text);
        return key;
    }
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    if (first == std::string::npos || last - first + 1 != 64) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < 32; ++i) {
        const int high = digit(text[first + 2 * i]), low = digit(text[first + 2 * i + 1]);
        if (high < 0 || low < 0) {
            wipeText(text);
            return std::nullopt;
        }
        key[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    wipeText(text);
    return key;
}

// The root key of the first line of a passphrase file; nothing when the passphrase breaks the rules.
inline std::optional<signet::Key32> readPassphraseRootKey(const std::string& path) {
    std::string passphrase = readFileText(path);
    while (!passphrase.empty() && (passphrase.back() == '\n' || passphrase.back() == '\r')) passphrase.pop_back();
    signet::Key32 key{};
    const bool derived = signet::derive_k0_from_passphrase(passphrase, key);
    wipeText(passphrase);
    if (!derived) return std::nullopt;
    return key;
}

// The root key of --k0-file or --passphrase-file (none when neither is given). False, with the reason on
// standard error after `program`, when the file holds no key or the passphrase breaks the rules.
inline bool readRootKeyOptions(const std::string& k0File, const std::string& passphraseFile, const char* program,
                               std::optional<signet::Key32>& key) {
    if (!k0File.empty()) {
        key = readRootKey(k0File);
        if (!key) std::cerr << program << ": the root key file holds neither 64 hex digits nor 32 bytes\n";
        return key.has_value();
    }
    if (!passphraseFile.empty()) {
        key = readPassphraseRootKey(passphraseFile);
        if (!key) std::cerr << program << ": the passphrase does not meet the passphrase rules\n";
        return key.has_value();
    }
    return true;
}

}  // namespace signet_tool
