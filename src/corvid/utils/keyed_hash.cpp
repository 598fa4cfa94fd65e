#include "corvid/utils/keyed_hash.hpp"

#include <bit>
#include <cstring>
#include <random>

namespace corvid {
namespace {

// Eight bytes as a little-endian number, as the algorithm reads its input.
std::uint64_t load_le(const char* bytes, std::size_t n) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    value |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  }
  return value;
}

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(std::uint64_t m) noexcept {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t siphash24(const HashKey& key, std::string_view bytes) noexcept {
  State s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
          key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
  const std::size_t whole = bytes.size() & ~std::size_t{7};
  for (std::size_t at = 0; at < whole; at += 8) {
    std::uint64_t m = 0;
    std::memcpy(&m, bytes.data() + at, sizeof m);
    if constexpr (std::endian::native == std::endian::big) m = load_le(bytes.data() + at, 8);
    s.absorb(m);
  }
  // The last block: the bytes left over, with the length's low byte on top.
  s.absorb(load_le(bytes.data() + whole, bytes.size() - whole) |
           (std::uint64_t{bytes.size() & 0xff} << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

HashKey draw_hash_key() {
  std::random_device random;
  auto draw = [&random] { return (std::uint64_t{random()} << 32) ^ std::uint64_t{random()}; };
  HashKey key;
  key.k0 = draw();
  key.k1 = draw();
  return key;
}

const HashKey& process_hash_key() {
  static const HashKey key = draw_hash_key();
  return key;
}

}  // namespace corvid
