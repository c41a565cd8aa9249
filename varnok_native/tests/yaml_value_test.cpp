// Python data to YAML values against the embedded interpreter.
#include "varnok_native/yaml_value.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <bit>
#include <cmath>

#include "varnok_native/tests/embedded_python.h"

namespace varnok_native {
namespace {

using testing::eval;
using testing::exec;
using Seq = YamlValue::Sequence;
using Map = YamlValue::Mapping;

YamlValue convert(const std::string& expression) {
  py::Ref object = eval(expression);
  auto value = pyany_to_yaml_value(object.get());
  if (!value) {
    ADD_FAILURE() << expression << " raised " << value.error().display();
    return {};
  }
  return *value;
}

std::string refusal(const std::string& expression) {
  py::Ref object = eval(expression);
  auto value = pyany_to_yaml_value(object.get());
  if (value) {
    ADD_FAILURE() << expression << " converted";
    return {};
  }
  return value.error().display();
}

TEST(YamlValueTest, ScalarsAndContainers) {
  EXPECT_EQ(convert("{'b': 1, 'a': [True, None, 2.5]}"),
            (YamlValue{Map{{"a", YamlValue{Seq{YamlValue{true}, YamlValue{YamlValue::Null{}}, YamlValue{2.5}}}},
                           {"b", YamlValue{std::uint64_t{1}}}}}));
  EXPECT_EQ(convert("-5"), YamlValue{std::int64_t{-5}});
  EXPECT_EQ(convert("5"), YamlValue{std::uint64_t{5}});
  EXPECT_EQ(convert("2**64"), YamlValue{18446744073709551616.0});
  EXPECT_EQ(convert("'text'"), YamlValue{std::string("text")});
  exec("class S(str): pass\nimport collections");
  EXPECT_EQ(convert("S('sub')"), YamlValue{std::string("sub")});
  EXPECT_EQ(convert("collections.OrderedDict([('z', 1), ('y', 2)])"),
            (YamlValue{Map{{"y", YamlValue{std::uint64_t{2}}}, {"z", YamlValue{std::uint64_t{1}}}}}));
  EXPECT_EQ(convert("{1: 'int', '1': 'str'}"), (YamlValue{Map{{"1", YamlValue{std::string("str")}}}}));
  EXPECT_EQ(convert("{'1': 'str', 1: 'int'}"), (YamlValue{Map{{"1", YamlValue{std::string("int")}}}}));
  exec("import numpy");
  EXPECT_EQ(convert("numpy.bool_(True)"), YamlValue{true});
  EXPECT_EQ(convert("numpy.float64(0.5)"), YamlValue{0.5});
  EXPECT_EQ(convert("'a\\ud800b'"), YamlValue{std::string("a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b")});
  exec("shared = [1]");
  EXPECT_EQ(convert("[shared, shared]"),
            (YamlValue{Seq{YamlValue{Seq{YamlValue{std::uint64_t{1}}}}, YamlValue{Seq{YamlValue{std::uint64_t{1}}}}}}));
}

TEST(YamlValueTest, WhatCannotBeMappedBecomesItsHandleText) {
  for (const char* expression : {"(1, 2)", "10**400", "b'x'", "{1, 2}"}) {
    auto value = convert(expression);
    const auto* text = std::get_if<std::string>(&value.value);
    ASSERT_NE(text, nullptr) << expression;
    EXPECT_TRUE(text->starts_with("Py(0x")) << *text;
  }
}

TEST(YamlValueTest, EveryNanIsTheCanonicalOneAndInfinitiesStay) {
  for (const char* expression : {"float('nan')", "-float('nan')",
                                 "__import__('struct').unpack('<d', bytes.fromhex('0100000000f8ffff'))[0]"}) {
    auto value = convert(expression);
    ASSERT_TRUE(std::holds_alternative<double>(value.value)) << expression;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<double>(value.value)), 0x7ff8000000000000ULL) << expression;
  }
  EXPECT_EQ(convert("float('-inf')"), YamlValue{-HUGE_VAL});
  EXPECT_EQ(convert("float('inf')"), YamlValue{HUGE_VAL});
}

TEST(YamlValueTest, RefusesSelfContainingAndTooDeepObjects) {
  exec("loop = []\nloop.append(loop)\nd = {}\nd['x'] = [d]");
  EXPECT_EQ(refusal("loop"), "ValueError: cannot convert an object that contains itself to YAML");
  EXPECT_EQ(refusal("d"), "ValueError: cannot convert an object that contains itself to YAML");
  exec("def nest(n):\n  v = 1\n  for _ in range(n):\n    v = [v]\n  return v");
  EXPECT_EQ(refusal("nest(129)"), "ValueError: cannot convert to YAML: nesting deeper than 128 levels");
  EXPECT_TRUE(pyany_to_yaml_value(eval("nest(128)").get()).has_value());
}

TEST(YamlValueTest, ErrorsOfPythonCodeItRunsEndTheConversion) {
  exec(
      "class BadKey:\n"
      "  def __str__(self): raise ValueError('no text')\n"
      "grow = {}\n"
      "class GrowingKey:\n"
      "  def __str__(self):\n"
      "    grow['added'] = 1\n"
      "    return 'k'\n"
      "grow[GrowingKey()] = 1\n");
  EXPECT_EQ(refusal("{'ok': 1, 'deep': [{BadKey(): 1}]}"), "ValueError: no text");
  EXPECT_EQ(refusal("grow"), "RuntimeError: cannot convert to YAML: dictionary changed size during iteration");
}

TEST(YamlValueTest, TextReadsBackWithTheSameKinds) {
  auto value = convert("{'s': '123', 'f': 3.0, 'n': None, 'b': True, 'i': -2, 'u': 7, 'l': ['yes'], 'nan': float('nan'),"
                       " 'e': {}, 'q': 'a \"quoted\"\\nline'}");
  const YAML::Node node = YAML::Load(to_yaml_text(value));
  EXPECT_EQ(node["s"].Tag(), "!");  // quoted: a string whatever it looks like
  EXPECT_EQ(node["s"].as<std::string>(), "123");
  EXPECT_EQ(node["f"].Scalar(), "3.0");
  EXPECT_TRUE(node["n"].IsNull());
  EXPECT_EQ(node["b"].Scalar(), "true");
  EXPECT_EQ(node["i"].as<std::int64_t>(), -2);
  EXPECT_EQ(node["u"].Scalar(), "7");
  EXPECT_EQ(node["l"][0].Tag(), "!");
  EXPECT_EQ(node["nan"].Scalar(), ".nan");
  EXPECT_TRUE(node["e"].IsMap());
  EXPECT_EQ(node["q"].as<std::string>(), "a \"quoted\"\nline");
}

}  // namespace
}  // namespace varnok_native
