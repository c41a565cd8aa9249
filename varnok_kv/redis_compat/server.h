// A RESP2 (Redis protocol, version 2) server for ordinary Redis clients and tools: SET, GET, DEL,
// EXISTS, PING, QUIT and the CONFIG GET queries clients send when they connect. Its values live in a
// map of its own in process memory, shared by its connections; it neither reads nor writes the KV
// store, and its contents go with the process.
//
// The server runs as tasks of the framework's runtime: "redis_compat_server" (the accept loop) and
// "redis_compat_conn_<peer>" per connection, all registered with the framework's task registry and
// ended by its shutdown. Requests of one connection are answered strictly in order; a pipelined batch
// is answered with few writes, and nothing waits for the network while holding the map's lock, so a
// slow or dead client holds up no one else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <system_error>

namespace varnok_davad::cluster {
class ClusterManagerViewTrait;
}

namespace varnok_kv::redis_compat {

// How much one request may make the server hold. Past a bound the client gets an error reply
// ("-ERR protocol error: ...") and the connection is closed; an announced count or length reserves
// memory only as the bytes arrive.
struct RedisCompatLimits {
  std::size_t max_line_bytes = std::size_t{64} << 10;        // one header line, CR LF excluded
  std::size_t max_elements = std::size_t{1} << 20;           // elements of one request
  std::size_t max_bulk_bytes = std::size_t{512} << 20;       // one bulk string
  std::size_t max_request_bytes = std::size_t{1} << 30;      // all elements of one request together
};

// Binds a listening socket to ip:port (address reuse on, backlog 128), spawns the accept loop through
// the framework's cluster-manager view and logs the start at info level. Returns the port it listens on (the one the system
// chose when `port` is 0), or the error of binding; nothing is spawned on failure.
std::expected<std::uint16_t, std::error_code> start_redis_compat_server(
    std::shared_ptr<varnok_davad::cluster::ClusterManagerViewTrait> framework, const std::string& ip, std::uint16_t port,
    RedisCompatLimits limits = {});

}  // namespace varnok_kv::redis_compat
