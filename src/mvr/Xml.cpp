#include "mvr/Xml.h"

#include <algorithm>
#include <cstdint>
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

// The text's code units as pugixml decodes them for encoding_auto (its BOM and first-bytes rules; a
// declared Latin-1 reads byte by byte as UTF-8 does). Only ASCII units matter to the scan below, and every
// unit from 0x80 up is a name character to both.
struct Units {
  std::string_view bytes;
  std::size_t width = 1;
  bool bigEndian = false;

  explicit Units(std::string_view text) : bytes(text) {
    if (text.size() < 4) return;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char d0 = b(0), d1 = b(1), d2 = b(2), d3 = b(3);
    if ((d0 == 0 && d1 == 0 && d2 == 0xFE && d3 == 0xFF) || (d0 == 0 && d1 == 0 && d2 == 0 && d3 == 0x3C)) {
      width = 4;
      bigEndian = true;
    } else if ((d0 == 0xFF && d1 == 0xFE && d2 == 0 && d3 == 0) || (d0 == 0x3C && d1 == 0 && d2 == 0 && d3 == 0)) {
      width = 4;
    } else if ((d0 == 0xFE && d1 == 0xFF) || (d0 == 0 && d1 == 0x3C)) {
      width = 2;
      bigEndian = true;
    } else if ((d0 == 0xFF && d1 == 0xFE) || (d0 == 0x3C && d1 == 0)) {
      width = 2;
    }
  }
  std::size_t size() const { return bytes.size() / width; }
  std::uint32_t operator[](std::size_t index) const {
    std::uint32_t unit = 0;
    for (std::size_t k = 0; k < width; ++k) {
      const auto byte = static_cast<unsigned char>(bytes[index * width + (bigEndian ? k : width - 1 - k)]);
      unit = (unit << 8) | byte;
    }
    return unit;
  }
};

bool nameStart(std::uint32_t unit) {
  return (unit >= 'a' && unit <= 'z') || (unit >= 'A' && unit <= 'Z') || unit == '_' || unit == ':' || unit >= 0x80;
}

// Refuses, before pugixml builds anything, a text that holds at least as many nodes as the tree walk
// refuses: elements, comments, processing instructions other than the declaration, and CDATA sections
// inside an element, each of which pugixml makes a node of (text runs are left uncounted, so the count
// never exceeds the tree's). Without it a 16 MiB file of empty elements builds millions of nodes first.
void checkNodeCount(std::string_view text) {
  const Units units(text);
  const std::size_t end = units.size();
  const auto at = [&](std::size_t index) -> std::uint32_t { return index < end ? units[index] : 0; };
  const auto startsWith = [&](std::size_t index, std::string_view ascii) {
    for (std::size_t k = 0; k < ascii.size(); ++k)
      if (at(index + k) != static_cast<unsigned char>(ascii[k])) return false;
    return true;
  };
  // The index just past the first `terminator` at or after `from`; `end` when there is none.
  const auto past = [&](std::size_t from, std::string_view terminator) {
    for (std::size_t index = from; index < end; ++index)
      if (startsWith(index, terminator)) return index + terminator.size();
    return end;
  };
  std::size_t count = 1;  // the document node
  std::size_t depth = 0;
  const auto counted = [&] {
    if (++count >= kMaxXmlCount) throw std::invalid_argument(kTooDetailed);
  };
  std::size_t index = 0;
  while (index < end) {
    if (units.width == 1) {
      const std::size_t next = text.find('<', index);
      if (next == std::string_view::npos) break;
      index = next;
    } else if (at(index) != '<') {
      ++index;
      continue;
    }
    const std::uint32_t first = at(index + 1);
    if (startsWith(index, "<!--")) {
      counted();
      index = past(index + 4, "-->");
    } else if (startsWith(index, "<![CDATA[")) {
      if (depth > 0) counted();
      index = past(index + 9, "]]>");
    } else if (first == '!') {
      // A document type declaration (refused once loaded) or a tag pugixml does not read.
      if (startsWith(index, "<!DOCTYPE")) throw std::invalid_argument(kDoctypeNode);
      index += 2;
    } else if (first == '?') {
      // Only the declaration ("xml" in any case) makes no node.
      const bool declaration = (at(index + 2) | 0x20) == 'x' && (at(index + 3) | 0x20) == 'm' &&
                               (at(index + 4) | 0x20) == 'l' && !nameStart(at(index + 5)) &&
                               !(at(index + 5) >= '0' && at(index + 5) <= '9') && at(index + 5) != '-' &&
                               at(index + 5) != '.';
      if (nameStart(at(index + 2)) && !declaration) counted();
      index = past(index + 2, "?>");
    } else if (first == '/') {
      if (depth > 0) --depth;
      index = past(index + 2, ">");
    } else if (nameStart(first)) {
      counted();
      // The tag's end, its attribute values skipped (they may hold '>').
      std::uint32_t quote = 0;
      std::uint32_t previous = 0;
      for (index += 2; index < end; ++index) {
        const std::uint32_t unit = units[index];
        if (quote != 0) {
          if (unit == quote) quote = 0;
        } else if (unit == '"' || unit == '\'') {
          quote = unit;
        } else if (unit == '>') {
          break;
        }
        previous = unit;
      }
      if (index < end && previous != '/') ++depth;
      ++index;
    } else {
      ++index;
    }
  }
}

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
  checkNodeCount(text);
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
