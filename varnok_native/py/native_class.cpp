#include "varnok_native/py/native_class.h"

#include <vector>

namespace varnok_native::py {

PyTypeObject* make_native_type(const char* name, int basic_size, const char* doc, PyMethodDef* methods,
                               destructor dealloc) {
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  if (doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
  if (methods != nullptr) slots.push_back({Py_tp_methods, methods});
  slots.push_back({0, nullptr});
  PyType_Spec spec = {name, basic_size, 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                      slots.data()};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

void raise_borrow_error(bool exclusive_asked) {
  PyErr_SetString(PyExc_RuntimeError, exclusive_asked ? "Already borrowed" : "Already mutably borrowed");
}

}  // namespace varnok_native::py
