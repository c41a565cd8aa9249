// Fuzz target: the strict compact binary decoder over records of every shape. The first byte picks
// the record type; the rest is the input.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "varnok_davad_contract/observe_trace.h"
#include "varnok_davad_contract/p2p_error.h"
#include "varnok_davad_contract/surface.h"
#include "varnok_davad_contract/tier_snapshot.h"

namespace {

using namespace varnok_davad_contract::p2p;

struct Mixed {
  std::map<std::string, std::vector<std::optional<std::int16_t>>> entries;
  std::array<bool, 2> flags{};
  varnok_davad_contract::codec::ByteString blob;
  std::vector<bool> bits;
  double ratio = 0;
  varnok_framework::Bytes payload;
  bool operator==(const Mixed&) const = default;
};
VARNOK_RECORD(Mixed, (entries, flags, blob, bits, ratio, payload))

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: varnok_fuzz::check_canonical<surface::TierSnapshot>(input); break;
    case 1: varnok_fuzz::check_canonical<surface::P2pModuleNewArg>(input); break;
    case 2: varnok_fuzz::check_canonical<surface::UserRpcResp>(input); break;
    case 3: varnok_fuzz::check_canonical<rpc::UserRpcObserveTrace>(input); break;
    case 4: varnok_fuzz::check_canonical<rpc::UserRpcOwner1ObserveTrace>(input); break;
    case 5: varnok_fuzz::check_canonical<P2pError::Variant>(input); break;
    case 6: varnok_fuzz::check_canonical<Mixed>(input); break;
    default: varnok_fuzz::check_canonical<std::vector<surface::RelayCapsSnapshot>>(input); break;
  }
  return 0;
}
