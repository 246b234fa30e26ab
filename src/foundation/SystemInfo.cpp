/*
 * Describes the machine as a flat map of text keys to text values, one group for each subject,
 * from the operating system to the main board. The collectors read small files below the root
 * directory of a Sources object and call the functions in that object for what files do not give,
 * so the same code runs on the real host or on a test tree. An unreadable file does not stop a
 * collector: the value becomes empty, 0 or -1, or the entry is left out. The overloads without
 * arguments build a fresh host Sources for each call, and nothing is cached.
 */
#include "foundation/SystemInfo.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

namespace fs = std::filesystem;

namespace {

// SMBIOS "Memory Device" (type 17) offsets.
constexpr std::size_t kSmbiosMemSize = 0x0C;        // word: size, 0 = empty slot, 0x7FFF = see extended size
// A string index is one byte: the position, counted from 1, of a text in the string set behind the
// formatted area. 0 means there is no text.
constexpr std::size_t kSmbiosMemLocator = 0x10;     // string index: device locator (slot name)
constexpr std::size_t kSmbiosMemSpeed = 0x15;       // word: speed in MT/s, 0 = unknown, 0xFFFF = see 0x54
constexpr std::size_t kSmbiosMemVendor = 0x17;      // string index: manufacturer
constexpr std::size_t kSmbiosMemSerial = 0x18;      // string index: serial number
constexpr std::size_t kSmbiosMemPartNumber = 0x1A;  // string index: part number
// Shorter structures end before this offset; the read then gives 0 and the speed is reported as
// unknown.
constexpr std::size_t kSmbiosMemExtendedSpeed = 0x54; // dword: speed in MT/s (SMBIOS 3.3)

// Bytes in a MiB (1024 * 1024), as a double so that divisions keep their fraction.
constexpr double kMiB = 1048576.0;

// Strips white space and NUL bytes from both ends, which removes the newline that sysfs puts after
// a value.
std::string trim(std::string_view text) {
    auto notSpace = [](unsigned char c) { return !std::isspace(c) && c != '\0'; };
    auto begin = std::find_if(text.begin(), text.end(), notSpace);
    // The backward search stops at `begin`, so text made only of spaces gives an empty string
    // rather than crossed iterators.
    auto end = std::find_if(text.rbegin(), std::make_reverse_iterator(begin), notSpace).base();
    return std::string(begin, end);
}

// No value means the file could not be opened; an empty file gives an empty string. Reads to the
// end of the stream instead of asking for a size first, because files in /proc and /sys do not
// report their real length.
std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A missing file and an empty one look the same to the caller: both give "".
std::string readTrimmed(const fs::path& path) { return trim(readFile(path).value_or("")); }

// Reads a decimal number, or a hexadecimal one after "0x", from the start of the trimmed text.
// Whatever follows the digits is ignored, so "12 kB" gives 12. Text without leading digits, or a
// number too large for long long, gives no value.
std::optional<long long> parseInteger(std::string_view text) {
    const std::string t = trim(text);
    long long value = 0;
    const char* first = t.data();
    const char* last = t.data() + t.size();
    int base = 10;
    // std::from_chars does not accept the "0x" prefix itself, so it is stepped over: "0x1F" is
    // read as "1F" in base 16 and gives 31.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        first += 2;
        base = 16;
    }
    auto [ptr, ec] = std::from_chars(first, last, value, base);
    if (ec != std::errc() || ptr == first) {
        return std::nullopt;
    }
    return value;
}

std::optional<long long> readInteger(const fs::path& path) {
    const auto text = readFile(path);
    return text ? parseInteger(*text) : std::nullopt;
}

