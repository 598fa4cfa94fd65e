#pragma once
// A minimum average rate for bytes that move slowly on purpose or by neglect (an upload body
// coming in, a large answer going out): once a grace period has passed, they must keep moving
// at `min_rate` bytes a second. Each byte buys 1/min_rate s, and what was bought may reach at
// most one window past now, so bytes moved up front buy no more than a window.
// Owner: the one body or answer it watches. Threads: its owner's strand only.
#include <chrono>
#include <cstdint>

namespace corvid::app::http {

class MinimumRate {
 public:
  using Clock = std::chrono::steady_clock;

  // min_rate 0: no rule (never behind).
  MinimumRate(std::uint64_t min_rate, Clock::duration grace, Clock::duration window,
              Clock::time_point start);

  // `bytes` moved at `now`.
  void pay(std::uint64_t bytes, Clock::time_point now);
  // When the bytes so far stop being enough; the watcher must act by then.
  Clock::time_point deadline() const;
  bool behind(Clock::time_point now) const { return min_rate_ > 0 && now >= deadline(); }

  std::uint64_t min_rate() const { return min_rate_; }
  Clock::duration window() const { return window_; }
  std::uint64_t moved() const { return moved_; }
  Clock::time_point start() const { return start_; }

 private:
  std::uint64_t min_rate_;
  Clock::duration grace_;
  Clock::duration window_;
  Clock::time_point start_;
  Clock::time_point paid_until_;
  std::uint64_t moved_ = 0;
};

}  // namespace corvid::app::http
