#include "varnok_native/memholder.h"

#include <memory>
#include <shared_mutex>

#include "varnok_native/error.h"
#include "varnok_native/flatdict_zerocopy.h"
#include "varnok_native/py/error.h"
#include "varnok_native/py/native_class.h"

namespace varnok_native {

namespace {

using varnok_kv::framework::GetSourceKind;

struct MemHolderValue {
  FlatDictDataOwner holder;
  GetSourceKind source = GetSourceKind::Memory;
  // The decoded dict, once an `access` succeeded. Touched with the interpreter lock held; the lock
  // is never held across a decode.
  struct Cache {
    std::shared_mutex mu;
    py::Ref decoded;
  };
  std::unique_ptr<Cache> cache = std::make_unique<Cache>();
};

PyObject* holder_access(PyObject* self, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    auto holder = py::borrow_shared<MemHolderValue>(self);
    if (!holder) return nullptr;
    MemHolderValue& h = **holder;
    {
      std::shared_lock lock(h.cache->mu);
      if (h.cache->decoded) return new_result_success(h.cache->decoded.clone()).release();
    }
    auto decoded = decode_flat_dict_to_wrapped_py_object(h.holder);
    if (!decoded) return new_result_error(py_error_from_kv_error(decoded.error(), "flat dict decode failed")).release();
    py::Ref previous;
    {
      std::unique_lock lock(h.cache->mu);
      previous = std::exchange(h.cache->decoded, decoded->clone());
    }
    return new_result_success(std::move(*decoded)).release();
  });
}

PyObject* holder_source_kind(PyObject* self, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    auto holder = py::borrow_shared<MemHolderValue>(self);
    if (!holder) return nullptr;
    return PyUnicode_FromString((*holder)->source == GetSourceKind::Memory ? "memory" : "ssd");
  });
}

PyMethodDef kHolderMethods[] = {
    {"access", &holder_access, METH_NOARGS,
     "access($self)\n--\n\nDecode the held flat dict as a Python dict.\n\nThe binary parsing runs without the Python "
     "GIL; only Python object creation holds the GIL."},
    {"_benchmark_source_kind", &holder_source_kind, METH_NOARGS,
     "_benchmark_source_kind($self)\n--\n\nReturn the source selected for this GET operation."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* mem_holder_type() {
  static PyTypeObject* type = nullptr;  // kept for the life of the process
  if (type == nullptr) {
    type = py::make_native_type<MemHolderValue>("varnok_native.MemHolder",
                                                "Python wrapper for MemHolder with a stable top-level API.", kHolderMethods);
  }
  return type;
}

PyTypeObject* external_mem_holder_type() {
  static PyTypeObject* type = nullptr;  // kept for the life of the process
  if (type == nullptr) {
    type = py::make_native_type<MemHolderValue>("varnok_native.ExternalMemHolder",
                                                "Python wrapper for external memory holder", kHolderMethods);
  }
  return type;
}

std::expected<py::Ref, py::Ref> into_py_mem_holder(varnok_kv::framework::KvGetResultWithSource value, bool external) {
  auto general = [](std::string_view what) {
    return new_api_error_base("GeneralError", std::string(what) + py::PyError::fetch().debug());
  };
  py::Ref module = py::Ref::steal(PyImport_ImportModule("varnok_py"));
  if (!module) return std::unexpected(general("Unified module not found: "));
  py::Ref cls = py::Ref::steal(PyObject_GetAttrString(module.get(), "VarnokMemHolder"));
  if (!cls) return std::unexpected(general("VarnokMemHolder class not found: "));
  PyTypeObject* type = external ? external_mem_holder_type() : mem_holder_type();
  py::Ref native = type ? py::new_native(type, MemHolderValue{std::move(value.holder), value.source})
                        : py::Ref();
  if (!native) return std::unexpected(general("Failed to create VarnokMemHolder: "));
  py::Ref wrapper = py::Ref::steal(PyObject_CallOneArg(cls.get(), native.get()));
  if (!wrapper) return std::unexpected(general("Failed to create VarnokMemHolder: "));
  return wrapper;
}

}  // namespace varnok_native
