// Checking a webhook address, the deletion's answers in words, and the bot
// report.

#include "takedown/takedown.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/jsonf.h"
#include "base/text.h"
#include "config/hosts.h"
#include "takedown/internal.h"

namespace qvl::takedown {

using namespace std::chrono_literals;

namespace {

// These tests compare plain ASCII ranges, so the locale has no say and a byte of 0x80 or above
// matches none of them, whether char is signed or not.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isTokenChar(char c) { return isAlpha(c) || isDigit(c) || c == '_' || c == '-'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True for an empty text too. Callers that need at least one character check the length
// themselves, while parseURL relies on this to accept a bare ":" after the host.
bool allOf(std::string_view s, bool (*f)(char)) { return std::all_of(s.begin(), s.end(), f); }

// Every "%" starts two hexadecimal digits.
bool escapesValid(std::string_view s) {
  // The length is tested before the two reads ahead, which keeps them inside the view: "%41"
  // passes, "%4" at the end fails.
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '%' && (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))) return false;
  return true;
}

// A web address in its parts, as generic URL syntax splits it.
struct URL {
  std::string scheme;
  bool opaque = false;
  bool user = false;
  std::string host;  // with its port, if any
  bool port = false;
  std::string path;  // escaped, as written
  // False for a bare "?" with nothing after it; `fragment` treats a bare "#" the same way.
  bool query = false;
  bool fragment = false;
};

// Works by shrinking `s`: the fragment is cut off first, then the scheme, the query and the
// authority, and what is left is the path. Nothing is decoded. It answers nullopt for control
// characters, a missing scheme before ":", broken escapes or a malformed port or bracket; whether
// the parts suit a webhook is left to Webhook.
std::optional<URL> parseURL(std::string_view s) {
  URL u;
  // Without the cast, a UTF-8 byte would be negative where char is signed and would count as a
  // control character.
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  // The fragment has to go first, since a ":" or "?" behind the "#" belongs to it and must not be
  // taken for a scheme or a query.
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    u.fragment = hash + 1 < s.size();
    s = s.substr(0, hash);
  }
  // The scheme: a letter, then letters, digits, "+", "-" and "." up to ":".
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (isAlpha(c) || (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.'))) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      u.scheme = ToLower(s.substr(0, i));
      s = s.substr(i + 1);
    }
    // Stops at the first character that can't be in a scheme, with `s` untouched, so
    // "discord.com/api" keeps an empty scheme. After a ":" it also keeps the loop from going on
    // with an old index over the shortened text.
    break;
  }
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    u.query = q + 1 < s.size();
    s = s.substr(0, q);
  }
  // "https:discord.com/api" ends here with host and path still empty.
  if (!u.scheme.empty() && !s.starts_with("/")) {
    u.opaque = true;
    return u;
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    const size_t slash = s.find('/');
    std::string_view auth = s.substr(0, slash);
    // Without a slash the authority is the whole rest and the path is empty.
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
      u.user = true;
      auth = auth.substr(at + 1);
    }
    std::string_view name = auth;
    // A bracketed IPv6 address has colons of its own, so a port is looked for only behind the "]".
    if (auth.starts_with("[")) {
      const size_t close = auth.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      name = auth.substr(0, close + 1);
      const std::string_view rest = auth.substr(close + 1);
      if (!rest.empty() && !rest.starts_with(":")) return std::nullopt;
      if (rest.size() > 1) {
        if (!allOf(rest.substr(1), isDigit)) return std::nullopt;
        u.port = true;
      }
    } else if (size_t colon = auth.rfind(':'); colon != std::string_view::npos) {
      // The host is kept without its port: "discord.com:443" gives "discord.com" and sets `port`,
      // while "discord.com:" gives the same host with `port` false.
      name = auth.substr(0, colon);
      const std::string_view port = auth.substr(colon + 1);
      if (!allOf(port, isDigit)) return std::nullopt;
      u.port = !port.empty();
    }
    if (!escapesValid(name)) return std::nullopt;
    u.host = std::string(name);
  }
  // Escapes are checked but stay as written, so a "%41" in the token reaches webhookPath, where
  // "%" is no token character and the address is refused.
  if (!escapesValid(s)) return std::nullopt;
  u.path = std::string(s);
  return u;
}

