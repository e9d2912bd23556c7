// Keccak-256 and RIPEMD-160 written here; SHA-256 and HMAC-SHA256 from
// OpenSSL.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "clipbait/crypto.h"

namespace qvl::clipbait {

namespace {

// Computes the digests that addresses and key derivation are built on. keccakSponge256 cuts its
// input into 136-byte blocks, and absorb and keccakF work each one into a 25-lane state. ripemd160
// does the same with 64-byte blocks, which ripemdBlock folds into five words. Both pad the tail
// themselves and write their result out in little-endian order. The OpenSSL wrappers return raw
// 32-byte strings, and hash160 chains SHA-256 into RIPEMD-160.
inline uint64_t rotl64(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }
// n must stay between 1 and 31, since a shift by 32 is undefined; the callers use 5 to 15.
inline uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};
// Rotation of each lane as the rho and pi steps visit them, and the order.
constexpr int kRho[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14, 27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kPi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

// Keccak-f[1600]: 24 rounds over 25 lanes.
void keccakF(std::array<uint64_t, 25>& st) {
  for (uint64_t rc : kRoundConstants) {
    uint64_t bc[5];
    // Theta: the parity of all five columns is taken before any lane changes, because each column
    // is then mixed with the parities of both its neighbours.
    for (int i = 0; i < 5; i++) bc[i] = st[i] ^ st[i + 5] ^ st[i + 10] ^ st[i + 15] ^ st[i + 20];
    for (int i = 0; i < 5; i++) {
      const uint64_t t = bc[(i + 4) % 5] ^ rotl64(bc[(i + 1) % 5], 1);
      for (int j = 0; j < 25; j += 5) st[j + i] ^= t;
    }
    uint64_t t = st[1];
    // Rho and pi in one pass along a single cycle: lane 1 rotated by 1 lands in lane 10, the old
    // lane 10 rotated by 3 lands in lane 7, and so on. Lane 0 neither moves nor rotates.
    for (int i = 0; i < 24; i++) {
      const int j = kPi[i];
      const uint64_t next = st[j];
      st[j] = rotl64(t, kRho[i]);
      t = next;
    }
    for (int j = 0; j < 25; j += 5) {
      // Chi needs the old values of the whole row: lane 4 reads lanes 0 and 1, which have been
      // overwritten by then.
      for (int i = 0; i < 5; i++) bc[i] = st[j + i];
      for (int i = 0; i < 5; i++) st[j + i] ^= ~bc[(i + 1) % 5] & bc[(i + 2) % 5];
    }
    st[0] ^= rc;
  }
}

// XORs one rate-sized block (lanes little-endian) into the state.
void absorb(std::array<uint64_t, 25>& st, const unsigned char* block, size_t rate) {
  // With a rate of 136 this touches lanes 0 to 16; the other eight are the capacity and change
  // only through keccakF.
  for (size_t i = 0; i < rate / 8; i++) {
    uint64_t lane = 0;
    for (int b = 7; b >= 0; b--) lane = (lane << 8) | block[i * 8 + b];
    st[i] ^= lane;
  }
}

// RIPEMD-160's message-word order, rotations and constants, left and right
// lines, 80 steps each.
constexpr uint8_t kRL[80] = {0, 1, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 7,  4,  13, 1,
                             10, 6, 15, 3,  12, 0,  9,  5,  2,  14, 11, 8,  3,  10, 14, 4,  9,  15, 8,  1,
                             2,  7, 0,  6,  13, 11, 5,  12, 1,  9,  11, 10, 0,  8,  12, 4,  13, 3,  7,  15,
                             14, 5, 6,  2,  4,  0,  5,  9,  7,  12, 2,  10, 14, 1,  3,  8,  11, 6,  15, 13};
constexpr uint8_t kRR[80] = {5,  14, 7,  0,  9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12, 6,  11, 3, 7,
                             0,  13, 5,  10, 14, 15, 8, 12, 4,  9,  1,  2,  15, 5,  1,  3,  7,  14, 6, 9,
                             11, 8,  12, 2,  10, 0,  4, 13, 8,  6,  4,  1,  3,  11, 15, 0,  5,  12, 2, 13,
                             9,  7,  10, 14, 12, 15, 10, 4, 1,  5,  8,  7,  6,  2,  13, 14, 0,  3,  9, 11};
constexpr uint8_t kSL[80] = {11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13,
                             11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15,
                             14, 8,  13, 6,  5,  12, 7,  5,  11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,
                             8,  6,  5,  12, 9,  15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
constexpr uint8_t kSR[80] = {8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,  9,  13, 15, 7,
                             12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11, 9,  7,  15, 11, 8,  6,  6,  14,
                             12, 13, 5,  14, 13, 13, 7,  5,  15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,
                             12, 5,  15, 8,  8,  5,  12, 9,  12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};
// One constant per round of 16 steps. The left line starts with zero, the right line ends with it.
constexpr uint32_t kKL[5] = {0x00000000, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xA953FD4E};
constexpr uint32_t kKR[5] = {0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x7A6D76E9, 0x00000000};

inline uint32_t ripemdF(int round, uint32_t x, uint32_t y, uint32_t z) {
  switch (round) {
    case 0: return x ^ y ^ z;
    case 1: return (x & y) | (~x & z);
    case 2: return (x | ~y) ^ z;
    case 3: return (x & z) | (y & ~z);
    default: return x ^ (y | ~z);
  }
}

// Runs two independent lines of 80 steps from the same chaining value h and then adds both into h,
// so blocks must be passed in message order.
void ripemdBlock(uint32_t h[5], const unsigned char* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; i++)
    x[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 | uint32_t(block[4 * i + 2]) << 16 |
           uint32_t(block[4 * i + 3]) << 24;
  uint32_t al = h[0], bl = h[1], cl = h[2], dl = h[3], el = h[4];
  uint32_t ar = h[0], br = h[1], cr = h[2], dr = h[3], er = h[4];
  for (int j = 0; j < 80; j++) {
    const int round = j / 16;
    uint32_t t = rotl32(al + ripemdF(round, bl, cl, dl) + x[kRL[j]] + kKL[round], kSL[j]) + el;
    // The commas fix the order: each register is copied on before it is overwritten, and the old
    // cl is rotated by 10 as it moves to dl.
    al = el, el = dl, dl = rotl32(cl, 10), cl = bl, bl = t;
    t = rotl32(ar + ripemdF(4 - round, br, cr, dr) + x[kRR[j]] + kKR[round], kSR[j]) + er;
    ar = er, er = dr, dr = rotl32(cr, 10), cr = br, br = t;
  }
  // The new h[0] waits in t because the old h[0] is still needed for h[4].
  const uint32_t t = h[1] + cl + dr;
  h[1] = h[2] + dl + er;
  h[2] = h[3] + el + ar;
  h[3] = h[4] + al + br;
  h[4] = h[0] + bl + cr;
  h[0] = t;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// The pad byte alone selects the variant: 0x06 gives SHA3-256, which the tests compare with
// OpenSSL.
std::string keccakSponge256(std::string_view data, unsigned char pad) {
  constexpr size_t kRate = 136;  // 1600 - 2*256 bits
  std::array<uint64_t, 25> st{};
  size_t off = 0;
  // Leaves 0 to 135 bytes over, so the padding always fits into one last block. Input of exactly
  // 136 bytes gets a second block made of padding only.
  for (; data.size() - off >= kRate; off += kRate) {
    absorb(st, bytes(data) + off, kRate);
    keccakF(st);
  }
  unsigned char last[kRate] = {};
  std::memcpy(last, data.data() + off, data.size() - off);
  // XOR rather than assignment, because with 135 bytes left both marks fall on the same byte: 0x06
  // and 0x80 make 0x86.
  last[data.size() - off] ^= pad;
  last[kRate - 1] ^= 0x80;
  absorb(st, last, kRate);
  keccakF(st);
  std::string out(32, '\0');
  for (size_t i = 0; i < 32; i++) out[i] = char(st[i / 8] >> (8 * (i % 8)));
  return out;
}

std::string ripemd160(std::string_view data) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  size_t off = 0;
  for (; data.size() - off >= 64; off += 64) ripemdBlock(h, bytes(data) + off);
  // The tail, 0x80, zeros and the bit length (little-endian) in one or two
  // blocks.
  unsigned char tail[128] = {};
  const size_t rest = data.size() - off;
  std::memcpy(tail, data.data() + off, rest);
  tail[rest] = 0x80;
  // The mark takes one byte and the length eight: 55 remaining bytes just fit in 64, while 56 need
  // a second block.
  const size_t blocks = rest < 56 ? 1 : 2;
  const uint64_t bits = uint64_t(data.size()) * 8;
  for (int i = 0; i < 8; i++) tail[blocks * 64 - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  for (size_t b = 0; b < blocks; b++) ripemdBlock(h, tail + 64 * b);
  std::string out(20, '\0');
  // Each word gives its lowest byte first, as the message words were read.
  for (int i = 0; i < 20; i++) out[i] = char(h[i / 4] >> (8 * (i % 4)));
  return out;
}

std::string sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(bytes(data), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string hmacSHA256(std::string_view key, std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  unsigned int len = 0;
  // An empty key still has to be a valid pointer for OpenSSL.
  static const unsigned char kNone = 0;
  HMAC(EVP_sha256(), key.empty() ? &kNone : bytes(key), static_cast<int>(key.size()), bytes(data), data.size(),
       reinterpret_cast<unsigned char*>(out.data()), &len);
  return out;
}

// The inner digest is passed on as 32 raw bytes, not as hex text.
std::string hash160(std::string_view data) { return ripemd160(sha256(data)); }

}  // namespace qvl::clipbait
