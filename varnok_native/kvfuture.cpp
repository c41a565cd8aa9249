#include "varnok_native/kvfuture.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "varnok_native/error.h"
#include "varnok_native/py/native_class.h"
#include "varnok_util/log/log.h"

namespace varnok_native {

namespace {

constexpr std::string_view kTarget = "varnok_native::kvfuture";
constexpr auto kWaitWakeup = std::chrono::seconds(2);

// The channel between the task and the future: capacity one, one sender, one receiver.
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ApiResult> message;
  bool sender_gone = false;
  bool receiver_gone = false;
};

class SenderEnd {
 public:
  explicit SenderEnd(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  SenderEnd(SenderEnd&& other) noexcept = default;
  SenderEnd(const SenderEnd&) = delete;
  SenderEnd& operator=(const SenderEnd&) = delete;
  ~SenderEnd() { close(); }

  // False when the receiver was gone; the result is then released (deferred, no lock needed).
  bool send(ApiResult result) {
    bool placed = false;
    {
      std::lock_guard lock(channel_->mu);
      if (!channel_->receiver_gone) {
        channel_->message.emplace(std::move(result));
        placed = true;
      }
    }
    close();
    return placed;
  }

 private:
  void close() {
    if (!channel_) return;
    {
      std::lock_guard lock(channel_->mu);
      channel_->sender_gone = true;
    }
    channel_->cv.notify_all();
    channel_.reset();
  }
  std::shared_ptr<Channel> channel_;
};

class ReceiverEnd {
 public:
  explicit ReceiverEnd(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  ReceiverEnd(ReceiverEnd&&) noexcept = default;
  // The end given up here is closed by `other`'s destructor.
  ReceiverEnd& operator=(ReceiverEnd&& other) noexcept {
    std::swap(channel_, other.channel_);
    return *this;
  }
  ~ReceiverEnd() {
    if (!channel_) return;
    std::optional<ApiResult> leftover;
    {
      std::lock_guard lock(channel_->mu);
      channel_->receiver_gone = true;
      leftover = std::move(channel_->message);
    }
  }

  enum class Status { Message, Empty, SenderGone };
  // Takes the message if there is one, waiting up to `limit` (zero: no wait).
  Status receive(std::chrono::nanoseconds limit, std::optional<ApiResult>& out) {
    std::unique_lock lock(channel_->mu);
    if (limit.count() > 0) {
      channel_->cv.wait_for(lock, limit, [&] { return channel_->message || channel_->sender_gone; });
    }
    if (channel_->message) {
      out = std::move(channel_->message);
      channel_->message.reset();
      return Status::Message;
    }
    return channel_->sender_gone ? Status::SenderGone : Status::Empty;
  }

 private:
  std::shared_ptr<Channel> channel_;
};

struct Waiting {
  ReceiverEnd receiver;
};
struct Ready {
  ApiResult result;
};
struct Consumed {};
using Inner = std::variant<Waiting, Ready, Consumed>;

struct FutureState {
  explicit FutureState(ReceiverEnd receiver) : inner(Waiting{std::move(receiver)}) {}
  std::mutex mu;
  Inner inner;
};

// The native value of a KvFuture object.
struct KvFutureValue {
  std::shared_ptr<FutureState> state;
};

using varnok_util::log::Level;

varnok_framework::Task<void> deliver(varnok_framework::Task<ApiResult> body, SenderEnd sender) {
  varnok_util::log::log_event(Level::Debug, kTarget, {}, "KvFuture::new spawned task waiting on future");
  ApiResult result = co_await std::move(body);
  varnok_util::log::log_event(Level::Debug, kTarget, {}, "KvFuture::new future resolved");
  if (result.ok) {
    varnok_util::log::log_event(Level::Debug, kTarget, {}, "KvFuture::new converting success value into PyObject");
  }
  varnok_util::log::log_event(Level::Debug, kTarget, {}, "KvFuture::new sending result into channel");
  const bool placed = sender.send(std::move(result));
  varnok_util::log::log_event(Level::Debug, kTarget, {}, " KvFuture::new send finished: ok={}", placed);
}

py::Ref deliver_to_python(ApiResult result) {
  return result.ok ? new_result_success(std::move(result.object)) : new_result_error(std::move(result.object));
}

py::Ref cancelled_error() { return new_api_error_base("GeneralError", "Future was cancelled"); }

PyObject* future_wait(PyObject* self, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    auto& value = py::native_object<KvFutureValue>(self)->value();
    Inner taken = Consumed{};
    {
      std::lock_guard lock(value.state->mu);
      std::swap(taken, value.state->inner);
    }
    if (auto* ready = std::get_if<Ready>(&taken)) return deliver_to_python(std::move(ready->result)).release();
    if (std::holds_alternative<Consumed>(taken)) {
      return api_error_result("GeneralError", "Future already consumed").release();
    }
    ReceiverEnd receiver = std::move(std::get<Waiting>(taken).receiver);
    while (true) {
      std::optional<ApiResult> message;
      ReceiverEnd::Status status;
      {
        py::AllowThreads allow;
        status = receiver.receive(kWaitWakeup, message);
      }
      switch (status) {
        case ReceiverEnd::Status::Message:
          return deliver_to_python(std::move(*message)).release();
        case ReceiverEnd::Status::SenderGone:
          return new_result_error(cancelled_error()).release();
        case ReceiverEnd::Status::Empty:
          if (PyErr_CheckSignals() != 0) return nullptr;
          break;
      }
    }
  });
}

PyObject* future_is_waiting(PyObject* self, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    auto& value = py::native_object<KvFutureValue>(self)->value();
    std::lock_guard lock(value.state->mu);
    auto* waiting = std::get_if<Waiting>(&value.state->inner);
    if (waiting == nullptr) Py_RETURN_FALSE;
    std::optional<ApiResult> message;
    switch (waiting->receiver.receive(std::chrono::nanoseconds::zero(), message)) {
      case ReceiverEnd::Status::Message:
        value.state->inner = Ready{std::move(*message)};
        Py_RETURN_FALSE;
      case ReceiverEnd::Status::SenderGone:
        value.state->inner = Ready{ApiResult{false, cancelled_error()}};
        Py_RETURN_FALSE;
      case ReceiverEnd::Status::Empty:
        break;
    }
    Py_RETURN_TRUE;
  });
}

PyMethodDef kMethods[] = {
    {"wait", &future_wait, METH_NOARGS,
     "wait($self)\n--\n\nWait for the result (blocking)\nno gil block call, so it has better performance"},
    {"is_waiting", &future_is_waiting, METH_NOARGS, "is_waiting($self)\n--\n\nCheck if the future is still waiting"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* kv_future_type() {
  static PyTypeObject* type = nullptr;  // kept for the life of the process
  if (type == nullptr) {
    type = py::make_native_type<KvFutureValue>("varnok_native.KvFuture", "Future-like object for async KV operations",
                                               kMethods);
  }
  return type;
}

std::expected<py::Ref, py::PyError> new_kv_future(varnok_framework::Runtime& runtime,
                                                  varnok_framework::Task<ApiResult> body) {
  auto channel = std::make_shared<Channel>();
  auto state = std::make_shared<FutureState>(ReceiverEnd(channel));
  runtime.spawn(deliver(std::move(body), SenderEnd(channel)));
  PyTypeObject* type = kv_future_type();
  py::Ref object = type ? py::new_native(type, KvFutureValue{std::move(state)}) : py::Ref();
  if (!object) return std::unexpected(py::PyError::fetch());
  return object;
}

}  // namespace varnok_native