// "48K", "2048K", "32M" as sysfs writes cache sizes.
std::optional<long long> parseSizeWithUnit(std::string_view text) {
    std::string t = trim(text);
    long long multiplier = 1;
    if (!t.empty()) {
        // The unit is removed before the number is parsed: "48K" becomes 48 * 1024 = 49152.
        // Without a unit the number counts as bytes, and a unit alone gives no value.
        switch (std::toupper(static_cast<unsigned char>(t.back()))) {
        case 'K': multiplier = 1024; t.pop_back(); break;
        case 'M': multiplier = 1024 * 1024; t.pop_back(); break;
        case 'G': multiplier = 1024LL * 1024 * 1024; t.pop_back(); break;
        default: break;
        }
    }
    const auto value = parseInteger(t);
    return value ? std::optional<long long>(*value * multiplier) : std::nullopt;
}

// Names only, in text order, because a directory is listed in no fixed order. Text order puts
// "card10" before "card2". A missing directory gives an empty list.
std::vector<std::string> sortedEntries(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // The overloads that take an error code keep an unreadable directory from throwing; names read
    // before an error are still returned.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// "card12" -> 12, anything else (connectors such as "card0-HDMI-A-1") -> nothing.
std::optional<long long> numberAfterPrefix(std::string_view name, std::string_view prefix) {
    // The bare prefix has to be refused here, since all_of below is true for an empty range.
    if (!name.starts_with(prefix) || name.size() == prefix.size()) {
        return std::nullopt;
    }
    const std::string_view digits = name.substr(prefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return std::nullopt;
    }
    // Digits too many for a long long also end up as no value.
    return parseInteger(digits);
}

// Parses KEY=value lines, with or without quotes. Comments and lines without "=" are skipped, and
// when a key appears twice the later line wins.
std::map<std::string, std::string> parseOsRelease(const std::string& text) {
    std::map<std::string, std::string> values;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos || line.starts_with('#')) {
            continue;
        }
        std::string key = trim(std::string_view(line).substr(0, eq));
        std::string value = trim(std::string_view(line).substr(eq + 1));
        // The quotes go only when both ends carry the same one. The size test stops a single quote
        // character from counting as both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            const char quote = value.front();
            std::string unquoted;
            for (std::size_t i = 1; i + 1 < value.size(); ++i) {
                // A backslash is an escape only inside double quotes; in single quotes it is kept.
                // The bound leaves the closing quote out of reach, so a backslash right before it
                // stays as text.
                if (quote == '"' && value[i] == '\\' && i + 2 < value.size()) {
                    ++i;
                }
                unquoted += value[i];
            }
            value = std::move(unquoted);
        }
        values[key] = value;
    }
    return values;
}

std::string decodeMountField(std::string_view field) {
    // /proc/self/mounts writes space, tab, newline and backslash as \ooo.
    std::string out;
    // Turns escapes back into bytes: "my\040disk" has the digits 0, 4, 0, so 0 * 64 + 4 * 8 + 0 =
    // 32, a space, and gives "my disk".
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Needs three more characters after the backslash; a shorter tail is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view oct = field.substr(i + 1, 3);
            if (std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out += static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// One mounted device. The same device or the same mount point may appear in several of these;
// getAllDiskInfos sorts out the repeats.
struct Mount {
    std::string device; // kernel name of the block device ("sda1"), empty when not a block device
    std::string mountPoint;
};

std::vector<Mount> readMounts(const SystemInfo::Sources& sources) {
    std::vector<Mount> mounts;
    const auto text = readFile(sources.root / "proc/self/mounts");
    if (!text) {
        return mounts;
    }
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        // Splitting on white space has to come before decoding, because a decoded mount point may
        // itself contain spaces.
        std::istringstream fields(line);
        std::string source, mountPoint;
        // Keeps only sources below /dev/, which leaves out file systems such as proc and tmpfs
        // that sit on no disk.
        if (!(fields >> source >> mountPoint) || !source.starts_with("/dev/")) {
            continue;
        }
        fs::path device = decodeMountField(source);
        // /dev/mapper/x and /dev/disk/by-*/x are links to the kernel's name (../dm-0); only follow them on
        // the real root, a test tree has no /dev.
        if (sources.root == fs::path("/")) {
            std::error_code ec;
            const fs::path resolved = fs::canonical(device, ec);
            // When the link cannot be resolved, the path from the mount table is used as it is.
            if (!ec) {
                device = resolved;
            }
        }
        // Only the last path component is kept, because sysfs names devices that way: "/dev/sda1"
        // becomes "sda1".
        mounts.push_back(Mount{device.filename().string(), decodeMountField(mountPoint)});
    }
    return mounts;
}

// Gives six decimals: 1.5 becomes "1.500000" and the unknown marker -1.0 becomes "-1.000000".
std::string toText(double value) { return std::to_string(value); }

} // namespace

