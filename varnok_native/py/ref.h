// The binding's handling of the interpreter lock and of object references.
//
//   Ref           an owned reference. Dropped on a thread that holds the interpreter lock it is
//                 released at once; dropped elsewhere (a runtime worker, the drop thread) it is
//                 queued and released the next time the binding takes the lock, so no native
//                 thread ever blocks on the lock just to let go of an object.
//   Gil           takes the lock on any thread (and applies the queued releases).
//   AllowThreads  gives the lock up for its scope on a thread that holds it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace varnok_native::py {

// Releases `object` now when the calling thread holds the lock, otherwise later.
void release_deferred(PyObject* object) noexcept;
// Applies the queued releases; the calling thread holds the lock.
void apply_deferred_releases() noexcept;

class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (nullptr gives an empty Ref).
  static Ref steal(PyObject* object) noexcept { return Ref(object); }
  // Adds a reference; the caller holds the lock.
  static Ref borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return Ref(object);
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  // Another reference to the same object; the caller holds the lock.
  Ref clone() const { return borrow(object_); }
  PyObject* get() const noexcept { return object_; }
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  void reset() noexcept {
    if (object_ != nullptr) release_deferred(std::exchange(object_, nullptr));
  }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

class Gil {
 public:
  Gil() noexcept : state_(PyGILState_Ensure()) { apply_deferred_releases(); }
  ~Gil() { PyGILState_Release(state_); }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_;
};

class AllowThreads {
 public:
  AllowThreads() noexcept : saved_(PyEval_SaveThread()) {}
  ~AllowThreads() {
    PyEval_RestoreThread(saved_);
    apply_deferred_releases();
  }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* saved_;
};

// Runs f with the lock given up; f must not touch Python objects.
template <class F>
decltype(auto) without_gil(F&& f) {
  AllowThreads allow;
  return std::forward<F>(f)();
}

}  // namespace varnok_native::py
