// Helper process of the IPC layer tests. Modes (argv[1]), each with the root (argv[2]) and a
// directory for its "ready" marker (argv[3]):
//   echo             owns mailbox "t/child", echoes every message to mailbox "t/parent" until an
//                    empty message arrives
//   crash-publisher  sends "hello" and "world" into "t/parent" and then waits to be killed
//   hold-subscriber  owns the subscriber and listener of mailbox "t/child" and waits to be killed
#include "communication_core/shm_ipc/tests/test_chunks.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

using namespace shm_ipc_test;

namespace {

template <class T>
T must(IpcResult<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, fmt::format("{}", r.error()).c_str());
    std::exit(2);
  }
  return std::move(*r);
}

ServiceName name(const char* n) { return must(ServiceName::create(n), "name"); }

void ready(const std::string& dir) { std::ofstream(dir + "/ready") << "ready\n"; }

[[noreturn]] void wait_to_be_killed() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 64;
  std::string mode = argv[1];
  auto config = must(Config::with_root(argv[2]), "config");
  std::string dir = argv[3];
  auto node = must(Node::create(config), "node");

  if (mode == "echo") {
    auto data = must(node.open_or_create_pubsub(name("t/data/child"), mailbox_settings()), "data");
    auto event = must(node.open_or_create_event(name("t/event/child"), mailbox_event_settings()),
                      "event");
    auto sub = must(data.create_subscriber(), "subscriber");
    auto listener = must(event.create_listener(), "listener");
    WaitSet ws;
    must(ws.attach(listener), "attach");
    ready(dir);
    std::optional<Publisher> pub;
    std::optional<Notifier> notifier;
    std::optional<PubSubService> out_data;
    std::optional<EventService> out_event;
    Reassembler re;
    for (std::uint64_t seq = 1;; ++seq) {
      auto msg = receive_message(sub, listener, ws, re, std::chrono::seconds(60));
      if (!msg) return 3;
      if (msg->empty()) return 0;
      if (!pub) {
        out_data = must(node.open_pubsub(name("t/data/parent")), "open parent data");
        out_event = must(node.open_event(name("t/event/parent")), "open parent event");
        pub = must(out_data->create_publisher(sender_settings()), "publisher");
        notifier = must(out_event->create_notifier(), "notifier");
      }
      if (!send_message(*pub, &*notifier, seq, *msg)) return 4;
    }
  }
  if (mode == "crash-publisher") {
    auto data = must(node.open_pubsub(name("t/data/parent")), "open parent data");
    auto pub = must(data.create_publisher(sender_settings()), "publisher");
    for (const char* word : {"hello", "world"}) {
      auto sample = must(pub.loan_uninit(5), "loan");
      std::memcpy(sample.payload().data(), word, 5);
      if (must(pub.send(std::move(sample)), "send") != 1) return 5;
    }
    ready(dir);
    wait_to_be_killed();
  }
  if (mode == "hold-subscriber") {
    auto data = must(node.open_or_create_pubsub(name("t/data/child"), mailbox_settings()), "data");
    auto event = must(node.open_or_create_event(name("t/event/child"), mailbox_event_settings()),
                      "event");
    auto sub = must(data.create_subscriber(), "subscriber");
    auto listener = must(event.create_listener(), "listener");
    ready(dir);
    wait_to_be_killed();
  }
  return 64;
}
