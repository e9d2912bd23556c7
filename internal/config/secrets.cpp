/*
 * Checks, encodes and stores the secret settings, above all those for phone alerts.
 * PhoneConfig::Check hands the chosen kind to its own check, which builds on the web address, host
 * name and mail address parsers above it and answers with a refusal worded for the person. The
 * secrets file is JSON wrapped in base64, written by SaveSecrets at mode 0600 and read back
 * through DecodeSecrets. A separate small record tells how the phone test of one alert went.
 */
#include "config/secrets.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "config/tables.h"
#include "paths/paths.h"

namespace qvl::jsonf {

using namespace qvl::config;

const Table<NtfyConfig>& TableOf<NtfyConfig>::Get() {
  static const Table<NtfyConfig> t = {
      F("server", &NtfyConfig::Server),
      F("topic", &NtfyConfig::Topic),
      F("token", &NtfyConfig::Token, Mode::OmitEmpty),
  };
  return t;
}

const Table<PushoverConfig>& TableOf<PushoverConfig>::Get() {
  static const Table<PushoverConfig> t = {
      F("appToken", &PushoverConfig::AppToken),
      F("userKey", &PushoverConfig::UserKey),
  };
  return t;
}

const Table<DiscordConfig>& TableOf<DiscordConfig>::Get() {
  static const Table<DiscordConfig> t = {
      F("webhookUrl", &DiscordConfig::WebhookURL),
  };
  return t;
}

const Table<EmailConfig>& TableOf<EmailConfig>::Get() {
  static const Table<EmailConfig> t = {
      F("host", &EmailConfig::Host),
      F("port", &EmailConfig::Port),
      F("username", &EmailConfig::Username),
      F("password", &EmailConfig::Password),
      F("from", &EmailConfig::From),
      F("to", &EmailConfig::To),
      F("implicitTls", &EmailConfig::ImplicitTLS),
  };
  return t;
}

const Table<PhoneConfig>& TableOf<PhoneConfig>::Get() {
  static const Table<PhoneConfig> t = {
      F("kind", &PhoneConfig::Kind),
      F("ntfy", &PhoneConfig::Ntfy),
      F("pushover", &PhoneConfig::Pushover),
      F("discord", &PhoneConfig::Discord),
      F("email", &PhoneConfig::Email),
  };
  return t;
}

// The channel's keys at the setting's own level, then the lowest tier.
const Table<PhoneSetting>& TableOf<PhoneSetting>::Get() {
  // The fields are taken from PhoneConfig's own table and their accessors wrapped to accept a
  // PhoneSetting, so a key added there turns up here by itself. The accessors are captured by
  // copy, so the finished table doesn't depend on the loop variable.
  static const Table<PhoneSetting> t = [] {
    Table<PhoneSetting> out;
    for (const Field<PhoneConfig>& f : TableOf<PhoneConfig>::Get())
      out.push_back(Field<PhoneSetting>{
          f.key,
          f.mode,
          f.nullable,
          [e = f.empty](const PhoneSetting& r) { return e(r); },
          [p = f.put](const PhoneSetting& r) { return p(r); },
          [g = f.get](const Json& j, PhoneSetting& r, std::string_view w) { return g(j, r, w); },
      });
    out.push_back(F("minTier", &PhoneSetting::MinTier, Mode::OmitEmpty));
    return out;
  }();
  return t;
}

const Table<CanaryToken>& TableOf<CanaryToken>::Get() {
  static const Table<CanaryToken> t = {
      F("kind", &CanaryToken::Kind),
      F("token", &CanaryToken::Token),
      F("authToken", &CanaryToken::AuthToken),
      F("manageUrl", &CanaryToken::ManageURL),
      F("baitId", &CanaryToken::BaitID),
      F("data", &CanaryToken::Data),
  };
  return t;
}

const Table<CanaryConfig>& TableOf<CanaryConfig>::Get() {
  static const Table<CanaryConfig> t = {
      F("email", &CanaryConfig::Email, Mode::OmitEmpty),
      F("tokens", &CanaryConfig::Tokens, Mode::OmitEmpty),
  };
  return t;
}

const Table<Secrets>& TableOf<Secrets>::Get() {
  static const Table<Secrets> t = {
      F("phone", &Secrets::Phone),
      F("canary", &Secrets::Canary),
      F("clipboardSeed", &Secrets::ClipboardSeed, Mode::OmitEmpty),
  };
  return t;
}

const Table<TestPhone>& TableOf<TestPhone>::Get() {
  static const Table<TestPhone> t = {
      F("alertId", &TestPhone::AlertID),
      F("sent", &TestPhone::Sent),
      F("error", &TestPhone::Error, Mode::OmitEmpty),
      F("retrying", &TestPhone::Retrying, Mode::OmitEmpty),
  };
  return t;
}

}  // namespace qvl::jsonf

