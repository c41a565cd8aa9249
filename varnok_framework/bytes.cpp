#include "varnok_framework/bytes.h"

#include <fmt/core.h>

#include <cstring>
#include <memory>

#include "varnok_framework/panic.h"

namespace varnok_framework {
namespace {

template <class Container>
class ContainerOwner final : public detail::BytesOwner {
 public:
  explicit ContainerOwner(Container&& c) : c_(std::move(c)) {}
  const std::byte* data() const noexcept { return reinterpret_cast<const std::byte*>(c_.data()); }

 private:
  Container c_;
};

class HeapOwner final : public detail::BytesOwner {
 public:
  explicit HeapOwner(size_t n) : data_(new std::byte[n]) {}
  std::byte* data() noexcept { return data_.get(); }

 private:
  std::unique_ptr<std::byte[]> data_;
};

class ForeignOwner final : public detail::BytesOwner {
 public:
  explicit ForeignOwner(std::function<void()> release) : release_(std::move(release)) {}
  ~ForeignOwner() override {
    if (release_) release_();
  }

 private:
  std::function<void()> release_;
};

template <class Container>
Bytes own(Container&& c, auto make) {
  if (c.empty()) return Bytes();
  const size_t size = c.size();
  auto* owner = new ContainerOwner<Container>(std::move(c));
  return make(owner, owner->data(), size);
}

}  // namespace

Bytes Bytes::copy_from(std::span<const std::byte> src) {
  if (src.empty()) return Bytes();
  auto* owner = new HeapOwner(src.size());
  std::memcpy(owner->data(), src.data(), src.size());
  return Bytes(owner, owner->data(), src.size());
}

Bytes Bytes::copy_from(std::string_view src) {
  return copy_from(std::span(reinterpret_cast<const std::byte*>(src.data()), src.size()));
}

Bytes Bytes::from_vector(std::vector<std::byte>&& v) {
  return own(std::move(v),
             [](detail::BytesOwner* o, const std::byte* d, size_t n) { return Bytes(o, d, n); });
}

Bytes Bytes::from_string(std::string&& s) {
  return own(std::move(s),
             [](detail::BytesOwner* o, const std::byte* d, size_t n) { return Bytes(o, d, n); });
}

Bytes Bytes::wrap_foreign(const void* data, size_t len, std::function<void()> release) {
  auto* owner = new ForeignOwner(std::move(release));
  return Bytes(owner, static_cast<const std::byte*>(data), len);
}

Bytes Bytes::slice(size_t offset, size_t len) const {
  if (offset > size_ || len > size_ - offset) {
    panic(fmt::format("Bytes::slice: range {}..{} out of bounds for length {}", offset,
                      offset + len, size_));
  }
  if (owner_) owner_->retain();
  return Bytes(owner_, data_ + offset, len);
}

}  // namespace varnok_framework
