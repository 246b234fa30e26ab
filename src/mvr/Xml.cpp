#include "mvr/Xml.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace ks::mvr {
namespace {

constexpr const char* kReferences = "The file contains unsupported document references or too much detail.";
constexpr const char* kUnreadableXml = "The file could not be read. Export it again from the original application.";
constexpr const char* kDoctypeNode = "The file contains unsupported document references.";
constexpr const char* kTooDetailed = "The file contains too much scene detail. Export a smaller selection and try again.";

struct StringWriter : pugi::xml_writer {
  std::string text;
  void write(const void* data, std::size_t size) override {
    text.append(static_cast<const char*>(data), size);
  }
};

}  // namespace

void checkTree(const pugi::xml_node& node, int depth, std::size_t& count) {
  // Iterative walk: a stack of (node, depth) that never holds a node below the refusal depth, so
  // millions of nested elements are refused, not a stack overflow.
  std::vector<std::pair<pugi::xml_node, int>> pending{{node, depth}};
  while (!pending.empty()) {
    const auto [current, level] = pending.back();
    pending.pop_back();
    if (level > kMaxXmlDepth) throw std::invalid_argument(kTooDetailed);
    if (++count >= kMaxXmlCount) throw std::invalid_argument(kTooDetailed);
    // Children pushed last-first so that they are visited in document order.
    const std::size_t mark = pending.size();
    for (pugi::xml_node child = current.first_child(); child; child = child.next_sibling())
      pending.emplace_back(child, level + 1);
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(mark), pending.end());
  }
}

void parse(pugi::xml_document& document, std::string_view text) {
  if (text.size() > kMaxXmlBytes) throw std::invalid_argument(kReferences);
  if (text.find("<!DOCTYPE") != std::string_view::npos || text.find("<!ENTITY") != std::string_view::npos)
    throw std::invalid_argument(kReferences);
  constexpr unsigned kFlags =
      pugi::parse_default | pugi::parse_pi | pugi::parse_comments | pugi::parse_doctype;
  const pugi::xml_parse_result result =
      document.load_buffer(text.data(), text.size(), kFlags, pugi::encoding_auto);
  if (!result) {
    document.reset();
    throw std::invalid_argument(kUnreadableXml);
  }
  // A declaration in a 16- or 32-bit encoding escapes the byte scan above.
  for (pugi::xml_node child = document.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_doctype) {
      document.reset();
      throw std::invalid_argument(kDoctypeNode);
    }
  }
  std::size_t count = 0;
  try {
    checkTree(document, 0, count);
  } catch (...) {
    document.reset();
    throw;
  }
}

std::string serialize(const pugi::xml_document& document) {
  StringWriter writer;
  document.save(writer, "  ", pugi::format_indent, pugi::encoding_utf8);
  return std::move(writer.text);
}

}  // namespace ks::mvr