// Returns a function that builds keys: for the prefix "os", "name" becomes "os_name". It owns its
// copy of the prefix, so it may outlive the caller's string.
SystemInfo::KeyBuilder SystemInfo::withPrefix(std::string prefix) {
    return [prefix = std::move(prefix)](const std::string& name) { return prefix + "_" + name; };
}

// As above with a number between, for things that exist more than once: "cpu", 0 and "vendor" give
// "cpu_0_vendor".
SystemInfo::KeyBuilder SystemInfo::withPrefix(std::string prefix, long long index) {
    return [prefix = std::move(prefix), index](const std::string& name) {
        return prefix + "_" + std::to_string(index) + "_" + name;
    };
}

// Fills in the system calls behind the callbacks. Each callback runs its call when it is invoked,
// so nothing is measured here, and each reports failure through an empty result.
SystemInfo::Sources SystemInfo::Sources::host() {
    Sources sources;
    sources.uname = [] {
        utsname buffer{};
        if (::uname(&buffer) != 0) {
            return Uname{};
        }
        return Uname{buffer.sysname, buffer.release, buffer.machine};
    };
    sources.freeBytes = [](const fs::path& mountPoint) -> std::optional<std::uint64_t> {
        struct statvfs info {};
        if (::statvfs(mountPoint.c_str(), &info) != 0) {
            return std::nullopt;
        }
        // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Widening
        // before the multiplication avoids overflow where the block count is a narrower type.
        return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    };
    sources.networkInterfaces = [] {
        std::vector<NetworkInterface> interfaces;
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) {
            return interfaces;
        }
        // getifaddrs lists one entry for each address, so entries with the same name are gathered
        // into one record. The reference points into the vector and is valid only until the next
        // new interface is added; the loop fetches it anew for each entry.
        auto interfaceNamed = [&interfaces](const std::string& name) -> NetworkInterface& {
            for (auto& existing : interfaces) {
                if (existing.index == name) return existing;
            }
            interfaces.push_back(NetworkInterface{name, name, {}, {}, {}, {}, {}});
            return interfaces.back();
        };
        auto addressText = [](const sockaddr* address) -> std::string {
            char buffer[INET6_ADDRSTRLEN] = {};
            // A missing address gives "", and so does a family other than IPv4 or IPv6, since the
            // buffer starts zeroed.
            if (address == nullptr) return {};
            if (address->sa_family == AF_INET) {
                inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, buffer, sizeof(buffer));
            } else if (address->sa_family == AF_INET6) {
                inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, buffer, sizeof(buffer));
            }
            return buffer;
        };
        for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            // Entries without an address have no family to switch on.
            if (entry->ifa_name == nullptr || entry->ifa_addr == nullptr) {
                continue;
            }
            NetworkInterface& itf = interfaceNamed(entry->ifa_name);
            switch (entry->ifa_addr->sa_family) {
            case AF_INET:
                // The first address of a family wins, and its mask is taken with it so that the
                // two belong together; further addresses of the interface are ignored.
                if (itf.ipv4.empty()) {
                    itf.ipv4 = addressText(entry->ifa_addr);
                    itf.mask4 = addressText(entry->ifa_netmask);
                }
                break;
            case AF_INET6:
                if (itf.ipv6.empty()) {
                    itf.ipv6 = addressText(entry->ifa_addr);
                    itf.mask6 = addressText(entry->ifa_netmask);
                }
                break;
            // The link-level entry carries the hardware address. It may come before or after the
            // IP entries, which is why all of them go through interfaceNamed.
            case AF_PACKET: {
                const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
                // Only six-byte addresses fit the MAC form; the text needs 17 characters and a
                // terminating NUL, hence the buffer of 18.
                if (link->sll_halen == 6) {
                    char buffer[18] = {};
                    std::snprintf(buffer, sizeof(buffer), "%02X:%02X:%02X:%02X:%02X:%02X", link->sll_addr[0],
                                  link->sll_addr[1], link->sll_addr[2], link->sll_addr[3], link->sll_addr[4],
                                  link->sll_addr[5]);
                    itf.mac = buffer;
                }
                break;
            }
            default:
                break;
            }
        }
        ::freeifaddrs(list);
        return interfaces;
    };
    return sources;
}

