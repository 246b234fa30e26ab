/*
 * Fixes what counts as a webhook address and which numeric IP addresses may be contacted. The
 * parser splits an address into its parts or throws std::invalid_argument; a table gives exact
 * parts and messages, and random addresses are then compared with a regular expression. The policy
 * test takes bare IP text, which is also the form in which the parser returns an IPv6 host,
 * without its brackets.
 */
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alerts/WebhookAddress.h"

namespace {

using ks::alerts::parseWebhookUrl;
using ks::alerts::webhookAddressAllowed;

// Refusal rows give only the address and the message; the initializers fill the other fields,
// which are not compared for them.
struct UrlCase {
    std::string address;
    const char* error;  // nullptr: parses
    std::string origin = {};
    std::string host = {};
    std::string path = {};
    int port = 0;
    bool https = false;
};

TEST(WebhookAddressParse, TableOfAddresses) {
    const std::string longPath = "https://h/" + std::string(4096 - 10, 'p');
    // The origin keeps the port as written while the number is parsed, so "h:00443" stays in the
    // origin and port is 443. A missing path becomes "/", and a query straight after the host gets
    // one in front: "?token=1" becomes "/?token=1". A port of up to five digits outside 1 to 65535
    // has its own message, but six digits already break the form of the address. The last row
    // passes length 11 so that the zero byte after the slash stays in the string.
    const std::vector<UrlCase> cases = {
        {"https://hooks.example.com/services/T0/B0?x=1", nullptr, "https://hooks.example.com", "hooks.example.com", "/services/T0/B0?x=1", 443, true},
        {"http://10.0.0.5", nullptr, "http://10.0.0.5", "10.0.0.5", "/", 80, false},
        {"http://10.0.0.5:8080", nullptr, "http://10.0.0.5:8080", "10.0.0.5", "/", 8080, false},
        {"https://h:65535/", nullptr, "https://h:65535", "h", "/", 65535, true},
        {"https://h:00443/a", nullptr, "https://h:00443", "h", "/a", 443, true},
        {"https://h?token=1", nullptr, "https://h", "h", "/?token=1", 443, true},
        {"https://h:9?q", nullptr, "https://h:9", "h", "/?q", 9, true},
        {"https://[fd12:3456::1]:8443/hook", nullptr, "https://[fd12:3456::1]:8443", "fd12:3456::1", "/hook", 8443, true},
        {"http://[::1]", nullptr, "http://[::1]", "::1", "/", 80, false},
        {"https://a-b.c.-/x/../y%20z", nullptr, "https://a-b.c.-", "a-b.c.-", "/x/../y%20z", 443, true},
        {longPath, nullptr, "https://h", "h", longPath.substr(9), 443, true},
        {longPath + "p", "Invalid webhook address"},
        {"https://h:65536/", "Invalid webhook port"},
        {"https://h:99999", "Invalid webhook port"},
        {"https://h:0", "Invalid webhook port"},
        {"https://h:100000", "Invalid webhook address"},
        {"https://h:", "Invalid webhook address"},
        {"https://h:x", "Invalid webhook address"},
        {"https://h /", "Invalid webhook address"},
        {"https://h/\tx", "Invalid webhook address"},
        {"https://h\xC3\xA9.com/", "Invalid webhook address"},
        {"https://h/a\\b", "Invalid webhook address"},
        {"https://h/#frag", "Invalid webhook address"},
        {"https://user@h/", "Invalid webhook address"},
        {"https://user:pw@h/", "Invalid webhook address"},
        {"HTTPS://h/", "Invalid webhook address"},
        {"ftp://h/", "Invalid webhook address"},
        {"https:/h", "Invalid webhook address"},
        {"https://", "Invalid webhook address"},
        {"https:///path", "Invalid webhook address"},
        {"https://under_score.com", "Invalid webhook address"},
        {"https://[::ffff:1.2.3.4]/", "Invalid webhook address"},
        {"https://[fe80::1%25eth0]/", "Invalid webhook address"},
        {"https://[]/", "Invalid webhook address"},
        {"https://[::1/", "Invalid webhook address"},
        {"https://h]x", "Invalid webhook address"},
        {"", "Invalid webhook address"},
        {std::string("https://h/\0", 11), "Invalid webhook address"},
    };
    for (const auto& c : cases) {
        // Cuts the trace so that a failing row with the 4096-byte path stays readable.
        SCOPED_TRACE(c.address.substr(0, 60));
        if (c.error != nullptr) {
            try {
                parseWebhookUrl(c.address);
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            continue;
        }
        const auto url = parseWebhookUrl(c.address);
        EXPECT_EQ(url.origin, c.origin);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.path, c.path);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.https, c.https);
    }
}

