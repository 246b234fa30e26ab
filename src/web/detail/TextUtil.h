/*
 * Locale-independent text helpers that change or compare only ASCII letters, so bytes outside A-Z,
 * such as those of UTF-8 sequences, pass through lowerCopy unchanged and must match exactly in
 * iequals and istartsWith.
 */
#pragma once
#include <string>
#include <string_view>

namespace web::detail {

inline char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    return true;
}

inline bool istartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

inline std::string lowerCopy(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        c = asciiLower(c);
    return out;
}

// The result points into the caller's characters, which must outlive it; CR and LF stay.
inline std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

} // namespace web::detail