namespace qvl::config {

namespace {

constexpr std::string_view kLocalExample = "nas.local";
constexpr std::string_view kSMTPExample = "smtp.example.com";

Status problem(std::string text) { return Fail(Error::Refusal(std::move(text))); }

// Written out instead of using std::isalnum, which depends on the locale and is undefined for a
// negative char.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isTokenChar(char c) { return isAlnum(c) || c == '-' || c == '_'; }

// `s` is min to max characters that all pass `ok`.
template <class Pred>
bool runOf(std::string_view s, size_t min, size_t max, Pred ok) {
  // The length is in bytes. The predicates passed in this file accept ASCII only, so for a text
  // that passes it is the number of characters too.
  return s.size() >= min && s.size() <= max && std::all_of(s.begin(), s.end(), ok);
}

std::string_view trimSlash(std::string_view s) {
  if (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// ---- Plain text ----------------------------------------------------------

}  // namespace

// Texts that end up in requests, mail headers or the person's screen: no
// control characters and no line or paragraph separators.
Status Plain(std::string_view label, std::string_view text, size_t limit) {
  // The limit counts bytes, so text beyond ASCII reaches it with fewer characters.
  if (text.size() > limit) return problem(fmt::format("{} is too long", label));
  for (size_t i = 0; i < text.size();) {
    // Only characters that decode are judged here. Bytes that aren't valid UTF-8 pass this loop;
    // allRunes is the function that turns them down.
    const Rune r = DecodeRune(text.substr(i));
    if (r.valid && (r.r < 0x20 || (r.r >= 0x7F && r.r <= 0x9F) || r.r == 0x2028 || r.r == 0x2029))
      return problem(fmt::format("{} has a character that can't be in it", label));
    i += static_cast<size_t>(r.width);
  }
  return Ok();
}

namespace {

Status plain(std::string_view label, std::string_view text, size_t limit) { return Plain(label, text, limit); }

// ---- Web addresses -------------------------------------------------------

struct WebAddress {
  std::string scheme;  // lower case
  std::string host;    // as written, with the port
  std::string hostname;
  bool bracketed = false;  // an IPv6 literal
  std::string path;
};

bool hexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters a host may hold as written (a plain name, an address, or the
// sub-delimiters the address syntax allows); anything else is malformed.
bool hostChar(char c) {
  // strchr also matches a zero byte, with the end of its string. checkWebAddress has such bytes
  // refused by plain before it parses, and that order has to stay.
  return isAlnum(c) || static_cast<unsigned char>(c) >= 0x80 || std::strchr("-._~!$&'()*+,;=", c) != nullptr;
}

// An absolute address with an authority, no user part, no query and no
// fragment; nullopt for anything else.
std::optional<WebAddress> parseWebAddress(std::string_view s) {
  if (s.find_first_of("#?") != std::string_view::npos) return std::nullopt;
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return std::nullopt;
  size_t colon = 0;
  while (colon < s.size() && (isAlnum(s[colon]) || s[colon] == '+' || s[colon] == '-' || s[colon] == '.')) ++colon;
  if (colon == s.size() || s[colon] != ':') return std::nullopt;
  WebAddress a;
  a.scheme = ToLower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;  // opaque, or without a host
  rest.remove_prefix(2);
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  a.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.hostname = std::string(authority.substr(1, close - 1));
    a.bracketed = true;
    port = authority.substr(close + 1);
  } else {
    // Splitting at the last colon leaves an earlier one in the name, where hostChar refuses it:
    // "a:1:2" gives the name "a:1". `port` keeps its colon for the check below.
    const size_t c = authority.rfind(':');
    a.hostname = std::string(authority.substr(0, c));
    port = c == std::string_view::npos ? std::string_view() : authority.substr(c);
    if (!std::all_of(a.hostname.begin(), a.hostname.end(), hostChar)) return std::nullopt;
  }
  // For a bracketed host `port` is whatever follows the bracket, so this also refuses "[::1]x". A
  // colon without digits after it passes.
  if (!port.empty() && (port[0] != ':' || !std::all_of(port.begin() + 1, port.end(), isDigit))) return std::nullopt;
  // Escapes are checked but not decoded. The length test has to come first to keep the reads
  // inside the path: "/a%4" is refused there, "/a%4f" passes.
  for (size_t i = 0; i < a.path.size(); ++i)
    if (a.path[i] == '%' && (i + 2 >= a.path.size() || !hexDigit(a.path[i + 1]) || !hexDigit(a.path[i + 2])))
      return std::nullopt;
  a.host = std::string(authority);
  return a;
}

// Labels of 1 to 63 letters, digits and hyphens, neither beginning nor
// ending with a hyphen, separated by single dots.
bool hostName(std::string_view h) {
  for (const std::string& label : Split(h, ".")) {
    // The length check has to come before front() and back(), which need a character: the empty
    // label in "a..b" ends here.
    if (!runOf(label, 1, 63, [](char c) { return isAlnum(c) || c == '-'; })) return false;
    if (label.front() == '-' || label.back() == '-') return false;
  }
  return true;
}

// Loopback, private or link-local addresses and local names: where a server
// spoken to over plain http can only be the person's own. (IPv6 addresses
// never get this far: a bracketed host is not a host name.)
bool ownNetwork(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  const std::string h = ToLower(host);
  std::array<unsigned char, 4> ip{};
  // inet_pton takes just the full form of four decimal numbers. A short form such as "127.1" goes
  // on as a name and is refused below, as it has a dot and none of the suffixes.
  if (inet_pton(AF_INET, h.c_str(), ip.data()) == 1) {
    const unsigned a = ip[0], b = ip[1];
    // The mask covers 172.16 to 172.31: for 31, b & 0xF0 is 16, while 32 stays 32 and is outside
    // the private range.
    return a == 127 || a == 10 || (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168) || (a == 169 && b == 254);
  }
  if (h == "localhost") return true;
  if (h.find('.') != std::string::npos) {
    // Each suffix begins with a dot, so it matches whole labels: "nas.local" passes, "nas.mylocal"
    // doesn't.
    for (std::string_view suffix : {".localhost", ".local", ".lan", ".home", ".home.arpa", ".internal", ".localdomain"})
      if (h.ends_with(suffix)) return true;
    return false;
  }
  return !h.empty() && h[0] >= 'a' && h[0] <= 'z';
}

// Goes from the general to the particular, so the refusal names the first thing wrong: length and
// characters, shape, scheme, host name, and last whether http is allowed for this host. With
// refuse_http set, http is refused even on the person's own network.
Result<WebAddress> checkWebAddress(std::string_view label, std::string_view text, bool refuse_http) {
  if (auto p = plain(label, text, 512); !p) return Fail(p.error());
  auto a = parseWebAddress(text);
  if (!a) return Fail(Error::Refusal(fmt::format("{} isn't a web address (https://…)", label)));
  const bool http = a->scheme == "http";
  if (a->scheme != "https" && !(http && !refuse_http))
    return Fail(Error::Refusal(fmt::format("{} has to start with https://", label)));
  if (a->bracketed || !hostName(a->hostname))
    return Fail(Error::Refusal(fmt::format("{} has a bad host name", label)));
  if (http && !ownNetwork(a->hostname))
    return Fail(Error::Refusal(fmt::format(
        "{} has to start with https:// (http:// only works for a server on your own network: localhost, an address "
        "like 192.168.x.x or 10.x.x.x, or a name like {})",
        label, kLocalExample)));
  return *a;
}

// ---- Mail addresses --------------------------------------------------------

// Every character of `s` (valid UTF-8) passes `ok`, and there is one at least.
template <class Pred>
bool allRunes(std::string_view s, Pred ok) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s.substr(i));
    if (!r.valid || !ok(r.r)) return false;
    i += static_cast<size_t>(r.width);
  }
  return true;
}

bool vchar(char32_t r) { return (r >= '!' && r <= '~') || r >= 0x80; }

// The test for 0x80 has to come before strchr, which narrows its argument to a char: U+0140 would
// be taken for '@' (0x40).
bool atext(char32_t r) { return vchar(r) && (r >= 0x80 || std::strchr("()<>[]:;@\\,\".", static_cast<int>(r)) == nullptr); }

// Atoms separated by single dots.
bool dotAtom(std::string_view s) {
  const auto parts = Split(s, ".");
  // Two dots in a row, or one at either end, leave an empty atom, which allRunes refuses.
  return std::all_of(parts.begin(), parts.end(), [](const std::string& p) { return allRunes(p, atext); });
}

bool domainLiteral(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  s = s.substr(1, s.size() - 2);
  return s.empty() || allRunes(s, [](char32_t r) { return vchar(r) && r != '[' && r != ']' && r != '\\'; });
}

// ---- Base64 ------------------------------------------------------------------

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encodeBase64(std::string_view in) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    const size_t n = std::min<size_t>(3, in.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
    // n bytes fill n + 1 digits and "=" makes up the rest. "M" (0x4D) gives v = 0x4D0000, the
    // digits 19 and 16 and so "TQ==".
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kB64[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// Standard alphabet with padding; line breaks inside are skipped. Errors
// name the offset of the first byte that doesn't fit.
Result<std::string> decodeBase64(std::string_view s) {
  auto bad = [](size_t at) { return Fail(Error::New(fmt::format("illegal base64 data at input byte {}", at))); };
  auto value = [](char c) {
    // A zero byte is kept from strchr, which would find the end of the alphabet and give it the
    // value 64.
    const char* p = c ? std::strchr(kB64, c) : nullptr;
    return p ? static_cast<int>(p - kB64) : -1;
  };
  std::string out;
  size_t i = 0;
  auto skipBreaks = [&] {
    while (i < s.size() && (s[i] == '\n' || s[i] == '\r')) ++i;
  };
  auto put = [&](uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) out += static_cast<char>((v >> (16 - 8 * k)) & 0xFF);
  };
  for (;;) {
    uint32_t v = 0;
    for (int j = 0; j < 4;) {
      skipBreaks();
      if (i == s.size()) {
        if (j == 0) return out;
        // Missing padding is an error: "TWE" ends with i = 3 and j = 3 and names byte 0, where its
        // group began.
        return bad(i - static_cast<size_t>(j));
      }
      const char c = s[i++];
      if (const int d = value(c); d >= 0) {
        v = (v << 6) | static_cast<uint32_t>(d);
        ++j;
        continue;
      }
      // Padding can stand only for the third and fourth character: a single digit has 6 bits, too
      // few for a byte.
      if (c != '=' || j < 2) return bad(i - 1);
      if (j == 2) {  // a second "=" must follow
        skipBreaks();
        if (i == s.size()) return bad(s.size());
        if (s[i] != '=') return bad(i - 1);
        ++i;
      }
      skipBreaks();
      // Nothing but line breaks may follow the padding, so two encoded texts put one after the
      // other are refused.
      if (i < s.size()) return bad(i);
      // Moves the digits to where a full group would have them. "TQ==" has j = 2 and v = 19 * 64 +
      // 16 = 0x4D0; shifted by 12 it is 0x4D0000, and j - 1 = 1 byte comes out, "M". Bits below
      // that byte are dropped.
      put(v << (6 * (4 - j)), j - 1);
      return out;
    }
    put(v, 3);
  }
}

}  // namespace

// ---- Checks --------------------------------------------------------------------

Status CheckNtfyServer(std::string_view server) {
  auto a = checkWebAddress("the ntfy server", server, false);
  if (!a) return Fail(a.error());
  // A longer path usually means that the topic was pasted along with the server; the topic has a
  // field of its own.
  if (!a->path.empty() && a->path != "/")
    return problem(fmt::format("the ntfy server is just its address ({}), without a topic", kPublicNtfy));
  return Ok();
}

bool ValidEmail(std::string_view text) {
  // The label is empty because the refusal text is thrown away; only the yes or no counts here.
  if (!plain("", text, 254) || text.find_first_of("<>\" ,;") != std::string_view::npos) return false;
  const size_t at = text.find('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = text.substr(0, at), domain = text.substr(at + 1);
  if (!dotAtom(local) || !(dotAtom(domain) || domainLiteral(domain))) return false;
  // The domain needs a dot on top of correct syntax: "dana@nas" is refused, and so is "dana@[]",
  // which domainLiteral alone would accept.
  return text.substr(text.rfind('@') + 1).find('.') != std::string_view::npos;
}

namespace {

Status checkNtfy(const NtfyConfig& n) {
  // An empty server stands for the public one, as in Describe, so there is no address to check.
  if (!n.Server.empty())
    if (auto s = CheckNtfyServer(n.Server); !s) return s;
  if (!runOf(n.Topic, 1, 64, isTokenChar)) return problem("an ntfy topic is 1 to 64 letters, digits, - or _");
  // Plain text may hold a space, so the token is searched for one separately.
  if (!n.Token.empty() && (!plain("the ntfy token", n.Token, 256) || n.Token.find(' ') != std::string::npos))
    return problem("the ntfy token has a character that can't be in it");
  return Ok();
}

Status checkEmail(const EmailConfig& e, bool allow_missing) {
  // hostName limits each label but not the whole name, so the total length is checked here.
  if (e.Host.size() > 253 || !hostName(e.Host))
    return problem(fmt::format("the SMTP server isn't a host name ({})", kSMTPExample));
  if (e.Port < 1 || e.Port > 65535) return problem("the SMTP port is a number from 1 to 65535 (587 or 465)");
  if (auto s = plain("the user name", e.Username, 256); !s) return s;
  if (auto s = plain("the password", e.Password, 256); !s) return s;
  // An empty user name needs no password. With allow_missing set, a missing one passes even beside
  // a user name.
  if (!e.Username.empty() && e.Password.empty() && !allow_missing)
    return problem(fmt::format("{} is missing", "the password"));
  if (!ValidEmail(e.To)) return problem("\"send alerts to\" isn't an email address");
  if (!e.From.empty() && !ValidEmail(e.From)) return problem("\"from\" isn't an email address");
  return Ok();
}

Status checkDiscord(const DiscordConfig& d, bool allow_missing) {
  if (d.WebhookURL.empty()) return allow_missing ? Ok() : problem("the Discord webhook is missing");
  auto a = checkWebAddress("the Discord webhook", d.WebhookURL, true);
  if (!a) return Fail(a.error());
  // kDiscordHosts is in lower case and compared exactly, while the address may be written in any
  // case.
  const std::string host = ToLower(a->hostname);
  const bool known_host = std::find(std::begin(kDiscordHosts), std::end(kDiscordHosts), host) != std::end(kDiscordHosts);
  constexpr std::string_view kPrefix = "/api/webhooks/";
  bool path_ok = false;
  if (std::string_view p = a->path; p.starts_with(kPrefix)) {
    p.remove_prefix(kPrefix.size());
    const size_t slash = p.find('/');
    // An ID of digits, a slash, then the token. isTokenChar has no slash, so a further path part
    // or a slash at the end fails: "/api/webhooks/12345/" plus a good token passes, the same with
    // "/slack" behind it doesn't.
    path_ok = slash != std::string_view::npos && runOf(p.substr(0, slash), 5, 25, isDigit) &&
              runOf(p.substr(slash + 1), 20, 120, isTokenChar);
  }
  // `host` still has the port, so the search for a colon refuses any port, even the usual 443.
  if (!known_host || a->host.find(':') != std::string::npos || !path_ok)
    return problem(
        "that isn't a Discord webhook address (in Discord: Server settings › Integrations › Webhooks › Copy URL)");
  return Ok();
}

Status checkPushoverValue(std::string_view label, std::string_view v, bool allow_missing) {
  if (v.empty()) return allow_missing ? Ok() : problem(fmt::format("{} is missing", label));
  if (!runOf(v, 30, 30, isAlnum)) return problem(fmt::format("{} is 30 letters and digits", label));
  return Ok();
}

}  // namespace

// allow_missing lets an empty password, webhook or Pushover value pass, but a filled one is still
// checked in full. It changes nothing for ntfy, whose token is optional anyway and whose topic is
// required.
Status PhoneConfig::Check(bool allow_missing) const {
  if (Kind.empty()) return problem("say which way phone alerts go (ntfy, discord, pushover or email)");
  if (Kind == "ntfy") return checkNtfy(Ntfy);
  if (Kind == "email") return checkEmail(Email, allow_missing);
  if (Kind == "discord") return checkDiscord(Discord, allow_missing);
  if (Kind == "pushover") {
    if (auto s = checkPushoverValue("the Pushover application token", Pushover.AppToken, allow_missing); !s) return s;
    return checkPushoverValue("the Pushover user key", Pushover.UserKey, allow_missing);
  }
  return problem(fmt::format("no phone alerts by {} (ntfy, discord, pushover or email)", Quote(Kind)));
}

// Returns a copy in which secrets left blank are taken from `stored`. That happens only for the
// same kind and, for ntfy and email, the same server; otherwise a stored token or password would
// go to a server it wasn't entered for. A filled secret always wins.
PhoneConfig PhoneConfig::KeepSecrets(const PhoneConfig& stored) const {
  PhoneConfig out = *this;
  if (Kind != stored.Kind) return out;
  if (Kind == "ntfy") {
    if (out.Ntfy.Token.empty() && trimSlash(Ntfy.Server) == trimSlash(stored.Ntfy.Server))
      out.Ntfy.Token = stored.Ntfy.Token;
  } else if (Kind == "email") {
    // Host names ignore case, user names don't: another user's name must not pick up this
    // password.
    if (out.Email.Password.empty() && EqualFold(Email.Host, stored.Email.Host) &&
        Email.Username == stored.Email.Username)
      out.Email.Password = stored.Email.Password;
  } else if (Kind == "discord") {
    // There is no server to compare: the address is the secret itself and says where the alerts
    // go.
    if (out.Discord.WebhookURL.empty()) out.Discord.WebhookURL = stored.Discord.WebhookURL;
  } else if (Kind == "pushover") {
    // The two values are filled in separately, so one can be replaced while the other is kept.
    if (out.Pushover.AppToken.empty()) out.Pushover.AppToken = stored.Pushover.AppToken;
    if (out.Pushover.UserKey.empty()) out.Pushover.UserKey = stored.Pushover.UserKey;
  }
  return out;
}

// True if the parts of the other channels are all at their defaults. It copies just the chosen
// part into a fresh record and compares the two. An empty or unknown kind copies nothing, so any
// filled part makes it false. A new channel needs its line here, or its own settings would count
// as foreign.
bool PhoneConfig::Only() const {
  PhoneConfig own;
  own.Kind = Kind;
  if (Kind == "ntfy") own.Ntfy = Ntfy;
  if (Kind == "pushover") own.Pushover = Pushover;
  if (Kind == "discord") own.Discord = Discord;
  if (Kind == "email") own.Email = Email;
  return own == *this;
}

std::string PhoneConfig::Describe() const {
  if (Kind == "ntfy") {
    const std::string_view server = Ntfy.Server.empty() ? kPublicNtfy : std::string_view(Ntfy.Server);
    std::string topic = "********";
    // Whoever knows an ntfy topic can usually read it, so most of it is hidden. Ten characters or
    // more show the last two, which leaves at least 8 unseen: "house-7f3k2" becomes "********k2".
    // The number of stars is fixed and doesn't give away the length.
    if (Ntfy.Topic.size() > 9) topic += Ntfy.Topic.substr(Ntfy.Topic.size() - 2);
    return fmt::format("ntfy ({}/{})", trimSlash(server), topic);
  }
  if (Kind == "email") return "Email to " + Email.To;
  if (Kind == "discord") return "Discord webhook";
  if (Kind == "pushover") return "Pushover";
  return "off";
}

// An empty result means that there is nothing to report. Only ntfy with a server of its own is
// looked at, so this doesn't replace Check.
std::string PhoneConfig::SendProblem() const {
  if (Kind != "ntfy" || Ntfy.Server.empty()) return "";
  if (auto s = CheckNtfyServer(trimSlash(Ntfy.Server)); !s) return "alerts aren't sent: " + s.error().Text();
  return "";
}

// ---- The secrets file ------------------------------------------------------------

std::string MarshalPhoneSetting(const PhoneSetting& p) { return jsonf::Marshal(p); }

Status UnmarshalPhoneSetting(std::string_view text, PhoneSetting& p) { return jsonf::Unmarshal(text, p); }

std::string EncodeSecrets(const Secrets& s) { return encodeBase64(jsonf::Dump(jsonf::Encode(s), -1)); }

Status DecodeSecrets(std::string_view text, Secrets& out) {
  out = Secrets{};
  // Trimmed first because decodeBase64 skips line breaks but refuses spaces and tabs.
  auto json = decodeBase64(TrimSpace(text));
  if (!json) return Fail(json.error());
  // No bytes at all isn't valid JSON, so an empty file is read as an empty object and gives
  // default secrets.
  return jsonf::Unmarshal(json->empty() ? std::string_view("{}") : std::string_view(*json), out);
}

Status LoadSecrets(Secrets& out) {
  out = Secrets{};
  auto data = ReadFile(paths::SecretsFile());
  // A missing file counts as success with default secrets. Other read errors are passed on, so
  // that secrets that can't be read aren't taken for none and overwritten.
  if (!data) return IsNotExist(data.error()) ? Ok() : Status(Fail(data.error()));
  return DecodeSecrets(*data, out);
}

Result<Secrets> LoadSecrets() {
  Secrets s;
  if (auto l = LoadSecrets(s); !l) return Fail(l.error());
  return s;
}

Status SaveSecrets(const Secrets& s) {
  const std::string path = paths::SecretsFile();
  // The atomic write creates the file 0600 before the first byte goes in.
  if (auto w = WriteFileAtomic(path, EncodeSecrets(s)); !w) return w;
  Status out = Ok();
  // Changing the owner takes root's rights, so for other users the step is left out and isn't an
  // error.
  if (geteuid() == 0) {
    int r;
    // lchown changes the entry itself and doesn't follow a symbolic link. A call broken off by a
    // signal is repeated.
    while ((r = lchown(path.c_str(), 0, 0)) != 0 && errno == EINTR) {
    }
    if (r != 0) out = Fail(Error::Path("lchown", path, errno));
  }
  // The mode is set even if the owner couldn't be changed. `out` is replaced only while it holds
  // no error, so the caller gets the first one.
  if (chmod(path.c_str(), 0600) != 0 && out) out = Fail(Error::Path("chmod", path, errno));
  return out;
}

// ---- The phone test record ---------------------------------------------------------

Status SaveTestPhone(const std::string& alert_id, bool sent, const std::string& error, bool retrying) {
  // The values have to stay in the order of TestPhone's fields: `sent` and `retrying` are both
  // bool, so a swap would compile unnoticed.
  return jsonf::WriteJSONAtomic(paths::TestPhoneFile(), jsonf::Encode(TestPhone{alert_id, sent, error, retrying}));
}

std::optional<TestPhone> LoadTestPhone(std::string_view alert_id) {
  auto data = ReadFile(paths::TestPhoneFile());
  if (!data) return std::nullopt;
  TestPhone t;
  // The file holds a single record, which the next test overwrites. One that belongs to another
  // alert counts as none, just as a damaged one does, so an old result isn't taken for that of a
  // new test.
  if (!jsonf::Unmarshal(*data, t) || t.AlertID != alert_id) return std::nullopt;
  return t;
}

}  // namespace qvl::config
