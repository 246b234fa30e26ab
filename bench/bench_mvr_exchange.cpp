// MVR exchange figures: import of a 20,000-fixture scene, the refusal of the largest hostile files (time
// and peak RSS), matchLive of 10,000 planned fixtures against 2,000 live devices, and the export of 5,000
// fixtures (a new scene, and an imported one with every label changed). The set-exchange service over a
// real store: preview of a 20,000-fixture file with 50 Sets in the rig (the duplicate search), the export
// preparation of a 5,000-fixture Set and the commit of a 100 MB file.
// Goals: import ≤ 3 s; each refusal ≤ 5 s within ≤ 1.2 GiB peak RSS; match ≤ 100 ms; export ≤ 1 s;
// prepareExport of 5,000 fixtures ≤ 1 s.
// Peak RSS is the process's: run one benchmark alone (--benchmark_filter) for its own figure.

#include "BenchMvr.h"
#include "BenchStore.h"
#include "db/NetworkSetRepository.h"
#include "mvr/SetExchangeService.h"
#include "mvr/Archive.h"
#include "mvr/Export.h"
#include "mvr/Import.h"
#include "mvr/Match.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using nlohmann::json;

using bench::largeMvr;
using bench::largeScene;
using bench::readSample;
using bench::uuidOf;

void reportPeakRss(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ImportFixtures(benchmark::State& state) {
  const std::string file = largeMvr(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto imported = ks::mvr::importArchive(file);
    benchmark::DoNotOptimize(imported);
  }
  state.counters["file_KiB"] = static_cast<double>(file.size()) / 1024.0;
  reportPeakRss(state);
}
BENCHMARK(BM_ImportFixtures)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The largest hostile files of the test corpus, each refused.
void BM_RefuseHostile(benchmark::State& state, const char* name) {
  const std::string file = readSample(std::string("hostile/") + name);
  for (auto _ : state) {
    try {
      (void)ks::mvr::importArchive(file);
      state.SkipWithError("not refused");
    } catch (const std::invalid_argument&) {
    }
  }
  reportPeakRss(state);
}
BENCHMARK_CAPTURE(BM_RefuseHostile, deflate_bomb, "deflate-bomb.mvr")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_RefuseHostile, entries_10001, "entries-10001.mvr")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_RefuseHostile, nodes_200001, "nodes-200001.mvr")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_RefuseHostile, xml_16mib_plus_1, "xml-16mib-plus-1.mvr")->Unit(benchmark::kMillisecond)->Iterations(3);
// Last: it expands 400 MiB before the third GDTF file is refused, the peak of the run.
BENCHMARK_CAPTURE(BM_RefuseHostile, nested_gdtf_bomb, "nested-gdtf-bomb.mvr")->Unit(benchmark::kMillisecond)->Iterations(3);

json gdtfPlan(int model, int universe, int address, const std::string& fixtureId) {
  return {{"label", "F"}, {"fixtureId", fixtureId}, {"gdtfMode", "Std"}, {"definitionKind", "gdtf"},
          {"definition", {{"rdm", {{"manufacturerId", 672}, {"deviceModelId", model}}}}},
          {"addresses", {{{"break", 1}, {"universe", universe}, {"address", address}}}}};
}

