#include "base/siphash.h"

#include <bit>

namespace murmlet {

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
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

  void compress(std::uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

// Eight bytes (or the fewer that remain) as a little-endian word, independent of the host's order.
std::uint64_t little_endian_word(std::string_view bytes) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) {
    word |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  return word;
}

}  // namespace

std::uint64_t siphash13(std::uint64_t key0, std::uint64_t key1, std::string_view bytes) {
  SipState state{key0 ^ 0x736f6d6570736575ULL, key1 ^ 0x646f72616e646f6dULL, key0 ^ 0x6c7967656e657261ULL,
                 key1 ^ 0x7465646279746573ULL};
  const std::size_t whole = bytes.size() - bytes.size() % 8;
  for (std::size_t offset = 0; offset < whole; offset += 8) state.compress(little_endian_word(bytes.substr(offset, 8)));
  // The last word carries the remaining bytes and, in its top byte, the length modulo 256.
  const std::uint64_t last = little_endian_word(bytes.substr(whole)) | (static_cast<std::uint64_t>(bytes.size()) << 56);
  state.compress(last);
  state.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

}  // namespace murmlet
