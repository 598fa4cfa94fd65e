// The real corvid binary: what a request costs the server. Keyless callers holding back large
// bodies cost it nearly nothing, memory taken by large bodies goes back, the connection cap
// answers 503 but for the health check, WebSockets count toward it so the descriptors never run
// out, and the descriptor limit it raised at start is logged.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "binary_fixture.hpp"

namespace corvid::test {
namespace {

using namespace std::chrono_literals;

class FrontDoor : public BinaryServer {};

TEST_F(FrontDoor, KeylessCallersHoldingBackLargeBodiesCostAlmostNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Warm up the paths once, so their first-use allocations are not counted.
  {
    RawSocket s(port_);
    s.send_some("POST /api/parlo/send/text HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n");
    s.status();
  }
  const long before = corvid_->rss_kib();
  const std::string head =
      "POST /api/parlo/send/text HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(8u << 20) + "\r\n\r\n";
  const std::string body((8u << 20) - 1, 'x');  // all but the last byte
  std::vector<std::unique_ptr<RawSocket>> callers;
  for (int i = 0; i < 50; ++i) {
    callers.push_back(std::make_unique<RawSocket>(port_));
    ASSERT_TRUE(callers.back()->connected());
    callers.back()->send_some(head);
    callers.back()->send_some(body);  // stops when the server takes no more
  }
  const long during = corvid_->rss_kib();
  for (auto& caller : callers) EXPECT_EQ(caller->status(), 401);
  std::cout << "RSS before " << before << " KiB, with 50 keyless 8 MiB callers " << during
            << " KiB\n";
  if (kSanitized) GTEST_SKIP() << "memory figures need a plain build";
  EXPECT_LT(during - before, 5 * 1024);
}

// What a caller without a key costs while its connection is open, bounded whatever it sends
// (an unfinished header of 8 KB, a refused body drained), and that memory goes back once such
// connections have closed.
TEST_F(FrontDoor, KeylessConnectionsCostLittleAndTheirMemoryGoesBack) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr int kCallers = 1000;
  const std::string unfinished =
      "POST /api/parlo/send/text HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(8000, 'p') + "\r\n";
  const std::string body(60 * 1024, 'b');
  const std::string drained =
      "POST /api/parlo/send/text HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  {
    RawSocket warm(port_);
    warm.send_some(drained);
    warm.status();
  }
  const long before = corvid_->anon_kib();
  struct Case {
    const char* name;
    const std::string& bytes;
    int status;  // 0: no answer expected
  };
  for (const Case c : {Case{"an unfinished 8 KB header", unfinished, 0},
                       Case{"a 60 KiB body drained after the 401", drained, 401}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RawSocket>> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.push_back(std::make_unique<RawSocket>(port_));
      ASSERT_TRUE(callers.back()->connected());
      callers.back()->send_some(c.bytes);
    }
    if (c.status != 0) {
      for (auto& caller : callers) ASSERT_EQ(caller->status(), c.status);
    }
    // The server reads what the callers sent at its own pace: RSS is taken once it is steady.
    long during = corvid_->anon_kib();
    for (const auto until = std::chrono::steady_clock::now() + 3s;
         std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(100ms);
      const long now = corvid_->anon_kib();
      if (now == during) break;
      during = now;
    }
    std::cout << c.name << ": " << (during - before) * 1024 / kCallers << " bytes a connection\n";
    if (!kSanitized) {
      EXPECT_LT((during - before) * 1024 / kCallers, 32 * 1024);
    }
  }
  // All closed now: their memory goes back after a quiet second, but for the reactor's record
  // of each socket, which it keeps for the next one (with the pages those records pin).
  constexpr long kKept = 12 * 1024;
  long after = corvid_->anon_kib();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (after - before > kKept * 2 / 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    after = corvid_->anon_kib();
  }
  std::cout << "RSS before " << before << " KiB, after the callers closed " << after << " KiB\n";
  if (kSanitized) GTEST_SKIP() << "memory figures need a plain build";
  EXPECT_LT(after - before, kKept);
}

TEST_F(FrontDoor, MemoryOfLargeBodiesGoesBack) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string content(7u << 20, 'c');
  const Json body{{"to_uid", "uid_alice"}, {"content", content}};
  const std::string text = body.dump();
  auto send = [&] {
    HttpClient c(port_, 60s);
    return c.request(
        bhttp::verb::post, "/api/parlo/send/text", text,
        {{"Authorization", std::string("Bearer ") + kKey}, {"Content-Type", "application/json"}});
  };
  // The first send warms the pools and buffers every later one reuses.
  ASSERT_EQ(send().status, 400);  // parsed and checked whole; no client is logged in
  const long start = corvid_->rss_kib();
  long peak = start;
  // Under a sanitizer the sends only look for faults on the way: a few are enough.
  const int sends = kSanitized ? 4 : 30;
  for (int i = 0; i < sends; ++i) {
    ASSERT_EQ(send().status, 400);
    peak = std::max(peak, corvid_->rss_kib());
  }
  // Memory is handed back on the side after each large request: poll for it.
  long after = corvid_->rss_kib();
  const auto deadline = std::chrono::steady_clock::now() + (kSanitized ? 0s : 5s);
  while (after - start > 32 * 1024 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    after = corvid_->rss_kib();
  }
  std::cout << "RSS after one 7 MiB send " << start << " KiB, peak " << peak << " KiB, after "
            << sends << " more " << after << " KiB\n";
  if (kSanitized) GTEST_SKIP() << "memory figures need a plain build";
  EXPECT_LT(after - start, 32 * 1024);
}

