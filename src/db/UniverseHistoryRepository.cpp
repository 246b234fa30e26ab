#include "db/UniverseHistoryRepository.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <array>
#include <string>

#include "db/StoreTransaction.h"
#include "foundation/NXLogging.h"

namespace {

// Rows per INSERT statement: a watched universe hands over up to 512 samples at once, and one statement
// per row would cost a step and a reset each. 64 rows of six parameters stay far below SQLite's limit.
constexpr size_t kUniverseRowsPerStatement = 64;
constexpr int kUniverseHistoryColumns = 6;

std::string universeInsertText(size_t rows) {
    std::string text = "INSERT INTO universe_history (rigId, protocol, universeId, channel, ts, value) VALUES ";
    for (size_t row = 0; row < rows; ++row) text += row == 0 ? "(?,?,?,?,?,?)" : ",(?,?,?,?,?,?)";
    return text;
}

// The statement texts by row count (index 1 to kUniverseRowsPerStatement), built once.
const std::string& universeInsertTextOf(size_t rows) {
    static const auto texts = [] {
        std::array<std::string, kUniverseRowsPerStatement + 1> all;
        for (size_t count = 1; count <= kUniverseRowsPerStatement; ++count) all[count] = universeInsertText(count);
        return all;
    }();
    return texts[rows];
}

// The store's kept statement of `rows` rows, reset and without bindings (to the caller's strings) again
// when the batch is done with it, whichever way: ahead of the transaction's end.
class KeptInsert {
public:
    KeptInsert(Rideduvez& store, size_t rows) : statement_(store.keptStatement(universeInsertTextOf(rows))) {}
    ~KeptInsert() {
        static_cast<void>(statement_.tryReset());
        try {
            statement_.clearBindings();
        } catch (...) {
        }
    }
    KeptInsert(const KeptInsert&) = delete;
    KeptInsert& operator=(const KeptInsert&) = delete;
    SQLite::Statement& operator*() const { return statement_; }

private:
    SQLite::Statement& statement_;
};

// Binds and runs one statement for the rows [first, first + count) of `samples`.
void insertUniverseRows(SQLite::Statement& insert, const std::string& rigId, const std::vector<UniverseSample>& samples,
                size_t first, size_t count) {
    for (size_t row = 0; row < count; ++row) {
        const UniverseSample& sample = samples[first + row];
        const int column = int(row) * kUniverseHistoryColumns;
        insert.bindNoCopy(column + 1, rigId);
        insert.bindNoCopy(column + 2, sample.protocol);
        insert.bind(column + 3, sample.universeId);
        if (sample.channel) {
            insert.bind(column + 4, *sample.channel);
        } else {
            insert.bind(column + 4);
        }
        insert.bind(column + 5, sample.ts);
        insert.bind(column + 6, sample.value);
    }
    insert.exec();
    insert.reset(); // every parameter is bound again for the next rows
}

}  // namespace

bool UniverseHistoryRepository::insertMany(const std::string& rigId, const std::vector<UniverseSample>& samples) {
    if (samples.empty()) {
        return true;
    }
    if (rigId.empty()) {
        return false;
    }
    try {
        StoreTransaction transaction(store_);
        // The rows go in list order: whole statements of kUniverseRowsPerStatement rows, then one for the rest.
        const size_t whole = samples.size() / kUniverseRowsPerStatement * kUniverseRowsPerStatement;
        // Each statement is prepared once and kept by the store: a pass of the universe monitor writes a
        // few small batches ten times a second.
        if (whole > 0) {
            const KeptInsert insert(store_, kUniverseRowsPerStatement);
            for (size_t first = 0; first < whole; first += kUniverseRowsPerStatement)
                insertUniverseRows(*insert, rigId, samples, first, kUniverseRowsPerStatement);
        }
        if (const size_t rest = samples.size() - whole; rest > 0) {
            const KeptInsert insert(store_, rest);
            insertUniverseRows(*insert, rigId, samples, whole, rest);
        }
        transaction.commit();
        return true;
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("UniverseHistoryRepository::insertMany failed");
        return false;
    }
}
