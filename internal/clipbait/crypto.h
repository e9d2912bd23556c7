// Package-internal: the hashes and encodings that make the address and key
// texts. Keccak-256 and RIPEMD-160 are our own; SHA-256, HMAC and the curve
// arithmetic come from OpenSSL. Byte strings are std::string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "clipbait/clipbait.h"

namespace qvl::clipbait {

// The Keccak sponge with a 136-byte rate and 256-bit output, the message
// padded with `pad` in its first free byte and 0x80 in the block's last byte:
// 0x01 is Keccak-256 as Ethereum uses it, 0x06 is SHA3-256.
std::string keccakSponge256(std::string_view data, unsigned char pad);
inline std::string keccak256(std::string_view data) { return keccakSponge256(data, 0x01); }

std::string ripemd160(std::string_view data);
std::string sha256(std::string_view data);
std::string hmacSHA256(std::string_view key, std::string_view data);
// RIPEMD-160 of SHA-256.
std::string hash160(std::string_view data);

// Base58Check: version byte, payload and the first 4 bytes of the double
// SHA-256 of those two, in the Bitcoin base-58 alphabet.
std::string base58Check(unsigned char version, std::string_view payload);
// A Bech32 (BIP-173, not Bech32m) segregated-witness address.
std::string segwitAddress(std::string_view hrp, int version, std::string_view program);
// A Bech32 string of the human-readable part and 5-bit data values.
std::string bech32(std::string_view hrp, std::string_view data5);
// "0x" and the 20 bytes in EIP-55 mixed-case hexadecimal.
std::string eip55(std::string_view address20);

// The public key k·G on secp256k1 as X then Y, 32 bytes each (64 bytes);
// nothing when k is not in [1, n).
std::optional<std::string> publicPoint(std::string_view k32);
// The 33-byte compressed form of a 64-byte point.
std::string compressed(std::string_view point64);

// The address and key texts of a coin for one private key (what Address and
// PrivateText give for the key of a coin and index).
std::string addressOf(std::string_view coin, const PrivateKey& k);
std::string keyText(std::string_view coin, const PrivateKey& k);

}  // namespace qvl::clipbait
