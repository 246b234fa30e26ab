// The debounced writer of changed device records, on a manual timeline (checkOnce with the time): what
// counts as a change, when the write comes (quiet, overdue, retried), and what a rediscovery or the
// final flush write.
#include "controllers/DeviceRecordSaver.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controllers/NetworkController.h"
#include "db/DeviceRepository.h"

using namespace std::chrono_literals;

namespace {

// Every upsert as the names it wrote by device id; refuses while `failing`.
class RecordingDeviceRepository final : public IDeviceRepository {
public:
    bool upsertDevices(const std::string& rigId, const std::vector<UIDevice>& devices) override {
        rigIds.push_back(rigId);
        if (failing) return false;
        std::map<std::string, std::string> names;
        std::map<std::string, std::string> seen;
        for (const UIDevice& device : devices) {
            names[device.getId()] = device.getDeviceName() + "@" + device.getIpAddress();
            seen[device.getId()] = device.getLastSeen();
        }
        writes.push_back(names);
        lastSeen.push_back(seen);
        return true;
    }
    bool loadDevices(const std::string&, std::vector<UIDevice>&) const override { return true; }
    bool markDevicesDeleted(const std::string&) override { return true; }

    bool failing = false;
    std::vector<std::string> rigIds;
    std::vector<std::map<std::string, std::string>> writes;
    std::vector<std::map<std::string, std::string>> lastSeen;  // of each write, by device id
};

class DeviceRecordSaverTest : public ::testing::Test {
protected:
    DeviceRecordSaverTest() {
        auto owned = std::make_unique<RecordingDeviceRepository>();
        repository = owned.get();
        saver = std::make_unique<DeviceRecordSaver>(std::move(owned), "rig-1", [this] { return lists; });
        publish({device("a", "Wash 1", "10.0.0.5")}, {device("b", "Spot 2", "10.0.0.6")});
        saver->adoptCurrentLists();
    }

    static std::shared_ptr<const UIDevice> device(const std::string& id, const std::string& name, const std::string& ip,
                                                  const std::string& lastSeen = "2026-01-01T00:00:00Z") {
        auto made = std::make_shared<UIDevice>(id);
        made->setDeviceName(name);
        made->setIpAddress(ip);
        made->setLastSeen(lastSeen);
        made->setConnectionStatus("connected");
        return made;
    }
    void publish(std::vector<std::shared_ptr<const UIDevice>> connected,
                 std::vector<std::shared_ptr<const UIDevice>> disconnected = {}) {
        auto next = std::make_shared<DeviceListSnapshot>();
        next->connected = std::move(connected);
        next->disconnected = std::move(disconnected);
        lists = next;
    }
    // Checks at each whole second from `from` to `to`.
    void checkEverySecond(int from, int to) {
        for (int second = from; second <= to; ++second) saver->checkOnce(std::chrono::seconds(second));
    }

    std::shared_ptr<const DeviceListSnapshot> lists;
    RecordingDeviceRepository* repository = nullptr;
    std::unique_ptr<DeviceRecordSaver> saver;
};

}  // namespace

TEST_F(DeviceRecordSaverTest, AChangeIsWrittenOnceQuietOrOverdueAndLiveStateNever) {
    // Seen again every second with new live state only: nothing to write.
    for (int second = 1; second <= 3; ++second) {
        auto seen = std::make_shared<UIDevice>(*device("a", "Wash 1", "10.0.0.5", "2026-01-01T00:00:0" + std::to_string(second) + "Z"));
        seen->setConnectionStatus(second % 2 ? "limited" : "connected");
        seen->setIdentifying(second == 2);
        publish({seen}, {device("b", "Spot 2", "10.0.0.6")});
        saver->checkOnce(std::chrono::seconds(second));
    }
    EXPECT_TRUE(repository->writes.empty());

    // A rename: written once the lists have been quiet for 2 s.
    publish({device("a", "Renamed", "10.0.0.5")}, {device("b", "Spot 2", "10.0.0.6")});
    checkEverySecond(10, 11);
    EXPECT_TRUE(repository->writes.empty()) << "written before the lists were quiet";
    EXPECT_EQ(saver->unwrittenCount(), 1u);
    saver->checkOnce(12s);
    ASSERT_EQ(repository->writes.size(), 1u);
    EXPECT_EQ(repository->writes[0], (std::map<std::string, std::string>{{"a", "Renamed@10.0.0.5"}}));
    EXPECT_EQ(repository->rigIds[0], "rig-1");
    checkEverySecond(13, 20);
    EXPECT_EQ(repository->writes.size(), 1u) << "written twice";

    // A device that keeps changing, with a disconnected one that changed once: both written 5 s after the
    // first change, the latest version of each.
    for (int second = 21; second <= 26; ++second) {
        publish({device("a", "Name " + std::to_string(second), "10.0.0.5")}, {device("b", "Spot 2", "10.0.0.99")});
        saver->checkOnce(std::chrono::seconds(second));
    }
    ASSERT_EQ(repository->writes.size(), 2u);
    EXPECT_EQ(repository->writes[1],
              (std::map<std::string, std::string>{{"a", "Name 26@10.0.0.5"}, {"b", "Spot 2@10.0.0.99"}}));
}

