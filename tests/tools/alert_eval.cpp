// alert-eval --db FILE --script FILE [--expect FILE]
//
// A real AlertMonitor, DeviceReadings and AlertRepository over a fresh database at FILE (the repository's
// migrations), driven by a script of JSON lines. Each line may set the clocks ("now" and "wall" in ms, or
// "advance" both by ms) and then does one thing:
//   {"rig": {"id", "name"}}                       adds the rig (if new) and makes it the current one
//   {"putRule": {"id", "revision"?, "rule"}}      stores a rule (revision 0 creates)
//   {"deleteRule": {"id", "revision"}}            deletes a rule in the store only, as while the monitor is down
//   {"tick": {"live"?, "readings"?, "repeat"?, "every"?}}
//                                                 one monitor pass (or `repeat`, `every` ms apart): the frame of
//                                                 the live document (kept for later ticks), device readings
//                                                 through DeviceReadings with the readings given per device id
//   {"live": document}                            replaces the live document of later ticks
//   {"setDevice": {"id", …}}                      merges the members into the live record of that "id" (or adds it)
//   {"setGroup": {"id", …}}                       the same for a group
//   {"dropDevice": "id"}                          removes the live record
//   {"configurationEvent": {"device"}}            a configuration event of the current rig at the wall time
//   {"acknowledge": {"incident", "user"?}}        {"maintenance": {"minutes", "user"?}}
//   {"removeRule": {"id", "revision"}}            {"pause": {}}  {"restart": {}}  {"state": {}}
// It prints every recorded transition with its outbox rows, and the results of the calls, as JSON lines.
// Incident and transition ids are "id-1", "id-2", … in order of creation. The webhook side is a fake: one
// intent "webhook:<id>" per selection of the rule's "webhooks" that asks for the notification kind.
// With --expect the output is compared with FILE instead (exit 1 and the first difference when it differs).
//
// alert-eval --db FILE --record-until-killed
//
// Opens the database at FILE as it is and records one opening after the other for ever (each its own
// incident, with two outbox rows), printing "recording" after the first: the child that the store's
// atomicity test kills with SIGKILL.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "alerts/AlertMonitor.h"
#include "alerts/AlertRepository.h"
#include "alerts/DeviceReadings.h"
#include "alerts/IWebhookIntents.h"
#include "alerts/MonitoringFrame.h"
#include "db/Rideduvez.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class FakeWebhookIntents : public ks::alerts::IWebhookIntents {
public:
    std::vector<ks::alerts::DeliveryIntent> intents(const std::string&, const json& selections, const std::string& ruleId,
                                                    const std::string& incidentId, const std::string&,
                                                    const std::string& kind, const json&, std::int64_t) override {
        std::vector<ks::alerts::DeliveryIntent> result;
        if (!selections.is_array())
            return result;
        for (const json& selection : selections)
            if (selection.value(kind, kind != "updated"))
                result.push_back({"webhook:" + selection.at("id").get<std::string>(),
                                  json{{"event", kind}, {"ruleId", ruleId}, {"incidentId", incidentId}}});
        return result;
    }
};

class Session {
public:
    explicit Session(fs::path database) : database_(std::move(database)) { open(); }

