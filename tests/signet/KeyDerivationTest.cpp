/*
 * Checks the passphrase rules and the derivation of the root key and the role keys from it.
 * Validation returns a list of messages, one per broken rule, and the tests compare that whole
 * list, so wording, order and count are all fixed here. The derivation functions report refusal by
 * returning false, and the tests make sure that a refusal leaves the caller's output key as it
 * was.
 */
#include "signet/KeyDerivation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SignetTestSupport.h"

namespace signet {
namespace {

const std::string TOO_SHORT = "Passphrase must be at least 10 characters";
const std::string TOO_LONG = "Passphrase must be at most 64 characters";
const std::string NOT_UTF8 = "Passphrase must be valid UTF-8";
const std::string CLASSES = "Passphrase must use at least three of uppercase, lowercase, digits, and symbols";
const std::string REPEATED = "Passphrase must not contain more than two identical characters in a row";
const std::string SEQUENTIAL = "Passphrase must not contain more than three sequential characters in a row";

TEST(SignetKeyDerivation, PassphraseRules) {
    using namespace std::string_literals;
    // Six times ten characters plus five gives 65, one over the limit. Its first 64 characters
    // must pass, which fixes the upper bound from both sides.
    std::string sixtyFive;
    for (int i = 0; i < 6; ++i) sixtyFive += "Tr0ub4dor!";
    sixtyFive += "Xy7#q";
    ASSERT_EQ(sixtyFive.size(), 65u);
    const struct {
        std::string passphrase;
        std::vector<std::string> expected;
    } cases[] = {
        {"", {TOO_SHORT, CLASSES}},
        {"Tr0ub4dor!", {}},
        {"Tr0ub4do!", {TOO_SHORT}},
        {sixtyFive, {TOO_LONG}},
        {sixtyFive.substr(0, 64), {}},
        {"éèêëàâäôöü", {CLASSES}},  // ten two-byte characters: long enough, no class
        {"Tr0ub\0\0\0dor!"s, {NOT_UTF8}},  // no length rule, no repetition rule
        {"Tr0ub4dor!\xC0\x80", {NOT_UTF8}},  // overlong form
        {"Tr0ub4dor!\xED\xA0\x80", {NOT_UTF8}},  // surrogate
        {"Tr0ub4dor!\xF4\x90\x80\x80", {NOT_UTF8}},  // above U+10FFFF
        {"Tr0ub4dor!\xE2\x82", {NOT_UTF8}},  // cut off
        {"\xFF\xFE", {NOT_UTF8, CLASSES}},
        {"Qz!p1234mw", {SEQUENTIAL}},
        {"Q7!zabcdmw", {SEQUENTIAL}},
        {"Q7!zDCBAmw", {SEQUENTIAL}},
        {"Qz!p4321mw", {SEQUENTIAL}},
        {"Qz!p123mwk", {}},
        {"Q7!zaBcDmw", {}},  // a change of case breaks a run
        {"1234!Qabcd", {SEQUENTIAL}},  // two runs, one message
        {"Qz!p890mwk", {}},  // no wrap from 9 to 0
        {"Tr0ub4dor!aaa", {REPEATED}},
        {"Tr0ub4dor!aa", {}},
        {"Tr0ub4dor!ééé", {REPEATED}},  // compared as code points
        {"aaaa", {TOO_SHORT, CLASSES, REPEATED}},
        {"abcdefghij", {CLASSES, SEQUENTIAL}},
    };
    // Compares complete lists: a length message comes before the class message, and repetition or
    // sequence messages come last.
    for (const auto& c : cases) EXPECT_EQ(validate_k0_passphrase(c.passphrase), c.expected) << c.passphrase;
}

TEST(SignetKeyDerivation, RefusedPassphraseLeavesK0Untouched) {
    Key32 k0;
    // A recognisable fill, so that even a partial write or a clearing of the buffer would be
    // noticed.
    k0.fill(0x5A);
    const Key32 before = k0;
    EXPECT_FALSE(derive_k0_from_passphrase("short", k0));
    EXPECT_EQ(k0, before);
}

TEST(SignetKeyDerivation, RoleKeyRefusals) {
    const Key32 k0{};
    Key32 out;
    out.fill(7);
    const Key32 before = out;
    // The local manager key needs a TUID, so a null one is refused. The role value 4 on the next
    // line is refused as well.
    EXPECT_FALSE(derive_role_key(k0, KeyRole::ManagerLocal, out, nullptr));
    EXPECT_FALSE(derive_role_key(k0, static_cast<KeyRole>(4), out, nullptr));
    EXPECT_EQ(out, before);
}

TEST(SignetKeyDerivation, ManagerLocalKeyDependsOnTheTuid) {
    const Key32 k0 = test::hex_array<32>("06577c606a72282988c7919752b72a52380b57ff49118091dea5815dc148d3e3");
    // The two TUIDs differ in their last byte only, so the keys differ only if the whole TUID goes
    // into the derivation.
    const Tuid a = test::hex_array<6>("123456789abc");
    const Tuid b = test::hex_array<6>("123456789abd");
    Key32 keyA{}, keyB{}, global{};
    ASSERT_TRUE(derive_role_key(k0, KeyRole::ManagerLocal, keyA, &a));
    ASSERT_TRUE(derive_role_key(k0, KeyRole::ManagerLocal, keyB, &b));
    ASSERT_TRUE(derive_role_key(k0, KeyRole::ManagerGlobal, global, &a));  // the TUID is ignored here
    EXPECT_NE(keyA, keyB);
    EXPECT_EQ(test::to_hex(global), "c00b7fefaaff7ba30821019bc99526c6be58ad0fba3ea3f27f378db344043457");
}

}  // namespace
}  // namespace signet
