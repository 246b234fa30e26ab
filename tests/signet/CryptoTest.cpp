/*
 * Checks the hash, MAC and key derivation functions against published answers, then follows the
 * protocol's key chain from end to end. The first tests carry their vectors in the code and need
 * no data file. The fixture tests read theirs from crypto-vectors.json and go from labels to K0,
 * from K0 to the role keys, and from the sender key to a packet HMAC and a complete datagram.
 * Steps after K0 start from the K0 printed in the JSON, so a broken passphrase derivation does not
 * also fail the role key and packet tests.
 */
#include "signet/Crypto.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "SignetTestSupport.h"
#include "signet/KeyDerivation.h"
#include "signet/PacketSecurity.h"

namespace signet {
namespace {

using test::hex;
using test::to_hex;

// Uses EXPECT rather than ASSERT because ASSERT returns without a value and so cannot be used in a
// function that returns a string. After a refused call the test goes on with whatever is in `out`,
// zeros if nothing was written.
std::string hmac_hex(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& data) {
    Digest32 out{};
    EXPECT_TRUE(hmac_sha256(key, data, out));
    return to_hex(out);
}

// Copies the characters without a terminating zero, which would otherwise become part of the
// hashed message.
std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

TEST(SignetCrypto, Sha256MatchesFips180Example) {
    Digest32 out{};
    sha256(as_bytes("abc"), out);
    EXPECT_EQ(to_hex(out), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The same `out` is reused on purpose: the digest of the empty message has to replace the one
    // of "abc" completely. Empty input is valid and still gives 32 bytes.
    sha256({}, out);
    EXPECT_EQ(to_hex(out), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SignetCrypto, HmacMatchesRfc4231) {
    struct Case {
        std::vector<std::uint8_t> key, data;
        std::string expected;  // a prefix for the truncated case
    };
    // SHA-256 works on 64-byte blocks, so a key of 131 bytes takes the HMAC path that hashes the
    // key before padding it. The shorter keys in the table are padded directly.
    const std::vector<std::uint8_t> key131(131, 0xAA);
    const Case cases[] = {
        {std::vector<std::uint8_t>(20, 0x0B), text("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {text("Jefe"), text("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::vector<std::uint8_t>(20, 0xAA), std::vector<std::uint8_t>(50, 0xDD),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::vector<std::uint8_t>(50, 0xCD),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::vector<std::uint8_t>(20, 0x0C), text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {key131, text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {key131,
         text("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
              "be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    // Comparing over the length of `expected` lets one loop serve full and truncated answers: the
    // truncated one has 32 hex digits, so the first 16 of the 32 digest bytes are compared there.
    for (const Case& c : cases) EXPECT_EQ(hmac_hex(c.key, c.data).substr(0, c.expected.size()), c.expected);

    // An empty key is a key of zeros, not "the previous key".
    EXPECT_EQ(hmac_hex({}, {}), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    // The result is dropped; the call is here to put a different key through the function. If key
    // material survived between calls, the empty-key HMAC that follows would differ from the one
    // above.
    hmac_hex(std::vector<std::uint8_t>(20, 0x0B), text("x"));
    EXPECT_EQ(hmac_hex({}, {}), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(SignetCrypto, HmacOverPiecesEqualsHmacOverTheirConcatenation) {
    const auto key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const auto whole = text("/sig-net/v1/local/poll and then some payload bytes");
    Digest32 expected{}, pieces{};
    ASSERT_TRUE(hmac_sha256(key, whole, expected));
    // Cuts the 50-byte message into 10, 0 and 40 bytes. The empty piece in the middle must add
    // nothing and must not end the walk over the pieces.
    const Bytes parts[] = {Bytes(whole.data(), 10), Bytes{}, Bytes(whole.data() + 10, whole.size() - 10)};
    ASSERT_TRUE(hmac_sha256(key, parts, pieces));
    EXPECT_EQ(expected, pieces);
}

// With 32 bytes of output, HKDF-Expand is a single block: HMAC(PRK, info followed by the byte
// 0x01). That is why a longer published answer can be compared by its first 32 bytes.
TEST(SignetCrypto, HkdfExpandMatchesFirstBlockOfRfc5869) {
    Digest32 out{};
    // Test case 1: PRK and info as given, first 32 bytes of the 42-byte OKM.
    ASSERT_TRUE(hkdf_expand_32(hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"),
                               hex("f0f1f2f3f4f5f6f7f8f9"), out));
    EXPECT_EQ(to_hex(out), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
    // Test case 3: empty info.
    ASSERT_TRUE(hkdf_expand_32(hex("19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04"), {}, out));
    EXPECT_EQ(to_hex(out), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
}

TEST(SignetCrypto, Pbkdf2MatchesRfc7914) {
    // 64 bytes are two SHA-256 blocks, so the second half is right only if PBKDF2 raises its block
    // counter from 1 to 2. A 32-byte output would not show that.
    std::vector<std::uint8_t> out(64);
    ASSERT_TRUE(pbkdf2_hmac_sha256(as_bytes("passwd"), as_bytes("salt"), 1, out));
    EXPECT_EQ(to_hex(out),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    // The high iteration count checks that the rounds are really chained, which a count of 1
    // cannot show; it also makes this the slow part of the test.
    ASSERT_TRUE(pbkdf2_hmac_sha256(as_bytes("Password"), as_bytes("NaCl"), 80000, out));
    EXPECT_EQ(to_hex(out),
              "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
    // Zero iterations and an empty output are refused with false, so a caller has to check the
    // result before using the key.
    EXPECT_FALSE(pbkdf2_hmac_sha256(as_bytes("passwd"), as_bytes("salt"), 0, out));
    EXPECT_FALSE(pbkdf2_hmac_sha256(as_bytes("passwd"), as_bytes("salt"), 1, {}));
}

TEST(SignetCrypto, ConstantTimeEqualAndWipe) {
    const auto a = hex("0011223344");
    auto b = a;
    EXPECT_TRUE(constant_time_equal(a, b));
    // Flips one bit in the last byte (0x44 becomes 0x45), which a comparison that stops early
    // would miss.
    b[4] ^= 1;
    EXPECT_FALSE(constant_time_equal(a, b));
    // The four bytes agree with the start of `a`, so the length alone has to make the two unequal.
    EXPECT_FALSE(constant_time_equal(a, Bytes(a.data(), 4)));
    EXPECT_TRUE(constant_time_equal({}, {}));
    // Wiping clears the bytes in place and keeps the size: five zeros remain, not an empty vector.
    secure_wipe(b);
    EXPECT_EQ(b, std::vector<std::uint8_t>(5, 0));
}

// The published test vectors of the Sig-Net protocol: K0 from a passphrase, the four role keys and the HMAC
// of a level packet.
class SignetPublicVectors : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the file is read and parsed again every
    // time and no test sees changes made by another.
    void SetUp() override {
        doc = nlohmann::json::parse(test::read_file(test::testdata_path("crypto-vectors.json")));
        // Indexes the vectors by id so that tests do not depend on their order in the file. A
        // repeated id would keep the last entry.
        for (const auto& v : doc.at("vectors")) vectors[v.at("id").get<std::string>()] = v;
    }
    // at() throws on an unknown id, so a misspelt id fails the test, whereas operator[] would
    // quietly add an empty entry.
    const nlohmann::json& vector(const std::string& id) { return vectors.at(id); }
    // Takes K0 from the expected value in the file instead of deriving it, which keeps the role
    // key tests independent of PBKDF2 and its cost.
    Key32 k0() { return test::hex_array<32>(vector("k0_from_passphrase").at("expected").at("k0_hex").get<std::string>()); }

    // Kept whole beside the map because the labels, the algorithm parameters and the derived
    // examples lie outside the "vectors" array.
    nlohmann::json doc;
    std::map<std::string, nlohmann::json> vectors;
};

TEST_F(SignetPublicVectors, LabelsAreThoseOfThePublicProtocol) {
    const auto& labels = doc.at("labels");
    EXPECT_EQ(K0_SALT_LABEL, labels.at("k0_salt").at("ascii").get<std::string>());
    EXPECT_EQ(SENDER_KEY_LABEL, labels.at("sender").at("ascii").get<std::string>());
    EXPECT_EQ(CITIZEN_KEY_LABEL, labels.at("citizen").at("ascii").get<std::string>());
    EXPECT_EQ(MANAGER_GLOBAL_KEY_LABEL, labels.at("manager_global").at("ascii").get<std::string>());
    EXPECT_EQ(MANAGER_LOCAL_KEY_PREFIX, labels.at("manager_local_prefix").at("ascii").get<std::string>());
    // The literal sizes are a second check that does not come from the JSON: a label changed in
    // length in both places still fails here, as would a counted terminating zero.
    EXPECT_EQ(K0_SALT_LABEL.size(), 18u);
    EXPECT_EQ(SENDER_KEY_LABEL.size(), 17u);
    EXPECT_EQ(CITIZEN_KEY_LABEL.size(), 18u);
    EXPECT_EQ(MANAGER_GLOBAL_KEY_LABEL.size(), 18u);
    EXPECT_EQ(MANAGER_LOCAL_KEY_PREFIX.size(), 19u);
    EXPECT_EQ(K0_PBKDF2_ITERATIONS, doc.at("algorithms").at("k0_from_passphrase").at("iterations").get<std::uint32_t>());
}

TEST_F(SignetPublicVectors, K0FromPassphrase) {
    const auto& v = vector("k0_from_passphrase");
    const std::string passphrase = v.at("inputs").at("passphrase_ascii");
    EXPECT_TRUE(validate_k0_passphrase(passphrase).empty());
    Key32 out{};
    ASSERT_TRUE(derive_k0_from_passphrase(passphrase, out));
    EXPECT_EQ(to_hex(out), v.at("expected").at("k0_hex").get<std::string>());
}

TEST_F(SignetPublicVectors, RoleKeys) {
    const struct {
        const char* id;
        KeyRole role;
    } cases[] = {{"role_key_sender", KeyRole::Sender},
                 {"role_key_citizen", KeyRole::Citizen},
                 {"role_key_manager_global", KeyRole::ManagerGlobal},
                 {"role_key_manager_local", KeyRole::ManagerLocal}};
    for (const auto& c : cases) {
        const auto& v = vector(c.id);
        // The TUID stays all zeros for vectors without "tuid_hex". It is passed for all four
        // roles, so the three expected keys without a TUID input also show that passing one does
        // no harm.
        Tuid tuid{};
        if (v.at("inputs").contains("tuid_hex")) tuid = test::hex_array<6>(v.at("inputs").at("tuid_hex").get<std::string>());
        Key32 out{};
        ASSERT_TRUE(derive_role_key(k0(), c.role, out, &tuid)) << c.id;
        EXPECT_EQ(to_hex(out), v.at("expected").at("key_hex").get<std::string>()) << c.id;
    }
}

TEST_F(SignetPublicVectors, PacketHmacOfLevelPacket) {
    const auto& in = vector("packet_hmac_level").at("inputs");
    const auto& expected = vector("packet_hmac_level").at("expected");
    SecurityOptions security;
    security.mode = static_cast<SecurityMode>(hex(in.at("security_mode_hex").get<std::string>())[0]);
    security.senderId = test::hex_array<8>(in.at("sender_id_hex").get<std::string>());
    security.manufacturerCode = 0;
    security.sessionId = 5;
    security.sequence = 0xA2;
    // The session and sequence are set as numbers above, while the file holds them as four
    // big-endian bytes. These two checks tie them together: 5 must read 00000005 and 0xA2 must
    // read 000000a2, or the HMAC below would fail for a reason hard to see.
    ASSERT_EQ(to_hex(std::vector<std::uint8_t>{0, 0, 0, 5}), in.at("session_id_hex").get<std::string>());
    ASSERT_EQ(to_hex(std::vector<std::uint8_t>{0, 0, 0, 0xA2}), in.at("sequence_hex").get<std::string>());
    const auto payload = hex(in.at("payload_hex").get<std::string>());
    const auto key = hex(in.at("key_hex").get<std::string>());
    const std::string uri = in.at("uri");

    // The documented HMAC input is exactly what the packet HMAC covers.
    Digest32 overInput{};
    ASSERT_TRUE(hmac_sha256(key, hex(expected.at("hmac_input_hex").get<std::string>()), overInput));
    Digest32 out{};
    ASSERT_TRUE(compute_packet_hmac(uri, security, payload, key, out));
    EXPECT_EQ(to_hex(out), expected.at("hmac_hex").get<std::string>());
    EXPECT_EQ(out, overInput);

    // The sender key derived from the vector K0 signs the same packet identically.
    Key32 sender{};
    ASSERT_TRUE(derive_role_key(k0(), KeyRole::Sender, sender));
    EXPECT_EQ(to_hex(sender), in.at("key_hex").get<std::string>());
}

TEST_F(SignetPublicVectors, DerivedDatagramVerifiesWithTheSenderKey) {
    const auto& example = doc.at("derived_examples").at(0);
    const auto datagram = hex(example.at("datagram_hex").get<std::string>());
    ASSERT_EQ(datagram.size(), example.at("datagram_length").get<std::size_t>());
    const auto packet = parse_packet(datagram);
    ASSERT_TRUE(packet);
    Key32 sender{};
    ASSERT_TRUE(derive_role_key(k0(), KeyRole::Sender, sender));
    EXPECT_TRUE(verify_packet_hmac(*packet, sender));
    // The citizen key comes from the same K0 but must not verify a packet signed by the sender.
    // Without this, a verification that accepts everything would pass.
    Key32 citizen{};
    ASSERT_TRUE(derive_role_key(k0(), KeyRole::Citizen, citizen));
    EXPECT_FALSE(verify_packet_hmac(*packet, citizen));
}

}  // namespace
}  // namespace signet
