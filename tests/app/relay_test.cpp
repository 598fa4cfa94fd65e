// The relay's lanes against the real registry, with connections that take their frames at once
// (fakes: a lane that cannot hand over is produced here by a loop that is not running yet): a
// full lane makes the client's thread wait and cuts nobody; a lane that never moves is given up
// on after the stuck limit; an event whose frame the budget could never hold is logged and cuts
// nobody.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "corvid/app/event_relay.hpp"
#include "corvid/app/websocket/websocket_hub.hpp"
#include "support/fake_connection.hpp"

namespace corvid::app {
namespace {

using test::FakeConnection;
using test::LogCapture;

constexpr std::uint64_t kBudget = std::uint64_t{1} << 20;

std::shared_ptr<FakeConnection> connected(websocket::ConnectionManager& hub,
                                          const std::string& uid) {
  auto conn = std::make_shared<FakeConnection>();
  boost::asio::io_context ioc;
  auto done = boost::asio::co_spawn(ioc, hub.connect(conn, uid), boost::asio::use_future);
  ioc.run();
  done.get();
  return conn;
}

Json event_of(std::size_t pad) {
  return Json{{"type", 11046}, {"data", {{"pad", std::string(pad, 'x')}}}};
}

// The relay, not a reader, is behind: the client reports events faster than the lane hands
// them over (here: a loop that is not running yet). The client's thread waits for the lane
// instead of a reader being cut or an event dropped, the line says so once, and another
// account's events do not wait.
TEST(EventRelay, AFullLaneMakesTheClientsThreadWaitAndCutsNoReader) {
  LogCapture logs;
  boost::asio::io_context io;
  websocket::ConnectionManager hub(kBudget);
  EventRelay relay(io.get_executor(), hub);
  auto first = connected(hub, "u1"), second = connected(hub, "u1"), other = connected(hub, "u2");
  logs->clear();

  const Json event = event_of(10 * 1024);
  constexpr int kEvents = 60;  // about five times what a lane holds (an eighth of the budget)
  std::atomic<int> relayed{0};
  std::thread client([&] {
    for (int i = 0; i < kEvents; ++i) {
      Json numbered = event;
      numbered["data"]["seq"] = i;
      relay.relay(numbered, std::string("u1"));
      ++relayed;
    }
  });
  ASSERT_TRUE(
      test::wait_until([&] { return !logs->texts("parlo_service", spdlog::level::warn).empty(); }));
  EXPECT_LT(relayed.load(), kEvents) << "the lane took more than its share";
  relay.relay(event_of(16), std::string("u2"));  // another lane: no wait

  std::thread loop([&] {
    auto work = boost::asio::make_work_guard(io);
    while (relayed.load() < kEvents) io.run_for(std::chrono::milliseconds(10));
    work.reset();
    io.run();
  });
  client.join();
  loop.join();

  for (const auto& reader : {first, second}) {
    EXPECT_TRUE(reader->is_open());
    const auto frames = reader->frames();
    ASSERT_EQ(frames.size(), kEvents + 1u) << "events lost";
    for (int i = 0; i < kEvents; ++i)
      EXPECT_EQ(Json::parse(frames[i + 1])["data"]["seq"], i) << "out of order";
  }
  EXPECT_EQ(other->frames().size(), 2u);
  const auto warnings = logs->texts("parlo_service", spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("the relay is ", 0), 0u) << warnings[0];
  EXPECT_NE(warnings[0].find(" for u1 "), std::string::npos) << warnings[0];
  EXPECT_TRUE(logs->texts("parlo_service", spdlog::level::err).empty());
  EXPECT_TRUE(logs->texts("websocket_hub", spdlog::level::warn).empty()) << "a reader was cut";
  EXPECT_EQ(hub.get_connection_stats()["users"], (Json{{"u1", 2}, {"u2", 1}}));
}

// A lane that hands nothing over for the stuck limit (a loop that never runs) is given up on:
// the client's thread goes on, the events that do not fit are dropped, named as the relay's,
// and counted once the lane moves again. Nobody is cut.
TEST(EventRelay, ALaneThatHandsNothingOverIsGivenUpOn) {
  LogCapture logs;
  boost::asio::io_context io;
  websocket::ConnectionManager hub(kBudget);
  EventRelay relay(io.get_executor(), hub, std::chrono::milliseconds(200));
  auto reader = connected(hub, "u1");
  logs->clear();

  constexpr int kEvents = 30;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kEvents; ++i) relay.relay(event_of(10 * 1024), std::string("u1"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5))
      << "the client's thread waited for every event";
  const auto errors = logs->texts("parlo_service", spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("处理消息失败: the relay handed nothing over for ", 0), 0u)
      << errors[0];

  io.run();
  EXPECT_TRUE(reader->is_open());
  const std::size_t kept = reader->frames().size() - 1;
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, static_cast<std::size_t>(kEvents));
  EXPECT_TRUE(logs->contains(
      fmt::format("the relay moves again; {} events for u1 were dropped", kEvents - kept)))
      << logs->text();
}

TEST(EventRelay, AnEventTheBudgetCouldNeverHoldIsLoggedAndCutsNobody) {
  LogCapture logs;
  boost::asio::io_context io;
  websocket::ConnectionManager hub(kBudget);
  EventRelay relay(io.get_executor(), hub);
  auto reader = connected(hub, "u1");
  relay.relay(event_of(kBudget), std::string("u1"));
  relay.relay(event_of(16), std::string("u1"));
  io.run();
  EXPECT_TRUE(reader->is_open());
  ASSERT_EQ(reader->frames().size(), 2u);  // the welcome, then the small event only
  EXPECT_EQ(Json::parse(reader->frames()[1])["data"]["pad"], std::string(16, 'x'));
  const auto errors = logs->texts("parlo_service", spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("-byte limit, not relayed"), std::string::npos) << errors[0];
}

}  // namespace
}  // namespace corvid::app
