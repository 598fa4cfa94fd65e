// The linear JSON parser: the same value and the same errors as the library's own parser, and
// time linear in the text whatever its shape (the library's takes quadratic time on an object
// of many distinct keys, and an index hashed with a fixed seed on keys chosen to collide); the
// keyed hash its index uses.
#include "corvid/utils/json_parse.hpp"

#include <time.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "corvid/utils/keyed_hash.hpp"
#include "support/colliding_keys.hpp"

namespace corvid {
namespace {

// Instrumented builds run the parser many times slower: a smaller large body, a wider bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kSlowdown = 10;
constexpr std::size_t kLargeBody = std::size_t{2} << 20;
#else
constexpr double kSlowdown = 1;
constexpr std::size_t kLargeBody = std::size_t{8} << 20;
#endif

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// {"k0":0,"k1":1,...} of at least `bytes`, every key distinct.
std::string distinct_keys(std::size_t bytes) {
  std::string text = "{";
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

// An object of n members named m0.. with `extra` appended verbatim before the closing brace.
std::string members(int n, const std::string& extra = {}) {
  std::string text = "{";
  for (int i = 0; i < n; ++i)
    text += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
  return text + extra + "}";
}

TEST(ParseJson, GivesTheLibrarysValue) {
  const std::vector<std::string> texts = {
      "null",
      "true",
      " 12 ",
      "-7",
      "18446744073709551615",
      "1.5e3",
      R"("a\u00e9\ud83d\ude00")",
      "[]",
      "{}",
      R"([1,[2,[3,{}]],{"a":[]}])",
      R"({"b":1,"a":2,"c":{"z":0,"y":[true,null]}})",
      // A repeated key keeps its first place and takes its last value, below and above the
      // size from which an object is indexed, and when the value is a container.
      R"({"a":1,"b":2,"a":3})",
      members(40, R"(,"m3":"again","m39":[1],"m0":{"x":1})"),
      members(31, R"(,"m31":1,"m5":5,"m31":2)"),
      members(100, R"(,"inner":)" + members(50)),
      "[" + members(60) + "," + members(60, R"(,"m1":"x")") + "]",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_EQ(parse_json(text).dump(), Json::parse(text).dump());
  }
}

TEST(ParseJson, ErrorsNameTheOffsetAndTheParsersText) {
  // Malformed text: the offset is the library's, the byte it stopped at.
  const std::vector<std::string> malformed = {
      "",          "{",       R"({"a":})", "[1,]",  "[1] 2",
      "{\"a\" 1}", "\"\\x\"", "\"open",    "[tru]", members(40, ",")};
  for (const auto& text : malformed) {
    SCOPED_TRACE(text);
    std::size_t expected = 0;
    try {
      [[maybe_unused]] const Json parsed = Json::parse(text);
    } catch (const Json::parse_error& e) {
      expected = e.byte - 1;
    }
    try {
      (void)parse_json(text);
      ADD_FAILURE() << "parsed";
    } catch (const JsonParseError& e) {
      EXPECT_EQ(e.offset(), expected);
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("parse error at line 1", 0), 0u) << what;
    }
  }
  // A number beyond the double range: the offset of its first byte.
  for (const auto& [text, offset] :
       {std::pair<std::string, std::size_t>{"[1e999]", 1}, {R"({"n": -1e999, "m": 0})", 6}}) {
    SCOPED_TRACE(text);
    try {
      (void)parse_json(text);
      ADD_FAILURE() << "parsed";
    } catch (const JsonParseError& e) {
      EXPECT_EQ(e.offset(), offset);
      EXPECT_NE(std::string(e.what()).find("number overflow"), std::string::npos) << e.what();
    }
  }
}

TEST(ParseJson, DistinctKeysTakeLinearTime) {
  // The library's parser took 30 s of CPU for 1 MiB of distinct keys and would take hours for
  // 8 MiB; this one takes a fraction of a second for either.
  for (const std::size_t size : {std::size_t{1} << 20, kLargeBody}) {
    SCOPED_TRACE(size);
    const std::string text = distinct_keys(size);
    const double start = thread_cpu_seconds();
    const Json value = parse_json(text);
    const double spent = thread_cpu_seconds() - start;
    EXPECT_TRUE(value.contains("k0"));
    std::cout << size << " bytes of distinct keys: " << spent << " s of CPU\n";
    EXPECT_LT(spent, 3.0 * kSlowdown);
  }
}

// The least CPU time of a few parses of `text` (the least is the one others disturbed least).
double parse_seconds(const std::string& text) {
  double least = 1e9;
  for (int i = 0; i < 3; ++i) {
    const double start = thread_cpu_seconds();
    const Json value = parse_json(text);
    least = std::min(least, thread_cpu_seconds() - start);
    EXPECT_FALSE(value.empty());
  }
  return least;
}

TEST(ParseJson, KeysThatShareTheStandardHashCostWhatRandomKeysCost) {
  // Keys that share one std::hash, which the index hashed with before, took 0.07, 0.28 and
  // 1.34 s for 2^12, 2^13 and 2^14 of them (four times as long for twice as many).
  for (const int bits : {12, 14}) {
    SCOPED_TRACE(bits);
    const auto colliding = test::colliding_keys(bits);
    std::set<std::size_t> hashes;
    for (const auto& key : colliding) hashes.insert(std::hash<std::string_view>{}(key));
    ASSERT_EQ(hashes.size(), 1u) << "the keys were built for the standard library's hash";
    const double spent = parse_seconds(test::object_of(colliding));
    const double random =
        parse_seconds(test::object_of(test::random_keys(colliding.size(), colliding[0].size())));
    std::cout << colliding.size() << " keys of one std::hash: " << spent << " s of CPU, random "
              << "keys of the same length " << random << " s\n";
    EXPECT_LT(spent, 3 * random + 0.01 * kSlowdown);
  }
}

TEST(KeyedHash, GivesTheReferenceValues) {
  // SipHash-2-4's reference vectors: key 00 01 .. 0f, message 00 01 .. of each length.
  const HashKey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  const std::pair<std::size_t, std::uint64_t> cases[] = {
      {0, 0x726fdb47dd0e0e31ull},  {1, 0x74f839c593dc67fdull},  {7, 0xab0200f58b01d137ull},
      {8, 0x93f5f5799a932462ull},  {15, 0xa129ca6149be45e5ull}, {16, 0x3f2acc7f57c29bdbull},
      {63, 0x958a324ceb064572ull},
  };
  std::string message;
  for (int i = 0; i < 64; ++i) message.push_back(static_cast<char>(i));
  for (const auto& [length, expected] : cases) {
    SCOPED_TRACE(length);
    EXPECT_EQ(siphash24(key, std::string_view(message).substr(0, length)), expected);
  }
}

TEST(KeyedHash, KeysAreDrawnAtRandom) {
  // A key fixed at build time would be as easy to collide as a fixed seed.
  const std::string text = "the same text";
  const HashKey first = draw_hash_key();
  const HashKey second = draw_hash_key();
  EXPECT_NE(siphash24(first, text), siphash24(second, text));
  EXPECT_NE(siphash24(first, text), siphash24(HashKey{}, text));
  // The process keeps the one it drew.
  EXPECT_EQ(siphash24(process_hash_key(), text), siphash24(process_hash_key(), text));
}

}  // namespace
}  // namespace corvid
