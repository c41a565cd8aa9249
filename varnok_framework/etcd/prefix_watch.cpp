#include "varnok_framework/etcd/prefix_watch.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "varnok_framework/framework_log.h"
#include "varnok_framework/runtime.h"

namespace varnok_framework {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kLogTarget = "varnok_framework::etcd::prefix_watch_actor";

}  // namespace

std::vector<OwnedEtcdWatchEvent> owned_watch_events_from_response(etcd::WatchResponse&& response) {
  std::vector<OwnedEtcdWatchEvent> events;
  events.reserve(response.events.size());
  for (auto& e : response.events) {
    events.push_back(OwnedEtcdWatchEvent{
        std::move(e.kv.key), std::move(e.kv.value),
        e.type == etcd::WatchEvent::Type::Delete ? OwnedEtcdWatchEvent::Kind::Delete
                                                 : OwnedEtcdWatchEvent::Kind::Put});
  }
  return events;
}

Task<bool> wait_restart_or_stop(std::shared_ptr<PrefixWatchStop> stop,
                                std::chrono::nanoseconds delay) {
  if (stop->is_stopped()) co_return true;
  auto first = co_await (stop->wait_stopped() || sleep_for(delay));
  co_return first.index() == 0 || stop->is_stopped();
}

Task<void> run_prefix_watch_loop(PrefixWatchLoop loop) {
  const auto pause = [&]() { return wait_restart_or_stop(loop.stop, loop.restart_delay); };
  while (!loop.stop->is_stopped()) {
    auto started = co_await (loop.client.watch(loop.prefix, etcd::WatchOptions(loop.options)) ||
                             loop.stop->wait_stopped());
    if (started.index() == 1) co_return;
    auto& watch = std::get<0>(started);
    if (!watch) {
      log(LogLevel::Warn, kLogTarget, "{} failed to start prefix watch for prefix {}: {:#}",
          loop.label, loop.prefix, watch.error());
      if (co_await pause()) co_return;
      continue;
    }
    if (co_await loop.resync()) co_return;

    while (true) {
      if (loop.stop->is_stopped()) co_return;
      auto next = co_await (watch->next() || loop.stop->wait_stopped());
      if (next.index() == 1) co_return;
      auto& response = std::get<0>(next);
      if (response) {
        auto events = owned_watch_events_from_response(std::move(*response));
        if (!events.empty() && co_await loop.on_events(std::move(events))) co_return;
        continue;
      }
      if (response.error().kind() == etcd::EtcdErrorKind::StreamClosed) {
        log(LogLevel::Warn, kLogTarget, "{} prefix watch stream closed for prefix {}; restarting watch",
            loop.label, loop.prefix);
      } else {
        log(LogLevel::Warn, kLogTarget,
            "{} prefix watch stream error for prefix {}: {:#}; restarting watch", loop.label,
            loop.prefix, response.error());
      }
      break;
    }
    if (co_await pause()) co_return;
  }
}

}  // namespace varnok_framework
