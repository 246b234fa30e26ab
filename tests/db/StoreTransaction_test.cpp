/*
 * Exercises transactions on a real store, from nesting and ending order to failure inside a nested
 * one and use by many threads. Tests write marker rows into sensor_history under a device name
 * that says what should become of them, then count the rows per name once the transactions have
 * ended. A transaction that is not committed is expected to undo its work when it goes out of
 * scope, and several tests rely on that in place of an explicit rollback. Two further tests cover
 * the change key of a connection and the reuse of kept statements.
 */
#include "db/StoreTransaction.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "StoreTestSupport.h"
#include "db/ConnectionChanges.h"
#include "db/MetadataRepository.h"

namespace {

using namespace dbtest;

// Each test gets a new root and a newly opened store, so counts start from an empty history and no
// test sees another's rows.
class StoreTransactionTest : public ::testing::Test {
protected:
    StoreTransactionTest() : store_(root_.open()) {}

    // Takes the connection instead of using store_, so the call shows which transaction the row is
    // meant for. It takes no lock itself: the caller must hold a transaction or the store lock,
    // which matters once several threads share the connection.
    void insert(SQLite::Database& db, const std::string& device, std::int64_t ts) {
        SQLite::Statement statement(db, "INSERT INTO sensor_history (rigId, deviceId, sensorId, ts) VALUES ('t', ?, 0, ?)");
        statement.bind(1, device);
        statement.bind(2, ts);
        statement.exec();
    }
    // Takes the store lock for the whole query. It reads through the store's own connection, so it
    // would also see uncommitted rows; a count proves a commit or rollback only after the
    // outermost transaction has ended.
    long long count(const std::string& device) {
        StoreLock lock = store_->lock();
        SQLite::Statement query(store_->database(), "SELECT count(*) FROM sensor_history WHERE deviceId = ?");
        query.bind(1, device);
        query.executeStep();
        return query.getColumn(0).getInt64();
    }

