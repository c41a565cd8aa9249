// Installs the library's object factory when libvarnok_davad_core is loaded, before any runtime
// request can arrive. Only the shared library carries this unit; the static parts stay factory-free.
#include <memory>

#include "varnok_davad_closed_sdk/core_cluster_manager.h"
#include "varnok_davad_closed_sdk/dispatch.h"

namespace {
[[maybe_unused]] const bool kFactoryInstalled = [] {
  varnok_davad_closed_sdk::set_core_object_factory(
      std::make_shared<varnok_davad_closed_sdk::CoreMembershipObjectFactory>());
  return true;
}();
}  // namespace
