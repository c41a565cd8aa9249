// The configurations the KV process tests and benchmarks start a master and owner clients from,
// and the value bytes they store. Header only; needs fmt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace varnok_kv_testing {

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path);
  out << content;
}

// Instance "master-0", logging under `log_dir`; a peer RPC port only when given.
inline std::string master_yaml(const std::string& cluster, const std::string& etcd, const std::filesystem::path& log_dir,
                               std::optional<int> port = std::nullopt) {
  return fmt::format(R"(instance_key: master-0
cluster_name: {}
{}etcd_endpoints: ["{}"]
monitoring:
  prometheus_base_url: "http://127.0.0.1:9090"
log_dir: {}
test_spec_config:
  protocol_type: tcp
)",
                     cluster, port ? fmt::format("port: {}\n", *port) : std::string(), etcd, log_dir.string());
}

struct OwnerYaml {
  std::string instance_key;
  std::string cluster;
  std::string etcd;
  // Its shared memory goes under "<dir>/shm", its large files (logs) under "<dir>/large".
  std::filesystem::path dir;
  std::string dram = "64MiB";
  std::optional<int> redis_port;
};

inline std::string owner_yaml(const OwnerYaml& o) {
  return fmt::format(R"(instance_key: {}
contribute_to_cluster_pool_size:
  dram: {}
  vram: {{}}
varnokkv_spec:
  etcd_addresses: ["{}"]
  cluster_name: {}
  share_mem_path: {}
  large_file_paths: [{}]
  sub_cluster: rack-0
{}test_spec_config:
  protocol_type: tcp
)",
                     o.instance_key, o.dram, o.etcd, o.cluster, (o.dir / "shm").string(), (o.dir / "large").string(),
                     o.redis_port ? fmt::format("  redis_compat: {{listen_addr: \"127.0.0.1:{}\"}}\n", *o.redis_port)
                                  : std::string());
}

// The bytes of a stored test value of `len` bytes; `seed` tells values of one length apart.
inline std::vector<std::byte> value_pattern(std::size_t len, std::uint8_t seed) {
  std::vector<std::byte> out(len);
  for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<std::byte>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
  return out;
}

}  // namespace varnok_kv_testing
