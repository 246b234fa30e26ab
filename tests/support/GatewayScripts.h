#pragma once
// The emulated gateway's "integration" section with marker scripts in a test's folder: each script
// appends a line to <dir>/scripts.log ("shutdown", "update <image>", "reset"), so a test sees what the
// device would have run, and the IP request file and the extraction folder stay inside the folder too.
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace korvtest {

inline nlohmann::json gatewayMarkerScripts(const std::string& dir) {
    const std::string log = dir + "/scripts.log";
    std::ofstream(dir + "/shutdown.sh") << "echo shutdown >> '" << log << "'\n";
    std::ofstream(dir + "/update.sh") << "echo \"update $1\" >> '" << log << "'\n";
    std::ofstream(dir + "/reset.sh") << "echo reset >> '" << log << "'\n";
    return {{"ip_request_file_path", dir + "/ip"},
            {"shutdown_script_path", dir + "/shutdown.sh"},
            {"software_update_script_path", dir + "/update.sh"},
            {"factory_reset_script_path", dir + "/reset.sh"},
            {"software_extraction_path", dir + "/update"}};
}

} // namespace korvtest