// Joins the os-release file with the result of uname: the file gives name and version, uname the
// kernel and the machine.
SystemInfo::Info SystemInfo::getOSInfo(const Sources& sources) {
    const Uname uts = sources.uname ? sources.uname() : Uname{};
    auto release = readFile(sources.root / "etc/os-release");
    // The second place is tried only when the first file cannot be opened; a readable file without
    // the wanted keys does not lead here.
    if (!release) {
        release = readFile(sources.root / "usr/lib/os-release");
    }
    const auto values = parseOsRelease(release.value_or(""));
    auto value = [&values](const char* key) {
        const auto it = values.find(key);
        return it == values.end() ? std::string() : it->second;
    };

    std::string name = value("NAME");
    // Falls back to the kernel's own name when os-release gives none.
    if (name.empty()) name = uts.sysname;
    std::string version = value("VERSION");
    if (version.empty()) version = value("VERSION_ID");

    static constexpr std::string_view k64BitMachines[] = {"x86_64", "aarch64", "arm64", "ppc64", "ppc64le",
                                                          "s390x", "riscv64", "mips64", "loongarch64", "sparc64"};
    // Judged by the kernel's machine name, so a 32-bit build on a 64-bit kernel still reports "64
    // bit". Without a name, the pointer size of this program decides. A machine that is not in the
    // list counts as 32 bit.
    const bool is64 = uts.machine.empty()
                          ? sizeof(void*) == 8
                          : std::find(std::begin(k64BitMachines), std::end(k64BitMachines), uts.machine) !=
                                std::end(k64BitMachines);

    const auto key = withPrefix("os");
    return Info{
        {key("name"), name},
        {key("version"), version},
        {key("kernel"), uts.release},
        {key("architecture"), is64 ? "64 bit" : "32 bit"},
        {key("endianess"), std::endian::native == std::endian::little ? "little endian" : "big endian"},
    };
}

