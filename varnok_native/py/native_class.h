// Python classes backed by a native value. The object holds the value and a borrow flag: a method
// borrows the value shared for its whole call (also while it waits with the interpreter lock given
// up), a method that tears the value down borrows it exclusively; a conflicting call fails at once
// with RuntimeError "Already borrowed" (exclusive asked while shared borrows run) or "Already
// mutably borrowed" (anything asked during an exclusive borrow). The flag is only touched with the
// interpreter lock held. Instances are created by native code only (the classes refuse
// instantiation from Python).
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <utility>

#include "varnok_native/py/ref.h"

namespace varnok_native::py {

template <class T>
struct NativeObject {
  PyObject_HEAD
  std::int64_t borrow;  // > 0: shared borrows; -1: exclusive
  bool live;
  alignas(T) unsigned char storage[sizeof(T)];

  T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

template <class T>
NativeObject<T>* native_object(PyObject* self) {
  return reinterpret_cast<NativeObject<T>*>(self);
}

template <class T>
void native_dealloc(PyObject* self) {
  auto* object = native_object<T>(self);
  if (object->live) {
    object->live = false;
    object->value().~T();
  }
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Creates the heap type of T: `name` is "varnok_native.<Class>", `slots` end with {0, nullptr}
// and must not hold Py_tp_dealloc, which this adds. nullptr with the error set on failure.
PyTypeObject* make_native_type(const char* name, int basic_size, const char* doc, PyMethodDef* methods,
                               destructor dealloc);

template <class T>
PyTypeObject* make_native_type(const char* name, const char* doc, PyMethodDef* methods) {
  return make_native_type(name, static_cast<int>(sizeof(NativeObject<T>)), doc, methods, &native_dealloc<T>);
}

// A new instance of `type` holding `value`; empty with the error set on failure.
template <class T>
Ref new_native(PyTypeObject* type, T value) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return {};
  auto* object = native_object<T>(self);
  object->borrow = 0;
  ::new (static_cast<void*>(object->storage)) T(std::move(value));
  object->live = true;
  return Ref::steal(self);
}

void raise_borrow_error(bool exclusive_asked);

template <class T>
class SharedBorrow {
 public:
  explicit SharedBorrow(NativeObject<T>* object) : object_(object) { ++object_->borrow; }
  SharedBorrow(SharedBorrow&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  ~SharedBorrow() {
    if (object_ != nullptr) --object_->borrow;
  }
  T* operator->() const { return &object_->value(); }
  T& operator*() const { return object_->value(); }

 private:
  NativeObject<T>* object_;
};

template <class T>
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(NativeObject<T>* object) : object_(object) { object_->borrow = -1; }
  ExclusiveBorrow(ExclusiveBorrow&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  ~ExclusiveBorrow() {
    if (object_ != nullptr) object_->borrow = 0;
  }
  T* operator->() const { return &object_->value(); }
  T& operator*() const { return object_->value(); }

 private:
  NativeObject<T>* object_;
};

// The borrow, or nullopt with RuntimeError raised.
template <class T>
std::optional<SharedBorrow<T>> borrow_shared(PyObject* self) {
  auto* object = native_object<T>(self);
  if (object->borrow < 0) {
    raise_borrow_error(false);
    return std::nullopt;
  }
  return SharedBorrow<T>(object);
}

template <class T>
std::optional<ExclusiveBorrow<T>> borrow_exclusive(PyObject* self) {
  auto* object = native_object<T>(self);
  if (object->borrow != 0) {
    raise_borrow_error(true);
    return std::nullopt;
  }
  return ExclusiveBorrow<T>(object);
}

}  // namespace varnok_native::py
