// The HTTP benchmarks' load generator: wrk run through the shell, its request rate and latency
// percentiles read from its --latency report.
#pragma once

#include <cstdio>
#include <regex>
#include <string>

namespace bench {

// Standard output of a shell command; empty when it cannot be started.
inline std::string runCommand(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

inline bool wrkInstalled() { return !runCommand("command -v wrk").empty(); }

struct WrkFigures {
    double requestsPerSecond = 0, p50 = 0, p99 = 0;
    bool non2xx = false;
    std::string output;
};

inline double wrkMilliseconds(const std::string& value, const std::string& unit) {
    const double v = std::stod(value);
    if (unit == "us")
        return v / 1000.0;
    if (unit == "s")
        return v * 1000.0;
    return v;
}

// `arguments`: wrk's options and the URL (--latency is added).
inline WrkFigures wrk(const std::string& arguments) {
    WrkFigures f;
    f.output = runCommand("wrk --latency " + arguments + " 2>&1");
    std::smatch m;
    if (std::regex_search(f.output, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
        f.requestsPerSecond = std::stod(m[1]);
    if (std::regex_search(f.output, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s))")))
        f.p99 = wrkMilliseconds(m[1], m[2]);
    if (std::regex_search(f.output, m, std::regex(R"(\n\s+50%\s+([0-9.]+)(us|ms|s))")))
        f.p50 = wrkMilliseconds(m[1], m[2]);
    f.non2xx = f.output.find("Non-2xx") != std::string::npos;
    return f;
}

} // namespace bench
