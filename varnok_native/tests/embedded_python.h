// An interpreter embedded in the test binary (initialised once, with its signal handlers, the
// companion package importable); the main thread holds its lock while tests run.
#pragma once

#include <string>

#include "varnok_native/py/ref.h"

namespace varnok_native::testing {

// Runs statements in __main__; fails the test (and clears the error) when they raise.
void exec(const std::string& code);
// Evaluates an expression in __main__; empty (error cleared, test failed) when it raises.
py::Ref eval(const std::string& expression);
// str() of the object.
std::string str(PyObject* object);
// getattr(object, name) as str().
std::string attr_str(PyObject* object, const char* name);

}  // namespace varnok_native::testing
