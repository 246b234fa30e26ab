#pragma once
#include <cstddef>
#include <map>
#include <optional>

// How the sources of a table fed from the network share it (one source: one peer address). Two bounds:
// - `perSource`: one source holds at most this many entries (0: no such bound);
// - `table`: the entries every source together may hold (0: none). Once the table holds that many, it is
//   divided among the sources holding entries, the asking one included: a source under that fair share
//   takes its place from the source holding the most, when that one holds more than the fair share;
//   otherwise the entry is refused.
// So one host's flood holds at most its share, and a source that arrives while the table is full still
// gets in up to the fair share. The Art-RDM table keeps the same rule.
//
// SourceShares keeps only the counts: its owner adds and removes entries as its table changes, asks
// decide() before adding an entry, and removes the donor's entry when told to take from one.
//
// Threads: no lock; the owner's lock covers it.
struct SourceShareLimits {
    // One source's share when nothing else sets it: a quarter of the table, so that one flooding host
    // leaves room for the others, and a real node still holds more than its ports carry.
    static constexpr std::size_t kDefaultDivisor = 4;

    std::size_t perSource = 0;
    std::size_t table = 0;

    // A table of `table` entries with the default share per source (at least 1).
    static SourceShareLimits forTable(std::size_t table) {
        return {table / kDefaultDivisor ? table / kDefaultDivisor : 1, table};
    }
};

template <class Source>
class SourceShares {
public:
    struct Decision {
        enum class Kind { Take, TakeFromDonor, Refuse };
        Kind kind = Kind::Take;
        std::optional<Source> donor;  // with TakeFromDonor: the source that gives up one entry
        std::size_t share = 0;        // with Refuse: the share that refused it (per source, or the fair one)
    };

    explicit SourceShares(SourceShareLimits limits = {}) : limits_(limits) {}

    const SourceShareLimits& limits() const { return limits_; }
    void setLimits(SourceShareLimits limits) { limits_ = limits; }

    // What one more entry of `source` gets now; changes nothing.
    Decision decide(const Source& source) const {
        const std::size_t own = held(source);
        if (limits_.perSource != 0 && own >= limits_.perSource)
            return {Decision::Kind::Refuse, std::nullopt, limits_.perSource};
        if (limits_.table == 0 || total_ < limits_.table) return {};
        const std::size_t holders = held_.size() + (own == 0 ? 1 : 0);
        const std::size_t fair = limits_.table / holders;
        if (own >= fair) return {Decision::Kind::Refuse, std::nullopt, fair};
        auto largest = held_.end();
        for (auto it = held_.begin(); it != held_.end(); ++it)
            if (!(it->first == source) && (largest == held_.end() || it->second > largest->second)) largest = it;
        if (largest == held_.end() || largest->second <= fair) return {Decision::Kind::Refuse, std::nullopt, fair};
        return {Decision::Kind::TakeFromDonor, largest->first, fair};
    }

    void add(const Source& source) {
        ++held_[source];
        ++total_;
    }
    void remove(const Source& source) {
        auto it = held_.find(source);
        if (it == held_.end()) return;
        --total_;
        if (--it->second == 0) held_.erase(it);
    }
    void clear() {
        held_.clear();
        total_ = 0;
    }

    std::size_t held(const Source& source) const {
        auto it = held_.find(source);
        return it == held_.end() ? 0 : it->second;
    }
    std::size_t total() const { return total_; }
    // Sources holding at least one entry.
    std::size_t sourceCount() const { return held_.size(); }

private:
    SourceShareLimits limits_;
    std::map<Source, std::size_t> held_;
    std::size_t total_ = 0;
};
