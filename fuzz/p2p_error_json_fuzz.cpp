// Fuzz target: the P2pError JSON reader. Whatever reads must write back to JSON that reads as the
// same error, and rebuild from its code.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "varnok_davad_contract/p2p_error.h"

using varnok_davad_contract::p2p::P2pError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = P2pError::from_json(text);
  if (!read) return 0;
  (void)read->display();
  (void)read->debug();
  const std::string json = read->to_json();
  auto again = P2pError::from_code_and_json(read->code(), json);
  varnok_fuzz::require(again.has_value(), "written JSON does not read back");
  // Strings that are not UTF-8 cannot come out of a JSON reader, so the round trip is exact.
  varnok_fuzz::require(*again == *read, "JSON round trip changed the error");
  return 0;
}
