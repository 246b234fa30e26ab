/*
 * Runs the SystemInfo readers against a made-up host: a temporary directory stands in for the root
 * of the file system, and callbacks in a Sources object replace the calls for kernel name, free
 * space and network interfaces. A test first writes the files its reader needs, then calls the
 * reader with that Sources object and compares the flat map of text keys and values. Files left
 * out are part of the cases, as they show which values turn into -1, an empty text or no key at
 * all. The last test reads the real machine through the default sources.
 */
#include "foundation/SystemInfo.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace fs = std::filesystem;

namespace {

// A directory tree that mimics the parts of /proc, /sys and /etc the reader looks at.
class FakeHost : public ::testing::Test {
protected:
    // Runs before each test, so a test may replace a callback or delete files without effect on
    // the others.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "korv-sysinfo-XXXXXX").string();
        // mkdtemp writes the final name over the six X, so it needs a writable buffer; the path
        // then keeps its own copy.
        root_ = ::mkdtemp(pattern.data());
        sources_.root = root_;
        sources_.uname = [] { return SystemInfo::Uname{"Linux", "6.1.0-test-amd64", "x86_64"}; };
        // Asked with the mount point as the mounts table names it, not with a path below root_.
        // Mount points other than these two have no value.
        sources_.freeBytes = [](const fs::path& mountPoint) -> std::optional<std::uint64_t> {
            if (mountPoint == "/") return 3 * 1048576ULL;
            if (mountPoint == "/data") return 1048576ULL / 2;
            return std::nullopt;
        };
        // lo has both kinds of address, eth0 IPv4 alone and dummy0 neither, which makes dummy0 the
        // one to be left out.
        sources_.networkInterfaces = [] {
            return std::vector<SystemInfo::NetworkInterface>{
                {"lo", "lo", "00:00:00:00:00:00", "127.0.0.1", "::1", "255.0.0.0", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
                {"eth0", "eth0", "02:42:AC:11:00:02", "172.17.0.2", "", "255.255.0.0", ""},
                {"dummy0", "dummy0", "AA:BB:CC:DD:EE:FF", "", "", "", ""},
            };
        };
    }
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // The relative path must not start with a slash: appending an absolute path to root_ would
    // replace root_, and the write would go to the real host.
    void write(const std::string& relative, const std::string& content) {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        // The temporary stream is closed at the end of this statement, so a reader called next
        // finds the whole content. Binary mode and a std::string carry the NULs of the SMBIOS
        // entries.
        std::ofstream(path, std::ios::binary) << content;
    }

    // An SMBIOS type 17 (memory device) entry with its four strings.
    void writeMemoryDevice(int instance, std::uint16_t sizeMb, std::uint16_t speed, const std::string& locator,
                           const std::string& vendor, const std::string& serial, const std::string& part) {
        // The formatted part is 0x28 bytes, the same number as in its length byte, because the
        // strings start right behind it. Fields not set below stay 0.
        std::string raw(0x28, '\0');
        raw[0] = 17;
        raw[1] = 0x28;
        // Words are stored low byte first: 8192 is 0x2000 and gives 00 20, a speed of 3200 is
        // 0x0C80 and gives 80 0C.
        raw[0x0C] = static_cast<char>(sizeMb & 0xFF);
        raw[0x0D] = static_cast<char>(sizeMb >> 8);
        raw[0x15] = static_cast<char>(speed & 0xFF);
        raw[0x16] = static_cast<char>(speed >> 8);
        // Strings are numbered from 1 in order; an absent one has number 0 (the set holds no empty string).
        std::string strings;
        char next = 1;
        const std::pair<std::size_t, const std::string*> fields[] = {
            {0x10, &locator}, {0x17, &vendor}, {0x18, &serial}, {0x1A, &part}};
        // The module "DIMM B1" has no serial, so its locator gets number 1, its vendor 2 and its
        // part 3, while the serial's byte stays 0.
        for (const auto& [offset, text] : fields) {
            if (text->empty()) continue;
            raw[offset] = next++;
            strings += *text;
            strings += '\0';
        }
        // The set of strings ends with one more NUL after the last string's own; without strings
        // it is two NULs.
        raw += strings.empty() ? std::string(2, '\0') : strings + '\0';
        write("sys/firmware/dmi/entries/17-" + std::to_string(instance) + "/raw", raw);
    }

    fs::path root_;
    SystemInfo::Sources sources_;
};

} // namespace

