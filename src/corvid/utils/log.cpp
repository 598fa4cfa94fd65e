#include "corvid/utils/log.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "corvid/utils/never_destroyed.hpp"

namespace corvid::log {
namespace {

using Clock = std::chrono::steady_clock;

// Room in the output's queue beyond its line limit, for the lines that report drops (counted,
// never refused), so the queue itself never has to drop one.
constexpr std::size_t kQueueSlack = 16;

// The asynchronous output: spdlog's thread pool (one thread, so the lines keep their order)
// behind a count of what it holds. Every channel's logger hands its formatted line to take(),
// which queues it or, past the limits, counts it dropped; the output's thread writes it to the
// sinks, the last of which calls written(). Threads may log while the process exits.
class AsyncOutput {
 public:
  AsyncOutput(AsyncLimits limits, std::vector<spdlog::sink_ptr> sinks)
      : limits_(limits),
        pool_(std::make_shared<spdlog::details::thread_pool>(limits.lines + kQueueSlack, 1)),
        backend_(std::make_shared<spdlog::async_logger>(
            "output", sinks.begin(), sinks.end(), pool_,
            spdlog::async_overflow_policy::overrun_oldest)) {}

  // Any thread: queues the line, or drops it when the output holds its limit already. Lines at
  // warning and above may fill the whole limit, the others three quarters of it: a flood of
  // ordinary lines (each event is logged whole) never crowds out a cut or an error.
  void take(const spdlog::details::log_msg& msg) {
    const bool urgent = msg.level >= spdlog::level::warn;
    const std::size_t line_limit = urgent ? limits_.lines : limits_.lines - limits_.lines / 4;
    const std::size_t byte_limit = urgent ? limits_.bytes : limits_.bytes - limits_.bytes / 4;
    const std::size_t size = msg.payload.size();
    const std::size_t lines = lines_.fetch_add(1);
    const std::size_t bytes = bytes_.fetch_add(size);
    if (lines >= line_limit || (bytes > 0 && bytes + size > byte_limit)) {
      lines_.fetch_sub(1);
      bytes_.fetch_sub(size);
      if (dropped_.fetch_add(1) == 0) first_drop_.store(Clock::now().time_since_epoch().count());
      return;
    }
    post(msg);
  }

  // The output's thread, once every sink wrote the line: reports the lines dropped once the
  // output has caught up (or, while it stays behind, every report_every). The report is taken
  // before this line is let go, so a drain never finds the output empty in between.
  void written(const spdlog::details::log_msg& msg) {
    if (dropped_.load() > 0) {
      const auto since = Clock::now().time_since_epoch() - Clock::duration(first_drop_.load());
      if (lines_.load() == 1 || since >= limits_.report_every) {
        if (const std::size_t dropped = dropped_.exchange(0); dropped > 0) {
          const std::string text =
              fmt::format("{} log lines dropped: the output was slower than the server", dropped);
          lines_.fetch_add(1);
          bytes_.fetch_add(text.size());
          post(spdlog::details::log_msg(spdlog::source_loc{}, "log", spdlog::level::warn, text));
        }
      }
    }
    lines_.fetch_sub(1);
    bytes_.fetch_sub(msg.payload.size());
  }

  bool drain(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (lines_.load() > 0) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // The sinks the lines are written to (the last one is the count's); change them only before
  // lines are written.
  std::vector<spdlog::sink_ptr>& sinks() { return backend_->sinks(); }

 private:
  void post(const spdlog::details::log_msg& msg) {
    auto backend = backend_;
    pool_->post_log(std::move(backend), msg, spdlog::async_overflow_policy::overrun_oldest);
  }

  const AsyncLimits limits_;
  const std::shared_ptr<spdlog::details::thread_pool> pool_;
  const std::shared_ptr<spdlog::async_logger> backend_;
  std::atomic<std::size_t> lines_{0};  // taken and not yet written
  std::atomic<std::size_t> bytes_{0};  // their payloads
  std::atomic<std::size_t> dropped_{0};
  std::atomic<Clock::rep> first_drop_{0};  // when the first drop not yet reported came
};

// The output's two ends as sinks: a logger's one sink in asynchronous mode hands each line to
// take(); the output's last sink tells written() that the line is out.
template <void (AsyncOutput::*Step)(const spdlog::details::log_msg&)>
class OutputSink final : public spdlog::sinks::sink {
 public:
  explicit OutputSink(AsyncOutput& output) : output_(output) {}
  void log(const spdlog::details::log_msg& msg) override { (output_.*Step)(msg); }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  AsyncOutput& output_;
};
using TakeSink = OutputSink<&AsyncOutput::take>;
using WrittenSink = OutputSink<&AsyncOutput::written>;

struct Registry {
  Registry() {
    auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    console->set_pattern("%Y-%m-%d %H:%M:%S.%e | %^%-7l%$ | %n | %v");
    sinks.push_back(console);
  }
  std::mutex mutex;  // guards everything below
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  spdlog::level::level_enum level = spdlog::level::info;
  AsyncOutput* output = nullptr;  // set once by start_async
  std::shared_ptr<TakeSink> take;
};

// Probe threads may still log while the process exits.
Registry& registry() {
  static NeverDestroyed<Registry> r;
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view channel) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(channel); it != r.loggers.end()) return it->second;
  std::shared_ptr<spdlog::logger> logger;
  if (r.take) {
    logger = std::make_shared<spdlog::logger>(std::string(channel), r.take);
  } else {
    logger = std::make_shared<spdlog::logger>(std::string(channel), r.sinks.begin(), r.sinks.end());
    logger->flush_on(spdlog::level::warn);
  }
  logger->set_level(r.level);
  r.loggers.emplace(std::string(channel), logger);
  return logger;
}

spdlog::logger& Channel::look_up() const {
  // The registry keeps every logger for good, so the pointer stays valid.
  spdlog::logger* found = get(name_).get();
  logger_.store(found, std::memory_order_release);
  return *found;
}

void set_level(spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.level = level;
  for (auto& [name, logger] : r.loggers) logger->set_level(level);
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks.push_back(sink);
  if (r.output) {
    auto& out = r.output->sinks();
    out.insert(out.end() - 1, sink);  // before the count's own sink
    return;
  }
  for (auto& [name, logger] : r.loggers) logger->sinks().push_back(sink);
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase(r.sinks, sink);
  if (r.output) {
    std::erase(r.output->sinks(), sink);
    return;
  }
  for (auto& [name, logger] : r.loggers) std::erase(logger->sinks(), sink);
}

void start_async(AsyncLimits limits) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.output) return;
  static NeverDestroyed<AsyncOutput> output(limits, r.sinks);
  r.output = &*output;
  r.output->sinks().push_back(std::make_shared<WrittenSink>(*r.output));
  r.take = std::make_shared<TakeSink>(*r.output);
  for (auto& [name, logger] : r.loggers) {
    logger->sinks() = {r.take};
    logger->flush_on(spdlog::level::off);
  }
}

bool drain(std::chrono::milliseconds limit) {
  AsyncOutput* output = nullptr;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    output = r.output;
  }
  return output == nullptr || output->drain(limit);
}

}  // namespace corvid::log
