/*
 * Turns event data into a shared text frame and formats local timestamps. make_frame measures
 * nesting with the iterative nesting_depth before serialising. Data up to kMaxIndentedDepth gets
 * the indented form, data up to kMaxFrameDepth gets the compact form, and deeper data throws.
 */
#include "corvid/app/websocket/frame.hpp"

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvid::app::websocket {

std::size_t nesting_depth(const Json& value, std::size_t stop_at) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    const std::size_t inner = depth + 1;
    deepest = std::max(deepest, inner);
    // Example: {"a":[1]} gives 2, the object at 1 and the array at 2. Returning early means any
    // result above stop_at only says "too deep", not the true depth.
    if (deepest > stop_at) return deepest;
    for (const auto& child : *node)
      if (child.is_structured()) stack.emplace_back(&child, inner);
  }
  return deepest;
}

std::string iso_local_time(std::chrono::system_clock::time_point when) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  // Example: one microsecond before the epoch gives micros -1, so seconds 0 and fraction -1, which
  // the floor below turns into seconds -1 and fraction 999999.
  std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  long fraction = static_cast<long>(micros % 1'000'000);
  if (fraction < 0) {  // before 1970: floor, not truncate
    fraction += 1'000'000;
    --seconds;
  }
  std::tm local{};
  localtime_r(&seconds, &local);
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (fraction != 0) text += fmt::format(".{:06}", fraction);
  return text;
}

Frame make_frame(const Json& data) {
  // The walk with the lower limit comes first; only data already too deep to indent is walked
  // again, up to kMaxFrameDepth.
  if (nesting_depth(data, kMaxIndentedDepth) > kMaxIndentedDepth) {
    if (nesting_depth(data, kMaxFrameDepth) > kMaxFrameDepth)
      throw std::length_error("nested deeper than " + std::to_string(kMaxFrameDepth) + " levels");
    return std::make_shared<const std::string>(dump_compact(data));
  }
  return std::make_shared<const std::string>(dump_pretty(data));
}

}  // namespace corvid::app::websocket
