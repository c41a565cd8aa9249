// One owner process's segment modules through the real communication library, for the process
// tests, their peer program and the benchmark: a client member joined on etcd, its segment pool
// ("mmap.file" under a given directory, filled with a known pattern) and its client transfer engine
// (P2P engine), started through their init steps as the owner graph orders them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "varnok_davad/tests/davad_node.h"
#include "varnok_kv/client_seg_pool/tests/segment_framework.h"

namespace varnok_kv_testing {

namespace cr = varnok_davad_contract::closed_runtime;

// The byte at `index` of a segment filled with `seed`.
std::uint8_t owner_pattern(std::uint8_t seed, std::size_t index);

class OwnerNode {
 public:
  // Runs on `runtime` (not from one of its threads). Errors are display texts.
  static std::expected<std::unique_ptr<OwnerNode>, std::string> start(std::shared_ptr<varnok_framework::Runtime> runtime,
                                                                      const std::string& etcd_endpoint,
                                                                      const std::string& cluster, const std::string& id,
                                                                      const std::filesystem::path& share_dir,
                                                                      std::uint64_t segment_len, std::uint8_t seed);
  ~OwnerNode();

  varnok_davad_testing::DavadNode& node() { return *node_; }
  SegmentFramework& framework() { return *fw_; }
  std::uint64_t rw_base() const { return rw_base_; }
  std::uint64_t ro_base() const { return ro_base_; }
  std::uint64_t len() const { return len_; }
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(rw_base_), static_cast<std::size_t>(len_)};
  }
  // A task of the node run to its end on the runtime (within 60 s).
  template <class T>
  std::expected<T, std::string> run(varnok_framework::Task<T> task);

  // One transfer through the client transfer engine; its error's display text.
  std::expected<cr::TransferBreakdown, std::string> transfer(std::optional<std::string> peer, std::uint64_t src_addr,
                                                             std::uint64_t target_addr, std::uint64_t len,
                                                             varnok_kv::client_transfer_engine::TransferDirection direction);
  // No guard of the segment is held right now.
  bool segment_free() const;

  // The segment pool's and the transfer engine's shutdown, the framework's tasks, then the node.
  std::expected<void, std::string> stop();

 private:
  OwnerNode() = default;

  std::shared_ptr<varnok_framework::Runtime> runtime_;
  std::unique_ptr<varnok_davad_testing::DavadNode> node_;
  std::shared_ptr<SegmentFramework> fw_;
  std::uint64_t rw_base_ = 0;
  std::uint64_t ro_base_ = 0;
  std::uint64_t len_ = 0;
  bool stopped_ = false;
};

template <class T>
std::expected<T, std::string> OwnerNode::run(varnok_framework::Task<T> task) {
  auto out = runtime_->block_on(varnok_framework::timeout(std::chrono::seconds(60), std::move(task)));
  if (!out) return std::unexpected(out.error().to_string());
  if (!*out) return std::unexpected(std::string("timed out"));
  return std::move(**out);
}

}  // namespace varnok_kv_testing
