#pragma once
// The XML limits of MVR and GDTF descriptions (internal to the mvr area). pugixml never expands entities;
// the raw-text scans refuse document type declarations before parsing, and the tree walk bounds depth and
// node count without descending below the refusal depth.

#include <pugixml.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace ks::mvr {

inline constexpr std::size_t kMaxXmlBytes = 16777216;  // 16 MiB
inline constexpr int kMaxXmlDepth = 128;                // the document node is level 0
inline constexpr std::size_t kMaxXmlCount = 200001;     // counted nodes, the document node included

// Fills `document` from `text` or throws std::invalid_argument with the user's message. Nodes are counted
// on the text before pugixml builds a tree (never more than the tree would hold), then on the tree; the
// walk is iterative.
void parse(pugi::xml_document& document, std::string_view text);
// Refuses a tree deeper than 128 levels below `node` or with 200000 counted nodes besides the document.
void checkTree(const pugi::xml_node& node, int depth, std::size_t& count);
// The document as UTF-8 text, indented by two spaces, with an XML declaration when it has none.
std::string serialize(const pugi::xml_document& document);

}  // namespace ks::mvr
