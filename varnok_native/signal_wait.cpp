#include "varnok_native/signal_wait.h"

#include <dlfcn.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "varnok_native/py/ref.h"

namespace varnok_native {

namespace {

constexpr int kMaxSignal = 65;
constexpr std::size_t kMaxListeners = 16;

// Per signal: the listeners' eventfds (read by the handler) and the handler found at install.
struct SignalState {
  SignalState() {
    for (auto& fd : fds) fd.store(-1);
  }
  std::array<std::atomic<int>, kMaxListeners> fds;
  struct sigaction previous {};
  std::size_t listeners = 0;  // under g_mu
};

std::mutex g_mu;
std::array<SignalState, kMaxSignal> g_states;

void on_signal(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  SignalState& state = g_states[static_cast<std::size_t>(signal)];
  for (auto& slot : state.fds) {
    const int fd = slot.load(std::memory_order_acquire);
    if (fd < 0) continue;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  }
  const struct sigaction& previous = state.previous;
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(signal, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
    previous.sa_handler(signal);
  }
  errno = saved_errno;
}

// Whether the signal's handler lives in the library that takes signals at load.
bool taken_at_load(int signal) {
  struct sigaction current {};
  if (::sigaction(signal, nullptr, &current) != 0) return false;
  const void* handler = (current.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<const void*>(current.sa_sigaction)
                                                              : reinterpret_cast<const void*>(current.sa_handler);
  if (handler == reinterpret_cast<const void*>(SIG_DFL) || handler == reinterpret_cast<const void*>(SIG_IGN)) {
    return false;
  }
  Dl_info info{};
  return ::dladdr(handler, &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "libinfinipath") != nullptr;
}

}  // namespace

bool restore_signal_handlers_taken_at_load() {
  py::Ref signal_module;
  bool touched = false;
  for (int signal = 1; signal < kMaxSignal; ++signal) {
    if (!taken_at_load(signal)) continue;
    touched = true;
    if (!signal_module) signal_module = py::Ref::steal(PyImport_ImportModule("signal"));
    if (!signal_module) return false;
    // The interpreter's record of the signal: a callable (its handler), SIG_IGN, SIG_DFL or None.
    py::Ref handler = py::Ref::steal(PyObject_CallMethod(signal_module.get(), "getsignal", "i", signal));
    if (!handler) return false;
    if (PyCallable_Check(handler.get())) {
      py::Ref set = py::Ref::steal(PyObject_CallMethod(signal_module.get(), "signal", "iO", signal, handler.get()));
      if (set) continue;
      PyErr_Clear();  // not the main thread: fall back to the default action
    }
    struct sigaction action {};
    action.sa_handler = PyLong_Check(handler.get()) && PyLong_AsLong(handler.get()) == 1 ? SIG_IGN : SIG_DFL;
    PyErr_Clear();
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
  if (!touched) return true;
  py::Ref faulthandler = py::Ref::steal(PyImport_ImportModule("faulthandler"));
  if (!faulthandler) return false;
  py::Ref enabled = py::Ref::steal(PyObject_CallMethod(faulthandler.get(), "is_enabled", nullptr));
  if (!enabled) return false;
  if (enabled.get() == Py_True) {
    py::Ref off = py::Ref::steal(PyObject_CallMethod(faulthandler.get(), "disable", nullptr));
    py::Ref on = off ? py::Ref::steal(PyObject_CallMethod(faulthandler.get(), "enable", nullptr)) : py::Ref();
    if (!on) return false;
  }
  return true;
}

struct SignalListener::Registration {
  int signal = 0;
  int fd = -1;
  std::size_t slot = 0;
};

SignalListener::SignalListener(std::unique_ptr<Registration> registration) : registration_(std::move(registration)) {}
SignalListener::SignalListener(SignalListener&&) noexcept = default;
SignalListener& SignalListener::operator=(SignalListener&&) noexcept = default;

std::expected<SignalListener, std::string> SignalListener::listen(int signal) {
  if (signal <= 0 || signal >= kMaxSignal) return std::unexpected(std::string(std::strerror(EINVAL)));
  std::lock_guard lock(g_mu);
  SignalState& state = g_states[static_cast<std::size_t>(signal)];
  std::size_t slot = 0;
  while (slot < kMaxListeners && state.fds[slot].load() >= 0) ++slot;
  if (slot == kMaxListeners) return std::unexpected(std::string(std::strerror(EBUSY)));
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  state.fds[slot].store(fd, std::memory_order_release);
  if (state.listeners == 0) {
    struct sigaction action {};
    action.sa_sigaction = &on_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (::sigaction(signal, &action, &state.previous) != 0) {
      const int error = errno;
      state.fds[slot].store(-1);
      ::close(fd);
      return std::unexpected(std::string(std::strerror(error)));
    }
  }
  ++state.listeners;
  return SignalListener(std::make_unique<Registration>(Registration{signal, fd, slot}));
}

SignalListener::~SignalListener() {
  if (!registration_) return;
  std::lock_guard lock(g_mu);
  SignalState& state = g_states[static_cast<std::size_t>(registration_->signal)];
  if (--state.listeners == 0) ::sigaction(registration_->signal, &state.previous, nullptr);
  state.fds[registration_->slot].store(-1, std::memory_order_release);
  ::close(registration_->fd);
}

varnok_framework::Task<void> SignalListener::recv() {
  const int fd = registration_->fd;
  auto executor = co_await boost::asio::this_coro::executor;
  // The descriptor is borrowed: it is released, not closed, when the wait ends.
  boost::asio::posix::stream_descriptor descriptor(executor, fd);
  struct Release {
    boost::asio::posix::stream_descriptor& d;
    ~Release() { d.release(); }
  } release{descriptor};
  while (true) {
    std::uint64_t count = 0;
    if (::read(fd, &count, sizeof count) == sizeof count) co_return;
    co_await descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::use_awaitable);
  }
}

}  // namespace varnok_native
