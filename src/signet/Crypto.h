#pragma once
// The hash and MAC primitives of the Sig-Net codec, all from OpenSSL 3 (libcrypto). Stateless for the
// caller; each thread keeps its own cached HMAC context, so every function may run on any thread.
#include <cstddef>
#include <cstdint>
#include <span>

#include "signet/Types.h"

namespace signet {

// SHA-256 (FIPS 180-4) of the data.
void sha256(Bytes data, Digest32& out);

// HMAC-SHA256 (RFC 2104) of the data; keys longer than 64 bytes are hashed first. Returns true; false
// only if libcrypto itself fails (out is then zeroed).
bool hmac_sha256(Bytes key, Bytes data, Digest32& out);
// The same over several pieces, as if they were concatenated: no copy of the message is made.
bool hmac_sha256(Bytes key, std::span<const Bytes> pieces, Digest32& out);

// HKDF-Expand (RFC 5869 section 2.3) with SHA-256 and L = 32: the single block HMAC(prk, info || 0x01).
bool hkdf_expand_32(Bytes prk, Bytes info, Digest32& out);

// PBKDF2 (RFC 8018) with HMAC-SHA256 as pseudo-random function; fills all of `out`. False for zero
// iterations, an empty output or a libcrypto failure.
bool pbkdf2_hmac_sha256(Bytes password, Bytes salt, std::uint32_t iterations, std::span<std::uint8_t> out);

// Compares in time that depends only on the length (CRYPTO_memcmp); false when the lengths differ.
bool constant_time_equal(Bytes a, Bytes b);

// Overwrites key material so that the compiler cannot drop the write (OPENSSL_cleanse).
void secure_wipe(std::span<std::uint8_t> bytes);

}  // namespace signet
