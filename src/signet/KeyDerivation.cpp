/*
 * Checks passphrases and derives the root key and the role keys from them. A passphrase must first
 * pass the rule check, which collects messages instead of stopping at the first broken rule; only
 * an empty list lets the slow PBKDF2 step run. The root key then yields role keys that differ
 * through the label given to HKDF. Both derivations work in a local buffer, copy it out on success
 * and wipe it in either case.
 */
#include "signet/KeyDerivation.h"

#include "signet/Crypto.h"
#include "signet/Uri.h"
#include "signet/Utf8.h"

namespace signet {
namespace {

// Both limits count code points, not bytes: ten two-byte characters are 20 bytes and just long
// enough.
constexpr std::size_t PASSPHRASE_MIN_CHARACTERS = 10;
constexpr std::size_t PASSPHRASE_MAX_CHARACTERS = 64;
constexpr std::string_view PASSPHRASE_SYMBOLS = "!@#$%^&*()-_=+[]{}|;:',.<>?/";
constexpr int SEQUENCE_RUN_LIMIT = 4;  // four sequential characters in a row are refused

enum class CharClass { None, Digit, Upper, Lower };

CharClass class_of(char c) {
    if (c >= '0' && c <= '9') return CharClass::Digit;
    if (c >= 'A' && c <= 'Z') return CharClass::Upper;
    if (c >= 'a' && c <= 'z') return CharClass::Lower;
    return CharClass::None;
}

}  // namespace

std::vector<std::string> validate_k0_passphrase(std::string_view passphrase) {
    std::vector<std::string> errors;
    std::vector<std::uint32_t> codePoints;
    codePoints.reserve(passphrase.size());
    // Malformed text skips the length and repetition rules, which need code points, while the
    // rules that look at bytes still run.
    const bool wellFormed = decode_utf8(passphrase, &codePoints);
    if (!wellFormed) {
        errors.emplace_back("Passphrase must be valid UTF-8");
    } else if (codePoints.size() < PASSPHRASE_MIN_CHARACTERS) {
        errors.emplace_back("Passphrase must be at least 10 characters");
    } else if (codePoints.size() > PASSPHRASE_MAX_CHARACTERS) {
        errors.emplace_back("Passphrase must be at most 64 characters");
    }

    bool upper = false, lower = false, digit = false, symbol = false;
    for (char c : passphrase) {
        switch (class_of(c)) {
            case CharClass::Upper: upper = true; break;
            case CharClass::Lower: lower = true; break;
            case CharClass::Digit: digit = true; break;
            case CharClass::None:
                // Bytes of non-ASCII characters and ASCII characters outside the list, such as a
                // space, are allowed but count towards none of the four groups.
                if (c != '\0' && PASSPHRASE_SYMBOLS.find(c) != std::string_view::npos) symbol = true;
                break;
        }
    }
    if (int(upper) + int(lower) + int(digit) + int(symbol) < 3) {
        errors.emplace_back("Passphrase must use at least three of uppercase, lowercase, digits, and symbols");
    }

    if (wellFormed && codePoints.size() >= 2) {
        for (std::size_t i = 2; i < codePoints.size(); ++i) {
            // "aa" passes and "aaa" is refused at i = 2. Comparing code points keeps the bytes
            // within one character from being taken for repeats.
            if (codePoints[i] == codePoints[i - 1] && codePoints[i] == codePoints[i - 2]) {
                errors.emplace_back("Passphrase must not contain more than two identical characters in a row");
                break;
            }
        }
    }

    if (passphrase.size() >= 2) {
        int ascending = 1;
        int descending = 1;
        for (std::size_t i = 1; i < passphrase.size(); ++i) {
            const char a = passphrase[i - 1];
            const char b = passphrase[i];
            // A run stays within digits, upper case or lower case, so "abCd" is broken by the
            // change of case.
            const bool sameClass = class_of(a) != CharClass::None && class_of(a) == class_of(b);
            // Each counter is the length of the run ending at b. "abcd" takes ascending through 2,
            // 3 and 4 and is refused; "abc" stops at 3 and passes. A repeated character sets both
            // counters back to 1.
            ascending = sameClass && b == a + 1 ? ascending + 1 : 1;
            descending = sameClass && b == a - 1 ? descending + 1 : 1;
            if (ascending >= SEQUENCE_RUN_LIMIT || descending >= SEQUENCE_RUN_LIMIT) {
                errors.emplace_back("Passphrase must not contain more than three sequential characters in a row");
                break;
            }
        }
    }
    return errors;
}

bool derive_k0_from_passphrase(std::string_view passphrase, Key32& k0) {
    if (!validate_k0_passphrase(passphrase).empty()) return false;
    // The result goes to a local first, so a failure of PBKDF2 leaves k0 as it was; the copy on
    // the stack is wiped on success and failure alike.
    Key32 derived{};
    const bool ok = pbkdf2_hmac_sha256(as_bytes(passphrase), as_bytes(K0_SALT_LABEL), K0_PBKDF2_ITERATIONS, derived);
    if (ok) k0 = derived;
    secure_wipe(derived);
    return ok;
}

bool derive_role_key(const Key32& k0, KeyRole role, Key32& out, const Tuid* tuid) {
    std::string info;
    switch (role) {
        case KeyRole::Sender: info = SENDER_KEY_LABEL; break;
        case KeyRole::Citizen: info = CITIZEN_KEY_LABEL; break;
        case KeyRole::ManagerGlobal: info = MANAGER_GLOBAL_KEY_LABEL; break;
        case KeyRole::ManagerLocal:
            if (!tuid) return false;
            // The TUID in the label gives each node its own key, so a local key for one node does
            // not fit another. The other roles ignore tuid.
            info = std::string(MANAGER_LOCAL_KEY_PREFIX) + tuid_to_hex(*tuid);
            break;
        // Catches values cast to KeyRole from outside the four enumerators.
        default:
            return false;
    }
    Key32 derived{};
    const bool ok = hkdf_expand_32(k0, as_bytes(info), derived);
    if (ok) out = derived;
    secure_wipe(derived);
    return ok;
}

}  // namespace signet
