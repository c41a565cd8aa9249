// ClosedSdkConsumerError: the one error of every module-side operation on the communication
// library's C interface, with its fixed display texts.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <fmt/core.h>

#include "varnok_davad_closed_sdk/closed_runtime.h"

namespace varnok_davad_closed_sdk_consumer {

namespace cr = varnok_davad_contract::closed_runtime;

struct ClosedSdkConsumerError {
  struct NullStaticString { const char* what; };
  struct InvalidUtf8 { const char* what; std::string error; };
  struct AbiMismatch { std::uint32_t expected; std::uint32_t actual; };
  struct SubmitFailed { std::int32_t status; };
  struct CompletionChannelDropped {};
  struct PayloadDecode { std::string text; };
  struct RuntimeCallFailed {
    // The refusal the error's text marks is read here, once, where the error enters the module.
    RuntimeCallFailed(cr::ClosedRuntimeError e) : error(std::move(e)), refusal(cr::refusal_of(error)) {}
    cr::ClosedRuntimeError error;
    cr::ClosedRuntimeRefusal refusal;
  };
  struct RequiredDirectFastPathNotReady {};
  struct UnexpectedResponse { std::string text; };
  struct HostCallbackInstallFailed { std::int32_t status; };
  struct HostCallbackRuntimeMissing { std::string text; };
  using Variant = std::variant<NullStaticString, InvalidUtf8, AbiMismatch, SubmitFailed,
                               CompletionChannelDropped, PayloadDecode, RuntimeCallFailed,
                               RequiredDirectFastPathNotReady, UnexpectedResponse,
                               HostCallbackInstallFailed, HostCallbackRuntimeMissing>;
  Variant value;

  std::string display() const;
  // The library's error when this is RuntimeCallFailed.
  const cr::ClosedRuntimeError* runtime_error() const noexcept;
};

// True exactly for RuntimeCallFailed(TransferEngine) whose detail carries the engine's
// "varnok_direct_fast_path_not_ready" code.
bool is_abi9_direct_fast_path_not_ready(const ClosedSdkConsumerError& error);
// True exactly for RuntimeCallFailed with a drop refused while the handle has dependants.
bool is_live_dependent_drop_error(const ClosedSdkConsumerError& error);

}  // namespace varnok_davad_closed_sdk_consumer

template <>
struct fmt::formatter<varnok_davad_closed_sdk_consumer::ClosedSdkConsumerError> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const varnok_davad_closed_sdk_consumer::ClosedSdkConsumerError& e, Ctx& ctx) const {
    const std::string text = e.display();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