// The hand-written matcher agrees with the documented pattern on generated addresses made of the bytes
// that matter to it.
TEST(WebhookAddressParse, AgreesWithThePattern) {
    // Group 1 is the scheme, 2 the host with any brackets, 3 the port with its colon and 4 its
    // digits. The tail accepts nearly any byte, so the alphabet below leaves out "#", the
    // backslash, blanks and control bytes, which the parser refuses in a path and the pattern does
    // not.
    const std::regex pattern(R"(^(https?)://(\[[0-9a-fA-F:]+\]|[a-zA-Z0-9.-]+)(:([0-9]{1,5}))?([/?].*)?$)");
    const std::string alphabet = "hts:/[]?.-0189aFgz_@%";
    // Random bytes would hardly ever form a scheme, so most addresses begin with a whole or
    // slightly broken one.
    const std::vector<std::string> starts = {"https://", "http://", "http:/", "https:", "htt://", ""};
    // The fixed seed gives the same 20000 addresses on each run, so a failure can be repeated.
    std::mt19937 random(20240501);
    for (int i = 0; i < 20000; ++i) {
        std::string address = starts[random() % starts.size()];
        // Adds 0 to 13 bytes, at most 21 with the longest start, so the length limit never causes
        // a difference from the pattern.
        const std::size_t length = random() % 14;
        for (std::size_t j = 0; j < length; ++j)
            address += alphabet[random() % alphabet.size()];
        std::smatch match;
        const bool matches = std::regex_match(address, match, pattern);
        SCOPED_TRACE(address);
        // Three outcomes are possible. A parsed address must match the pattern, a port error must
        // match it but carry a number out of range, and any other refusal must not match.
        try {
            const auto url = parseWebhookUrl(address);
            // ASSERT leaves the test on failure, before the groups of a failed match are read. A
            // group that took no part reads as empty text, so an address without a port adds
            // nothing to the expected origin.
            ASSERT_TRUE(matches);
            EXPECT_EQ(url.origin, match.str(1) + "://" + match.str(2) + match.str(3));
        } catch (const std::invalid_argument& e) {
            if (std::string(e.what()) == "Invalid webhook port") {
                ASSERT_TRUE(matches);
                // The pattern lets through at most five digits, so the number is 99999 at most and
                // fits an int.
                const int port = std::stoi(match.str(4));
                EXPECT_TRUE(port == 0 || port > 65535);
            } else {
                EXPECT_FALSE(matches);
            }
        }
    }
}

TEST(WebhookAddressPolicy, Verdicts) {
    struct Verdict {
        const char* address;
        bool allowed;
    };
    const std::vector<Verdict> verdicts = {
        {"10.1.2.3", true}, {"172.16.0.1", true}, {"192.168.1.10", true}, {"8.8.8.8", true},
        {"127.0.0.1", false}, {"0.0.0.0", false}, {"169.254.169.254", false}, {"169.254.1.1", false},
        {"100.64.0.1", false}, {"100.127.255.255", false}, {"198.18.0.1", false}, {"198.19.255.255", false},
        {"224.0.0.1", false}, {"239.255.255.250", false}, {"255.255.255.255", false}, {"168.63.129.16", false},
        {"100.63.255.255", true}, {"100.128.0.1", true}, {"198.17.0.1", true}, {"198.20.0.1", true},
        {"168.63.129.17", true},
        {"::1", false}, {"::", false}, {"fe80::1", false}, {"ff02::1", false}, {"2002::1", false},
        {"2001::1", false}, {"fd00:ec2::254", false}, {"FD00:0EC2:0000::0254", false},
        {"fd12:3456::1", true}, {"fc00::1", true}, {"2001:db8::1", true}, {"2001:1::1", true}, {"3fff::1", true},
        {"::ffff:127.0.0.1", false}, {"::ffff:7f00:1", false}, {"::ffff:192.168.1.10", true},
        {"localhost", false}, {"", false}, {"127.1", false}, {"2130706433", false}, {"0177.0.0.1", false},
        {"[::1]", false}, {"fe80::1%eth0", false}, {"1.2.3.4 ", false},
    };
    for (const auto& v : verdicts) {
        SCOPED_TRACE(v.address);
        EXPECT_EQ(webhookAddressAllowed(v.address), v.allowed);
    }
    // The explicit length keeps the zero byte and the text behind it. Code that stopped at the
    // zero would see only the allowed address 8.8.8.8.
    EXPECT_FALSE(webhookAddressAllowed(std::string("8.8.8.8\0junk", 12)));
    // Longer than any textual IP address, so a parser with a fixed buffer has to refuse it by
    // length.
    EXPECT_FALSE(webhookAddressAllowed(std::string(100, '1')));
}

} // namespace
