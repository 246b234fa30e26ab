/*
 * Pins the digest to lowercase hexadecimal SHA-256 and checks which protocol ids map to a
 * universe.
 */
#include "mvr/Digest.h"
#include "mvr/Universe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

TEST(MvrDigest, KnownVectors) {
  // FIPS 180-2 test vectors and one binary input with NUL bytes.
  EXPECT_EQ(ks::mvr::digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ks::mvr::digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length is needed: built from the literal alone, the string would end at its first
  // NUL and be empty.
  const std::string binary("\x00\xff\x00", 3);
  const std::string hex = ks::mvr::digest(binary);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(hex, ks::mvr::digest(std::string("\x00\xff", 2)));
}

TEST(MvrUniverse, ProtocolTable) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* protocol;
    std::int32_t id;
    std::int32_t expected;
  };
  // ARTNET counts from zero, so a universe is id + 1, up to 32768; SACN ids pass unchanged. Zero
  // means no universe, and protocol names must match exactly, including case and blanks.
  const Case cases[] = {
      {"ARTNET", 0, 1},     {"ARTNET", 32767, 32768}, {"ARTNET", -1, 0}, {"ARTNET", kMax, 0},
      {"SACN", 0, 0},       {"SACN", 1, 1},           {"SACN", 63999, 63999}, {"SACN", -5, 0},
      {"SACN", kMax, kMax}, {"artnet", 1, 0},         {"sACN", 1, 0},    {"", 1, 0},
      {"SIGNET", 3, 0},     {"ARTNET ", 1, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ks::mvr::mvrUniverseFor(c.protocol, c.id), c.expected) << c.protocol << " " << c.id;
}

}  // namespace
