#pragma once
// The command line of the test programs: one way to parse it, answer --help and refuse a usage error.
#include <iostream>
#include <optional>

#include <boost/program_options.hpp>

namespace tool_options {

// Parses argv into the variables of `description` (which must have "help"). Nothing to go on with the
// run; otherwise the exit code: 0 after printing the options for --help, 2 after a usage error, which goes
// to standard error after `program` with the options. `values` (optional) receives what was given.
inline std::optional<int> parse(int argc, char** argv, const boost::program_options::options_description& description,
                                const char* program, boost::program_options::variables_map* values = nullptr) {
    boost::program_options::variables_map parsed;
    try {
        boost::program_options::store(boost::program_options::parse_command_line(argc, argv, description), parsed);
        if (parsed.count("help")) {
            std::cout << description << "\n";
            return 0;
        }
        boost::program_options::notify(parsed);
    } catch (const std::exception& error) {
        std::cerr << program << ": " << error.what() << "\n" << description << "\n";
        return 2;
    }
    if (values) *values = std::move(parsed);
    return std::nullopt;
}

}  // namespace tool_options
