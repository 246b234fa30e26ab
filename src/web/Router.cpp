/*
 * Maps a method and path to a registered target. Paths without parameters sit in a hash map and
 * are looked up first; paths with {name} segments and regexes share a list that is tried in
 * registration order. add validates a route and merges it into the entry of the same pattern, so
 * one entry holds a target per method. match uses that table to tell an unknown path from a known
 * path with the wrong method, and collects the allowed methods for the second case.
 */
#include "web/Router.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <unordered_map>

namespace web {

namespace {

// Either literal is compared with the path or parameter captures from it; matchPattern tells them
// apart by whether parameter is empty.
struct Segment {
    std::string literal;
    std::string parameter; // non-empty for a {name} segment
};

// Skips the first character without looking at it and needs at least one, since substr throws
// std::out_of_range for position 1 of an empty path. The views point into path.
std::vector<std::string_view> splitPath(std::string_view path) {
    // "/a/b" -> "a","b"; "/" -> ""; "/a/" -> "a",""
    std::vector<std::string_view> out;
    std::size_t pos = 1;
    while (true) {
        const auto slash = path.find('/', pos);
        out.push_back(path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
        if (slash == std::string_view::npos)
            break;
        pos = slash + 1;
    }
    return out;
}

} // namespace

struct Router::Impl {
    struct Entry {
        Kind kind = Kind::Path;
        std::string pattern;
        std::vector<Segment> segments; // for {name} patterns
        std::optional<boost::regex> regex;
        std::map<HttpMethod, Target> methods;
    };

    std::unordered_map<std::string, Entry> exact;
    std::vector<Entry> patterns; // patterns and regexes, in registration order

    // HEAD falls back to the GET target when it has none of its own. The pointer refers into the
    // entry's map, so the target is not copied.
    static const Target* pick(const Entry& entry, HttpMethod method) {
        auto it = entry.methods.find(method);
        if (it == entry.methods.end() && method == HttpMethod::Head)
            it = entry.methods.find(HttpMethod::Get);
        return it == entry.methods.end() ? nullptr : &it->second;
    }

    // Adds to what is already in the list, so methods from several matching entries are merged
    // without duplicates.
    static void collectAllowed(const Entry& entry, std::vector<HttpMethod>& allowed) {
        for (const auto& item : entry.methods)
            if (std::find(allowed.begin(), allowed.end(), item.first) == allowed.end())
                allowed.push_back(item.first);
    }

