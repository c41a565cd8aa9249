// Publish-subscribe over shared memory. Each publisher owns a mapped segment with a static pool
// of sample slots and, per subscriber, a bounded queue of sample references. Loaning, writing and
// sending a sample never copies it again: the subscriber reads it in place and releases it.
// A send to a subscriber whose queue is full discards the sample for that subscriber; the caller
// learns how many subscribers it reached.
#pragma once

#include "communication_core/shm_ipc/config.h"
#include "communication_core/shm_ipc/ipc_error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace varnok_shm_ipc {

namespace detail {
class ServiceState;
struct PublisherState;
struct SubscriberState;
struct Connection;
}  // namespace detail

struct PubSubSettings {
  std::uint32_t max_publishers = 16;
  std::uint32_t max_subscribers = 8;  // at most 31
  std::uint32_t max_nodes = 32;
  std::uint32_t subscriber_buffer_size = 2;  // samples queued per publisher and subscriber
};

struct PublisherSettings {
  std::uint32_t max_loaned_samples = 2;
  // The largest sample; the pool is allocated once with this slot size and never grows.
  std::size_t max_slice_len = 4096;
};

// A loaned, writable sample. Dropping it unsent returns it to the pool.
class SampleMut {
 public:
  SampleMut(SampleMut&&) noexcept;
  SampleMut& operator=(SampleMut&&) noexcept;
  ~SampleMut();
  std::span<std::byte> payload() const;

 private:
  friend class Publisher;
  SampleMut(std::shared_ptr<detail::PublisherState> pub, std::uint32_t slot, std::size_t len);
  std::shared_ptr<detail::PublisherState> pub_;
  std::uint32_t slot_ = 0;
  std::size_t len_ = 0;
};

class Publisher {
 public:
  const UniqueId& id() const;
  // Loans an uninitialised sample of exactly `len` bytes (LoanTooLarge beyond max_slice_len,
  // ExceedsMaxLoans beyond max_loaned_samples).
  IpcResult<SampleMut> loan_uninit(std::size_t len);
  // Delivers the sample to every connected subscriber with room; returns how many it reached.
  // Zero means every subscriber's buffer was full (or there is none): the sample is discarded.
  IpcResult<std::size_t> send(SampleMut sample);
  // Waits until every connected subscriber's queue has room, woken by the subscribers as they
  // take samples; false when the timeout passed first.
  bool wait_for_room(std::chrono::nanoseconds timeout);
  std::size_t connected_subscribers();

 private:
  friend class PubSubService;
  std::shared_ptr<detail::PublisherState> state_;
};

// A received sample, read in place in the publisher's segment until it is dropped.
class Sample {
 public:
  Sample(Sample&&) noexcept;
  Sample& operator=(Sample&&) noexcept;
  ~Sample();
  std::span<const std::byte> payload() const { return {data_, len_}; }
  // The id of the publisher that sent it.
  const UniqueId& origin() const;

 private:
  friend class Subscriber;
  Sample(std::shared_ptr<detail::Connection> conn, std::uint32_t slot, const std::byte* data,
         std::size_t len);
  void release();
  std::shared_ptr<detail::Connection> conn_;
  std::uint32_t slot_ = 0;
  const std::byte* data_ = nullptr;
  std::size_t len_ = 0;
};

class Subscriber {
 public:
  const UniqueId& id() const;
  // The next sample of any publisher (publishers are served in turn), or nullopt when none waits.
  IpcResult<std::optional<Sample>> receive();
  std::size_t buffer_size() const;

 private:
  friend class PubSubService;
  std::shared_ptr<detail::SubscriberState> state_;
};

class PubSubService {
 public:
  const ServiceName& name() const;
  const std::string& service_id() const;
  PubSubSettings settings() const;
  IpcResult<Publisher> create_publisher(const PublisherSettings& settings);
  IpcResult<Subscriber> create_subscriber();

 private:
  friend class Node;
  explicit PubSubService(std::shared_ptr<detail::ServiceState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ServiceState> state_;
};

}  // namespace varnok_shm_ipc
