#pragma once
// AES-256-GCM with a 96-bit nonce and a 128-bit tag (OpenSSL 3), for the encrypted key files of the server
// and of the simulated device. Stateless; any thread. Nothing is logged.
#include <cstddef>
#include <cstdint>
#include <span>

namespace signet {

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// Encrypts `plaintext` into `ciphertext` (same size) and writes the tag; `aad` is authenticated, not
// encrypted. False on any cipher failure, with `ciphertext` and `tag` zeroed.
bool aes256GcmSeal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, kGcmNonceSize> nonce,
                   std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                   std::span<std::uint8_t> ciphertext, std::span<std::uint8_t, kGcmTagSize> tag);

// Decrypts and verifies; false when the key, nonce, data or tag do not match (or on a cipher failure),
// with `plaintext` (same size as `ciphertext`) wiped.
bool aes256GcmOpen(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, kGcmNonceSize> nonce,
                   std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext,
                   std::span<const std::uint8_t, kGcmTagSize> tag, std::span<std::uint8_t> plaintext);

}  // namespace signet