// Reports one group of keys for each physical processor package, though the file lists logical
// processors. Vendor, model, frequencies and caches come from the first logical processor of the
// package; only the core counts look at all of them.
SystemInfo::Info SystemInfo::getCPUInfos(const Sources& sources) {
    Info info;
    const auto text = readFile(sources.root / "proc/cpuinfo");
    if (!text) {
        return info;
    }
    // One block per logical processor, separated by blank lines.
    struct Block {
        std::map<std::string, std::string> fields;
    };
    std::vector<Block> blocks(1);
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        if (trim(line).empty()) {
            // A new block is opened only after a filled one, so several blank lines in a row do
            // not pile up empty blocks.
            if (!blocks.back().fields.empty()) blocks.emplace_back();
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        blocks.back().fields[trim(std::string_view(line).substr(0, colon))] = trim(std::string_view(line).substr(colon + 1));
    }
    // Drops the empty block after the last blank line and any block that describes the board
    // instead of a processor. Erasing must be finished before the next step, which keeps pointers
    // into `blocks`.
    std::erase_if(blocks, [](const Block& b) { return !b.fields.contains("processor"); });

    // Group the logical processors by physical package.
    std::map<long long, std::vector<const Block*>> packages;
    for (const Block& block : blocks) {
        // Processors without a "physical id" all fall into package 0, so a system that does not
        // report packages shows up as one.
        long long package = 0;
        if (auto it = block.fields.find("physical id"); it != block.fields.end()) {
            package = parseInteger(it->second).value_or(0);
        }
        packages[package].push_back(&block);
    }

    for (const auto& [package, members] : packages) {
        const Block& first = *members.front();
        auto field = [&first](const char* name) {
            const auto it = first.fields.find(name);
            return it == first.fields.end() ? std::string() : it->second;
        };
        const fs::path cpuDir = sources.root / "sys/devices/system/cpu" / ("cpu" + field("processor"));

        std::string vendor = field("vendor_id");
        if (vendor.empty()) vendor = field("CPU implementer");
        std::string model = field("model name");
        if (model.empty()) model = field("Processor");

        // Logical processors on the same core share a "core id", so the set counts cores: ids 0,
        // 0, 1, 1 make two physical cores and four logical ones.
        std::set<std::string> coreIds;
        for (const Block* member : members) {
            if (auto it = member->fields.find("core id"); it != member->fields.end()) coreIds.insert(it->second);
        }
        long long physicalCores = static_cast<long long>(coreIds.size());
        // Without core ids the "cpu cores" field decides, and failing that each logical processor
        // counts as a core.
        if (physicalCores == 0) physicalCores = parseInteger(field("cpu cores")).value_or(static_cast<long long>(members.size()));

        long long maxFrequency = -1;
        // cpufreq writes kHz and the map holds MHz: 3600000 gives 3600. -1 stays when the file is
        // missing.
        if (auto khz = readInteger(cpuDir / "cpufreq/cpuinfo_max_freq")) maxFrequency = *khz / 1000;
        long long regularFrequency = -1;
        if (auto khz = readInteger(cpuDir / "cpufreq/base_frequency")) {
            regularFrequency = *khz / 1000;
        } else if (const std::string mhz = field("cpu MHz"); !mhz.empty()) {
            // Cuts the fraction: "2400.012" gives 2400. This field is the current clock, so it is
            // used only when no base frequency is given.
            regularFrequency = parseInteger(mhz.substr(0, mhz.find('.'))).value_or(-1);
        }

        // Indexed by cache level, so slot 0 is unused; -1 marks a level that was not found.
        long long cache[4] = {-1, -1, -1, -1};
        for (const std::string& index : sortedEntries(cpuDir / "cache")) {
            if (!index.starts_with("index")) continue;
            const fs::path dir = cpuDir / "cache" / index;
            const auto level = readInteger(dir / "level");
            const std::string type = readTrimmed(dir / "type");
            const auto size = parseSizeWithUnit(readFile(dir / "size").value_or(""));
            // Level 1 counts the data cache, not the instruction cache.
            if (!level || *level < 1 || *level > 3 || !size || type == "Instruction") continue;
            // The level check above keeps this index within the array. Sizes are those of the
            // caches seen by one logical processor, not sums over the package.
            cache[*level] = *size;
        }

        const auto key = withPrefix("cpu", package);
        info[key("vendor")] = vendor;
        info[key("model")] = model;
        info[key("physical_cores")] = std::to_string(physicalCores);
        info[key("logical_cores")] = std::to_string(members.size());
        info[key("max_frequency")] = std::to_string(maxFrequency);
        info[key("regular_frequency")] = std::to_string(regularFrequency);
        info[key("L1_cache_size_bytes")] = std::to_string(cache[1]);
        info[key("L2_cache_size_bytes")] = std::to_string(cache[2]);
        info[key("L3_cache_size_bytes")] = std::to_string(cache[3]);
    }
    return info;
}

