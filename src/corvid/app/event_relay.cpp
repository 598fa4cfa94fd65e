#include "corvid/app/event_relay.hpp"

#include <algorithm>
#include <exception>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "corvid/app/websocket/websocket_hub.hpp"
#include "corvid/utils/console.hpp"
#include "corvid/utils/errors.hpp"
#include "corvid/utils/log.hpp"

namespace corvid::app {
namespace asio = boost::asio;

namespace {

// A lane hands its frames to the registry this many at a time (or fewer, once they reach
// kPieceBytes), each piece logged just before it goes: a long run waits neither for all of its
// log lines nor in one block of the registry's lock.
constexpr std::size_t kPieceFrames = 64;
constexpr std::uint64_t kPieceBytes = std::uint64_t{1} << 20;
// A lane holds at most this part of the account's budget: the rest is the readers', so a lane
// that is full still leaves a reader that keeps up far within the budget.
constexpr std::uint64_t kLaneShareOfBudget = 8;
// How often a thread waiting for a full lane looks whether the lane has moved at all.
constexpr auto kRoomLook = std::chrono::milliseconds(100);
// The relay's delay is logged at most this often: a relay just slower than the client fills and
// empties its lane again and again.
constexpr auto kBehindLogEvery = std::chrono::seconds(10);

long long milliseconds_of(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

void EventRelay::report_error(const std::exception& e) const {
  log::kService->error("处理消息失败: {}", e.what());
  console::error_block("ParloService::handle_message", error_type(e), e.what());
}

struct EventRelay::Lane {
  explicit Lane(const asio::any_io_executor& io) : strand(asio::make_strand(io)) {}
  asio::strand<asio::any_io_executor> strand;
  // Guarded by EventRelay::mutex_.
  std::vector<websocket::Frame> queued;
  std::uint64_t queued_cost = 0;
  std::uint64_t in_hand_cost = 0;  // what drain() took and has not handed over yet
  bool posted = false;             // a drain() is on its way to the strand
  std::uint64_t handed = 0;        // pieces handed over so far: the lane's progress
  bool stuck = false;              // it handed nothing over for the stuck limit
  std::size_t dropped = 0;         // events dropped since it got stuck

  std::uint64_t held() const { return queued_cost + in_hand_cost; }
};

EventRelay::EventRelay(asio::any_io_executor io, websocket::ConnectionManager& hub,
                       std::chrono::milliseconds stuck_limit)
    : io_(std::move(io)), hub_(hub), stuck_limit_(stuck_limit) {}

void EventRelay::stop() noexcept {
  stopped_.store(true);
  {
    // Taken so that a thread between its look at stopped_ and its wait cannot miss this.
    std::lock_guard lock(mutex_);
  }
  room_.notify_all();
}

std::uint64_t EventRelay::lane_share() const noexcept {
  return std::max<std::uint64_t>(1, hub_.budget() / kLaneShareOfBudget);
}

void EventRelay::relay(const Json& message, std::optional<std::string> account) {
  if (!message.is_object()) throw TypeError("event record must be a map");
  if (stopped_.load()) return;
  // The frame is built here, on the probe's thread: the record is the probe's only during this
  // call, its text is several times smaller than the parsed record while it waits, and the
  // account is the one logged in when the event arrived, so a later logout cannot redirect or
  // drop it.
  websocket::Frame frame = build_frame(message);
  if (!frame) return;
  const std::string key = account.value_or(std::string());
  const std::uint64_t cost = websocket::frame_cost(frame);
  std::shared_ptr<Lane> lane;
  bool post = false;
  {
    std::unique_lock lock(mutex_);
    lane = lane_with_room(lock, key, cost);
    if (!lane) return;
    lane->queued.push_back(std::move(frame));
    lane->queued_cost += cost;
    post = !std::exchange(lane->posted, true);
  }
  if (post) asio::post(lane->strand, [this, key, lane] { drain(key, lane); });
}

std::shared_ptr<EventRelay::Lane> EventRelay::lane_with_room(std::unique_lock<std::mutex>& lock,
                                                             const std::string& key,
                                                             std::uint64_t cost) {
  const std::uint64_t share = lane_share();
  const auto who = [&key] { return key.empty() ? std::string(console::kNone) : key; };
  std::shared_ptr<Lane> watched;
  std::uint64_t seen = 0;
  auto moved_at = std::chrono::steady_clock::now();
  for (;;) {
    if (stopped_.load()) return nullptr;
    // A lane that went idle is gone from the map; the account's next event makes a new one.
    auto& slot = lanes_[key];
    if (!slot) slot = std::make_shared<Lane>(io_);
    std::shared_ptr<Lane> lane = slot;
    if (lane->stuck) {
      ++lane->dropped;
      return nullptr;
    }
    // The lane is full only with something in it: an event larger than the share goes alone.
    if (lane->held() == 0 || lane->held() + cost <= share) return lane;
    // The relay is behind the client, not a reader: the client's thread waits for the lane
    // (and with it the client's next events), rather than a reader being cut or an event that
    // readers keep up with being dropped.
    const auto now = std::chrono::steady_clock::now();
    if (lane != watched || lane->handed != seen) {
      watched = lane;
      seen = lane->handed;
      moved_at = now;
    }
    if (behind_logged_at_ == std::chrono::steady_clock::time_point{} ||
        now - behind_logged_at_ >= kBehindLogEvery) {
      behind_logged_at_ = now;
      const std::uint64_t held = lane->held();
      lock.unlock();
      log::kService->warn(
          "the relay is {} bytes behind the client for {} (a lane holds at most {} bytes): the "
          "client's thread waits for it; no connection is cut for it",
          held, who(), share);
      lock.lock();
      continue;
    }
    if (now - moved_at >= stuck_limit_) {
      lane->stuck = true;
      lane->dropped = 1;
      const std::uint64_t held = lane->held();
      lock.unlock();
      log::kService->error(
          "处理消息失败: the relay handed nothing over for {} ms with {} bytes waiting for {}; "
          "events for it are dropped until it moves again",
          milliseconds_of(now - moved_at), held, who());
      lock.lock();
      return nullptr;
    }
    ++waiting_;
    room_.wait_for(lock, kRoomLook);
    --waiting_;
  }
}

websocket::Frame EventRelay::build_frame(const Json& message) const {
  try {
    websocket::Frame frame = websocket::make_frame(message);
    // A frame the budget cannot hold would cut every reader of the account at once.
    const std::uint64_t budget = hub_.budget();
    const std::uint64_t most = std::min<std::uint64_t>(
        websocket::kMaxFrameBytes, budget - std::min(budget, websocket::kFrameOverhead));
    if (frame->size() > most) {
      throw std::length_error(fmt::format(
          "frame of {} bytes is over the {}-byte limit, not relayed", frame->size(), most));
    }
    return frame;
  } catch (const std::exception& e) {
    report_error(e);
  }
  return nullptr;
}

void EventRelay::drain(const std::string& account, const std::shared_ptr<Lane>& lane) {
  std::vector<websocket::Frame> frames;
  {
    std::lock_guard lock(mutex_);
    frames.swap(lane->queued);
    lane->in_hand_cost = lane->queued_cost;
    lane->queued_cost = 0;
    lane->posted = false;
  }
  if (!stopped_.load()) {
    for (std::size_t from = 0; from < frames.size();) {
      std::size_t to = from;
      std::uint64_t piece_cost = 0;
      while (to < frames.size() && to - from < kPieceFrames &&
             (to == from || piece_cost < kPieceBytes)) {
        piece_cost += websocket::frame_cost(frames[to]);
        log::kService->info("收到消息:\n{}", *frames[to]);
        ++to;
      }
      const std::span<const websocket::Frame> piece(frames.data() + from, to - from);
      from = to;
      // Behind this piece: the rest of this run and what arrived meanwhile.
      std::uint64_t behind = 0;
      std::size_t dropped = 0;
      bool wake = false;
      {
        std::lock_guard lock(mutex_);
        lane->in_hand_cost -= std::min(lane->in_hand_cost, piece_cost);
        behind = lane->held();
        ++lane->handed;
        if (lane->stuck) {
          lane->stuck = false;
          dropped = std::exchange(lane->dropped, 0);
        }
        wake = waiting_ > 0;
      }
      if (wake) room_.notify_all();
      if (dropped > 0) {
        log::kService->warn("the relay moves again; {} events for {} were dropped while it did not",
                            dropped, account.empty() ? std::string(console::kNone) : account);
      }
      if (account.empty()) {
        for (std::size_t i = 0; i < piece.size(); ++i)
          log::kService->warn("没有登录用户，无法推送到WebSocket");
        continue;
      }
      try {
        hub_.send_to_user(account, piece, behind);
        for (std::size_t i = 0; i < piece.size(); ++i)
          log::kService->debug("已推送到WebSocket: {}", account);
      } catch (const std::exception& e) {
        report_error(e);
      }
    }
  }
  frames.clear();
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    lane->in_hand_cost = 0;
    if (!lane->posted && lane->queued.empty()) {
      auto it = lanes_.find(account);
      if (it != lanes_.end() && it->second == lane) lanes_.erase(it);
    }
    wake = waiting_ > 0;
  }
  if (wake) room_.notify_all();
}

}  // namespace corvid::app
