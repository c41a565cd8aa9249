#include "varnok_kv/master/prefix_tree.h"

#include <limits>

#include "varnok_framework/panic.h"

namespace varnok_kv::master_kv_router {

void PrefixRadixTree::insert(std::string_view key) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (root_.count == kMax) varnok_framework::panic("PrefixRadixTree count overflow on insert (root)");
  // Check the whole path first so that an overflow leaves the tree unchanged.
  for (const Node* node = &root_; const char c : key) {
    auto it = node->children.find(static_cast<std::uint8_t>(c));
    if (it == node->children.end()) break;
    node = it->second.get();
    if (node->count == kMax) varnok_framework::panic("PrefixRadixTree count overflow on insert (child)");
  }
  ++root_.count;
  Node* node = &root_;
  for (const char c : key) {
    auto& child = node->children[static_cast<std::uint8_t>(c)];
    if (!child) child = std::make_unique<Node>();
    ++child->count;
    node = child.get();
  }
}

void PrefixRadixTree::remove(std::string_view key) {
  // Only a key that ends at a node with a terminal count of at least 1 is held.
  if (!contains(key)) return;
  --root_.count;
  Node* node = &root_;
  for (const char c : key) {
    auto it = node->children.find(static_cast<std::uint8_t>(c));
    Node* child = it->second.get();
    if (--child->count == 0) {
      node->children.erase(it);  // everything below is empty too
      return;
    }
    node = child;
  }
}

const PrefixRadixTree::Node* PrefixRadixTree::find(std::string_view prefix) const {
  const Node* node = &root_;
  for (const char c : prefix) {
    auto it = node->children.find(static_cast<std::uint8_t>(c));
    if (it == node->children.end()) return nullptr;
    node = it->second.get();
  }
  return node;
}

std::uint64_t PrefixRadixTree::count(std::string_view prefix) const {
  const Node* node = find(prefix);
  return node == nullptr ? 0 : node->count;
}

bool PrefixRadixTree::contains(std::string_view key) const {
  const Node* node = find(key);
  if (node == nullptr) return false;
  std::uint64_t below = 0;
  for (const auto& [byte, child] : node->children) below += child->count;
  return node->count > below;
}

}  // namespace varnok_kv::master_kv_router
