#include "corvid/app/http/side_pool.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>

#include "corvid/utils/never_destroyed.hpp"

namespace corvid::app::http {
namespace {

// Two threads a lane: a burst of large bodies leaves the other cores to the loop.
constexpr int kLaneThreads = 2;
// Under a full machine the loop threads, which answer everything else, go first.
constexpr int kLaneNice = 5;

class Lane {
 public:
  Lane() {
    for (int i = 0; i < kLaneThreads; ++i) {
      std::thread([this] {
        // Linux gives each thread its own nice value; raising it needs no privilege, and a
        // refusal only leaves the thread at the loop's priority.
        static_cast<void>(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kLaneNice));
        io_.run();
      }).detach();
    }
  }
  net::any_io_executor executor() { return io_.get_executor(); }

  // Each work waiting for its turn posts one step that resumes the smallest one waiting then:
  // every work gets its turn, smaller ones first.
  void wait_turn(std::size_t bytes, net::any_completion_handler<void()> resume) {
    {
      std::lock_guard lock(mutex_);
      waiting_.emplace(Key{bytes, next_++}, std::move(resume));
    }
    net::post(io_, [this] { resume_smallest(); });
  }

 private:
  using Key = std::pair<std::size_t, std::uint64_t>;  // bytes, arrival
  // (A map, whose nodes stay put: this Asio's handler wrapper wraps itself again when it is
  // move-assigned, as a heap of them would be.)
  using Waiting = std::map<Key, net::any_completion_handler<void()>>;

  void resume_smallest() {
    Waiting::node_type next;
    {
      std::lock_guard lock(mutex_);
      next = waiting_.extract(waiting_.begin());
    }
    std::move(next.mapped())();
  }

  net::io_context io_{kLaneThreads};
  net::executor_work_guard<net::io_context::executor_type> work_{io_.get_executor()};
  std::mutex mutex_;
  Waiting waiting_;         // guarded by mutex_
  std::uint64_t next_ = 0;  // guarded by mutex_
};

// The lane threads run until the process ends, and the exit does not wait for a task still
// running there (the application leaves by _Exit then).
Lane& lane(std::size_t bytes) {
  static NeverDestroyed<Lane> small;
  static NeverDestroyed<Lane> medium;
  static NeverDestroyed<Lane> large;
  return bytes >= kLargeSideWork ? *large : bytes >= kMediumSideWork ? *medium : *small;
}

std::atomic<std::size_t> running{0};

}  // namespace

net::any_io_executor side_executor(std::size_t bytes) { return lane(bytes).executor(); }

net::awaitable<void> side_turn(std::size_t bytes) {
  Lane& target = lane(bytes);
  co_await net::async_initiate<decltype(net::use_awaitable), void()>(
      [&target, bytes](auto resume) { target.wait_turn(bytes, std::move(resume)); },
      net::use_awaitable);
}

std::size_t side_work_running() { return running.load(); }

SideTask::SideTask() { running.fetch_add(1); }
SideTask::~SideTask() { running.fetch_sub(1); }

}  // namespace corvid::app::http
