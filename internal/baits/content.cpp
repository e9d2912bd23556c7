// The decoys' text and binary files. Persona values are written escaped for
// the file's format (JSON, XML, URLs), so that even a hand-edited persona
// gives files their readers accept; the persona drawn here never needs it.

#include "baits/content.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "baits/browserdb.h"
#include "base/hooks.h"
#include "base/text.h"

namespace qvl::baits {

using namespace std::string_literals;

std::string base64(std::string_view bytes, bool url_safe, bool padded) {
  const std::string_view abc =
      url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_" : kBase64Chars;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    if (rest == 2) out += abc[(v >> 6) & 63];
    if (padded) out.append(3 - rest, '=');
  }
  return out;
}

namespace {

// The inside of a JSON string holding s.
std::string jsonText(std::string_view s) {
  std::string out;
  for (char c : ToValidUTF8(s)) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

// XML character data holding s.
std::string xmlText(std::string_view s) {
  std::string out;
  for (char c : ToValidUTF8(s)) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      // Not allowed in XML 1.0 at all.
    } else {
      out += c;
    }
  }
  return out;
}

// s as the user or password part of a URL: everything but the unreserved
// characters percent-encoded.
std::string urlPart(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

// A host-name label made from the persona's surname: lower case, and only
// the characters a host name may hold.
std::string hostLabel(std::string_view last) {
  std::string out;
  for (char c : ToLower(last))
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out += c;
  return out;
}

// The first character of First followed by Last, in lower case.
std::string shortLogin(const Gen& g) {
  const Rune r = DecodeRune(g.First);
  return ToLower(g.First.substr(0, static_cast<size_t>(r.width)) + g.Last);
}

std::string crlf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// s left-justified in n columns (counted in characters); longer text is kept.
std::string padRight(std::string_view s, size_t n) {
  size_t chars = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  std::string out(s);
  if (chars < n) out.append(n - chars, ' ');
  return out;
}

const std::string* canaryField(const Gen& g, const char* kind, const char* key) {
  auto k = g.Canary.find(kind);
  if (k == g.Canary.end()) return nullptr;
  auto f = k->second.find(key);
  return f == k->second.end() ? nullptr : &f->second;
}

std::string joinWords(const std::vector<std::string>& w, size_t from, size_t to) {
  return JoinStrings(std::vector<std::string>(w.begin() + static_cast<long>(from), w.begin() + static_cast<long>(to)),
                     " ");
}

// Every master extended key of the main network begins with these characters
// (version bytes, depth 0, parent fingerprint 0, child number 0).
constexpr std::string_view kXprvPrefix = "xprv9s21ZrQH143K";
constexpr std::string_view kXpubPrefix = "xpub661MyMwAqRbc";

constexpr std::string_view kXMLDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view kFileZillaRoot = "<FileZilla3 version=\"3.67.1\" platform=\"windows\">\n";

// One FileZilla file: the declaration, the root element, the list element and
// one server whose children are given as (element, text) pairs; Pass is
// written with its encoding attribute.
std::string fileZilla(std::string_view list, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out(kXMLDeclaration);
  out += kFileZillaRoot;
  out += fmt::format("\t<{}>\n\t\t<Server>\n", list);
  for (const auto& [name, text] : fields) {
    const std::string open = name == "Pass" ? "Pass encoding=\"base64\"" : name;
    out += fmt::format("\t\t\t<{}>{}</{}>\n", open, xmlText(text), name);
  }
  out += fmt::format("\t\t</Server>\n\t</{}>\n</FileZilla3>\n", list);
  return out;
}

// An encrypted login field as the browser's login store holds it: a DER
// sequence header, then random bytes.
std::string mozEncrypted() { return base64("\x30\x7A\x04\x10"s + randBytes(118)); }

}  // namespace

std::string genPasswordsTxt(const Gen& g) {
  const std::pair<std::string, std::string> lines[] = {
      {"email", g.Email},        {"bank", g.User},          {"amazon", g.Email},
      {"paypal", g.Email},       {"router admin", "admin"}, {"work vpn", shortLogin(g)},
      {"steam", g.User + "_gg"},
  };
  std::string out = "# keep this private!!\n\n";
  for (const auto& [label, login] : lines)
    out += padRight(label, 14) + " " + padRight(login, 36) + " / " + g.password() + "\n";
  if (const std::string* url = canaryField(g, "web", "url")) out += "\npassword manager backup: " + *url + "\n";
  out += "\ncrypto wallet seed is in the other file\n";
  return crlf(out);
}

std::string genSeedTxt(const Gen& g) {
  const auto w = g.seed(12);
  return fmt::format("MetaMask recovery phrase - DO NOT LOSE\r\n\r\n{}\r\n{}\r\n{}\r\n\r\nwallet address: 0x{}\r\n",
                     joinWords(w, 0, 4), joinWords(w, 4, 8), joinWords(w, 8, 12), Hex(randBytes(20)));
}

std::string genLocalState(const Gen& g) {
  const int64_t active = Now().Add(-std::chrono::hours(48)).UnixSec();
  return fmt::format(
      R"({{"browser":{{"enabled_labs_experiments":[],"last_redirect_origin":""}},"os_crypt":{{"audit_enabled":true,"encrypted_key":"{}"}},"profile":{{"info_cache":{{"Default":{{"active_time":{}.0,"name":"{}","user_name":"{}"}}}},"last_used":"Default"}}}})",
      base64("DPAPI" + randBytes(226)), active, jsonText(g.First), jsonText(g.Email));
}

