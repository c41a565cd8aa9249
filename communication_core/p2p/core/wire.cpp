#include "communication_core/p2p/core/wire.h"

#include "varnok_davad_contract/codec.h"

#include <cstring>
#include <limits>

namespace communication_core {
namespace {

namespace codec = varnok_davad_contract::codec;

// The codec shows one fixed text for every failure; the head error names the cause.
std::string_view head_decode_cause(codec::DecodeError::Kind kind) {
  using Kind = codec::DecodeError::Kind;
  switch (kind) {
    case Kind::Truncated: return "unexpected end of input";
    case Kind::TrailingBytes: return "trailing bytes after value";
    case Kind::BadUtf8: return "invalid UTF-8 in string";
    case Kind::LengthTooLarge: return "length exceeds remaining input";
    case Kind::BadBool:
    case Kind::BadOptionTag:
    case Kind::BadEnumIndex:
    case Kind::UnorderedMapKeys: break;
  }
  return codec::kDecodeErrorText;
}

// Appends the u16-le head length and the head; the caller has checked the length.
void append_head(std::vector<std::byte>& out, const MsgPackHeadMeta& head, size_t head_len) {
  out.push_back(static_cast<std::byte>(head_len & 0xff));
  out.push_back(static_cast<std::byte>(head_len >> 8));
  codec::encode_into(out, head);
}

P2pError invalid(std::string text) { return P2pError::invalid_message(std::move(text)); }

}  // namespace

InboundLocalObserve InboundLocalObserve::from_words(const std::array<uint64_t, 9>& w) {
  return {w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8]};
}

std::array<uint64_t, 9> InboundLocalObserve::words() const {
  return {frame_recv_done_ts_us,  transport_stamp_ts_us,  dispatch_enqueued_ts_us,
          fast_path_stamp1_ts_us, fast_path_stamp2_ts_us, fast_path_stamp3_ts_us,
          dispatch_started_ts_us, handler_dispatch_ts_us, complete_pending_call_ts_us};
}

SendBuf SendBuf::from_bytes(Bytes b) {
  SendBuf s;
  if (!b.empty()) {
    s.total_len_ = b.size();
    s.parts_.push_back(std::move(b));
  }
  return s;
}

std::expected<SendBuf, P2pError> SendBuf::from_parts(std::vector<Bytes> parts) {
  SendBuf s;
  size_t total = 0;
  size_t kept = 0;
  for (auto& p : parts) {
    if (p.empty()) continue;
    if (p.size() > std::numeric_limits<size_t>::max() - total)
      return std::unexpected(invalid("send buffer length overflow"));
    total += p.size();
    if (kept != static_cast<size_t>(&p - parts.data())) parts[kept] = std::move(p);
    ++kept;
  }
  parts.resize(kept);
  s.parts_ = std::move(parts);
  s.total_len_ = total;
  return s;
}

Bytes SendBuf::to_bytes() const {
  if (parts_.empty()) return Bytes();
  if (parts_.size() == 1) return parts_.front();
  return Bytes::from_vector(to_vec());
}

std::vector<std::byte> SendBuf::to_vec() const {
  std::vector<std::byte> out(total_len_);
  size_t off = 0;
  for (const auto& p : parts_) {
    std::memcpy(out.data() + off, p.data(), p.size());
    off += p.size();
  }
  return out;
}

std::expected<std::pair<MsgPackHeadMeta, size_t>, P2pError> decode_head(
    std::span<const std::byte> frame) {
  if (frame.size() < 2) return std::unexpected(invalid("Insufficient bytes for head meta length"));
  size_t l = static_cast<size_t>(static_cast<uint8_t>(frame[0])) |
             (static_cast<size_t>(static_cast<uint8_t>(frame[1])) << 8);
  if (frame.size() < l + 2) return std::unexpected(invalid("Insufficient bytes for head meta"));
  auto h = varnok_davad_contract::p2p::wire::decode_head_meta(frame.subspan(2, l));
  if (!h)
    return std::unexpected(
        invalid(fmt::format("Failed to decode head meta: {}", head_decode_cause(h.error().kind))));
  return std::pair{std::move(*h), l + 2};
}

std::expected<SendBuf, P2pError> encode_wire_message_buf(uint32_t msg_id, uint64_t task_id,
                                                         MsgPackRelay relay, WireMessageBody body) {
  const size_t s = body.serialize_part.size();
  if (s > kU32Max)
    return std::unexpected(
        invalid(fmt::format("serialize_part_length overflow: len={} (u32 max {})", s, kU32Max)));
  MsgPackHeadMeta head{msg_id, task_id, std::move(relay), static_cast<uint32_t>(s), {}};
  head.raw_bytes_length.reserve(body.raw_bytes.size());
  size_t raw_total = 0;
  for (const auto& p : body.raw_bytes) {
    if (p.size() > kU32Max)
      return std::unexpected(
          invalid(fmt::format("raw_bytes_length overflow: len={} (u32 max {})", p.size(), kU32Max)));
    head.raw_bytes_length.push_back(static_cast<uint32_t>(p.size()));
    if (p.size() > std::numeric_limits<size_t>::max() - raw_total)
      return std::unexpected(invalid("raw_bytes_total length overflow"));
    raw_total += p.size();
  }
  const size_t l = codec::encoded_size(head);
  if (l > kU16Max)
    return std::unexpected(
        invalid(fmt::format("head_meta_length overflow: len={} (u16 max {})", l, kU16Max)));
  const size_t prefix = l + s + 2;
  if (prefix > std::numeric_limits<size_t>::max() - raw_total)
    return std::unexpected(invalid("total message length overflow"));
  const size_t total = prefix + raw_total;
  if (total > kU32Max)
    return std::unexpected(invalid(
        fmt::format("total message length exceeds u32 max: len={} (u32 max {})", total, kU32Max)));

  std::vector<std::byte> buf;
  buf.reserve(prefix);
  append_head(buf, head, l);
  buf.insert(buf.end(), body.serialize_part.data(), body.serialize_part.data() + s);

  std::vector<Bytes> parts;
  parts.reserve(1 + body.raw_bytes.size());
  parts.push_back(Bytes::from_vector(std::move(buf)));
  for (auto& r : body.raw_bytes) parts.push_back(std::move(r));
  return SendBuf::from_parts(std::move(parts));
}

std::expected<std::vector<std::byte>, P2pError> encode_wire_message(uint32_t msg_id,
                                                                    uint64_t task_id,
                                                                    MsgPackRelay relay,
                                                                    WireMessageBody body) {
  auto buf = encode_wire_message_buf(msg_id, task_id, std::move(relay), std::move(body));
  if (!buf) return std::unexpected(std::move(buf.error()));
  return buf->to_vec();
}

std::expected<Bytes, P2pError> rewrite_remaining_hops(const Bytes& frame, uint8_t remaining_hops) {
  auto decoded = decode_head(frame.span());
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto& [head, consumed] = *decoded;
  head.relay.remaining_hops = remaining_hops;
  const size_t l = codec::encoded_size(head);
  if (l > kU16Max)
    return std::unexpected(invalid(
        fmt::format("head_meta_length overflow after rewrite: len={} (u16 max {})", l, kU16Max)));
  const size_t rest = frame.size() - consumed;
  std::vector<std::byte> out;
  out.reserve(2 + l + rest);
  append_head(out, head, l);
  out.insert(out.end(), frame.data() + consumed, frame.data() + frame.size());
  return Bytes::from_vector(std::move(out));
}

}  // namespace communication_core
