// The hashes and encodings against published vectors and, where one exists
// here, OpenSSL as a real peer.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "base/text.h"
#include "clipbait/crypto.h"

namespace qvl::clipbait {
namespace {

std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// Some input of every length, so that block edges are crossed.
std::string sample(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

std::string peerDigest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &len, md, nullptr), 1);
  return std::string(reinterpret_cast<char*>(out), len);
}

TEST(Hash, Keccak256Vectors) {
  EXPECT_EQ(Hex(keccak256("")), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(Hex(keccak256("abc")), "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
}

// The same sponge with SHA3's padding byte must agree with OpenSSL's SHA3-256
// at every length around the 136-byte block: that checks the permutation,
// the absorbing and where the padding goes; only the padding byte differs
// from Keccak-256.
TEST(Hash, SpongeMatchesOpenSSLSHA3) {
  for (size_t n = 0; n <= 3 * 136 + 2; n++) {
    const std::string in = sample(n);
    ASSERT_EQ(Hex(keccakSponge256(in, 0x06)), Hex(peerDigest(EVP_sha3_256(), in))) << "length " << n;
  }
}

TEST(Hash, Ripemd160Vectors) {
  const struct {
    std::string in;
    std::string_view want;
  } cases[] = {
      {"", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
      {"a", "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
      {"abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
      {"message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
      {"abcdefghijklmnopqrstuvwxyz", "f71c27109c692c1b56bbdceb5b9d2865b3708dbc"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "b0e20b6e3116640286ed3a87a5713079b21f5189"},
      {std::string(1000000, 'a'), "52783243c1697bdbe16d37f97f68f08325dc1528"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(ripemd160(c.in)), c.want) << c.in.substr(0, 20);
}

TEST(Hash, Ripemd160MatchesOpenSSL) {
  EVP_MD* md = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
  if (md == nullptr) GTEST_SKIP() << "this OpenSSL has no RIPEMD-160 without the legacy provider";
  for (size_t n = 0; n <= 200; n++) {
    const std::string in = sample(n);
    ASSERT_EQ(Hex(ripemd160(in)), Hex(peerDigest(md, in))) << "length " << n;
  }
  EVP_MD_free(md);
}

TEST(Hash, HMACSHA256Vector) {
  // RFC 4231, test case 2.
  EXPECT_EQ(Hex(hmacSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Encode, Base58Check) {
  // Leading zero bytes become "1"s: version 0 and a zero payload.
  EXPECT_EQ(base58Check(0x00, std::string(20, '\0')), "1111111111111111111114oLvT2");
  // The address of BIP-32 test vector 1's master key.
  EXPECT_EQ(base58Check(0x00, unhex("3442193e1bb70916e914552172cd4e2dbc9df811")), "15mKKb2eos1hWa6tisdPwwDC1a5J1y9nma");
}

TEST(Encode, Bech32ChecksumVectors) {
  // BIP-173's valid checksums: the data part read back through the alphabet.
  const std::string_view alphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  const auto data5 = [&](std::string_view chars) {
    std::string out;
    for (char c : chars) out += static_cast<char>(alphabet.find(c));
    return out;
  };
  EXPECT_EQ(bech32("a", ""), "a12uel5l");
  EXPECT_EQ(bech32("abcdef", data5("qpzry9x8gf2tvdw0s3jn54khce6mua7l")), "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw");
  EXPECT_EQ(bech32("split", data5("checkupstagehandshakeupstreamerranterredcaperred")),
            "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w");
}

TEST(Encode, SegwitAddress) {
  // BIP-173's P2WPKH example: the program is HASH160 of the generator point.
  EXPECT_EQ(segwitAddress("bc", 0, unhex("751e76e8199196d454941c45d1b3a323f1433bd6")),
            "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4");
}

TEST(Encode, EIP55Examples) {
  for (std::string_view want : {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
                                "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb"}) {
    EXPECT_EQ(eip55(unhex(ToLower(want.substr(2)))), want);
  }
}

}  // namespace
}  // namespace qvl::clipbait