// The server's own device is in the lists but never stored: neither its change nor a flush writes it.
TEST_F(DeviceRecordSaverTest, TheSkippedDeviceIsNeverWritten) {
    auto owned = std::make_unique<RecordingDeviceRepository>();
    RecordingDeviceRepository* rows = owned.get();
    DeviceRecordSaver skipping(std::move(owned), "rig-1", [this] { return lists; });
    skipping.skipDevice("server");
    publish({device("a", "Wash 1", "10.0.0.5")});
    skipping.adoptCurrentLists();
    publish({device("server", "KorvSet Controller", "0.0.0.0"), device("a", "Renamed", "10.0.0.5")});
    for (int second = 1; second <= 2; ++second) skipping.checkOnce(std::chrono::seconds(second));
    publish({device("server", "Renamed server", "0.0.0.0"), device("a", "Renamed", "10.0.0.5")});
    for (int second = 3; second <= 12; ++second) skipping.checkOnce(std::chrono::seconds(second));
    skipping.flush();
    ASSERT_EQ(rows->writes.size(), 1u);
    EXPECT_EQ(rows->writes[0], (std::map<std::string, std::string>{{"a", "Renamed@10.0.0.5"}}));
}

TEST_F(DeviceRecordSaverTest, AFailedWriteIsRetriedAndARediscoveryOrTheFlushWritesAgain) {
    repository->failing = true;
    publish({device("a", "Renamed", "10.0.0.5")}, {device("b", "Spot 2", "10.0.0.6")});
    checkEverySecond(1, 3);
    EXPECT_EQ(repository->rigIds.size(), 1u) << "one attempt once quiet";
    repository->failing = false;
    checkEverySecond(4, 32);
    EXPECT_TRUE(repository->writes.empty()) << "retried before the retry delay";
    saver->checkOnce(33s);
    ASSERT_EQ(repository->writes.size(), 1u);
    EXPECT_EQ(repository->writes[0], (std::map<std::string, std::string>{{"a", "Renamed@10.0.0.5"}}));

    // After a rediscovery every device that is listed is written again, changed or not.
    saver->forgetWritten();
    checkEverySecond(40, 42);
    ASSERT_EQ(repository->writes.size(), 2u);
    EXPECT_EQ(repository->writes[1],
              (std::map<std::string, std::string>{{"a", "Renamed@10.0.0.5"}, {"b", "Spot 2@10.0.0.6"}}));

    // The last change before a stop is written by the flush, due or not.
    publish({device("a", "Last", "10.0.0.5")}, {device("b", "Spot 2", "10.0.0.6")});
    saver->flush();
    ASSERT_EQ(repository->writes.size(), 3u);
    EXPECT_EQ(repository->writes[2], (std::map<std::string, std::string>{{"a", "Last@10.0.0.5"}}));
    EXPECT_EQ(saver->unwrittenCount(), 0u);
}

TEST_F(DeviceRecordSaverTest, NoChangeIsWrittenBackOverAResetOrClearOfTheRows) {
    // A rename still unwritten when the rig's rows are reset: the lists still hold both devices until the
    // rediscovery empties them, and a write falls due meanwhile.
    publish({device("a", "Renamed", "10.0.0.5")}, {device("b", "Spot 2", "10.0.0.6")});
    saver->checkOnce(1s);
    ASSERT_EQ(saver->unwrittenCount(), 1u);
    saver->holdWrites();
    checkEverySecond(2, 20);
    EXPECT_TRUE(repository->writes.empty()) << "a row the reset removed was written back";

    // Rediscovered: only "a" comes back, and only it is written again.
    publish({device("a", "Renamed", "10.0.0.5")});
    saver->releaseWrites();
    checkEverySecond(21, 25);
    ASSERT_EQ(repository->writes.size(), 1u);
    EXPECT_EQ(repository->writes[0], (std::map<std::string, std::string>{{"a", "Renamed@10.0.0.5"}}));
    saver->flush();
    EXPECT_EQ(repository->writes.size(), 1u);
}

