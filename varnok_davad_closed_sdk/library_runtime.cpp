#include "varnok_davad_closed_sdk/library_runtime.h"

#include <algorithm>
#include <thread>

namespace varnok_davad_closed_sdk {

std::shared_ptr<varnok_framework::Runtime> library_runtime() {
  // Built once; concurrent first callers wait. Never shut down: completions may still be running
  // on its threads when the process exits, so it is deliberately leaked.
  static auto* runtime = [] {
    const unsigned cpus = std::thread::hardware_concurrency();
    const size_t workers = cpus == 0 ? 4 : std::max<size_t>(2, cpus);
    return new std::shared_ptr<varnok_framework::Runtime>(varnok_framework::Runtime::create(
        {.name = kLibraryRuntimeName, .worker_threads = workers, .max_blocking_threads = 512}));
  }();
  return *runtime;
}

}  // namespace varnok_davad_closed_sdk
