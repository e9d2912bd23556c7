// The address texts: Base58Check, Bech32 and EIP-55 checksummed hexadecimal.
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "clipbait/crypto.h"

namespace qvl::clipbait {

namespace {

// Turns hashes and keys into address and key texts that carry their own checksum. base58Check and
// bech32 append check symbols, while eip55 hides its check in the case of the hex letters.
// segwitAddress regroups the program's bits and leaves the rest to bech32. No state is kept
// between calls.
constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kBech32 = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// The bytes read as one big-endian number, in base 58, with a "1" for each
// leading zero byte.
std::string base58(std::string_view in) {
  size_t zeros = 0;
  while (zeros < in.size() && in[zeros] == 0) zeros++;
  std::vector<uint8_t> digits;  // least significant first
  for (size_t i = zeros; i < in.size(); i++) {
    uint32_t carry = static_cast<uint8_t>(in[i]);
    // Multiplies the number so far by 256 and adds the new byte. For the bytes 00 01 00 the digits
    // go from 1 to 24, 4 (256 = 4*58 + 24), and the text is "15R".
    for (auto& d : digits) {
      carry += uint32_t(d) << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    for (; carry > 0; carry /= 58) digits.push_back(static_cast<uint8_t>(carry % 58));
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += kBase58[*it];
  return out;
}

uint32_t bech32Polymod(const std::vector<uint8_t>& values) {
  constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    // The checksum state is 30 bits wide; the five bits about to be shifted out choose which
    // generators are mixed in.
    const uint32_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ v;
    for (int i = 0; i < 5; i++)
      if ((top >> i) & 1) chk ^= kGen[i];
  }
  return chk;
}

}  // namespace

std::string base58Check(unsigned char version, std::string_view payload) {
  std::string body(1, static_cast<char>(version));
  body += payload;
  body += sha256(sha256(body)).substr(0, 4);
  return base58(body);
}

std::string bech32(std::string_view hrp, std::string_view data5) {
  std::vector<uint8_t> values;
  for (char c : hrp) values.push_back(static_cast<uint8_t>(c) >> 5);
  values.push_back(0);
  for (char c : hrp) values.push_back(static_cast<uint8_t>(c) & 31);
  values.insert(values.end(), data5.begin(), data5.end());
  // Six zero groups hold the place of the checksum while it is computed.
  values.insert(values.end(), 6, 0);
  const uint32_t mod = bech32Polymod(values) ^ 1;  // Bech32's constant; Bech32m would use another
  std::string out(hrp);
  out += '1';
  for (char v : data5) out += kBech32[static_cast<uint8_t>(v) & 31];
  for (int i = 0; i < 6; i++) out += kBech32[(mod >> (5 * (5 - i))) & 31];
  return out;
}

std::string segwitAddress(std::string_view hrp, int version, std::string_view program) {
  // The witness version, then the program regrouped from 8-bit into 5-bit
  // groups, the last one padded with zero bits.
  std::string data5(1, static_cast<char>(version));
  uint32_t acc = 0;
  int bits = 0;
  for (char c : program) {
    acc = (acc << 8) | static_cast<uint8_t>(c);
    // At most four bits wait between bytes, so old bits pushed out of acc are never needed. A
    // 20-byte program gives exactly 32 groups and no padding.
    for (bits += 8; bits >= 5; bits -= 5) data5 += static_cast<char>((acc >> (bits - 5)) & 31);
  }
  if (bits > 0) data5 += static_cast<char>((acc << (5 - bits)) & 31);
  return bech32(hrp, data5);
}

std::string eip55(std::string_view address20) {
  std::string hex = Hex(address20);
  // The hash covers the lower-case text without "0x", so it must be taken before any letter
  // changes.
  const std::string hash = keccak256(hex);
  for (size_t i = 0; i < hex.size(); i++) {
    const uint8_t byte = static_cast<uint8_t>(hash[i / 2]);
    const int nibble = i % 2 == 0 ? byte >> 4 : byte & 0xf;
    if (hex[i] >= 'a' && hex[i] <= 'f' && nibble >= 8) hex[i] = static_cast<char>(hex[i] - 'a' + 'A');
  }
  return "0x" + hex;
}

}  // namespace qvl::clipbait
