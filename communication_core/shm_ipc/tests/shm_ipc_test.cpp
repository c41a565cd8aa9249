#include "communication_core/shm_ipc/tests/test_chunks.h"

#include "communication_core/shm_ipc/shared_copy.h"

#include "testing/poll.h"
#include "testing/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

using namespace shm_ipc_test;
using varnok_testing::ChildProcess;
namespace fs = std::filesystem;

namespace {

// A scratch directory on tmpfs: mapped files there never touch a disk.
class ShmDir {
 public:
  ShmDir() {
    std::string tmpl = "/dev/shm/varnok-shm-ipc-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ShmDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path root() const { return path_ / "ipc"; }

 private:
  fs::path path_;
};

template <class T>
T ok(IpcResult<T> r) {
  if (!r) throw std::runtime_error(fmt::format("{}", r.error()));
  return std::move(*r);
}

ServiceName name(const char* n) { return ok(ServiceName::create(n)); }

bool wait_for_file(const fs::path& p) {
  return varnok_testing::eventually([&] { return fs::exists(p); }, std::chrono::seconds(60),
                                    std::chrono::milliseconds(5));
}

ChildProcess spawn_peer(const char* mode, const ShmDir& dir) {
  return ChildProcess::spawn({SHM_IPC_PEER_BIN, mode, dir.root().string(), dir.path().string()});
}

void kill_and_reap(ChildProcess& child) {
  child.signal(SIGKILL);
  ASSERT_TRUE(child.wait_for(std::chrono::seconds(10)).has_value());
}

struct Mailbox {
  PubSubService data;
  EventService event;
  Subscriber sub;
  Listener listener;
  WaitSet ws;
  Reassembler re;

  static Mailbox open(const Node& node, const char* data_name, const char* event_name) {
    auto data = ok(node.open_or_create_pubsub(name(data_name), mailbox_settings()));
    auto event = ok(node.open_or_create_event(name(event_name), mailbox_event_settings()));
    auto sub = ok(data.create_subscriber());
    auto listener = ok(event.create_listener());
    Mailbox m{std::move(data), std::move(event), std::move(sub), std::move(listener), {}, {}};
    ok(m.ws.attach(m.listener));
    return m;
  }
  std::optional<std::vector<std::byte>> receive() {
    return receive_message(sub, listener, ws, re, std::chrono::seconds(60));
  }
};

TEST(ShmIpcConfig, RootAndServiceNames) {
  EXPECT_FALSE(Config::with_root("relative/dir"));
  EXPECT_FALSE(Config::with_root(""));
  EXPECT_EQ(ok(Config::with_root("/dev/shm/x/")).root().string(), "/dev/shm/x/");
  for (const char* bad : {"", "a\"b", "a\\b", "a\nb"}) {
    EXPECT_FALSE(ServiceName::create(bad)) << bad;
  }
  EXPECT_FALSE(ServiceName::create(std::string(256, 'a')));
  auto n = name("varnok_p2p_v5/c1/data/m1");
  EXPECT_NE(service_id_for(MessagingPattern::PublishSubscribe, n),
            service_id_for(MessagingPattern::Event, n));
  EXPECT_EQ(service_id_for(MessagingPattern::Event, n).size(), 16u);
}

TEST(ShmIpcService, LifecycleExistsAndOwnerOnlyFiles) {
  ShmDir dir;
  auto config = ok(Config::with_root(dir.root().string()));
  auto svc_name = name("svc/a");
  EXPECT_FALSE(ok(service_exists(config, svc_name, MessagingPattern::PublishSubscribe)));
  {
    auto node = ok(Node::create(config));
    auto opened = node.open_pubsub(svc_name);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, IpcErrorKind::DoesNotExist);
    auto svc = ok(node.open_or_create_pubsub(svc_name, PubSubSettings{2, 1, 4, 8}));
    EXPECT_TRUE(ok(service_exists(config, svc_name, MessagingPattern::PublishSubscribe)));
    EXPECT_FALSE(ok(service_exists(config, svc_name, MessagingPattern::Event)));
    auto other = node.open_or_create_pubsub(svc_name, PubSubSettings{3, 1, 4, 8});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, IpcErrorKind::IncompatibleService);
    EXPECT_EQ(ok(node.open_pubsub(svc_name)).settings().subscriber_buffer_size, 8u);

