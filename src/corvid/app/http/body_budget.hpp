#pragma once
// The server's one budget for request bodies held in memory. A body of kSideWorkFrom or more
// holds its bytes from the moment its reading starts until its request's handler is done (read,
// waiting for the side pool, parsed, handled); smaller ones, parsed inline, never wait for it.
// Past the budget a body waits before it is read, its bytes left in the socket (its caller is
// slowed, not refused), up to a bound that the caller sets, then it is refused. Large bodies may
// take only part of the budget, so that smaller ones find room beside a flood of them, and the
// smallest waiting body is let in first: no body waits behind much larger ones.
// Owner: the server. Threads: any; a wait ends on the executor of the timer it is given.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "corvid/app/http/net.hpp"

namespace corvid::app::http {

class BodyBudget {
 public:
  // What one body holds of the budget; given back when destroyed or released.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    Hold& operator=(Hold&& other) noexcept;
    ~Hold() { release(); }
    explicit operator bool() const { return budget_ != nullptr; }
    std::uint64_t bytes() const { return budget_ ? bytes_ : 0; }
    // Keeps only `bytes` (a body that came out smaller than was held for it).
    void shrink_to(std::uint64_t bytes);
    void release();

   private:
    friend class BodyBudget;
    Hold(BodyBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    BodyBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  explicit BodyBudget(std::uint64_t bytes) : capacity_(bytes) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `bytes` of the budget, waiting while they do not fit: until `limit` has passed, or
  // `timer` (on the caller's executor) is cancelled; an empty Hold then.
  net::awaitable<Hold> take(std::uint64_t bytes, std::chrono::steady_clock::duration limit,
                            std::shared_ptr<net::steady_timer> timer);

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t held() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::uint64_t bytes;
    std::shared_ptr<net::steady_timer> timer;
    bool granted = false;  // guarded by mutex_
  };
  using Key = std::pair<std::uint64_t, std::uint64_t>;  // bytes, arrival: smallest first

  // What a body of `bytes` may find held, itself included: large bodies leave a share to the
  // smaller ones.
  std::uint64_t cap_for(std::uint64_t bytes) const;
  bool fits_locked(std::uint64_t bytes) const;
  void give_back(std::uint64_t bytes);

  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::uint64_t held_ = 0;                          // guarded by mutex_
  std::uint64_t next_ = 0;                          // guarded by mutex_
  std::map<Key, std::shared_ptr<Waiter>> waiting_;  // guarded by mutex_
};

}  // namespace corvid::app::http
