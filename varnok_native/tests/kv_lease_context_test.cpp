// The KV lease context over a real KvClient (an owner in this process, built through the Python
// class) and a KV master in a kv_service process, on a real etcd.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include "testing/etcd_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "varnok_framework/runtime.h"
#include "varnok_kv/startup/tests/kv_configs.h"
#include "varnok_native/kv_client.h"
#include "varnok_native/kv_lease_context.h"
#include "varnok_native/tests/embedded_python.h"

namespace varnok_native {
namespace {

using namespace std::chrono_literals;
using varnok_framework::Runtime;

template <class T>
T block(Runtime& runtime, varnok_framework::Task<T> task) {
  py::AllowThreads allow;
  return runtime.block_on(std::move(task)).value();
}

std::string error_of(const std::expected<KvLeaseContext, py::PyError>& context) {
  return context ? std::string("no error") : context.error().display();
}

TEST(KvLeaseContextTest, AllocatesAndRenewsThroughTheClientUntilItIsClosed) {
  auto etcd = varnok_testing::EtcdServer::start();
  varnok_testing::TempDir dir("kv-lease-context");
  const std::string cluster = fmt::format("lease-ctx-{}", ::getpid());
  varnok_kv_testing::write_file(dir.path() / "master.yaml",
                                varnok_kv_testing::master_yaml(cluster, etcd->endpoint(), dir.path() / "master-logs"));
  const auto master_out = dir.path() / "master.out";
  auto master = varnok_testing::ChildProcess::spawn({KV_SERVICE_BIN, "master", (dir.path() / "master.yaml").string()},
                                                    {}, master_out);
  ASSERT_NE(master.wait_output(master_out, "READY", 90s).find("READY"), std::string::npos);

  const std::string yaml = varnok_kv_testing::owner_yaml(
      {"owner-0", cluster, etcd->endpoint(), dir.path() / "owner", "64MiB", std::nullopt});
  py::Ref created = py::Ref::steal(
      PyObject_CallMethod(reinterpret_cast<PyObject*>(kv_client_type()), "new", "s", yaml.c_str()));
  ASSERT_TRUE(created);
  py::Ref client = py::Ref::steal(PyObject_CallMethod(created.get(), "unwrap", nullptr));
  ASSERT_TRUE(client) << py::PyError::fetch().display();

  auto context = new_varnok_kv_lease_context(client.get());
  ASSERT_TRUE(context) << error_of(context);
  auto again = new_varnok_kv_lease_context(client.get());
  ASSERT_TRUE(again);
  EXPECT_EQ(context->backend, (LeaseBackendUid{cluster, "owner-0"}));
  EXPECT_EQ(again->backend, context->backend);

  Runtime& runtime = *context->runtime;
  for (const std::int64_t ttl : {0, -1}) {
    EXPECT_EQ(block(runtime, context->allocate(ttl)).error(), fmt::format("Varnok KV lease TTL must be positive: {}", ttl));
  }
  const auto lease = block(runtime, context->allocate(90));
  ASSERT_TRUE(lease) << lease.error();
  EXPECT_NE(block(runtime, context->allocate(90)).value(), *lease);  // every allocation is a new lease
  EXPECT_TRUE(block(runtime, context->keepalive(*lease)));
  const auto unknown = block(runtime, context->keepalive(*lease + 1000));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("Varnok KV lease keepalive failed: ")) << unknown.error();

  py::Ref closed = py::Ref::steal(PyObject_CallMethod(client.get(), "close", nullptr));
  ASSERT_EQ(testing::str(closed.get()), "Result.new_ok(OK_NONE)");
  EXPECT_EQ(error_of(new_varnok_kv_lease_context(client.get())), "RuntimeError: KvClient is closing");
  // The context outlives the client; its operations fail with the framework's errors.
  auto other = Runtime::create({.name = "lease-ctx-test", .worker_threads = 1});
  const auto late = block(*other, context->allocate(90));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().starts_with("Varnok KV lease allocation failed: ")) << late.error();
  {
    py::AllowThreads allow;
    other.reset();
  }

  master.signal(SIGTERM);
  const auto status = master.wait_for(60s);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(KvLeaseContextTest, RefusesWhatIsNotAKvClient) {
  py::Ref number = py::Ref::steal(PyLong_FromLong(5));
  EXPECT_EQ(error_of(new_varnok_kv_lease_context(number.get())), "TypeError: expected a KvClient");
}

}  // namespace
}  // namespace varnok_native
