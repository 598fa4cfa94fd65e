// The keep-alive through the real corvid binary: readers at 20 KB/s and 50 KB/s behind a 20 MB
// burst, each answering every ping as soon as it reads it, are kept past the point where a ping
// waiting behind their backlog used to cut them (about 40 s); a reader that stops taking data
// beside them is still cut after the stall deadline, once, at warning, with its figure, and
// leaves one disconnect line. The test waits out that window: about 45 s.
#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "app/websocket/raw_peer.hpp"
#include "app/websocket/ws_binary_fixture.hpp"
#include "support/wait.hpp"

namespace corvid::test {
namespace {

using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

TEST(KeepAlive, SlowReadersBehindABurstAreKeptAReaderThatStopsIsCut) {
  Corvid corvid(0, Json{{"ws_stall_timeout", 10}});
  ASSERT_TRUE(corvid.start()) << corvid.output();
  constexpr int kSmallBuffer = 16 * 1024;
  RawPeer slow20(corvid.port(), corvid.key(), kUid, kSmallBuffer);
  RawPeer slow50(corvid.port(), corvid.key(), kUid, kSmallBuffer);
  RawPeer stops(corvid.port(), corvid.key(), kUid, kSmallBuffer);
  ASSERT_TRUE(slow20.accepted() && slow50.accepted() && stops.accepted());
  ASSERT_TRUE(wait_until([&] { return corvid.connections() == 3; }, 10s));
  slow20.start({.pace = 20'000});
  slow50.start({.pace = 50'000});
  stops.start({.stop_after_bytes = 256 << 10});
  // 20 MB: within the budget, hundreds of seconds of reading for the slow ones.
  ASSERT_TRUE(corvid.inject(200, 100'000));

  // Past the old cut; any end of a slow reader fails at once.
  EXPECT_FALSE(wait_until([&] { return slow20.seen().ended || slow50.seen().ended; }, 35s))
      << corvid.lines_with("发送消息失败");
  const std::uint64_t taken20 = slow20.seen().bytes;
  const std::uint64_t taken50 = slow50.seen().bytes;
  EXPECT_FALSE(wait_until([&] { return slow20.seen().ended || slow50.seen().ended; }, 10s))
      << corvid.lines_with("发送消息失败");
  EXPECT_GT(slow20.seen().bytes, taken20) << "the 20 KB/s reader took nothing in its last 10 s";
  EXPECT_GT(slow50.seen().bytes, taken50) << "the 50 KB/s reader took nothing in its last 10 s";

  // The one that stopped reading was cut (it no longer reads, so it learns nothing of it).
  EXPECT_EQ(corvid.connections(), 2);
  const std::string out = corvid.output();
  EXPECT_EQ(count_of(out, std::string("| warning | websocket_hub | 向用户 ") + kUid +
                              " 发送消息失败: no byte taken for "),
            1u)
      << corvid.lines_with("发送消息失败");
  EXPECT_EQ(count_of(out, "发送消息失败"), 1u) << corvid.lines_with("发送消息失败");
  EXPECT_EQ(count_of(out, std::string("WebSocket连接断开: ") + kUid), 1u)
      << corvid.lines_with("WebSocket连接断开");
}

}  // namespace
}  // namespace corvid::test
