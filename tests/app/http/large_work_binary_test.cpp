// The real corvid binary under large bodies and answers: JSON bodies of many distinct keys cost
// it time linear in their size and never hold a loop thread (the health check answers beside
// them), keys chosen to share one hash cost no more than random ones, a stop signal during
// them ends the process within its bound, and the memory of a 100 MB answer goes back.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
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

// A request for an SQL answer of `rows` rows, each a number and `hex` hex digits (so about
// rows * hex bytes in all); the simulated client makes rows like these for little more than
// their bytes.
std::string sql_request(int rows, std::size_t hex) {
  const std::string query = Json{
      {"sql", "with recursive c(x) as (select 1 union all select x + 1 from c limit " +
                  std::to_string(rows) + ") select x, hex(zeroblob(" + std::to_string(hex / 2) +
                  ")) from c"},
      {"db", 1}}.dump();
  return "POST /api/parlo/sql_query HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
         "Authorization: Bearer " +
         std::string(kKey) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(query.size()) +
         "\r\n\r\n" + query;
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

// More large bodies than the side pool parses within the stop's bound: some are parsed, the
// rest wait unread for the body budget and are let in as room is made; what still runs on the
// side pool at the end is abandoned, and the process ends within the bound all the same.
TEST_F(LargeWork, AStopSignalDuringLargeBodiesEndsTheProcessWithinItsBound) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string body = distinct_keys(kLargeBody);
  constexpr int kBodies = 24;
  // Each poster counts once its body is handed over whole, or the server has stopped taking it
  // (it waits for room in the body budget): the server has it from then on.
  std::atomic<int> sent{0};
  std::vector<std::thread> posters;
  for (int i = 0; i < kBodies; ++i) {
    posters.emplace_back([&] {
      RawSocket socket(port_);
      socket.send_some("POST /api/parlo/send/text HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                       std::string(kKey) +
                       "\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n");
      const std::size_t first = socket.send_some(body);
      ++sent;
      socket.send_whole(std::string_view(body).substr(first));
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
  std::string head;  // what the last answer began with
  auto ask = [&] {
    RawSocket socket(port_);
    // The first byte comes once the whole answer is built: seconds alone, more beside a full
    // test run.
    socket.set_read_timeout(std::chrono::seconds(90));
    socket.send_some(sql_request(rows, 100'000));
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

// An answer is cut once its reader has taken no byte for 60 s, counted from the last byte it
// took (bytes still in the kernel's queue are not taken): an answer of 20 MB that was not read
// at all was still received whole after 82 s, the deadline having moved with writes the kernel
// accepted. A file answer of 20 MB here (one held in memory, of 1 MiB or more, is cut sooner by
// the answers' minimum rate). This test waits the 60 s out (about 62 s in all).
TEST_F(LargeWork, AnAnswerNotReadAtAllIsCutSixtySecondsAfterItsLastByteTaken) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr std::size_t kAnswer = 20'000'000;
  std::ofstream(corvid_->dir() / "static" / "large.bin") << std::string(kAnswer, 'f');
  RawSocket reader(port_, 16 * 1024);
  ASSERT_TRUE(reader.connected());
  reader.send_some("GET /static/large.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // This side's kernel takes what its window holds once the answer starts, then nothing: the
  // last time that figure grew is when the peer took its last byte.
  const std::string cut_line = "answer cut: its reader took no byte for 60 s";
  std::size_t unread = 0;
  auto last_taken = std::chrono::steady_clock::now();
  auto seen = last_taken;
  const auto give_up = last_taken + 150s;
  bool cut = false;
  while (!cut && seen < give_up) {
    std::this_thread::sleep_for(100ms);
    seen = std::chrono::steady_clock::now();
    if (const std::size_t now = reader.unread(); now != unread) {
      unread = now;
      last_taken = seen;
    }
    cut = corvid_->logged(cut_line);
  }
  ASSERT_TRUE(cut) << corvid_->lines_with("answer cut");
  ASSERT_GT(unread, 0u) << "the answer never started";
  const auto after = std::chrono::duration<double>(seen - last_taken).count();
  std::cout << "cut " << after << " s after the last byte taken\n";
  EXPECT_GE(after, 59.5);
  EXPECT_LE(after, 70);
  // What the server had not handed to its kernel by then never comes.
  EXPECT_LT(reader.read_all(), kAnswer);
}

// Answers of 1 MiB or more hold the answer budget (512 MiB) while they are written, and their
// readers must take 8 KiB a second or more over any 20 s once 20 s have passed. Four readers
// taking 64 KiB every 20 s held the whole budget (for what would have been 11 hours), and
// another caller's 5 MB answer was 503 again and again. Now they are cut within about 20 s of
// slowing down, and the other caller is served then. About a minute; in the plain build only
// (the answers take over 500 MB).
TEST_F(LargeWork, SlowReadersCannotKeepOthersFromTheAnswerBudget) {
  if (kSanitized) GTEST_SKIP() << "answers of 530 MB need a plain build";
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(log_in());
  // 19 rows of 7,000,000 hex digits: 133 MB each. Four fit in the budget with 4.8 MB to spare,
  // so a 5 MB answer does not fit beside them.
  constexpr int kRows = 19;
  constexpr std::size_t kHex = 7'000'000;
  constexpr std::size_t kOther = 5'000'000;
  // One at a time: the simulated client makes each answer in turn, and a loaded machine must
  // not let the last of four wait past the request's own wait. Each is a 200 under way before
  // the next is asked for, and its reader keeps four times the minimum rate until all four
  // are under way (on a loaded machine making them takes longer than the rate's grace); then
  // every reader takes 64 KiB every 20 s.
  std::atomic<bool> slow{false};
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<RawSocket>> readers;
  std::vector<std::thread> reading;
  auto read = [&slow, &stop](RawSocket* reader) {
    while (!stop && !slow && reader->read_up_to(16 * 1024) > 0) {
      std::this_thread::sleep_for(500ms);
    }
    while (!stop && reader->read_up_to(64 * 1024) > 0) {
      for (int step = 0; step < 200 && !stop; ++step) std::this_thread::sleep_for(100ms);
    }
  };
  for (int i = 0; i < 4; ++i) {
    readers.push_back(std::make_unique<RawSocket>(port_, 16 * 1024));
    ASSERT_TRUE(readers.back()->connected());
    readers.back()->send_some(sql_request(kRows, kHex));
    const auto building = std::chrono::steady_clock::now() + 60s;
    while (readers.back()->peek_status() == 0 && std::chrono::steady_clock::now() < building) {
      std::this_thread::sleep_for(50ms);
    }
    const int first = readers.back()->peek_status();
    if (first != 200) {
      stop = true;
      for (auto& thread : reading) thread.join();
    }
    ASSERT_EQ(first, 200) << "answer " << i << "\n" << corvid_->output().substr(0, 4000);
    reading.emplace_back(read, readers.back().get());
  }
  slow = true;
  const auto started = std::chrono::steady_clock::now();
  // Another caller's answer of 5 MB: its status, and the bytes that came.
  auto other = [&](std::size_t& got) {
    RawSocket socket(port_);
    socket.set_read_timeout(30s);
    socket.send_some(sql_request(1, kOther));
    got = socket.read_all();
    return socket.head().rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(socket.head().substr(9, 3)) : 0;
  };
  std::size_t got = 0;
  EXPECT_EQ(other(got), 503);
  int status = 0;
  while (status != 200 && std::chrono::steady_clock::now() < started + 90s) {
    std::this_thread::sleep_for(1s);  // as its Retry-After says
    status = other(got);
  }
  const auto served = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(status, 200);
  EXPECT_GT(got, kOther);
  // Each slow answer is cut, logged with its figures, within about 21 s of its slowing down.
  auto cuts = [&] {
    const std::string output = corvid_->output();
    int count = 0;
    for (auto at = output.find("less than 8192 B/s"); at != std::string::npos;
         at = output.find("less than 8192 B/s", at + 1)) {
      ++count;
    }
    return count;
  };
  while (cuts() < 4 && std::chrono::steady_clock::now() < started + 90s) {
    std::this_thread::sleep_for(100ms);
  }
  const auto all_cut = std::chrono::steady_clock::now() - started;
  stop = true;
  for (auto& thread : reading) thread.join();
  std::cout << "the other caller served after " << std::chrono::duration<double>(served).count()
            << " s, the four slow answers cut after "
            << std::chrono::duration<double>(all_cut).count() << " s\n"
            << corvid_->lines_with("answer cut");
  EXPECT_EQ(cuts(), 4);
  EXPECT_LT(served, 45s);
  EXPECT_LT(all_cut, 45s);
}

}  // namespace
}  // namespace corvid::test
