// The pure decisions of the verbs domain: the bootstrap profile chosen from the memory-lock
// limit, the classification of a work completion, and the bounded retry of a handshake.
#pragma once

#include <infiniband/verbs.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace fabric_lib::verbs {

struct VerbsBootstrapProfile {
  std::string_view name;
  uint64_t max_ops;
  uint64_t cq_depth;
  uint64_t num_imm_recvs;
  uint64_t num_ud_recvs;
  uint64_t max_ud_sends;
};

inline constexpr VerbsBootstrapProfile kStandardProfile{"standard", 1024, 4096, 1024, 1024, 1024};
inline constexpr VerbsBootstrapProfile kConstrainedProfile{"constrained", 128, 256, 128, 128, 128};

struct MemlockLimits {
  uint64_t soft;  // RLIM_INFINITY counts as large
  uint64_t hard;
};

// The constrained profile when either limit is below 65537 bytes; the standard one otherwise or
// when the limits could not be read.
const VerbsBootstrapProfile& choose_profile(std::optional<MemlockLimits> limits);

// What one work completion means for the domain.
enum class CqeAction {
  UdRecv,          // a handshake arrived on the UD queue pair
  UdSend,          // a handshake went out; its buffer returns to the pool
  UdUnhandled,     // any other successful UD completion
  UdFailed,        // a failed UD completion (its buffer is recycled)
  Send,            // a two-sided send finished
  WriteDone,       // one work request of a write finished
  Recv,            // a two-sided receive was filled
  RecvImm,         // a peer's write with immediate data arrived
  Unhandled,       // any other successful RC completion
  FailedSendRecv,  // a failed send or receive: report it for the transfer id
  FailedWrite,     // a failed work request of a write
  FailedImmRecv,   // a failed immediate-data receive (its slot must be replaced)
  FailedOther,     // a failure that cannot be attributed
};

// Which queue pair a completion came from (the domain knows its queue pairs by number).
enum class QpKind { Ud, Msg, Rma, Unknown };

// Successful completions are told apart by opcode; failed ones by their queue pair, since
// libibverbs does not guarantee the opcode of a failed completion.
CqeAction classify_cqe(const ibv_wc& wc, QpKind kind);

// The bounded retry of a handshake: sent again every `interval` until answered, at most
// `attempts` times in all; then the peer is given up.
struct HandshakeRetry {
  static constexpr auto kInterval = std::chrono::milliseconds(200);
  static constexpr uint32_t kAttempts = 25;

  std::chrono::steady_clock::time_point last_sent{};
  uint32_t sent = 0;

  void on_sent(std::chrono::steady_clock::time_point now) {
    last_sent = now;
    ++sent;
  }
  bool due(std::chrono::steady_clock::time_point now) const { return now - last_sent >= kInterval; }
  bool exhausted() const { return sent >= kAttempts; }
};

}  // namespace fabric_lib::verbs
