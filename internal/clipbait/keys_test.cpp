// Key derivation, public keys, and the address and key texts of each coin.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <string>

#include "base/text.h"
#include "clipbait/clipbait.h"
#include "clipbait/crypto.h"

namespace qvl::clipbait {
namespace {

// Checks the path from a hexadecimal seed to keys, public points and coin texts. Known scalars
// test publicPoint, addressOf and keyText against fixed values without any seed. The derivation
// tests start from the seed below, pin two results, and then look for repeatability, distinct keys
// and the right form for each coin. Nothing here calls the Record function of the keys, so no
// record file is written.
constexpr std::string_view kSeed = "000102030405060708090a0b0c0d0e0f";

// Reads 64 hex digits into the 32 key bytes without a range check, so that invalid scalars can be
// built too.
PrivateKey keyOf(std::string_view hex) {
  PrivateKey k{};
  for (size_t i = 0; i < 32; i++) k[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return k;
}

std::string_view patternOf(std::string_view coin) {
  for (const auto& c : kCoins)
    if (c.coin == coin) return c.pattern;
  // An empty pattern matches only an empty address, so a coin missing from the table fails the
  // form test.
  return "";
}

Keys testKeys() {
  auto keys = KeysFromSeed(kSeed, "/nonexistent", nullptr);
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void. On failure the
  // caller goes on with empty keys.
  EXPECT_TRUE(keys.has_value());
  return keys ? *keys : Keys{};
}

TEST(Keys, FromSeed) {
  // 30 digits make 15 bytes, one below the minimum of 16.
  EXPECT_FALSE(KeysFromSeed("000102030405060708090a0b0c0d0e", "/d", nullptr)) << "15 bytes are too few";
  EXPECT_FALSE(KeysFromSeed("000102030405060708090a0b0c0d0e0g", "/d", nullptr)) << "not hexadecimal";
  EXPECT_FALSE(KeysFromSeed("000102030405060708090a0b0c0d0e0f0", "/d", nullptr)) << "odd length";
  EXPECT_FALSE(KeysFromSeed("", "/d", nullptr));
  // Upper-case digits must decode as well; the last byte shows that the whole text was read.
  auto keys = KeysFromSeed("000102030405060708090A0B0C0D0E0F", "/d", nullptr);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->Seed.size(), 16u);
  EXPECT_EQ(keys->Seed[15], 0x0f);
  EXPECT_TRUE(keys->Record);
}

// Points on secp256k1 against known values: the generator, its negation
// (n-1), and BIP-32 test vector 1's master key. Scalars outside [1, n) have
// no public key.
TEST(Keys, PublicPoint) {
  const struct {
    std::string_view k;
    std::string_view compressed;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000001",
       "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"},
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140",
       "0379be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"},
      {"e8fbcd77ff32d8be5dffe7cd951518340cae3a9a6acdbe9eeb7ee4f283f8348e",
       "0339a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c2"},
  };
  // The generator and its negation share X and differ in the parity of Y, so only the prefix
  // changes, from 02 to 03.
  for (const auto& c : cases) {
    const PrivateKey k = keyOf(c.k);
    const auto point = publicPoint(std::string_view(reinterpret_cast<const char*>(k.data()), 32));
    ASSERT_TRUE(point) << c.k;
    EXPECT_EQ(Hex(compressed(*point)), c.compressed);
  }
  const PrivateKey g = keyOf(cases[0].k);
  const auto point = publicPoint(std::string_view(reinterpret_cast<const char*>(g.data()), 32));
  // The compressed form holds just the parity of Y, so the full Y is compared once here.
  EXPECT_EQ(Hex(point->substr(32)), "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8");

  // Zero, n itself and the largest 32-byte number: both edges just outside the valid range, and
  // the far end.
  for (std::string_view bad : {"0000000000000000000000000000000000000000000000000000000000000000",
                               "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",
                               "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"}) {
    const PrivateKey k = keyOf(bad);
    EXPECT_FALSE(publicPoint(std::string_view(reinterpret_cast<const char*>(k.data()), 32))) << bad;
  }
}

// Every coin's texts for well-known keys.
TEST(Keys, TextsOfKnownKeys) {
  // Scalar 1 makes the public key the generator itself, so its address texts are widely published.
  const PrivateKey one = keyOf("0000000000000000000000000000000000000000000000000000000000000001");
  const PrivateKey two = keyOf("0000000000000000000000000000000000000000000000000000000000000002");
  const PrivateKey bip32 = keyOf("e8fbcd77ff32d8be5dffe7cd951518340cae3a9a6acdbe9eeb7ee4f283f8348e");
  const struct {
    const PrivateKey& k;
    std::string_view coin, address, key;
  } cases[] = {
      {one, kBitcoin, "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH", "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn"},
      {one, kBitcoinSegwit, "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4",
       "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn"},
      {one, kEthereum, "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf",
       "0000000000000000000000000000000000000000000000000000000000000001"},
      {one, kTron, "TMVQGm1qAQYVdetCeGRRkTWYYrLXuHK2HC", "0000000000000000000000000000000000000000000000000000000000000001"},
      {one, kBitcoinScript, "", "0000000000000000000000000000000000000000000000000000000000000001"},
      {two, kEthereum, "0x2B5AD5c4795c026514f8317c7a215E218DcCD6cF",
       "0000000000000000000000000000000000000000000000000000000000000002"},
      {bip32, kBitcoin, "15mKKb2eos1hWa6tisdPwwDC1a5J1y9nma", "L52XzL2cMkHxqxBXRyEpnPQZGUs3uKiL3R11XbAdHigRzDozKZeW"},
      {one, "dogecoin", "", "0000000000000000000000000000000000000000000000000000000000000001"},
  };
  // kBitcoinScript and an unknown coin have no address, yet keyText still gives their key as plain
  // hex.
  for (const auto& c : cases) {
    EXPECT_EQ(addressOf(c.coin, c.k), c.address) << c.coin;
    EXPECT_EQ(keyText(c.coin, c.k), c.key) << c.coin;
  }
}