// "/api/", an optional "v" with one or two digits and "/", "webhooks/", an ID
// of 15 to 25 digits, "/" and a token of 20 to 120 token characters.
std::optional<WebhookParts> webhookPath(std::string_view p) {
  if (!p.starts_with("/api/")) return std::nullopt;
  p.remove_prefix(5);
  if (p.starts_with("v")) {
    const size_t slash = p.find('/');
    // The slash's position counts the "v" as well: in "v10/" it is 3, in "v100/" it is 4 and
    // refused, and in "v/" it is 1, with no digit at all.
    if (slash == std::string_view::npos || slash < 2 || slash > 3 || !allOf(p.substr(1, slash - 1), isDigit))
      return std::nullopt;
    p.remove_prefix(slash + 1);
  }
  if (!p.starts_with("webhooks/")) return std::nullopt;
  p.remove_prefix(9);
  const size_t slash = p.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // The token is everything behind the slash, so an address that goes on with "/slack" fails on
  // the second "/". What passes needs no escaping when DeleteWebhook puts it in a request address.
  const std::string_view id = p.substr(0, slash), token = p.substr(slash + 1);
  if (id.size() < 15 || id.size() > 25 || !allOf(id, isDigit)) return std::nullopt;
  if (token.size() < 20 || token.size() > 120 || !allOf(token, isTokenChar)) return std::nullopt;
  return WebhookParts{std::string(id), std::string(token)};
}

Outcome failed(std::string words) { return Outcome{std::string(kFailed), std::move(words), 0ns}; }

// The failure's own words without what wraps it, clipped.
std::string plainErr(const Error& err) { return detail::clip(err.Text(), 160); }

constexpr std::chrono::nanoseconds kMaxWait = 24h;

// Discord's retry_after (seconds), else the Retry-After header (whole
// seconds), else a minute; at most a day.
std::chrono::nanoseconds waitOf(const jsonf::Json& body, std::string_view header) {
  std::chrono::nanoseconds wait = 0ns;
  // A body that wasn't JSON arrives here as a null value, and the header decides.
  if (body.is_object())
    if (auto it = body.find("retry_after"); it != body.end() && it->is_number()) {
      const double ns = it->get<double>() * 1e9;
      // The limit is compared as a double, before the cast, because converting a number too large
      // for int64_t is undefined. For 1e300 the product overflows to infinity, which still
      // compares as larger and gives a day.
      if (ns >= static_cast<double>(kMaxWait.count())) return kMaxWait;
      if (ns > 0) wait = std::chrono::nanoseconds(static_cast<int64_t>(ns));
    }
  if (wait <= 0ns) {
    const std::string_view h = TrimSpace(header);
    int64_t secs = 0;
    auto [end, ec] = std::from_chars(h.data(), h.data() + h.size(), secs);
    // The whole text must be a number that fits: a date or a value too big for int64_t leaves the
    // wait at zero, and the minute below applies. Comparing in seconds first keeps the change to
    // nanoseconds from overflowing.
    if (ec == std::errc() && end == h.data() + h.size() && secs > 0)
      wait = secs >= kMaxWait.count() / 1'000'000'000 ? kMaxWait : std::chrono::seconds(secs);
  }
  if (wait <= 0ns) wait = 60s;
  return std::min(wait, kMaxWait);
}

