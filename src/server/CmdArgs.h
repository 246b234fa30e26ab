#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace boost {
class any;
namespace program_options {
class variables_map;
}
}  // namespace boost
class NXConfig;

// The fall-back rule of the start options: the command-line option, else the configuration key (dotted
// path) when its JSON type fits, else the built-in default. Configuration values are never coerced
// between JSON types and never wrapped: a value of another type, or an integer outside the range of the
// option, silently gives the default.
class CmdArgs {
public:
    // The positive switch wins, then the negative one, then the configuration, then the default.
    static bool resolveBoolOption(const boost::program_options::variables_map& vm, const std::string& positive,
                                  const std::string& negative, const std::string& configKey, bool defaultValue,
                                  const NXConfig& config);

    // Built for std::string, double and int.
    template <class T>
    static T resolveValueOption(const boost::program_options::variables_map& vm, const std::string& option,
                                const std::string& configKey, const T& defaultValue, const NXConfig& config);

    // Built for bool (JSON boolean), int (JSON integer within int), double (any JSON number) and
    // std::string (JSON string).
    template <class T>
    static T configValueOrDefault(const NXConfig& config, const std::string& configKey, const T& defaultValue);

    // The value at the dotted key, walking objects only; null when a segment is missing or meets a value
    // that is not an object. An empty key gives the root.
    static nlohmann::json configValueByPath(const nlohmann::json& root, const std::string& key);
};

// The value type of a `listen-port` option: the option parser's own conversion would wrap a text of -1
// to 65535. Only 0 to 65535 in decimal digits is accepted.
struct ListenPortArg {
    std::uint16_t value = 0;
};
// Found by argument-dependent lookup from the option parser; throws its invalid_option_value.
void validate(boost::any& out, const std::vector<std::string>& values, ListenPortArg*, int);
