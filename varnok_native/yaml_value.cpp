#include "varnok_native/yaml_value.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "varnok_framework/overloaded.h"
#include "varnok_framework/text.h"

namespace varnok_native {

namespace {

constexpr std::uint64_t kCanonicalNan = 0x7ff8000000000000ULL;

bool is_numpy_bool(PyObject* object) {
  const std::string_view name = Py_TYPE(object)->tp_name;
  return name == "numpy.bool_" || name == "numpy.bool";
}

// UTF-8 of a str, lone surrogates replaced; nullopt with the error pending when it fails.
std::optional<std::string> utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) return std::string(utf8, static_cast<std::size_t>(size));
  PyErr_Clear();
  py::Ref bytes = py::Ref::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
  if (!bytes) return std::nullopt;
  return varnok_framework::utf8_lossy(
      std::string_view(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))));
}

class Converter {
 public:
  std::expected<YamlValue, py::PyError> convert(PyObject* object) {
    if (object == Py_None) return YamlValue{YamlValue::Null{}};
    if (PyBool_Check(object)) return YamlValue{object == Py_True};
    if (is_numpy_bool(object)) {
      const int truth = PyObject_IsTrue(object);
      if (truth >= 0) return YamlValue{truth == 1};
      PyErr_Clear();
    }
    if (auto integer = as_int64(object)) {
      if (*integer >= 0) return YamlValue{static_cast<std::uint64_t>(*integer)};
      return YamlValue{*integer};
    }
    if (auto real = as_double(object)) return YamlValue{*real};
    if (PyUnicode_Check(object)) {
      auto text = utf8_of(object);
      if (!text) return std::unexpected(py::PyError::fetch());
      return YamlValue{std::move(*text)};
    }
    if (PyList_Check(object)) return nested(object, [&] { return list(object); });
    if (PyDict_Check(object)) return nested(object, [&] { return dict(object); });
    return YamlValue{fmt::format("Py({})", fmt::ptr(object))};
  }

 private:
  static std::optional<std::int64_t> as_int64(PyObject* object) {
    if (PyFloat_Check(object) || Py_TYPE(object)->tp_as_number == nullptr ||
        Py_TYPE(object)->tp_as_number->nb_index == nullptr) {
      return std::nullopt;
    }
    py::Ref index = py::Ref::steal(PyNumber_Index(object));
    if (!index) {
      PyErr_Clear();
      return std::nullopt;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return std::nullopt;
    }
    return v;
  }

  static std::optional<double> as_double(PyObject* object) {
    const double v = PyFloat_AsDouble(object);
    if (v == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    if (std::isnan(v)) return std::bit_cast<double>(kCanonicalNan);
    return v;
  }

  template <class F>
  std::expected<YamlValue, py::PyError> nested(PyObject* container, F&& body) {
    for (PyObject* open : path_) {
      if (open == container) {
        return std::unexpected(py::PyError::make(PyExc_ValueError, "cannot convert an object that contains itself to YAML"));
      }
    }
    if (path_.size() >= kMaxYamlDepth) {
      return std::unexpected(py::PyError::make(
          PyExc_ValueError, fmt::format("cannot convert to YAML: nesting deeper than {} levels", kMaxYamlDepth)));
    }
    path_.push_back(container);
    auto out = body();
    path_.pop_back();
    return out;
  }

  std::expected<YamlValue, py::PyError> list(PyObject* object) {
    YamlValue::Sequence items;
    const Py_ssize_t initial = PyList_GET_SIZE(object);
    for (Py_ssize_t i = 0; i < initial && i < PyList_GET_SIZE(object); ++i) {
      py::Ref item = py::Ref::borrow(PyList_GET_ITEM(object, i));
      auto converted = convert(item.get());
      if (!converted) return converted;
      items.push_back(std::move(*converted));
    }
    return YamlValue{std::move(items)};
  }

  std::expected<YamlValue, py::PyError> dict(PyObject* object) {
    std::map<std::string, YamlValue> sorted;
    const Py_ssize_t initial = PyDict_GET_SIZE(object);
    Py_ssize_t pos = 0, seen = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(object, &pos, &key, &value)) {
      if (++seen > initial) return changed("keys changed");
      py::Ref held_key = py::Ref::borrow(key), held_value = py::Ref::borrow(value);
      py::Ref key_text = py::Ref::steal(PyObject_Str(held_key.get()));
      if (!key_text) return std::unexpected(py::PyError::fetch());
      auto text = utf8_of(key_text.get());
      if (!text) return std::unexpected(py::PyError::fetch());
      if (PyDict_GET_SIZE(object) != initial) return changed("changed size");
      auto converted = convert(held_value.get());
      if (!converted) return converted;
      if (PyDict_GET_SIZE(object) != initial) return changed("changed size");
      sorted.insert_or_assign(std::move(*text), std::move(*converted));
    }
    YamlValue::Mapping mapping;
    mapping.reserve(sorted.size());
    for (auto& [k, v] : sorted) mapping.emplace_back(k, std::move(v));
    return YamlValue{std::move(mapping)};
  }

  static std::unexpected<py::PyError> changed(std::string_view what) {
    return std::unexpected(py::PyError::make(
        PyExc_RuntimeError, fmt::format("cannot convert to YAML: dictionary {} during iteration", what)));
  }

  std::vector<PyObject*> path_;
};

// The plain scalar of a float, always read back as a float (3.0 stays "3.0", not "3").
std::string float_text(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  std::string text = fmt::format("{}", v);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

void emit(YAML::Emitter& out, const YamlValue& value) {
  std::visit(varnok_framework::Overloaded{
                 [&](const YamlValue::Null&) { out << YAML::Null; },
                 [&](bool v) { out << v; },
                 [&](std::uint64_t v) { out << v; },
                 [&](std::int64_t v) { out << v; },
                 [&](double v) { out << float_text(v); },
                 [&](const std::string& v) { out << YAML::DoubleQuoted << v; },
                 [&](const YamlValue::Sequence& items) {
                   out << YAML::BeginSeq;
                   for (const auto& item : items) emit(out, item);
                   out << YAML::EndSeq;
                 },
                 [&](const YamlValue::Mapping& entries) {
                   out << YAML::BeginMap;
                   for (const auto& [key, item] : entries) {
                     out << YAML::Key << YAML::DoubleQuoted << key << YAML::Value;
                     emit(out, item);
                   }
                   out << YAML::EndMap;
                 },
             },
             value.value);
}

}  // namespace

std::expected<YamlValue, py::PyError> pyany_to_yaml_value(PyObject* object) { return Converter().convert(object); }

std::string to_yaml_text(const YamlValue& value) {
  YAML::Emitter out;
  emit(out, value);
  return std::string(out.c_str(), out.size()) + "\n";
}

}  // namespace varnok_native
