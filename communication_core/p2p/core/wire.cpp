#include "communication_core/p2p/core/wire.h"

#include "varnok_davad_contract/codec.h"

#include <cstring>
#include <limits>

namespace communication_core {
namespace {

// Compact encoding: fixed-width little-endian integers, strings and sequences as a u64 length then
// the items.
size_t head_encoded_len(const MsgPackHeadMeta& h) {
  return 4 + 8 + (8 + h.relay.logical_source_peer_id.size()) + 8 +
         (8 + h.relay.logical_target_peer_id.size()) + 8 + 1 + 4 + 8 +
         4 * h.raw_bytes_length.size();
}

template <class T>
std::byte* put_int(std::byte* p, T v) {
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::byte>((u >> (8 * i)) & 0xff);
  return p + sizeof(T);
}

std::byte* put_str(std::byte* p, const std::string& s) {
  p = put_int<uint64_t>(p, s.size());
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

std::byte* write_head(std::byte* p, const MsgPackHeadMeta& h) {
  p = put_int<uint32_t>(p, h.msg_id);
  p = put_int<uint64_t>(p, h.task_id);
  p = put_str(p, h.relay.logical_source_peer_id);
  p = put_int<int64_t>(p, h.relay.logical_source_node_start_time);
  p = put_str(p, h.relay.logical_target_peer_id);
  p = put_int<int64_t>(p, h.relay.logical_target_node_start_time);
  p = put_int<uint8_t>(p, h.relay.remaining_hops);
  p = put_int<uint32_t>(p, h.serialize_part_length);
  p = put_int<uint64_t>(p, h.raw_bytes_length.size());
  for (uint32_t n : h.raw_bytes_length) p = put_int<uint32_t>(p, n);
  return p;
}

// Strict reader over the head bytes: every read is bounds-checked, lengths are checked against the
// remaining input before anything is allocated.
class HeadReader {
 public:
  explicit HeadReader(std::span<const std::byte> in) : in_(in) {}

  template <class T>
  bool get_int(T& out) {
    if (in_.size() - pos_ < sizeof(T)) return fail("unexpected end of input");
    std::make_unsigned_t<T> u = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
      u |= static_cast<std::make_unsigned_t<T>>(static_cast<uint8_t>(in_[pos_ + i])) << (8 * i);
    out = static_cast<T>(u);
    pos_ += sizeof(T);
    return true;
  }

  bool get_str(std::string& out) {
    uint64_t n;
    if (!get_int(n)) return false;
    if (n > in_.size() - pos_) return fail("length exceeds remaining input");
    auto s = in_.subspan(pos_, n);
    if (!varnok_davad_contract::codec::is_valid_utf8(
            std::string_view(reinterpret_cast<const char*>(s.data()), s.size())))
      return fail("invalid UTF-8 in string");
    out.assign(reinterpret_cast<const char*>(s.data()), s.size());
    pos_ += n;
    return true;
  }

  bool get_u32_seq(std::vector<uint32_t>& out) {
    uint64_t n;
    if (!get_int(n)) return false;
    if (n > (in_.size() - pos_) / 4) return fail("length exceeds remaining input");
    out.resize(n);
    for (auto& v : out) get_int(v);
    return true;
  }

  bool finish() {
    if (pos_ != in_.size()) return fail("trailing bytes after value");
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(const char* what) {
    error_ = what;
    return false;
  }
  std::span<const std::byte> in_;
  size_t pos_ = 0;
  std::string error_;
};

P2pError invalid(std::string text) { return p2p_err::invalid_message(std::move(text)); }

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

SendBuf SendBuf::from_vec(std::vector<std::byte>&& v) {
  return from_bytes(Bytes::from_vector(std::move(v)));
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

std::vector<std::byte> encode_head(const MsgPackHeadMeta& head) {
  std::vector<std::byte> out(head_encoded_len(head));
  write_head(out.data(), head);
  return out;
}

std::expected<std::pair<MsgPackHeadMeta, size_t>, P2pError> decode_head(
    std::span<const std::byte> frame) {
  if (frame.size() < 2) return std::unexpected(invalid("Insufficient bytes for head meta length"));
  size_t l = static_cast<size_t>(static_cast<uint8_t>(frame[0])) |
             (static_cast<size_t>(static_cast<uint8_t>(frame[1])) << 8);
  if (frame.size() < l + 2) return std::unexpected(invalid("Insufficient bytes for head meta"));
  HeadReader r(frame.subspan(2, l));
  MsgPackHeadMeta h;
  bool ok = r.get_int(h.msg_id) && r.get_int(h.task_id) && r.get_str(h.relay.logical_source_peer_id) &&
            r.get_int(h.relay.logical_source_node_start_time) &&
            r.get_str(h.relay.logical_target_peer_id) &&
            r.get_int(h.relay.logical_target_node_start_time) &&
            r.get_int(h.relay.remaining_hops) && r.get_int(h.serialize_part_length) &&
            r.get_u32_seq(h.raw_bytes_length) && r.finish();
  if (!ok) return std::unexpected(invalid(fmt::format("Failed to decode head meta: {}", r.error())));
  return std::pair{std::move(h), l + 2};
}

std::expected<WireMessageBody, P2pError> decode_wire_body(const MsgPackHeadMeta& head,
                                                          const Bytes& body) {
  const size_t n = body.size();
  const size_t s = head.serialize_part_length;
  if (n < s) return std::unexpected(invalid("Insufficient bytes for serialize part"));
  WireMessageBody out;
  if (s > 0) out.serialize_part = body.slice(0, s);
  out.raw_parts.reserve(head.raw_bytes_length.size());
  size_t off = s;
  for (uint32_t len : head.raw_bytes_length) {
    if (n - off < len) return std::unexpected(invalid("Insufficient bytes for raw bytes"));
    out.raw_parts.push_back(len == 0 ? Bytes() : body.slice(off, len));
    off += len;
  }
  return out;
}

std::expected<SendBuf, P2pError> encode_wire_message_buf(uint32_t msg_id, uint64_t task_id,
                                                         MsgPackRelay relay, WireMessageBody body) {
  const size_t s = body.serialize_part.size();
  if (s > kU32Max)
    return std::unexpected(
        invalid(fmt::format("serialize_part_length overflow: len={} (u32 max {})", s, kU32Max)));
  MsgPackHeadMeta head{msg_id, task_id, std::move(relay), static_cast<uint32_t>(s), {}};
  head.raw_bytes_length.reserve(body.raw_parts.size());
  size_t raw_total = 0;
  for (const auto& p : body.raw_parts) {
    if (p.size() > kU32Max)
      return std::unexpected(
          invalid(fmt::format("raw_bytes_length overflow: len={} (u32 max {})", p.size(), kU32Max)));
    head.raw_bytes_length.push_back(static_cast<uint32_t>(p.size()));
    if (p.size() > std::numeric_limits<size_t>::max() - raw_total)
      return std::unexpected(invalid("raw_bytes_total length overflow"));
    raw_total += p.size();
  }
  const size_t l = head_encoded_len(head);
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

  std::vector<std::byte> buf(prefix);
  std::byte* p = put_int<uint16_t>(buf.data(), static_cast<uint16_t>(l));
  p = write_head(p, head);
  if (s > 0) std::memcpy(p, body.serialize_part.data(), s);

  std::vector<Bytes> parts;
  parts.reserve(1 + body.raw_parts.size());
  parts.push_back(Bytes::from_vector(std::move(buf)));
  for (auto& r : body.raw_parts) parts.push_back(std::move(r));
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
  const size_t l = head_encoded_len(head);
  if (l > kU16Max)
    return std::unexpected(invalid(
        fmt::format("head_meta_length overflow after rewrite: len={} (u16 max {})", l, kU16Max)));
  const size_t rest = frame.size() - consumed;
  std::vector<std::byte> out(2 + l + rest);
  std::byte* p = put_int<uint16_t>(out.data(), static_cast<uint16_t>(l));
  p = write_head(p, head);
  if (rest > 0) std::memcpy(p, frame.data() + consumed, rest);
  return Bytes::from_vector(std::move(out));
}

}  // namespace communication_core