    void run(const json& line) {
        if (const auto advance = line.find("advance"); advance != line.end()) {
            now_ += advance->get<std::int64_t>();
            wall_ += advance->get<std::int64_t>();
        }
        now_ = line.value("now", now_);
        wall_ = line.value("wall", wall_);
        if (const auto rig = line.find("rig"); rig != line.end()) {
            rig_ = rig->at("id").get<std::string>();
            StoreLock lock = store_->lock();
            SQLite::Statement insert(store_->database(), "INSERT OR IGNORE INTO rigs (id, name) VALUES (?, ?)");
            insert.bind(1, rig_);
            insert.bind(2, rig->value("name", rig_));
            insert.exec();
        } else if (const auto put = line.find("putRule"); put != line.end()) {
            const bool ok = repository_->putRule(rig_, put->at("id"), put->at("rule"), put->value("revision", 0), wall_);
            print({{"putRule", put->at("id")}, {"ok", ok}});
        } else if (const auto remove = line.find("deleteRule"); remove != line.end()) {
            const bool ok = repository_->deleteRule(rig_, remove->at("id"), remove->at("revision"));
            print({{"deleteRule", remove->at("id")}, {"ok", ok}});
        } else if (const auto tick = line.find("tick"); tick != line.end()) {
            if (const auto live = tick->find("live"); live != tick->end())
                live_ = *live;
            if (const auto readings = tick->find("readings"); readings != tick->end())
                readings_ = *readings;
            const int repeat = tick->value("repeat", 1);
            for (int i = 0; i < repeat; ++i) {
                if (i > 0) {
                    now_ += tick->value("every", 1000);
                    wall_ += tick->value("every", 1000);
                }
                onePass();
            }
        } else if (const auto live = line.find("live"); live != line.end()) {
            live_ = *live;
        } else if (const auto device = line.find("setDevice"); device != line.end()) {
            upsert("devices", *device);
        } else if (const auto group = line.find("setGroup"); group != line.end()) {
            upsert("groups", *group);
        } else if (const auto dropped = line.find("dropDevice"); dropped != line.end()) {
            json& devices = liveList("devices");
            devices.erase(std::remove_if(devices.begin(), devices.end(),
                                         [&](const json& entry) { return entry.at("id") == *dropped; }),
                          devices.end());
        } else if (const auto event = line.find("configurationEvent"); event != line.end()) {
            StoreLock lock = store_->lock();
            SQLite::Statement insert(store_->database(),
                                     "INSERT INTO alert_configuration_events (rigId, device_id, occurred_at) VALUES (?, ?, ?)");
            insert.bind(1, rig_);
            insert.bind(2, event->at("device").get<std::string>());
            insert.bind(3, wall_);
            insert.exec();
        } else if (const auto ack = line.find("acknowledge"); ack != line.end()) {
            const bool ok = monitor_->acknowledge(rig_, ack->at("incident"), ack->value("user", ""), now_, wall_);
            print({{"acknowledge", ack->at("incident")}, {"ok", ok}});
        } else if (const auto maintenance = line.find("maintenance"); maintenance != line.end()) {
            repository_->setMaintenance(rig_, maintenance->at("minutes"), wall_, maintenance->value("user", ""));
        } else if (const auto removal = line.find("removeRule"); removal != line.end()) {
            const bool ok = monitor_->removeRule(rig_, removal->at("id"), removal->at("revision"), now_, wall_);
            print({{"removeRule", removal->at("id")}, {"ok", ok}});
        } else if (line.contains("pause")) {
            monitor_->pause(now_);
            deviceReadings_->clear();
        } else if (line.contains("restart")) {
            open();
        } else if (line.contains("state")) {
            printState();
        } else {
            throw std::invalid_argument("unknown script line: " + line.dump());
        }
        printTransitions();
    }

    const std::string& output() const { return output_; }

private:
    void open() {
        monitor_.reset();
        deviceReadings_.reset();
        repository_.reset();
        store_.reset();
        const fs::path scripts = fs::path(KORV_SOURCE_DIR) / "data" / "db";
        store_ = std::make_unique<Rideduvez>(database_.string(), (scripts / "init.sql").string(),
                                             (scripts / "migrations").string());
        repository_ = std::make_unique<ks::alerts::AlertRepository>(*store_);
        monitor_ = std::make_unique<ks::alerts::AlertMonitor>(
            *repository_, [this] { return "id-" + std::to_string(++ids_); }, &webhooks_);
        deviceReadings_ = std::make_unique<ks::alerts::DeviceReadings>(
            *repository_, [this] { return rig_; },
            [this](const std::string&, const std::string& device, const std::set<std::string>&) {
                return readings_.is_object() ? readings_.value(device, json::array()) : json::array();
            });
    }

