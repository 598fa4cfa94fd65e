#pragma once
// Named loggers, one channel per module ("ParloManager", "ParloInstance", "websocket_hub",
// "parlo_service", ...). Every logger is created here, shares one output and one level, and may
// be used from any thread. Tests can add a capturing sink to read what a module logged.
// The server writes its lines through one bounded asynchronous output (start_async()): a thread
// of its own writes them in order, so no caller waits for the output (a terminal, a pipe, a log
// shipper); lines the output cannot take in time are dropped, and their count is logged once it
// has caught up. Without it (tests in-process) every line is written on the caller's thread.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace corvid::log {

// The logger of one channel, created on first use and kept for the life of the process.
std::shared_ptr<spdlog::logger> get(std::string_view channel);

// Applies to every channel, present and future.
void set_level(spdlog::level::level_enum level);

// Adds a sink to every channel, present and future (tests capture lines with it). Call before
// the threads that log start.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// What the asynchronous output holds at most: lines taken and not yet written, and their bytes
// (a line larger than that goes only when nothing else waits). A line past either is dropped;
// lines below warning may take three quarters of each, so warnings and errors keep room.
struct AsyncLimits {
  // Each line's place in the queue is allocated up front (some 400 bytes): a few hundred lines
  // of room keep the idle server small.
  std::size_t lines = 256;
  std::size_t bytes = std::size_t{4} << 20;
  // Lines dropped are counted, and the count is logged once the output has written every line
  // it held, or after this while the output stays behind.
  std::chrono::milliseconds report_every{std::chrono::seconds(10)};
};

// From now on every channel's lines go through the asynchronous output. Call once, before any
// other thread logs (main does, first thing).
void start_async(AsyncLimits limits = {});

// Waits up to limit for the asynchronous output to write every line it holds (at once without
// it); true when it did. For the ways out of the process, which would lose those lines.
bool drain(std::chrono::milliseconds limit);

}  // namespace corvid::log
