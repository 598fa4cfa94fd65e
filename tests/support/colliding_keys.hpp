#pragma once
// Keys that all share one value of the standard library's string hash (std::hash of a string,
// 64-bit libstdc++), whatever seed it is given: what a caller can send to make a hash index
// built with that hash walk all of its keys on every lookup. Also random keys of the same
// length, for the cost of the same work without the collisions. Header only (needs
// nlohmann_json).
#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "corvid/utils/json.hpp"

namespace corvid::test {

namespace colliding_detail {

constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;

constexpr std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }

// The multiplicative inverse of an odd number modulo 2^64 (Newton's iteration).
constexpr std::uint64_t inverse(std::uint64_t odd) {
  std::uint64_t x = odd;
  for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
  return x;
}

// How the hash mixes one 8-byte block before folding it in as h = (h ^ mix(block)) * kMul;
// shift_mix is its own inverse, so mix is a bijection that can be run backwards.
constexpr std::uint64_t mix(std::uint64_t block) { return shift_mix(block * kMul) * kMul; }
constexpr std::uint64_t unmix(std::uint64_t mixed) {
  return shift_mix(mixed * inverse(kMul)) * inverse(kMul);
}

inline std::uint64_t load(const std::string& eight) {
  std::uint64_t block = 0;
  std::memcpy(&block, eight.data(), sizeof block);
  return block;
}

inline std::string store(std::uint64_t block) {
  std::string eight(sizeof block, '\0');
  std::memcpy(eight.data(), &block, sizeof block);
  return eight;
}

// Every byte ASCII, so the key is text a JSON string can carry (control bytes escaped).
inline bool ascii(const std::string& bytes) {
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) > 0x7f) return false;
  }
  return true;
}

inline std::string random_ascii(std::mt19937_64& random, std::size_t length) {
  std::uniform_int_distribution<int> byte(0, 0x7f);
  std::string text(length, '\0');
  for (auto& c : text) c = static_cast<char>(byte(random));
  return text;
}

}  // namespace colliding_detail

// 2^bits distinct keys of 16 * bits ASCII bytes, every one with the same std::hash. Two blocks
// x and y whose mixes differ in the top bit alone lead from any state h to the same state after
// "xx" as after "yy": flipping the top bit commutes with multiplying by an odd number, so
// (h ^ mix(y)) * m = ((h ^ mix(x)) * m) ^ 2^63, which the second y flips back. A key is `bits`
// such pairs, each "xx" or "yy". (y differs from x by a fixed amount in its upper six bytes, so
// no pair of printable blocks exists: the keys hold control bytes too.)
inline std::vector<std::string> colliding_keys(int bits) {
  using namespace colliding_detail;
  static_assert(std::endian::native == std::endian::little);
  std::mt19937_64 random(20261211);
  std::string x;
  std::string y;
  do {
    x = random_ascii(random, 8);
    y = store(unmix(mix(load(x)) ^ kTopBit));
  } while (!ascii(y));
  const std::string pairs[2] = {x + x, y + y};
  std::vector<std::string> keys;
  keys.reserve(std::size_t{1} << bits);
  for (std::uint64_t choice = 0; choice < (std::uint64_t{1} << bits); ++choice) {
    std::string key;
    for (int bit = 0; bit < bits; ++bit) key += pairs[(choice >> bit) & 1];
    keys.push_back(std::move(key));
  }
  return keys;
}

// `count` random keys of `length` ASCII bytes, drawn as the colliding ones' bytes are.
inline std::vector<std::string> random_keys(std::size_t count, std::size_t length) {
  std::mt19937_64 random(20261212);
  std::vector<std::string> keys(count);
  for (auto& key : keys) key = colliding_detail::random_ascii(random, length);
  return keys;
}

// {"<key>":0,...} of the given keys, control bytes escaped.
inline std::string object_of(const std::vector<std::string>& keys) {
  std::string text = "{";
  for (const auto& key : keys) {
    if (text.size() > 1) text += ',';
    text += Json(key).dump() + ":0";
  }
  return text + "}";
}

}  // namespace corvid::test
