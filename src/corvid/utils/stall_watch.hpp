#pragma once
// StallWatch: the rule that cuts a peer which has taken no byte for a while, for the HTTP
// session's answers and the WebSocket connection's writes alike. A byte counts as taken once it
// has left this side's buffers and the kernel's send queue (unsent_bytes()); a look that finds
// more taken than the last one moves the deadline to a full limit from that look; the peer is
// stalled once a look finds the deadline passed; and while bytes wait, the next look is due
// after one poll interval or at the deadline, whichever comes first. The owner keeps the timer
// and decides when there is nothing left to watch.
// Header-only (the session and the connection share no library). Threads: an instance belongs
// to its owner's strand; unsent_bytes() may be called from any thread.
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace corvid {

// The bytes the kernel still holds in a TCP socket's send queue (not yet sent, or sent and not
// acknowledged by the peer); 0 when the socket cannot tell.
inline std::size_t unsent_bytes(int socket) noexcept {
  int bytes = 0;
  if (::ioctl(socket, SIOCOUTQ, &bytes) != 0 || bytes < 0) return 0;
  return static_cast<std::size_t>(bytes);
}

class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // What one look found: the bytes taken since the previous look, which happened at `since`.
  struct Progress {
    std::uint64_t bytes = 0;
    Clock::time_point since;
  };

  // limit: how long the peer may take no byte; poll: the most time between two looks.
  StallWatch(Clock::duration limit, Clock::duration poll) : limit_(limit), poll_(poll) {}

  // Starts watching at now, when the peer had taken `taken` bytes.
  void start(std::uint64_t taken, Clock::time_point now) {
    taken_ = taken;
    looked_at_ = now;
    progress_at_ = now;
  }

  // A look at what the peer has taken by now (a count that only grows).
  Progress look(std::uint64_t taken, Clock::time_point now) {
    Progress progress{0, looked_at_};
    looked_at_ = now;
    if (taken <= taken_) return progress;
    progress.bytes = taken - taken_;
    taken_ = taken;
    progress_at_ = now;
    return progress;
  }

  bool stalled(Clock::time_point now) const { return now >= deadline(); }
  Clock::time_point deadline() const { return progress_at_ + limit_; }
  // When the next look is due.
  Clock::time_point next_look(Clock::time_point now) const {
    return std::min(deadline(), now + poll_);
  }
  // How long the peer has taken nothing, as of now.
  Clock::duration idle_for(Clock::time_point now) const { return now - progress_at_; }
  std::uint64_t taken() const noexcept { return taken_; }
  Clock::duration limit() const noexcept { return limit_; }

 private:
  Clock::duration limit_;
  Clock::duration poll_;
  std::uint64_t taken_ = 0;
  Clock::time_point looked_at_{};
  Clock::time_point progress_at_{};
};

}  // namespace corvid
