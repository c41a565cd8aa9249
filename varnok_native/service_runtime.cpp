#include "varnok_native/service_runtime.h"

#include <exception>
#include <thread>

#include "varnok_native/py/ref.h"
#include "varnok_util/log/log.h"

namespace varnok_native {

std::expected<std::shared_ptr<varnok_framework::Runtime>, std::string> build_service_runtime(std::string name) {
  try {
    return varnok_framework::Runtime::create({.name = std::move(name)});
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void shutdown_in_background(std::shared_ptr<varnok_framework::Runtime> runtime) {
  if (!runtime) return;
  try {
    std::thread([runtime]() mutable {
      runtime->shutdown();
      runtime.reset();
    }).detach();
  } catch (const std::exception& e) {
    VARNOK_ERROR("varnok_native", "cannot stop a runtime in the background ({}); it is kept until the process exits",
                 e.what());
    new std::shared_ptr<varnok_framework::Runtime>(std::move(runtime));  // deliberately never freed
  }
}

void discard_runtime(std::shared_ptr<varnok_framework::Runtime> runtime) {
  if (!runtime) return;
  if (varnok_framework::Runtime::current() != nullptr) {
    shutdown_in_background(std::move(runtime));
    return;
  }
  py::AllowThreads allow;
  runtime->shutdown();
  runtime.reset();
}

}  // namespace varnok_native