    json& liveList(const char* name) {
        json& list = live_["data"][name];
        if (!list.is_array())
            list = json::array();
        return list;
    }

    // Merges `record` into the live record of the same "id", or adds it.
    void upsert(const char* listName, const json& record) {
        json& list = liveList(listName);
        const auto found =
            std::find_if(list.begin(), list.end(), [&](const json& entry) { return entry.at("id") == record.at("id"); });
        if (found == list.end())
            list.push_back(record);
        else
            found->update(record);
    }

    void onePass() {
        ks::alerts::MonitoringFrame frame = ks::alerts::networkMonitoringFrame(live_, now_);
        if (deviceReadings_->collect(rig_, frame, now_, wall_))
            monitor_->tick(rig_, std::move(frame), now_, wall_);
    }

    void printState() {
        const json state = monitor_->state(rig_);
        json rules = json::array();
        for (const json& rule : state.at("rules")) {
            json digest{{"id", rule.at("id")}, {"revision", rule.at("revision")}, {"state", rule.at("state")},
                        {"targets", rule.at("targets")}};
            if (rule.contains("conditionState"))
                digest["conditionState"] = rule.at("conditionState");
            rules.push_back(std::move(digest));
        }
        json incidents = json::array();
        for (const json& incident : state.at("incidents"))
            incidents.push_back({{"id", incident.at("id")}, {"ruleId", incident.at("ruleId")},
                                 {"acknowledged", incident.at("incident").contains("acknowledgedAt")}});
        print({{"state", rules}, {"incidents", incidents}, {"retentionDays", state.at("retentionDays")}});
    }

    void printTransitions() {
        StoreLock lock = store_->lock();
        SQLite::Statement query(store_->database(),
                                "SELECT t.sequence,t.id,t.incident_id,i.rule_id,t.occurred_at,t.kind,t.document FROM "
                                "alert_transitions t JOIN alert_incidents i ON i.rigId=t.rigId AND i.id=t.incident_id "
                                "WHERE t.sequence>? ORDER BY t.sequence");
        query.bind(1, lastSequence_);
        SQLite::Statement outbox(store_->database(), "SELECT destination_id,status,document FROM alert_outbox "
                                                     "WHERE rigId=? AND transition_id=? ORDER BY destination_id");
        while (query.executeStep()) {
            lastSequence_ = query.getColumn(0).getInt64();
            const std::string rig = rigOf(query.getColumn(1).getString());
            json intents = json::array();
            outbox.bind(1, rig);
            outbox.bind(2, query.getColumn(1).getString());
            while (outbox.executeStep()) {
                const json document = json::parse(outbox.getColumn(2).getString());
                const std::string event = document.contains("notification") ? document["notification"].value("event", "")
                                                                            : document.value("event", "");
                intents.push_back({{"destination", outbox.getColumn(0).getString()},
                                   {"status", outbox.getColumn(1).getString()},
                                   {"event", event}});
            }
            outbox.reset();
            print({{"transition", query.getColumn(5).getString()},
                   {"id", query.getColumn(1).getString()},
                   {"incident", query.getColumn(2).getString()},
                   {"rule", query.getColumn(3).getString()},
                   {"at", query.getColumn(4).getInt64()},
                   {"document", json::parse(query.getColumn(6).getString())},
                   {"intents", intents}});
        }
    }

    std::string rigOf(const std::string& transitionId) {
        SQLite::Statement query(store_->database(), "SELECT rigId FROM alert_transitions WHERE id=?");
        query.bind(1, transitionId);
        return query.executeStep() ? query.getColumn(0).getString() : std::string();
    }

    void print(const json& value) { output_ += value.dump() + "\n"; }

