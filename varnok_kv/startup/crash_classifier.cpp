#include "varnok_kv/startup/crash_classifier.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace varnok_kv::startup {

namespace {

constexpr std::size_t kAltStackBytes = 64 * 1024;

// The actions found before ours, written before our handler is installed and read only by it.
struct sigaction g_previous_segv {};
struct sigaction g_previous_bus {};
std::mutex g_install_mu;

void write_line(std::string_view text) {
  // One write; nothing to do about a short one in a dying process.
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
}

std::string_view message_of(int signal, const siginfo_t* info) {
  const int code = info != nullptr ? info->si_code : 0;
  if (signal == SIGBUS) {
    if (code == BUS_ADRERR) {
      return "[varnok_kv] SIGBUS (BUS_ADRERR): nonexistent physical address (likely access past the end of a "
             "mapped file)\n";
    }
    return "[varnok_kv] SIGBUS\n";
  }
  if (code == SEGV_MAPERR) return "[varnok_kv] SIGSEGV (SEGV_MAPERR): address not mapped\n";
  if (code == SEGV_ACCERR) {
    return "[varnok_kv] SIGSEGV (SEGV_ACCERR): invalid permissions for mapped address (likely write to "
           "read-only mapping)\n";
  }
  return "[varnok_kv] SIGSEGV\n";
}

bool is_ours(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &sigsegv_classifier;
}

// Gives the calling thread an alternate signal stack unless it has one. The stack stays mapped for
// the life of the process: the kernel may switch to it until the thread ends.
void ensure_alt_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  void* memory = ::mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAltStackBytes;
  if (::sigaltstack(&stack, nullptr) != 0) ::munmap(memory, kAltStackBytes);
}

int install_for(int signal, struct sigaction& previous) {
  struct sigaction current {};
  if (::sigaction(signal, nullptr, &current) != 0) return -1;
  if (is_ours(current)) return 0;
  struct sigaction action {};
  action.sa_sigaction = &sigsegv_classifier;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  previous = current;
  return ::sigaction(signal, &action, nullptr);
}

}  // namespace

int install_sigsegv_classifier() {
  ensure_alt_stack();
  std::lock_guard lock(g_install_mu);
  const int segv = install_for(SIGSEGV, g_previous_segv);
  const int bus = install_for(SIGBUS, g_previous_bus);
  return segv == 0 && bus == 0 ? 0 : -1;
}

void sigsegv_classifier(int signal, siginfo_t* info, void* context) {
  write_line(message_of(signal, info));
  const struct sigaction& previous = signal == SIGBUS ? g_previous_bus : g_previous_segv;
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (previous.sa_sigaction != nullptr && !is_ours(previous)) previous.sa_sigaction(signal, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
    previous.sa_handler(signal);
  }
  std::abort();
}

}  // namespace varnok_kv::startup
