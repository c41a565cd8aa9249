// The owner's client KV API in a framework started through the owner graph, over the library's
// real C interface with scripted objects behind it: a fake master that answers by message id (and
// can hold GetStart answers back), the fake transfer engine (which records transfers and can fail
// them) and a real segment file. The get's state machine, the put's, the memory holders with their
// delete acknowledgements, and the shutdown's wait for holders.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "testing/log_capture.h"
#include "testing/poll.h"
#include "testing/temp_dir.h"
#include "varnok_davad/tests/fake_library.h"
#include "varnok_davad_closed_sdk_consumer/host_callbacks.h"
#include "varnok_framework/notify_state.h"
#include "varnok_kv/client_kv_api/client_kv_api.h"
#include "varnok_kv/framework/framework.h"
#include "varnok_kv/init_dag/variant_owner.h"

namespace varnok_kv::client_kv_api {
namespace {

using namespace std::chrono_literals;
namespace bridge = varnok_davad_closed_sdk;
namespace codec = varnok_davad_contract::codec;
namespace fig = framework_init_generated;
namespace tec = varnok_davad_contract::closed_runtime::transfer_engine_call;
using framework::Framework;
using varnok_davad::p2p::rpc::ResponseOf;
using varnok_davad_contract::p2p::P2pError;
using varnok_framework::Bytes;
using varnok_framework::Runtime;
using varnok_testing::eventually;

// The KV master as the owner's calls meet it: each request is answered by the answer scripted for
// its id (an unscripted one fails the call), and every request is kept.
class FakeMaster final : public varnok_davad_testing::FakeP2p {
 public:
  using Answer = std::function<std::expected<Bytes, P2pError>(std::span<const std::byte>)>;

  template <class R, class F>
  void on(F answer) {
    std::lock_guard lock(mu);
    answers_[R::kMsgId] = [answer = std::move(answer)](std::span<const std::byte> body) -> std::expected<Bytes, P2pError> {
      auto req = codec::decode<R>(body);
      if (!req) return std::unexpected(P2pError::other("undecodable request"));
      const ResponseOf<R> resp = answer(*req);
      return Bytes::from_vector(codec::encode(resp));
    };
  }
  template <class R>
  void fail(P2pError error) {
    std::lock_guard lock(mu);
    answers_[R::kMsgId] = [error](std::span<const std::byte>) -> std::expected<Bytes, P2pError> {
      return std::unexpected(error);
    };
  }
  template <class R>
  std::vector<R> requests() {
    std::lock_guard lock(mu);
    std::vector<R> out;
    for (const auto& body : bodies_[R::kMsgId]) out.push_back(*codec::decode<R>(body.span()));
    return out;
  }
  template <class R>
  std::size_t sent() {
    std::lock_guard lock(mu);
    return bodies_[R::kMsgId].size();
  }
  std::size_t sent_total() {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& [id, bodies] : bodies_) n += bodies.size();
    return n;
  }
  // While held, GetStart requests wait for their answers.
  void hold_get_starts(bool hold) {
    {
      std::lock_guard lock(mu);
      holding_ = hold;
    }
    released_.notify_waiters();
  }

  Task<std::expected<bridge::RawCallResponse, P2pError>> answer_raw_call(bridge::RawCallRequest req) override {
    if (req.node != "master") co_return std::unexpected(P2pError::other("no route to " + req.node));
    bool hold = false;
    {
      std::lock_guard lock(mu);
      bodies_[req.msg_id].push_back(req.body.serialize_part);
      hold = holding_ && req.msg_id == msg::GetStartReq::kMsgId;
    }
    if (hold) {
      auto released = [this] {
        std::lock_guard lock(mu);
        return !holding_;
      };
      co_await varnok_framework::wait_until(released_, released);
    }
    Answer answer;
    {
      std::lock_guard lock(mu);
      if (auto it = answers_.find(req.msg_id); it != answers_.end()) answer = it->second;
    }
    if (!answer) co_return std::unexpected(P2pError::other(fmt::format("no answer for {}", req.msg_id)));
    auto body = answer(req.body.serialize_part.span());
    if (!body) co_return std::unexpected(std::move(body.error()));
    bridge::RawCallResponse out;
    out.from_node = req.node;
    out.head.msg_id = req.msg_id + 1;
    out.head.serialize_part_length = static_cast<std::uint32_t>(body->size());
    out.body = std::move(*body);
    co_return out;
  }

