// Module initialisation of varnok_native. The module links the communication library at load
// time and refuses to load against one whose C interface does not match this build.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "varnok_davad_closed_sdk/closed_sdk.h"

namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "varnok_native",
    "varnok: distributed data platform for Python workloads",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

constexpr uint32_t kExpectedAbiVersion = VARNOK_DAVAD_CLOSED_ABI_VERSION;

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_varnok_native() {
  if (varnok_davad_closed_check_abi_compatible(kExpectedAbiVersion) != 0) {
    PyErr_Format(PyExc_ImportError,
                 "libvarnok_davad_core ABI version %u is not compatible with this module (%u)",
                 varnok_davad_closed_abi_version(), kExpectedAbiVersion);
    return nullptr;
  }
  return PyModule_Create(&g_module_def);
}
