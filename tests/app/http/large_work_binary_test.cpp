// The real corvid binary under large bodies and answers: JSON bodies of many distinct keys cost
// it time linear in their size and never hold a loop thread (the health check answers beside
// them), keys chosen to share one hash cost no more than random ones, a stop signal during
// them ends the process within its bound, and the memory of a 100 MB answer goes back.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "binary_fixture.hpp"
#include "support/colliding_keys.hpp"

namespace corvid::test {
namespace {

using namespace std::chrono_literals;

// The instrumented builds parse many times slower: their bodies are smaller and their bounds
// wider.
constexpr std::size_t kLargeBody = kSanitized ? 1u << 20 : 8u << 20;
constexpr double kSlowdown = kSanitized ? 10 : 1;

// {"k0":0,"k1":1,...} of nearly `bytes` (never more), every key distinct: the shape whose
// parse was quadratic in its size.
std::string distinct_keys(std::size_t bytes) {
  std::string text = "{";
  for (std::size_t i = 0;; ++i) {
    const std::string member = (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    if (text.size() + member.size() + 1 > bytes) break;
    text += member;
  }
  return text + "}";
}

class LargeWork : public BinaryServer {
 protected:
  // A send of `body`, answered 422 (it has none of the fields a text needs) once it is parsed.
  int post(HttpClient& connection, const std::string& body) {
    auto headers = key();
    headers.emplace_back("Content-Type", "application/json");
    return connection.request(bhttp::verb::post, "/api/parlo/send/text", body, headers).status;
  }
};

TEST_F(LargeWork, DistinctKeyBodiesAreParsedInLinearTimeBesideAHealthCheckThatKeepsAnswering) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (const std::size_t size : {std::size_t{1} << 20, kLargeBody}) {
    SCOPED_TRACE(size);
    const std::string body = distinct_keys(size);
    HttpClient connection(port_, 90s);
    const double before = corvid_->cpu_seconds();
    EXPECT_EQ(post(connection, body), 422);
    const double spent = corvid_->cpu_seconds() - before;
    std::cout << size << " bytes of distinct keys: " << spent << " s of the server's CPU\n";
    EXPECT_LT(spent, 2.0 * kSlowdown);
  }

  // Eight large bodies, and eight of 255 KiB (parsed on a loop thread before) sent three times
  // each, while /health is asked again and again on a connection of its own.
  const std::string large = distinct_keys(kLargeBody);
  const std::string medium = distinct_keys(255 * 1024);
  std::atomic<int> running{16};
  std::atomic<int> answered{0};
  std::vector<std::thread> posters;
  for (int i = 0; i < 16; ++i) {
    posters.emplace_back([&, i] {
      try {
        // The large bodies queue for the side pool's two lanes: the last answer may come well
        // over 15 s after its body was sent beside a full test run.
        HttpClient connection(port_, 90s);
        for (int round = 0; round < (i < 8 ? 1 : 3); ++round) {
          if (post(connection, i < 8 ? large : medium) == 422) ++answered;
        }
      } catch (const std::exception&) {
        // counted as unanswered; a throw here would end the test process and leave the server
      }
      --running;
    });
  }
  std::vector<double> latencies;
  HttpClient health(port_, 15s);
  while (running > 0) {
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(health.get("/health").status, 200);
    latencies.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked)
            .count());
  }
  for (auto& poster : posters) poster.join();
  EXPECT_EQ(answered, 8 + 8 * 3);
  ASSERT_FALSE(latencies.empty());
  std::sort(latencies.begin(), latencies.end());
  const double p99 = latencies[latencies.size() * 99 / 100];
  std::cout << latencies.size() << " health checks beside the bodies: p99 " << p99 << " ms\n";
  EXPECT_LT(p99, 250 * kSlowdown);
}

// Keys that share one value of the standard library's string hash, whatever its seed (the index
// of large objects hashed with it: 2^14 such keys took 1.34 s of CPU, four times as long for
// each doubling), cost the server no more than random keys of the same length.
TEST_F(LargeWork, KeysThatShareTheStandardHashCostWhatRandomKeysCost) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto colliding = colliding_keys(14);
  ASSERT_EQ(std::hash<std::string_view>{}(colliding.front()),
            std::hash<std::string_view>{}(colliding.back()));
  // The least of three posts: the one the machine disturbed least.
  auto cost = [&](const std::string& body) {
    HttpClient connection(port_, 90s);
    double least = 1e9;
    for (int i = 0; i < 3; ++i) {
      const double before = corvid_->cpu_seconds();
      EXPECT_EQ(post(connection, body), 422);
      least = std::min(least, corvid_->cpu_seconds() - before);
    }
    return least;
  };
  const double spent = cost(object_of(colliding));
  const double random = cost(object_of(random_keys(colliding.size(), colliding.front().size())));
  std::cout << colliding.size() << " keys of one std::hash: " << spent
            << " s of the server's CPU, random keys of the same length " << random << " s\n";
  EXPECT_LT(spent, 3 * random + 0.05 * kSlowdown);
}