    // The service file carries the lines a probe reads back.
    std::ifstream f(service_file(config, svc.service_id()));
    std::string text((std::istreambuf_iterator<char>(f)), {});
    EXPECT_NE(text.find(fmt::format("service_id = \"{}\"", svc.service_id())), std::string::npos);
    EXPECT_NE(text.find("service_name = \"svc/a\""), std::string::npos);
    EXPECT_TRUE(fs::exists(service_tag_file(config, node.id(), svc.service_id())));

    auto perms = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    EXPECT_EQ(perms(config.root()), fs::perms::owner_all);
    EXPECT_EQ(perms(config.nodes_dir()), fs::perms::owner_all);
    EXPECT_EQ(perms(service_dynamic_file(config, svc.service_id())),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(perms(node_monitor_file(config, node.id().to_hex())),
              fs::perms::owner_read | fs::perms::owner_write);
  }
  // The last node gone takes the service and its own files with it.
  EXPECT_FALSE(ok(service_exists(config, svc_name, MessagingPattern::PublishSubscribe)));
  EXPECT_TRUE(fs::is_empty(config.nodes_dir()));
}

TEST(ShmIpcService, PortLimitsAreEnforced) {
  ShmDir dir;
  auto config = ok(Config::with_root(dir.root().string()));
  auto node = ok(Node::create(config));
  auto svc = ok(node.open_or_create_pubsub(name("svc/limits"), PubSubSettings{1, 1, 4, 2}));
  auto sub = ok(svc.create_subscriber());
  auto second_sub = svc.create_subscriber();
  ASSERT_FALSE(second_sub);
  EXPECT_EQ(second_sub.error().kind, IpcErrorKind::ExceedsMaxSupportedSubscribers);
  auto pub = ok(svc.create_publisher(PublisherSettings{1, 16}));
  auto second_pub = svc.create_publisher(PublisherSettings{1, 16});
  ASSERT_FALSE(second_pub);
  EXPECT_EQ(second_pub.error().kind, IpcErrorKind::ExceedsMaxSupportedPublishers);
  EXPECT_EQ(pub.loan_uninit(17).error().kind, IpcErrorKind::LoanTooLarge);
  auto loan = ok(pub.loan_uninit(16));
  EXPECT_EQ(pub.loan_uninit(1).error().kind, IpcErrorKind::ExceedsMaxLoans);

  auto events = ok(node.open_or_create_event(name("evt/limits"), EventSettings{1, 1, 4}));
  auto listener = ok(events.create_listener());
  EXPECT_EQ(events.create_listener().error().kind, IpcErrorKind::ExceedsMaxSupportedListeners);
}

// The receive buffer refuses when full; the publisher learns it reached nobody, and a waiter for
// room is woken by the subscriber taking a sample.
TEST(ShmIpcPubSub, FullBufferRefusesAndWakesRoomWaiter) {
  ShmDir dir;
  auto config = ok(Config::with_root(dir.root().string()));
  auto node = ok(Node::create(config));
  auto svc = ok(node.open_or_create_pubsub(name("svc/full"), PubSubSettings{4, 1, 4, 128}));
  auto sub = ok(svc.create_subscriber());
  auto pub = ok(svc.create_publisher(PublisherSettings{128, 64}));
  auto send_value = [&](std::uint32_t v) {
    auto s = ok(pub.loan_uninit(sizeof(v)));
    std::memcpy(s.payload().data(), &v, sizeof(v));
    return ok(pub.send(std::move(s)));
  };
  for (std::uint32_t i = 0; i < 128; ++i) ASSERT_EQ(send_value(i), 1u) << i;
  EXPECT_EQ(send_value(999), 0u);
  EXPECT_FALSE(pub.wait_for_room(std::chrono::milliseconds(20)));

  std::thread drainer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto s = ok(sub.receive());
    ASSERT_TRUE(s.has_value());
  });
  EXPECT_TRUE(pub.wait_for_room(std::chrono::seconds(10)));
  drainer.join();
  EXPECT_EQ(send_value(128), 1u);
  // Everything arrives in order, the refused sample never.
  for (std::uint32_t i = 1; i <= 128; ++i) {
    auto s = ok(sub.receive());
    ASSERT_TRUE(s.has_value());
    std::uint32_t v = 0;
    std::memcpy(&v, s->payload().data(), sizeof(v));
    EXPECT_EQ(v, i);
    EXPECT_EQ(s->origin(), pub.id());
  }
  EXPECT_FALSE(ok(sub.receive()).has_value());
}

