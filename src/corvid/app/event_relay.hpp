#pragma once
// EventRelay: takes each client event from the probe's threads, builds its frame once and hands
// it to the registry for the connections of the account that was logged in when it arrived.
// One lane per account: a lane keeps its account's events in arrival order, runs on a strand of
// its own and never waits for a reader, so one account's backlog never delays another
// account's events, and no reader waits for another (each writes from its own place in the
// account's log). What a lane holds counts against the account's delivery budget together with
// what its log holds, and a lane holds at most an eighth of that budget (or one event): when the
// client reports events faster than the relay hands them over, the client's thread waits for
// the lane, so the relay's delay never cuts a reader nor drops an event a reader keeps up
// with; a lane that hands nothing over for kStuckLimit is given up on, its events dropped
// (logged, naming the relay) until it moves again.
// Logs the relay's lines on channel "parlo_service".
// Owner: the service, for the life of the process. Threads: relay() and stop() from any thread
// (the probe's callback threads, which relay() may block while its lane is full; never a loop
// thread); a lane's work runs on the loop, on the lane's strand.
// Guarantees: no thread per event; the probe's thread only builds the frame and queues it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>

#include "corvid/app/websocket/frame.hpp"
#include "corvid/utils/json.hpp"

namespace corvid::app {

namespace websocket {
class ConnectionManager;
}  // namespace websocket

class EventRelay {
 public:
  // How long a full lane may hand nothing over before the client's thread stops waiting for it.
  static constexpr std::chrono::milliseconds kStuckLimit{5000};

  EventRelay(boost::asio::any_io_executor io, websocket::ConnectionManager& hub,
             std::chrono::milliseconds stuck_limit = kStuckLimit);
  EventRelay(const EventRelay&) = delete;
  EventRelay& operator=(const EventRelay&) = delete;

  // On a probe thread: queues the event for account (absent or empty: nobody is logged in, and
  // the event is only logged), first waiting while the account's lane is full. Throws TypeError
  // for a record that is not a map; a frame that cannot be built is logged and dropped.
  void relay(const Json& message, std::optional<std::string> account);

  // Events delivered after this are no longer relayed (shutdown, before the loop stops); a
  // thread waiting for a lane goes on at once.
  void stop() noexcept;

  // The most a lane holds (besides a single event larger than that).
  std::uint64_t lane_share() const noexcept;

 private:
  struct Lane;
  // The frame of one event, built and checked; null (and logged) when it cannot be built or
  // could never be held within the budget.
  websocket::Frame build_frame(const Json& message) const;
  // Under mutex_: the account's lane once it has room for an event of `cost` (nullptr when the
  // event is not to be relayed: the relay stopped, or the lane is stuck); waits for it on the
  // calling thread.
  std::shared_ptr<Lane> lane_with_room(std::unique_lock<std::mutex>& lock, const std::string& key,
                                       std::uint64_t cost);
  // On the lane's strand: logs and hands over everything the lane holds, in order.
  void drain(const std::string& account, const std::shared_ptr<Lane>& lane);
  // "处理消息失败: ..." and the error report on the console.
  void report_error(const std::exception& e) const;

  boost::asio::any_io_executor io_;
  websocket::ConnectionManager& hub_;
  const std::chrono::milliseconds stuck_limit_;
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;  // guards lanes_, what each lane holds, waiting_ and behind_logged_at_
  // Signalled when a lane hands frames over (or the relay stops), for the threads waiting for
  // room in a lane.
  std::condition_variable room_;
  std::size_t waiting_ = 0;
  std::chrono::steady_clock::time_point behind_logged_at_{};  // the relay's delay, last logged
  // "" is the lane of the events that arrive while nobody is logged in. A lane goes once it
  // is idle; the account's next event makes a new one.
  std::unordered_map<std::string, std::shared_ptr<Lane>> lanes_;
};

}  // namespace corvid::app
