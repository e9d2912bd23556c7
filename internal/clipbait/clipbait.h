// Clipboard-bait addresses: real, valid wallet addresses whose private keys
// this installation can always make again from its seed, so that anything
// sent to one of them is not lost. This package derives one secp256k1 key per
// coin and index from the seed, writes the address and key texts in each
// coin's published format, and keeps the record file of every address put
// out ("clipboard-baits.txt" in the data folder).
//
// Private keys and the seed are secrets: nothing here logs or prints them;
// only PrivateText makes a key readable, for the command that hands it to the
// person.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/timeval.h"

namespace qvl::clipbait {

// The kind of address.
using Coin = std::string;

inline constexpr std::string_view kBitcoin = "bitcoin";               // P2PKH, Base58Check "1..."
inline constexpr std::string_view kBitcoinSegwit = "bitcoin-segwit";  // P2WPKH, Bech32 "bc1q..."
inline constexpr std::string_view kBitcoinScript = "bitcoin-script";  // no address form of ours
inline constexpr std::string_view kEthereum = "ethereum";             // EIP-55 "0x..."
inline constexpr std::string_view kTron = "tron";                     // Base58Check "T..."

// What each coin's addresses look like (RE2 syntax, anchored).
struct CoinForm {
  std::string_view coin;
  std::string_view pattern;
};
inline constexpr CoinForm kCoins[] = {
    {kBitcoin, "^1[1-9A-HJ-NP-Za-km-z]{25,34}$"},
    {kBitcoinSegwit, "^bc1q[02-9ac-hj-np-z]{38}$"},
    {kBitcoinScript, "^3[1-9A-HJ-NP-Za-km-z]{25,34}$"},
    {kEthereum, "^0x[0-9a-fA-F]{40}$"},
    {kTron, "^T[1-9A-HJ-NP-Za-km-z]{33}$"},
};

// The record file's name inside the data folder.
inline constexpr std::string_view kRecordName = "clipboard-baits.txt";
std::string RecordFile(std::string_view data_dir);

// The log function: an fmt format and its values.
using LogFunc = std::function<void(fmt::string_view format, fmt::format_args args)>;

// The key set of one installation. It does not change once built and may be
// used from any thread.
struct Keys {
  std::vector<uint8_t> Seed;  // at least 16 bytes
  // Appends (coin, index, address) to the record file; a failure to open it
  // goes to the log function only.
  std::function<void(std::string_view coin, uint64_t index, std::string_view address)> Record;
};

// The key set for a seed given in hexadecimal, recording into `data_dir`;
// nothing when the seed is not hexadecimal or shorter than 16 bytes.
std::optional<Keys> KeysFromSeed(std::string_view seed_hex, std::string_view data_dir, LogFunc log);

// A private key: an integer in [1, n) of secp256k1, 32 bytes big-endian.
using PrivateKey = std::array<uint8_t, 32>;

// The private key of a coin and index (the same seed, coin and index always
// give the same key; the coin is part of the derivation).
PrivateKey Private(const Keys& keys, std::string_view coin, uint64_t index);
// The address text; empty for a coin without an address form of ours.
std::string Address(const Keys& keys, std::string_view coin, uint64_t index);
// The key text: compressed WIF for the two Bitcoin address coins, 64
// lower-case hexadecimal digits for every other coin.
std::string PrivateText(const Keys& keys, std::string_view coin, uint64_t index);

// One address found in the record file.
struct Entry {
  Coin coin;
  uint64_t index = 0;
  Time at;  // when it was put out; the zero time when the line's time is bad
};

// The first line of the record file in `data_dir` for `address` (blanks
// around it ignored, compared without regard to case). Never fails: a missing
// or unreadable file, malformed lines and bad indexes end as not found.
std::optional<Entry> Lookup(std::string_view data_dir, std::string_view address);

}  // namespace qvl::clipbait