// The streaming copy splits a copy into an unaligned head, whole lines and a tail; every split
// must land each byte where memcpy would, and touch nothing around the destination.
TEST(ShmIpcCopy, StreamingCopyMatchesMemcpyAtEveryAlignment) {
  constexpr std::size_t kGuard = 128;
  std::vector<std::byte> src(size_t{2} << 20);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::byte>(i * 131 + i / 251);
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{255}, std::size_t{256},
                          std::size_t{257}, std::size_t{4096 + 17}, std::size_t{1} << 20,
                          (std::size_t{1} << 20) + 61}) {
    for (std::size_t dst_off : {0, 1, 24, 63}) {
      for (std::size_t src_off : {0, 7, 32}) {
        SCOPED_TRACE(testing::Message() << "len=" << len << " dst+" << dst_off << " src+" << src_off);
        std::vector<std::byte> dst(len + 2 * kGuard + 64, std::byte{0xEE});
        std::byte* at = dst.data() + kGuard + dst_off;
        copy_streaming(at, src.data() + src_off, len);
        ASSERT_EQ(std::memcmp(at, src.data() + src_off, len), 0);
        for (std::byte* p = dst.data(); p < at; ++p) ASSERT_EQ(*p, std::byte{0xEE});
        for (std::byte* p = at + len; p < dst.data() + dst.size(); ++p) ASSERT_EQ(*p, std::byte{0xEE});
      }
    }
  }
}

TEST(ShmIpcPubSub, PublisherWithoutSubscriberReachesNobody) {
  ShmDir dir;
  auto config = ok(Config::with_root(dir.root().string()));
  auto node = ok(Node::create(config));
  auto svc = ok(node.open_or_create_pubsub(name("svc/none"), PubSubSettings{}));
  auto pub = ok(svc.create_publisher(PublisherSettings{}));
  EXPECT_EQ(ok(pub.send(ok(pub.loan_uninit(8)))), 0u);
  // Dropped or refused samples go back to the pool.
  for (int i = 0; i < 100; ++i) (void)ok(pub.loan_uninit(8));
}

TEST(ShmIpcEvent, WaitSetWakesOnNotifyAndTimesOut) {
  ShmDir dir;
  auto config = ok(Config::with_root(dir.root().string()));
  auto node = ok(Node::create(config));
  auto a = ok(node.open_or_create_event(name("evt/a"), EventSettings{}));
  auto b = ok(node.open_or_create_event(name("evt/b"), EventSettings{}));
  auto la = ok(a.create_listener());
  auto lb = ok(b.create_listener());
  auto nb = ok(b.create_notifier());
  WaitSet ws;
  ok(ws.attach(la));
  ok(ws.attach(lb));

  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ok(ws.wait(std::chrono::milliseconds(50))).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

  std::thread ringer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(ok(nb.notify(EventId{5})), 1u);
  });
  auto ready = ok(ws.wait(std::chrono::seconds(10)));
  ringer.join();
  ASSERT_EQ(ready, std::vector<size_t>{1});
  EXPECT_EQ(lb.try_wait_one(), EventId{5});
  EXPECT_FALSE(lb.try_wait_one());
  EXPECT_FALSE(nb.notify(EventId{64}));

  // A single listener waits alone too.
  std::thread ringer2([&] { (void)nb.notify(EventId{0}); });
  EXPECT_EQ(lb.timed_wait_one(std::chrono::seconds(10)), EventId{0});
  ringer2.join();
  EXPECT_FALSE(la.timed_wait_one(std::chrono::milliseconds(10)));
}

