#include "varnok_davad/closed_p2p_calls.h"

#include <cstring>

#include "varnok_davad_closed_sdk_consumer/dispatch_registration.h"
#include "varnok_davad_closed_sdk_consumer/raw_call_output.h"
#include "varnok_davad_closed_sdk_consumer/runtime_invoke.h"
#include "varnok_framework/channel.h"

namespace varnok_davad_closed_sdk_consumer {

namespace {

using Error = ClosedSdkConsumerError;

// Status 1 carries a ClosedRuntimeError; any status other than 0 and 1 is a submission failure.
Error failure_of(std::int32_t status, const Bytes& payload) {
  if (status != 1) return Error{Error::SubmitFailed{status}};
  auto decoded = varnok_davad_contract::codec::decode<cr::ClosedRuntimeError>(payload.span());
  if (!decoded) return Error{Error::PayloadDecode{std::string(varnok_davad_contract::codec::kDecodeErrorText)}};
  return Error{Error::RuntimeCallFailed{std::move(*decoded)}};
}

// The submit-and-await step over any completion state holding a one-shot sender of Msg.
template <class State, class Msg>
Task<ConsumerResult<Msg>> submit_and_await(const std::function<std::int32_t(void*, RuntimeCompletionFn)>& submit,
                                           const std::function<void()>& post_submit, RuntimeCompletionFn callback) {
  auto channel = varnok_framework::oneshot<Msg>();
  auto rx = std::move(channel.second);
  auto state = std::make_unique<State>(State{std::move(channel.first)});
  const std::int32_t submitted = submit(state.get(), callback);
  if (submitted != 0) co_return std::unexpected(Error{Error::SubmitFailed{submitted}});
  state.release();  // the completion frees it
  if (post_submit) post_submit();
  auto received = co_await rx.recv();
  if (!received) co_return std::unexpected(Error{Error::CompletionChannelDropped{}});
  co_return std::move(*received);
}

// A raw call's completion. While armed, a status-0 payload names an output owner that only
// decoding hands on; a completion nobody takes gives that owner back when it is destroyed.
class RawCallCompletion {
 public:
  RawCallCompletion(std::int32_t status, Bytes payload)
      : status_(status), payload_(std::move(payload)), armed_(status == 0) {}
  RawCallCompletion(RawCallCompletion&& other) noexcept
      : status_(other.status_), payload_(std::move(other.payload_)), armed_(std::exchange(other.armed_, false)) {}
  RawCallCompletion& operator=(RawCallCompletion&& other) noexcept {
    if (this != &other) {
      release_owner();
      status_ = other.status_;
      payload_ = std::move(other.payload_);
      armed_ = std::exchange(other.armed_, false);
    }
    return *this;
  }
  ~RawCallCompletion() { release_owner(); }

  std::int32_t status() const { return status_; }
  // The payload for decoding; the decoder owns the output owner from here on.
  const Bytes& take_payload() {
    armed_ = false;
    return payload_;
  }

 private:
  void release_owner() noexcept {
    if (!std::exchange(armed_, false) || payload_.size() != varnok_davad_closed_sdk::kCallRawObservedOutputViewSize) return;
    ClosedCallRawObservedOutputOwner* owner = nullptr;
    std::memcpy(&owner, payload_.data() + offsetof(CallRawObservedOutputView, owner_handle), sizeof(owner));
    if (owner != nullptr) varnok_davad_closed_call_raw_observed_output_owner_release(owner);
  }

  std::int32_t status_;
  Bytes payload_;
  bool armed_;
};

struct RawCallCompletionState {
  varnok_framework::OneshotSender<RawCallCompletion> sender;
};

extern "C" void raw_call_completion_callback(void* user, RuntimeCompletionResult result) {
  std::unique_ptr<RawCallCompletionState> state(static_cast<RawCallCompletionState*>(user));
  state->sender.send(RawCallCompletion(result.status, adopt_library_buffer(result)));
}

// Lends `body` to the library for one submission: the submitter's reference goes after a
// successful submit, or when the step ends without one.
class LentBody {
 public:
  explicit LentBody(HostBodyOwner* handle) : handle_(handle) {}
  LentBody(const LentBody&) = delete;
  LentBody& operator=(const LentBody&) = delete;
  ~LentBody() { release(); }
  HostBodyOwner* handle() const { return handle_; }
  void release() noexcept {
    if (auto* h = std::exchange(handle_, nullptr)) release_wire_body_owner_ref(h);
  }

 private:
  HostBodyOwner* handle_;
};

ConsumerResult<HostBodyOwner*> lend_body(WireMessageBody body) {
  auto owner = WireBodyPartsOwner::create(std::move(body.serialize_part), std::move(body.raw_bytes));
  if (!owner) return std::unexpected(std::move(owner.error()));
  return std::move(*owner).into_handle();
}

template <class Handler>
Task<ConsumerResult<void>> register_user_rpc(cr::ClosedRuntimeHandle handle, std::string path,
                                             std::shared_ptr<Handler> handler, bool is_async) {
  auto entry = register_host_user_rpc_callback(HostUserRpcCallback{std::move(handler)});
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  cr::ClosedRuntimeP2pCall call = cr::p2p_call::RegisterUserRpcBytesHandler{
      .path = std::move(path), .host_handler = *entry, .is_async = is_async};
  auto registered = p2p_register_host_callback(handle, *entry, std::move(call));
  co_return co_await std::move(registered);
}

}  // namespace

Task<ConsumerResult<cr::ClosedRuntimeHandle>> construct_p2p_module_handle(cr::ClosedRuntimeHandle cluster_manager,
                                                                          cr::P2pModuleNewArg arg) {
  const cr::ClosedRuntimeRequest request = cr::request::ConstructP2pModule{cluster_manager, std::move(arg)};
  auto answer = co_await runtime_invoke(request);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const auto* constructed = std::get_if<cr::response::Constructed>(&*answer);
  if (constructed == nullptr) co_return std::unexpected(unexpected_response(*answer));
  co_return constructed->handle;
}

Task<ConsumerResult<void>> p2p_register_rpc_response_msg_id(cr::ClosedRuntimeHandle handle, std::uint32_t msg_id) {
  auto answer = co_await p2p_module_call(handle, cr::p2p_call::RegisterRpcResponseMsgId{msg_id});
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!std::holds_alternative<cr::p2p_response::Unit>(*answer)) co_return std::unexpected(unexpected_response(*answer));
  co_return ConsumerResult<void>{};
}

