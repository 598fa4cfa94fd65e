// Delivery does not wait for the log's output, through the real corvid binary: with the
// server's output a pipe read at about 20 MB/s (a terminal, `| tee`, a log shipper), a burst of
// 100,000 events of 1 KB reaches a reader at full speed whole and in order, nobody is cut, and
// the lines the output could not take are counted in the log once it has caught up.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "app/websocket/raw_peer.hpp"
#include "app/websocket/ws_binary_fixture.hpp"
#include "support/wait.hpp"

namespace corvid::test {
namespace {

using namespace std::chrono_literals;

TEST(LogOutput, ASlowOutputNeitherSlowsNorCutsAReaderAndTheDroppedLinesAreCounted) {
  // Under a sanitizer the relay is several times slower: the output's pace comes down further
  // still, so it stays the slower of the two.
  CorvidBinary corvid({.control_socket = true, .output_rate = 20'000'000 / (kScale * kScale)});
  ASSERT_TRUE(corvid.start()) << corvid.output();
  ASSERT_TRUE(corvid.open_and_log_in()) << corvid.output();
  RawPeer reader(corvid.port(), corvid.key(), kUid);
  ASSERT_TRUE(reader.accepted());
  ASSERT_TRUE(wait_until(
      [&] {
        const Json stats = Json::parse(corvid.get("/api/ws/stats").body, nullptr, false);
        return stats.is_object() && stats["data"]["total_connections"] == 1;
      },
      10s));

  const int events = 100'000 / kScale;
  reader.start({.want = events});
  ASSERT_TRUE(corvid.control()
                  .command({{"cmd", "inject"},
                            {"message", {{"type", 11046}, {"data", {{"content", "burst"}}}}},
                            {"count", events},
                            {"interval_ms", 0},
                            {"stamp", true},
                            {"size", 1000}})
                  .value("ok", false));
  ASSERT_TRUE(reader.wait(120s)) << "the reader never finished";
  const auto seen = reader.seen();
  EXPECT_EQ(seen.events, events);
  EXPECT_TRUE(seen.unbroken) << "lost or reordered frames";
  EXPECT_FALSE(seen.ended) << corvid.lines_with("发送消息失败");

  EXPECT_TRUE(corvid.process().wait_for_output(
      "log lines dropped: the output was slower than the server", 30s))
      << corvid.lines_with("| warning |");
  EXPECT_FALSE(corvid.logged("发送消息失败")) << corvid.lines_with("发送消息失败");
  EXPECT_FALSE(corvid.logged("dropped until it moves again")) << corvid.lines_with("relay");
}

}  // namespace
}  // namespace corvid::test
