/*
 * Turns the readable list into its stored form and supplies the two pieces, digest and
 * substitution, that unpacking needs to undo and check it.
 */
#include "baits/storelist_pack.h"

#include <openssl/evp.h>

#include <utility>

namespace qvl::baits {

namespace {
constexpr uint32_t kScrambleSeed = 0x51766c53;
constexpr uint32_t kScrambleMultiplier = 1103515245;
constexpr uint32_t kScrambleIncrement = 12345;
}  // namespace

std::array<uint8_t, 256> storeListSubstitution() {
  std::array<uint8_t, 256> t;
  for (size_t i = 0; i < t.size(); ++i) t[i] = uint8_t(i);
  uint32_t state = kScrambleSeed;
  // A Fisher-Yates shuffle from the top down: t[i] swaps with an index in 0..i, so t stays a
  // permutation and can be inverted.
  for (uint32_t i = 255; i >= 1; --i) {
    state = state * kScrambleMultiplier + kScrambleIncrement;
    std::swap(t[i], t[(state >> 16) % (i + 1)]);
  }
  return t;
}

std::string storeListDigest(std::string_view text) {
  std::string d(kStoreListDigestSize, '\0');
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), reinterpret_cast<unsigned char*>(d.data()), &len, EVP_sha256(), nullptr);
  return d;
}

std::string packStoreList(std::string_view text) {
  const auto t = storeListSubstitution();
  // The digest covers the plain text, so it can be checked only after the substitution is undone.
  std::string out = storeListDigest(text);
  out.reserve(kStoreListDigestSize + text.size());
  for (const char c : text) out += char(t[uint8_t(c)]);
  return out;
}

}  // namespace qvl::baits
