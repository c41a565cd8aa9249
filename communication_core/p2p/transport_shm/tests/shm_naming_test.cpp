#include "communication_core/p2p/transport_shm/shm_naming.h"

#include <gtest/gtest.h>

namespace {

using namespace communication_core::p2p::shm;

TEST(ShmNaming, ServiceNamesConfigAndErrorText) {
  EXPECT_EQ(service_name_data("c1", "m1").value().as_str(), "varnok_p2p_v5/c1/data/m1");
  EXPECT_EQ(service_name_event("c1", "m1").value().as_str(), "varnok_p2p_v5/c1/event/m1");
  EXPECT_FALSE(service_name_data("c1", "bad\"member"));

  EXPECT_EQ(shm_config_for_shared_mem_dir("   ").error(), "shared_mem_dir is empty");
  EXPECT_EQ(shm_config_for_shared_mem_dir("/dev/shm/x").value().root().string(), "/dev/shm/x/");
  EXPECT_EQ(shm_config_for_shared_mem_dir("/dev/shm/x/").value().root().string(), "/dev/shm/x/");
  EXPECT_TRUE(shm_config_for_shared_mem_dir("relative").error().starts_with("invalid shm root_path: "));

  ShmTransportError e{"shm transport not started", ShmTransportErrorKind::TransportNotStarted};
  EXPECT_EQ(fmt::format("{}", e),
            "ShmTransportError(kind=TransportNotStarted, detail=shm transport not started)");
}

}  // namespace
