#pragma once
// Reading a record from a JSON body with a refusal that a client can act on. The generated readers say
// what was wrong ("type must be number, but is string") but not where; these name the member.

#include <expected>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace ks::rest {

// Runs `read` over `body`. A member of the wrong type, out of the record's range, not a whole number where
// one is wanted, or not one of its enumeration's texts gives the refusal text, which names the member
// ("dmxStartAddress must be number, but is string"; the member is found by reading the body again without
// it, for bodies of up to 64 members). A missing required member is not refused here: nothing is returned
// and what was read before it stays (the service says which member it needs).
std::optional<std::string> readRecordMembers(const nlohmann::json& body,
                                             const std::function<void(const nlohmann::json&)>& read);

// The reader's own text without the JSON library's "[json.exception.type_error.302] " prefix.
std::string readerText(const std::exception& error);

} // namespace ks::rest