 private:
  std::map<std::uint32_t, Answer> answers_;
  std::map<std::uint32_t, std::vector<Bytes>> bodies_;
  bool holding_ = false;
  varnok_framework::Notification released_;
};

constexpr std::uint64_t kSegment = 1 << 20;
constexpr msg::PutId kPutId{7, 1};
constexpr std::uint64_t kPeerBase = 0x7f00'0000'0000;

Task<KvResult<GetOutcome>> get_of(Framework fw, std::string key) {
  auto api = fw.client_kv_api_view().client_kv_api();
  auto got = co_await api->inner().get(std::move(key));
  co_return got;
}

// The holder a successful get answered, of either kind.
std::shared_ptr<UserMemHolder> holder_of(const KvResult<GetOutcome>& got) {
  if (!got) return nullptr;
  if (const auto* fetched = std::get_if<GetFetched>(&*got)) return fetched->holder;
  if (const auto* hit = std::get_if<GetCacheHit>(&*got)) return hit->holder;
  return nullptr;
}

std::vector<std::byte> pattern(std::size_t len, std::uint8_t seed) {
  std::vector<std::byte> out(len);
  for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<std::byte>((i * 31 + seed) & 0xff);
  return out;
}

class ClientKvApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory_->p2p->runtime = lib_rt_;
    bridge::set_core_object_factory(factory_);
    {
      auto guard = rt_->enter();
      ASSERT_TRUE(varnok_davad_closed_sdk_consumer::ensure_host_callbacks_installed());
    }
    auto& lib = *factory_->cluster;
    lib.self.id = "self";
    lib.self.metadata = {{"client", "true"}};
    varnok_davad_testing::cr::ClusterMember master;
    master.id = "master";
    master.metadata = {{"master", "true"}};
    lib.members = {lib.self, master};

    fw_ = run([](std::string name) -> Task<Framework> { co_return Framework::create(std::move(name)); }("owner"));
    fig::variant_owner::InitArgsOwner args;
    args.cluster_manager.etcd_endpoints = {"127.0.0.1:1"};
    args.cluster_manager.cluster_name = "alpha";
    args.cluster_manager.member_id = "self";
    args.cluster_manager.metadata = lib.self.metadata;
    args.client_seg_pool.share_mem_path = dir_.path().string();
    args.client_seg_pool.dram = kSegment;
    auto started = run(fig::variant_owner::init_framework_owner(*fw_, std::move(args)));
    ASSERT_TRUE(started) << fmt::format("{}", started.error());
    auto guard = run(fw_->init_get_client_seg_pool()->cpu_mem_read_guard());
    ASSERT_TRUE(guard);
    rw_base_ = (*guard)->rw_base();
    ro_base_ = (*guard)->ro_base();

