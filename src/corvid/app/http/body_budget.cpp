#include "corvid/app/http/body_budget.hpp"

#include <vector>

#include "corvid/app/http/side_pool.hpp"

namespace corvid::app::http {

BodyBudget::Hold& BodyBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = other.bytes_;
  }
  return *this;
}

void BodyBudget::Hold::shrink_to(std::uint64_t bytes) {
  if (!budget_ || bytes >= bytes_) return;
  budget_->give_back(bytes_ - bytes);
  bytes_ = bytes;
}

void BodyBudget::Hold::release() {
  if (budget_) std::exchange(budget_, nullptr)->give_back(bytes_);
}

std::uint64_t BodyBudget::cap_for(std::uint64_t bytes) const {
  // Bodies for the side pool's large lane may fill half of it, those for its medium lane three
  // quarters: a flood of larger bodies leaves room for the smaller, and the large ones, each
  // costing several times its size while it is parsed and handled, fill less.
  if (bytes >= kLargeSideWork) return capacity_ / 2;
  if (bytes >= kMediumSideWork) return capacity_ - capacity_ / 4;
  return capacity_;
}

bool BodyBudget::fits_locked(std::uint64_t bytes) const {
  // One body larger than its share alone still gets in, rather than never.
  return held_ == 0 || held_ + bytes <= cap_for(bytes);
}

std::uint64_t BodyBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t BodyBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

net::awaitable<BodyBudget::Hold> BodyBudget::take(std::uint64_t bytes,
                                                  std::chrono::steady_clock::duration limit,
                                                  std::shared_ptr<net::steady_timer> timer) {
  auto waiter = std::make_shared<Waiter>(Waiter{bytes, timer});
  Key key;
  {
    std::lock_guard lock(mutex_);
    // Only a smaller waiter could be let in before this body, and none fits now if this does
    // not: the smallest first holds either way.
    if (waiting_.empty() || waiting_.begin()->first.first >= bytes) {
      if (fits_locked(bytes)) {
        held_ += bytes;
        co_return Hold(this, bytes);
      }
    }
    key = Key{bytes, next_++};
    waiting_.emplace(key, waiter);
  }
  timer->expires_after(limit);
  co_await timer->async_wait(net::as_tuple(net::use_awaitable));
  std::lock_guard lock(mutex_);
  if (waiter->granted) co_return Hold(this, bytes);
  waiting_.erase(key);
  co_return Hold();
}

void BodyBudget::give_back(std::uint64_t bytes) {
  std::vector<std::shared_ptr<Waiter>> let_in;
  {
    std::lock_guard lock(mutex_);
    held_ -= bytes;
    // Smallest first; caps fall as sizes grow, so the first that does not fit ends the round.
    while (!waiting_.empty() && fits_locked(waiting_.begin()->first.first)) {
      const auto& waiter = waiting_.begin()->second;
      held_ += waiter->bytes;
      waiter->granted = true;
      let_in.push_back(waiter);
      waiting_.erase(waiting_.begin());
    }
  }
  // Each waiter wakes on its own executor (its timer's is its connection's strand).
  for (auto& waiter : let_in) {
    net::post(waiter->timer->get_executor(), [timer = waiter->timer] { timer->cancel(); });
  }
}

}  // namespace corvid::app::http
