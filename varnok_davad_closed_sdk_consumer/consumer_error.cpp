#include "varnok_davad_closed_sdk_consumer/consumer_error.h"

#include <fmt/format.h>

#include "varnok_framework/overloaded.h"

namespace varnok_davad_closed_sdk_consumer {

using varnok_framework::Overloaded;

std::string ClosedSdkConsumerError::display() const {
  using E = ClosedSdkConsumerError;
  return std::visit(
      Overloaded{
          [](const E::NullStaticString& e) { return fmt::format("closed SDK returned a null static string pointer for {}", e.what); },
          [](const E::InvalidUtf8& e) { return fmt::format("closed SDK returned invalid UTF-8 for {}: {}", e.what, e.error); },
          [](const E::AbiMismatch& e) {
            return fmt::format("closed SDK ABI mismatch: expected abi_version={}, actual abi_version={}", e.expected, e.actual);
          },
          [](const E::SubmitFailed& e) { return fmt::format("closed SDK runtime call submission failed: status={}", e.status); },
          [](const E::CompletionChannelDropped&) { return std::string("closed SDK runtime completion channel dropped"); },
          [](const E::PayloadDecode& e) { return fmt::format("closed SDK runtime payload decode failed: {}", e.text); },
          [](const E::RuntimeCallFailed& e) { return fmt::format("closed SDK runtime call failed: {}", cr::display(e.error)); },
          [](const E::RequiredDirectFastPathNotReady&) { return std::string("closed SDK required direct fast path is not ready"); },
          [](const E::UnexpectedResponse& e) { return fmt::format("closed SDK runtime returned an unexpected response: {}", e.text); },
          [](const E::HostCallbackInstallFailed& e) { return fmt::format("closed SDK host callback installation failed: status={}", e.status); },
          [](const E::HostCallbackRuntimeMissing& e) {
            return fmt::format("closed SDK host callback registration requires the module's async runtime: {}", e.text);
          },
      },
      value);
}

const cr::ClosedRuntimeError* ClosedSdkConsumerError::runtime_error() const noexcept {
  const auto* failed = std::get_if<RuntimeCallFailed>(&value);
  return failed == nullptr ? nullptr : &failed->error;
}

namespace {
cr::ClosedRuntimeRefusal refusal_of(const ClosedSdkConsumerError& error) {
  const auto* failed = std::get_if<ClosedSdkConsumerError::RuntimeCallFailed>(&error.value);
  return failed == nullptr ? cr::ClosedRuntimeRefusal::None : failed->refusal;
}
}  // namespace

bool is_abi9_direct_fast_path_not_ready(const ClosedSdkConsumerError& error) {
  return refusal_of(error) == cr::ClosedRuntimeRefusal::DirectFastPathNotReady;
}

bool is_live_dependent_drop_error(const ClosedSdkConsumerError& error) {
  return refusal_of(error) == cr::ClosedRuntimeRefusal::LiveDependents;
}

}  // namespace varnok_davad_closed_sdk_consumer
