#include "varnok_util/run_async_from_sync.h"
#include "varnok_framework/runtime_context.h"

#include <boost/asio/io_context.hpp>

namespace varnok_util {

namespace {
constexpr std::string_view kMisuseText =
    "Sync-async bridge misuse: run_async_from_sync was called from within a thread of the async "
    "runtime; use async/await or spawn_blocking instead";
constexpr std::string_view kDriveFailedText =
    "Async task bridge failed while driving the future to completion";
}  // namespace

std::string SyncAsyncError::to_string() const {
  if (std::holds_alternative<Misuse>(v_)) return std::string(kMisuseText);
  if (const auto* d = detail_text()) return fmt::format("{}; detail: {}", kDriveFailedText, *d);
  return std::string(kDriveFailedText);
}

std::expected<void, SyncAsyncError> ensure_sync_async_bridge_allowed() {
  if (varnok_framework::Runtime::current() == nullptr || is_sync_async_bridge_allowed()) return {};
  return std::unexpected(SyncAsyncError(SyncAsyncError::Misuse{}));
}

std::expected<void, SyncAsyncError> check_may_block() {
  if (auto allowed = ensure_sync_async_bridge_allowed(); !allowed) return allowed;
  if (auto refusal = detail::refuse_blocking_here()) {
    return std::unexpected(SyncAsyncError(SyncAsyncError::DriveFailedWithDetail{std::move(*refusal)}));
  }
  return {};
}

SyncAsyncError panic_payload_to_string(std::exception_ptr payload) {
  try {
    std::rethrow_exception(std::move(payload));
  } catch (const varnok_framework::Panic& p) {
    return SyncAsyncError::DriveFailedWithDetail{p.message()};
  } catch (const std::exception& e) {
    return SyncAsyncError::DriveFailedWithDetail{e.what()};
  } catch (const std::string& s) {
    return SyncAsyncError::DriveFailedWithDetail{s};
  } catch (const char* literal) {
    return SyncAsyncError::DriveFailedWithDetail{literal ? literal : ""};
  } catch (...) {
    return SyncAsyncError::DriveFailed{};
  }
}

namespace detail {

std::optional<std::string> refuse_blocking_here() {
  auto* runtime = varnok_framework::Runtime::current();
  if (runtime == nullptr) return std::nullopt;
  auto executor = runtime->executor();
  const auto* io = executor.target<boost::asio::io_context::executor_type>();
  if (io == nullptr || !(io->running_in_this_thread() || varnok_framework::detail::runs_handed_over_work())) {
    return std::nullopt;
  }
  return fmt::format(
      "cannot block a worker thread of runtime {} that drives async tasks; the bridge may block "
      "only plain threads and blocking-pool threads",
      runtime->name());
}

SyncAsyncError join_error_to_bridge_error(const varnok_framework::JoinError& error) {
  return SyncAsyncError::DriveFailedWithDetail{error.to_string()};
}

}  // namespace detail

}  // namespace varnok_util
