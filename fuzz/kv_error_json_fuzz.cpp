// Fuzz target: rebuilding a KvError from an answer's code and JSON detail. The first four bytes
// are the code (little-endian), the rest the detail. Rebuilding never fails; whatever comes out
// writes back to a detail that rebuilds to the same error under its own code.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "varnok_kv/error/kv_error.h"

using varnok_kv::KvError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::int32_t code = 0;
  std::memcpy(&code, data, 4);
  const std::string_view json(reinterpret_cast<const char*>(data) + 4, size - 4);

  const KvError first = KvError::from_json(code, json);
  (void)first.display();
  (void)first.debug();
  // A fallback may hold received bytes that are not UTF-8, which the writer replaces; after one
  // more pass the text is stable.
  const KvError second = KvError::from_json(first.code(), first.to_json());
  varnok_fuzz::require(second.code() == first.code(), "rebuilt error changed its code");
  const KvError third = KvError::from_json(second.code(), second.to_json());
  varnok_fuzz::require(third == second, "JSON round trip changed the error");
  return 0;
}