    // Has to stay above store_: the constructor opens the store from it, and in the reverse order
    // of destruction the store closes before its directory goes.
    StoreRoot root_;
    std::unique_ptr<Rideduvez> store_;
};

TEST_F(StoreTransactionTest, NestedTransactionsJoinTheOuterOne) {
    {
        StoreTransaction outer(*store_);
        EXPECT_FALSE(outer.nested());
        insert(outer.database(), "outer", 1);
        {
            StoreTransaction inner(*store_);
            EXPECT_TRUE(inner.nested());
            insert(inner.database(), "inner-kept", 1);
            inner.commit();
        }
        {
            StoreTransaction inner(*store_);
            insert(inner.database(), "inner-undone", 1);
            inner.rollback();
        }
        {
            // Neither committed nor rolled back, so the destructor decides, and it must undo this
            // row alone and leave "outer" and "inner-kept" in place.
            StoreTransaction inner(*store_);
            insert(inner.database(), "inner-abandoned", 1);
        }
        outer.commit();
    }
    EXPECT_EQ(count("outer"), 1);
    EXPECT_EQ(count("inner-kept"), 1);
    EXPECT_EQ(count("inner-undone"), 0);
    EXPECT_EQ(count("inner-abandoned"), 0);
}

TEST_F(StoreTransactionTest, OuterRollbackUndoesCommittedInnerWork) {
    {
        // Has no commit on purpose: leaving the scope rolls back everything, including the inner
        // work that was already committed. An inner commit therefore only hands its rows to the
        // outer transaction.
        StoreTransaction outer(*store_);
        {
            StoreTransaction inner(*store_);
            insert(inner.database(), "inner", 1);
            inner.commit();
        }
        // A repository call that runs its own transaction joins as well.
        MetadataRepository(*store_).storeMetadata({{"joined", "yes"}});
    }
    EXPECT_EQ(count("inner"), 0);
    MetadataRepository::Values values;
    MetadataRepository(*store_).getAllMetadata(values);
    EXPECT_FALSE(values.contains("joined"));
}

// A cache keyed by the connection's changes must not keep what it read inside a write transaction that
// is then rolled back: the rollback moves neither count, so a key read there matches no other.
TEST_F(StoreTransactionTest, AChangeKeyReadInsideAWriteTransactionMatchesNoLaterOne) {
    ks::db::ConnectionChanges inside;
    {
        StoreTransaction transaction(*store_);
        insert(transaction.database(), "taken back", 1);
        inside = ks::db::connectionChanges(transaction.database());
        // Two reads in a row differ even though nothing was written between them, so a key taken
        // inside a write transaction cannot match even itself read again.
        EXPECT_NE(inside, ks::db::connectionChanges(transaction.database()));
    }
    ASSERT_EQ(count("taken back"), 0);
    // Holds the lock across both reads so that nothing else can write through the store between
    // them; the second has to equal the first.
    StoreLock lock = store_->lock();
    const ks::db::ConnectionChanges after = ks::db::connectionChanges(store_->database());
    EXPECT_NE(after, inside);
    EXPECT_EQ(after, ks::db::connectionChanges(store_->database())) << "a quiet connection keeps its key";
}

TEST_F(StoreTransactionTest, TransactionsEndInReverseOrderAndOnlyOnce) {
    StoreTransaction outer(*store_);
    StoreTransaction inner(*store_);
    // The refused commit must leave both transactions as they were, since inner and then outer
    // still commit successfully below.
    EXPECT_THROW(outer.commit(), std::logic_error);
    inner.commit();
    EXPECT_THROW(inner.commit(), std::logic_error);
    outer.commit();
    // A new transaction starts cleanly afterwards.
    StoreTransaction again(*store_, StoreTransaction::Mode::Read);
    // outer and inner are still in scope here but already ended, so nesting depends on open
    // transactions and not on living objects.
    EXPECT_FALSE(again.nested());
}

TEST_F(StoreTransactionTest, FailedStatementInsideANestedTransactionLeavesTheOuterUsable) {
    StoreTransaction outer(*store_);
    insert(outer.database(), "before", 1);
    try {
        StoreTransaction inner(*store_);
        insert(inner.database(), "inner", 1);
        // Throws because the table does not exist, and unwinding destroys inner before its commit.
        // Were it not to throw, the commit would keep the row and the count of "inner" below would
        // be 1 instead of 0.
        inner.database().exec("INSERT INTO no_such_table VALUES (1)");
        inner.commit();
    } catch (const std::exception&) {
    }
    insert(outer.database(), "after", 1);
    outer.commit();
    EXPECT_EQ(count("before"), 1);
    EXPECT_EQ(count("inner"), 0);
    EXPECT_EQ(count("after"), 1);
}

// Eight threads mix whole transactions, transactions with nested ones (committed and rolled back), repository
// calls and single statements under the lock: every committed row arrives, no rolled-back row does, and
// no thread ever sees a transaction error.
TEST_F(StoreTransactionTest, EightThreadsLoseNoRowAndNeverFailANestedTransaction) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 150;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run. The
        // rest is captured by reference, which holds because the threads are joined before those
        // locals go.
        threads.emplace_back([&, t] {
            const std::string me = "thread-" + std::to_string(t);
            MetadataRepository metadata(*store_);
            for (int round = 0; round < kRounds; ++round) {
                try {
                    switch (round % 4) {
                    case 0: {
                        StoreTransaction tx(*store_);
                        // Writes the same row twice on purpose. The test counts rows, so it relies
                        // on sensor_history accepting duplicates.
                        insert(tx.database(), me, round);
                        insert(tx.database(), me, round);
                        tx.commit();
                        break;
                    }
                    case 1: {
                        StoreTransaction tx(*store_);
                        insert(tx.database(), me, round);
                        {
                            StoreTransaction nested(*store_);
                            insert(nested.database(), me, round);
                            nested.commit();
                        }
                        {
                            StoreTransaction discarded(*store_);
                            insert(discarded.database(), me + "-discarded", round);
                            discarded.rollback();
                        }
                        metadata.storeMetadata({{me, std::to_string(round)}});
                        tx.commit();
                        break;
                    }
                    case 2: {
                        // No transaction here: each insert commits by itself, and the lock keeps
                        // both out of another thread's open transaction, whose rollback would take
                        // them along.
                        StoreLock lock = store_->lock();
                        insert(store_->database(), me, round);
                        insert(store_->database(), me, round);
                        break;
                    }
                    case 3: {
                        StoreTransaction tx(*store_);
                        insert(tx.database(), me + "-discarded", round);
                        tx.rollback();
                        // Starts while tx is still in scope, which works because the rollback has
                        // already ended it.
                        StoreTransaction read(*store_, StoreTransaction::Mode::Read);
                        read.database().execAndGet("SELECT count(*) FROM sensor_history");
                        read.commit();
                        break;
                    }
                    }
                } catch (const std::exception& e) {
                    // An exception leaving a thread's function would terminate the whole program,
                    // so it is turned into a test failure that names the thread and round.
                    ++failures;
                    ADD_FAILURE() << me << " round " << round << ": " << e.what();
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Rounds 0, 1 and 2 of every four write two rows each.
    const long long expected = 2LL * (kRounds / 4 * 3 + std::min(kRounds % 4, 3));
    MetadataRepository::Values values;
    MetadataRepository(*store_).getAllMetadata(values);
    for (int t = 0; t < kThreads; ++t) {
        const std::string me = "thread-" + std::to_string(t);
        // With 150 rounds there are 37 full groups of four, giving 37 * 3 = 111 writing rounds,
        // plus rounds 148 and 149: 2 * 113 = 226 rows per thread.
        EXPECT_EQ(count(me), expected) << me;
        EXPECT_EQ(count(me + "-discarded"), 0) << me;
        // Metadata is written in rounds where round % 4 is 1. The last of them is (149 / 4) * 4 +
        // 1 = 149, so an older value would mean a lost update.
        EXPECT_EQ(values[me], std::to_string((kRounds - 1) / 4 * 4 + 1)) << me;
    }
}

// A kept statement is prepared once and comes back as if new, whatever its previous user left of it.
TEST_F(StoreTransactionTest, KeptStatementsComeBackResetWithoutBindings) {
    StoreLock lock = store_->lock();
    const std::string sql = "SELECT quote(?1) UNION ALL SELECT 'second'";
    struct Case {
        const char* left;
        int steps; // rows the previous user read before leaving it
    };
    // The query has two rows, so the third step is the one that reports the end.
    const Case cases[] = {{"never stepped", 0}, {"stopped at its first row", 1}, {"run to its end", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.left);
        SQLite::Statement& previous = store_->keptStatement(sql);
        previous.bind(1, 7);
        for (int step = 0; step < c.steps; ++step) previous.executeStep();
        SQLite::Statement& next = store_->keptStatement(sql);
        // Both names refer to one statement, so asking for the same SQL again also resets what an
        // earlier caller still holds.
        EXPECT_EQ(&next, &previous);
        ASSERT_TRUE(next.executeStep());
        // quote() of an unbound parameter gives the text NULL. A binding left behind would give 7,
        // and a missing reset after one step would give 'second'.
        EXPECT_EQ(next.getColumn(0).getString(), "NULL");
    }
}

} // namespace
