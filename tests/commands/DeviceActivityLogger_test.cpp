/*
 * Checks the activity logger in two halves: how an event becomes an entry, and how queued entries
 * reach the database. The first half needs no store: it builds entries under a manual clock,
 * flattens them and compares them with a table, then checks the summary wording by itself. The
 * second half runs a real logger on a temporary store, where log() queues on the test thread and a
 * writer thread inserts the rows. Those tests take the store lock to hold the writer off, and must
 * let it go before they flush or stop the logger. The rig comes from the process-wide session,
 * which the fixture sets and clears around each test.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "commands/DeviceActivityLogger.h"
#include "db/ActivityLogRepository.h"
#include "db/StoreTestSupport.h"
#include "foundation/CapturedLog.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/SessionContext.h"
#include "rest/model/ActivityLogEntry.h"

namespace {

using nlohmann::json;
using P = DevicePropertyType;
namespace model = org::openapitools::server::model;

constexpr int64_t kWall = 1797510000000000;  // 2026-12-17T12:20:00Z

// Counts matching lines, not occurrences: a line holding the text twice adds one.
size_t linesWith(const CapturedLog& log, const std::string& text) {
    size_t n = 0;
    for (const auto& line : log.lines()) n += line.find(text) != std::string::npos;
    return n;
}

// The model enumerations convert to JSON strings; get throws if the value is of another JSON type.
std::string text(const json& enumeration) { return enumeration.get<std::string>(); }

// What an entry says, flattened for a table.
struct Shape {
    // The optional members keep an unset field apart from one set to an empty string, which plain
    // strings could not do.
    std::string type, priority, source, summary;
    std::optional<std::string> requestId, details;
    std::optional<json> metadata;
};

// Each optional getter is read only when its flag says the field is set, so a field the logger
// left out stays empty here and a wrongly set one fails the comparison.
Shape shapeOf(const model::ActivityLogEntry& e) {
    Shape s{text(json(e.getType())), text(json(e.getPriority())), e.getSource(), e.getSummary(), {}, {}, {}};
    if (e.requestIdIsSet()) s.requestId = e.getRequestId();
    if (e.detailsIsSet()) s.details = e.getDetails();
    if (e.metadataIsSet()) s.metadata = json(e.getMetadata());
    return s;
}

TEST(DeviceActivityLogger, EntryPerEvent) {
    // The clock is not handed to anything; buildEntry picks up its time, which makes the expected
    // timestamp a constant.
    NXManualSystemTime clock(kWall, 1);
    // The rows pin some less obvious rules. Values are stored as text, so 1 becomes "1" and an
    // object becomes its JSON dump with sorted keys. Chain members are joined with commas, and an
    // empty chain still stores an empty newValue. An empty request id or detail leaves its field
    // unset. For a failed action the message is the detail, or the outcome when there is none: an
    // empty detail with "timeout" gives the message "timeout" and WARNING, while "NACK" with
    // "rejected" gives "NACK" and ERROR.
    struct Case {
        DeviceActivityEvent event;
        Shape expected;
    } cases[] = {
        {DeviceDiscoveredEvent{"d"}, {"DEVICE_DISCOVERY", "INFO", "system", "Device discovered", {}, {}, {}}},
        {DeviceDisconnectedEvent{"d"},
         {"DEVICE_DISCOVERY", "WARNING", "system", "Device disconnected", {}, {},
          json{{"status", "error"}, {"message", "Device is no longer present in discovery"}}}},
        {DeviceReconnectedEvent{"d"},
         {"DEVICE_DISCOVERY", "INFO", "system", "Device reconnected", {}, {},
          json{{"status", "success"}, {"message", "Device was rediscovered and restored"}}}},
        {IdentificationChangedEvent{"d", false, "r"},
         {"DEVICE_DISCOVERY", "INFO", "user", "Identification stopped", "r", {}, {}}},
        {ChainReorderedEvent{"d", {}, "r"}, {"CONFIGURATION_CHANGE", "INFO", "user", "RDM chain reordered", "r", {}, json{{"newValue", ""}}}},
        {ChainReorderedEvent{"d", {"1:a", "1:b", "2:c"}, "r"},
         {"CONFIGURATION_CHANGE", "INFO", "user", "RDM chain reordered", "r", {}, json{{"newValue", "1:a,1:b,2:c"}}}},
        {PropertyChangedEvent{"d", P::DmxAddress, 1, 10, "r"},
         {"CONFIGURATION_CHANGE", "INFO", "user", "DMX address changed from 1 to 10", "r", {},
          json{{"propertyName", "dmxAddress"}, {"previousValue", "1"}, {"newValue", "10"}, {"status", "success"}}}},
        {PropertyChangedEvent{"d", P::IpConfig, {{"ip", "10.0.0.1"}}, {{"ip", "10.0.0.2"}}, "r"},
         {"CONFIGURATION_CHANGE", "INFO", "user", "IP change requested from 10.0.0.1 to 10.0.0.2", "r", {},
          json{{"propertyName", "ipConfig"}, {"previousValue", "{\"ip\":\"10.0.0.1\"}"},
               {"newValue", "{\"ip\":\"10.0.0.2\"}"}, {"status", "success"}}}},
        // A gateway's PIN is returned to clients but never kept in the activity log.
        {PropertyChangedEvent{"d", P::KaldorSettings, {{"PinNum", 1111}, {"DeviceName", "a"}},
                              {{"pinNumber", 4321}, {"deviceName", "b"}}, "r"},
         {"CONFIGURATION_CHANGE", "INFO", "user",
"Kaldor settings updated", "r", {},
          json{{"propertyName", "kaldorSettings"}, {"previousValue", "{\"DeviceName\":\"a\",\"PinNum\":\"***\"}"},
               {"newValue", "{\"deviceName\":\"b\",\"pinNumber\":\"***\"}"}, {"status", "success"}}}},
        {DetectedDeviceChangeEvent{"d", P::KaldorFirmwareUpdate, "1.0", "1.1", "Firmware 1.1 seen"},
         {"FIRMWARE_UPDATE", "INFO", "system", "Firmware 1.1 seen", {}, {},
          json{{"propertyName", "kaldorFirmwareUpdate"}, {"previousValue", "1.0"}, {"newValue", "1.1"}, {"status", "success"}}}},
        {DeviceRdmResetEvent{"d", "r"},
         {"CONFIGURATION_CHANGE", "WARNING", "user", "Device reset (RDM)", "r", {}, json{{"propertyName", "rdmResetDevice"}}}},
        {CueRunEvent{"d", 12, "r"},
         {"CONFIGURATION_CHANGE", "INFO", "user", "Cue executed", "r", {}, json{{"propertyName", "kaldorRunCue"}, {"message", "12"}}}},
        {FirmwareUpdatedEvent{"d", "", "r"},
         {"FIRMWARE_UPDATE", "INFO", "system", "Firmware updated", "r", {}, json{{"propertyName", "kaldorFirmwareUpdate"}}}},
        {UserActionFailedEvent{"d", P::Identify, "Identify timed out", "", "r", "timeout"},
         {"LABEL_UPDATE", "WARNING", "user", "Identify timed out", "r", {},
          json{{"propertyName", "identify"}, {"status", "error"}, {"message", "timeout"}}}},
        {UserActionFailedEvent{"d", P::DmxAddress, "Property update failed", "NACK", "", "rejected"},
         {"CONFIGURATION_CHANGE", "ERROR", "user", "Property update failed", {}, "NACK",
          json{{"propertyName", "dmxAddress"}, {"status", "error"}, {"message", "NACK"}}}},
    };
    for (const auto& c : cases) {
        const auto entry = DeviceActivityLogger::buildEntry(c.event);
        const Shape got = shapeOf(entry);
        // The expected summary serves as the label that tells which row failed.
        SCOPED_TRACE(c.expected.summary);
        EXPECT_EQ(entry.getDeviceId(), "d");
        EXPECT_EQ(entry.getTimestamp(), "2026-12-17T12:20:00Z");
        // The id differs from entry to entry, so only its length is checked: 36 characters, as in
        // the textual form of a UUID.
        EXPECT_EQ(entry.getId().size(), 36u);
        EXPECT_EQ(got.type, c.expected.type);
        EXPECT_EQ(got.priority, c.expected.priority);
        EXPECT_EQ(got.source, c.expected.source);
        EXPECT_EQ(got.summary, c.expected.summary);
        EXPECT_EQ(got.requestId, c.expected.requestId);
        EXPECT_EQ(got.details, c.expected.details);
        // Compared as JSON, so key order does not matter, but a missing or additional key fails.
        EXPECT_EQ(got.metadata, c.expected.metadata);
    }
}

TEST(DeviceActivityLogger, Summaries) {
    // Each side is formatted separately: the old value has a usable "ip" and shows as the bare
    // address, the new one has none and falls back to its whole JSON dump.
    EXPECT_EQ(formatPropertyChangeSummary(P::IpConfig, {{"ip", "10.0.0.1"}}, {{"mask", "255.0.0.0"}}),
              "IP change requested from 10.0.0.1 to {\"mask\":\"255.0.0.0\"}");
    // An object with a boolean "dhcp" is worded as enabled or disabled; a plain string is named as
    // the new mode.
    EXPECT_EQ(formatPropertyChangeSummary(P::IpMode, nullptr, {{"dhcp", true}}), "DHCP enabled");
    EXPECT_EQ(formatPropertyChangeSummary(P::IpMode, nullptr, {{"dhcp", false}}), "DHCP disabled");
    EXPECT_EQ(formatPropertyChangeSummary(P::IpMode, nullptr, "static"), "IP mode changed to static");
    EXPECT_EQ(formatPropertyChangeSummary(P::RdmDeviceLabel, "a", "b"), "Label changed from \"a\" to \"b\"");
    // A property without wording of its own gets the general sentence, with even numbers in
    // quotes.
    EXPECT_EQ(formatPropertyChangeSummary(P::KaldorTestEmergencyCue, 1, 2), "Property changed from \"1\" to \"2\"");
    // An empty or non-string "ip" does not count as an address, so the whole object is dumped.
    EXPECT_EQ(formatIpEndpoint({{"ip", ""}}), "{\"ip\":\"\"}");
    EXPECT_EQ(formatIpEndpoint({{"ip", 5}}), "{\"ip\":5}");
}

// The store opens from the root and the repository refers to the store, hence the order of the
// members. Each test makes its logger as a local, so the logger is gone before TearDown clears the
// rig and before the store closes.
class LoggerStoreTest : public ::testing::Test {
protected:
    void SetUp() override { SessionContext::currentSession().setRigId("rig-a"); }
    void TearDown() override { SessionContext::currentSession().setRigId(""); }

    int64_t rows(const std::string& rigId) {
        StoreLock lock = store->lock();
        SQLite::Statement q(store->database(), "SELECT count(*) FROM device_activity_log WHERE rigId = ?");
        q.bind(1, rigId);
        q.executeStep();
        return q.getColumn(0).getInt64();
    }

    dbtest::StoreRoot root;
    std::unique_ptr<Rideduvez> store = root.open();
    ActivityLogRepository repository{*store};
};

TEST_F(LoggerStoreTest, BurstIsWrittenUnderTheRigOfItsLoggingTime) {
    DeviceActivityLogger logger(repository, store.get());
    {
        // The writer is held off by the store lock; log() does not wait for it.
        StoreLock busy = store->lock();
        for (int i = 0; i < 1000; ++i) logger.log(DeviceDiscoveredEvent{"dev-" + std::to_string(i)});
        // The rig changes while entries of the first rig may still be queued. They must stay with
        // rig-a, so the rig has to be taken when log() is called, not when the row is written.
        SessionContext::currentSession().setRigId("rig-b");
        logger.log(DeviceReconnectedEvent{"dev-0"});
    }
    // The store lock must be released by now: the writer needs it to insert, and a flush under the
    // lock would wait until its timeout.
    ASSERT_TRUE(logger.flush(std::chrono::seconds(60))) << "a hang, not a slow disk";
    EXPECT_EQ(rows("rig-a"), 1000);
    EXPECT_EQ(rows("rig-b"), 1);
    EXPECT_EQ(logger.writtenCount(), 1001u);
    EXPECT_EQ(logger.droppedCount(), 0u);
    EXPECT_EQ(repository.getEntriesForDevice("rig-a", "dev-7").at(0).getSummary(), "Device discovered");
}

TEST_F(LoggerStoreTest, OverflowIsCountedAndLoggedOnceAndStopDrains) {
    CapturedLog log;
    DeviceActivityLogger::Options options;
    options.queueCapacity = 10;
    // The writer lingers for a batch larger than the queue holds, so it takes nothing before stop(): the
    // burst is one overflow however the threads are scheduled (a writer that took a batch in between would
    // make room, and the next overflow is rightly a line of its own).
    options.maxBatchSize = options.queueCapacity + 1;
    // An hour outlasts the test run, so a stop() that waited for the linger to end would show up
    // as a hang.
    options.batchLinger = std::chrono::hours(1);
    DeviceActivityLogger logger(repository, store.get(), options);
    {
        StoreLock busy = store->lock();
        // The first 10 events fill the queue and the other 40 are dropped, yet the log gets one
        // line for the whole overflow.
        for (int i = 0; i < 50; ++i) logger.log(DeviceDiscoveredEvent{"dev"});
    }
    EXPECT_EQ(logger.droppedCount(), 40u);
    EXPECT_EQ(linesWith(log, "activity queue full"), 1u);
    // stop() cuts the writer's linger short and writes what was queued.
    logger.stop();
    const uint64_t dropped = logger.droppedCount();
    EXPECT_EQ(dropped, 40u);
    // No flush is needed, because stop() returns only after the queued rows are written.
    EXPECT_EQ(static_cast<uint64_t>(rows("rig-a")), 10u);
    // After stop nothing more is queued.
    logger.log(DeviceDiscoveredEvent{"late"});
    // A call after stop() is counted as a drop, giving 41, and the table keeps its 50 - 40 = 10
    // rows.
    EXPECT_EQ(logger.droppedCount(), dropped + 1);
    EXPECT_EQ(static_cast<uint64_t>(rows("rig-a")), 50u - dropped);
}

TEST_F(LoggerStoreTest, NoOpenRigIsRefusedAndLogged) {
    CapturedLog log;
    // Undoes the rig chosen in SetUp.
    SessionContext::currentSession().setRigId("");
    DeviceActivityLogger logger(repository, store.get());
    logger.log(DeviceDiscoveredEvent{"dev-1"});
    // log() accepts the event and the refusal comes at writing time. The flush still succeeds, so
    // only the written count and the log line reveal the loss.
    ASSERT_TRUE(logger.flush(std::chrono::seconds(60)));
    EXPECT_EQ(logger.writtenCount(), 0u);
    EXPECT_EQ(linesWith(log, "DeviceActivityLogger::persistLogEntry failed"), 1u);
}

}  // namespace
