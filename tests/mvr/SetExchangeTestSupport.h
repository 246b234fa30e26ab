#pragma once
// The set-exchange service over a real store (migrations applied) and the real set repository, with the
// open rig and the session owner as plain texts the tests switch, and a manual clock.

#include "MvrTestSupport.h"
#include "db/NetworkSetRepository.h"
#include "db/SetState.h"
#include "db/StoreTestSupport.h"
#include "foundation/NXSystemTimeInterface.h"
#include "mvr/SetExchangeService.h"
#include "support/FilesAndWaits.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace sxtest {

using nlohmann::json;

// What an operation ended with: "ok", or the kind of refusal and its message.
inline std::string outcome(const std::function<void()>& action) {
  try {
    action();
  } catch (const ks::sets::NetworkSetConflictError& error) {
    return std::string("conflict: ") + error.what();
  } catch (const ks::sets::NetworkSetNotFoundError& error) {
    return std::string("not found: ") + error.what();
  } catch (const std::invalid_argument& error) {
    return std::string("invalid: ") + error.what();
  } catch (const json::exception& error) {
    return std::string("json: ") + error.what();
  } catch (const std::exception& error) {
    return std::string("other: ") + error.what();
  }
  return "ok";
}

inline constexpr const char* kExpiredOutcome =
    "conflict: This review has expired. Open the file or review the export again.";
inline constexpr const char* kLargeFileOutcome =
    "conflict: Save or cancel your current file changes before opening another large file.";

class SetExchangeTest : public ::testing::Test {
protected:
  // The service over a store opened with `options` (a full disk: maxPageCount); reviews are lost.
  void reopen(Rideduvez::Options options = {}) {
    service.reset();
    repository.reset();
    store.reset();
    store = root.open(dbtest::migrationsDirectory(), std::move(options));
    repository = std::make_unique<NetworkSetRepository>(*store);
    service = std::make_unique<SetExchangeService>(*store, *repository, [this] { return rig; },
                                                   [this] { return owner; });
  }

  // The sqlite3 program's answer on the database file.
  std::string sql(const std::string& query) const { return dbtest::sqliteCli(root.databaseFile(), query); }

  // Every row of the Set and file tables as text (blobs as their SHA-256): equal before and after a failure.
  std::string rows() const {
    return sql("SELECT id, rigId, name, updated_at, completeness_state, snapshot_json FROM network_sets ORDER BY id") +
           "\n" +
           sql("SELECT rigId, set_id, name, length(bytes), hex(sha3(bytes)) FROM network_set_assets ORDER BY 1,2,3");
  }

  // A Set imported from a sample file through preview and commit.
  json imported(const std::string& sample, const std::string& name) {
    const json preview = service->preview(mvrtest::sample(sample));
    return service->commit(preview.at("token").get<std::string>(), name, true);
  }

  // A Set stored directly with the given members (plan form, origin "mvr") and captured devices.
  std::string planSet(const std::string& name, const json& members, const json& devices = json::object()) {
    const json snapshot = {{"version", 2},      {"origin", "mvr"},   {"members", members},
                           {"devices", devices}, {"sceneUuid", SetExchangeService::uuidFor(name)}};
    return repository->createSet(rig, name, 2, "complete", snapshot)->at("id").get<std::string>();
  }

  NXManualSystemTime clock{dbtest::kMarch5, 1'000'000};
  dbtest::StoreRoot root;
  std::string rig = "rig-1";
  std::string owner = "session-1:user-1";
  std::unique_ptr<Rideduvez> store = root.open();
  std::unique_ptr<NetworkSetRepository> repository = std::make_unique<NetworkSetRepository>(*store);
  std::unique_ptr<SetExchangeService> service = std::make_unique<SetExchangeService>(
      *store, *repository, [this] { return rig; }, [this] { return owner; });
};

// The member id of the fixture with this plan label.
inline std::string memberByLabel(const json& set, const std::string& label) {
  for (const auto& [id, member] : set.at("snapshot").at("members").items()) {
    if (member.contains("plan") && member.at("plan").at("label") == label) return id;
  }
  ADD_FAILURE() << "no fixture " << label;
  return {};
}

// An export request at the Set's revision that leaves out its unresolved fixtures (the samples hold one
// whose GDTF file is missing or too old).
inline json exportRequest(const json& set) {
  json excluded = json::array();
  for (const auto& [id, member] : set.at("snapshot").at("members").items()) {
    if (member.contains("plan") && member.at("plan").at("definitionKind") == "unresolved") excluded.push_back(id);
  }
  return {{"revision", set.at("revision")}, {"excluded", excluded}};
}

// A generic planned fixture of one break.
inline json genericMember(const std::string& memberId, const std::string& label, const json& addresses,
                          const json& footprints) {
  return {{"memberId", memberId},
          {"exportUuid", SetExchangeService::uuidFor(memberId)},
          {"plan",
           {{"label", label},
            {"fixtureId", "1"},
            {"gdtfSpec", ""},
            {"gdtfMode", "Generic"},
            {"definitionKind", "generic"},
            {"footprints", footprints},
            {"addresses", addresses}}}};
}

// A GDTF file made from a sample's description and random padding, exactly `size` bytes.
inline std::string paddedGdtf(const korvtest::PrivateTempDir& dir, std::size_t size) {
  const std::string out = dir.path().string() + "/padded-" + std::to_string(size) + ".gdtf";
  korvtest::shellOutput("python3 " + std::string(KORV_SOURCE_DIR) + "/tests/mvr/make_samples.py --padded-gdtf '" +
                        mvrtest::dataPath("Acme@Wash.gdtf") + "' " + std::to_string(size) + " '" + out + "'");
  std::string bytes = korvtest::readText(out);
  EXPECT_EQ(bytes.size(), size);
  return bytes;
}

}  // namespace sxtest