    master_->on<msg::GetDoneReq>([](const msg::GetDoneReq& r) {
      msg::GetDoneResp resp;
      resp.holder_id = 100 + r.get_id;
      resp.target_kind = msg::GetTargetKind::Durable;
      return resp;
    });
    master_->on<msg::GetRevokeReq>([](const msg::GetRevokeReq&) { return msg::GetRevokeResp{}; });
    master_->on<msg::PutDoneReq>([](const msg::PutDoneReq&) { return msg::PutDoneResp{}; });
    master_->on<msg::PutRevokeReq>([](const msg::PutRevokeReq&) { return msg::PutRevokeResp{}; });
    master_->on<msg::BatchDeleteAckReq>([](const msg::BatchDeleteAckReq& r) {
      msg::BatchDeleteAckResp resp;
      resp.count = static_cast<std::uint32_t>(r.items.size());
      return resp;
    });
  }
  void TearDown() override {
    if (fw_) {
      auto stopped = run(fw_->shutdown());
      EXPECT_TRUE(stopped) << fmt::format("{}", stopped.error());
    }
    bridge::set_core_object_factory(nullptr);
  }

  template <class T>
  T run(Task<T> task) {
    auto got = rt_->block_on(varnok_framework::timeout(30s, std::move(task)));
    if (!got.has_value() || !got->has_value()) throw std::runtime_error("timed out or failed");
    return std::move(**got);
  }
  KvResult<GetOutcome> get(std::string key) { return run(get_of(*fw_, std::move(key))); }
  ClientKvApiInner& api() { return fw_->init_get_client_kv_api()->inner(); }

  // GetStart answers: the value at `offset` of this owner's segment is its own replica, or it is
  // on a peer and comes to `offset`.
  msg::GetStartResp own_replica(std::uint64_t get_id, std::uint64_t offset, std::uint64_t len) const {
    msg::GetStartResp resp;
    resp.get_id = get_id;
    resp.source_node_id = "self";
    resp.put_id = kPutId;
    resp.target_addr = resp.src_addr = rw_base_ + offset;
    resp.target_base_addr = resp.src_base_addr = rw_base_;
    resp.len = len;
    return resp;
  }
  msg::GetStartResp from_peer(std::uint64_t get_id, std::uint64_t offset, std::uint64_t len) const {
    msg::GetStartResp resp = own_replica(get_id, offset, len);
    resp.source_node_id = "peer-1";
    resp.src_base_addr = kPeerBase;
    resp.src_addr = kPeerBase + 0x1000;
    return resp;
  }
  void write_segment(std::uint64_t offset, std::span<const std::byte> bytes) {
    std::memcpy(reinterpret_cast<void*>(rw_base_ + offset), bytes.data(), bytes.size());
  }

  std::shared_ptr<Runtime> rt_ = Runtime::create({.name = "kv-api-test", .worker_threads = 1});
  std::shared_ptr<Runtime> lib_rt_ = Runtime::create({.name = "kv-api-lib", .worker_threads = 2});
  std::shared_ptr<FakeMaster> master_ = std::make_shared<FakeMaster>();
  std::shared_ptr<varnok_davad_testing::FakeFactory> factory_ = std::make_shared<varnok_davad_testing::FakeFactory>(master_);
  varnok_testing::TempDir dir_{"varnok-kv-client-api"};
  std::optional<Framework> fw_;
  std::uint64_t rw_base_ = 0;
  std::uint64_t ro_base_ = 0;
};

// ---- get --------------------------------------------------------------------------------------------------

TEST_F(ClientKvApiTest, ConcurrentMissesSendOneGetStartAndLaterGetsHitTheCacheInPlace) {
  const auto value = pattern(100, 3);
  write_segment(4096, value);
  master_->on<msg::GetStartReq>([this, len = value.size()](const msg::GetStartReq&) { return own_replica(1, 4096, len); });
  master_->hold_get_starts(true);
  auto first = rt_->spawn(get_of(*fw_, "k"));
  auto second = rt_->spawn(get_of(*fw_, "k"));
  ASSERT_TRUE(eventually([&] { return master_->sent<msg::GetStartReq>() == 1; }));
  varnok_testing::settle(*rt_);  // the second get now waits for the key's miss lock
  master_->hold_get_starts(false);
  auto a = first.join();
  auto b = second.join();
  ASSERT_TRUE(a && *a);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(std::holds_alternative<GetFetched>(**a) + std::holds_alternative<GetFetched>(**b), 1);
  EXPECT_EQ(master_->sent<msg::GetStartReq>(), 1u);
  EXPECT_EQ(master_->sent<msg::GetDoneReq>(), 1u);
  EXPECT_TRUE(factory_->engine->calls_of<tec::TransferData>().empty()) << "the value is in place already";

  const std::size_t before = master_->sent_total();
  auto third = get("k");
  ASSERT_TRUE(third);
  ASSERT_TRUE(std::holds_alternative<GetCacheHit>(*third));
  EXPECT_EQ(master_->sent_total(), before) << "a cache hit sends nothing";
  for (const auto& holder : {holder_of(*a), holder_of(*b), holder_of(third)}) {
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uint64_t>(holder->value_bytes().data()), ro_base_ + 4096) << "read in place";
    EXPECT_TRUE(std::equal(value.begin(), value.end(), holder->value_bytes().begin(), holder->value_bytes().end()));
    EXPECT_EQ(holder->expose_kind(), memholder::UserMemHolderExposeKind::SegPtr);
  }
  EXPECT_EQ(api().live_user_memholders(), 3u);
}

