// KvFuture and the blocking bridge against the embedded interpreter: the main thread is the
// interpreter's main thread, so Ctrl+C is simulated with PyErr_SetInterrupt from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/poll.h"
#include "varnok_framework/channel.h"
#include "varnok_native/blocking.h"
#include "varnok_native/kvfuture.h"
#include "varnok_native/tests/embedded_python.h"

namespace varnok_native {
namespace {

using varnok_framework::Runtime;
using varnok_framework::Task;

// A runtime whose workers may wait for the interpreter lock: it is shut down with the lock given up.
struct TestRuntime {
  std::shared_ptr<Runtime> runtime = Runtime::create({.name = "kvfuture-test", .worker_threads = 2});
  ~TestRuntime() {
    py::AllowThreads allow;
    runtime.reset();
  }
  Runtime& operator*() { return *runtime; }
  Runtime* operator->() { return runtime.get(); }
};


Task<ApiResult> value_after(varnok_framework::OneshotReceiver<int> rx) {
  auto received = co_await rx.recv();
  py::Gil gil;
  if (!received) co_return ApiResult{false, py::Ref::steal(PyUnicode_FromString("sender gone"))};
  co_return ApiResult{true, py::Ref::steal(PyLong_FromLong(*received))};
}

std::string call(PyObject* object, const char* method) {
  py::Ref result = py::Ref::steal(PyObject_CallMethod(object, method, nullptr));
  if (!result) return "raised " + py::PyError::fetch().display();
  return testing::str(result.get());
}

// Lets runtime threads take the interpreter lock for a moment.
void let_tasks_run() {
  py::AllowThreads allow;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Raises Ctrl+C's KeyboardInterrupt in the main thread after `delay`.
std::thread interrupt_after(std::chrono::milliseconds delay) {
  return std::thread([delay] {
    std::this_thread::sleep_for(delay);
    PyErr_SetInterrupt();
  });
}

TEST(KvFutureTest, WaitDeliversTheOutcomeOnce) {
  TestRuntime runtime;
  auto [tx, rx] = varnok_framework::oneshot<int>();
  auto future = new_kv_future(*runtime, value_after(std::move(rx)));
  ASSERT_TRUE(future);
  EXPECT_EQ(call(future->get(), "is_waiting"), "True");
  tx.send(42);
  EXPECT_EQ(call(future->get(), "wait"), "Result.new_ok(42)");
  EXPECT_EQ(call(future->get(), "is_waiting"), "False");
  EXPECT_EQ(call(future->get(), "wait"), "Result.new_error(GeneralError('Future already consumed'))");
}

TEST(KvFutureTest, IsWaitingKeepsTheOutcomeForWait) {
  TestRuntime runtime;
  auto [tx, rx] = varnok_framework::oneshot<int>();
  auto future = new_kv_future(*runtime, value_after(std::move(rx)));
  tx.send(7);
  ASSERT_TRUE(varnok_testing::eventually([&] {
    let_tasks_run();
    return call(future->get(), "is_waiting") == "False";
  }));
  EXPECT_EQ(call(future->get(), "wait"), "Result.new_ok(7)");
}

TEST(KvFutureTest, TaskErrorsAndCancelledTasks) {
  TestRuntime runtime;
  auto [tx, rx] = varnok_framework::oneshot<int>();
  auto failing = new_kv_future(*runtime, value_after(std::move(rx)));
  { auto dropped = std::move(tx); }
  EXPECT_EQ(call(failing->get(), "wait"), "Result.new_error('sender gone')");

  auto [tx2, rx2] = varnok_framework::oneshot<int>();
  auto pending = new_kv_future(*runtime, value_after(std::move(rx2)));
  {
    py::AllowThreads allow;
    runtime->shutdown();
  }
  EXPECT_EQ(call(pending->get(), "wait"), "Result.new_error(GeneralError('Future was cancelled'))");
}

TEST(KvFutureTest, CtrlCInterruptsWaitAndConsumesTheFuture) {
  TestRuntime runtime;
  auto [tx, rx] = varnok_framework::oneshot<int>();
  auto future = new_kv_future(*runtime, value_after(std::move(rx)));
  auto interrupter = interrupt_after(std::chrono::milliseconds(50));
  EXPECT_EQ(call(future->get(), "wait"), "raised KeyboardInterrupt");
  interrupter.join();
  EXPECT_EQ(call(future->get(), "wait"), "Result.new_error(GeneralError('Future already consumed'))");
  EXPECT_TRUE(tx.send(1));  // the task still runs to its end
}

TEST(KvFutureTest, AnUndeliveredResultIsReleasedWhenTheTaskEnds) {
  TestRuntime runtime;
  testing::exec("import weakref\nclass Payload: pass\npayload = Payload()\nalive = weakref.ref(payload)");
  py::Ref payload = testing::eval("payload");
  testing::exec("del payload");
  auto [tx, rx] = varnok_framework::oneshot<int>();
  auto body = [](varnok_framework::OneshotReceiver<int> rx, py::Ref object) -> Task<ApiResult> {
    (void)co_await rx.recv();
    co_return ApiResult{true, std::move(object)};
  };
  auto future = new_kv_future(*runtime, body(std::move(rx), std::move(payload)));
  future->reset();
  tx.send(1);
  EXPECT_TRUE(varnok_testing::eventually([&] {
    let_tasks_run();  // the release the task queued is applied when the lock is taken back
    return testing::str(testing::eval("alive() is None").get()) == "True";
  }));
}

struct Marker {
  std::atomic<bool>* gone;
  ~Marker() { gone->store(true); }
};

Task<int> forever(std::atomic<bool>* gone) {
  Marker marker{gone};
  auto [tx, rx] = varnok_framework::oneshot<int>();
  auto v = co_await rx.recv();
  co_return v.value_or(0);
}

Task<int> quick() { co_return 5; }

TEST(BlockingBridgeTest, ReturnsTheTasksOutputWithTheLockHeldAgain) {
  TestRuntime runtime;
  auto outcome = block_on(*runtime, quick());
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome);
  EXPECT_EQ(**outcome, 5);
  EXPECT_EQ(PyGILState_Check(), 1);
}

TEST(BlockingBridgeTest, CtrlCAbortsTheTaskAndWaitsItOut) {
  TestRuntime runtime;
  std::atomic<bool> gone{false};
  auto interrupter = interrupt_after(std::chrono::milliseconds(50));
  auto outcome = block_on(*runtime, forever(&gone));
  interrupter.join();
  EXPECT_FALSE(outcome);
  EXPECT_TRUE(gone.load());
  ASSERT_NE(PyErr_Occurred(), nullptr);
  EXPECT_EQ(py::PyError::fetch().display(), "KeyboardInterrupt");
}

}  // namespace
}  // namespace varnok_native
