// The pruning of earlier starts' packet captures in a logs directory: which sets stay, by count and by
// size, and that nothing but capture files is touched.
#include "net/PcapCaptureRetention.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/FilesAndWaits.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Handed to prunePcapCaptures as the session to spare. The set written for it is
// "korvset_udp-now": prefix, dash, session.
constexpr const char* kCurrentSession = "now";

// One capture set of `bytes` bytes over two files (an Art-Net one with a link, an LLRP one without).
void writeCaptureSet(const fs::path& dir, const std::string& set, std::uintmax_t bytes, fs::file_time_type written) {
    // Both names must reduce to the same set name. The second size is the remainder, so an odd
    // total still adds up: 7 bytes become 3 and 4.
    const std::vector<std::pair<std::string, std::uintmax_t>> files = {
        {set + "_port6454_link10.0.0.1.pcap", bytes / 2}, {set + "_port5569.pcap", bytes - bytes / 2}};
    for (const auto& [name, size] : files) {
        // The temporary stream closes at the end of this statement. The time is set after that,
        // since a later write would replace it.
        std::ofstream(dir / name, std::ios::binary) << std::string(size, 'p');
        fs::last_write_time(dir / name, written);
    }
}

// Lists a capture file under its set and anything else under its own name, so one comparison
// covers both. A set that lost one of its two files would still be listed, which is why the caller
// also checks filesRemoved.
std::set<std::string> remainingSets(const fs::path& dir) {
    std::set<std::string> sets;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string set = ks::net::pcapCaptureSetOf(entry.path().filename().string());
        sets.insert(set.empty() ? entry.path().filename().string() : set);
    }
    return sets;
}

}  // namespace

// An empty result means that the name is not a capture file's. The last "_port" counts, so
// "my_port_session" stays part of the set, and six digits are too many for a port.
TEST(PcapCaptureRetention, NamesOfCaptureSets) {
    const std::pair<const char*, const char*> cases[] = {
        {"korvset_udp-s1_port6454.pcap", "korvset_udp-s1"},
        {"korvset_udp-s1_port6454_link192.168.1.2.pcap", "korvset_udp-s1"},
        {"korvset_udp_port5568.pcap", "korvset_udp"},
        {"korvset_udp-my_port_session_port5569.pcap", "korvset_udp-my_port_session"},
        {"korvset_udp-s1_port.pcap", ""},
        {"korvset_udp-s1_port123456.pcap", ""},
        {"korvset_udp-s1_portabc.pcap", ""},
        {"korvset_udp-s1_port6454_other.pcap", ""},
        {"_port6454.pcap", ""},
        {"korvset_udp-s1_port6454.pcapng", ""},
        {"korvset-server-s1.log", ""},
    };
    for (const auto& [name, set] : cases) EXPECT_EQ(ks::net::pcapCaptureSetOf(name), set) << name;
}

// Sets are kept from the newest back until the count or the byte cap is reached. With a cap of
// 4000, s5 (1000) and s4 (3000) fit exactly and s3 would make 5000. With 999 not even s5 fits.
TEST(PcapCaptureRetention, KeepsTheNewestStartsWithinTheCap) {
    struct Case {
        const char* name;
        int keptStarts;
        std::uintmax_t maxBytes;
        std::set<std::string> kept;  // earlier sets besides the current one
    };
    // Five earlier starts, s1 the oldest, 1000 bytes each but s4 with 3000.
    const Case cases[] = {
        {"three newest", 3, 1'000'000, {"s3", "s4", "s5"}},
        {"the cap ends the run of kept sets", 3, 4000, {"s4", "s5"}},
        {"the newest alone is over the cap", 3, 999, {}},
        {"none kept", 0, 1'000'000, {}},
        {"more kept than there are", 9, 1'000'000, {"s1", "s2", "s3", "s4", "s5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = korvtest::makeSharedTempDir("korv-pcap-retention");
        // With an empty path the files below would land in the working directory and be pruned
        // there.
        ASSERT_FALSE(dir.empty());
        const auto now = fs::file_time_type::clock::now();
        for (int start = 1; start <= 5; ++start) {
            // s1 is nine hours old and s5 five, so the order by time agrees with the numbers.
            writeCaptureSet(dir, "korvset_udp-s" + std::to_string(start), start == 4 ? 3000 : 1000,
                            now - std::chrono::hours(10 - start));
        }
        // This start's own set (from an earlier run under the same session id) and other files stay.
        writeCaptureSet(dir, std::string("korvset_udp-") + kCurrentSession, 5000, now - 100h);
        for (const char* other : {"korvset-server-s1.log", "notes.pcap", "s1_portabc.pcap"}) std::ofstream(fs::path(dir) / other) << "x";

        const ks::net::PcapPruneResult result =
            ks::net::prunePcapCaptures(dir, kCurrentSession, ks::net::PcapCaptureRetention{c.keptStarts, c.maxBytes});

        // The current set is the oldest at 100 hours and its 5000 bytes exceed some of the caps,
        // yet it is expected in each case.
        std::set<std::string> expected = {"korvset_udp-now", "korvset-server-s1.log", "notes.pcap", "s1_portabc.pcap"};
        for (const std::string& set : c.kept) expected.insert("korvset_udp-" + set);
        EXPECT_EQ(remainingSets(dir), expected);
        EXPECT_EQ(result.setsRemoved, 5 - static_cast<int>(c.kept.size()));
        EXPECT_EQ(result.filesRemoved, 2 * result.setsRemoved);
        // The earlier sets hold 4 * 1000 + 3000 = 7000 bytes. The current set's 5000 are counted
        // neither as kept nor as removed.
        EXPECT_EQ(result.bytesRemoved + result.bytesKept, 7000u);
        korvtest::finishTempDir(dir, ::testing::Test::HasFailure(), c.name);
    }
}

TEST(PcapCaptureRetention, AMissingDirectoryIsNoError) {
    // The call has to return a zero result here; an exception would fail the test.
    const ks::net::PcapPruneResult result = ks::net::prunePcapCaptures("/nonexistent/korv-logs", kCurrentSession);
    EXPECT_EQ(result.filesRemoved, 0);
}
