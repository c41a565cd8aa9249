#include "varnok_kv/config/yaml_io.h"

#include <algorithm>
#include <sstream>

#include <yaml-cpp/eventhandler.h>

#include "varnok_framework/text.h"
#include "varnok_kv/config/checks.h"
#include "varnok_util/read_file.h"

namespace varnok_kv::config::yaml_io {
namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

bool all_of(std::string_view s, bool (*pred)(char)) { return !s.empty() && std::all_of(s.begin(), s.end(), pred); }
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view strip_sign(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s;
}

bool is_int_text(std::string_view s) {
  if (s.starts_with("0x")) return all_of(s.substr(2), is_hex);
  if (s.starts_with("0o")) return all_of(s.substr(2), is_oct);
  return all_of(strip_sign(s), is_dec);
}

bool is_float_text(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  s = strip_sign(s);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  // (\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && is_dec(s[i])) ++i;
    return i - start;
  };
  const std::size_t whole = digits();
  bool fraction_digits = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction_digits = digits() != 0;
    if (whole == 0 && !fraction_digits) return false;
  } else if (whole == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

ScalarKind resolve_plain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return ScalarKind::Null;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return ScalarKind::Bool;
  }
  if (is_int_text(s)) return ScalarKind::Int;
  if (is_float_text(s)) return ScalarKind::Float;
  return ScalarKind::String;
}

// At most `max` bytes of `s`, ending on a character boundary.
std::string_view cut(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  while (max > 0 && (static_cast<unsigned char>(s[max]) & 0xC0) == 0x80) --max;
  return s.substr(0, max);
}

// Scalars in messages: cut when long (they may be whole documents), URL credentials masked.
std::string shown(std::string_view s) {
  constexpr std::size_t kMax = 64;
  const std::string masked = varnok_framework::mask_url_userinfo(s);
  const std::string_view head = cut(masked, kMax);
  return head.size() == masked.size() ? masked : std::string(head) + "...";
}

}  // namespace

std::string Reader::path() const {
  std::string out;
  for (const auto& s : segments_) out += s;
  return out;
}

std::string Reader::error_text() const {
  std::string out = failed_path_.empty() ? message_ : fmt::format("{}: {}", failed_path_, message_);
  if (!mark_.is_null())
    fmt::format_to(std::back_inserter(out), " at line {} column {}", mark_.line + 1, mark_.column + 1);
  return out;
}

ScalarKind scalar_kind(const YAML::Node& node) {
  if (node.IsNull()) return ScalarKind::Null;
  if (!node.IsScalar()) return ScalarKind::Unsupported;
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == kStrTag) return ScalarKind::String;
  if (tag == kNullTag) return ScalarKind::Null;
  if (tag == "?" || tag.empty() || tag.starts_with("tag:yaml.org,2002:")) return resolve_plain(node.Scalar());
  return ScalarKind::Unsupported;
}

bool is_null(const YAML::Node& node) { return scalar_kind(node) == ScalarKind::Null; }

std::string found_text(const YAML::Node& node) {
  if (node.IsSequence()) return "sequence";
  if (node.IsMap()) return "map";
  switch (scalar_kind(node)) {
    case ScalarKind::Null:
      return "unit value";
    case ScalarKind::Bool:
      return fmt::format("boolean `{}`", node.Scalar());
    case ScalarKind::Int:
      return fmt::format("integer `{}`", shown(node.Scalar()));
    case ScalarKind::Float:
      return fmt::format("floating point `{}`", shown(node.Scalar()));
    case ScalarKind::String:
      return fmt::format("string \"{}\"", shown(node.Scalar()));
    case ScalarKind::Unsupported:
      break;
  }
  return fmt::format("tagged value `{}`", shown(node.Tag()));
}

std::string invalid_type(const YAML::Node& node, std::string_view what) {
  return fmt::format("invalid type: {}, expected {}", found_text(node), what);
}

std::optional<ParsedInt> parse_int(std::string_view text) {
  ParsedInt out;
  int base = 10;
  if (text.starts_with("0x")) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.starts_with("0o")) {
    base = 8;
    text.remove_prefix(2);
  } else if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    out.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out.magnitude, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

std::string names_text(const std::vector<std::string_view>& names) {
  std::string out = names.size() > 2 ? "one of " : "";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += names.size() == 2 ? " or " : ", ";
    fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
  }
  return out;
}

