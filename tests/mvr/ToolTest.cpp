/*
 * Runs the built mvr-tool through the shell and checks its exit status and printed text for
 * import, definition and export. The commands are chained: the snapshot printed by the first
 * import is written to disk, exported with one member left out, and the resulting file is imported
 * again.
 */
#include "MvrTestSupport.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace {

using nlohmann::json;

struct ToolRun {
  std::string out;  // stdout and stderr
  // Stays -1 when the status marker is not found, so a run that broke off matches neither 0 nor 1.
  int status = -1;
};

// The arguments reach the shell as they are, so callers put quotes around paths themselves.
ToolRun runTool(const std::string& arguments) {
  const std::string output = korvtest::shellOutput(std::string(KORV_BINARY_DIR) + "/tests/tools/mvr-tool " + arguments +
                                                   " 2>&1; echo \"korv-status=$?\"");
  ToolRun run;
  // Searching from the end finds the echoed marker even if the tool printed the same text earlier.
  // The marker is 12 characters long, and stoi stops at the newline after the digits.
  const auto mark = output.rfind("korv-status=");
  if (mark == std::string::npos) return run;
  run.out = output.substr(0, mark);
  run.status = std::stoi(output.substr(mark + 12));
  return run;
}

TEST(MvrTool, ImportDefinitionExportAndRefusals) {
  const ToolRun imported = runTool("import '" + mvrtest::dataPath("scene.mvr") + "'");
  ASSERT_EQ(imported.status, 0) << imported.out;
  // Both streams are merged and the parser accepts a single document, so a successful run may
  // print nothing besides its JSON.
  const json result = json::parse(imported.out);
  EXPECT_EQ(result.at("snapshot").at("members").size(), 30u);
  EXPECT_EQ(result.at("warnings").size(), 3u);

  // The GDTF 1.1 file: its version message, exit status 1.
  const ToolRun old = runTool("definition '" + mvrtest::dataPath("Old@Par.gdtf") + "'");
  EXPECT_EQ(old.status, 1);
  EXPECT_EQ(old.out, "Choose a GDTF 1.2 fixture definition.\n");
  const ToolRun spot = runTool("definition '" + mvrtest::dataPath("Acme@Spot.gdtf") + "'");
  ASSERT_EQ(spot.status, 0) << spot.out;
  EXPECT_EQ(json::parse(spot.out).at("modes").size(), 2u);

  // Each hostile file: its message alone, exit status 1, no sanitizer report.
  std::ifstream listing(mvrtest::dataPath("hostile/expected.txt"));
  std::string line;
  while (std::getline(listing, line)) {
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    const std::string name = line.substr(0, tab);
    const ToolRun refused = runTool("import '" + mvrtest::dataPath("hostile/" + name) + "'");
    EXPECT_EQ(refused.status, 1) << name;
    EXPECT_EQ(refused.out, line.substr(tab + 1) + "\n") << name;
  }

  korvtest::PrivateTempDir dir("korv-mvr-tool");
  const std::string snapshotPath = dir.path().string() + "/snapshot.json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // tool reads it.
  std::ofstream(snapshotPath) << result.at("snapshot").dump();
  const std::string excludedId = result.at("snapshot").at("members").begin().key();
  const std::string out = dir.path().string() + "/out.mvr";
  const ToolRun exported = runTool("export '" + snapshotPath + "' --source '" + mvrtest::dataPath("scene.mvr") +
                                   "' --asset 'Acme@Spot.gdtf=" + mvrtest::dataPath("Acme@Spot.gdtf") +
                                   "' --exclude " + excludedId + " --out '" + out + "'");
  ASSERT_EQ(exported.status, 0) << exported.out;
  EXPECT_GT(json::parse(exported.out).at("bytes").get<int>(), 0);
  const ToolRun reread = runTool("import '" + out + "'");
  ASSERT_EQ(reread.status, 0) << reread.out;
  // One of the 30 members was excluded from the export.
  EXPECT_EQ(json::parse(reread.out).at("snapshot").at("members").size(), 29u);
}

}  // namespace
