// A throwaway etcd server on free loopback ports with its own data directory, for tests.
//
//   auto etcd = varnok_testing::EtcdServer::start();
//   client.connect(etcd->endpoint());        // "127.0.0.1:<port>"
//   etcd->stop(); etcd->restart();           // same ports and data, for reconnect tests
//
// `shared_etcd()` gives one server per test binary, started on first use and stopped at exit.
#pragma once

#include <memory>
#include <string>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace varnok_testing {

class EtcdServer {
 public:
  // Starts etcd and waits until it answers its health check. A port taken between picking and
  // binding is retried with new ports. Throws std::runtime_error when etcd cannot be started.
  static std::unique_ptr<EtcdServer> start();
  ~EtcdServer();

  std::string endpoint() const;  // "127.0.0.1:<client port>"
  std::string url() const;       // "http://127.0.0.1:<client port>"
  int client_port() const { return client_port_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  bool running() { return process_.running(); }

  void stop();     // SIGTERM and wait
  void kill();     // SIGKILL and wait
  void restart();  // starts again on the same ports and data dir; throws when it fails

 private:
  EtcdServer() = default;
  bool launch_and_wait();

  TempDir dir_{"varnok-etcd"};
  std::filesystem::path data_dir_;
  int client_port_ = 0;
  int peer_port_ = 0;
  ChildProcess process_;
};

EtcdServer& shared_etcd();

}  // namespace varnok_testing