TEST_F(ClientKvApiTest, AMissingKeyIsNotFoundAndOtherAnswersAreTheirErrors) {
  master_->on<msg::GetStartReq>([](const msg::GetStartReq& r) {
    if (r.key == "missing") return from_error<msg::GetStartResp>(ApiError::KeyNotFound{r.key});
    return from_error<msg::GetStartResp>(ApiError::GetTimeout{0, "requester absent"});
  });
  auto missing = get("missing");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(std::holds_alternative<GetNotFound>(*missing));
  auto refused = get("refused");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), KvError(ApiError::GetTimeout{0, "requester absent"}));
  EXPECT_EQ(master_->sent<msg::GetDoneReq>() + master_->sent<msg::GetRevokeReq>(), 0u) << "no get was started";

  master_->fail<msg::GetStartReq>(P2pError::other("master gone"));
  auto failed = get("missing");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().get_if<P2pError>(), nullptr) << failed.error().display();
  EXPECT_NE(failed.error().display().find("master gone"), std::string::npos) << failed.error().display();
  // The miss lock was let go: the next get of the key runs.
  master_->on<msg::GetStartReq>([](const msg::GetStartReq& r) { return from_error<msg::GetStartResp>(ApiError::KeyNotFound{r.key}); });
  auto again = get("missing");
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<GetNotFound>(*again));
}

TEST_F(ClientKvApiTest, AFailedTransferRevokesTheGetAndAFailedRevokeIsTheError) {
  master_->on<msg::GetStartReq>([this](const msg::GetStartReq&) { return from_peer(9, 8192, 64); });
  factory_->engine->fail_transfer = bridge::transfer_engine_error("link down");
  auto got = get("k");
  ASSERT_FALSE(got);
  const auto* api_error = got.error().get_if<ApiError>();
  ASSERT_NE(api_error, nullptr) << got.error().display();
  const auto* transfer = std::get_if<ApiError::Transfer>(&api_error->value);
  ASSERT_NE(transfer, nullptr) << got.error().display();
  EXPECT_EQ(transfer->from_addr, kPeerBase + 0x1000);
  EXPECT_EQ(transfer->to_addr, rw_base_ + 8192);
  EXPECT_EQ(transfer->len, 64u);
  EXPECT_NE(transfer->error.find("link down"), std::string::npos) << transfer->error;
  const auto moved = factory_->engine->calls_of<tec::TransferData>();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].peer, "peer-1");
  EXPECT_EQ(moved[0].src_addr, kPeerBase + 0x1000);
  EXPECT_EQ(moved[0].target_addr, rw_base_ + 8192);
  EXPECT_EQ(master_->requests<msg::GetRevokeReq>(), (std::vector<msg::GetRevokeReq>{{9, false}}));
  EXPECT_EQ(master_->sent<msg::GetDoneReq>(), 0u);
  EXPECT_FALSE(api().cached_info("k"));

  master_->on<msg::GetRevokeReq>([](const msg::GetRevokeReq&) {
    return from_error<msg::GetRevokeResp>(ApiError::InvalidArgument{"unknown get"});
  });
  auto revoke_failed = get("k");
  ASSERT_FALSE(revoke_failed);
  EXPECT_EQ(revoke_failed.error(), KvError(ApiError::InvalidArgument{"unknown get"}));
}

