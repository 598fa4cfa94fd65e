// The server's budget for request bodies held in memory, on real sockets: a body past it waits
// unread (no "100 Continue", nothing read) until room is made, or is answered 503 once the wait
// is over; bodies small enough to parse inline never wait, smaller classes find room beside a
// flood of large bodies, and the smallest waiting body is let in first.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/raw_socket.hpp"
#include "support/wait.hpp"

namespace corvid::app::http {
namespace {

using corvid::test::RawSocket;
using namespace std::chrono_literals;

constexpr std::uint64_t kBudget = 8u << 20;
// Large bodies (from 1 MiB) may hold half of the budget: two of these, not three.
constexpr std::size_t kLarge = 1536 * 1024;

// A send record's body of about `bytes`.
std::string body_of(std::size_t bytes) {
  const std::string head = R"({"to_uid":"u","content":")";
  return head + std::string(bytes - head.size() - 2, 'c') + "\"}";
}

std::string request_of(const std::string& body, bool expect = false) {
  return "POST /held HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
         "application/json\r\n" +
         std::string(expect ? "Expect: 100-continue\r\n" : "") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
}

class BodyBudgetTest : public HttpServerTest {
 protected:
  void adjust(test::TestServerOptions& options) override {
    options.server.body_budget = kBudget;
    options.server.body_wait = body_wait();
  }
  virtual std::chrono::milliseconds body_wait() const { return 30s; }

  // A route whose handler holds its request (and so its body's share of the budget) until the
  // test lets it go, one ticket at a time in the order they came.
  void more_routes(Router& router) override {
    Route held;
    held.method = bhttp::verb::post;
    held.path = "/held";
    held.body = &echo_record();
    held.handler = [this](Request&) -> net::awaitable<Response> {
      const int ticket = entered_++;
      net::steady_timer timer(co_await net::this_coro::executor);
      while (released_ <= ticket) {
        timer.expires_after(2ms);
        co_await timer.async_wait(net::use_awaitable);
      }
      co_return text_response("done");
    };
    router.add(std::move(held));
  }

  // Sends a whole request on a connection of its own; its status comes through the future.
  std::future<int> post(const std::string& body) {
    return std::async(std::launch::async, [this, body] {
      RawSocket socket(port());
      socket.set_read_timeout(30s);
      if (!socket.send_whole(request_of(body) + body)) return -1;
      return socket.status();
    });
  }

  // post, once its handler holds it (so tickets follow the order of the calls).
  std::future<int> held_post(const std::string& body) {
    const int before = entered_;
    auto answer = post(body);
    EXPECT_TRUE(test::wait_until([&] { return entered_ == before + 1; }));
    return answer;
  }

  const BodyBudget& budget() const { return server_->server().body_budget(); }

