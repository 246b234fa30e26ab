#include "rest/RecordRead.h"

#include <nlohmann/json.hpp>

namespace ks::rest {

namespace {

// Refused: a member of the wrong type or range (the library's type error); NotOneOf: a text that is not
// one of an enumeration's values (the reader's std::invalid_argument).
enum class ReadOutcome { Read, MissingMember, Refused, NotOneOf };

ReadOutcome tryRead(const nlohmann::json& body, const std::function<void(const nlohmann::json&)>& read,
                    std::string& reason) {
    try {
        read(body);
        return ReadOutcome::Read;
    } catch (const nlohmann::json::out_of_range&) {
        return ReadOutcome::MissingMember;
    } catch (const nlohmann::json::exception& e) {
        reason = readerText(e);
        return ReadOutcome::Refused;
    } catch (const std::exception& e) {
        reason = readerText(e);
        return ReadOutcome::NotOneOf;
    }
}

bool refused(ReadOutcome outcome) { return outcome == ReadOutcome::Refused || outcome == ReadOutcome::NotOneOf; }

// Bodies with more members than this are refused without naming the member (each try reads the body a few
// times).
constexpr std::size_t kMaxMembersToName = 64;

// True when `key` is the member the read stops at: without it (when that leaves a readable body), or with
// a value of another type in its place, the refusal goes. A required member that is fine only moves the
// failure to a missing member when removed, and keeps the refusal of a later member when replaced.
bool isMemberAtFault(const nlohmann::json& body, const std::string& key,
                     const std::function<void(const nlohmann::json&)>& read) {
    std::string ignored;
    nlohmann::json trial = body;
    trial.erase(key);
    if (tryRead(trial, read, ignored) == ReadOutcome::Read)
        return true;
    const nlohmann::json stand_ins[] = {0, "", false, nlohmann::json::array(), nlohmann::json::object()};
    for (const auto& stand_in : stand_ins) {
        trial = body;
        trial[key] = stand_in;
        if (!refused(tryRead(trial, read, ignored)))
            return true;
    }
    return false;
}

} // namespace

std::string readerText(const std::exception& error) {
    std::string text = error.what();
    if (text.starts_with("[json.exception.")) {
        const auto end = text.find("] ");
        if (end != std::string::npos)
            text.erase(0, end + 2);
    }
    return text;
}

std::optional<std::string> readRecordMembers(const nlohmann::json& body,
                                             const std::function<void(const nlohmann::json&)>& read) {
    std::string reason;
    const ReadOutcome outcome = tryRead(body, read, reason);
    if (!refused(outcome))
        return std::nullopt;
    if (body.is_object() && body.size() <= kMaxMembersToName) {
        for (const auto& [key, value] : body.items()) {
            if (!isMemberAtFault(body, key, read))
                continue;
            if (outcome == ReadOutcome::NotOneOf && value.is_string())
                return "Invalid " + key + ": " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            // A container holds the fault somewhere inside: name the member, quote the reader.
            constexpr std::string_view kTypeMust = "type must be ";
            if (reason.starts_with(kTypeMust) && !value.is_structured())
                return key + " must be " + reason.substr(kTypeMust.size());
            return "Invalid " + key + ": " + reason;
        }
    }
    return "The request body has a member that cannot be read: " + reason;
}

} // namespace ks::rest