TEST_F(ClientKvApiTest, ARefusedGetDoneRevokesTheGetAndFailsWithTheRefusal) {
  master_->on<msg::GetStartReq>([this](const msg::GetStartReq&) { return own_replica(4, 0, 16); });
  master_->on<msg::GetDoneReq>([](const msg::GetDoneReq&) {
    return from_error<msg::GetDoneResp>(ApiError::GetTimeout{0, "requester left"});
  });
  auto got = get("k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), KvError(ApiError::GetTimeout{0, "requester left"}));
  EXPECT_EQ(master_->requests<msg::GetRevokeReq>(), (std::vector<msg::GetRevokeReq>{{4, false}}));
  EXPECT_FALSE(api().cached_info("k"));
}

TEST_F(ClientKvApiTest, AnUnpublishedCopyIsHeldAloneAndItsReleaseAcknowledgesItsHolding) {
  master_->on<msg::GetStartReq>([this](const msg::GetStartReq&) { return from_peer(5, 12288, 32); });
  master_->on<msg::GetDoneReq>([](const msg::GetDoneReq&) {
    msg::GetDoneResp resp;
    resp.holder_id = 55;
    return resp;  // a temporary target
  });
  auto got = get("k");
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_TRUE(std::holds_alternative<GetFetched>(*got));
  EXPECT_EQ(std::get<GetFetched>(*got).holder->expose_kind(), memholder::UserMemHolderExposeKind::OwnedCopy);
  EXPECT_FALSE(api().cached_info("k"));
  got = GetOutcome(GetNotFound{});  // the only holder goes
  ASSERT_TRUE(eventually([&] {
    for (const auto& batch : master_->requests<msg::BatchDeleteAckReq>()) {
      for (const auto& item : batch.items) {
        if (item == msg::DeleteAckItem{"k", "self", 55}) return true;
      }
    }
    return false;
  }));
  auto again = get("k");
  ASSERT_TRUE(again && std::holds_alternative<GetFetched>(*again)) << "an unpublished copy is not served again";
  EXPECT_EQ(master_->sent<msg::GetStartReq>(), 2u);
}

TEST_F(ClientKvApiTest, HoldersOfOneValueShareItsHoldingUntilTheLastGoes) {
  master_->on<msg::GetStartReq>([this](const msg::GetStartReq&) { return own_replica(2, 0, 8); });
  master_->on<msg::DeleteReq>([](const msg::DeleteReq&) {
    msg::DeleteResp resp;
    resp.put_id = kPutId;
    return resp;
  });
  auto first = holder_of(get("k"));
  auto second = holder_of(get("k"));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(run([](Framework fw) -> Task<std::expected<void, KvError>> { co_return co_await fw.kv_delete("k"); }(*fw_)));
  EXPECT_FALSE(api().cached_info("k")) << "the deleting owner forgets the deleted version at once";
  first.reset();
  EXPECT_EQ(api().owner_delete_ack_mgr().size(), 0u) << "acknowledged while a holder is alive";
  EXPECT_EQ(master_->sent<msg::BatchDeleteAckReq>(), 0u);
  second.reset();
  ASSERT_TRUE(eventually([&] { return master_->sent<msg::BatchDeleteAckReq>() > 0 && api().owner_delete_ack_mgr().size() == 0; }));
  std::size_t items = 0;
  for (const auto& batch : master_->requests<msg::BatchDeleteAckReq>()) items += batch.items.size();
  EXPECT_EQ(items, 1u);
  EXPECT_EQ(master_->requests<msg::BatchDeleteAckReq>().at(0).items.at(0), (msg::DeleteAckItem{"k", "self", 102}));
}

// ---- the cache's rules ------------------------------------------------------------------------------

TEST_F(ClientKvApiTest, TheCacheKeepsTheNewestVersionAndACopyOverItsBareLocation) {
  varnok_framework::ShutdownPoller stopped;
  stopped.shutdown();  // these copies owe nothing when they go
  const auto ack = std::make_shared<const memholder::OwnerReleaseAck>(
      std::make_shared<memholder::OwnerDeleteAckMemMgr>(), stopped, "self");
  auto copy = [&](std::uint64_t holder) { return std::make_shared<MemoryInfo>("k", 0, nullptr, 0, holder, ack); };
  struct Case {
    GetCachedInfo stored;
    GetCachedInfo offered;
    bool replaced;
  };
  const Case cases[] = {
      {{{5, 0}, nullptr}, {{4, 9}, copy(1)}, false},  // older
      {{{5, 0}, nullptr}, {{5, 1}, nullptr}, true},   // newer counter
      {{{5, 3}, copy(1)}, {{6, 0}, nullptr}, true},   // newer version without a copy
      {{{5, 0}, nullptr}, {{5, 0}, copy(2)}, true},   // the same version, now with a copy
      {{{5, 0}, copy(1)}, {{5, 0}, copy(2)}, false},  // the same version, a copy already
  };
  for (const auto& c : cases) {
    api().upsert_cached_info("k", c.stored);
    api().upsert_cached_info("k", c.offered);
    const auto now = api().cached_info("k");
    ASSERT_TRUE(now);
    const GetCachedInfo& expected = c.replaced ? c.offered : c.stored;
    EXPECT_EQ(now->put_id, expected.put_id);
    EXPECT_EQ(now->holder, expected.holder);
    const msg::DeleteClientKvMetaCacheItem everything{"k", {~0ull, ~0u}};
    api().remove_local_cached_info_for_delete(std::span(&everything, 1));
  }
  // A deletion of an older version leaves a newer entry.
  api().upsert_cached_info("k", {{9, 0}, nullptr});
  const msg::DeleteClientKvMetaCacheItem older{"k", {8, 5}};
  EXPECT_EQ(api().remove_local_cached_info_for_delete(std::span(&older, 1)), 0u);
  EXPECT_TRUE(api().cached_info("k"));
}

// ---- put --------------------------------------------------------------------------------------------------

TEST_F(ClientKvApiTest, APutWritesItsSourceRangeMovesItAndEndsOrRevokes) {
  struct Case {
    std::string name;
    bool remote;
    bool fail_transfer;
  };
  const Case cases[] = {{"local", false, false}, {"remote", true, false}, {"revoked", true, true}};
  std::uint64_t offset = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offset += 4096;
    const auto value = pattern(200, static_cast<std::uint8_t>(offset >> 12));
    master_->on<msg::PutStartReq>([&](const msg::PutStartReq& r) {
      EXPECT_EQ(r.len, value.size());
      EXPECT_TRUE(r.reject_if_exists);
      msg::PutStartResp resp;
      resp.put_id = {offset, 1};
      resp.src_addr = rw_base_ + offset;
      resp.src_base_addr = rw_base_;
      resp.target_node_id = c.remote ? "peer-1" : "self";
      resp.target_base_addr = c.remote ? kPeerBase : rw_base_;
      resp.target_addr = c.remote ? kPeerBase + 0x2000 : resp.src_addr;
      resp.size = r.len;
      return resp;
    });
    if (c.fail_transfer) factory_->engine->fail_transfer = bridge::transfer_engine_error("peer refused the write");
    const std::size_t transfers = factory_->engine->calls_of<tec::TransferData>().size();
    const std::size_t dones = master_->sent<msg::PutDoneReq>();
    PutOptionalArgs args;
    args.lease_id = 42;
    args.reject_if_exists = true;
    auto put = run([](Framework fw, std::string key, std::span<const std::byte> bytes, PutOptionalArgs a)
                       -> Task<std::expected<void, KvError>> { co_return co_await fw.kv_put(key, bytes, a); }(
                           *fw_, c.name, value, args));
    EXPECT_TRUE(std::equal(value.begin(), value.end(), reinterpret_cast<const std::byte*>(rw_base_ + offset)))
        << "the value is in its source range";
    const auto moved = factory_->engine->calls_of<tec::TransferData>();
    if (!c.remote) {
      ASSERT_TRUE(put) << put.error().display();
      EXPECT_EQ(moved.size(), transfers) << "a local placement moves nothing";
    } else {
      ASSERT_EQ(moved.size(), transfers + 1);
      EXPECT_EQ(moved.back().peer, "peer-1");
      EXPECT_EQ(moved.back().src_addr, rw_base_ + offset);
      EXPECT_EQ(moved.back().target_addr, kPeerBase + 0x2000);
      EXPECT_EQ(moved.back().len, value.size());
    }
    if (c.fail_transfer) {
      ASSERT_FALSE(put);
      EXPECT_NE(put.error().display().find("peer refused the write"), std::string::npos) << put.error().display();
      EXPECT_EQ(master_->requests<msg::PutRevokeReq>(), (std::vector<msg::PutRevokeReq>{{c.name, {offset, 1}}}));
      EXPECT_EQ(master_->sent<msg::PutDoneReq>(), dones);
      EXPECT_FALSE(api().cached_info(c.name));
    } else {
      ASSERT_TRUE(put) << put.error().display();
      EXPECT_EQ(master_->requests<msg::PutDoneReq>().back(), (msg::PutDoneReq{c.name, {offset, 1}, 42}));
      const auto cached = api().cached_info(c.name);
      ASSERT_TRUE(cached);
      EXPECT_EQ(cached->put_id, (msg::PutId{offset, 1}));
      EXPECT_EQ(cached->holder, nullptr) << "a put knows the version, not a copy to serve";
    }
  }
  factory_->engine->fail_transfer.reset();

  master_->on<msg::PutStartReq>([](const msg::PutStartReq& r) {
    return from_error<msg::PutStartResp>(ApiError::KeyAlreadyExists{r.key});
  });
  const std::size_t before = master_->sent_total();
  const std::byte one{1};
  auto refused = run([](Framework fw, std::span<const std::byte> bytes) -> Task<std::expected<void, KvError>> {
    co_return co_await fw.kv_put("taken", bytes, {});
  }(*fw_, std::span(&one, 1)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), KvError(ApiError::KeyAlreadyExists{"taken"}));
  EXPECT_EQ(master_->sent_total(), before + 1) << "nothing follows a refused start";
}

