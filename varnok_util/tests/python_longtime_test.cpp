// run_longtime_py_function against an embedded interpreter; tests call it from native threads
// that do not hold the interpreter lock.
#include "varnok_util/python/longtime_call.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <gtest/gtest.h>

#include <thread>

namespace varnok_util::python {
namespace {

class Gil {
 public:
  Gil() : state_(PyGILState_Ensure()) {}
  ~Gil() { PyGILState_Release(state_); }

 private:
  PyGILState_STATE state_;
};

// Calls run_longtime_py_function with the first argument, from native code on a pool worker.
PyObject* native_nested(PyObject*, PyObject* arg) {
  auto r = run_longtime_py_function(arg, {}, std::nullopt);
  if (!r) {
    std::move(r.error()).restore();
    return nullptr;
  }
  return r->release();
}
PyMethodDef kNativeNested = {"native_nested", &native_nested, METH_O, nullptr};

constexpr const char* kScript = R"PY(
import sys, threading

def add(a, b, scale=1):
    return (a + b) * scale

def kwargs_seen(**kw):
    return sorted(kw.items())

def raise_value():
    raise ValueError("boom")

def raise_interrupt():
    raise KeyboardInterrupt()

def call_done_early():
    done = sys._getframe(1).f_locals["done_cb"]
    done(True, "early")
    done(True, "ignored")
    return "late"

def outer():
    import util_native_runner
    t = threading.get_ident()
    a = native_nested(threading.get_ident)
    b = native_nested(threading.get_ident)
    return (t == a == b, util_native_runner._tls.in_exec)

cond = threading.Condition()
running = 0
peak = 0
release = threading.Event()

def hold():
    global running, peak
    with cond:
        running += 1
        peak = max(peak, running)
        cond.notify_all()
    release.wait(60)
    with cond:
        running -= 1
    return 1

def wait_running(n):
    with cond:
        return cond.wait_for(lambda: running >= n, 30)
)PY";

class PythonEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    Py_InitializeEx(0);
    PyObject* main = PyImport_AddModule("__main__");
    PyObject* fn = PyCFunction_New(&kNativeNested, nullptr);
    PyObject_SetAttrString(main, "native_nested", fn);
    Py_DecRef(fn);
    ASSERT_EQ(PyRun_SimpleString(kScript), 0);
    saved_ = PyEval_SaveThread();
  }

 private:
  PyThreadState* saved_ = nullptr;
};
[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PythonEnv);

PyObject* main_fn(const char* name) {
  PyObject* main = PyImport_AddModule("__main__");
  return PyObject_GetAttrString(main, name);  // new reference, kept by the test's PyOwned
}

PyOwned fn(const char* name) {
  Gil gil;
  return PyOwned::steal(main_fn(name));
}

PyOwned py_long(long v) {
  Gil gil;
  return PyOwned::steal(PyLong_FromLong(v));
}

std::string repr(const PyOwned& o) {
  Gil gil;
  PyObject* r = PyObject_Repr(o.get());
  std::string out = PyUnicode_AsUTF8(r);
  Py_DecRef(r);
  return out;
}

// Runs `f` on a fresh native thread (no Python thread state).
template <class F>
auto on_native_thread(F f) {
  std::optional<decltype(f())> out;
  std::thread([&] { out.emplace(f()); }).join();
  return std::move(*out);
}

TEST(LongtimePyFunction, ReturnsTheResultWithAndWithoutKeywords) {
  const PyOwned add = fn("add");
  auto plain = on_native_thread([&] {
    std::vector<PyOwned> args;
    args.push_back(py_long(2));
    args.push_back(py_long(3));
    return run_longtime_py_function(add.get(), std::move(args), std::nullopt);
  });
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  EXPECT_EQ(repr(*plain), "5");

  std::vector<PyOwned> args;
  args.push_back(py_long(2));
  args.push_back(py_long(3));
  PyKwargs kw;
  kw.emplace_back("scale", py_long(10));
  auto scaled = run_longtime_py_function(add.get(), std::move(args), std::move(kw));
  ASSERT_TRUE(scaled.has_value());
  EXPECT_EQ(repr(*scaled), "50");

  const PyOwned seen = fn("kwargs_seen");
  EXPECT_EQ(repr(*run_longtime_py_function(seen.get(), {}, std::nullopt)), "[]");
}

TEST(LongtimePyFunction, RaisedExceptionsBecomeTheError) {
  struct Case {
    const char* fn;
    const char* message;
  };
  for (const Case& c : {Case{"raise_value", "ValueError: boom"},
                        Case{"raise_interrupt", "KeyboardInterrupt: "}}) {
    const PyOwned f = fn(c.fn);
    auto r = on_native_thread([&] { return run_longtime_py_function(f.get(), {}, std::nullopt); });
    ASSERT_FALSE(r.has_value()) << c.fn;
    EXPECT_EQ(r.error().message, c.message);
    Gil gil;
    EXPECT_NE(r.error().traceback.get(), nullptr);  // the callable's own traceback
    std::move(r.error()).restore();
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_BaseException));
    PyErr_Clear();
  }
  // A wrong argument count is the callable's TypeError.
  const PyOwned add = fn("add");
  auto r = run_longtime_py_function(add.get(), {}, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("TypeError"), std::string::npos);
}

TEST(LongtimePyFunction, NestedCallsRunInlineOnTheWorker) {
  const PyOwned outer = fn("outer");
  auto r = on_native_thread([&] { return run_longtime_py_function(outer.get(), {}, std::nullopt); });
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(repr(*r), "(True, True)");
}

TEST(LongtimePyFunction, DoneSenderSendsOnce) {
  const PyOwned f = fn("call_done_early");
  auto r = run_longtime_py_function(f.get(), {}, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(repr(*r), "'early'");
}

TEST(LongtimePyFunction, PoolRunsThirtyTwoAtOnce) {
  const PyOwned hold = fn("hold");
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 33; ++i) {
    callers.emplace_back([&] {
      auto r = run_longtime_py_function(hold.get(), {}, std::nullopt);
      if (r && repr(*r) == "1") ++ok;
    });
  }
  {
    Gil gil;
    const PyOwned wait_running = PyOwned::steal(main_fn("wait_running"));
    PyObject* reached = PyObject_CallFunction(wait_running.get(), "i", 32);
    ASSERT_EQ(reached, Py_True);
    Py_DecRef(reached);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    Gil gil;
    PyObject* main = PyImport_AddModule("__main__");
    PyObject* running = PyObject_GetAttrString(main, "running");
    EXPECT_EQ(PyLong_AsLong(running), 32);  // the 33rd waits in the pool's queue
    Py_DecRef(running);
    PyObject* release = PyObject_GetAttrString(main, "release");
    Py_DecRef(PyObject_CallMethod(release, "set", nullptr));
    Py_DecRef(release);
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 33);
  Gil gil;
  PyObject* peak = PyObject_GetAttrString(PyImport_AddModule("__main__"), "peak");
  EXPECT_EQ(PyLong_AsLong(peak), 32);
  Py_DecRef(peak);
}

}  // namespace
}  // namespace varnok_util::python
