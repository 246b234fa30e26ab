// A child that saves a 1,000-device rig's server state in a loop is killed with SIGKILL at up to 20 random
// moments. After each kill the rig must read back one whole save, the devices and the snapshot row of the
// same save, and the database must pass integrity_check.
#include <random>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "DeviceTestRig.h"
#include "StoreTestSupport.h"
#include "db/ServerStateRepository.h"

namespace {

using namespace dbtest;
using std::chrono::milliseconds;

constexpr int kDevices = 1000;
constexpr int kKills = 20;
// A save under the sanitizers on a busy machine takes tens of seconds and each kill waits up to three of
// them: past this much time the loop ends after at least kFewestKills, so that CI's per-test limit is
// never what ends it.
constexpr int kFewestKills = 8;
constexpr auto kKillBudget = std::chrono::seconds(240);

int generationOf(const std::string& text) {
    const auto at = text.rfind(" g");
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + 2));
}

TEST(ServerStateDurability, AKilledSaveLeavesThePreviousOrTheNewSave) {
    StoreRoot root;
    {
        auto store = root.open();
        ServerStateRepository repository(*store);
        ASSERT_TRUE(repository.saveServerState("durability", makeServerState(kDevices, 1), "USER"));
    }
    // One run up to its first save tells how long a save takes here (sanitizer builds are much slower);
    // the kills then land anywhere in the first three saves of a run.
    milliseconds firstSave{};
    {
        Child child(root.root(), migrationsDirectory(), {"server-state", std::to_string(kDevices)});
        ASSERT_TRUE(child.waitFor("saved", milliseconds(120000))) << child.output();
        firstSave = child.at("saved") - child.at("ready");
        child.kill();
    }
    std::mt19937_64 random(std::random_device{}());
    std::uniform_int_distribution<long long> pause(0, 3 * firstSave.count() * 1000);

    int previous = 2;
    int newer = 0;
    int kills = 0;
    const auto loopStart = std::chrono::steady_clock::now();
    for (int kill = 0; kill < kKills && !::testing::Test::HasFailure(); ++kill) {
        if (kill >= kFewestKills && std::chrono::steady_clock::now() - loopStart > kKillBudget)
            break;
        ++kills;
        SCOPED_TRACE("kill " + std::to_string(kill));
        {
            Child child(root.root(), migrationsDirectory(), {"server-state", std::to_string(kDevices)});
            ASSERT_TRUE(child.waitFor("ready", milliseconds(60000))) << child.output();
            child.runFor(std::chrono::microseconds(pause(random)));
            child.kill();
        }
        {
            SQLite::Database raw(root.databaseFile().string(), SQLite::OPEN_READWRITE);
            ASSERT_EQ(raw.execAndGet("PRAGMA integrity_check").getString(), "ok");
            EXPECT_LE(raw.execAndGet("SELECT count(*) FROM server_state").getInt(), ServerStateRepository::kKeptSnapshots);
        }
        auto store = root.open();
        ServerStateRepository repository(*store);
        std::optional<ServerState> state;
        ASSERT_TRUE(repository.loadServerState("durability", state));
        ASSERT_TRUE(state);
        const int generation = std::stoi(state->universeMap.at("generation").at(0));
        EXPECT_GE(generation, previous);
        ASSERT_EQ(state->devices.size(), static_cast<std::size_t>(kDevices));
        for (const UIDevice& device : state->devices) {
            ASSERT_EQ(generationOf(device.getDeviceName()), generation) << device.getId();
        }
        EXPECT_EQ(state->devices[0], asStored(makeDevice(0, generation))); // the gateway with its cue
        newer += generation > previous ? 1 : 0;
        previous = generation;
    }
    std::printf("[          ] first save after %lld ms; %d kills, %d of them after at least one more save; last "
                "save %d\n",
                static_cast<long long>(firstSave.count()), kills, newer, previous);
    EXPECT_GT(newer, 0) << "no killed run completed a save";
}

} // namespace
