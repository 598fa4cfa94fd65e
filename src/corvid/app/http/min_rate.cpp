/*
 * Keeps a paid-until time that pay pushes forward and deadline reads, never earlier than the end
 * of the grace period.
 */
#include "corvid/app/http/min_rate.hpp"

#include <algorithm>

namespace corvid::app::http {

MinimumRate::MinimumRate(std::uint64_t min_rate, Clock::duration grace, Clock::duration window,
                         Clock::time_point start)
    : min_rate_(min_rate), grace_(grace), window_(window), start_(start), paid_until_(start) {}

void MinimumRate::pay(std::uint64_t bytes, Clock::time_point now) {
  moved_ += bytes;
  if (min_rate_ == 0) return;
  const auto bought = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(min_rate_)));
  // With min_rate 1000, 500 bytes buy 0.5 s past max(paid_until, now). With a 10 s window, 1 MB
  // still reaches only now + 10 s.
  paid_until_ = std::min(std::max(paid_until_, now) + bought, now + window_);
}

MinimumRate::Clock::time_point MinimumRate::deadline() const {
  return std::max(start_ + grace_, paid_until_);
}

}  // namespace corvid::app::http