// Lists the graphics cards known to the kernel's DRM system, numbered as there: "card1" gives keys
// that start with "gpu_1_", even when there is no card 0.
SystemInfo::Info SystemInfo::getAllGPUInfos(const Sources& sources) {
    static const std::map<std::string, std::string> kVendorNames = {
        {"0x1002", "AMD"}, {"0x10de", "NVIDIA"}, {"0x8086", "Intel"}, {"0x1af4", "Red Hat"},
        {"0x1234", "QEMU"}, {"0x15ad", "VMware"}, {"0x1414", "Microsoft"}, {"0x106b", "Apple"},
        {"0x1a03", "ASPEED"}, {"0x102b", "Matrox"}, {"0x5143", "Qualcomm"},
    };
    Info info;
    const fs::path drm = sources.root / "sys/class/drm";
    for (const std::string& card : sortedEntries(drm)) {
        const auto id = numberAfterPrefix(card, "card");
        // Also skips the connectors of a card, which stand in the same directory.
        if (!id) continue;
        const fs::path device = drm / card / "device";
        const std::string vendorId = readTrimmed(device / "vendor");
        const std::string deviceId = readTrimmed(device / "device");
        std::error_code ec;
        // The link's target ends in the driver's name. If it cannot be read, the path is empty and
        // so is the name.
        const std::string driver = fs::read_symlink(device / "driver", ec).filename().string();
        const auto vram = readInteger(device / "mem_info_vram_total");

        const auto vendorIt = kVendorNames.find(vendorId);
        auto hexDigits = [](const std::string& text) { return text.starts_with("0x") ? text.substr(2) : text; };
        const auto key = withPrefix("gpu", *id);
        // A vendor outside the table is shown by its raw id rather than left out.
        info[key("vendor")] = vendorIt != kVendorNames.end() ? vendorIt->second : vendorId;
        info[key("model")] = readTrimmed(device / "label");
        // The driver's name forms part of the path, so without one there is nothing to read.
        info[key("driver_version")] = driver.empty() ? std::string() : readTrimmed(sources.root / "sys/module" / driver / "version");
        // Not every driver offers this file; without it the value is -1, as are the frequency and
        // the number of cores, which are not read at all.
        info[key("memory_mib")] = toText(vram ? static_cast<double>(*vram) / kMiB : -1.0);
        info[key("frequency_mhz")] = std::to_string(-1);
        info[key("cores")] = std::to_string(-1);
        info[key("vendor_id")] = hexDigits(vendorId);
        info[key("device_id")] = hexDigits(deviceId);
    }
    return info;
}