// The derivation is pinned: keys put out by an earlier version must still be
// made again by this one.
TEST(Keys, DerivationIsStable) {
  // A failure here means that the label, the text layout or the HMAC input has changed and that
  // addresses already put out can no longer be traced to their keys. The expected values must not
  // be adjusted to make it pass.
  const Keys keys = testKeys();
  EXPECT_EQ(Hex(std::string_view(reinterpret_cast<const char*>(Private(keys, kBitcoin, 0).data()), 32)),
            "a76ad8801d56580eac5434e55ba936d0a324f1a34e4f89e0955a9318bda250ab");
  EXPECT_EQ(Address(keys, kEthereum, 7), "0x247BACE7A3B3350f8569662835E69739990a798E");
}

TEST(Keys, SameInputsSameKeysOtherInputsOtherKeys) {
  const Keys keys = testKeys();
  auto other = KeysFromSeed("ff0102030405060708090a0b0c0d0e0f", "/d", nullptr);
  ASSERT_TRUE(other);
  // Collects the raw keys over all coins and indexes; a failed insert means that two inputs led to
  // the same key.
  std::set<std::string> seen;
  for (const auto& c : kCoins) {
    // Both ends of the index range, so a narrowing of the 64-bit index would show up as a repeated
    // or changed key.
    for (uint64_t index : {uint64_t{0}, uint64_t{1}, UINT64_MAX}) {
      const std::string key = PrivateText(keys, c.coin, index);
      EXPECT_EQ(key, PrivateText(keys, c.coin, index));
      EXPECT_EQ(Address(keys, c.coin, index), Address(keys, c.coin, index));
      // The other seed differs in its first byte only, which must be enough to change each key.
      EXPECT_NE(key, PrivateText(*other, c.coin, index));
      const auto k = Private(keys, c.coin, index);
      EXPECT_TRUE(seen.insert(std::string(reinterpret_cast<const char*>(k.data()), 32)).second)
          << c.coin << " " << index << " repeats a key";
    }
  }
}

TEST(Keys, AddressAndKeyForms) {
  const Keys keys = testKeys();
  // Twenty indexes give varied keys, so a form that holds just for some values is likely to be
  // noticed.
  for (uint64_t index = 0; index < 20; index++) {
    for (const auto& c : kCoins) {
      const std::string address = Address(keys, c.coin, index);
      const std::string key = PrivateText(keys, c.coin, index);
      if (c.coin == kBitcoinScript) {
        EXPECT_EQ(address, "");
      } else {
        EXPECT_TRUE(RE2::FullMatch(address, std::string(patternOf(c.coin)))) << c.coin << ": " << address;
      }
      if (c.coin == kBitcoin || c.coin == kBitcoinSegwit) {
        // The payload is 1 + 32 + 1 bytes plus 4 of checksum. These 38 bytes, starting with 0x80
        // and with 0x01 after the key, come to 52 characters beginning with K or L.
        EXPECT_EQ(key.size(), 52u) << key.size();
        EXPECT_TRUE(key[0] == 'K' || key[0] == 'L');
      } else {
        EXPECT_TRUE(RE2::FullMatch(key, "[0-9a-f]{64}")) << c.coin;
      }
    }
    const std::string bitcoin = Address(keys, kBitcoin, index);
    const std::string tron = Address(keys, kTron, index);
    const std::string eth = Address(keys, kEthereum, index);
    EXPECT_EQ(bitcoin[0], '1');
    // The version byte 0x41 before 20 bytes and the checksum gives 25 bytes, which take 34
    // characters.
    EXPECT_EQ(tron.size(), 34u);
    // EIP-55 case: the checksummed form of its own lower-case bytes.
    std::string bytes20;
    // Starts at 2 to skip "0x". Parsing drops the letter case, so eip55 has to rebuild it from the
    // bytes alone.
    for (size_t i = 2; i < eth.size(); i += 2) bytes20 += static_cast<char>(std::stoi(eth.substr(i, 2), nullptr, 16));
    EXPECT_EQ(eip55(bytes20), eth);
  }
}

}  // namespace
}  // namespace qvl::clipbait
