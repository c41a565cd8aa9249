// Transfer-engine records that travel between peers or reach callers of the module's transfer
// engine: the engine kind and protocol, the raw-memory messages (4101..4104) that move bytes when
// a transfer cannot use the engine's back end (each record names its fixed id, each request its
// answer), and the engine error of every transfer-engine operation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/core.h>

#include "varnok_davad_contract/codec.h"
#include "varnok_davad_contract/msg_ids.h"
#include "varnok_framework/display.h"

namespace varnok_davad_contract::transfer_engine::surface {

// The code at the head of the engine's failure when a transfer that must take the direct fast path
// cannot take it yet; the C interface carries the failure as text, with this code in it.
inline constexpr std::string_view kDirectFastPathNotReadyCode = "varnok_direct_fast_path_not_ready";

// The kind of transfer engine of a process: the library's engine, or the peer path that
// side-transfer workers use.
enum class TransferEngineType : std::uint32_t { Closed = 0, P2p = 1 };
BOOST_DESCRIBE_ENUM(TransferEngineType, Closed, P2p)

// The transport between hosts; "tcp" and "rdma" in the configuration.
enum class ProtocolType : std::uint32_t { Tcp = 0, Rdma = 1 };
BOOST_DESCRIBE_ENUM(ProtocolType, Tcp, Rdma)

struct RawMemReadRespWire;
struct RawMemWriteRespWire;

// Raw part 0 of the response carries the bytes read (on success).
struct RawMemReadReq {
  std::uint64_t src_addr = 0;
  std::uint64_t len = 0;
  static constexpr std::uint32_t kMsgId = msg_id::RawMemReadReq;
  using Response = RawMemReadRespWire;
  bool operator==(const RawMemReadReq&) const = default;
};
VARNOK_RECORD(RawMemReadReq, (src_addr, len))

// code 0 with an empty detail on success; otherwise a KV error code and its JSON.
struct RawMemReadRespWire {
  std::uint32_t code = 0;
  std::string detail;
  static constexpr std::uint32_t kMsgId = msg_id::RawMemReadRespWire;
  bool operator==(const RawMemReadRespWire&) const = default;
};
VARNOK_RECORD(RawMemReadRespWire, (code, detail))

// Raw part 0 carries the bytes to write.
struct RawMemWriteReq {
  std::uint64_t target_addr = 0;
  std::uint64_t len = 0;
  static constexpr std::uint32_t kMsgId = msg_id::RawMemWriteReq;
  using Response = RawMemWriteRespWire;
  bool operator==(const RawMemWriteReq&) const = default;
};
VARNOK_RECORD(RawMemWriteReq, (target_addr, len))

struct RawMemWriteRespWire {
  std::uint32_t code = 0;
  std::string detail;
  static constexpr std::uint32_t kMsgId = msg_id::RawMemWriteRespWire;
  bool operator==(const RawMemWriteRespWire&) const = default;
};
VARNOK_RECORD(RawMemWriteRespWire, (code, detail))

namespace transfer_engine_error {
#define VARNOK_TE_PEER_DETAIL(Name)               \
  struct Name {                                   \
    std::string peer_node;                        \
    std::string detail;                           \
    bool operator==(const Name&) const = default; \
  };                                              \
  VARNOK_RECORD(Name, (peer_node, detail))
#define VARNOK_TE_DETAIL(Name)                    \
  struct Name {                                   \
    std::string detail;                           \
    bool operator==(const Name&) const = default; \
  };                                              \
  VARNOK_RECORD(Name, (detail))
VARNOK_TE_PEER_DETAIL(OpenPeerSegmentFailed)
VARNOK_TE_PEER_DETAIL(AllocateBatchIdFailed)
VARNOK_TE_PEER_DETAIL(SubmitTransferFailed)
struct GetTransferStatusFailed {
  std::string peer_node;
  std::uint64_t task_id = 0;
  std::string detail;
  bool operator==(const GetTransferStatusFailed&) const = default;
};
VARNOK_RECORD(GetTransferStatusFailed, (peer_node, task_id, detail))
VARNOK_TE_PEER_DETAIL(FreeBatchIdFailed)
struct TransferFailedForBlock {
  std::string peer_node;
  std::uint64_t task_id = 0;
  bool operator==(const TransferFailedForBlock&) const = default;
};
VARNOK_RECORD(TransferFailedForBlock, (peer_node, task_id))
VARNOK_TE_DETAIL(RegisterLocalSegmentFailed)
VARNOK_TE_DETAIL(UnregisterLocalSegmentFailed)
struct RequiredDirectFastPathNotReady {
  bool operator==(const RequiredDirectFastPathNotReady&) const = default;
};
VARNOK_RECORD(RequiredDirectFastPathNotReady, ())
VARNOK_TE_DETAIL(CreateEngineFailed)
VARNOK_TE_DETAIL(BackendRestarting)
VARNOK_TE_DETAIL(BackendStopped)
VARNOK_TE_DETAIL(BackendFatal)
#undef VARNOK_TE_PEER_DETAIL
#undef VARNOK_TE_DETAIL
}  // namespace transfer_engine_error

// The error of every transfer-engine operation; its text is the debug form (variant and fields).
// It never crosses the C interface or the wire in this form; the KV layer converts it by name.
struct TransferEngineError {
  using Variant = std::variant<
      transfer_engine_error::OpenPeerSegmentFailed, transfer_engine_error::AllocateBatchIdFailed,
      transfer_engine_error::SubmitTransferFailed, transfer_engine_error::GetTransferStatusFailed,
      transfer_engine_error::FreeBatchIdFailed, transfer_engine_error::TransferFailedForBlock,
      transfer_engine_error::RegisterLocalSegmentFailed, transfer_engine_error::UnregisterLocalSegmentFailed,
      transfer_engine_error::RequiredDirectFastPathNotReady, transfer_engine_error::CreateEngineFailed,
      transfer_engine_error::BackendRestarting, transfer_engine_error::BackendStopped,
      transfer_engine_error::BackendFatal>;
  Variant value;

  std::string display() const { return codec::debug_string(value); }
  bool operator==(const TransferEngineError&) const = default;
};

}  // namespace varnok_davad_contract::transfer_engine::surface

template <>
struct fmt::formatter<varnok_davad_contract::transfer_engine::surface::TransferEngineError>
    : varnok_framework::DisplayFormatter {
  auto format(const varnok_davad_contract::transfer_engine::surface::TransferEngineError& e,
              fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.display());
  }
};
