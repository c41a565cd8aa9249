#include "communication_core/transfer/transfer_link_record.h"

#include <gtest/gtest.h>


namespace communication_core::transfer {
namespace {

TransferLinkRecord p2p(TransferLinkP2pState s) { return {s, TransferLinkTeState()}; }
TransferLinkRecord te(uint8_t code) { return {{}, TransferLinkTeState(code)}; }

TEST(TransferLinkValues, RenderAndRoundTrip) {
  EXPECT_EQ(to_etcd_p2p_value(p2p(TransferLinkP2pState::unknown())), "");
  EXPECT_EQ(to_etcd_p2p_value(p2p(TransferLinkP2pState::direct())), "p2p");
  EXPECT_EQ(to_etcd_p2p_value(p2p(TransferLinkP2pState::relay())), "p2p+relay");
  const std::pair<P2pTransportKind, const char*> transports[] = {
      {P2pTransportKind::Ice, "p2p+ice"},   {P2pTransportKind::Tcp, "p2p+tcp"},
      {P2pTransportKind::Websocket, "p2p+websocket"}, {P2pTransportKind::Quic, "p2p+quic"},
      {P2pTransportKind::Tquic, "p2p+tquic"}};
  for (const auto& [kind, text] : transports) {
    const auto state = TransferLinkP2pState::direct(kind);
    EXPECT_EQ(to_etcd_p2p_value(p2p(state)), text);
    EXPECT_EQ(parse_etcd_p2p_value(text), state) << text;
  }
  EXPECT_EQ(parse_etcd_p2p_value("p2p"), TransferLinkP2pState::direct());
  // The te field never shows in the p2p text and the other way round.
  EXPECT_EQ(to_etcd_p2p_value({TransferLinkP2pState::direct(P2pTransportKind::Tcp),
                               TransferLinkTeState(4)}),
            "p2p+tcp");
  EXPECT_EQ(to_etcd_te_value({TransferLinkP2pState::relay(), TransferLinkTeState(0)}), "");

  const char* te_texts[] = {"", "closed", "closed", "closed", "p2p_mode", "closed+fallback",
                            "closed+fallback", "closed+fallback"};
  for (uint8_t code = 0; code <= 7; ++code) EXPECT_EQ(to_etcd_te_value(te(code)), te_texts[code]);
  EXPECT_FALSE(TransferLinkTeState::from_code(8));
  // The contract's four te states map to codes 0, 3, 4, 7.
  const uint8_t contract_codes[] = {0, 3, 4, 7};
  for (uint8_t s = 0; s < 4; ++s) {
    EXPECT_EQ(TransferLinkTeState::from_contract_state(s)->code(), contract_codes[s]);
  }
  EXPECT_FALSE(TransferLinkTeState::from_contract_state(4));
}

TEST(TransferLinkValues, ParseTable) {
  struct Case {
    const char* text;
    std::optional<TransferLinkP2pState> want;
    const char* error = "";
  };
  const Case cases[] = {
      {"", TransferLinkP2pState::unknown()},
      {"  \t ", TransferLinkP2pState::unknown()},
      {" p2p + tcp ", TransferLinkP2pState::direct(P2pTransportKind::Tcp)},
      {"+p2p++tcp+", TransferLinkP2pState::direct(P2pTransportKind::Tcp)},
      {"tcp+p2p", TransferLinkP2pState::direct(P2pTransportKind::Tcp)},
      {"p2p+tcp+ice", TransferLinkP2pState::direct(P2pTransportKind::Ice)},
      {"p2p+p2p", TransferLinkP2pState::direct()},
      {"p2p+relay", TransferLinkP2pState::relay()},
      {"relay+p2p", TransferLinkP2pState::relay()},
      {"P2P", std::nullopt, "unknown transfer_link p2p token: P2P"},
      {"p2p+ udp ", std::nullopt, "unknown transfer_link p2p token: udp"},
      {"tcp", std::nullopt, "invalid transfer_link p2p value without 'p2p' marker: tcp"},
      {" relay", std::nullopt, "invalid transfer_link p2p value without 'p2p' marker:  relay"},
      {"p2p+relay+tcp", std::nullopt,
       "invalid transfer_link p2p value with both relay and transport markers: p2p+relay+tcp"},
  };
  for (const auto& c : cases) {
    auto got = parse_etcd_p2p_value(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(TransferLinkKeys, ParseTable) {
  const std::string prefix = transfer_link_p2p_prefix("c");
  EXPECT_EQ(prefix, "/c/transfer_link/p2p");
  EXPECT_EQ(transfer_link_te_prefix("c"), "/c/transfer_link/te");
  EXPECT_EQ(transfer_link_key(prefix, "a", "b"), "/c/transfer_link/p2p/a/b");

  auto ok = parse_transfer_link_p2p_key(prefix, "/c/transfer_link/p2p/a/b");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "a");
  EXPECT_EQ(ok->second, "b");
  EXPECT_EQ(parse_transfer_link_p2p_key(prefix, "/c/transfer_link/p2pX/a/b").error(),
            "key is outside prefix /c/transfer_link/p2p/");
  for (const char* bad : {"/c/transfer_link/p2p/a", "/c/transfer_link/p2p/a/b/",
                          "/c/transfer_link/p2p//b", "/c/transfer_link/p2p/a/b/c"}) {
    EXPECT_EQ(parse_transfer_link_p2p_key(prefix, bad).error(),
              std::string("invalid transfer_link p2p key shape: ") + bad);
  }
  auto not_utf8 = parse_transfer_link_p2p_key(prefix, "/c/transfer_link/p2p/a/\xff");
  ASSERT_FALSE(not_utf8);
  EXPECT_NE(not_utf8.error().find("index 23"), std::string::npos) << not_utf8.error();
}

TEST(TransferBackendEpoch, FromMetadata) {
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"7", 7}, {"+7", 7}, {"007", 7}, {"18446744073709551615", UINT64_MAX},
      {"", std::nullopt}, {"-1", std::nullopt}, {" 7", std::nullopt}, {"+", std::nullopt},
      {"18446744073709551616", std::nullopt}, {"7a", std::nullopt}};
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(transfer_backend_epoch_from_metadata({{"transfer_backend_epoch", text}}), want) << text;
  }
  EXPECT_EQ(transfer_backend_epoch_from_metadata({}), std::nullopt);
  EXPECT_EQ(transfer_backend_epoch_from_metadata({{"hostname", "h"}}), std::nullopt);
}

TEST(TransferReadyInfoJson, WriteAndRead) {
  const TransferReadyInfo info{-5, UINT64_MAX, 1700000000123456};
  const std::string json = transfer_ready_info_to_json(info);
  EXPECT_EQ(json,
            R"({"node_start_time":-5,"backend_epoch":18446744073709551615,"ready_ts_micros":1700000000123456})");
  EXPECT_EQ(transfer_ready_info_from_json(json), info);
  EXPECT_EQ(transfer_ready_info_from_json(
                R"({"ready_ts_micros":3,"x":[1,{"y":2}],"backend_epoch":2,"node_start_time":1})"),
            (TransferReadyInfo{1, 2, 3}));
  EXPECT_EQ(transfer_ready_info_from_json("[1,2,3]"), (TransferReadyInfo{1, 2, 3}));

  const std::pair<const char*, const char*> bad[] = {
      {"[1,2]", "struct TransferReadyInfo with 3 elements"},
      {R"({"node_start_time":1,"backend_epoch":2})", "missing field `ready_ts_micros`"},
      {R"({"node_start_time":1,"node_start_time":1,"backend_epoch":2,"ready_ts_micros":3})",
       "duplicate field `node_start_time`"},
      {R"({"node_start_time":1,"backend_epoch":-2,"ready_ts_micros":3})", "backend_epoch"},
      {R"({"node_start_time":"1","backend_epoch":2,"ready_ts_micros":3})", "node_start_time"},
      {"{", "invalid JSON"},
  };
  for (const auto& [text, needle] : bad) {
    auto got = transfer_ready_info_from_json(text);
    ASSERT_FALSE(got) << text;
    EXPECT_NE(got.error().find(needle), std::string::npos) << got.error();
  }
}

TEST(TransferLinkRecordCodec, ThreeBytesInFieldOrder) {
  namespace codec = varnok_davad_contract::codec;
  const TransferLinkRecord record{TransferLinkP2pState::direct(P2pTransportKind::Tcp),
                                  TransferLinkTeState(5)};
  const auto bytes = codec::encode(record);
  ASSERT_EQ(bytes.size(), 3u);
  EXPECT_EQ(bytes[0], std::byte{1});
  EXPECT_EQ(bytes[1], std::byte{1});
  EXPECT_EQ(bytes[2], std::byte{5});
  EXPECT_EQ(codec::decode<TransferLinkRecord>(bytes), record);

  const auto relay = codec::encode(TransferLinkRecord{TransferLinkP2pState::relay(), {}});
  EXPECT_EQ(relay[1], std::byte{kNoTransportByte});
  EXPECT_EQ(codec::decode<TransferLinkRecord>(relay)->p2p, TransferLinkP2pState::relay());

  const std::vector<std::vector<uint8_t>> invalid = {
      {3, 5, 0}, {1, 6, 0}, {1, 5, 8}, {2, 1, 0}, {0, 0, 0}, {1, 1}};
  for (const auto& raw : invalid) {
    EXPECT_FALSE(codec::decode<TransferLinkRecord>(std::as_bytes(std::span(raw))))
        << int(raw[0]) << " " << int(raw[1]);
  }
}

}  // namespace
}  // namespace communication_core::transfer
