// Module initialisation of varnok_native: once per process, the native-library bootstrap first,
// then the classes and functions in their fixed order. Import starts no thread, runtime or
// logging; those come with the first class constructor or service function called. The module
// also refuses to load against a communication library whose C interface does not match.
#include <string>

#include "varnok_davad_closed_sdk/closed_sdk.h"
#include "varnok_native/bootstrap.h"
#include "varnok_native/kv_client.h"
#include "varnok_native/kv_master.h"
#include "varnok_native/kvfuture.h"
#include "varnok_native/memholder.h"
#include "varnok_native/py/ref.h"
#include "varnok_native/signal_wait.h"

namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "varnok_native", "Python module definition", -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* g_module = nullptr;  // kept for the life of the process once initialisation succeeded

struct ClassEntry {
  const char* name;
  PyTypeObject* (*type)();
};

// In registration order.
constexpr ClassEntry kClasses[] = {
    {"KvClient", &varnok_native::kv_client_type},
    {"KvMaster", &varnok_native::kv_master_type},
    {"KvFuture", &varnok_native::kv_future_type},
    {"MemHolder", &varnok_native::mem_holder_type},
    {"ExternalMemHolder", &varnok_native::external_mem_holder_type},
};

// In registration order; the table outlives the module.
PyMethodDef g_functions[] = {
    varnok_native::run_master_blocking_def(),
    {nullptr, nullptr, 0, nullptr},
};

PyObject* initialise() {
  if (g_module != nullptr) {
    PyErr_SetString(PyExc_ImportError, "varnok_native may be initialised only once per interpreter process");
    return nullptr;
  }
  constexpr uint32_t kExpectedAbi = VARNOK_DAVAD_CLOSED_ABI_VERSION;
  if (varnok_davad_closed_check_abi_compatible(kExpectedAbi) != 0) {
    PyErr_Format(PyExc_ImportError, "libvarnok_davad_core ABI version %u is not compatible with this module (%u)",
                 varnok_davad_closed_abi_version(), kExpectedAbi);
    return nullptr;
  }
  auto module = varnok_native::py::Ref::steal(PyModule_Create(&g_module_def));
  if (!module) return nullptr;
  if (auto booted = varnok_native::bootstrap::init_dynamic_libraries(); !booted) {
    PyErr_SetString(PyExc_RuntimeError, booted.error().c_str());
    return nullptr;
  }
  if (!varnok_native::restore_signal_handlers_taken_at_load()) return nullptr;
  for (const auto& entry : kClasses) {
    PyTypeObject* type = entry.type();
    if (type == nullptr || PyModule_AddObjectRef(module.get(), entry.name, reinterpret_cast<PyObject*>(type)) != 0) {
      return nullptr;
    }
  }
  if (PyModule_AddFunctions(module.get(), g_functions) != 0) return nullptr;
  g_module = module.release();
  Py_INCREF(g_module);
  return g_module;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_varnok_native() {
  try {
    return initialise();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return nullptr;
}
