#pragma once
// Named loggers, one channel per module (the Channel constants below). Every logger is created
// here, shares one output and one level, and may be used from any thread. Tests can add a
// capturing sink to read what a module logged.
// The server writes its lines through one bounded asynchronous output (start_async()): a thread
// of its own writes them in order, so no caller waits for the output (a terminal, a pipe, a log
// shipper); lines the output cannot take in time are dropped, and their count is logged once it
// has caught up. Without it (tests in-process) every line is written on the caller's thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace corvid::log {

// The logger of one channel, created on first use and kept for the life of the process. The
// server's own lines go through the Channel constants below; this is for other channels.
std::shared_ptr<spdlog::logger> get(std::string_view channel);

// One channel: its name, and its logger, looked up once (the lookup takes the registry's lock;
// a line through the channel does not). Used as a pointer: log::kHttp->info(...).
class Channel {
 public:
  explicit constexpr Channel(std::string_view name) noexcept : name_(name) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::string_view name() const noexcept { return name_; }
  spdlog::logger& logger() const {
    if (auto* found = logger_.load(std::memory_order_acquire)) return *found;
    return look_up();
  }
  spdlog::logger* operator->() const { return &logger(); }

 private:
  spdlog::logger& look_up() const;

  std::string_view name_;
  // The channel's logger once looked up; loggers live as long as the process.
  mutable std::atomic<spdlog::logger*> logger_{nullptr};
};

// The channels.
inline constinit const Channel kMain{"corvid"};                       // start-up in main
inline constinit const Channel kApplication{"app.main"};              // the application's life
inline constinit const Channel kConfig{"config"};                     // the configuration file
inline constinit const Channel kSecurity{"security"};                 // API keys and access checks
inline constinit const Channel kHttp{"http"};                         // the HTTP server
inline constinit const Channel kService{"parlo_service"};             // the service and its relay
inline constinit const Channel kParloRouter{"parlo_router"};          // the messaging routes
inline constinit const Channel kWebSocketHub{"websocket_hub"};        // the connection registry
inline constinit const Channel kWebSocketRouter{"websocket_router"};  // the WebSocket endpoint
inline constinit const Channel kManager{"ParloManager"};    // the client manager and the probe
inline constinit const Channel kInstance{"ParloInstance"};  // the client binding
inline constinit const Channel kXdg{"xdg"};                 // helper files and folders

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
