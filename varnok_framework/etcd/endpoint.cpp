#include "varnok_framework/etcd/endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <vector>

namespace varnok_framework::etcd {
namespace {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
  int family = 0;    // AF_INET / AF_INET6 for literals, 0 for names
};

EtcdError invalid(const std::string& endpoint, std::string_view why) {
  return EtcdError(EtcdErrorKind::InvalidArgument,
                   fmt::format("invalid etcd endpoint '{}': {}", endpoint, why));
}

Result<HostPort> parse(const std::string& endpoint) {
  std::string_view rest = endpoint;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    std::string_view name = rest.substr(0, scheme);
    if (name == "https") return std::unexpected(invalid(endpoint, "TLS (https) is not supported"));
    if (name != "http") return std::unexpected(invalid(endpoint, "unknown scheme"));
    rest.remove_prefix(scheme + 3);
    if (rest.ends_with('/')) rest.remove_suffix(1);
  }
  if (rest.find('/') != std::string_view::npos) {
    return std::unexpected(invalid(endpoint, "a path is not allowed"));
  }
  HostPort hp;
  std::string_view port;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      return std::unexpected(invalid(endpoint, "expected [ipv6]:port"));
    }
    hp.host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
  } else {
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos || rest.find(':') != colon) {
      return std::unexpected(invalid(endpoint, "expected host:port"));
    }
    hp.host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (hp.host.empty() || port.empty() || ec != std::errc() || ptr != port.data() + port.size() ||
      value == 0 || value > 65535) {
    return std::unexpected(invalid(endpoint, "expected host:port with a port from 1 to 65535"));
  }
  hp.port = std::string(port);
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, hp.host.c_str(), buf) == 1) {
    hp.family = AF_INET;
  } else if (inet_pton(AF_INET6, hp.host.c_str(), buf) == 1) {
    hp.family = AF_INET6;
  } else if (rest.starts_with('[')) {
    return std::unexpected(invalid(endpoint, "not an IPv6 address"));
  }
  return hp;
}

// A name of a multi-endpoint list becomes an address literal (the first one the resolver gives).
Result<HostPort> resolve(const std::string& endpoint, HostPort hp) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(hp.host.c_str(), nullptr, &hints, &found); rc != 0) {
    return std::unexpected(invalid(endpoint, gai_strerror(rc)));
  }
  char text[INET6_ADDRSTRLEN] = {};
  const addrinfo* pick = found;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  hp.family = pick->ai_family;
  const void* addr = hp.family == AF_INET
                         ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(pick->ai_addr)->sin_addr)
                         : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(pick->ai_addr)->sin6_addr);
  inet_ntop(hp.family, addr, text, sizeof(text));
  freeaddrinfo(found);
  hp.host = text;
  return hp;
}

}  // namespace

Result<ChannelTarget> channel_target(std::span<const std::string> endpoints) {
  if (endpoints.empty()) {
    return std::unexpected(
        EtcdError(EtcdErrorKind::InvalidArgument, "invalid argument: the etcd endpoint list is empty"));
  }
  std::vector<HostPort> parsed;
  parsed.reserve(endpoints.size());
  for (const auto& e : endpoints) {
    auto hp = parse(e);
    if (!hp) return std::unexpected(std::move(hp.error()));
    parsed.push_back(std::move(*hp));
  }
  if (parsed.size() == 1) {
    const HostPort& hp = parsed.front();
    switch (hp.family) {
      case AF_INET:
        return ChannelTarget{fmt::format("ipv4:{}:{}", hp.host, hp.port)};
      case AF_INET6:
        return ChannelTarget{fmt::format("ipv6:[{}]:{}", hp.host, hp.port)};
      default:
        return ChannelTarget{fmt::format("dns:///{}:{}", hp.host, hp.port)};
    }
  }
  bool any_v6 = false;
  for (size_t i = 0; i < parsed.size(); ++i) {
    if (parsed[i].family == 0) {
      auto hp = resolve(endpoints[i], std::move(parsed[i]));
      if (!hp) return std::unexpected(std::move(hp.error()));
      parsed[i] = std::move(*hp);
    }
    any_v6 = any_v6 || parsed[i].family == AF_INET6;
  }
  // One address list holds one family; IPv4 addresses join an IPv6 list in mapped form.
  std::string target = any_v6 ? "ipv6:" : "ipv4:";
  for (size_t i = 0; i < parsed.size(); ++i) {
    if (i > 0) target += ',';
    const HostPort& hp = parsed[i];
    if (!any_v6) {
      target += fmt::format("{}:{}", hp.host, hp.port);
    } else if (hp.family == AF_INET) {
      target += fmt::format("[::ffff:{}]:{}", hp.host, hp.port);
    } else {
      target += fmt::format("[{}]:{}", hp.host, hp.port);
    }
  }
  return ChannelTarget{std::move(target), true};
}

}  // namespace varnok_framework::etcd
