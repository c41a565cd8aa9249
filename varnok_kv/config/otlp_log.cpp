#include "varnok_kv/config/otlp_log.h"

#include <fmt/format.h>

#include "varnok_davad_contract/tagged_json.h"
#include "varnok_framework/text.h"
#include "varnok_kv/config/checks.h"

namespace varnok_kv::config {
namespace {

std::unexpected<KvError> invalid(std::string message) {
  return fail(ConfigError::InvalidGreptimeOtlpLogConfig{std::move(message)});
}

std::string name_or(const std::optional<std::string>& given, std::string_view fallback) {
  const std::string_view name = given ? varnok_framework::trim_unicode(*given) : std::string_view{};
  return std::string(name.empty() ? fallback : name);
}

}  // namespace

std::string GreptimeOtlpLogConfig::debug() const {
  GreptimeOtlpLogConfig shown = *this;
  shown.otlp_endpoint = varnok_framework::mask_url_userinfo(otlp_endpoint);
  return varnok_davad_contract::codec::debug_string(shown);
}

std::string GreptimeOtlpLogConfig::to_json() const {
  std::string out;
  varnok_davad_contract::tagged_json::write_record(out, *this);
  return out;
}

std::expected<GreptimeOtlpLogConfig, std::string> GreptimeOtlpLogConfig::from_json(std::string_view json) {
  return varnok_davad_contract::tagged_json::read_record<GreptimeOtlpLogConfig>(json);
}

std::expected<GreptimeOtlpLogConfig, KvError> verify_otlp_log_api(const GreptimeOtlpLogConfigYaml& section) {
  const std::string_view endpoint = varnok_framework::trim_unicode(section.otlp_endpoint);
  if (endpoint.empty() || endpoint.find("://") == std::string_view::npos) {
    return invalid(fmt::format("invalid otlp_endpoint (expected http(s)://..): {}",
                               varnok_framework::mask_url_userinfo(section.otlp_endpoint)));
  }
  GreptimeOtlpLogConfig out;
  out.otlp_endpoint = std::string(endpoint);
  out.db_name = name_or(section.db_name, "public");
  out.table_name = name_or(section.table_name, "varnok_logs");
  const struct {
    const std::optional<std::uint64_t>& given;
    std::uint64_t& value;
    std::string_view key;
  } numbers[] = {{section.flush_interval_ms, out.flush_interval_ms, "flush_interval_ms"},
                 {section.max_batch_lines, out.max_batch_lines, "max_batch_lines"},
                 {section.max_queue_lines, out.max_queue_lines, "max_queue_lines"}};
  for (const auto& n : numbers) {
    if (!n.given) continue;
    if (*n.given == 0) return invalid(fmt::format("{} must be > 0 when provided", n.key));
    n.value = *n.given;
  }
  return out;
}

}  // namespace varnok_kv::config