// More large bodies than the side pool parses within the stop's bound: what still runs or waits
// there at the end is abandoned, and the process ends within the bound all the same.
TEST_F(LargeWork, AStopSignalDuringLargeBodiesEndsTheProcessWithinItsBound) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string body = distinct_keys(kLargeBody);
  constexpr int kBodies = 24;
  // Each poster counts once its body is handed over whole: the server parses it from then on.
  std::atomic<int> sent{0};
  std::vector<std::thread> posters;
  for (int i = 0; i < kBodies; ++i) {
    posters.emplace_back([&] {
      RawSocket socket(port_);
      socket.send_some("POST /api/parlo/send/text HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                       std::string(kKey) +
                       "\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n");
      socket.send_whole(body);
      ++sent;
      socket.status();  // whatever comes: 422, 503 or the connection closed
    });
  }
  const auto all_sent = std::chrono::steady_clock::now() + 30s;
  while (sent < kBodies && std::chrono::steady_clock::now() < all_sent) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(sent, kBodies);
  const auto signalled = std::chrono::steady_clock::now();
  process_->signal(SIGTERM);
  const auto status = process_->wait_for(15s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  for (auto& poster : posters) poster.join();
  ASSERT_TRUE(status.has_value()) << "still running 15 s after SIGTERM\n" << process_->output();
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << process_->output();
  EXPECT_LT(took, 10s + 500ms);
  if (!kSanitized) {
    EXPECT_NE(process_->output().find("still running; exiting without them"), std::string::npos)
        << process_->output().substr(0, 4000);
  }
}

TEST_F(LargeWork, MemoryOfALargeAnswerGoesBackAndTheAnswerIsHeldOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(log_in());
  // 300 rows of 100 KB: an answer of about 30 MB, large enough that copies of it or memory
  // kept would show, small enough for the simulated client to make within its 2 s query budget
  // (it cuts a longer query off) and for the route's 10 s wait beside a full test run; rows this
  // size cost it little more than their bytes. The instrumented build runs many times slower.
  const int rows = kSanitized ? 50 : 300;
  const std::size_t whole = static_cast<std::size_t>(rows) * 100'000;
  const std::string query = Json{
      {"sql",
       "with recursive c(x) as (select 1 union all select x + 1 "
       "from c limit " +
           std::to_string(rows) + ") select x, hex(zeroblob(50000)) from c"},
      {"db", 1}}.dump();
  std::string head;  // what the last answer began with
  auto ask = [&] {
    RawSocket socket(port_);
    // The first byte comes once the whole answer is built: seconds alone, more beside a full
    // test run.
    socket.set_read_timeout(std::chrono::seconds(90));
    socket.send_some(
        "POST /api/parlo/sql_query HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Authorization: Bearer " +
        std::string(kKey) + "\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(query.size()) + "\r\n\r\n" + query);
    const std::size_t got = socket.read_all();
    head = socket.head();
    return got;
  };
  const long before = corvid_->rss_kib();
  auto settled = [&](std::chrono::seconds limit) {
    long now = corvid_->rss_kib();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (now - before > 16 * 1024 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      now = corvid_->rss_kib();
    }
    return now;
  };
  // A machine busy with other builds can starve the client past its query budget or the
  // route's wait for the reply (an answer of a few hundred bytes): such an attempt says
  // nothing of the memory, so it is made again once what it left has gone back.
  std::size_t answer = 0;
  long peak = 0;
  for (int attempt = 0; attempt < 3 && answer <= whole; ++attempt) {
    if (attempt > 0) {
      std::cout << "attempt " << attempt << " was not answered whole:\n" << head << "\n";
      settled(30s);
    }
    // Forget the peak so far: VmHWM from here is this answer's.
    corvid_->reset_peak();
    answer = ask();
    peak = corvid_->peak_kib();
  }
  EXPECT_GT(answer, whole) << head;  // the whole answer came
  const long after = settled(10s);
  std::cout << "an answer of " << answer << " bytes: RSS before " << before << " KiB, peak " << peak
            << " KiB, after " << after << " KiB\n";
  if (kSanitized) GTEST_SKIP() << "memory figures need a plain build";
  EXPECT_LT(after - before, 16 * 1024);
  // The client's reply parsed, then written out once: the peak stays well under the seven
  // copies it was before.
  EXPECT_LT(static_cast<double>(peak - before) * 1024, 5.0 * static_cast<double>(answer));
}

}  // namespace
}  // namespace corvid::test