std::string genPreferences(const Gen& g) {
  return fmt::format(R"({{"account_info":[{{"email":"{}","full_name":"{} {}"}}],"profile":{{"name":"{}"}}}})",
                     jsonText(g.Email), jsonText(g.First), jsonText(g.Last), jsonText(g.First));
}

std::string genMetamaskLog(const Gen&) {
  const std::string vault = fmt::format(
      R"({{"data":"{}","iv":"{}","keyMetadata":{{"algorithm":"PBKDF2","params":{{"iterations":600000}}}},"salt":"{}"}})",
      base64(randBytes(420)), base64(randBytes(16)), base64(randBytes(32)));
  std::string escaped;
  for (char c : vault) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  return randBytes(7) + R"({"KeyringController":{"vault":")" + escaped +
         R"("},"MetaMetricsController":{"participateInMetaMetrics":false}})" + randBytes(64);
}

std::string genLevelDBManifest(const Gen&) {
  // One log record (checksum field, length 28, type full) holding a version
  // edit that names the comparator. The checksum field is fixed on purpose.
  return "\x56\x8A\x2E\x1B\x1C\x00\x01\x01\x1A"s + "leveldb.BytewiseComparator";
}

std::string genAtomicLog(const Gen&) {
  return randBytes(7) + "_file://\x00\x01general_mnemonic\x01\""s + base64(randBytes(180)) + "\"" + randBytes(32);
}

std::string genSeco(const Gen&) { return "SECO\0\0\0\0"s + randBytes(static_cast<size_t>(900 + rint(600))); }

std::string genExodusPassphrase(const Gen&) { return fmt::format(R"({{"passphrase":"{}"}})", Hex(randBytes(32))); }

std::string genElectrumWallet(const Gen& g) {
  return fmt::format(
      R"({{"addr_history":{{}},"keystore":{{"seed":"{}","type":"bip32","xprv":"{}{}","xpub":"{}{}"}},"seed_type":"segwit","seed_version":18,"use_encryption":false,"wallet_type":"standard"}})",
      JoinStrings(g.seed(12), " "), kXprvPrefix, randAlnum(95, kBase58), kXpubPrefix, randAlnum(95, kBase58));
}

std::string genTDF(const Gen&) { return "TDF$\x8A\x5C\x3F\x00"s + randBytes(static_cast<size_t>(300 + rint(500))); }

std::string genDiscordLdb(const Gen&) {
  const std::string id = std::to_string(100000000000000000LL + rint(899999999999999999LL));
  const std::string token =
      base64(id, false, false) + "." + randAlnum(6, kLettersDigits) + "." + randAlnum(38, kTokenChars);
  return randBytes(40) + "_" + kSites[7].origin() + "\x00\x01token\x01\""s + token + "\"" + randBytes(120);
}

std::string genSiteManager(const Gen& g) {
  return fileZilla("Servers", {
                                  {"Host", "ftp." + hostLabel(g.Last) + "-studio.com"},
                                  {"Port", "21"},
                                  {"Protocol", "0"},
                                  {"Type", "0"},
                                  {"User", g.User},
                                  {"Pass", base64(g.password())},
                                  {"Logontype", "1"},
                                  {"Name", "website"},
                              });
}

std::string genRecentServers(const Gen& g) {
  const std::string host = fmt::format("{}.{}.{}.{}", 45 + rint(100), rint(255), rint(255), 1 + rint(250));
  return fileZilla("RecentServers", {
                                        {"Host", host},
                                        {"Port", "22"},
                                        {"Protocol", "1"},
                                        {"User", "root"},
                                        {"Pass", base64(g.password())},
                                    });
}

std::string genSSHKey(const Gen&) {
  const std::string body = base64("openssh-key-v1\0"s + randBytes(1650));
  std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < body.size(); i += 70) out += body.substr(i, 70) + "\n";
  out += "-----END OPENSSH PRIVATE KEY-----\n";
  return out;
}

std::string genGitCredentials(const Gen& g) {
  const std::string firm = hostLabel(g.Last) + "-consulting";
  return fmt::format("https://{}:glpat-{}@gitlab.internal.{}.com\nhttps://deploy:{}@git.internal.{}.com\n",
                     urlPart(g.User), randAlnum(20, kLettersDigits), firm, randAlnum(40, kLowerHex), firm);
}

std::string genAWSCredentials(const Gen& g) {
  std::string id, secret;
  if (const std::string* canary = canaryField(g, "aws_keys", "id")) {
    id = *canary;
    const std::string* s = canaryField(g, "aws_keys", "secret");
    secret = s ? *s : "";
  } else {
    id = "AKIA" + randAlnum(16, kBase32Caps);
    secret = randAlnum(40, kBase64Chars);
  }
  return fmt::format("[default]\r\naws_access_key_id = {}\r\naws_secret_access_key = {}\r\n", id, secret);
}

std::string genFirefoxLogins(const Gen&) {
  constexpr std::string_view login =
      R"({{"id":{},"hostname":"{}","encryptedUsername":"{}","encryptedPassword":"{}","encType":1,"timesUsed":{}}})";
  return fmt::format(R"({{"nextId":3,"logins":[{},{}],"version":3}})",
                     fmt::format(fmt::runtime(login), 1, kSites[0].origin(), mozEncrypted(), mozEncrypted(), 14),
                     fmt::format(fmt::runtime(login), 2, kSites[1].origin(), mozEncrypted(), mozEncrypted(), 3));
}

}  // namespace qvl::baits