// Versions a refresh pass marks as differing in their pass times only: no change of their own, and the
// latest of them is the one written when an earlier change is due.
TEST_F(DeviceRecordSaverTest, VersionsThatOnlyTakeThePassTimeAreNoChangeButTheLatestIsWritten) {
    const auto timesOnly = [](const std::shared_ptr<const UIDevice>& previous, int second) {
        auto next = std::make_shared<UIDevice>(*previous);
        next->setLastSeen("2026-01-01T00:00:" + std::to_string(second) + "Z");
        next->markTimesOnlySince(*previous);
        return std::shared_ptr<const UIDevice>(std::move(next));
    };
    const auto b = device("b", "Spot 2", "10.0.0.6");
    std::shared_ptr<const UIDevice> a = device("a", "Wash 1", "10.0.0.5");
    publish({a}, {b});
    checkEverySecond(1, 2);
    for (int second = 3; second <= 9; ++second) {
        a = timesOnly(a, 10 + second);
        publish({a}, {b});
        saver->checkOnce(std::chrono::seconds(second));
    }
    EXPECT_TRUE(repository->writes.empty());
    EXPECT_EQ(saver->unwrittenCount(), 0u);

    // A rename at 10 s, then versions with new times only: written 2 s after the rename, the latest one.
    a = device("a", "Renamed", "10.0.0.5", "2026-01-01T00:00:20Z");
    publish({a}, {b});
    saver->checkOnce(10s);
    a = timesOnly(a, 21);
    publish({a}, {b});
    saver->checkOnce(11s);
    EXPECT_TRUE(repository->writes.empty()) << "a version with new times only is no change of its own";
    a = timesOnly(a, 22);
    publish({a}, {b});
    saver->checkOnce(12s);
    ASSERT_EQ(repository->writes.size(), 1u);
    EXPECT_EQ(repository->writes[0], (std::map<std::string, std::string>{{"a", "Renamed@10.0.0.5"}}));
    EXPECT_EQ(repository->lastSeen[0], (std::map<std::string, std::string>{{"a", "2026-01-01T00:00:22Z"}}));
    for (int second = 13; second <= 20; ++second) {
        a = timesOnly(a, 10 + second);
        publish({a}, {b});
        saver->checkOnce(std::chrono::seconds(second));
    }
    EXPECT_EQ(repository->writes.size(), 1u) << "written twice";

    // The mark alone decides: a version marked against the rules (renamed as well) keeps the stored form
    // of the one before, so nothing is due; the same rename unmarked is written. So does one marked as
    // differing in its protocols' times too.
    const auto renamedMarked = [&](const std::string& name, bool protocolTimesToo, int from, int to) {
        auto renamed = std::make_shared<UIDevice>(*a);
        renamed->setDeviceName(name);
        if (protocolTimesToo)
            renamed->markProtocolTimesOnlySince(*a);
        else
            renamed->markTimesOnlySince(*a);
        a = renamed;
        publish({a}, {b});
        checkEverySecond(from, to);
    };
    renamedMarked("Marked", false, 21, 25);
    renamedMarked("Marked again", true, 26, 30);
    EXPECT_EQ(repository->writes.size(), 1u) << "a marked version's stored form is not built again";
    a = device("a", "Marked", "10.0.0.5", "2026-01-01T00:00:31Z");
    publish({a}, {b});
    checkEverySecond(31, 40);
    ASSERT_EQ(repository->writes.size(), 2u);
    EXPECT_EQ(repository->writes[1], (std::map<std::string, std::string>{{"a", "Marked@10.0.0.5"}}));
}

