#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Describes the host as one flat map sorted by key: operating system, processors, graphics processors,
// memory modules, disks, network interfaces and the mainboard. The keys are stored as database metadata
// and attached to crash reports, so their spelling is fixed (including "endianess" and the capital L of
// the cache keys): os_name, cpu_0_L2_cache_size_bytes, gpu_0_memory_mib, disk_1_free_mib,
// network_eth0_ipv4, motherboard_serial_number, ...
//
// The data comes from uname, /etc/os-release, /proc (cpuinfo, mounts), /sys (cpu caches and frequencies,
// drm cards, block devices, SMBIOS memory entries, DMI board ids), statvfs and getifaddrs. A value that
// cannot be determined is an empty text, or -1 (-1.000000 for fractions). Nothing is cached and nothing
// is logged; the functions share no state and may run on any thread. Collection reads the whole machine:
// call it once per run.
class SystemInfo {
public:
    using Info = std::map<std::string, std::string>;
    using KeyBuilder = std::function<std::string(const std::string& name)>;

    struct Uname {
        std::string sysname;
        std::string release;
        std::string machine;
    };

    struct NetworkInterface {
        std::string index; // the interface name, which also forms the key prefix
        std::string description;
        std::string mac;   // upper-case, colon-separated; empty when the interface has none
        std::string ipv4;
        std::string ipv6;
        std::string mask4;
        std::string mask6;
    };

    // Where the readers look. host() reads the running machine; tests point `root` at a directory tree
    // that mimics /proc, /sys and /etc and replace the three functions.
    struct Sources {
        std::filesystem::path root = "/";
        std::function<Uname()> uname;
        // Free bytes of the file system mounted at a path (statvfs); nothing when unknown.
        std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> freeBytes;
        std::function<std::vector<NetworkInterface>()> networkInterfaces;

        static Sources host();
    };

    // The seven sections merged in the order below; on a duplicate key the first value wins.
    static Info collect_all_system_infos();
    static Info collect_all_system_infos(const Sources& sources);

    static Info getOSInfo();
    static Info getOSInfo(const Sources& sources);
    static Info getCPUInfos();
    static Info getCPUInfos(const Sources& sources);
    static Info getAllGPUInfos();
    static Info getAllGPUInfos(const Sources& sources);
    static Info getAllMemoryInfos();
    static Info getAllMemoryInfos(const Sources& sources);
    static Info getAllDiskInfos();
    static Info getAllDiskInfos(const Sources& sources);
    static Info getAllNetworkInfos();
    static Info getAllNetworkInfos(const Sources& sources);
    static Info getMainBoardInfos();
    static Info getMainBoardInfos(const Sources& sources);

    // prefix + "_" + name, and prefix + "_" + index + "_" + name.
    static KeyBuilder withPrefix(std::string prefix);
    static KeyBuilder withPrefix(std::string prefix, long long index);
};
