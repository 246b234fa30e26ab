#include "simulator/ResponderIntegrationFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "foundation/NXLogging.h"

namespace fs = std::filesystem;

bool ResponderIntegrationFiles::writeIpRequestFile(const std::string& path, IPv4 ip, IPv4 mask, const char* context) {
    const std::string ctx = context ? context : "(null)";
    try {
        if (path.empty()) {
            NXLOG_ERROR().message(ctx + ": integration.ip_request_file_path is empty");
            return false;
        }
        const std::string temporary = path + ".tmp";
        const fs::path parent = fs::path(path).parent_path();
        if (!parent.empty()) {
            std::error_code error;
            fs::create_directories(parent, error);
            if (error) {
                NXLOG_ERROR().message(ctx + ": failed to create directory '" + parent.string() + "': " + error.message());
                return false;
            }
        }
        {
            std::ofstream out(temporary, std::ios::out | std::ios::trunc | std::ios::binary);
            if (!out.is_open()) {
                NXLOG_ERROR().message(ctx + ": failed to open temp file '" + temporary + "'");
                return false;
            }
            out << ip.toString() << '\n' << mask.toString() << '\n';
            out.flush();
            if (!out) {
                NXLOG_ERROR().message(ctx + ": failed while writing temp file '" + temporary + "'");
                return false;
            }
        }
        if (std::rename(temporary.c_str(), path.c_str()) != 0) {
            std::error_code ignored;
            fs::remove(path, ignored);
            if (std::rename(temporary.c_str(), path.c_str()) != 0) {
                const std::string reason = std::strerror(errno);
                fs::remove(temporary, ignored);
                NXLOG_ERROR().message(ctx + ": failed to move temp file to '" + path + "': " + reason);
                return false;
            }
        }
        NXLOG_INFO().message(ctx + ": wrote requested IP " + ip.toString() + " mask " + mask.toString() + " to " + path);
        return true;
    } catch (const std::exception& error) {
        NXLOG_ERROR().message(ctx + ": failed to write IP request file '" + path + "': " + error.what());
        return false;
    }
}