// A status line of an answer without one's own reason phrase.
std::string statusLine(const detail::Answer& a) {
  // A space means that a reason follows the code. Without one the reason comes from the table, and
  // a code not listed there is given as the bare number.
  if (!a.statusLine.empty() && a.statusLine.find(' ') != std::string::npos) return a.statusLine;
  static const std::pair<int, const char*> kReasons[] = {
      {301, "Moved Permanently"}, {302, "Found"},        {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"},       {401, "Unauthorized"}, {403, "Forbidden"},          {404, "Not Found"},
      {405, "Method Not Allowed"}, {429, "Too Many Requests"}, {500, "Internal Server Error"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  for (const auto& [code, reason] : kReasons)
    if (code == a.status) return fmt::format("{} {}", code, reason);
  return std::to_string(a.status);
}

constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

}  // namespace

namespace detail {

// The limit counts bytes, and the "…" comes on top of it. Control characters become blanks, so
// text from a server stays on one line of the person's message.
std::string clip(std::string_view s, size_t limit) {
  std::string out(s);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  if (out.size() <= limit) return out;
  // Steps back while the first byte to be dropped is a UTF-8 continuation byte (10xxxxxx), so no
  // character is cut in two. With "ab\xc3\xa9" and a limit of 3, the cut moves from 3 to 2.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out + "…";
}

}  // namespace detail

Result<WebhookParts> Webhook(std::string_view address) {
  auto u = parseURL(TrimSpace(address));
  if (!u) return Fail(Error::Refusal("not a web address"));
  if (u->scheme != "https" || u->user || u->port || u->query || u->fragment || u->opaque)
    return Fail(Error::Refusal("not a plain Discord webhook address"));
  // parseURL lowers only the scheme, so the host is lowered here. The match is on the whole name:
  // "discord.com.evil.test" is not found.
  const std::string host = ToLower(u->host);
  if (std::find(std::begin(config::kDiscordHosts), std::end(config::kDiscordHosts), host) ==
      std::end(config::kDiscordHosts))
    return Fail(Error::Refusal("not a Discord address"));
  auto parts = webhookPath(u->path);
  if (!parts) return Fail(Error::Refusal("not a Discord webhook's address"));
  return std::move(*parts);
}

Outcome Client::DeleteWebhook(const Context& ctx, std::string_view address) const {
  auto parts = Webhook(address);
  if (!parts) return failed("QVL didn't try: " + parts.error().Text() + ".");
  // Only the ID and token are taken from the address, so its host and API version have no
  // influence on where the request goes.
  detail::Request req{.url = (Base.empty() ? std::string(kDiscordAPIBase) : Base) + parts->ID + "/" + parts->Token,
                      .caFile = HTTP ? HTTP->CAFile : std::string(),
                      .timeout = HTTP ? HTTP->Timeout : std::chrono::milliseconds(20'000)};
  auto answer = detail::Delete(ctx, req);
  if (!answer) {
    if (Is(answer.error(), detail::ErrBadRequest))
      return failed("QVL couldn't make the request: " + answer.error().Text() + ".");
    if (Is(answer.error(), detail::ErrTimeout))
      return failed("Discord didn't answer in time. The webhook may still work: try again in a while.");
    return failed("QVL couldn't reach Discord (" + plainErr(answer.error()) +
                  "). The webhook may still work: try again once this computer is online.");
  }
  // Stays null when the answer isn't JSON; the status alone then decides, and no message is
  // quoted.
  jsonf::Json body;
  if (auto j = jsonf::Parse(answer->body)) body = std::move(*j);
  std::string message;
  if (body.is_object())
    if (auto it = body.find("message"); it != body.end() && it->is_string()) message = it->get<std::string>();
  const int status = answer->status;
  if (status == 200 || status == 204)
    return Outcome{std::string(kDeleted),
                   "Deleted. Discord took the webhook down: the thief's program can't send anything there any more, "
                   "from any computer.",
                   0ns};
  if (status == 404)
    return Outcome{std::string(kAlreadyGone),
                   "It was already gone: Discord says this webhook doesn't exist any more (someone deleted it, maybe "
                   "Discord itself).",
                   0ns};
  if (status == 401)
    return failed(
        "Discord refused the key QVL found for it. QVL may have read it wrong from the program's memory: the webhook "
        "may still work. Copy the address and report it to Discord if you can.");
  if (status == 429) {
    const auto wait = waitOf(body, answer->retryAfter);
    return Outcome{std::string(kRateLimited),
                   "Discord asked to wait before trying again (" + WaitWords(wait) + "). Nothing was deleted yet.",
                   wait};
  }
  // Also takes redirects, which aren't followed: a 301 has deleted nothing, so it counts as a
  // refusal.
  if (status < 500)
    return failed("Discord refused (" + statusLine(*answer) + (message.empty() ? "" : ": " + detail::clip(message, 120)) +
                  "). The webhook may still work.");
  return failed(fmt::format("Discord had a problem ({}). The webhook may still work: try again in a while.",
                            statusLine(*answer)));
}

std::string WaitWords(std::chrono::nanoseconds d) {
  // Rounds to the nearest unit, halves up: 150 minutes plus 30 make 180, which is 3 hours.
  // Dividing two durations gives a plain count.
  auto rounded = [&](std::chrono::nanoseconds unit) { return (d + unit / 2) / unit; };
  if (d < 60s) return fmt::format("{} seconds", rounded(1s));
  if (d >= 2h) return fmt::format("about {} hours", rounded(1h));
  return fmt::format("about {} minutes", rounded(1min));
}

std::string BotID(std::string_view token) {
  const std::string_view t = TrimSpace(token);
  const size_t colon = t.find(':');
  // The length bounds also cover a colon in first place. A second colon needs no test, as it would
  // land in the key, where it is no token character.
  if (colon == std::string_view::npos || colon < 5 || colon > 12 || !allOf(t.substr(0, colon), isDigit)) return "";
  const std::string_view key = t.substr(colon + 1);
  if (key.size() < 30 || key.size() > 64 || !allOf(key, isTokenChar)) return "";
  return std::string(t.substr(0, colon));
}

Result<Report> BotReport(std::string_view token, std::string_view sha256, const Time& seen) {
  const std::string id = BotID(token);
  if (id.empty()) return Fail(Error::Refusal("not a Telegram bot token"));
  std::string body =
      "Hello,\n\n"
      "A malicious program (an information stealer) that ran on my computer was set up to send what it steals to a "
      "Telegram bot. It was stopped before it could, but it is still out there and sends other people's passwords "
      "and files to this bot.\n\n";
  body += "Bot ID: " + id + "\n";
  // Trimmed as BotID does it, so blanks that were accepted around the token don't get into the
  // letter.
  body += "Bot token, as found in the program: " + std::string(TrimSpace(token)) + "\n";
  if (!sha256.empty()) body += "The program's SHA-256: " + std::string(sha256) + "\n";
  if (!seen.IsZero()) {
    // The time is turned to UTC before it is split, so the day can differ from the local one. The
    // month index maps 1 to 0 and 12 to 23 % 12 = 11.
    const Civil c = seen.UTC().Fields();
    body += fmt::format("Seen: {} {} {:04d}, {:02d}:{:02d} UTC\n", c.day, kMonths[(c.month + 11) % 12], c.year, c.hour,
                        c.minute);
  }
  body += "\nPlease shut this bot down.\n\nThank you.\n";
  return Report{
      .To = std::string(kTelegramAbuse),
      .Subject = "Malware is sending stolen data to Telegram bot " + id,
      .Body = std::move(body),
      .BotID = id,
      .Notes = {"Send it from your own email, from any device. QVL doesn't send it for you.",
                "It holds the bot's ID and key, and the program's fingerprint: nothing of yours.",
                "Only Telegram can take a bot down: an outsider can't delete it, the way a Discord webhook can be "
                "deleted."},
  };
}

}  // namespace qvl::takedown
