#include "varnok_davad_contract/membership/json_detail.h"

#include <set>

#include "varnok_framework/expected.h"

namespace varnok_davad_contract::json_detail {

namespace {

struct DuplicateKey {
  std::string key;
};

}  // namespace

std::expected<Json, JsonError> parse_strict(std::string_view text) {
  // One key set per open object; a repeated key ends the parse.
  std::vector<std::set<std::string>> open_objects;
  auto callback = [&open_objects](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) {
          throw DuplicateKey{parsed.get<std::string>()};
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const DuplicateKey& d) {
    return std::unexpected(JsonError{fmt::format("duplicate field `{}`", d.key)});
  } catch (const Json::exception& e) {
    return std::unexpected(JsonError{e.what()});
  }
}

JsonError missing_field(std::string_view key) {
  return JsonError{fmt::format("missing field `{}`", key)};
}

JsonError invalid_type(std::string_view key, std::string_view expected) {
  return JsonError{fmt::format("invalid type for field `{}`: expected {}", key, expected)};
}

std::expected<void, JsonError> read_value(const Json& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(key, "a string"));
  out = v.get_ref<const std::string&>();
  return {};
}

std::expected<void, JsonError> read_value(const Json& v, std::string_view key, bool& out) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(key, "a boolean"));
  out = v.get<bool>();
  return {};
}

std::expected<void, JsonError> expect_object(const Json& v, std::string_view record) {
  if (!v.is_object()) return std::unexpected(JsonError{fmt::format("invalid type: expected struct {}", record)});
  return {};
}

std::expected<RecordFields, JsonError> RecordFields::open(const Json& v, std::string_view record,
                                                         std::size_t field_count) {
  if (v.is_array()) {
    // A longer array is refused too: a trailing value would be silently dropped otherwise.
    if (v.size() != field_count) {
      return std::unexpected(JsonError{fmt::format("invalid length {}, expected struct {} with {} elements",
                                                   v.size(), record, field_count)});
    }
    return RecordFields(v);
  }
  VARNOK_TRY_VOID(expect_object(v, record));
  return RecordFields(v);
}

const Json* RecordFields::next(std::string_view key) {
  if (v_->is_array()) return &(*v_)[next_index_++];
  auto it = v_->find(key);
  return it == v_->end() ? nullptr : &*it;
}

// ---- writer

JsonWriter& JsonWriter::open(char c) {
  separate();
  out_ += c;
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::close(char c) {
  out_ += c;
  need_comma_ = true;
  return *this;
}

void JsonWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (need_comma_) out_ += ',';
}

JsonWriter& JsonWriter::key(std::string_view k) {
  string(k);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  separate();
  out_ += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\t': out_ += "\\t"; break;
      case '\n': out_ += "\\n"; break;
      case '\f': out_ += "\\f"; break;
      case '\r': out_ += "\\r"; break;
      default:
        if (c < 0x20) {
          out_ += fmt::format("\\u{:04x}", c);
        } else {
          out_ += ch;
        }
    }
  }
  out_ += '"';
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::number(std::int64_t n) {
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", n);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::unsigned_number(std::uint64_t n) {
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", n);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::string_array(const std::vector<std::string>& items) {
  begin_array();
  for (const auto& s : items) string(s);
  return end_array();
}

}  // namespace varnok_davad_contract::json_detail
