// Its own process: another table is installed first, so the library refuses the module's table;
// the refusal is recorded once and every registration fails with it, leaving no entry.
#include <gtest/gtest.h>

#include "varnok_davad_closed_sdk_consumer/dispatch_registration.h"
#include "varnok_davad_closed_sdk_consumer/host_callbacks.h"
#include "varnok_davad_closed_sdk_consumer/open_runtime_callback.h"

namespace consumer = varnok_davad_closed_sdk_consumer;

namespace {
class NeverCalled : public consumer::UserRpcBytesHandler {
 public:
  consumer::UserRpcBytesResult handle(std::string_view, std::span<const std::byte>) override {
    ADD_FAILURE() << "handler of a refused registration ran";
    return std::unexpected(consumer::UserRpcBytesError{});
  }
};
}  // namespace

TEST(HostInstallRefused, EveryRegistrationFailsWithTheRecordedStatus) {
  // Any complete table wins the write-once slot; the module's own table is then refused.
  ASSERT_EQ(varnok_davad_closed_install_host_callbacks_v1(consumer::host_callbacks_table()), 0);
  auto runtime = varnok_framework::Runtime::create({.name = "refused-test", .worker_threads = 1});
  auto guard = runtime->enter();
  const std::string expected = "closed SDK host callback installation failed: status=-1";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto handler = std::make_shared<NeverCalled>();
    std::weak_ptr<NeverCalled> alive = handler;
    auto registered = consumer::register_host_user_rpc_callback(std::move(handler));
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().display(), expected);
    EXPECT_TRUE(alive.expired());
    EXPECT_EQ(consumer::ensure_host_callbacks_installed().error().display(), expected);
  }
  // The typed registrations fail the same way before anything reaches the library.
  auto open = consumer::register_transfer_engine_open_runtime_callback(
      [](auto) -> varnok_framework::Task<consumer::OpenRuntimeResult> { co_return std::unexpected(std::string("unused")); });
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().display(), expected);
  auto dispatch = std::make_shared<consumer::HostDispatchHandler>();
  std::weak_ptr<consumer::HostDispatchHandler> dispatch_alive = dispatch;
  const varnok_davad_contract::closed_runtime::ClosedRuntimeHandle module{
      varnok_davad_contract::closed_runtime::ClosedRuntimeHandleKind::P2pModule, 1};
  auto registered = runtime->block_on(consumer::p2p_register_dispatch(module, 4001, std::move(dispatch))).value();
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().display(), expected);
  EXPECT_TRUE(dispatch_alive.expired());
}
