// The asynchronous log output, as the server runs it, in front of a slow output (a sink that
// takes a millisecond a line, as a terminal or a pipe read slowly would): the lines keep their
// order, a caller never waits for the output, and the lines past the output's bound are dropped
// and counted in one line once the output has caught up. Each test runs in a process of its
// own, so switching the process's output to the asynchronous one touches no other test.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include "corvid/utils/log.hpp"

namespace corvid::log {
namespace {

using namespace std::chrono_literals;

class SlowSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::this_thread::sleep_for(1ms);
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;  // guarded by the base sink's mutex_
};

// The index of a "line N" text; -1 for any other line.
int index_of(const std::string& line) {
  return line.rfind("line ", 0) == 0 ? std::stoi(line.substr(5)) : -1;
}

TEST(AsyncLog, ASlowOutputDropsLinesInsteadOfSlowingTheCallerAndCountsThem) {
  auto output = std::make_shared<SlowSink>();
  add_sink(output);
  start_async({.lines = 100, .bytes = std::size_t{1} << 20, .report_every = 60s});
  auto log = get("test");

  // Within the bound: every line, in order, and nothing to report.
  for (int i = 0; i < 50; ++i) log->info("line {}", i);
  ASSERT_TRUE(drain(10s));
  std::vector<std::string> lines = output->lines();
  ASSERT_EQ(lines.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(lines[i], fmt::format("line {}", i));

  // Far past it: the caller goes on at its own pace (5,000 lines at a millisecond each would
  // take 5 s), what the output took keeps its order, a warning amid the flood still finds room,
  // and the rest is counted in one line.
  constexpr int kBurst = 5000;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 50; i < 50 + kBurst; ++i) {
    if (i == 50 + kBurst / 2) log->warn("a warning amid the flood");
    log->info("line {}", i);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the caller waited for the output";
  ASSERT_TRUE(drain(30s));
  lines = output->lines();
  ASSERT_GT(lines.size(), 52u);
  std::vector<int> burst;
  for (std::size_t i = 50; i + 1 < lines.size(); ++i) {
    if (lines[i] != "a warning amid the flood") burst.push_back(index_of(lines[i]));
  }
  EXPECT_EQ(lines.size() - 50 - 1 - burst.size(), 1u) << "the warning was not written once";
  EXPECT_GE(burst.size(), 75u) << "the output held less than its bound for ordinary lines";
  EXPECT_LT(burst.size(), static_cast<std::size_t>(kBurst));
  for (std::size_t i = 1; i < burst.size(); ++i)
    EXPECT_LT(burst[i - 1], burst[i]) << "out of order at " << i;
  EXPECT_EQ(lines.back(), fmt::format("{} log lines dropped: the output was slower than the server",
                                      kBurst - burst.size()));
}

}  // namespace
}  // namespace corvid::log
