#pragma once
// Frames: the text of one event or reply as every connection it goes to writes it, made once
// (make_frame()), with what holding one for delivery costs and the limits on what may become one.
// Threads: free functions without state, callable from any thread (the probe's included).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "corvid/utils/json.hpp"

namespace corvid::app::websocket {

// One text frame, shared by every connection it is sent to (serialised once).
using Frame = std::shared_ptr<const std::string>;

// What holding a frame for delivery costs beyond its text: the shared text's own header and
// control block, and its entry in the log (about 100 bytes; small frames make it count).
inline constexpr std::uint64_t kFrameOverhead = 128;
inline std::uint64_t frame_cost(const Frame& frame) { return frame->size() + kFrameOverhead; }

// An event whose frame would be larger than this is logged and not relayed; nobody is cut for it.
inline constexpr std::size_t kMaxFrameBytes = std::size_t{32} << 20;
// Events nested deeper than this are written compact: the indented form grows with the square
// of the depth, the compact one with the size of the event.
inline constexpr std::size_t kMaxIndentedDepth = 256;
// Deeper than this an event is logged and not relayed: writing it out recurses once per level,
// and a thread's stack (a probe thread's, a sanitizer's larger frames) is not sized for more.
inline constexpr std::size_t kMaxFrameDepth = 1000;

// How deep value nests (a scalar is 0, {} or [] is 1); stops counting once past stop_at.
// Iterative, so a hostile depth cannot exhaust the stack.
std::size_t nesting_depth(const Json& value, std::size_t stop_at);

// The text of a frame: two-space indentation, keys in order, UTF-8 raw (invalid bytes replaced).
// Throws std::length_error for data nested deeper than kMaxFrameDepth.
Frame make_frame(const Json& data);

// Local date and time as ISO 8601 without a time zone: "YYYY-MM-DDTHH:MM:SS.ffffff", the
// fraction left out when the microseconds are zero.
std::string iso_local_time(std::chrono::system_clock::time_point when);

}  // namespace corvid::app::websocket
