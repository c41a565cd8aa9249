// Where and how the KV processes export their log events over OTLP: the master document's
// `monitoring.otlp_log_api` section and its verified record, which the master also publishes to
// the clients.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "varnok_davad_contract/codec.h"
#include "varnok_kv/error/kv_error.h"

namespace varnok_kv::config {

struct GreptimeOtlpLogConfigYaml {
  std::string otlp_endpoint;  // must contain "://"
  std::optional<std::string> db_name;
  std::optional<std::string> table_name;
  std::optional<std::uint64_t> flush_interval_ms;
  std::optional<std::uint64_t> max_batch_lines;
  std::optional<std::uint64_t> max_queue_lines;
  bool operator==(const GreptimeOtlpLogConfigYaml&) const = default;
};
VARNOK_RECORD(GreptimeOtlpLogConfigYaml,
              (otlp_endpoint, db_name, table_name, flush_interval_ms, max_batch_lines, max_queue_lines))

struct GreptimeOtlpLogConfig {
  std::string otlp_endpoint;  // trimmed; may carry credentials: show it through `debug`
  std::string db_name = "public";
  std::optional<std::string> table_name = "varnok_logs";
  std::uint64_t flush_interval_ms = 2000;  // the exporter sends buffered lines at least this often
  std::uint64_t max_batch_lines = 2000;    // most lines per export request
  std::uint64_t max_queue_lines = 20000;   // lines waiting for export; the log layer drops the rest
  bool operator==(const GreptimeOtlpLogConfig&) const = default;

  // The debug form with the endpoint's user information masked.
  std::string debug() const;
  // The record as compact JSON, keys in field order (how it travels to the clients).
  std::string to_json() const;
  // Reads that form; unknown and repeated keys, missing keys (`table_name` may be absent or null)
  // and values of the wrong type fail. The error says what failed.
  static std::expected<GreptimeOtlpLogConfig, std::string> from_json(std::string_view json);
};
VARNOK_RECORD(GreptimeOtlpLogConfig,
              (otlp_endpoint, db_name, table_name, flush_interval_ms, max_batch_lines, max_queue_lines))

// The verified record: the trimmed endpoint, names trimmed or defaulted when blank, numbers
// defaulted when absent and refused when 0. Failures are ConfigError::InvalidGreptimeOtlpLogConfig.
std::expected<GreptimeOtlpLogConfig, KvError> verify_otlp_log_api(const GreptimeOtlpLogConfigYaml& section);

}  // namespace varnok_kv::config
