// Python exceptions on the native side: a fetched exception as a value, and the guard every
// entry from the interpreter runs its body in, so that no C++ exception reaches the interpreter.
#pragma once

#include <string>

#include "varnok_native/py/ref.h"

namespace varnok_native::py {

class PyError {
 public:
  // Takes the pending exception of the calling thread (SystemError "attempted to fetch exception
  // but none was set" when there is none). The caller holds the lock.
  static PyError fetch();
  // A new exception of `type` with `message`, not raised.
  static PyError make(PyObject* type, const std::string& message);

  // Raises it on the calling thread, which holds the lock.
  void restore() &&;
  PyObject* value() const noexcept { return value_.get(); }
  // Whether the exception is an instance of `type` (or a subclass).
  bool matches(PyObject* type) const;
  // "<TypeName>: <str(value)>", or the type name alone when str() is empty.
  std::string display() const;
  // The type, the value's repr and the traceback's repr, for failures shown in full.
  std::string debug() const;

 private:
  PyError(Ref type, Ref value, Ref traceback)
      : type_(std::move(type)), value_(std::move(value)), traceback_(std::move(traceback)) {}
  Ref type_;
  Ref value_;
  Ref traceback_;
};

// str(object) as UTF-8 (lossy for lone surrogates); "<unprintable>" when str() raises.
std::string str_of(PyObject* object);
std::string repr_of(PyObject* object);

// The exception raised when native code fails unexpectedly (a broken invariant): a subclass of
// BaseException, so that a generic `except Exception` does not swallow it. It is not a module
// attribute; its type is created on first use.
void raise_panic(const std::string& message);

// Runs an interpreter entry's body; a C++ exception escaping it becomes the panic exception and
// the entry returns nullptr.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("unknown native failure");
  }
  return nullptr;
}

}  // namespace varnok_native::py
