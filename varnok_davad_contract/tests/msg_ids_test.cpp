#include "varnok_davad_contract/msg_ids.h"

#include <gtest/gtest.h>

#include <set>

namespace varnok_davad_contract {
namespace {

TEST(MessageTypeCatalogue, IdsFollowTheConvention) {
  const auto catalogue = message_type_catalogue();
  EXPECT_EQ(catalogue.size(), 46u);
  std::set<std::string_view> responses;
  std::set<std::uint32_t> request_ids;
  for (const auto& pair : catalogue) {
    SCOPED_TRACE(pair.request);
    responses.insert(pair.response);
    EXPECT_TRUE(request_ids.insert(pair.request_id).second);
    const bool frame = pair.request.ends_with("Frame");
    EXPECT_TRUE(pair.request.ends_with("Req") || frame);
    if (frame) {
      EXPECT_EQ(pair.response_id, msg_id::FsWriteSessionDataAck);
    } else {
      EXPECT_EQ(pair.response_id, pair.request_id + 1);
    }
  }
  EXPECT_EQ(responses.size(), 45u);
  // 4016 answers ExternalInvalidateWeakIndexReq and is also ExternalPutCommitReq's request id.
  EXPECT_EQ(msg_id::ExternalInvalidateWeakIndexResp, msg_id::ExternalPutCommitReq);
}

}  // namespace
}  // namespace varnok_davad_contract
