#include "varnok_util/panel_proxy_descriptor.h"

#include <gtest/gtest.h>

namespace varnok_util {
namespace {

using Desc = VarnokCliProxyDescriptorV2;
using Transport = VarnokCliProxyTransportV2;

TEST(PanelProxyDescriptor, KeysAndCompactJson) {
  EXPECT_EQ(varnok_cli_proxy_desc_etcd_key_v2("ops", "prod"), "/varnok_cli_proxy/v2/ops/prod/descriptor");
  EXPECT_EQ(varnok_cli_proxy_desc_etcd_service_prefix_v2("ops"), "/varnok_cli_proxy/v2/ops/");
  const Desc ops = ops_panel_descriptor("n1").value();
  EXPECT_EQ(ops.to_json(),
            R"({"transport":{"kind":"p2p_rpc","node_id":"n1"},"allow_prefixes":["/"],"html_inject":false})");
  const Desc fs = fs_s3_panel_descriptor("https://panel.example:8443//").value();
  EXPECT_EQ(fs.to_json(),
            R"({"transport":{"kind":"http","base_url":"https://panel.example:8443/fs_s3"},"allow_prefixes":["/"],"html_inject":false})");
  for (const Desc& d : {ops, fs, Desc{Transport{Transport::Http{"http://h/\"q\""}}, {"/a", "/b/"}, true}}) {
    EXPECT_EQ(Desc::from_json(d.to_json()).value(), d);
  }
}

TEST(PanelProxyDescriptor, WriterRefusals) {
  EXPECT_EQ(ops_panel_descriptor("  ").error().message,
            "invalid self node_id (empty) when publishing panel proxy descriptor");
  EXPECT_EQ(fs_s3_panel_descriptor("panel.example").error().message,
            "invalid fs panel public_base_url (must include scheme): panel.example");
}

TEST(PanelProxyDescriptor, StrictDecoding) {
  const std::pair<std::string, std::string> bad[] = {
      {R"({"transport":{"kind":"p2p_rpc","node_id":"n1"},"allow_prefixes":["/"]})",
       "missing field `html_inject`"},
      {R"({"transport":{"kind":"p2p_rpc","node_id":"n1"},"allow_prefixes":["/"],"html_inject":false,"x":1})",
       "unknown field `x`, expected one of `transport`, `allow_prefixes`, `html_inject`"},
      {R"({"transport":{"kind":"http","base_url":"http://a","node_id":"n1"},"allow_prefixes":["/"],"html_inject":false})",
       "unknown field `node_id`, expected `base_url`"},
      {R"({"transport":{"kind":"ftp","base_url":"x"},"allow_prefixes":["/"],"html_inject":false})",
       "unknown variant `ftp`, expected `http` or `p2p_rpc`"},
      {R"({"transport":{"kind":"p2p_rpc"},"allow_prefixes":["/"],"html_inject":false})",
       "missing field `node_id`"},
      {R"([{"kind":"p2p_rpc","node_id":"n"},["/"]])", "invalid length 2, expected an array of 3 elements"},
      {R"({"transport":{"kind":"p2p_rpc","node_id":"n1"},"allow_prefixes":"/","html_inject":false})",
       "invalid type: string, expected an array for `allow_prefixes`"},
      {"", "invalid JSON"},
      {"{", "invalid JSON"},
  };
  for (const auto& [json, message] : bad) {
    const auto r = Desc::from_json(json);
    ASSERT_FALSE(r.has_value()) << json;
    EXPECT_EQ(r.error().message, message) << json;
  }
  const auto as_array = Desc::from_json(R"([{"kind":"p2p_rpc","node_id":"n"},["/"],false])");
  EXPECT_EQ(as_array.value(), ops_panel_descriptor("n").value());
}

TEST(PanelProxyDescriptor, ReaderChecksAndPrefixes) {
  const Desc good{Transport{Transport::Http{"http://10.0.0.1:9000/fs_s3"}}, {"/api/", "/ui"}, false};
  EXPECT_TRUE(good.validate_for_reader());
  EXPECT_TRUE(good.allows_path("/api/x"));
  EXPECT_TRUE(good.allows_path("/ui/index.html"));
  EXPECT_FALSE(good.allows_path("/admin"));
  const Desc rejected[] = {
      {Transport{Transport::Http{"http://h"}}, {}, false},
      {Transport{Transport::Http{"http://h"}}, {"api"}, false},
      {Transport{Transport::Http{"not a url"}}, {"/"}, false},
      {Transport{Transport::Http{"http://"}}, {"/"}, false},
      {Transport{Transport::P2pRpc{""}}, {"/"}, false},
  };
  for (const Desc& d : rejected) EXPECT_FALSE(d.validate_for_reader()) << d.to_json();
}

}  // namespace
}  // namespace varnok_util