TEST_F(ClientKvApiTest, APutOfFieldPointersLaysTheValueOutInTheSegment) {
  master_->on<msg::PutStartReq>([this](const msg::PutStartReq& r) {
    msg::PutStartResp resp;
    resp.put_id = kPutId;
    resp.src_addr = resp.target_addr = rw_base_ + 65536;
    resp.src_base_addr = resp.target_base_addr = rw_base_;
    resp.target_node_id = "self";
    resp.size = r.len;
    return resp;
  });
  const std::string name = "n";
  const std::int64_t number = 12345;
  const std::vector<framework::FlatDictFieldPtr> fields = {
      {reinterpret_cast<const std::byte*>(name.data()), static_cast<std::uint64_t>(number),
       static_cast<std::uint32_t>(name.size()), 8, 1},
  };
  auto put = run([](Framework fw, std::span<const framework::FlatDictFieldPtr> f) -> Task<std::expected<void, KvError>> {
    co_return co_await fw.kv_put_ptrs("dict", f, {});
  }(*fw_, fields));
  ASSERT_TRUE(put) << put.error().display();
  const auto len = master_->requests<msg::PutStartReq>().at(0).len;
  ASSERT_EQ(len, *memholder::kvclient_encode::calc_flat_dict_encoded_len(fields));
  auto decoded = user_api::codec_flat_dict::decode_flat_dict_bytes(
      std::span(reinterpret_cast<const std::byte*>(rw_base_ + 65536), static_cast<std::size_t>(len)));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::get<std::int64_t>(decoded->at("n")), number);
}

