#pragma once
// A keyed hash of byte strings (SipHash-2-4) for indexes built from what callers send. The
// standard library's string hash has a fixed seed, so a caller can compute keys that all share
// one hash and turn every lookup into a walk; with a key drawn at random per process, nobody
// outside the process can.
// Owner: none. Threads: any; the process's key is drawn once, on first use.
#include <cstdint>
#include <string_view>

namespace corvid {

struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// SipHash-2-4 of `bytes` under `key`.
std::uint64_t siphash24(const HashKey& key, std::string_view bytes) noexcept;

// A key drawn from the system's random source.
HashKey draw_hash_key();

// The process's key, drawn on first use.
const HashKey& process_hash_key();

}  // namespace corvid
