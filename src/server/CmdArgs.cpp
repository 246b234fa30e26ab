/*
 * Resolves start options from the parsed command line, then from the JSON configuration, then from
 * a given default. A lookup walks the dotted key to a JSON value, and a strict per-type conversion
 * decides whether that value may be used or the default stands. The templates are defined here and
 * instantiated explicitly for the supported types. The port validator at the end works on its own,
 * called by the option parser while it reads the command line.
 */
#include "server/CmdArgs.h"

#include <cstdint>
#include <limits>

#include <boost/program_options.hpp>
#include <nlohmann/json.hpp>

#include "foundation/NXConfig.h"

namespace {

// Has no general body: a type without a specialization below fails at link time instead of being
// converted loosely.
template <class T>
bool convert(const nlohmann::json& value, T& out);

template <>
bool convert<bool>(const nlohmann::json& value, bool& out) {
    if (!value.is_boolean()) return false;
    out = value.get<bool>();
    return true;
}

// The unsigned case must come first, because is_number_integer is true for unsigned values too.
// Read as signed, 18446744073709551615 would turn into -1 and pass the range check.
template <>
bool convert<int>(const nlohmann::json& value, int& out) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // 3000000000 is refused here instead of wrapping to a negative int.
        if (number > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return false;
        out = static_cast<int>(number);
        return true;
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        // Compared in 64 bits, before the cast narrows the value. A number stored as floating
        // point, such as 5.0, reaches neither branch and is refused.
        if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) return false;
        out = static_cast<int>(number);
        return true;
    }
    return false;
}

template <>
bool convert<double>(const nlohmann::json& value, double& out) {
    // Integers are accepted as well, so a configured 5 gives 5.0.
    if (!value.is_number()) return false;
    out = value.get<double>();
    return true;
}

template <>
bool convert<std::string>(const nlohmann::json& value, std::string& out) {
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
}

} // namespace

nlohmann::json CmdArgs::configValueByPath(const nlohmann::json& root, const std::string& key) {
    if (root.is_null()) {
        return nullptr;
    }
    if (key.empty()) {
        return root;
    }
    // Walks by pointer, so the subtrees on the way are not copied; only the value found at the end
    // is.
    const nlohmann::json* current = &root;
    std::size_t start = 0;
    while (true) {
        // For "a.b" the first round finds the dot at 1, takes "a" and sets start to 2; the second
        // finds no dot, takes "b" and returns its value. Empty segments are not skipped: "a..b"
        // looks for an empty key inside "a".
        const std::size_t dot = key.find('.', start);
        const std::string segment = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!current->is_object()) {
            return nullptr;
        }
        const auto it = current->find(segment);
        if (it == current->end()) {
            return nullptr;
        }
        current = &*it;
        if (dot == std::string::npos) {
            return *current;
        }
        start = dot + 1;
    }
}

template <class T>
T CmdArgs::configValueOrDefault(const NXConfig& config, const std::string& configKey, const T& defaultValue) {
    try {
        const nlohmann::json value = configValueByPath(config.getFullConfig(), configKey);
        T out{};
        // A missing key arrives as JSON null, which no conversion accepts, so it gives the default
        // just as a wrong type does.
        return convert<T>(value, out) ? out : defaultValue;
    } catch (const nlohmann::json::exception&) {
        return defaultValue;
    }
}

bool CmdArgs::resolveBoolOption(const boost::program_options::variables_map& vm, const std::string& positive,
                                const std::string& negative, const std::string& configKey, bool defaultValue,
                                const NXConfig& config) {
    // Presence alone is not enough: a switch that was not given can still be in the map with a
    // default of false, so its value is read too.
    auto isSet = [&vm](const std::string& name) { return vm.count(name) != 0 && vm[name].as<bool>(); };
    if (isSet(positive)) return true;
    if (isSet(negative)) return false;
    return configValueOrDefault<bool>(config, configKey, defaultValue);
}

template <class T>
T CmdArgs::resolveValueOption(const boost::program_options::variables_map& vm, const std::string& option,
                              const std::string& configKey, const T& defaultValue, const NXConfig& config) {
    // The map also counts an option filled from a default declared with the parser, and such an
    // option would hide the configuration key.
    if (vm.count(option) != 0) {
        // The option must have been declared with exactly type T, or as throws.
        return vm[option].as<T>();
    }
    return configValueOrDefault<T>(config, configKey, defaultValue);
}

// Other source files see only the declarations, so a further type needs a line here as well as a
// convert specialization.
template bool CmdArgs::configValueOrDefault<bool>(const NXConfig&, const std::string&, const bool&);
template int CmdArgs::configValueOrDefault<int>(const NXConfig&, const std::string&, const int&);
template double CmdArgs::configValueOrDefault<double>(const NXConfig&, const std::string&, const double&);
template std::string CmdArgs::configValueOrDefault<std::string>(const NXConfig&, const std::string&,
                                                                const std::string&);
template int CmdArgs::resolveValueOption<int>(const boost::program_options::variables_map&, const std::string&,
                                              const std::string&, const int&, const NXConfig&);
template double CmdArgs::resolveValueOption<double>(const boost::program_options::variables_map&,
                                                    const std::string&, const std::string&, const double&,
                                                    const NXConfig&);
template std::string CmdArgs::resolveValueOption<std::string>(const boost::program_options::variables_map&,
                                                              const std::string&, const std::string&,
                                                              const std::string&, const NXConfig&);

// The unnamed pointer only selects this overload by type; its value is not used.
void validate(boost::any& out, const std::vector<std::string>& values, ListenPortArg*, int) {
    // Throws when the option was already given, so a second port does not silently replace the
    // first.
    boost::program_options::validators::check_first_occurrence(out);
    const std::string& text = boost::program_options::validators::get_single_string(values);
    // Refuses signs and spaces, such as "-1" or "+80". The limit of five characters also keeps
    // stoul far from overflow.
    const bool digitsOnly =
        !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
    // "70000" passes the digit test and is stopped here, while "00080" is accepted as 80.
    if (!digitsOnly || std::stoul(text) > 65535) {
        throw boost::program_options::invalid_option_value(text);
    }
    out = boost::any(ListenPortArg{static_cast<std::uint16_t>(std::stoul(text))});
}