    fs::path database_;
    std::unique_ptr<Rideduvez> store_;
    std::unique_ptr<ks::alerts::AlertRepository> repository_;
    std::unique_ptr<ks::alerts::AlertMonitor> monitor_;
    std::unique_ptr<ks::alerts::DeviceReadings> deviceReadings_;
    FakeWebhookIntents webhooks_;
    std::string rig_ = "rig-1";
    std::int64_t now_ = 0;
    std::int64_t wall_ = 0;
    json live_ = json::object();
    json readings_ = json::object();
    std::int64_t ids_ = 0;
    std::int64_t lastSequence_ = 0;
    std::string output_;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first line where the two texts differ, or nothing.
int compare(const std::string& actual, const std::string& expected) {
    std::istringstream a(actual);
    std::istringstream e(expected);
    std::string left;
    std::string right;
    for (int number = 1;; ++number) {
        const bool moreActual = static_cast<bool>(std::getline(a, left));
        const bool moreExpected = static_cast<bool>(std::getline(e, right));
        if (!moreActual && !moreExpected)
            return 0;
        if (!moreActual || !moreExpected || left != right) {
            std::cerr << "line " << number << " differs\n  expected: " << (moreExpected ? right : "<end>")
                      << "\n  actual:   " << (moreActual ? left : "<end>") << "\n";
            return 1;
        }
    }
}

} // namespace

[[noreturn]] void recordUntilKilled(const fs::path& database) {
    const fs::path scripts = fs::path(KORV_SOURCE_DIR) / "data" / "db";
    Rideduvez store(database.string(), (scripts / "init.sql").string(), (scripts / "migrations").string());
    {
        StoreLock lock = store.lock();
        store.database().exec("INSERT OR IGNORE INTO rigs (id, name) VALUES ('rig-1', 'Main Hall')");
    }
    ks::alerts::AlertRepository repository(store);
    repository.putRule("rig-1", "offline",
                       {{"version", 1}, {"name", "Offline"}, {"scope", {{"all", true}}},
                        {"expression", {{"op", "compare"}, {"signal", "device.offline"}, {"comparison", "eq"}, {"value", true}}}},
                       0, 0);
    for (std::int64_t n = 1;; ++n) {
        const std::string id = std::to_string(n);
        const std::vector<ks::alerts::DeliveryIntent> intents = {
            {"webhook:stage", json{{"event", "opened"}, {"n", n}}},
            {"email:user-1", json{{"notification", {{"event", "opened"}}}, {"n", n}}}};
        repository.recordTransition("rig-1", "t" + id, "i" + id, "offline", "opened", {{"active", true}, {"n", n}}, 1000 + n,
                                    intents);
        if (n == 1)
            std::cout << "recording" << std::endl;
    }
}

int main(int argc, char** argv) {
    fs::path database;
    fs::path script;
    fs::path expect;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--record-until-killed") {
            for (int j = 1; j + 1 < argc; ++j)
                if (std::string(argv[j]) == "--db")
                    recordUntilKilled(argv[j + 1]);
            return 2;
        }
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--db")
            database = argv[i + 1];
        else if (option == "--script")
            script = argv[i + 1];
        else if (option == "--expect")
            expect = argv[i + 1];
    }
    if (database.empty() || script.empty()) {
        std::cerr << "usage: alert-eval --db FILE --script FILE [--expect FILE]\n";
        return 2;
    }
    try {
        // A fresh database each run, with the writable root (backups, logs) beside it.
        fs::create_directories(fs::absolute(database).parent_path());
        for (const char* suffix : {"", "-wal", "-shm"})
            fs::remove(database.string() + suffix);
        ::setenv("KORVSET_WRITABLE_ROOT", fs::absolute(database).parent_path().c_str(), 1);
        Session session(database);
        std::istringstream lines(readFile(script));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.empty() || line.front() == '#')
                continue;
            session.run(json::parse(line));
        }
        if (expect.empty()) {
            std::cout << session.output();
            return 0;
        }
        return compare(session.output(), readFile(expect));
    } catch (const std::exception& error) {
        std::cerr << "alert-eval: " << error.what() << "\n";
        return 1;
    }
}