TEST_F(FakeHost, OperatingSystem) {
    // Quotes are removed and the comment line is skipped. Both version keys are present, and the
    // expected "12 (bookworm)" shows that VERSION wins over VERSION_ID.
    write("etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                            "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n# comment\nID=debian\n");
    const SystemInfo::Info os = SystemInfo::getOSInfo(sources_);
    // Comparing the whole map also catches a key too many.
    EXPECT_EQ(os, (SystemInfo::Info{{"os_name", "Debian GNU/Linux"},
                                    {"os_version", "12 (bookworm)"},
                                    {"os_kernel", "6.1.0-test-amd64"},
                                    {"os_architecture", "64 bit"},
                                    {"os_endianess", "little endian"}}));

    sources_.uname = [] { return SystemInfo::Uname{"Linux", "5.10", "armv7l"}; };
    // The file in /etc has to go first, so that the one in /usr/lib is read in its place. That one
    // has unquoted values and no VERSION, so the version comes from VERSION_ID.
    fs::remove(root_ / "etc/os-release");
    write("usr/lib/os-release", "NAME=Raspbian\nVERSION_ID=11\n");
    const SystemInfo::Info other = SystemInfo::getOSInfo(sources_);
    EXPECT_EQ(other.at("os_name"), "Raspbian");
    EXPECT_EQ(other.at("os_version"), "11");
    EXPECT_EQ(other.at("os_architecture"), "32 bit");
}

TEST_F(FakeHost, ProcessorsPerPackageWithFrequenciesAndCaches) {
    std::string cpuinfo;
    // Four logical processors in two packages: physical id is 0, 0, 1, 1 and core id 0, 1, 0, 1,
    // so each package has two cores.
    for (int processor = 0; processor < 4; ++processor) {
        cpuinfo += "processor\t: " + std::to_string(processor) + "\nvendor_id\t: GenuineIntel\n"
                   "model name\t: Intel(R) Xeon(R) CPU\nphysical id\t: " + std::to_string(processor / 2) +
                   "\ncore id\t\t: " + std::to_string(processor % 2) + "\nsiblings\t: 2\ncpu cores\t: 2\n"
                   "cpu MHz\t\t: 2100.000\n\n";
    }
    write("proc/cpuinfo", cpuinfo);
    // The kernel gives this in kHz, the map in MHz: 3500000 becomes 3500.
    write("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3500000\n");
    const std::string cache = "sys/devices/system/cpu/cpu0/cache/";
    // Level 1 has two caches, and the expected L1 size is the data cache alone: 48 * 1024 = 49152,
    // without the 32K for instructions.
    write(cache + "index0/level", "1\n");
    write(cache + "index0/type", "Data\n");
    write(cache + "index0/size", "48K\n");
    write(cache + "index1/level", "1\n");
    write(cache + "index1/type", "Instruction\n");
    write(cache + "index1/size", "32K\n");
    write(cache + "index2/level", "2\n");
    write(cache + "index2/type", "Unified\n");
    write(cache + "index2/size", "1280K\n");
    write(cache + "index3/level", "3\n");
    write(cache + "index3/type", "Unified\n");
    write(cache + "index3/size", "12M\n");

    const SystemInfo::Info cpus = SystemInfo::getCPUInfos(sources_);
    EXPECT_EQ(cpus.at("cpu_0_vendor"), "GenuineIntel");
    EXPECT_EQ(cpus.at("cpu_0_model"), "Intel(R) Xeon(R) CPU");
    EXPECT_EQ(cpus.at("cpu_0_physical_cores"), "2");
    EXPECT_EQ(cpus.at("cpu_0_logical_cores"), "2");
    EXPECT_EQ(cpus.at("cpu_0_max_frequency"), "3500");
    EXPECT_EQ(cpus.at("cpu_0_regular_frequency"), "2100");
    EXPECT_EQ(cpus.at("cpu_0_L1_cache_size_bytes"), "49152");
    // The suffixes count in powers of 1024: 1280 * 1024 = 1310720 here, and 12 * 1048576 =
    // 12582912 for L3.
    EXPECT_EQ(cpus.at("cpu_0_L2_cache_size_bytes"), "1310720");
    EXPECT_EQ(cpus.at("cpu_0_L3_cache_size_bytes"), "12582912");
    // The second package has no sysfs entries: unknown values are -1.
    EXPECT_EQ(cpus.at("cpu_1_logical_cores"), "2");
    EXPECT_EQ(cpus.at("cpu_1_max_frequency"), "-1");
    EXPECT_EQ(cpus.at("cpu_1_L3_cache_size_bytes"), "-1");
    // Nine keys for each of two packages, so unknown values keep their keys.
    EXPECT_EQ(cpus.size(), 18u);
}

TEST_F(FakeHost, GraphicsCardsButNotTheirConnectors) {
    write("sys/class/drm/card0/device/vendor", "0x1002\n");
    write("sys/class/drm/card0/device/device", "0x73bf\n");
    write("sys/class/drm/card0/device/mem_info_vram_total", "8589934592\n");
    // A connector's directory name starts with card0 as well; taken for a card, it would add a
    // third set of keys.
    write("sys/class/drm/card0-HDMI-A-1/status", "connected\n");
    write("sys/class/drm/card1/device/vendor", "0xabcd\n");
    const SystemInfo::Info gpus = SystemInfo::getAllGPUInfos(sources_);
    EXPECT_EQ(gpus.at("gpu_0_vendor"), "AMD");
    EXPECT_EQ(gpus.at("gpu_0_vendor_id"), "1002");
    EXPECT_EQ(gpus.at("gpu_0_device_id"), "73bf");
    // 8589934592 bytes / 1048576 = 8192 MiB, written with six decimals; the card without this file
    // gets -1 in the same form.
    EXPECT_EQ(gpus.at("gpu_0_memory_mib"), "8192.000000");
    EXPECT_EQ(gpus.at("gpu_0_cores"), "-1");
    // A vendor id without a known name appears as the file has it, 0x included, while the id key
    // of the first card has no 0x.
    EXPECT_EQ(gpus.at("gpu_1_vendor"), "0xabcd");
    EXPECT_EQ(gpus.at("gpu_1_memory_mib"), "-1.000000");
    EXPECT_EQ(gpus.size(), 16u);
}

TEST_F(FakeHost, MemoryModulesFromSmbiosSkipEmptySlots) {
    // Speed 0 means unknown and is reported as -1.
    writeMemoryDevice(0, 8192, 0, "DIMM A1", "Samsung", "1234ABCD", "M471A1K43DB1");
    writeMemoryDevice(1, 0, 0, "DIMM A2", "", "", "");  // empty slot
    // Modules are numbered without the empty slot, so instance 2 becomes memory_1. The blank after
    // the vendor's name has to be trimmed.
    writeMemoryDevice(2, 8192, 3200, "DIMM B1", "Kingston ", "", "KVR32");
    // An entry of type 16, the memory array and not a module, lies in the same directory and must
    // add no keys.
    write("sys/firmware/dmi/entries/16-0/raw", std::string("\x10\x04\x00\x00", 4));
    const SystemInfo::Info memory = SystemInfo::getAllMemoryInfos(sources_);
    EXPECT_EQ(memory, (SystemInfo::Info{{"memory_0_vendor", "Samsung"},
                                        {"memory_0_model", "M471A1K43DB1"},
                                        {"memory_0_name", "DIMM A1"},
                                        {"memory_0_serial_number", "1234ABCD"},
                                        {"memory_0_frequency_mhz", "-1.000000"},
                                        {"memory_1_vendor", "Kingston"},
                                        {"memory_1_model", "KVR32"},
                                        {"memory_1_name", "DIMM B1"},
                                        {"memory_1_serial_number", ""},
                                        {"memory_1_frequency_mhz", "3200.000000"}}));

    // A truncated entry is skipped, not read past its end.
    write("sys/firmware/dmi/entries/17-3/raw", std::string("\x11\x28\x00", 3));
    // Still two modules with five keys each.
    EXPECT_EQ(SystemInfo::getAllMemoryInfos(sources_).size(), 10u);
}

TEST_F(FakeHost, DisksWithVolumesAndFreeSpace) {
    // sysfs counts in units of 512 bytes whatever the disk's own sector size: 2929688 * 512 =
    // 1500000256.
    write("sys/block/sda/size", "2929688\n");  // 1500000256 bytes
    write("sys/block/sda/device/vendor", "ATA     \n");
    write("sys/block/sda/device/model", "Samsung SSD 870\n");
    // The partition file marks a subdirectory of the disk as a partition, which ties /dev/sda1 and
    // /dev/sda2 in the mounts table to sda.
    write("sys/block/sda/sda1/partition", "1\n");
    write("sys/block/sda/sda2/partition", "2\n");
    write("sys/block/sdb/size", "2048\n");
    write("sys/block/loop0/size", "2048\n");
    write("sys/block/sr0/size", "0\n");
    // The table writes a blank in a mount point as the octal escape \040, which must be decoded.
    // /dev/sda1 is mounted twice, the second time as a bind mount.
    write("proc/self/mounts", "proc /proc proc rw 0 0\n"
                              "/dev/sda1 / ext4 rw 0 0\n"
                              "/dev/sda1 /srv/bind\\040dir ext4 rw 0 0\n"
                              "/dev/sda2 /data ext4 rw 0 0\n"
                              "/dev/loop0 /snap ext4 rw 0 0\n");
    const SystemInfo::Info disks = SystemInfo::getAllDiskInfos(sources_);
    EXPECT_EQ(disks.at("disk_0_vendor"), "ATA");
    EXPECT_EQ(disks.at("disk_0_model"), "Samsung SSD 870");
    EXPECT_EQ(disks.at("disk_0_serial_number"), "");
    EXPECT_EQ(disks.at("disk_0_size_bytes"), "1500000256");
    // About 1430.5 MiB, rounded down.
    EXPECT_EQ(disks.at("disk_0_size_mib"), "1430");
    EXPECT_EQ(disks.at("disk_0_volumes"), "/, /srv/bind dir, /data");
    EXPECT_EQ(disks.at("disk_0_free_bytes"), std::to_string(3 * 1048576 + 1048576 / 2)) << "a bind mount counts once";
    // 3 MiB for sda1 and 0.5 MiB for sda2; this value keeps its fraction, unlike the size in MiB.
    EXPECT_EQ(disks.at("disk_0_free_mib"), "3.500000");
    EXPECT_EQ(disks.at("disk_1_size_bytes"), "1048576");
    EXPECT_EQ(disks.at("disk_1_volumes"), "");
    EXPECT_EQ(disks.at("disk_1_free_bytes"), "0");
    // loop0 has the same size as sdb, so size alone can't rule it out; sr0 has size 0.
    EXPECT_EQ(disks.count("disk_2_size_bytes"), 0u) << "loop devices and empty drives are left out";
}

TEST_F(FakeHost, NetworkInterfacesWithAnAddressOnly) {
    const SystemInfo::Info network = SystemInfo::getAllNetworkInfos(sources_);
    EXPECT_EQ(network.at("network_eth0_ipv4"), "172.17.0.2");
    EXPECT_EQ(network.at("network_eth0_mask4"), "255.255.0.0");
    // One address is enough to be listed: the missing IPv6 address of eth0 stays as an empty
    // value.
    EXPECT_EQ(network.at("network_eth0_ipv6"), "");
    EXPECT_EQ(network.at("network_eth0_mac"), "02:42:AC:11:00:02");
    EXPECT_EQ(network.at("network_eth0_interface_index"), "eth0");
    EXPECT_EQ(network.at("network_lo_ipv6"), "::1");
    EXPECT_EQ(network.count("network_dummy0_mac"), 0u);
    // Seven keys for each of lo and eth0.
    EXPECT_EQ(network.size(), 14u);
}

TEST_F(FakeHost, MainboardAndTheMergedMap) {
    write("sys/class/dmi/id/board_vendor", "ACME Corp.\n");
    write("sys/class/dmi/id/board_name", "X570\n");
    const SystemInfo::Info all = SystemInfo::collect_all_system_infos(sources_);
    EXPECT_EQ(all.at("motherboard_vendor"), "ACME Corp.");
    EXPECT_EQ(all.at("motherboard_name"), "X570");
    // A board file that doesn't exist gives an empty value, not a missing key, so at() finds it.
    EXPECT_EQ(all.at("motherboard_version"), "");
    EXPECT_EQ(all.at("motherboard_serial_number"), "");
    EXPECT_EQ(all.at("os_kernel"), "6.1.0-test-amd64");
    EXPECT_EQ(all.at("network_lo_ipv4"), "127.0.0.1");
    EXPECT_EQ(all.count("cpu_0_vendor"), 0u) << "no /proc/cpuinfo in this tree";
}

// Needs a Linux host with a readable /proc/cpuinfo and a loopback interface at 127.0.0.1. Values
// that differ between machines are compared with uname or just tested for being present.
TEST(SystemInfoHost, ReadsThisMachine) {
    utsname uts{};
    ASSERT_EQ(::uname(&uts), 0);
    const SystemInfo::Info all = SystemInfo::collect_all_system_infos();
    EXPECT_EQ(all.at("os_kernel"), uts.release);
    EXPECT_FALSE(all.at("os_name").empty());
    EXPECT_EQ(all.at("network_lo_ipv4"), "127.0.0.1");
    EXPECT_EQ(all.count("cpu_0_logical_cores"), 1u);
    // An unknown count would be -1 and fail here.
    EXPECT_GE(std::stoi(all.at("cpu_0_logical_cores")), 1);
    // withPrefix returns a function that puts prefix and index before a key's name, the form of
    // the numbered keys above.
    EXPECT_EQ(SystemInfo::withPrefix("disk", 1)("free_mib"), "disk_1_free_mib");
}
