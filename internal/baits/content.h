// The random helpers behind every decoy and the generators of the decoys'
// text and binary files (package-internal). All randomness comes from the
// cryptographic source through qvl::RandomBytes; nothing here reads or writes
// a file or keeps state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "baits/baits.h"

namespace qvl::baits {

// ---- Random helpers ----------------------------------------------------------

// A number drawn uniformly from 0 to n-1 (rejection sampling, no bias);
// 0 for n below 2.
int64_t rint(int64_t n);
// n random bytes.
std::string randBytes(size_t n);
// n characters, each drawn uniformly from the ASCII alphabet.
std::string randAlnum(size_t n, std::string_view alphabet);
// One entry drawn uniformly.
template <class T>
const T& pick(std::span<const T> list) {
  return list[static_cast<size_t>(rint(static_cast<int64_t>(list.size())))];
}
template <class T>
const T& pick(const std::vector<T>& list) {
  return pick(std::span<const T>(list));
}
template <class T, size_t N>
const T& pick(const std::array<T, N>& list) {
  return pick(std::span<const T>(list));
}

inline constexpr std::string_view kLettersDigits = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
inline constexpr std::string_view kTokenChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
inline constexpr std::string_view kBase64Chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::string_view kLowerHex = "0123456789abcdef";
inline constexpr std::string_view kBase32Caps = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
inline constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Base64 of the bytes: the standard alphabet with "=" padding, or the URL-safe
// alphabet; padding can be left out.
std::string base64(std::string_view bytes, bool url_safe = false, bool padded = true);

// ---- Fixed tables ------------------------------------------------------------

// The recovery-phrase word list (258 words, in order).
const std::vector<std::string>& seedWords();
// The 14 words and 6 symbols passwords are made of.
const std::vector<std::string>& passwordWords();
inline constexpr std::string_view kPasswordSymbols = "!#$%&*";

// ---- Generators --------------------------------------------------------------
// One per kind of decoy file; each returns the file's bytes.

std::string genPasswordsTxt(const Gen& g);      // text, CRLF
std::string genSeedTxt(const Gen& g);           // text, CRLF
std::string genLocalState(const Gen& g);        // JSON
std::string genPreferences(const Gen& g);       // JSON
std::string genMetamaskLog(const Gen& g);       // LevelDB log
std::string genLevelDBManifest(const Gen& g);   // fixed bytes
std::string genAtomicLog(const Gen& g);         // LevelDB log
std::string genSeco(const Gen& g);              // wallet "seed.seco", "info.seco"
std::string genExodusPassphrase(const Gen& g);  // JSON
std::string genElectrumWallet(const Gen& g);    // JSON
std::string genTDF(const Gen& g);               // chat key and session files
std::string genDiscordLdb(const Gen& g);        // LevelDB table
std::string genSiteManager(const Gen& g);       // XML, LF
std::string genRecentServers(const Gen& g);     // XML, LF
std::string genSSHKey(const Gen& g);            // text, LF
std::string genGitCredentials(const Gen& g);    // text, LF
std::string genAWSCredentials(const Gen& g);    // text, CRLF
std::string genFirefoxLogins(const Gen& g);     // JSON

}  // namespace qvl::baits
