#include "varnok_native/py/error.h"

#include <fmt/format.h>

#include "varnok_framework/text.h"

namespace varnok_native::py {

namespace {

std::string text_of(PyObject* text) {
  if (text == nullptr) {
    PyErr_Clear();
    return "<unprintable>";
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  std::string out;
  if (utf8 != nullptr) {
    out.assign(utf8, static_cast<std::size_t>(size));
  } else {
    PyErr_Clear();
    Ref bytes = Ref::steal(PyUnicode_AsEncodedString(text, "utf-8", "replace"));
    if (bytes) {
      out.assign(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    } else {
      PyErr_Clear();
      out = "<unprintable>";
    }
  }
  Py_DECREF(text);
  return out;
}

PyObject* panic_type() {
  static PyObject* type = nullptr;  // kept for the life of the process
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc("varnok_native.PanicException",
                                     "A native failure that should never happen.", PyExc_BaseException, nullptr);
  }
  return type;
}

}  // namespace

std::string str_of(PyObject* object) { return text_of(PyObject_Str(object)); }
std::string repr_of(PyObject* object) { return text_of(PyObject_Repr(object)); }

PyError PyError::fetch() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    PyErr_Fetch(&type, &value, &traceback);
  }
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  return PyError(Ref::steal(type), Ref::steal(value), Ref::steal(traceback));
}

PyError PyError::make(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  return fetch();
}

void PyError::restore() && {
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

bool PyError::matches(PyObject* type) const {
  return PyErr_GivenExceptionMatches(type_.get(), type) != 0;
}

std::string PyError::display() const {
  std::string name = reinterpret_cast<PyTypeObject*>(type_.get())->tp_name;
  if (const auto dot = name.rfind('.'); dot != std::string::npos) name.erase(0, dot + 1);
  if (!value_) return name;
  const std::string text = str_of(value_.get());
  return text.empty() ? name : fmt::format("{}: {}", name, text);
}

std::string PyError::debug() const {
  return fmt::format("type={} value={} traceback={}", repr_of(type_.get()),
                     value_ ? repr_of(value_.get()) : std::string("None"),
                     traceback_ ? repr_of(traceback_.get()) : std::string("None"));
}

void raise_panic(const std::string& message) {
  PyObject* type = panic_type();
  if (type == nullptr) return;  // creating the type raised; that error stays pending
  PyErr_SetString(type, message.c_str());
}

}  // namespace varnok_native::py
