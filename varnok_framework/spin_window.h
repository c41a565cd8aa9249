// A bounded spin before a thread parks, for waits whose wake-up usually follows within a few tens
// of microseconds. Parking costs a thread wake-up (tens of microseconds on a virtual machine whose
// idle CPU has halted); spinning costs the CPU. The window adapts the way a halt-polling window
// does: it doubles when a wait that parked ended within the largest window (a longer spin would
// have caught it) and halves when the wait outlasted it (spinning would only have burnt the CPU).
// Safe to share between threads; the window is a hint, so updates may race.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace varnok_framework {

// Gives the CPU away every few microseconds of a spin. The scheduler may queue a woken thread on
// the spinner's CPU (often the very thread whose work the spinner waits for) and leave it there
// until the spinner parks or its slice ends: every hand-off then costs the whole spin. A yield
// with nothing else to run returns at once.
class SpinYield {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::microseconds kEvery{10};

  explicit SpinYield(Clock::time_point began) noexcept : next_(began + kEvery) {}

  void pace(Clock::time_point now) noexcept {
    if (now < next_) return;
    ::sched_yield();
    next_ = now + kEvery;
  }

 private:
  Clock::time_point next_;
};

class SpinWindow {
 public:
  using Clock = std::chrono::steady_clock;

  constexpr SpinWindow(std::chrono::nanoseconds min, std::chrono::nanoseconds max) noexcept
      : min_ns_(min.count()), max_ns_(max.count()), window_ns_(min.count()) {}

  std::chrono::nanoseconds window() const noexcept {
    return std::chrono::nanoseconds(window_ns_.load(std::memory_order_relaxed));
  }

  // Spins from `began` until `ready()` holds (true) or the window has passed (false).
  template <class Ready>
  bool spin(Clock::time_point began, Ready&& ready) const {
    if (ready()) return true;
    const auto until = began + window();
    SpinYield yield(began);
    for (;;) {
#if defined(__x86_64__)
      __builtin_ia32_pause();
#endif
      if (ready()) return true;
      const auto now = Clock::now();
      if (now >= until) return false;
      yield.pace(now);
    }
  }

  // After a spin from `began` that did not catch the wake-up: the wait has just ended.
  void parked(Clock::time_point began) noexcept {
    const std::int64_t waited = (Clock::now() - began).count();
    const std::int64_t w = window_ns_.load(std::memory_order_relaxed);
    window_ns_.store(waited <= max_ns_ ? std::min(max_ns_, w * 2) : std::max(min_ns_, w / 2),
                     std::memory_order_relaxed);
  }

 private:
  const std::int64_t min_ns_;
  const std::int64_t max_ns_;
  std::atomic<std::int64_t> window_ns_;
};

}  // namespace varnok_framework
