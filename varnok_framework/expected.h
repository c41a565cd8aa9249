// Error propagation helpers for std::expected, so call sites stay one line:
//   VARNOK_TRY(auto value, parse(text));      // in a function returning std::expected<_, E>
//   VARNOK_CO_TRY(auto value, co_await f());  // the same in a coroutine
//   VARNOK_TRY_VOID(check(x));                // for std::expected<void, E>
// On error the error value is moved into std::unexpected and returned; the target's error type
// must be constructible from it.
#pragma once

#include <expected>
#include <utility>

#define VARNOK_EXPECTED_CONCAT_INNER(a, b) a##b
#define VARNOK_EXPECTED_CONCAT(a, b) VARNOK_EXPECTED_CONCAT_INNER(a, b)

#define VARNOK_TRY_IMPL(tmp, ret, lhs, expr)     \
  auto tmp = (expr);                             \
  if (!tmp.has_value()) [[unlikely]]             \
    ret std::unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()

#define VARNOK_TRY_VOID_IMPL(tmp, ret, expr)       \
  do {                                             \
    auto tmp = (expr);                             \
    if (!tmp.has_value()) [[unlikely]]             \
      ret std::unexpected(std::move(tmp).error()); \
  } while (false)

#define VARNOK_TRY(lhs, expr) \
  VARNOK_TRY_IMPL(VARNOK_EXPECTED_CONCAT(varnok_try_, __COUNTER__), return, lhs, expr)
#define VARNOK_CO_TRY(lhs, expr) \
  VARNOK_TRY_IMPL(VARNOK_EXPECTED_CONCAT(varnok_try_, __COUNTER__), co_return, lhs, expr)
#define VARNOK_TRY_VOID(expr) \
  VARNOK_TRY_VOID_IMPL(VARNOK_EXPECTED_CONCAT(varnok_try_, __COUNTER__), return, expr)
#define VARNOK_CO_TRY_VOID(expr) \
  VARNOK_TRY_VOID_IMPL(VARNOK_EXPECTED_CONCAT(varnok_try_, __COUNTER__), co_return, expr)
