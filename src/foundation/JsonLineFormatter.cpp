/*
 * Turns a log record into one line of the JSON log. Structured records pass through with only a
 * line feed added; others are built member by member into the caller's buffer, with the compiler's
 * function signature first cut down to a qualified name. That cut takes two scans: one finds where
 * the parameter list starts, the next where the return type ends.
 */
#include "foundation/JsonLineFormatter.h"

#include <charconv>
#include <string_view>

namespace NXLogging {

namespace detail {

namespace {

// True when the eight characters before `end` spell the keyword, so the character at `end` is the
// first one after it.
bool endsWithOperator(std::string_view text, std::size_t end) {
    return end >= 8 && text.substr(end - 8, 8) == "operator";
}

bool isOperatorSymbol(char c) {
    return std::string_view("<>=!+-*/%^&|~[],").find(c) != std::string_view::npos;
}

} // namespace

std::string qualifiedFunctionName(const char* signature) {
    if (!signature)
        return {};
    const std::string_view text(signature);
    // The parameter list starts at the first "(" outside templates that is not part of a name
    // ("operator()", "(anonymous namespace)"). Operator symbols ("operator<<") are not brackets.
    std::size_t end = text.size();
    int angle = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (endsWithOperator(text, i)) {
            if (text.substr(i, 2) == "()") {
                // Steps over "()" of a call operator, so that the next "(" is taken as the start
                // of its parameters.
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < text.size() && isOperatorSymbol(text[j]))
                ++j;
            if (j > i) {
                // Jumps past the whole symbol; otherwise the "<<" of "operator<<" would raise
                // `angle` to 2 and the parameter list would never be found.
                i = j - 1;
                continue;
            }
        }
        const char c = text[i];
        if (c == '<') {
            ++angle;
        } else if (c == '>') {
            if (angle > 0)
                --angle;
        } else if (c == '(' && angle == 0) {
            if (text.substr(i, 21) == "(anonymous namespace)") {
                // The text is 21 characters long: 20 are skipped here and one by the loop's own
                // increment.
                i += 20;
                continue;
            }
            end = i;
            break;
        }
    }
    const std::string_view head = text.substr(0, end);
    // Drop the return type: everything up to the last space outside templates and parentheses
    // (the space of "operator new" belongs to the name).
    int depth = 0;
    // For "std::map<int, long> ns::f" the space inside the brackets is at depth 1 and ignored; the
    // one after ">" moves `start`, leaving "ns::f".
    std::size_t start = 0;
    for (std::size_t i = 0; i < head.size(); ++i) {
        const char c = head[i];
        if (endsWithOperator(head, i) && isOperatorSymbol(c)) {
            while (i + 1 < head.size() && isOperatorSymbol(head[i + 1]))
                ++i;
            continue;
        }
        if (c == '<' || c == '(')
            ++depth;
        else if ((c == '>' || c == ')') && depth > 0)
            --depth;
        else if (c == ' ' && depth == 0 && !endsWithOperator(head, i))
            start = i + 1;
    }
    return std::string(head.substr(start));
}

namespace {

// Writes the comma first, so the object must already hold a member. Only the value is escaped; the
// key must need no escaping.
void appendStringKey(std::string& out, const char* key, std::string_view value) {
    out += ",\"";
    out += key;
    out += "\":\"";
    appendEscapedJson(out, value);
    out += '"';
}

} // namespace

} // namespace detail

void JsonLineFormatter::formatInto(const LogRecord& record, std::string& out) {
    if (record.structured) {
        out.append(record.text);
        out += '\n';
        return;
    }
    const auto sinceEpoch =
        std::chrono::duration_cast<std::chrono::milliseconds>(record.time.time_since_epoch()).count();
    long seconds = static_cast<long>(sinceEpoch / 1000);
    int milliseconds = static_cast<int>(sinceEpoch % 1000);
    // Division truncates towards zero, so a time before the epoch leaves a negative remainder: -1
    // ms becomes second -1 and 999 ms.
    if (milliseconds < 0) {
        milliseconds += 1000;
        --seconds;
    }
    out += "{\"ts\":\"";
    out += detail::formatIsoDateTime(seconds, milliseconds);
    out += '"';
    detail::appendStringKey(out, "level", levelName(record.level));
    std::string function = detail::qualifiedFunctionName(record.function);
    function += '@';
    char buffer[16];
    const auto lineEnd = std::to_chars(buffer, buffer + sizeof buffer, record.line);
    function.append(buffer, lineEnd.ptr);
    detail::appendStringKey(out, "fn", function);
    detail::appendStringKey(out, "message", record.text);
    // Written once at start-up before other threads log; read without a lock like every line does.
    const auto& sessionId = detail::globalContextStorage().sessionId;
    if (sessionId)
        detail::appendStringKey(out, "session_id", *sessionId);
    out += "}\n";
}

std::string JsonLineFormatter::format(const LogRecord& record) {
    std::string out;
    formatInto(record, out);
    return out;
}

} // namespace NXLogging
