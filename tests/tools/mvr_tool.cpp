// mvr-tool: the MVR and GDTF functions on files, for tests and by hand.
//   mvr-tool import FILE
//   mvr-tool definition FILE
//   mvr-tool export SNAPSHOT.json [--source MVR] [--asset NAME=FILE]... [--exclude ID]... --out FILE
// Prints the result as JSON (import: {"snapshot", "warnings"}; definition: the record; export: {"out",
// "bytes", "sha256"}), or the refusal's message on stderr with exit status 1.

#include "mvr/Definition.h"
#include "mvr/Digest.h"
#include "mvr/Export.h"
#include "mvr/Import.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

std::string readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

int usage() {
  std::cerr << "usage: mvr-tool import FILE | definition FILE | export SNAPSHOT.json [--source MVR] "
               "[--asset NAME=FILE]... [--exclude ID]... --out FILE\n";
  return 2;
}

int run(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  if (command == "import" && argc == 3) {
    const auto imported = ks::mvr::importArchive(readFileBytes(argv[2]));
    std::cout << nlohmann::json{{"snapshot", imported.snapshot}, {"warnings", imported.warnings}}.dump() << "\n";
    return 0;
  }
  if (command == "definition" && argc == 3) {
    std::cout << ks::mvr::readDefinition(readFileBytes(argv[2])).dump() << "\n";
    return 0;
  }
  if (command != "export") return usage();
  const nlohmann::json snapshot = nlohmann::json::parse(readFileBytes(argv[2]));
  std::string source;
  std::string out;
  ks::mvr::ArchiveEntries assets;
  nlohmann::json excluded = nlohmann::json::array();
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (option == "--source") {
      source = readFileBytes(value);
    } else if (option == "--asset") {
      const auto equals = value.find('=');
      if (equals == std::string::npos) return usage();
      assets[value.substr(0, equals)] = readFileBytes(value.substr(equals + 1));
    } else if (option == "--exclude") {
      excluded.push_back(value);
    } else if (option == "--out") {
      out = value;
    } else {
      return usage();
    }
  }
  if (out.empty()) return usage();
  const std::string bytes = ks::mvr::exportArchive(snapshot, source, assets, excluded);
  std::ofstream(out, std::ios::binary) << bytes;
  std::cout << nlohmann::json{{"out", out}, {"bytes", bytes.size()}, {"sha256", ks::mvr::digest(bytes)}}.dump() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
}
