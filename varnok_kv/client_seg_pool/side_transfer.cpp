#include "varnok_kv/client_seg_pool/side_transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "varnok_davad_contract/membership/json_detail.h"
#include "varnok_framework/expected.h"
#include "varnok_framework/text.h"
#include "varnok_util/atomic_file.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::client_seg_pool {

namespace json = varnok_davad_contract::json_detail;

namespace {

constexpr std::string_view kLog = "varnok_kv::client_seg_pool";
constexpr std::string_view kSideMarker = "__side_";

KvError metadata_error(const std::filesystem::path& path, std::string detail) {
  return SharedMemError::MetaDataLoadError{path_text(path), std::move(detail)};
}

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

// The whole file, or the errno of the failed call.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<std::uint16_t> parse_side_transfer_worker_lane_idx(std::string_view member_id) {
  const auto at = member_id.rfind(kSideMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view digits = member_id.substr(at + kSideMarker.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xffff) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> SideTransferPeerFileMeta::worker_idx() const {
  return lane_idx ? lane_idx : parse_side_transfer_worker_lane_idx(side_id);
}

std::string side_transfer_peer_file_to_text(const SideTransferPeerFileMeta& meta) {
  json::JsonWriter w(192);
  w.begin_object();
  w.key("side_id").string(meta.side_id);
  w.key("owner_id").string(meta.owner_id);
  w.key("owner_start_time").number(meta.owner_start_time);
  if (meta.lane_idx) w.key("lane_idx").unsigned_number(*meta.lane_idx);
  if (meta.target_base_addr) w.key("target_base_addr").unsigned_number(*meta.target_base_addr);
  w.key("sub_cluster").optional_string(meta.sub_cluster);
  w.key("write_ts").optional_number(meta.write_ts);
  w.end_object();
  return std::move(w).take();
}

std::expected<SideTransferPeerFileMeta, varnok_davad_contract::JsonError> side_transfer_peer_file_from_text(
    std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::unexpected(std::move(doc).error());
  const json::Json& v = *doc;
  VARNOK_TRY_VOID(json::expect_object(v, "SideTransferPeerFileMeta"));
  SideTransferPeerFileMeta m;
  VARNOK_TRY_VOID(json::read_field(v, "side_id", m.side_id));
  VARNOK_TRY_VOID(json::read_field(v, "owner_id", m.owner_id));
  VARNOK_TRY_VOID(json::read_field(v, "owner_start_time", m.owner_start_time));
  VARNOK_TRY_VOID(json::read_optional_field(v, "lane_idx", m.lane_idx));
  VARNOK_TRY_VOID(json::read_optional_field(v, "target_base_addr", m.target_base_addr));
  VARNOK_TRY_VOID(json::read_optional_field(v, "sub_cluster", m.sub_cluster));
  VARNOK_TRY_VOID(json::read_optional_field(v, "write_ts", m.write_ts));
  return m;
}

std::filesystem::path side_transfer_peers_dir(const std::filesystem::path& share_mem_path) {
  return share_mem_path / "side_transfer_peers";
}

std::filesystem::path side_transfer_peer_file_path(const std::filesystem::path& share_mem_path,
                                                   std::string_view side_id) {
  return side_transfer_peers_dir(share_mem_path) / (std::string(side_id) + ".json");
}

std::expected<SideTransferPeerFileMeta, KvError> read_side_transfer_peer_file(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text) {
    return std::unexpected(metadata_error(path, fmt::format("Failed to read side-transfer peer metadata: {}",
                                                            errno_text(text.error()))));
  }
  if (!varnok_framework::is_valid_utf8(*text)) {
    return std::unexpected(metadata_error(path, fmt::format("Failed to read side-transfer peer metadata: {}",
                                                            varnok_framework::utf8_error_text(*text))));
  }
  auto meta = side_transfer_peer_file_from_text(*text);
  if (!meta) {
    return std::unexpected(
        metadata_error(path, fmt::format("Failed to parse side-transfer peer metadata: {}", meta.error().message)));
  }
  return std::move(*meta);
}

std::expected<void, KvError> write_side_transfer_peer_file(const std::filesystem::path& share_mem_path,
                                                           const SideTransferPeerFileMeta& meta,
                                                           SharedFileAccess access) {
  const auto dir = side_transfer_peers_dir(share_mem_path);
  if (auto made = create_dirs(dir, shared_dir_mode(access)); !made) {
    return std::unexpected(
        metadata_error(dir, fmt::format("Failed to create side-transfer peer dir: {}", made.error().message())));
  }
  const auto path = side_transfer_peer_file_path(share_mem_path, meta.side_id);
  auto written = varnok_util::write_file_atomic(path, side_transfer_peer_file_to_text(meta), descriptor_file_mode(access));
  if (!written) {
    const auto& e = written.error();
    const std::string_view what = e.op == "rename" ? "Failed to publish side-transfer peer metadata"
                                                   : "Failed to write side-transfer peer metadata";
    return std::unexpected(metadata_error(e.path, fmt::format("{}: {}", what, errno_text(e.err))));
  }
  return {};
}

ResolveSideTransferLaneResp resolve_side_transfer_lane(const std::string& owner, std::uint16_t lane,
                                                       const std::filesystem::path& peers_dir,
                                                       const CachedMemberMetadata& cached_metadata) {
  const std::string dir_text = path_text(peers_dir);
  VARNOK_INFO(kLog, "handle_resolve_side_transfer_lane_request: owner={} lane_idx={} peers_dir={}", owner, lane,
              dir_text);
  std::error_code ec;
  std::filesystem::directory_iterator it(peers_dir, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    VARNOK_INFO(kLog, "handle_resolve_side_transfer_lane_request: peers dir not found: owner={} lane_idx={} peers_dir={}",
                owner, lane, dir_text);
    return {};
  }
  if (ec) {
    const KvError error = metadata_error(peers_dir, fmt::format("Failed to list side-transfer peer dir: {}", ec.message()));
    return ResolveSideTransferLaneResp{error.code(), error.to_json(), std::nullopt, std::nullopt};
  }
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;  // the listing cannot go on; what it gave did not match
    const std::filesystem::path path = it->path();
    if (path.extension() != ".json") continue;  // temporary files of a publication among them
    auto meta = read_side_transfer_peer_file(path);
    if (!meta) {
      VARNOK_WARN(kLog, "handle_resolve_side_transfer_lane_request: failed to parse peer file: owner={} lane_idx={} path={}",
                  owner, lane, path_text(path));
      continue;
    }
    VARNOK_INFO(kLog, "handle_resolve_side_transfer_lane_request: inspecting peer file: owner={} lane_idx={} path={} meta={}",
                owner, lane, path_text(path), varnok_davad_contract::codec::debug_string(*meta));
    if (meta->owner_id != owner) {
      VARNOK_INFO(kLog, "handle_resolve_side_transfer_lane_request: skip owner mismatch: owner={} lane_idx={} meta_owner={} side_id={}",
                  owner, lane, meta->owner_id, meta->side_id);
      continue;
    }
    if (const auto meta_lane = meta->worker_idx(); meta_lane != lane) {
      VARNOK_INFO(kLog, "handle_resolve_side_transfer_lane_request: skip lane mismatch: owner={} lane_idx={} meta_lane={} side_id={}",
                  owner, lane, varnok_davad_contract::codec::debug_string(meta_lane), meta->side_id);
      continue;
    }
    if (!meta->target_base_addr) {
      VARNOK_INFO(kLog, "handle_resolve_side_transfer_lane_request: skip missing target_base_addr: owner={} lane_idx={} side_id={}",
                  owner, lane, meta->side_id);
      continue;
    }
    if (auto metadata = cached_metadata(meta->side_id)) {
      const auto marker = metadata->find("side_transfer_worker");
      if (marker == metadata->end() || marker->second != "true") {
        VARNOK_INFO(kLog,
                    "handle_resolve_side_transfer_lane_request: skip cached member without side_transfer_worker marker: "
                    "owner={} lane_idx={} side_id={} metadata={}",
                    owner, lane, meta->side_id, varnok_davad_contract::codec::debug_string(*metadata));
        continue;
      }
    }
    VARNOK_INFO(kLog, "handle_resolve_side_transfer_lane_request: resolved lane: owner={} lane_idx={} side_id={} target_base_addr={:#x}",
                owner, lane, meta->side_id, *meta->target_base_addr);
    return ResolveSideTransferLaneResp{0, {}, meta->side_id, meta->target_base_addr};
  }
  return {};
}

}  // namespace varnok_kv::client_seg_pool
