#include "varnok_native/py/args.h"

#include <fmt/format.h>

#include "varnok_native/py/error.h"

namespace varnok_native::py {

namespace {

void raise_type_error(const std::string& text) { PyErr_SetString(PyExc_TypeError, text.c_str()); }

std::string type_name(PyObject* value) { return Py_TYPE(value)->tp_name; }

std::string quoted_names(std::span<const char* const> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

}  // namespace

bool parse_args(std::string_view fn, std::span<const char* const> names, std::size_t required,
                PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
  for (auto& slot : out) slot = nullptr;
  const Py_ssize_t npos = args == nullptr ? 0 : PyTuple_GET_SIZE(args);
  if (static_cast<std::size_t>(npos) > names.size()) {
    raise_type_error(fmt::format("{}() takes {} positional argument{} but {} were given", fn, names.size(),
                                 names.size() == 1 ? "" : "s", npos));
    return false;
  }
  for (Py_ssize_t i = 0; i < npos; ++i) out[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      const char* key_text = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
      if (key_text == nullptr) {
        PyErr_Clear();
        raise_type_error(fmt::format("{}() keywords must be strings", fn));
        return false;
      }
      std::size_t index = names.size();
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (std::string_view(names[i]) == key_text) index = i;
      }
      if (index == names.size()) {
        raise_type_error(fmt::format("{}() got an unexpected keyword argument '{}'", fn, key_text));
        return false;
      }
      if (out[index] != nullptr) {
        raise_type_error(fmt::format("{}() got multiple values for argument '{}'", fn, key_text));
        return false;
      }
      out[index] = value;
    }
  }
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < required; ++i) {
    if (out[i] == nullptr) missing.push_back(names[i]);
  }
  if (!missing.empty()) {
    raise_type_error(fmt::format("{}() missing {} required argument{}: {}", fn, missing.size(),
                                 missing.size() == 1 ? "" : "s", quoted_names(missing)));
    return false;
  }
  return true;
}

void prefix_pending_error(const char* name) {
  PyError error = PyError::fetch();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error.value()));
  const std::string text = error.value() ? str_of(error.value()) : std::string();
  PyErr_SetString(type, fmt::format("argument '{}': {}", name, text).c_str());
}

std::optional<std::string> str_arg(PyObject* value, const char* name) {
  if (!PyUnicode_Check(value)) {
    raise_type_error(fmt::format("argument '{}': '{}' object cannot be converted to 'str'", name, type_name(value)));
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
  if (utf8 == nullptr) {
    prefix_pending_error(name);
    return std::nullopt;
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

std::optional<bool> bool_arg(PyObject* value, const char* name) {
  if (!PyBool_Check(value)) {
    raise_type_error(fmt::format("argument '{}': '{}' object cannot be converted to 'bool'", name, type_name(value)));
    return std::nullopt;
  }
  return value == Py_True;
}

Ref sequence_arg(PyObject* value, const char* name) {
  if (PyUnicode_Check(value)) {
    raise_type_error(fmt::format("argument '{}': Can't extract `str` to `Vec`", name));
    return {};
  }
  if (!PySequence_Check(value)) {
    raise_type_error(
        fmt::format("argument '{}': '{}' object cannot be converted to 'Sequence'", name, type_name(value)));
    return {};
  }
  Ref fast = Ref::steal(PySequence_Fast(value, "expected a sequence"));
  if (!fast) prefix_pending_error(name);
  return fast;
}

std::optional<std::vector<std::byte>> byte_vec_arg(PyObject* value, const char* name) {
  if (PyBytes_Check(value)) {
    const auto* data = reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(value));
    return std::vector<std::byte>(data, data + PyBytes_GET_SIZE(value));
  }
  if (PyByteArray_Check(value)) {
    const auto* data = reinterpret_cast<const std::byte*>(PyByteArray_AS_STRING(value));
    return std::vector<std::byte>(data, data + PyByteArray_GET_SIZE(value));
  }
  Ref items = sequence_arg(value, name);
  if (!items) return std::nullopt;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  std::vector<std::byte> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto byte = int_arg<std::uint8_t>(PySequence_Fast_GET_ITEM(items.get(), i), name);
    if (!byte) return std::nullopt;
    out.push_back(static_cast<std::byte>(*byte));
  }
  return out;
}

namespace detail {

std::optional<__int128> index_value(PyObject* value) {
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) return std::nullopt;
  int overflow = 0;
  const long long as_signed = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (as_signed == -1 && PyErr_Occurred()) return std::nullopt;
  if (overflow == 0) return static_cast<__int128>(as_signed);
  if (overflow < 0) return std::numeric_limits<__int128>::min();
  const unsigned long long as_unsigned = PyLong_AsUnsignedLongLong(index.get());
  if (as_unsigned == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::numeric_limits<__int128>::max();
  }
  return static_cast<__int128>(as_unsigned);
}

void raise_overflow(const char* name, std::string_view kind) {
  PyErr_SetString(PyExc_OverflowError,
                  fmt::format("argument '{}': out of range {} conversion attempted", name, kind).c_str());
}

}  // namespace detail

}  // namespace varnok_native::py