// Decodes the raw SMBIOS records that the kernel exports, one directory for each record, named by
// type and instance ("17-0"). Records that are unreadable, too short or for an empty slot are
// skipped.
SystemInfo::Info SystemInfo::getAllMemoryInfos(const Sources& sources) {
    Info info;
    const fs::path entries = sources.root / "sys/firmware/dmi/entries";
    long long moduleId = 0;
    std::vector<std::pair<long long, std::string>> memoryEntries;
    for (const std::string& name : sortedEntries(entries)) {
        if (auto instance = numberAfterPrefix(name, "17-")) memoryEntries.emplace_back(*instance, name);
    }
    // Sorts by instance number, because the text order of the names would put "17-10" before
    // "17-2".
    std::sort(memoryEntries.begin(), memoryEntries.end());
    for (const auto& [instance, name] : memoryEntries) {
        const auto raw = readFile(entries / name / "raw");
        // Byte 0 is the type of the structure and byte 1 the length of its formatted area, so both
        // must be there before anything else is read.
        if (!raw || raw->size() < 2 || static_cast<unsigned char>((*raw)[0]) != 17) continue;
        const std::string& data = *raw;
        const std::size_t length = static_cast<unsigned char>(data[1]);
        // The declared length must lie within the data, and the formatted area must hold both
        // bytes of the size word, so at least 14 bytes.
        if (length > data.size() || length <= kSmbiosMemSize + 1) continue;
        auto byteAt = [&](std::size_t offset) -> unsigned {
            // Fields past the formatted area read as 0, which lets older, shorter structures
            // through with those values unknown and keeps string bytes from being taken for
            // fields.
            return offset < length ? static_cast<unsigned char>(data[offset]) : 0U;
        };
        // Little-endian whatever the host: bytes 0x80 and 0x0C give 0x0C80 = 3200.
        auto wordAt = [&](std::size_t offset) -> unsigned { return byteAt(offset) | (byteAt(offset + 1) << 8); };
        auto dwordAt = [&](std::size_t offset) -> unsigned long {
            return wordAt(offset) | (static_cast<unsigned long>(wordAt(offset + 2)) << 16);
        };
        // Strings follow the formatted area, each zero-terminated, numbered from 1.
        auto stringAt = [&](std::size_t offset) -> std::string {
            const unsigned index = byteAt(offset);
            if (index == 0) return {};
            // Walks the set from its start, as the strings have no offsets. For "DIMM A", NUL,
            // "ACME", NUL, index 2 skips the first string and returns "ACME"; an index beyond the
            // last string gives "".
            std::size_t at = length;
            for (unsigned n = 1; at < data.size(); ++n) {
                const std::size_t end = data.find('\0', at);
                const std::size_t stop = end == std::string::npos ? data.size() : end;
                if (stop == at) break; // an empty string ends the string set
                if (n == index) return trim(std::string_view(data).substr(at, stop - at));
                at = stop + 1;
            }
            return {};
        };

        if (wordAt(kSmbiosMemSize) == 0) continue; // empty slot
        double speed = wordAt(kSmbiosMemSpeed);
        // The word cannot hold speeds from 65535 up, so this value sends the reader to the wider
        // field.
        if (speed == 0xFFFF) speed = static_cast<double>(dwordAt(kSmbiosMemExtendedSpeed));
        if (speed == 0) speed = -1.0;

        // Counted here and not taken from the instance, so the modules are numbered without gaps
        // even when slots are empty.
        const auto key = withPrefix("memory", moduleId++);
        info[key("vendor")] = stringAt(kSmbiosMemVendor);
        info[key("model")] = stringAt(kSmbiosMemPartNumber);
        info[key("name")] = stringAt(kSmbiosMemLocator);
        info[key("serial_number")] = stringAt(kSmbiosMemSerial);
        info[key("frequency_mhz")] = toText(speed);
    }
    return info;
}

// Goes through the block devices and matches the mount table to each, so that volumes and free
// space are listed under the disk that holds them. Disks without a mounted file system still
// appear, with 0 free bytes and no volumes.
SystemInfo::Info SystemInfo::getAllDiskInfos(const Sources& sources) {
    Info info;
    const fs::path block = sources.root / "sys/block";
    const std::vector<Mount> mounts = readMounts(sources);
    long long index = 0;
    for (const std::string& disk : sortedEntries(block)) {
        // Loop devices and memory-backed disks are not hardware.
        if (disk.starts_with("loop") || disk.starts_with("ram") || disk.starts_with("zram")) continue;
        const fs::path dir = block / disk;
        const auto sectors = readInteger(dir / "size"); // always in 512-byte units
        // A drive without a medium reports size 0 and is left out, without using up a number.
        if (!sectors || *sectors <= 0) continue;
        const long long sizeBytes = *sectors * 512;

        std::vector<std::string> volumes;
        std::set<std::string> countedDevices;
        std::uint64_t freeBytes = 0;
        for (const Mount& mount : mounts) {
            std::error_code ec;
            // sysfs keeps a partition as a subdirectory of its disk, so "sda1" is found below
            // "sda". Equality covers a file system placed on the whole disk. The test for an empty
            // name is needed because the bare directory would exist for every disk.
            const bool ownsDevice = mount.device == disk || (!mount.device.empty() && fs::exists(dir / mount.device, ec));
            if (!ownsDevice) continue;
            if (std::find(volumes.begin(), volumes.end(), mount.mountPoint) == volumes.end()) {
                volumes.push_back(mount.mountPoint);
            }
            // A file system mounted twice (bind mounts) is counted once.
            if (countedDevices.insert(mount.device).second && sources.freeBytes) {
                // Space that cannot be determined counts as 0, so the sum covers only the file
                // systems that answered.
                freeBytes += sources.freeBytes(mount.mountPoint).value_or(0);
            }
        }
        std::string joined;
        for (const std::string& volume : volumes) {
            if (!joined.empty()) joined += ", ";
            joined += volume;
        }

        const auto key = withPrefix("disk", index++);
        info[key("vendor")] = readTrimmed(dir / "device/vendor");
        info[key("model")] = readTrimmed(dir / "device/model");
        info[key("serial_number")] = readTrimmed(dir / "device/serial");
        info[key("size_bytes")] = std::to_string(sizeBytes);
        // Shifting by 20 divides by 1048576 and drops the fraction, unlike free_mib below, which
        // keeps it.
        info[key("size_mib")] = std::to_string(sizeBytes >> 20);
        info[key("free_bytes")] = std::to_string(freeBytes);
        info[key("free_mib")] = toText(static_cast<double>(freeBytes) / kMiB);
        info[key("volumes")] = joined;
    }
    return info;
}

