#pragma once
// Document-order walks over a pugixml subtree without recursion (internal to the mvr area).

#include <pugixml.hpp>

namespace ks::mvr {

// Calls visit(element) for every element below `top` (not `top` itself), in document order.
template <class Visit>
void forEachDescendant(const pugi::xml_node& top, Visit&& visit) {
  pugi::xml_node node = top.first_child();
  while (node) {
    if (node.type() == pugi::node_element) visit(node);
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node && node != top && !node.next_sibling()) node = node.parent();
    if (!node || node == top) break;
    node = node.next_sibling();
  }
}

}  // namespace ks::mvr
