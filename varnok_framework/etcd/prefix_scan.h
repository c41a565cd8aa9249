// Paged etcd prefix scan: visits every key under a prefix in key order, 1024 keys per range read,
// each page read at the then-current revision (not a snapshot, but no key that exists throughout
// is skipped or seen twice).
//
//   auto r = co_await scan_etcd_prefix_paginated<NoScanError>(client, prefix,
//       [&](const etcd::KeyValue& kv) -> std::expected<void, NoScanError> { ...; return {}; });
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "varnok_framework/display.h"
#include "varnok_framework/etcd/client.h"
#include "varnok_framework/panic.h"
#include "varnok_framework/prefix_scan.h"
#include "varnok_framework/task.h"

namespace varnok_framework::etcd {

inline constexpr int64_t kPrefixScanPageLimit = 1024;

// The error type of a callback that cannot fail.
struct NoScanError {};

// Get: a page read failed (prefix, the page's start key, the etcd error); Callback: the callback's
// error ended the scan.
template <class E>
struct EtcdPrefixScanError {
  enum class Kind : uint8_t { Get, Callback };
  Kind kind = Kind::Get;
  std::string prefix;
  std::string start_key;
  std::optional<EtcdError> source;
  std::optional<E> callback_error;
};

// "[1, 2, 3]": the bytes of a key as decimal numbers.
std::string debug_key_bytes(std::string_view key);

template <class E, class F>
Task<std::expected<void, EtcdPrefixScanError<E>>> scan_etcd_prefix_paginated(const Client& client,
                                                                          std::string prefix, F callback) {
  std::string range_end = prefix_range_end(prefix);
  std::string start_key = prefix;
  for (;;) {
    auto options = RangeOptions().with_range_end(range_end).with_limit(kPrefixScanPageLimit);
    auto page = co_await client.range(start_key, std::move(options));
    if (!page) {
      EtcdPrefixScanError<E> err;
      err.prefix = std::move(prefix);
      err.start_key = std::move(start_key);
      err.source = std::move(page).error();
      co_return std::unexpected(std::move(err));
    }
    for (const auto& kv : page->kvs) {
      auto r = callback(kv);
      if (!r) {
        EtcdPrefixScanError<E> err;
        err.kind = EtcdPrefixScanError<E>::Kind::Callback;
        err.callback_error = std::move(r).error();
        co_return std::unexpected(std::move(err));
      }
    }
    if (!page->more) co_return std::expected<void, EtcdPrefixScanError<E>>{};
    if (page->kvs.empty()) varnok_framework::panic("non-empty page must have a last key");
    start_key = prefix_scan::prefix_scan_key_after(page->kvs.back().key);
  }
}

}  // namespace varnok_framework::etcd

template <class E>
struct fmt::formatter<varnok_framework::etcd::EtcdPrefixScanError<E>>
    : varnok_framework::DisplayFormatter {
  auto format(const varnok_framework::etcd::EtcdPrefixScanError<E>& e,
              fmt::format_context& ctx) const {
    using Kind = typename varnok_framework::etcd::EtcdPrefixScanError<E>::Kind;
    if (e.kind == Kind::Callback) {
      return fmt::format_to(ctx.out(), "etcd prefix scan callback failed: {}", *e.callback_error);
    }
    return fmt::format_to(ctx.out(), "Get etcd prefix {} failed at start key {}: {}", e.prefix,
                          varnok_framework::etcd::debug_key_bytes(e.start_key), *e.source);
  }
};

template <>
struct fmt::formatter<varnok_framework::etcd::NoScanError> : varnok_framework::DisplayFormatter {
  auto format(const varnok_framework::etcd::NoScanError&, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "no error");
  }
};
