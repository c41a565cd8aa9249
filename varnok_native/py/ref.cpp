#include "varnok_native/py/ref.h"

#include <mutex>
#include <vector>

namespace varnok_native::py {

namespace {

struct DeferredReleases {
  std::mutex mu;
  std::vector<PyObject*> objects;
};

// Never destroyed: references may still be queued while the process exits.
DeferredReleases& deferred() {
  static auto* d = new DeferredReleases;
  return *d;
}

}  // namespace

void release_deferred(PyObject* object) noexcept {
  if (object == nullptr) return;
  if (PyGILState_Check() != 0) {
    Py_DECREF(object);
    return;
  }
  auto& d = deferred();
  std::lock_guard lock(d.mu);
  d.objects.push_back(object);
}

void apply_deferred_releases() noexcept {
  auto& d = deferred();
  std::vector<PyObject*> objects;
  {
    std::lock_guard lock(d.mu);
    if (d.objects.empty()) return;
    objects.swap(d.objects);
  }
  for (PyObject* object : objects) Py_DECREF(object);
}

}  // namespace varnok_native::py
