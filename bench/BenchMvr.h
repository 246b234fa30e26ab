// Large MVR files for the benchmarks: the samples of tests/mvr/data and a scene of many Spot fixtures.
#pragma once
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "mvr/Archive.h"

namespace bench {

inline std::string readSample(const std::string& name) {
  std::ifstream in(std::string(KORV_SOURCE_DIR) + "/tests/mvr/data/" + name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline std::string uuidOf(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "6b6f7276-0000-0000-0000-%012x", n);
  return text;
}

// A scene of `fixtures` Spot fixtures (8 nodes each, within the node limit), ten per universe.
inline std::string largeScene(int fixtures) {
  std::string scene =
      "<?xml version=\"1.0\"?><GeneralSceneDescription verMajor=\"1\" verMinor=\"6\"><Scene><Layers>"
      "<Layer uuid=\"" + uuidOf(1) + "\" name=\"Stage\"><ChildList>";
  for (int n = 0; n < fixtures; ++n) {
    const int universe = n / 10 + 1;
    const int address = (n % 10) * 40 + 1;
    scene += "<Fixture uuid=\"" + uuidOf(1000 + n) + "\" name=\"F" + std::to_string(n) +
             "\"><GDTFSpec>Acme@Spot</GDTFSpec><GDTFMode>Standard</GDTFMode><Addresses><Address>" +
             std::to_string((universe - 1) * 512 + address) + "</Address></Addresses></Fixture>";
  }
  scene += "</ChildList></Layer></Layers></Scene></GeneralSceneDescription>";
  return scene;
}

inline std::string largeMvr(int fixtures) {
  return ks::mvr::writeArchive({{"GeneralSceneDescription.xml", largeScene(fixtures)},
                                {"Acme@Spot.gdtf", readSample("Acme@Spot.gdtf")}});
}

} // namespace bench
