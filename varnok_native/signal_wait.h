// Waiting for a process signal (SIGINT for the KV master entry) on an async runtime. While a
// listener exists, the signal's process handler wakes every listener of that signal and then runs
// the handler that was installed before it (for SIGINT in a Python process, the interpreter's own,
// so its KeyboardInterrupt flag is set as well); that handler is put back when the last listener
// of the signal goes.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "varnok_framework/task.h"

namespace varnok_native {

// A library that the communication library's fabric dependency pulls in (libinfinipath, of the
// PSM provider) installs handlers for SIGINT, SIGTERM and the fatal signals when it is loaded, and
// they end the process with exit(1): Ctrl+C would no longer raise KeyboardInterrupt and crashes
// would pass silently. Puts the interpreter's handler back (its Python-level handler, or the
// default action) wherever such a handler is found, and re-enables faulthandler when it was on.
// Called by module initialisation, with the interpreter lock held; a failure is left pending.
bool restore_signal_handlers_taken_at_load();

class SignalListener {
 public:
  // Installs the handler; the error text is the operating system's.
  static std::expected<SignalListener, std::string> listen(int signal);

  SignalListener(SignalListener&&) noexcept;
  SignalListener& operator=(SignalListener&&) noexcept;
  ~SignalListener();

  // Completes at the next delivery of the signal after listen(). Runs on a runtime.
  varnok_framework::Task<void> recv();

 private:
  struct Registration;
  explicit SignalListener(std::unique_ptr<Registration> registration);
  std::unique_ptr<Registration> registration_;
};

}  // namespace varnok_native