// ---- shutdown ---------------------------------------------------------------------------------------------

TEST_F(ClientKvApiTest, ShutdownWaitsForLiveHoldersThenAcknowledgesTheCachedCopies) {
  master_->on<msg::GetStartReq>([this](const msg::GetStartReq&) { return own_replica(3, 0, 8); });
  auto holder = holder_of(get("k"));
  ASSERT_TRUE(holder);
  auto& logs = varnok_testing::LogCapture::instance();
  logs.start("varnok_kv::client_kv_api");
  auto stopping = rt_->spawn(fw_->shutdown());
  const auto waiting_line = [&] {
    for (const auto& line : logs.lines()) {
      if (line.message.starts_with("ClientKvApi not ready to drop; retry in 3s")) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(waiting_line));
  auto refused = get("k");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), KvError(ApiError::SystemShutdown{"ClientKvApi is shutting down; rejecting get"}));
  EXPECT_EQ(master_->sent<msg::BatchDeleteAckReq>(), 0u) << "the cached copy is held while its holder lives";
  holder.reset();
  auto stopped = stopping.join();
  ASSERT_TRUE(stopped && *stopped) << (stopped ? fmt::format("{}", stopped->error()) : stopped.error().to_string());
  logs.stop();
  const auto acks = master_->requests<msg::BatchDeleteAckReq>();
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().items, (std::vector<msg::DeleteAckItem>{{"k", "self", 103}}));
  EXPECT_EQ(api().cache_len(), 0u);
  fw_.reset();
}

}  // namespace
}  // namespace varnok_kv::client_kv_api
