// PrefixRadixTree: a byte-wise tree with one counter per prefix of every indexed key, so that the
// number of keys starting with a prefix costs one walk of the prefix's length. Keys are raw bytes
// of their UTF-8 text. A node's count is at least the sum of its children's; the difference is the
// number of keys ending exactly there. Not synchronised: the router keeps it behind a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>

namespace varnok_kv::master_kv_router {

class PrefixRadixTree {
 public:
  PrefixRadixTree() = default;

  // Adds one key (with multiplicity).
  void insert(std::string_view key);
  // Removes one occurrence of a key the tree holds; a key it does not hold leaves it unchanged.
  void remove(std::string_view key);
  // Keys starting with the prefix; the empty prefix counts every key.
  std::uint64_t count(std::string_view prefix) const;
  // True when at least one indexed key is exactly this one.
  bool contains(std::string_view key) const;

 private:
  struct Node {
    std::unordered_map<std::uint8_t, std::unique_ptr<Node>> children;
    std::uint64_t count = 0;
  };
  const Node* find(std::string_view prefix) const;

  Node root_;
};

}  // namespace varnok_kv::master_kv_router
