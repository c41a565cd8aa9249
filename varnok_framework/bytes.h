// Bytes: an immutable, reference-counted byte buffer. Copies and slices share one atomic count
// and never copy bytes; the owner of the memory (a vector, a string, or foreign memory with its
// release function) goes when the last copy or slice goes. BytesMut builds a buffer and freezes
// into Bytes without copying.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnok_framework {

namespace detail {
// The shared owner of a Bytes' memory; derived types hold the memory itself.
class BytesOwner {
 public:
  virtual ~BytesOwner() = default;
  void retain() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  long use_count() const noexcept { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<long> count_{1};
};
}  // namespace detail

class Bytes {
 public:
  Bytes() noexcept = default;
  Bytes(const Bytes& other) noexcept
      : owner_(other.owner_), data_(other.data_), size_(other.size_) {
    if (owner_) owner_->retain();
  }
  Bytes(Bytes&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  Bytes& operator=(Bytes other) noexcept {
    swap(other);
    return *this;
  }
  ~Bytes() {
    if (owner_) owner_->release();
  }

  static Bytes copy_from(std::span<const std::byte> src);
  static Bytes copy_from(std::string_view src);
  // Take ownership of the container's memory; no byte is copied.
  static Bytes from_vector(std::vector<std::byte>&& v);
  static Bytes from_string(std::string&& s);
  // Memory owned by another component; `release` runs exactly once, when the last copy or
  // slice goes.
  static Bytes wrap_foreign(const void* data, size_t len, std::function<void()> release);

  const std::byte* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::byte> span() const noexcept { return {data_, size_}; }
  std::string_view as_string_view() const noexcept {
    return {reinterpret_cast<const char*>(data_), size_};
  }
  const std::byte& operator[](size_t i) const noexcept { return data_[i]; }

  // A view of [offset, offset + len) sharing the same owner; panics when out of range.
  Bytes slice(size_t offset, size_t len) const;

  // Number of Bytes sharing the owner (0 for a buffer without one, such as Bytes()).
  long use_count() const noexcept { return owner_ ? owner_->use_count() : 0; }

  void swap(Bytes& other) noexcept {
    std::swap(owner_, other.owner_);
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept {
    return a.as_string_view() == b.as_string_view();
  }

 private:
  Bytes(detail::BytesOwner* owner, const std::byte* data, size_t size) noexcept
      : owner_(owner), data_(data), size_(size) {}

  detail::BytesOwner* owner_ = nullptr;
  const std::byte* data_ = nullptr;
  size_t size_ = 0;
};

// A growable buffer that freezes into Bytes without copying.
class BytesMut {
 public:
  BytesMut() = default;
  explicit BytesMut(size_t capacity) { buf_.reserve(capacity); }

  void reserve(size_t n) { buf_.reserve(n); }
  void append(std::span<const std::byte> src) {
    if (src.empty()) return;
    const size_t old = buf_.size();
    if (buf_.capacity() - old < src.size()) buf_.reserve(std::max(old + src.size(), 2 * old));
    buf_.resize(old + src.size());
    std::memcpy(buf_.data() + old, src.data(), src.size());
  }
  void append(std::string_view src) {
    append(std::span(reinterpret_cast<const std::byte*>(src.data()), src.size()));
  }
  void push_back(std::byte b) { buf_.push_back(b); }
  void resize(size_t n) { buf_.resize(n); }
  void clear() noexcept { buf_.clear(); }

  std::byte* data() noexcept { return buf_.data(); }
  const std::byte* data() const noexcept { return buf_.data(); }
  size_t size() const noexcept { return buf_.size(); }
  size_t capacity() const noexcept { return buf_.capacity(); }
  bool empty() const noexcept { return buf_.empty(); }
  std::span<std::byte> span() noexcept { return buf_; }
  std::span<const std::byte> span() const noexcept { return buf_; }

  Bytes freeze() && { return Bytes::from_vector(std::move(buf_)); }

 private:
  std::vector<std::byte> buf_;
};

}  // namespace varnok_framework
