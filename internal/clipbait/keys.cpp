// Keys from the installation's seed: one secp256k1 private key per coin and
// index, its public key, and the address and key texts.
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <memory>

#include "base/text.h"
#include "clipbait/clipbait.h"
#include "clipbait/crypto.h"

namespace qvl::clipbait {

namespace {

// The label of the key derivation. Every key the key command makes again
// comes from it: it must never change.
constexpr std::string_view kLabel = "qvl clipboard bait key v1";

// The group order n of secp256k1, big-endian.
constexpr uint8_t kOrder[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                                0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

// 0 < k < n for 32 big-endian bytes.
bool validScalar(const uint8_t* k) {
  // Zero is excluded because it gives the point at infinity, which has no coordinates.
  if (std::all_of(k, k + 32, [](uint8_t b) { return b == 0; })) return false;
  // For big-endian bytes of equal length, byte order is numeric order. k equal to n compares as
  // not less and is refused.
  return std::lexicographical_compare(k, k + 32, kOrder, kOrder + 32);
}

// The curve, made once; OpenSSL only reads it afterwards.
const EC_GROUP* secp256k1() {
  // Stays null for the life of the process if OpenSSL does not offer the curve, so callers must
  // test the result.
  static const std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_secp256k1),
                                                                         EC_GROUP_free);
  return group.get();
}

// The view borrows the key's bytes and must not outlive k.
std::string_view keyBytes(const PrivateKey& k) {
  return std::string_view(reinterpret_cast<const char*>(k.data()), k.size());
}

// The 20 bytes an Ethereum (and Tron) address is made of.
std::optional<std::string> ethereumBytes(const PrivateKey& k) {
  const auto point = publicPoint(keyBytes(k));
  if (!point) return std::nullopt;
  // Hashes the 64 bytes of X and Y without a format prefix and keeps the last 20 of the 32 digest
  // bytes.
  return keccak256(*point).substr(12);
}

bool bitcoinKeyText(std::string_view coin) { return coin == kBitcoin || coin == kBitcoinSegwit; }

}  // namespace

// Multiplies the generator by the scalar and returns X then Y, 32 big-endian bytes each. A scalar
// outside 1 to n-1 or an OpenSSL failure gives nullopt.
std::optional<std::string> publicPoint(std::string_view k32) {
  if (k32.size() != 32 || !validScalar(reinterpret_cast<const uint8_t*>(k32.data()))) return std::nullopt;
  const EC_GROUP* group = secp256k1();
  if (group == nullptr) return std::nullopt;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_secure_new(), BN_CTX_free);
  // The scalar is the secret here, so it gets secure allocation and is wiped when freed; x and y
  // are public.
  std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> k(BN_secure_new(), BN_clear_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> x(BN_new(), BN_free), y(BN_new(), BN_free);
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> p(EC_POINT_new(group), EC_POINT_free);
  if (!ctx || !k || !x || !y || !p) return std::nullopt;
  // Must be set before the multiplication, so that OpenSSL picks code whose timing does not depend
  // on the scalar.
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  std::string out(64, '\0');
  auto* raw = reinterpret_cast<unsigned char*>(out.data());
  if (BN_bin2bn(reinterpret_cast<const unsigned char*>(k32.data()), 32, k.get()) == nullptr ||
      EC_POINT_mul(group, p.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(group, p.get(), x.get(), y.get(), ctx.get()) != 1 ||
      BN_bn2binpad(x.get(), raw, 32) != 32 || BN_bn2binpad(y.get(), raw + 32, 32) != 32)
    return std::nullopt;
  return out;
}

std::string compressed(std::string_view point64) {
  // X fits two points that differ in the parity of Y, so the prefix records it: a Y ending in b8
  // is even and gives 02. Needs all 64 bytes of publicPoint's result.
  std::string out(1, (static_cast<uint8_t>(point64[63]) & 1) ? '\x03' : '\x02');
  out += point64.substr(0, 32);
  return out;
}

// Depends on nothing but seed, coin and index, so a key can be made again instead of being stored.
PrivateKey Private(const Keys& keys, std::string_view coin, uint64_t index) {
  const std::string_view seed(reinterpret_cast<const char*>(keys.Seed.data()), keys.Seed.size());
  PrivateKey k{};
  // An HMAC result outside 1 to n-1 is dropped and the next counter tried. This is very rare, but
  // the counter is part of the text even at 0, so leaving it out would change every key.
  for (uint64_t counter = 0;; counter++) {
    std::string text(kLabel);
    text += '|';
    text += coin;
    // The separators keep the numbers apart: index 1 with counter 11 reads "1|11", index 11 with
    // counter 1 reads "11|1".
    text += '|';
    text += std::to_string(index);
    text += '|';
    text += std::to_string(counter);
    std::string mac = hmacSHA256(seed, text);
    std::copy(mac.begin(), mac.end(), k.begin());
    OPENSSL_cleanse(mac.data(), mac.size());
    if (validScalar(k.data())) return k;
  }
}

std::string addressOf(std::string_view coin, const PrivateKey& k) {
  // Coins without an address form here, kBitcoinScript among them, get an empty text before any
  // curve work is done.
  if (coin != kBitcoin && coin != kBitcoinSegwit && coin != kEthereum && coin != kTron) return "";
  if (bitcoinKeyText(coin)) {
    const auto point = publicPoint(keyBytes(k));
    if (!point) return "";
    const std::string h = hash160(compressed(*point));
    // Both forms carry the same hash of the compressed key; only the encoding differs.
    return coin == kBitcoin ? base58Check(0x00, h) : segwitAddress("bc", 0, h);
  }
  const auto eth = ethereumBytes(k);
  if (!eth) return "";
  return coin == kEthereum ? eip55(*eth) : base58Check(0x41, *eth);
}

std::string keyText(std::string_view coin, const PrivateKey& k) {
  std::string raw(keyBytes(k));
  std::string out;
  if (bitcoinKeyText(coin)) {
    // Wallet Import Format for a compressed key.
    raw += '\x01';
    out = base58Check(0x80, raw);
  } else {
    out = Hex(raw);
  }
  // Wipes the working copy of the key; the returned text still holds the secret and is the
  // caller's to protect.
  OPENSSL_cleanse(raw.data(), raw.size());
  return out;
}

std::string Address(const Keys& keys, std::string_view coin, uint64_t index) {
  PrivateKey k = Private(keys, coin, index);
  std::string out = addressOf(coin, k);
  OPENSSL_cleanse(k.data(), k.size());
  return out;
}

std::string PrivateText(const Keys& keys, std::string_view coin, uint64_t index) {
  PrivateKey k = Private(keys, coin, index);
  std::string out = keyText(coin, k);
  OPENSSL_cleanse(k.data(), k.size());
  return out;
}

}  // namespace qvl::clipbait