// A look visits only the devices whose version is not the one it saw last (a pass that moved only the pass
// time, which unchanged versions follow, publishes none), while no device came or left: then it walks the
// lists again. Every change is written: a new version, a device that came, and every device after a
// rediscovery forgot what was written.
TEST_F(DeviceRecordSaverTest, ALookVisitsOnlyTheVersionsItHasNotSeen) {
    auto passTime = std::make_shared<PassTimeText>();
    passTime->set("2026-01-01T00:00:01Z");
    const auto following = [&](std::shared_ptr<const UIDevice> made) {
        auto next = std::make_shared<UIDevice>(*made);
        next->followPassTime(passTime);
        return std::shared_ptr<const UIDevice>(std::move(next));
    };
    std::shared_ptr<const UIDevice> a = following(device("a", "Wash 1", "10.0.0.5"));
    std::shared_ptr<const UIDevice> b = following(device("b", "Spot 2", "10.0.0.6"));
    std::shared_ptr<const UIDevice> c = following(device("c", "Strobe", "10.0.0.7"));
    publish({a, b, c});
    saver->checkOnce(1s);
    const std::uint64_t visited = saver->visits();
    for (int second = 2; second <= 9; ++second) {
        passTime->set("2026-01-01T00:00:0" + std::to_string(second) + "Z");
        publish({a, b, c});
        saver->checkOnce(std::chrono::seconds(second));
    }
    EXPECT_EQ(saver->visits(), visited) << "the same versions are not visited again";
    EXPECT_EQ(repository->writes.size(), 1u) << "c, new at the first look";

    struct Step {
        const char* change;
        std::function<void()> apply;
        std::uint64_t visits;                        // by the step's looks
        std::map<std::string, std::string> written;  // by the step's writes; empty: nothing
    };
    int second = 10;
    const Step steps[] = {
        {"a renamed", [&] { a = following(device("a", "Renamed", "10.0.0.5")); publish({a, b, c}); }, 1,
         {{"a", "Renamed@10.0.0.5"}}},
        {"b moved to the disconnected ones", [&] { publish({a, c}, {b}); }, 3, {}},
        {"c left", [&] { publish({a}, {b}); }, 2, {}},
        {"d came", [&] { publish({a, following(device("d", "Fog", "10.0.0.8"))}, {b}); }, 3,
         {{"d", "Fog@10.0.0.8"}}},
        {"a rediscovery forgot what was written", [&] { saver->forgetWritten(); }, 3,
         {{"a", "Renamed@10.0.0.5"}, {"b", "Spot 2@10.0.0.6"}, {"d", "Fog@10.0.0.8"}}},
    };
    for (const Step& step : steps) {
        const std::size_t writes = repository->writes.size();
        const std::uint64_t before = saver->visits();
        step.apply();
        for (const int end = second + 5; second < end; ++second) saver->checkOnce(std::chrono::seconds(second));
        EXPECT_EQ(saver->visits(), before + step.visits) << step.change;
        if (step.written.empty()) {
            EXPECT_EQ(repository->writes.size(), writes) << step.change;
        } else {
            ASSERT_EQ(repository->writes.size(), writes + 1) << step.change;
            EXPECT_EQ(repository->writes.back(), step.written) << step.change;
        }
    }
    // What is written shows the pass time of the write.
    EXPECT_EQ(repository->lastSeen.back().at("a"), "2026-01-01T00:00:09Z");
}

// Devices of different shapes (with and without sensors and protocols) looked at in turn: sensor readings
// and protocol states are live state, a sensor's description or a protocol is what is stored, device by
// device.
TEST_F(DeviceRecordSaverTest, SensorReadingsAndProtocolStatesAreLiveStateOfEachDevice) {
    using org::openapitools::server::model::ProtocolStatus;
    using org::openapitools::server::model::Sensor;
    const auto shaped = [](const std::string& id, double reading, const std::string& state, const std::string& description,
                           const std::string& protocolName) {
        auto made = std::make_shared<UIDevice>(*device(id, "Fixture " + id, "10.0.0.7"));
        Sensor sensor;
        sensor.setDescription(description);
        sensor.setCurrentValue(reading);
        sensor.setStatus(reading > 50 ? "high" : "normal");
        made->setSensors({sensor});
        ProtocolStatus protocol;
        protocol.setProtocol(protocolName);
        protocol.setConnectionState(state);
        protocol.setLastSeenTimestamp("2026-01-01T00:00:0" + std::to_string(static_cast<int>(reading) % 10) + "Z");
        made->setProtocols({protocol});
        return std::shared_ptr<const UIDevice>(std::move(made));
    };
    publish({shaped("s", 20, "connected", "Temperature", "rdm"), device("a", "Wash 1", "10.0.0.5")},
            {device("b", "Spot 2", "10.0.0.6")});
    saver->checkOnce(1s);
    saver->checkOnce(10s);
    ASSERT_EQ(repository->writes.size(), 1u);  // the new device
    EXPECT_EQ(repository->writes[0], (std::map<std::string, std::string>{{"s", "Fixture s@10.0.0.7"}}));

    struct Case {
        const char* label;
        std::shared_ptr<const UIDevice> sensorDevice;
        bool written;
    };
    const Case cases[] = {
        {"a new reading and status", shaped("s", 61, "connected", "Temperature", "rdm"), false},
        {"a protocol state and time", shaped("s", 62, "lost", "Temperature", "rdm"), false},
        {"a sensor description", shaped("s", 62, "lost", "Voltage", "rdm"), true},
        {"a protocol", shaped("s", 62, "lost", "Voltage", "artnet"), true},
    };
    int second = 20;
    for (const Case& test : cases) {
        const std::size_t before = repository->writes.size();
        // The sensorless devices are republished too, looked at after the one with sensors.
        publish({test.sensorDevice, device("a", "Wash 1", "10.0.0.5", "2026-01-01T00:00:0" + std::to_string(second % 10) + "Z")},
                {device("b", "Spot 2", "10.0.0.6")});
        saver->checkOnce(std::chrono::seconds(second));
        saver->checkOnce(std::chrono::seconds(second + 10));
        second += 20;
        ASSERT_EQ(repository->writes.size(), before + (test.written ? 1 : 0)) << test.label;
        if (test.written) {
            EXPECT_EQ(repository->writes.back(), (std::map<std::string, std::string>{{"s", "Fixture s@10.0.0.7"}}))
                << test.label;
        }
    }
}