// Request bodies held in memory stay within one budget (128 MiB): 150 bodies of 7.9 MiB sent at
// once each waited whole for the side pool, taking RSS from 10 MB to 1,257 MB, and an ordinary
// 20 KiB send waited seconds behind them. Now a body past the budget waits unread (its caller
// slowed): the peak stays within the budget and a margin, every body is answered (200, or 503
// had it waited 30 s), and small sends are answered within a second meanwhile.
TEST_F(FrontDoor, ManyLargeBodiesAtOnceStayWithinTheBodyBudget) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(log_in());
  auto send_of = [](std::size_t content) {
    return Json{{"to_uid", "uid_alice"}, {"content", std::string(content, 'c')}}.dump();
  };
  auto head_of = [](const std::string& body) {
    return "POST /api/parlo/send/text HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
           "Authorization: Bearer " +
           std::string(kKey) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n";
  };
  const std::string large = send_of(static_cast<std::size_t>(7.9 * (1 << 20)));
  const std::string large_head = head_of(large);
  const std::string small = send_of(20 * 1024);
  HttpClient smalls(port_, 30s);
  auto send_small = [&] {
    return smalls
        .request(bhttp::verb::post, "/api/parlo/send/text", small,
                 {{"Authorization", std::string("Bearer ") + kKey},
                  {"Content-Type", "application/json"}})
        .status;
  };
  ASSERT_EQ(send_small(), 200);  // warms the paths up
  const long before = corvid_->rss_kib();
  corvid_->reset_peak();

  // Under a sanitizer fewer bodies, still more than twice the budget.
  const int bodies = kSanitized ? 40 : 150;
  std::atomic<int> running{bodies};
  std::atomic<int> served{0};
  std::atomic<int> busy{0};
  std::atomic<int> other{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < bodies; ++i) {
    senders.emplace_back([&] {
      RawSocket socket(port_);
      socket.set_read_timeout(120s);
      // A body past the budget is not read until there is room: its send waits as long.
      const bool sent = socket.send_whole(large_head) && socket.send_whole(large, 120s);
      const int status = socket.status();
      (status == 200 ? served : status == 503 ? busy : other)++;
      if (!sent && status != 503) ++other;
      --running;
    });
  }
  double slowest = 0;
  int smalls_sent = 0;
  while (running > 0) {
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(send_small(), 200);
    ++smalls_sent;
    slowest = std::max(
        slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
    std::this_thread::sleep_for(50ms);
  }
  for (auto& sender : senders) sender.join();
  const long peak = corvid_->peak_kib();
  std::cout << served << " bodies answered 200, " << busy << " 503; " << smalls_sent
            << " small sends meanwhile, the slowest " << slowest << " s; RSS before " << before
            << " KiB, peak " << peak << " KiB\n";
  EXPECT_EQ(served + busy, bodies);
  EXPECT_EQ(other, 0);
  EXPECT_GT(served, 0);
  EXPECT_LT(slowest, kSanitized ? 5.0 : 1.0);
  if (kSanitized) GTEST_SKIP() << "memory figures need a plain build";
  // The budget, and the margin: the large lane's work under way (two bodies parsed, two
  // envelopes built and read back by the client), the client's record of what was sent
  // (16 MiB), and the allocator's slack.
  constexpr long kBudget = 128 * 1024;
  constexpr long kMargin = 128 * 1024;
  EXPECT_LT(peak - before, kBudget + kMargin);
}

