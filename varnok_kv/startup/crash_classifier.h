// The crash classifier of a KV process: on SIGSEGV or SIGBUS it writes one line naming the kind of
// fault to standard error, hands the signal to the handler that was installed before it (if any),
// and aborts. It runs on an alternate signal stack, so that a stack overflow is reported too.
//
//   SEGV_MAPERR  "[varnok_kv] SIGSEGV (SEGV_MAPERR): address not mapped"
//   SEGV_ACCERR  "[varnok_kv] SIGSEGV (SEGV_ACCERR): invalid permissions for mapped address (likely
//                write to read-only mapping)"
//   BUS_ADRERR   "[varnok_kv] SIGBUS (BUS_ADRERR): nonexistent physical address (likely access past
//                the end of a mapped file)"
//   otherwise    "[varnok_kv] SIGSEGV" or "[varnok_kv] SIGBUS"
#pragma once

#include <csignal>

namespace varnok_kv::startup {

// Installs the classifier for both signals, keeping the handlers found there to chain to; a second
// call keeps the first call's chain. Gives the calling thread an alternate signal stack when it has
// none. Returns 0, or -1 when a signal action could not be installed.
int install_sigsegv_classifier();

// The handler itself (async-signal-safe: one write, the chained handler, abort). Never returns.
[[noreturn]] void sigsegv_classifier(int signal, siginfo_t* info, void* context);

}  // namespace varnok_kv::startup