// Two processes exchange messages of several chunks and one larger than the whole 128-sample
// receive buffer, which only gets through by waiting for room (the would-block path).
TEST(ShmIpcProcess, EchoLargeMessagesBetweenProcesses) {
  ShmDir dir;
  auto config = ok(Config::with_root(dir.root().string()));
  auto node = ok(Node::create(config));
  auto mine = Mailbox::open(node, "t/data/parent", "t/event/parent");
  auto child = spawn_peer("echo", dir);
  ASSERT_TRUE(wait_for_file(dir.path() / "ready"));

  auto data = ok(node.open_pubsub(name("t/data/child")));
  auto event = ok(node.open_event(name("t/event/child")));
  auto pub = ok(data.create_publisher(sender_settings()));
  auto notifier = ok(event.create_notifier());

  std::uint64_t seq = 1;
  for (size_t size : {size_t{1}, kChunk - kHeader, 3 * kChunk + 17, 130 * kChunk + 5}) {
    auto msg = pattern_bytes(size, static_cast<std::uint32_t>(seq));
    ASSERT_TRUE(send_message(pub, &notifier, seq++, msg)) << size;
    auto echoed = mine.receive();
    ASSERT_TRUE(echoed.has_value()) << size;
    EXPECT_TRUE(*echoed == msg) << size;
  }
  ASSERT_TRUE(send_message(pub, &notifier, seq, {}));
  auto status = child.wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// A publisher that crashed: what it sent is still delivered (and read in place), the cleanup removes its node and
// frees its publisher slot, and the subscriber drops it.
TEST(ShmIpcProcess, CrashedPublisherIsCleanedUp) {
  ShmDir dir;
  auto config = ok(Config::with_root(dir.root().string()));
  auto node = ok(Node::create(config));
  auto data = ok(node.open_or_create_pubsub(name("t/data/parent"), PubSubSettings{1, 1, 4, 8}));
  auto sub = ok(data.create_subscriber());
  auto child = spawn_peer("crash-publisher", dir);
  ASSERT_TRUE(wait_for_file(dir.path() / "ready"));

  EXPECT_EQ(cleanup_dead_nodes(config).cleanups, 0u);  // alive: untouched
  auto word = [](const Sample& s) {
    return std::string(reinterpret_cast<const char*>(s.payload().data()), s.payload().size());
  };
  auto first = ok(sub.receive());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(word(*first), "hello");
  EXPECT_EQ(data.create_publisher(PublisherSettings{}).error().kind,
            IpcErrorKind::ExceedsMaxSupportedPublishers);
  kill_and_reap(child);

  auto report = cleanup_dead_nodes(config);
  EXPECT_EQ(report.cleanups, 1u);
  EXPECT_EQ(report.failed_cleanups, 0u);
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(config.nodes_dir())) {
    ++entries;
    EXPECT_NE(e.path().filename().string().find(node.id().to_hex()), std::string::npos);
  }
  EXPECT_EQ(entries, 2u);  // only our own monitor and directory

  // A sample read in place stays valid after its publisher died, and the queue drains.
  EXPECT_EQ(word(*first), "hello");
  first.reset();
  auto s = ok(sub.receive());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(word(*s), "world");
  s.reset();
  EXPECT_FALSE(ok(sub.receive()).has_value());
  auto pub = ok(data.create_publisher(PublisherSettings{}));
  EXPECT_EQ(ok(pub.send(ok(pub.loan_uninit(1)))), 1u);
  EXPECT_EQ(cleanup_dead_nodes(config).cleanups, 0u);
}

// A subscriber that crashed holds the mailbox's single subscriber slot until the cleanup; then a
// successor takes it and receives nothing of what was queued for the dead one.
TEST(ShmIpcProcess, CrashedSubscriberSlotIsFreed) {
  ShmDir dir;
  auto config = ok(Config::with_root(dir.root().string()));
  auto child = spawn_peer("hold-subscriber", dir);
  ASSERT_TRUE(wait_for_file(dir.path() / "ready"));
  auto node = ok(Node::create(config));
  auto data = ok(node.open_pubsub(name("t/data/child")));
  auto event = ok(node.open_event(name("t/event/child")));
  auto pub = ok(data.create_publisher(sender_settings()));
  EXPECT_EQ(ok(pub.send(ok(pub.loan_uninit(3)))), 1u);
  EXPECT_EQ(data.create_subscriber().error().kind, IpcErrorKind::ExceedsMaxSupportedSubscribers);
  EXPECT_EQ(event.create_listener().error().kind, IpcErrorKind::ExceedsMaxSupportedListeners);
  kill_and_reap(child);

  EXPECT_EQ(cleanup_dead_nodes(config).cleanups, 1u);
  EXPECT_EQ(ok(pub.send(ok(pub.loan_uninit(3)))), 0u);  // nobody to reach
  auto sub = ok(data.create_subscriber());
  auto listener = ok(event.create_listener());
  EXPECT_FALSE(ok(sub.receive()).has_value());
  auto fresh = ok(pub.loan_uninit(2));
  std::memcpy(fresh.payload().data(), "ok", 2);
  EXPECT_EQ(ok(pub.send(std::move(fresh))), 1u);
  auto s = ok(sub.receive());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->payload().size(), 2u);
  EXPECT_FALSE(ok(sub.receive()).has_value());
}

}  // namespace