// The simulated client keeps the envelopes it was given for the "sent" control: it kept the last
// 100,000 whatever their size, so 320 sends of 2 MiB took RSS to 799 MB and 651 MB stayed. It
// keeps 16 MiB of them at most: memory comes back to within that and a margin.
TEST_F(FrontDoor, ManyLargeSendsLeaveNoMoreThanTheClientsRecordOfThem) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(log_in());
  const std::string text =
      Json{{"to_uid", "uid_alice"}, {"content", std::string(2u << 20, 's')}}.dump();
  auto send = [&](HttpClient& connection) {
    return connection
        .request(bhttp::verb::post, "/api/parlo/send/text", text,
                 {{"Authorization", std::string("Bearer ") + kKey},
                  {"Content-Type", "application/json"}})
        .status;
  };
  {
    HttpClient warm(port_, 60s);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(send(warm), 200);
  }
  const long before = corvid_->rss_kib();
  constexpr int kSenders = 8;
  const int each = kSanitized ? 2 : 40;  // 320 sends in the plain build
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&] {
      HttpClient connection(port_, 60s);
      for (int n = 0; n < each; ++n) sent += send(connection) == 200 ? 1 : 0;
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(sent, kSenders * each);
  // The record's 16 MiB, and room for what the allocator and the pools keep.
  constexpr long kMargin = 32 * 1024;
  long after = corvid_->rss_kib();
  const auto deadline = std::chrono::steady_clock::now() + (kSanitized ? 0s : 10s);
  while (after - before > kMargin && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    after = corvid_->rss_kib();
  }
  std::cout << "RSS before " << before << " KiB, after " << sent << " sends of 2 MiB " << after
            << " KiB\n";
  if (kSanitized) GTEST_SKIP() << "memory figures need a plain build";
  EXPECT_LT(after - before, kMargin);
}

TEST_F(FrontDoor, ConnectionsOverTheCapAre503ButTheHealthCheckAndTheLimitIsLogged) {
  ASSERT_NO_FATAL_FAILURE(start(Json{{"max_connections", 3}}));
  EXPECT_NE(process_->output().find("descriptor limit"), std::string::npos) << process_->output();
  // Three connections hold the budget's places: a keyless status request is 401 on such a
  // connection and 503 on one past the cap. The start-up probe's connections may still be
  // closing, so each is retried until it holds a place.
  std::vector<std::unique_ptr<HttpClient>> held;
  for (int i = 0; i < 3; ++i) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    while (status != 401 && std::chrono::steady_clock::now() < deadline) {
      auto connection = std::make_unique<HttpClient>(port_, 15s);
      status = connection->get("/api/parlo/status").status;
      if (status == 401)
        held.push_back(std::move(connection));
      else
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(status, 401);
  }
  RawSocket extra(port_);
  ASSERT_TRUE(extra.connected());
  extra.send_some("GET /api/parlo/status HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(extra.status(), 503);
  EXPECT_EQ(HttpClient(port_).get("/health").status, 200);
  EXPECT_TRUE(process_->wait_output(
      [](const std::string& out) {
        return out.find("connection cap of 3 reached") != std::string::npos;
      },
      5s));
  // Room again once one closes.
  held.pop_back();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  while (status != 401 && std::chrono::steady_clock::now() < deadline) {
    status = HttpClient(port_).get("/api/parlo/status").status;  // 0: no answer
    if (status != 401) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 401);
}

// With a limit of 512 descriptors, WebSockets and idle sockets filling every place of the
// budget, and more idle sockets knocking past it: the server never runs out of descriptors, so
// nothing logs "accept failed" over and over, and /health still answers.
TEST_F(FrontDoor, WebSocketsAndIdleSocketsAtTheCapLeaveTheHealthCheckAnswering) {
  ASSERT_NO_FATAL_FAILURE(start(Json::object(), 512));
  const std::string out = process_->output();
  const auto at = out.find("connections: at most ");
  ASSERT_NE(at, std::string::npos) << out;
  const int cap = std::stoi(out.substr(at + 21));
  ASSERT_GT(cap, 100);
  ASSERT_NO_FATAL_FAILURE(log_in());

  const std::string upgrade = std::string("GET /api/ws/connect/uid_standin?api_key=") + kKey +
                              " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  std::vector<std::unique_ptr<RawSocket>> sockets;
  const int websockets = cap * 2 / 3;
  for (int i = 0; i < websockets; ++i) {
    sockets.push_back(std::make_unique<RawSocket>(port_));
    ASSERT_TRUE(sockets.back()->connected());
    sockets.back()->send_some(upgrade);
    ASSERT_EQ(sockets.back()->status(), 101) << "WebSocket " << i;
  }
  // Idle sockets up to the cap, then twice as many again past it.
  for (int i = websockets; i < 3 * cap; ++i) {
    sockets.push_back(std::make_unique<RawSocket>(port_));
    ASSERT_TRUE(sockets.back()->connected());
  }
  EXPECT_TRUE(process_->wait_output(
      [](const std::string& text) { return text.find("connection cap of") != std::string::npos; },
      5s));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(HttpClient(port_).get("/health").status, 200);
  }
  RawSocket keyed(port_);
  keyed.send_some("GET /api/parlo/status HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(keyed.status(), 503);
  std::size_t failures = 0;
  const std::string log = process_->output();
  for (auto pos = log.find("accept failed"); pos != std::string::npos;
       pos = log.find("accept failed", pos + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 0u) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
}

}  // namespace
}  // namespace corvid::test