Task<ConsumerResult<void>> p2p_register_user_rpc_bytes_handler(cr::ClosedRuntimeHandle handle, std::string path,
                                                               std::shared_ptr<UserRpcBytesHandler> handler) {
  return register_user_rpc(handle, std::move(path), std::move(handler), false);
}

Task<ConsumerResult<void>> p2p_register_user_rpc_bytes_handler_async(
    cr::ClosedRuntimeHandle handle, std::string path, std::shared_ptr<UserRpcBytesAsyncHandler> handler) {
  return register_user_rpc(handle, std::move(path), std::move(handler), true);
}

Task<ConsumerResult<std::pair<std::int32_t, Bytes>>> invoke_completion_async_with_post_submit(
    std::function<std::int32_t(void*, RuntimeCompletionFn)> submit, std::function<void()> post_submit) {
  co_return co_await submit_and_await<RuntimeCompletionState, std::pair<std::int32_t, Bytes>>(
      submit, post_submit, &runtime_completion_callback);
}

Task<ConsumerResult<cr::CallRawObservedOutput>> p2p_call_raw_observed(
    cr::ClosedRuntimeHandle handle, std::span<const std::uint8_t> target_node, std::uint32_t msg_id,
    WireMessageBody body, std::optional<std::uint64_t> timeout_ms, cr::RpcTransportPolicy transport_policy) {
  auto lent = lend_body(std::move(body));
  if (!lent) co_return std::unexpected(std::move(lent.error()));
  LentBody owner(*lent);

  P2pCallRawObservedRequest request{};
  request.handle_kind = static_cast<std::uint32_t>(handle.kind);
  request.handle_raw = handle.raw;
  request.node_ptr = target_node.data();
  request.node_len = target_node.size();
  request.msg_id = msg_id;
  request.timeout_ms = timeout_ms.value_or(0);
  request.has_timeout = timeout_ms ? 1 : 0;
  request.transport_policy = static_cast<std::uint32_t>(transport_policy);
  request.body = WireBodyPartsOwner::view(owner.handle());

  const std::function<std::int32_t(void*, RuntimeCompletionFn)> submit = [&request](void* user, RuntimeCompletionFn fn) {
    return varnok_davad_closed_p2p_call_raw_observed_async(&request, sizeof(request), user, fn);
  };
  const std::function<void()> post_submit = [&owner] { owner.release(); };
  auto completion = co_await submit_and_await<RawCallCompletionState, RawCallCompletion>(
      submit, post_submit, &raw_call_completion_callback);
  owner.release();
  if (!completion) co_return std::unexpected(std::move(completion.error()));
  if (completion->status() != 0) co_return std::unexpected(failure_of(completion->status(), completion->take_payload()));
  co_return decode_call_raw_observed_output_view(completion->take_payload());
}

Task<ConsumerResult<void>> p2p_send_response_raw(cr::ClosedRuntimeHandle handle,
                                                 std::span<const std::uint8_t> logical_target,
                                                 std::span<const std::uint8_t> reply_next_hop, WireMessageBody body,
                                                 std::uint64_t task_id, WireTransportLocalObserve local_observe,
                                                 std::uint32_t msg_id, cr::RpcTransportPolicy transport_policy) {
  auto lent = lend_body(std::move(body));
  if (!lent) co_return std::unexpected(std::move(lent.error()));
  LentBody owner(*lent);

  P2pSendResponseRawRequest request{};
  request.handle_kind = static_cast<std::uint32_t>(handle.kind);
  request.handle_raw = handle.raw;
  request.logical_target_ptr = logical_target.data();
  request.logical_target_len = logical_target.size();
  request.reply_next_hop_ptr = reply_next_hop.data();
  request.reply_next_hop_len = reply_next_hop.size();
  request.task_id = task_id;
  request.msg_id = msg_id;
  request.transport_policy = static_cast<std::uint32_t>(transport_policy);
  request.request_local_observe[0] = local_observe.frame_recv_done_ts_us;
  request.request_local_observe[1] = local_observe.dispatch_enqueued_ts_us;
  request.request_local_observe[2] = local_observe.dispatch_started_ts_us;
  request.request_local_observe[3] = local_observe.complete_pending_call_ts_us;
  request.body = WireBodyPartsOwner::view(owner.handle());

  const std::function<std::int32_t(void*, RuntimeCompletionFn)> submit = [&request](void* user, RuntimeCompletionFn fn) {
    return varnok_davad_closed_p2p_send_response_raw_async(&request, sizeof(request), user, fn);
  };
  const std::function<void()> post_submit = [&owner] { owner.release(); };
  auto completion = co_await invoke_completion_async_with_post_submit(submit, post_submit);
  owner.release();
  if (!completion) co_return std::unexpected(std::move(completion.error()));
  if (completion->first != 0) co_return std::unexpected(failure_of(completion->first, completion->second));
  co_return ConsumerResult<void>{};
}

}  // namespace varnok_davad_closed_sdk_consumer
