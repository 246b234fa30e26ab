#include "mvr/Digest.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace ks::mvr {

std::string digest(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  // One-shot EVP digest: fails only when the library cannot allocate its context.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr) != 1)
    throw std::bad_alloc();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[out[i] >> 4]);
    text.push_back(kHex[out[i] & 0x0F]);
  }
  return text;
}

}  // namespace ks::mvr
