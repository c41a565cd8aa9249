#include "communication_core/membership/metadata_enrichment.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>

#include "communication_core/membership/membership_log.h"
#include "varnok_davad_contract/membership/text_util.h"
#include "varnok_framework/text.h"

namespace communication_core::membership {

namespace {

namespace text_util = varnok_davad_contract::text_util;

std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::system_category()));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::unexpected(std::error_code(errno, std::system_category()));
  return buf.str();
}

bool names_a_secret(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::array<std::string_view, 6> kWords{"password", "passwd", "secret", "token", "key", "credential"};
  return std::any_of(kWords.begin(), kWords.end(), [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

std::vector<std::string> split_nul(const std::string& raw) {
  std::vector<std::string> args;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t end = raw.find('\0', pos);
    args.push_back(raw.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return args;
}

}  // namespace

std::string masked_command_line(const std::vector<std::string>& args) {
  std::string out;
  bool mask_next = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    const std::string& arg = args[i];
    if (mask_next) {
      out += kMaskedValue;
      mask_next = false;
      continue;
    }
    const bool option = i > 0 && arg.starts_with('-');
    const auto eq = arg.find('=');
    if (option && eq != std::string::npos && names_a_secret(std::string_view(arg).substr(0, eq))) {
      out.append(arg, 0, eq + 1);
      out += kMaskedValue;
    } else {
      out += arg;
      mask_next = option && eq == std::string::npos && names_a_secret(arg);
    }
  }
  return out;
}

MemberMetadata enrich_member_metadata(MemberMetadata metadata, const MachineFactSources& sources) {
  if (auto host = read_text_file(sources.hostname_file); !host) {
    VARNOK_WARN(kLogTarget, "read /etc/hostname failed: {}", host.error().message());
  } else if (const auto t = varnok_framework::trim_unicode(*host); !t.empty()) {
    metadata["hostname"] = std::string(t);
  }
  if (auto uuid = read_text_file(sources.product_uuid_file); !uuid) {
    VARNOK_WARN(kLogTarget, "read {} failed: {}", sources.product_uuid_file.string(), uuid.error().message());
  } else if (const auto t = varnok_framework::trim_unicode(*uuid); !t.empty()) {
    metadata["product_uuid"] = std::string(t);
  }
  metadata["pid"] = std::to_string(::getpid());
  if (auto cmdline = read_text_file(sources.cmdline_file); cmdline) {
    metadata["cmd"] = masked_command_line(split_nul(*cmdline));
  }
  return metadata;
}

std::expected<std::string, ClusterError> normalize_local_ipc_root_for_metadata(const std::string& path) {
  if (text_util::is_blank(path)) {
    return std::unexpected(ClusterError::invalid_configuration("local_ipc_root cannot be empty"));
  }
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    return std::unexpected(ClusterError::invalid_configuration(
        fmt::format("local_ipc_root must be creatable as a directory: path='{}', err={}", path, ec.message())));
  }
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) {
    return std::unexpected(ClusterError::invalid_configuration(
        fmt::format("local_ipc_root must be canonicalizable: path='{}', err={}", path, ec.message())));
  }
  return canonical.string();
}

}  // namespace communication_core::membership
