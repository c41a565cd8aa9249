#include "testing/etcd_server.h"

#include "testing/poll.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace varnok_testing {
namespace {

// One HTTP GET of /health; true when etcd reports itself healthy.
bool healthy(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    const char req[] = "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, req, sizeof(req) - 1, MSG_NOSIGNAL) == sizeof(req) - 1) {
      std::string resp;
      char buf[1024];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) resp.append(buf, n);
      ok = resp.find("\"health\":\"true\"") != std::string::npos;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::unique_ptr<EtcdServer> EtcdServer::start() {
  std::unique_ptr<EtcdServer> server(new EtcdServer());
  server->data_dir_ = server->dir_.path() / "data";
  for (int attempt = 0; attempt < 5; ++attempt) {
    server->client_port_ = pick_free_port();
    server->peer_port_ = pick_free_port();
    if (server->client_port_ == server->peer_port_) continue;
    if (server->launch_and_wait()) return server;
    std::error_code ec;
    std::filesystem::remove_all(server->data_dir_, ec);
  }
  throw std::runtime_error("could not start etcd; see " + (server->dir_.path() / "etcd.log").string());
}

bool EtcdServer::launch_and_wait() {
  const std::string client = "http://127.0.0.1:" + std::to_string(client_port_);
  const std::string peer = "http://127.0.0.1:" + std::to_string(peer_port_);
  process_ = ChildProcess::spawn(
      {VARNOK_ETCD_BIN, "--name", "varnok-test", "--data-dir", data_dir_.string(),
       "--listen-client-urls", client, "--advertise-client-urls", client, "--listen-peer-urls",
       peer, "--initial-advertise-peer-urls", peer, "--initial-cluster", "varnok-test=" + peer,
       "--logger", "zap", "--log-outputs", "stderr", "--log-level", "warn"},
      {"ETCD_UNSUPPORTED_ARCH="}, (dir_.path() / "etcd.log").string());
  bool exited = false;  // most likely a port was taken meanwhile
  const bool up = eventually(
      [&] { return (exited = !process_.running()) || healthy(client_port_); }, std::chrono::seconds(60),
      std::chrono::milliseconds(50));
  if (up && !exited) return true;
  process_.stop();
  return false;
}

EtcdServer::~EtcdServer() { process_.stop(); }

std::string EtcdServer::endpoint() const { return "127.0.0.1:" + std::to_string(client_port_); }

std::string EtcdServer::url() const { return "http://" + endpoint(); }

void EtcdServer::stop() { process_.stop(); }

void EtcdServer::kill() {
  process_.signal(SIGKILL);
  process_.stop();
}

void EtcdServer::restart() {
  process_.stop();
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (launch_and_wait()) return;
    // The old listener may linger for a moment; try again on the same ports.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  throw std::runtime_error("could not restart etcd on port " + std::to_string(client_port_));
}

EtcdServer& shared_etcd() {
  static std::once_flag once;
  static EtcdServer* server = nullptr;
  std::call_once(once, [] {
    server = EtcdServer::start().release();
    std::atexit([] { delete server; });
  });
  return *server;
}

}  // namespace varnok_testing
