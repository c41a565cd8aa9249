// The exported C functions beyond the version queries: host-callback installation, runtime
// requests on the library's own runtime, and the release of buffers and owners.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "varnok_davad_closed_sdk/boundary.h"
#include "varnok_davad_closed_sdk/closed_sdk.h"
#include "varnok_davad_closed_sdk/dispatch.h"
#include "varnok_davad_closed_sdk/library_runtime.h"

using namespace varnok_davad_closed_sdk;

namespace {
[[noreturn]] void fatal(const char* what) noexcept {
  std::fprintf(stderr, "closed SDK fatal: %s\n", what);
  std::abort();
}

// Runs one decoded request on a blocking thread of the library runtime and completes it exactly
// once: a dispatcher that ends without an outcome (a panic) becomes an Internal error.
void run_request_job(std::shared_ptr<varnok_framework::Runtime> runtime, cr::ClosedRuntimeRequest request,
                     void* user, RuntimeCompletionFn completion) noexcept {
  RuntimeCompletionResult result{};
  try {
    auto factory = core_object_factory();
    auto outcome = runtime->block_on(
        handle_runtime_request(RuntimeHandleRegistry::global(), factory.get(), std::move(request)));
    result = outcome ? runtime_completion_result(*outcome)
                     : error_completion(internal_error("closed SDK runtime request ended without an outcome: " +
                                                       outcome.error().to_string()));
  } catch (const std::exception& e) {
    result = error_completion(internal_error(std::string("closed SDK runtime request failed: ") + e.what()));
  } catch (...) {
    result = error_completion(internal_error("closed SDK runtime request failed"));
  }
  completion(user, result);
}
}  // namespace

extern "C" {

int32_t varnok_davad_closed_install_host_callbacks_v1(HostCallbacksV1 table) {
  return install_host_callbacks(table) ? 0 : -1;
}

int32_t varnok_davad_closed_runtime_call_async(const uint8_t* request_ptr, size_t request_len, void* user,
                                               RuntimeCompletionFn completion) {
  if (completion == nullptr) return -1;
  try {
    if (request_ptr == nullptr) {
      completion(user, error_completion(decode_request_error("request_ptr is null")));
      return 0;
    }
    auto request = varnok_davad_contract::codec::decode<cr::ClosedRuntimeRequest>(
        std::span(reinterpret_cast<const std::byte*>(request_ptr), request_len));
    if (!request) {
      completion(user, error_completion(decode_request_error(
                           std::string(varnok_davad_contract::codec::kDecodeErrorText))));
      return 0;
    }
    auto runtime = library_runtime();
    auto job = [runtime, req = std::move(*request), user, completion]() mutable {
      run_request_job(runtime, std::move(req), user, completion);
    };
    // Detached: the job owns everything it needs and completes on its own thread.
    runtime->spawn_blocking(std::move(job));
    return 0;
  } catch (const std::exception& e) {
    fatal(e.what());
  } catch (...) {
    fatal("runtime call submission failed");
  }
}

void varnok_davad_closed_runtime_release_owned_bytes(OwnedBytes bytes) {
  if (bytes.ptr != nullptr && bytes.cap != 0) std::free(bytes.ptr);
}

int32_t varnok_davad_closed_dispatch_body_owner_retain(ClosedDispatchBodyOwner* owner) {
  if (owner == nullptr) return -1;
  detail::retain_count(owner->count);
  return 0;
}

int32_t varnok_davad_closed_dispatch_body_owner_release(ClosedDispatchBodyOwner* owner) {
  if (owner == nullptr) return -1;
  if (detail::release_count(owner->count)) delete owner;
  return 0;
}

int32_t varnok_davad_closed_call_raw_observed_output_owner_release(ClosedCallRawObservedOutputOwner* owner) {
  if (owner == nullptr) return -1;
  if (detail::release_count(owner->count)) delete owner;
  return 0;
}

}  // extern "C"
