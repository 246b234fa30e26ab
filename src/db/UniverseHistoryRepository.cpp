#include "db/UniverseHistoryRepository.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/StoreTransaction.h"
#include "foundation/NXLogging.h"

bool UniverseHistoryRepository::insertMany(const std::string& rigId, const std::vector<UniverseSample>& samples) {
    if (samples.empty()) {
        return true;
    }
    if (rigId.empty()) {
        return false;
    }
    try {
        StoreTransaction transaction(store_);
        SQLite::Statement insert(transaction.database(),
                                 "INSERT INTO universe_history (rigId, protocol, universeId, channel, ts, value) "
                                 "VALUES (:rigId, :protocol, :universeId, :channel, :ts, :value)");
        for (const UniverseSample& sample : samples) {
            insert.bindNoCopy(1, rigId);
            insert.bindNoCopy(2, sample.protocol);
            insert.bind(3, sample.universeId);
            if (sample.channel) {
                insert.bind(4, *sample.channel);
            } else {
                insert.bind(4);
            }
            insert.bind(5, sample.ts);
            insert.bind(6, sample.value);
            insert.exec();
            insert.reset(); // every parameter is bound again for the next row

        }
        transaction.commit();
        return true;
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("UniverseHistoryRepository::insertMany failed");
        return false;
    }
}
