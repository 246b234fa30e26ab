// What uploads cost the set-exchange path, each case in a child process of its own so that its peak RSS
// (getrusage of the child, ru_maxrss) is its own and not the run's:
// - a 200-byte GDTF file that declares 500 MiB, and a 16 KiB GDTF file of 16 MiB of empty elements
//   (about four million nodes), both refused;
// - the preview of an MVR file of 0.5 MB whose models expand to 510 MiB: peak RSS, the RSS once the
//   review is held and once it is cancelled, and the longest wait of another thread for the set-state
//   mutex while the import runs (what every other Set route waits);
// - the preview of a small file in a rig of 50 imported Sets of 5.5 MB each: its time and the longest
//   wait of another thread for the store lock meanwhile (the duplicate search).
// The children run with the server's heap settings. Goals: each refusal ≤ 64 MiB above the start; the
// preview ≤ 128 MiB above it, back within 16 MiB of the start once cancelled; no Set route or store user
// waits 100 ms behind an import.
//
// Figures (15-core machine under load, RelWithDebInfo; peak and start RSS in MiB):
//                                   this code                       entries pre-sized, tree built first,
//                                                                   import under the set lock, JSON search
//   GDTF declaring 500 MiB          peak 5.0 (start 3.5), 2 ms      peak 505, 488 ms
//   GDTF of 16 MiB of <a/>          peak 37 (start 20), 96 ms       peak 390, 576 ms
//   preview expanding to 510 MiB    peak 12.9 (start 7.7), held     peak 522, held 523, cancelled 523;
//                                   13.4, cancelled 12.0; set-state set-state mutex waited 2,000 ms
//                                   mutex waited 3 ms
//   duplicate search, 50 × 5.55 MB  preview 7.7 ms, store lock      preview 607 ms, store lock waited
//                                   waited 0.001 ms                 605 ms

#include "BenchMvr.h"
#include "BenchStore.h"
#include "db/NetworkSetRepository.h"
#include "db/Rideduvez.h"
#include "db/SetState.h"
#include "foundation/HeapTuning.h"
#include "mvr/Archive.h"
#include "mvr/Definition.h"
#include "mvr/Digest.h"
#include "mvr/SetExchangeService.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;  // bench pacing only

// Figures a child reports back through a pipe: name and value, one pair per line.
using Figures = std::map<std::string, double>;

double residentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Runs `work` in a child process (server heap settings, its start RSS as "start_rss_MiB") and reports
// the child's figures with its peak RSS ("peak_rss_MiB", from wait4's rusage) on `state`.
void inChild(benchmark::State& state, const std::function<void(Figures&)>& work) {
  int fds[2];
  if (::pipe(fds) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  // The child starts with the parent's resident pages: the parent's freed heap (the files built for the
  // cases) goes back first.
  ::malloc_trim(0);
  const auto started = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    (void)tuneHeapForServer();
    Figures figures;
    figures["start_rss_MiB"] = residentMiB();
    int code = 0;
    try {
      work(figures);
    } catch (...) {
      code = 1;
    }
    std::string text;
    for (const auto& [name, value] : figures) text += name + " " + std::to_string(value) + "\n";
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(code);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the case failed in its child");
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    const std::size_t space = line.find(' ');
    state.counters[line.substr(0, space)] = std::stod(line.substr(space + 1));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Reads `gdtf`, which must be refused.
void refuseDefinition(const std::string& gdtf) {
  try {
    (void)ks::mvr::readDefinition(gdtf);
  } catch (const std::invalid_argument&) {
    return;
  }
  throw std::runtime_error("not refused");
}

void BM_GdtfDeclaring500MiB(benchmark::State& state) {
  std::string gdtf = ks::mvr::writeArchive({{"description.xml", std::string(100, 'x')}});
  const std::size_t central = gdtf.find("PK\x01\x02");
  for (const std::size_t at : {std::size_t{22}, central + 24})
    for (int k = 0; k < 4; ++k) gdtf[at + k] = static_cast<char>(((500u << 20) >> (8 * k)) & 0xFF);
  for (auto _ : state) inChild(state, [&](Figures&) { refuseDefinition(gdtf); });
  state.counters["file_bytes"] = static_cast<double>(gdtf.size());
}
BENCHMARK(BM_GdtfDeclaring500MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Gdtf16MiBOfEmptyElements(benchmark::State& state) {
  std::string description = "<GDTF>";
  while (description.size() + 11 <= 16u << 20) description += "<a/>";
  description += "</GDTF>";
  const std::string gdtf = ks::mvr::writeArchive({{"description.xml", description}});
  description = std::string();
  for (auto _ : state) inChild(state, [&](Figures&) { refuseDefinition(gdtf); });
  state.counters["file_KiB"] = static_cast<double>(gdtf.size()) / 1024.0;
}
BENCHMARK(BM_Gdtf16MiBOfEmptyElements)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

struct ScriptsFromSource {
  ScriptsFromSource() { ::setenv("KORV_DB_SCRIPTS", KORV_DB_SCRIPTS, 0); }
};

struct Exchange {
  ScriptsFromSource scripts;
  bench::BenchStore benchStore{"korv-bench-bounds"};
  NetworkSetRepository repository{benchStore.store()};
  SetExchangeService service{benchStore.store(), repository, [] { return std::string("rig"); },
                             [] { return std::string("session:user"); }};
};

// The longest time another thread waited for `mutex` while `work` ran on this one, in ms (the waiter
// takes it, lets go, and tries again after 1 ms).
double longestWaitDuring(std::recursive_mutex& mutex, const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::atomic<double> longest{0};
  std::thread waiter([&] {
    while (!done.load()) {
      const auto before = Clock::now();
      { std::lock_guard lock(mutex); }
      const double waited = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
      if (waited > longest.load()) longest.store(waited);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  work();
  done.store(true);
  waiter.join();
  return longest.load();
}

// 0.5 MB: a scene of 100 fixtures, one GDTF file and sixty models of 8.5 MiB of zeros (510 MiB), each
// below the server's 16 MiB mmap threshold (so served from the heap). The preview runs on a thread of its
// own, as on the server's set-files worker.
void BM_PreviewExpandingTo510MiB(benchmark::State& state) {
  ks::mvr::ArchiveEntries entries{{"GeneralSceneDescription.xml", bench::largeScene(100)},
                                  {"Acme@Spot.gdtf", bench::readSample("Acme@Spot.gdtf")}};
  for (int n = 0; n < 60; ++n) entries.emplace("model" + std::to_string(n) + ".3ds", std::string(17u << 19, '\0'));
  const std::string file = ks::mvr::writeArchive(entries);
  entries.clear();
  for (auto _ : state) {
    inChild(state, [&](Figures& figures) {
      Exchange exchange;
      figures["start_rss_MiB"] = residentMiB();
      json preview;
      figures["set_lock_wait_ms"] = longestWaitDuring(ks::sets::setStateMutex(), [&] {
        std::thread worker([&] { preview = exchange.service.preview(file); });
        worker.join();
      });
      figures["held_rss_MiB"] = residentMiB();
      exchange.service.cancel(preview.at("token").get<std::string>());
      preview = json();
      figures["cancelled_rss_MiB"] = residentMiB();
    });
  }
  state.counters["file_MB"] = static_cast<double>(file.size()) / 1e6;
}
BENCHMARK(BM_PreviewExpandingTo510MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// 50 Sets of 5.5 MB imported into the rig (each with its own source hash, after its members in the
// stored text), then the preview of a small file: the duplicate search reads all 50.
void BM_DuplicateSearch50Sets(benchmark::State& state) {
  for (auto _ : state) {
    inChild(state, [&](Figures& figures) {
      Exchange exchange;
      json members = json::object();
      for (int n = 0; n < 5500; ++n)
        members["m" + std::to_string(n)] = {{"plan", {{"label", std::string(980, 'x')}}}};
      json snapshot = {{"version", 2}, {"origin", "mvr"}, {"members", std::move(members)}};
      for (int n = 0; n < 50; ++n) {
        snapshot["sourceHash"] = ks::mvr::digest(std::to_string(n));
        exchange.repository.createSet("rig", "Set " + std::to_string(n), 2, "complete", snapshot);
      }
      figures["set_MB"] = static_cast<double>(snapshot.dump().size()) / 1e6;
      snapshot = json();
      const std::string file = bench::largeMvr(10);
      double previewMs = 0;
      std::recursive_mutex& storeMutex = *exchange.benchStore.store().lock().mutex();
      figures["store_lock_wait_ms"] = longestWaitDuring(storeMutex, [&] {
            const auto before = Clock::now();
            const json preview = exchange.service.preview(file);
            previewMs = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
            exchange.service.cancel(preview.at("token").get<std::string>());
      });
      figures["preview_ms"] = previewMs;
    });
  }
}
BENCHMARK(BM_DuplicateSearch50Sets)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
