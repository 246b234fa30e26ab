#pragma once
// Shared helpers of the mvr tests: sample files (made by tests/mvr/make_samples.py, committed under
// tests/mvr/data), small archives built in memory, and checks of the user's refusal messages.

#include "mvr/Archive.h"
#include "support/FilesAndWaits.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>

namespace mvrtest {

inline std::string dataPath(const std::string& name) {
  return std::string(KORV_SOURCE_DIR) + "/tests/mvr/data/" + name;
}

inline std::string sample(const std::string& name) {
  std::string bytes = korvtest::readText(dataPath(name));
  EXPECT_FALSE(bytes.empty()) << "missing sample " << name;
  return bytes;
}

// The message of the std::invalid_argument that `action` throws; "(no error)" or "(other error: …)".
inline std::string refusal(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::invalid_argument& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("(other error: ") + error.what() + ")";
  }
  return "(no error)";
}

// A minimal MVR 1.6 scene with one layer; `fixtures` is placed into the layer's ChildList.
inline std::string sceneXml(const std::string& fixtures, const std::string& extraRoot = "",
                            const std::string& version = "verMajor=\"1\" verMinor=\"6\"") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<GeneralSceneDescription " + version +
         "><Scene><Layers><Layer uuid=\"6b6f7276-0000-0000-0000-00000000000a\" name=\"Stage\"><ChildList>" +
         fixtures + "</ChildList></Layer></Layers></Scene>" + extraRoot + "</GeneralSceneDescription>";
}

// One Fixture element; `addresses` holds the Address elements.
inline std::string fixtureXml(const std::string& uuid, const std::string& name, const std::string& spec,
                              const std::string& mode, const std::string& addresses,
                              const std::string& fixtureId = "1") {
  return "<Fixture uuid=\"" + uuid + "\" name=\"" + name + "\"><GDTFSpec>" + spec + "</GDTFSpec><GDTFMode>" + mode +
         "</GDTFMode><FixtureID>" + fixtureId + "</FixtureID><UnitNumber>0</UnitNumber><Addresses>" + addresses +
         "</Addresses></Fixture>";
}

inline std::string uuidNumber(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-0000-0000-%012d", n);
  return text;
}

// A GDTF archive whose description.xml is `description`.
inline std::string gdtfArchive(const std::string& description) {
  return ks::mvr::writeArchive({{"description.xml", description}});
}

// A GDTF 1.2 description with the given DMXModes content and extra FixtureType content.
inline std::string gdtfXml(const std::string& modes, const std::string& extra = "",
                           const std::string& version = "1.2") {
  return "<?xml version=\"1.0\"?><GDTF DataVersion=\"" + version +
         "\"><FixtureType Name=\"T\" Manufacturer=\"M\"><DMXModes>" + modes + "</DMXModes>" + extra +
         "</FixtureType></GDTF>";
}

// Members of a snapshot by their "exportUuid" (the Fixture uuid of an imported scene).
inline std::map<std::string, nlohmann::json> membersByUuid(const nlohmann::json& snapshot) {
  std::map<std::string, nlohmann::json> out;
  for (const auto& [id, member] : snapshot.at("members").items()) out[member.at("exportUuid").get<std::string>()] = member;
  return out;
}

// Whether xmllint finds the XML file at `path` valid against the public schema `schema` of
// tests/mvr/data/schema ("mvr.xsd" or "gdtf.xsd"); its complaints go to the test's output.
inline bool validAgainst(const std::string& schema, const std::string& path) {
  const std::string output = korvtest::shellOutput("xmllint --noout --schema '" + dataPath("schema/" + schema) + "' '" +
                                                   path + "' 2>&1 && echo KORV-VALID");
  const bool valid = output.find("KORV-VALID") != std::string::npos;
  if (!valid) std::cerr << output;
  return valid;
}

// The same for a text, written to `path` first.
inline bool textValidAgainst(const std::string& schema, const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return validAgainst(schema, path);
}

// What python3's zipfile and xml.etree read from an exported file; the scene is also kept for xmllint.
struct OutsideRead {
  nlohmann::json result;
  std::string scenePath;
};

inline OutsideRead readOutside(const korvtest::PrivateTempDir& dir, const std::string& bytes, const std::string& name) {
  const std::string file = dir.path().string() + "/" + name + ".mvr";
  std::ofstream(file, std::ios::binary) << bytes;
  OutsideRead read;
  read.scenePath = dir.path().string() + "/" + name + ".xml";
  const std::string output = korvtest::shellOutput("python3 " + std::string(KORV_SOURCE_DIR) +
                                                   "/tests/mvr/read_mvr.py '" + file + "' '" + read.scenePath + "'");
  read.result = nlohmann::json::parse(output, nullptr, false);
  return read;
}

}  // namespace mvrtest
