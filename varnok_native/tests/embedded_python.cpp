#include "varnok_native/tests/embedded_python.h"

#include <gtest/gtest.h>

#include "varnok_native/py/error.h"

namespace varnok_native::testing {

namespace {

class PythonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Py_InitializeEx(1);
    // The communication library this binary links pulls in a library that takes SIGINT when it
    // is loaded (before the interpreter starts); Ctrl+C is the interpreter's again.
    exec(std::string("import signal, sys\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n") +
         "sys.path.insert(0, '" + VARNOK_PYTHON_SOURCE_DIR + "')");
  }
};

[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

PyObject* main_dict() { return PyModule_GetDict(PyImport_AddModule("__main__")); }

}  // namespace

void exec(const std::string& code) {
  py::Ref result = py::Ref::steal(PyRun_String(code.c_str(), Py_file_input, main_dict(), main_dict()));
  if (!result) ADD_FAILURE() << "python raised: " << py::PyError::fetch().display() << "\n" << code;
}

py::Ref eval(const std::string& expression) {
  py::Ref result = py::Ref::steal(PyRun_String(expression.c_str(), Py_eval_input, main_dict(), main_dict()));
  if (!result) ADD_FAILURE() << "python raised: " << py::PyError::fetch().display() << "\n" << expression;
  return result;
}

std::string str(PyObject* object) { return py::str_of(object); }

std::string attr_str(PyObject* object, const char* name) {
  py::Ref value = py::Ref::steal(PyObject_GetAttrString(object, name));
  if (!value) {
    ADD_FAILURE() << "no attribute " << name << ": " << py::PyError::fetch().display();
    return {};
  }
  return str(value.get());
}

}  // namespace varnok_native::testing