SystemInfo::Info SystemInfo::getAllNetworkInfos(const Sources& sources) {
    Info info;
    if (!sources.networkInterfaces) {
        return info;
    }
    for (const NetworkInterface& itf : sources.networkInterfaces()) {
        // An interface with neither kind of address is left out, even when its MAC is known.
        if (itf.ipv4.empty() && itf.ipv6.empty()) continue;
        // The name takes the place of a number in the key, as in "network_eth0_ipv4".
        const auto key = withPrefix("network_" + itf.index);
        info[key("interface_index")] = itf.index;
        info[key("description")] = itf.description;
        info[key("mac")] = itf.mac;
        info[key("ipv4")] = itf.ipv4;
        info[key("ipv6")] = itf.ipv6;
        info[key("mask4")] = itf.mask4;
        info[key("mask6")] = itf.mask6;
    }
    return info;
}

// The four keys are always present; a field the firmware does not give, or that this process may
// not read, is "".
SystemInfo::Info SystemInfo::getMainBoardInfos(const Sources& sources) {
    const fs::path dmi = sources.root / "sys/class/dmi/id";
    const auto key = withPrefix("motherboard");
    return Info{
        {key("vendor"), readTrimmed(dmi / "board_vendor")},
        {key("name"), readTrimmed(dmi / "board_name")},
        {key("version"), readTrimmed(dmi / "board_version")},
        {key("serial_number"), readTrimmed(dmi / "board_serial")},
    };
}

SystemInfo::Info SystemInfo::collect_all_system_infos(const Sources& sources) {
    Info all;
    // The loop takes copies because merge moves entries out of its argument, and the elements of
    // an initializer list are const.
    for (Info section : {getOSInfo(sources), getCPUInfos(sources), getAllGPUInfos(sources), getAllMemoryInfos(sources),
                         getAllDiskInfos(sources), getAllNetworkInfos(sources), getMainBoardInfos(sources)}) {
        all.merge(section); // keeps the value already present on a duplicate key
    }
    return all;
}

// Builds the host Sources once and hands the same object to every collector.
SystemInfo::Info SystemInfo::collect_all_system_infos() { return collect_all_system_infos(Sources::host()); }
SystemInfo::Info SystemInfo::getOSInfo() { return getOSInfo(Sources::host()); }
SystemInfo::Info SystemInfo::getCPUInfos() { return getCPUInfos(Sources::host()); }
SystemInfo::Info SystemInfo::getAllGPUInfos() { return getAllGPUInfos(Sources::host()); }
SystemInfo::Info SystemInfo::getAllMemoryInfos() { return getAllMemoryInfos(Sources::host()); }
SystemInfo::Info SystemInfo::getAllDiskInfos() { return getAllDiskInfos(Sources::host()); }
SystemInfo::Info SystemInfo::getAllNetworkInfos() { return getAllNetworkInfos(Sources::host()); }
SystemInfo::Info SystemInfo::getMainBoardInfos() { return getMainBoardInfos(Sources::host()); }
