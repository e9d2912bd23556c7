// The stored form of the list of real app stores the program carries: the
// text's SHA-256 followed by every byte of the text through a fixed
// permutation of the byte values. The build packs stores.txt into this form;
// the program unpacks it at start.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvl::baits {

inline constexpr size_t kStoreListDigestSize = 32;

// The permutation of the 256 byte values, from a 32-bit linear congruential
// generator with fixed seed, multiplier and increment.
std::array<uint8_t, 256> storeListSubstitution();
std::string storeListDigest(std::string_view text);
std::string packStoreList(std::string_view text);

}  // namespace qvl::baits