bool Codec<SizeBytesYaml>::read(Reader& r, const YAML::Node& n, SizeBytesYaml& out) {
  switch (scalar_kind(n)) {
    case ScalarKind::Int:
      if (auto parsed = parse_int(n.Scalar()); parsed && (!parsed->negative || parsed->magnitude == 0)) {
        out = SizeBytesYaml::bytes(parsed->magnitude);
        return true;
      }
      break;
    case ScalarKind::String:
      out = SizeBytesYaml::text(n.Scalar());
      return true;
    default:
      break;
  }
  return r.fail(n, "data did not match any variant of untagged enum SizeBytesYaml");
}

void Codec<SizeBytesYaml>::write(YAML::Emitter& e, const SizeBytesYaml& v) {
  if (const auto* n = std::get_if<std::uint64_t>(&v.value)) {
    e << *n;
  } else {
    e << YAML::DoubleQuoted << std::get<std::string>(v.value);
  }
}

namespace {

// Notes where each document starts and ignores the rest.
class DocumentStarts final : public YAML::EventHandler {
 public:
  YAML::Mark start = YAML::Mark::null_mark();
  void OnDocumentStart(const YAML::Mark& mark) override { start = mark; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// The first character YAML does not allow in a stream (C0 and C1 controls other than tab, line
// feed, carriage return and next line; DEL; U+FFFE and U+FFFF). The reader would take them into
// scalars that the writer cannot give back, so a document holding one is refused.
std::optional<YAML::Mark> first_unprintable(std::string_view text) {
  YAML::Mark mark;
  for (std::size_t i = 0; i < text.size(); ++mark.column) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    bool printable = true;
    if (byte < 0x80) {
      printable = byte == '\t' || byte == '\n' || byte == '\r' || (byte >= 0x20 && byte != 0x7f);
    } else if (byte == 0xc2) {
      printable = next < 0x80 || next == 0x85 || next >= 0xa0;  // a bad sequence is the parser's to report
    } else if (byte == 0xef && next == 0xbf && i + 2 < text.size()) {
      printable = static_cast<unsigned char>(text[i + 2]) < 0xbe;
    }
    if (!printable) {
      mark.pos = static_cast<int>(i);
      return mark;
    }
    if (byte == '\n') {
      ++mark.line;
      mark.column = -1;
    }
    // Steps over one UTF-8 sequence; its continuation bytes are 10xxxxxx.
    for (++i; i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80; ++i) {
    }
  }
  return std::nullopt;
}

DocumentError document_error(std::string message, const YAML::Mark& mark) {
  if (mark.is_null()) return {std::move(message), 0};
  fmt::format_to(std::back_inserter(message), " at line {} column {}", mark.line + 1, mark.column + 1);
  return {std::move(message), mark.line + 1};
}

}  // namespace

std::expected<YAML::Node, DocumentError> load_document(std::string_view text) {
  if (const auto mark = first_unprintable(text)) {
    return std::unexpected(document_error("control characters are not allowed", *mark));
  }
  try {
    // Documents are counted with the event parser first, and at most two are asked for: after a
    // stray flow indicator at the top level ("[1], 2"), the parser yields empty documents
    // without end, so loading them all would never return.
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    DocumentStarts events;
    if (!parser.HandleNextDocument(events)) return YAML::Node(YAML::NodeType::Null);
    if (parser.HandleNextDocument(events)) {
      return std::unexpected(document_error("expected a single YAML document, found more", events.start));
    }
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return std::unexpected(document_error(e.msg, e.mark));
  } catch (const std::exception& e) {
    return std::unexpected(DocumentError{e.what(), 0});
  }
}

KvError yaml_parse_error(std::string_view text, const DocumentError& error) {
  constexpr std::size_t kExcerptBytes = 120;
  std::string excerpt;
  if (error.line > 0) {
    std::string_view rest = text;
    for (int line = 1; line < error.line && !rest.empty(); ++line) {
      const std::size_t next = rest.find('\n');
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    }
    std::string_view line = rest.substr(0, rest.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string masked = varnok_framework::mask_url_userinfo(line);
    excerpt = fmt::format("{}: {}", error.line, cut(masked, kExcerptBytes));
  }
  return ConfigError::YamlParseError{
      fmt::format("{}\n--- YAML BEGIN ---\n{}\n--- YAML END ---", error.message, excerpt)};
}

std::expected<std::string, KvError> read_config_file(const std::string& path) {
  auto text = varnok_util::read_file(path);
  if (!text) return fail(ConfigError::FileReadError{text.error().message});
  if (!varnok_framework::is_valid_utf8(*text)) {
    return fail(ConfigError::FileReadError{fmt::format("{}: stream did not contain valid UTF-8", path)});
  }
  return std::move(*text);
}

}  // namespace varnok_kv::config::yaml_io
