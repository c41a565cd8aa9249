// The transfer engine's vocabulary: engine kinds and protocols, one incarnation of a peer's
// backend (TransferPeerVersion), the local segment registered by the host, and what one transfer
// returns (TransferBreakdown) or a backend reports at its end (PollOutcome).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnok_davad_contract/tier_snapshot.h"

namespace communication_core::transfer_engine {

using PeerGen = varnok_davad_contract::p2p::surface::PeerGen;

// Which backend an engine builds. The RDMA backend reports Xelt; P2p has no backend at all.
enum class TransferEngineType : std::uint8_t { Classic = 0, Nixl = 1, Xelt = 2, P2p = 3 };
enum class ProtocolType : std::uint8_t { Tcp = 0, Rdma = 1 };
// How the backend's activation is decided: by the RDMA control's enabled devices, or bypassed in
// tests.
enum class TransferBackendActivationMode : std::uint8_t {
  RdmaControl = 0,
  TcpTestBypassRdmaControl = 1,
  TestForceEnableBypassRdmaControl = 2,
};

std::string_view debug_name(TransferEngineType kind) noexcept;
std::string_view debug_name(ProtocolType protocol) noexcept;
std::string_view debug_name(TransferBackendActivationMode mode) noexcept;

// One incarnation of a peer's transfer backend; ordered by peer id, start time, then epoch.
struct TransferPeerVersion {
  PeerGen peer_gen;
  std::uint64_t peer_backend_epoch = 0;
  const std::string& peer_id() const noexcept { return peer_gen.peer_id; }
  std::int64_t peer_start_time() const noexcept { return peer_gen.node_start_time; }
  auto operator<=>(const TransferPeerVersion&) const = default;
};

struct TransferPeerVersionHash {
  std::size_t operator()(const TransferPeerVersion& v) const noexcept;
};

// For logs: TransferPeerVersion { peer_gen: ..., peer_backend_epoch: 3 }, and lists of them.
std::string debug_string(const TransferPeerVersion& version);
std::string debug_list(const std::vector<TransferPeerVersion>& versions);

// The host's local segment as it was registered: [addr, addr + size), host memory or a GPU's.
struct LocalSegmentBinding {
  std::optional<std::uint32_t> cuda_device;
  std::uint64_t addr = 0;
  std::uint64_t size = 0;
  // Whether [start, start + len) lies wholly inside the segment (false on overflow).
  bool contains(std::uint64_t start, std::uint64_t len) const noexcept;
  bool operator==(const LocalSegmentBinding&) const = default;
};

// What one transfer did; the timings are those of the fast path, zero elsewhere.
struct TransferBreakdown {
  bool used_fast_path = false;
  bool local_noop = false;
  bool remote_transfer = false;
  std::uint64_t submit_blocking_us = 0;
  std::uint64_t create_xfer_req_us = 0;
  std::uint64_t post_xfer_req_us = 0;
  std::uint64_t poll_wait_us = 0;
  std::uint64_t poll_iters = 0;
  bool operator==(const TransferBreakdown&) const = default;
};

// The end of one backend transfer, delivered once.
struct PollOutcome {
  enum class Kind : std::uint8_t { Completed, Failed, Fatal };
  Kind kind = Kind::Completed;
  std::string text;  // Failed and Fatal
};

// Counters a backend fills in for one transfer before it reports it completed.
struct TransferStats {
  std::atomic<std::uint64_t> create_xfer_req_us{0};
  std::atomic<std::uint64_t> post_xfer_req_us{0};
  std::atomic<std::uint64_t> poll_iters{0};
};

// An optional text in its debug form: None, or Some("text").
std::string debug_optional(const std::optional<std::string>& text);

// Whole microseconds of a duration, saturating at the largest signed 64-bit value.
std::uint64_t saturating_micros(std::chrono::nanoseconds d) noexcept;

}  // namespace communication_core::transfer_engine
