// AlertRepository's rule records: the kept rule rows, create and update by revision, delete.
#include "alerts/AlertRepositoryInternal.h"

#include "foundation/NXLogging.h"

namespace ks::alerts {

using namespace repository;

// Takes neither a lock nor a transaction itself, so it must run where the caller already has both;
// ruleRows passes it to keptRead for that read.
json AlertRepository::rulesLocked(const std::string& rigId) const {
    SQLite::Statement query(store_.database(),
                            "SELECT id,revision,document,updated_at FROM alert_rules WHERE rigId=? ORDER BY id");
    query.bind(1, rigId);
    json rows = json::array();
    std::size_t unaddressable = 0;
    while (query.executeStep()) {
        // A rule saved under an id that is not UTF-8 (accepted once) can be neither listed nor named in an
        // incident: it is left out, so that it stops neither the overview nor the monitor.
        const std::string id = textColumn(query, 0);
        if (!validIdentity(id)) {
            ++unaddressable;
            continue;
        }
        rows.push_back(json{{"id", id}, {"revision", integerColumn(query, 1)}, {"rule", parsedColumn(query, 2)},
                            {"updatedAt", integerColumn(query, 3)}});
    }
    // There is one flag, not one per rig, and it is set only when a read meets such a row. The
    // first rig affected is logged with that read's count; later reads, and other rigs, stay
    // silent.
    if (unaddressable > 0 && !unaddressableRulesLogged_.exchange(true)) {
        NXLOG_WARNING()
            .kv("rigId", rigId)
            .kv("count", unaddressable)
            .message("Alert rules with an invalid id are ignored; save them again under a new id");
    }
    return rows;
}

// Hands out a copy that the caller may change. ruleRows shares the kept document itself, which is
// why that one is const.
json AlertRepository::rules(const std::string& rigId) const { return *ruleRows(rigId); }

std::shared_ptr<const json> AlertRepository::ruleRows(const std::string& rigId) const {
    return keptRead(keptRules_, rigId, [&] { return rulesLocked(rigId); });
}

// A revision of 0 creates the rule; a higher one updates it only if the row still has that
// revision. Two callers that both read revision 3 and save with 3: the first makes it 4, the
// second matches no row and gets false.
bool AlertRepository::putRule(const std::string& rigId, const std::string& ruleId, const json& document,
                              std::int64_t expectedRevision, std::int64_t nowMs) {
    requireIdentity(ruleId);
    // The largest value is refused because the update stores revision+1, and SQLite turns an
    // integer sum that overflows into a floating-point number.
    if (expectedRevision < 0 || expectedRevision == std::numeric_limits<std::int64_t>::max() || nowMs < 0)
        invalidRevisionOrTime();
    // Parsed before the store is touched, so a document that parseRule refuses writes nothing.
    // What is stored is the caller's document, not this parsed form.
    const RuleDefinition rule = parseRule(document);

    return withRig(rigId, true, [&](SQLite::Database& database) {
        // The counter is read in the same withRig call as the write, and it replaces any
        // "configurationAfter" the caller sent.
        json stored = document;
        if (usesConfigurationWindow(rule))
            stored["configurationAfter"] = configurationEventCounter(database);
        const std::string text = stored.dump();

        int changed = 0;
        if (expectedRevision == 0) {
            // The built-in rule neither counts towards the limit nor is held back by it, so it can
            // be created even when a rig has its full number of other rules.
            if (ruleId != kBuiltInRuleId) {
                SQLite::Statement count(database,
                                        "SELECT COUNT(*) FROM alert_rules WHERE rigId=? AND id<>? AND NOT EXISTS "
                                        "(SELECT 1 FROM alert_rules WHERE rigId=? AND id=?)");
                SQLite::bind(count, rigId, kBuiltInRuleId, rigId, ruleId);
                // Zero when the id exists already: that create changes nothing and is not refused.
                if (count.executeStep() && count.getColumn(0).getInt64() >= kMaxRulesPerRig)
                    throw std::invalid_argument("Too many alert rules");
            }
            // A create never overwrites: if the id is taken, no row changes and the caller gets
            // false, the same answer as for an outdated revision.
            SQLite::Statement insert(database,
                                     "INSERT INTO alert_rules (rigId,id,revision,document,updated_at) "
                                     "VALUES (:rig,:id,1,:document,:now) ON CONFLICT(rigId,id) DO NOTHING");
            insert.bind(":rig", rigId);
            insert.bind(":id", ruleId);
            insert.bind(":document", text);
            insert.bind(":now", static_cast<std::int64_t>(nowMs));
            changed = insert.exec();
        } else {
            SQLite::Statement update(database,
                                     "UPDATE alert_rules SET revision=revision+1,document=:document,updated_at=:now "
                                     "WHERE rigId=:rig AND id=:id AND revision=:revision");
            update.bind(":document", text);
            update.bind(":now", static_cast<std::int64_t>(nowMs));
            update.bind(":rig", rigId);
            update.bind(":id", ruleId);
            update.bind(":revision", static_cast<std::int64_t>(expectedRevision));
            changed = update.exec();
        }
        return changed == 1;
    });
}

// Revisions start at 1 on insert, so 0, which means "create" in putRule, is refused here. False
// covers both a rule that is gone and one that has since been saved again.
bool AlertRepository::deleteRule(const std::string& rigId, const std::string& ruleId, std::int64_t expectedRevision) {
    requireIdentity(ruleId);
    if (expectedRevision < 1)
        invalidRevisionOrTime();
    return withRig(rigId, true, [&](SQLite::Database& database) {
        SQLite::Statement remove(database,
                                 "DELETE FROM alert_rules WHERE rigId=:rig AND id=:id AND revision=:revision");
        remove.bind(":rig", rigId);
        remove.bind(":id", ruleId);
        remove.bind(":revision", static_cast<std::int64_t>(expectedRevision));
        const int changed = remove.exec();
        return changed == 1;
    });
}

} // namespace ks::alerts