// 10,000 members of 5 models over 1,000 universes; 2,000 devices: half at their planned patch, a
// quarter found by label, a quarter on the right universe at another address.
void BM_MatchLive(benchmark::State& state) {
  json members = json::object();
  json devices = json::object();
  for (int n = 0; n < 10000; ++n) {
    const int universe = n / 10 + 1;
    const int address = (n % 10) * 40 + 1;
    members["m" + std::to_string(n)] = {{"plan", gdtfPlan(n % 5 + 1, universe, address, "id" + std::to_string(n))}};
    if (n % 5 != 0) continue;
    const int d = n / 5;
    json device = {{"display", {{"rdmUid", "02a0:" + std::to_string(d)}, {"modelId", std::to_string(n % 5 + 1)},
                                {"dmxAddress", d % 4 == 3 ? 500 : address},
                                {"rdmDeviceLabel", d % 4 == 2 ? "ID" + std::to_string(n) : ""}}},
                   {"configuration", json::object()},
                   {"universeKeys", {{{"protocol", "ARTNET"}, {"universeId", d % 4 == 2 ? 5000 : universe - 1}}}}};
    devices["d" + std::to_string(d)] = std::move(device);
  }
  for (auto _ : state) {
    json result = ks::mvr::matchLive(members, devices);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_MatchLive)->Unit(benchmark::kMillisecond);

void BM_ExportNewScene(benchmark::State& state) {
  json members = json::object();
  for (int n = 0; n < 5000; ++n) {
    json plan = gdtfPlan(1, n / 10 + 1, (n % 10) * 40 + 1, std::to_string(n));
    plan["gdtfSpec"] = "Acme@Spot.gdtf";
    plan["footprints"] = {{"1", 8}};
    members["m" + std::to_string(n)] = {{"exportUuid", uuidOf(1000 + n)}, {"plan", plan}};
  }
  const json snapshot = {{"sceneUuid", uuidOf(1)}, {"members", members}};
  const ks::mvr::ArchiveEntries assets{{"Acme@Spot.gdtf", readSample("Acme@Spot.gdtf")}};
  for (auto _ : state) {
    std::string file = ks::mvr::exportArchive(snapshot, "", assets, json::array());
    benchmark::DoNotOptimize(file);
  }
}
BENCHMARK(BM_ExportNewScene)->Unit(benchmark::kMillisecond);

void BM_ExportImportedChanged(benchmark::State& state) {
  const std::string source = largeMvr(5000);
  json snapshot = ks::mvr::importArchive(source).snapshot;
  for (auto& [id, member] : snapshot["members"].items()) member["plan"]["label"] = "Changed " + id;
  for (auto _ : state) {
    std::string file = ks::mvr::exportArchive(snapshot, source, {}, json::array());
    benchmark::DoNotOptimize(file);
  }
}
BENCHMARK(BM_ExportImportedChanged)->Unit(benchmark::kMillisecond);

// The store's scripts from the source tree unless $KORV_DB_SCRIPTS names others.
struct ScriptsFromSource {
  ScriptsFromSource() { ::setenv("KORV_DB_SCRIPTS", KORV_DB_SCRIPTS, 0); }
};

// The set-exchange service on a fresh store, one open rig and one session.
struct Exchange {
  ScriptsFromSource scripts;
  bench::BenchStore benchStore{"korv-bench-exchange"};
  NetworkSetRepository repository{benchStore.store()};
  SetExchangeService service{benchStore.store(), repository, [] { return std::string("rig"); },
                             [] { return std::string("session:user"); }};

  std::string commit(const std::string& file, const std::string& name) {
    const json preview = service.preview(file);
    return service.commit(preview.at("token").get<std::string>(), name, true).at("id").get<std::string>();
  }
};

void BM_PreviewWithSetsInRig(benchmark::State& state) {
  Exchange exchange;
  const std::string file = largeMvr(20000);
  // 49 Sets of 2,000 fixtures made from other files, and one made from this file: the duplicate found.
  for (int n = 0; n < 49; ++n) exchange.commit(largeMvr(2000 + n), "Set " + std::to_string(n));
  exchange.commit(file, "Same file");
  for (auto _ : state) {
    json reply = exchange.service.preview(file);
    state.PauseTiming();
    if (reply.at("duplicates").size() != 1) state.SkipWithError("duplicate not found");
    exchange.service.cancel(reply.at("token").get<std::string>());
    reply = json();
    state.ResumeTiming();
  }
  reportPeakRss(state);
}
BENCHMARK(BM_PreviewWithSetsInRig)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PrepareExport5000(benchmark::State& state) {
  Exchange exchange;
  const std::string id = exchange.commit(largeMvr(5000), "Export");
  const json request = {{"revision", exchange.service.load(id).at("revision")}};
  for (auto _ : state) {
    json reply = exchange.service.prepareExport(id, request);
    if (!reply.contains("token")) state.SkipWithError("export blocked");
  }
  reportPeakRss(state);
}
BENCHMARK(BM_PrepareExport5000)->Unit(benchmark::kMillisecond);

// A 100 MB file: a small scene beside a model resource of random bytes (the largest upload is 100 MiB).
void BM_Commit100MB(benchmark::State& state) {
  std::string model(100'000'000, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (char& c : model) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  const std::string file = ks::mvr::writeArchive({{"GeneralSceneDescription.xml", largeScene(100)},
                                                  {"Acme@Spot.gdtf", readSample("Acme@Spot.gdtf")},
                                                  {"model.3ds", std::move(model)}});
  Exchange exchange;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const json preview = exchange.service.preview(file);
    state.ResumeTiming();
    exchange.service.commit(preview.at("token").get<std::string>(), "Large " + std::to_string(n++), true);
  }
  state.counters["file_MB"] = static_cast<double>(file.size()) / 1e6;
  reportPeakRss(state);
}
BENCHMARK(BM_Commit100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