    static bool matchPattern(const Entry& entry, std::string_view path, Match& out) {
        if (entry.kind == Kind::Regex) {
            boost::match_results<std::string_view::const_iterator> groups;
            // The regex has to cover the whole path, not just a part of it.
            if (!boost::regex_match(path.begin(), path.end(), groups, *entry.regex))
                return false;
            out.parameters.clear();
            out.named.clear();
            // Group 0 is the whole match and is left out. A group that took no part in the match
            // gives an empty string, so the later ones keep their positions.
            for (std::size_t i = 1; i < groups.size(); ++i)
                out.parameters.emplace_back(groups[i].first, groups[i].second);
            return true;
        }
        const auto parts = splitPath(path);
        // A parameter stands for exactly one segment, so the counts must agree. /sets/{id} matches
        // /sets/42 with id = 42, but not /sets/42/ (three segments, the last one empty).
        if (parts.size() != entry.segments.size())
            return false;
        // Collected locally so that out stays untouched when a later segment fails.
        std::vector<std::string> values;
        std::vector<std::pair<std::string, std::string>> named;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const auto& segment = entry.segments[i];
            if (segment.parameter.empty()) {
                if (parts[i] != segment.literal)
                    return false;
            } else {
                // A parameter needs at least one character: /sets/ does not match /sets/{id}.
                if (parts[i].empty())
                    return false;
                values.emplace_back(parts[i]);
                named.emplace_back(segment.parameter, std::string(parts[i]));
            }
        }
        out.parameters = std::move(values);
        out.named = std::move(named);
        return true;
    }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Router::~Router() = default;
// A moved-from router has no Impl, so it may only be assigned to or destroyed.
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

// The checks and the regex compilation come before a new entry is made, so a rejected route leaves
// the table as it was.
void Router::add(Kind kind, const std::string& pattern, const std::vector<HttpMethod>& methods, Target target) {
    if (methods.empty())
        throw std::invalid_argument("route without methods: " + pattern);
    Impl::Entry* entry = nullptr;
    if (kind == Kind::Path) {
        if (pattern.empty() || pattern.front() != '/')
            throw std::invalid_argument("route path must start with '/': " + pattern);
        std::vector<Segment> segments;
        bool hasParameter = false;
        for (const auto part : splitPath(pattern)) {
            Segment segment;
            if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
                segment.parameter = std::string(part.substr(1, part.size() - 2));
                if (segment.parameter.find_first_of("{}/") != std::string::npos)
                    throw std::invalid_argument("malformed path parameter in " + pattern);
                hasParameter = true;
            } else {
                if (part.find_first_of("{}") != std::string_view::npos)
                    throw std::invalid_argument("malformed path parameter in " + pattern);
                segment.literal = std::string(part);
            }
            segments.push_back(std::move(segment));
        }
        if (!hasParameter) {
            // Finds the entry or creates it, so further methods for the same path join the
            // existing ones.
            entry = &impl_->exact[pattern];
            entry->kind = Kind::Path;
            entry->pattern = pattern;
        } else {
            // The text of the pattern is compared, so /a/{x} and /a/{y} are separate entries. A
            // repeated pattern keeps its first place in the order.
            for (auto& existing : impl_->patterns)
                if (existing.kind == Kind::Path && existing.pattern == pattern)
                    entry = &existing;
            if (!entry) {
                // The reference holds only until the next emplace_back, which is long enough for
                // the method loop below.
                auto& created = impl_->patterns.emplace_back();
                created.kind = Kind::Path;
                created.pattern = pattern;
                created.segments = std::move(segments);
                entry = &created;
            }
        }
    } else {
        for (auto& existing : impl_->patterns)
            if (existing.kind == Kind::Regex && existing.pattern == pattern)
                entry = &existing;
        if (!entry) {
            boost::regex compiled(pattern); // throws boost::regex_error when malformed
            auto& created = impl_->patterns.emplace_back();
            created.kind = Kind::Regex;
            created.pattern = pattern;
            created.regex = std::move(compiled);
            entry = &created;
        }
    }
    for (const auto method : methods)
        entry->methods[method] = target; // a later registration replaces the earlier one
}

// Exact paths are sorted because the hash map has no stable order; patterns keep registration
// order, which is also the order in which match tries them.
std::vector<std::pair<HttpMethod, std::string>> Router::routes() const {
    std::vector<std::pair<HttpMethod, std::string>> out;
    std::vector<const Impl::Entry*> exact;
    for (const auto& item : impl_->exact)
        exact.push_back(&item.second);
    std::sort(exact.begin(), exact.end(), [](const auto* a, const auto* b) { return a->pattern < b->pattern; });
    for (const auto* entry : exact)
        for (const auto& method : entry->methods)
            out.emplace_back(method.first, entry->pattern);
    for (const auto& entry : impl_->patterns)
        for (const auto& method : entry.methods)
            out.emplace_back(method.first, entry.pattern);
    return out;
}

Router::Match Router::match(HttpMethod method, std::string_view path) const {
    Match result;
    bool pathMatched = false;
    // The path is compared literally, so /a and /a/ are different routes.
    if (const auto it = impl_->exact.find(std::string(path)); it != impl_->exact.end()) {
        pathMatched = true;
        if (const auto* target = Impl::pick(it->second, method)) {
            result.outcome = Outcome::Found;
            result.target = target;
            return result;
        }
        // An exact path owns its path: another method is refused, never handed to a pattern that would
        // read the path as a parameter ("/api/sets/capture" is no set id).
        Impl::collectAllowed(it->second, result.allowed);
        result.outcome = Outcome::MethodNotAllowed;
        return result;
    }
    for (const auto& entry : impl_->patterns) {
        Match candidate;
        if (!Impl::matchPattern(entry, path, candidate))
            continue;
        pathMatched = true;
        // A pattern that fits but lacks the method does not end the search. With GET on /a/{x} and
        // POST on /a/{y}, a POST to /a/1 passes over the first entry and is found in the second.
        if (const auto* target = Impl::pick(entry, method)) {
            candidate.outcome = Outcome::Found;
            candidate.target = target;
            return candidate;
        }
        // Kept in result rather than candidate, so the methods add up over the matching patterns
        // and are returned only if none of them has a target.
        Impl::collectAllowed(entry, result.allowed);
    }
    result.outcome = pathMatched ? Outcome::MethodNotAllowed : Outcome::NotFound;
    return result;
}

} // namespace web