  std::atomic<int> entered_{0};
  std::atomic<int> released_{0};
};

TEST_F(BodyBudgetTest, ABodyPastTheBudgetWaitsUnreadUntilThereIsRoom) {
  const std::string large = body_of(kLarge);
  auto first = held_post(large);
  auto second = held_post(large);
  EXPECT_EQ(budget().held(), 2 * large.size());

  // A third large body does not fit: no "100 Continue", nothing of it read.
  RawSocket third(port());
  ASSERT_TRUE(third.send_whole(request_of(large, true)));
  ASSERT_TRUE(test::wait_until([this] { return budget().waiting() == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(third.unread(), 0u);
  EXPECT_EQ(budget().held(), 2 * large.size());

  // Meanwhile smaller bodies get in at once: one parsed inline never waits, and one of the
  // medium class finds the room large bodies leave.
  auto inline_body = held_post(body_of(10 * 1024));
  auto medium_body = held_post(body_of(200 * 1024));
  EXPECT_EQ(budget().waiting(), 1u);

  // The first large body done, the third is let in and continued.
  released_ = 1;
  EXPECT_EQ(first.get(), 200);
  EXPECT_EQ(third.status(), 100);
  EXPECT_EQ(budget().waiting(), 0u);
  ASSERT_TRUE(third.send_whole(large));
  ASSERT_TRUE(test::wait_until([this] { return entered_ == 5; }));
  released_ = 5;
  EXPECT_EQ(third.status(), 200);
  for (auto* answer : {&second, &inline_body, &medium_body}) EXPECT_EQ(answer->get(), 200);
  // Each body gave its share back once its handler was done.
  EXPECT_TRUE(test::wait_until([this] { return budget().held() == 0; }));
}

TEST_F(BodyBudgetTest, TheSmallestWaitingBodyIsLetInFirst) {
  const std::string large = body_of(kLarge);
  auto first = held_post(large);
  auto second = held_post(large);
  // A large body waits, then a smaller one comes; when one place frees, the smaller goes first
  // and the larger keeps waiting (both would not fit).
  auto larger = post(large);
  ASSERT_TRUE(test::wait_until([this] { return budget().waiting() == 1; }));
  const std::string smaller = body_of(1100 * 1024);
  auto after = post(smaller);
  ASSERT_TRUE(test::wait_until([this] { return budget().waiting() == 2; }));
  released_ = 1;
  ASSERT_TRUE(test::wait_until([this] { return entered_ == 3; }));
  EXPECT_EQ(budget().held(), large.size() + smaller.size());
  EXPECT_EQ(budget().waiting(), 1u);
  released_ = 4;
  for (auto* answer : {&first, &second, &larger, &after}) EXPECT_EQ(answer->get(), 200);
}

TEST_F(BodyBudgetTest, ABodyWithoutALengthHoldsTheLimitOnlyPastItsFirstPiece) {
  // Chunked: a small body is read and served without the budget even when it is full, a large
  // one is held for and served in full.
  const std::string large = body_of(kLarge);
  auto first = held_post(large);
  auto second = held_post(large);
  auto chunked_post = [this](const std::string& body) {
    return std::async(std::launch::async, [this, body] {
      std::string framed;
      for (std::size_t at = 0; at < body.size(); at += 4096) {
        const std::string piece = body.substr(at, 4096);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        framed += size + piece + "\r\n";
      }
      RawSocket socket(port());
      socket.set_read_timeout(30s);
      socket.send_whole(
          "POST /held HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
          "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
          framed + "0\r\n\r\n");
      return socket.status();
    });
  };
  auto small = chunked_post(body_of(8 * 1024));
  ASSERT_TRUE(test::wait_until([this] { return entered_ == 3; }));
  EXPECT_EQ(budget().held(), 2 * large.size());
  released_ = 3;
  EXPECT_EQ(small.get(), 200);
  EXPECT_EQ(first.get(), 200);
  EXPECT_EQ(second.get(), 200);
  auto big = chunked_post(large);
  ASSERT_TRUE(test::wait_until([this] { return entered_ == 4; }));
  EXPECT_EQ(budget().held(), large.size());  // the limit while it came, then its size
  released_ = 4;
  EXPECT_EQ(big.get(), 200);
}

class ShortBodyWaitTest : public BodyBudgetTest {
 protected:
  std::chrono::milliseconds body_wait() const override { return 300ms; }
};

TEST_F(ShortBodyWaitTest, ABodyNotLetInWithinTheWaitIs503AndItsConnectionCloses) {
  test::LogCapture log("http");
  const std::string large = body_of(kLarge);
  auto first = held_post(large);
  auto second = held_post(large);
  test::HttpClient third(port(), 10s);
  const auto started = std::chrono::steady_clock::now();
  const auto answers = third.raw(request_of(large) + large);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 503);
  EXPECT_EQ(answers[0].json(),
            (Json{{"detail", "Server busy: too many request bodies waiting to be read"}}));
  EXPECT_EQ(answers[0].header("Retry-After"), "1");
  EXPECT_TRUE(third.closed_by_peer());
  EXPECT_GE(waited, 300ms);
  EXPECT_TRUE(log.contains("bodies held in memory kept the budget of 8 MiB full")) << log.text();
  EXPECT_EQ(budget().waiting(), 0u);
  released_ = 2;
  EXPECT_EQ(first.get(), 200);
  EXPECT_EQ(second.get(), 200);
}

}  // namespace
}  // namespace corvid::app::http
