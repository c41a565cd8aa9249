// Runs a long Python callable from a native thread that does not hold the interpreter lock: the
// callable goes to a pool of 32 Python worker threads (a small runner module loaded into the
// interpreter) and the caller waits for its completion without holding the lock. A callable that
// calls back into native code which calls this again runs the nested callable inline on its
// worker, so a pool full of nested waits cannot deadlock.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct _object;
using PyObject = _object;

namespace varnok_util::python {

// An owned reference. Dropping it takes the interpreter lock, so it may go on any thread.
class PyOwned {
 public:
  PyOwned() = default;
  static PyOwned steal(PyObject* p) { return PyOwned(p); }
  // Takes a new reference; the caller holds the interpreter lock.
  static PyOwned borrow(PyObject* p);
  PyOwned(PyOwned&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyOwned& operator=(PyOwned&& o) noexcept;
  ~PyOwned() { reset(); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  void reset();
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit PyOwned(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// A Python exception, with its type, instance and traceback.
struct PyCallError {
  PyOwned type;
  PyOwned value;
  PyOwned traceback;
  std::string message;  // "<TypeName>: <str(value)>"

  // Raises it on the calling thread, which holds the interpreter lock.
  void restore() &&;
};

using PyKwargs = std::vector<std::pair<std::string, PyOwned>>;

// Calls callable(*args, **kwargs) on the runner's pool and waits. The calling thread must not
// hold the interpreter lock, unless it is a pool worker (nested call, run inline).
std::expected<PyOwned, PyCallError> run_longtime_py_function(PyObject* callable,
                                                             std::vector<PyOwned> args,
                                                             std::optional<PyKwargs> kwargs);

}  // namespace varnok_util::python
