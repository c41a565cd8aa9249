// Fuzz target: the strict YAML reader of the KV client and master configuration documents. Every
// input either loads or fails with a parse error that says why; whatever loads writes back to
// YAML that loads as the same document, and verifies without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "varnok_framework/text.h"
#include "varnok_kv/config/client_config.h"
#include "varnok_kv/config/master_config.h"

namespace {

template <class Doc>
void check(std::string_view text) {
  auto doc = Doc::from_str(text);
  if (!doc) {
    const auto* config = doc.error().template get_if<varnok_kv::ConfigError>();
    varnok_fuzz::require(config && config->template get_if<varnok_kv::ConfigError::YamlParseError>(),
                         "a document failed with something other than a parse error");
    varnok_fuzz::require(!config->template get_if<varnok_kv::ConfigError::YamlParseError>()->detail.empty(),
                         "a parse error without a message");
    return;
  }
  const std::string written = doc->to_yaml();
  auto again = Doc::from_str(written);
  varnok_fuzz::require(again.has_value(), "a written document does not load");
  varnok_fuzz::require(*again == *doc, "writing back changed the document");
  (void)std::move(*doc).verify();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Documents reach the reader as UTF-8 text (files are checked before they are parsed).
  if (!varnok_framework::is_valid_utf8(text)) return 0;
  check<varnok_kv::config::ClientConfigYaml>(text);
  check<varnok_kv::config::MasterConfigYaml>(text);
  return 0;
}
