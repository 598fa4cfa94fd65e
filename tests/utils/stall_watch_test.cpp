#include "corvid/utils/stall_watch.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "support/wait.hpp"

namespace corvid {
namespace {

using namespace std::chrono_literals;
using Clock = StallWatch::Clock;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(StallWatch, ProgressMovesTheDeadlineAndALookIsDueEveryPollOrAtTheDeadline) {
  struct Step {
    const char* name;
    Clock::duration at;  // since the start
    std::uint64_t taken;
    std::uint64_t new_bytes;
    Clock::duration since;  // the previous look
    bool stalled;
    Clock::duration next_look;
  };
  // limit 1000 ms, a look at least every 250 ms; the peer had taken 100 bytes at the start.
  const std::vector<Step> steps = {
      {"nothing taken yet", 250ms, 100, 0, 0ms, false, 500ms},
      {"some taken: the deadline moves", 400ms, 160, 60, 250ms, false, 650ms},
      {"nothing more", 900ms, 160, 0, 400ms, false, 1150ms},
      {"within the last poll the deadline comes first", 1300ms, 160, 0, 900ms, false, 1400ms},
      {"a count that does not grow is no progress", 1399ms, 150, 0, 1300ms, false, 1400ms},
      {"a full limit since the last progress", 1400ms, 160, 0, 1399ms, true, 1400ms},
      {"progress after the deadline still counts", 1500ms, 161, 1, 1400ms, false, 1750ms},
  };
  const auto start = Clock::now();
  StallWatch watch(1000ms, 250ms);
  watch.start(100, start);
  EXPECT_EQ(watch.deadline(), start + 1000ms);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const auto now = start + step.at;
    const auto progress = watch.look(step.taken, now);
    EXPECT_EQ(progress.bytes, step.new_bytes);
    EXPECT_EQ(progress.since, start + step.since);
    EXPECT_EQ(watch.stalled(now), step.stalled);
    EXPECT_EQ(watch.next_look(now), start + step.next_look);
  }
  EXPECT_EQ(watch.taken(), 161u);
}

// Over a real loopback connection: bytes the peer has not read stay unsent in the kernel's send
// queue once the peer's receive window is full, so what it took (written less unsent) stops
// growing and the watch sees a stall; once it reads, what it took grows by what it read.
TEST(StallWatch, ThePeersPaceOverLoopbackIsWhatTheKernelNoLongerHolds) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket writer(io, tcp::v4());
  writer.set_option(asio::socket_base::send_buffer_size(16 * 1024));
  writer.connect(acceptor.local_endpoint());
  tcp::socket reader = acceptor.accept();
  writer.non_blocking(true);
  const int fd = writer.native_handle();

  // Writes until the socket takes no more: the peer reads nothing.
  const std::string chunk(4096, 'x');
  std::uint64_t written = 0;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = writer.write_some(asio::buffer(chunk), ec);
    if (ec) break;
    written += n;
  }
  ASSERT_GT(written, 0u);
  // The peer's window is full: part of what was written waits in the send queue, and stays
  // there (two readings in a row agree) while the peer reads nothing.
  std::size_t last = 0;
  ASSERT_TRUE(test::wait_until([&] {
    const std::size_t now = unsent_bytes(fd);
    const bool settled = now > 0 && now == last;
    last = now;
    return settled;
  }));
  const auto taken = [&] { return written - std::min<std::uint64_t>(written, unsent_bytes(fd)); };

  const auto start = Clock::now();
  StallWatch watch(1000ms, 250ms);
  watch.start(taken(), start);
  struct Phase {
    const char* name;
    std::size_t read;  // what the peer reads before the look
    Clock::duration at;
    bool progress;
    bool stalled;
  };
  const std::vector<Phase> phases = {
      {"the peer reads nothing", 0, 500ms, false, false},
      {"still nothing at the deadline", 0, 1000ms, false, true},
      {"the peer reads everything", 0, 1200ms, true, false},
  };
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.name);
    if (phase.progress) {
      std::vector<char> sink(written);
      asio::read(reader, asio::buffer(sink));
      ASSERT_TRUE(test::wait_until([&] { return unsent_bytes(fd) == 0; }));
    }
    const auto now = start + phase.at;
    const auto seen = watch.look(taken(), now);
    EXPECT_EQ(seen.bytes > 0, phase.progress);
    EXPECT_EQ(watch.stalled(now), phase.stalled);
  }
  EXPECT_EQ(watch.taken(), written);
}

TEST(StallWatch, ASocketThatCannotTellHasNothingUnsent) {
  EXPECT_EQ(unsent_bytes(-1), 0u);
  asio::io_context io;
  tcp::socket unconnected(io);
  unconnected.open(tcp::v4());
  EXPECT_EQ(unsent_bytes(unconnected.native_handle()), 0u);
}

}  // namespace
}  // namespace corvid
