// One process's side of the transfer-engine tests, driven through the real communication library:
// a local segment (heap memory filled with a known pattern), a raw-memory read/write RPC through
// which peers reach it, the host adapter through which the library's transfer engine leases that
// memory and falls back to the RPC, and the engine itself, built, started and given the segment by
// the module's transfer engine facade. Shared by the two-process test and its peer program.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varnok_davad/tests/davad_node.h"
#include "varnok_davad/transfer_engine.h"

namespace varnok_davad_testing {

// The byte at `index` of a segment filled with `seed`.
std::uint8_t segment_pattern(std::uint8_t seed, std::size_t index);

class TransferSegmentNode {
 public:
  // On a started node: the segment, its raw-memory handlers, the open-runtime callback, and a P2P
  // transfer engine registered with the segment. Errors are texts.
  static std::expected<std::unique_ptr<TransferSegmentNode>, std::string> start(
      std::shared_ptr<varnok_framework::Runtime> runtime, DavadNode& node, std::size_t size, std::uint8_t seed);
  ~TransferSegmentNode();

  std::uint64_t base() const { return reinterpret_cast<std::uint64_t>(memory_.data()); }
  std::span<const std::uint8_t> bytes() const { return memory_; }
  // One transfer through the facade, which leases the local side; the engine error text on failure.
  std::expected<cr::TransferBreakdown, std::string> transfer(std::optional<std::string> peer, bool peer_is_source,
                                                             std::uint64_t src_addr, std::uint64_t target_addr,
                                                             std::uint64_t len);
  // Leases the engine holds on the segment right now.
  int live_leases() const;
  // Peer writes into the segment served so far; the bytes of those writes may be read once it
  // counts them.
  int raw_writes_served() const;
  // Drops the engine and checks that the library no longer knows its handle.
  std::expected<void, std::string> stop();

  struct State;

 private:
  TransferSegmentNode() = default;

  std::shared_ptr<varnok_framework::Runtime> runtime_;
  std::vector<std::uint8_t> memory_;
  std::shared_ptr<State> state_;
  std::unique_ptr<varnok_davad::transfer_engine::ClientTransferEngineCore> engine_;
  bool stopped_ = false;
};

}  // namespace varnok_davad_testing
