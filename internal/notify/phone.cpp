// Phone messages: what an alert or an autopsy says on the phone, the four
// channels' wire forms and the masking of every credential in errors.

#include <fmt/format.h>

#include <algorithm>

#include "base/jsonf.h"
#include "base/text.h"
#include "notify/internal.h"
#include "notify/net.h"
#include "notify/notify.h"

namespace qvl::notify {

using namespace detail;

namespace hooks {
// Stands in for an ntfy server the settings leave empty, both when sending and in Hosts().
std::string PublicNtfy(config::kPublicNtfy);
std::string PushoverAPI("https://api.pushover.net");
}  // namespace hooks

namespace {

// With the device name "mac-1", "Caught" becomes "Caught (mac-1)"; with an empty name the title
// stays as it is.
std::string withDevice(std::string title) {
  if (std::string d = hooks::DeviceName(); !d.empty()) title += " (" + d + ")";
  return title;
}

// The search goes on after the inserted text, so a replacement that contains the pattern, like
// "\n" to "\r\n", isn't found again. The pattern must not be empty: it would match at each step
// and the loop would not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) s.replace(i, from.size(), to);
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Works byte by byte, so a UTF-8 character gives one %XX for each of its bytes: "✓" becomes
// %E2%9C%93. The loop variable is unsigned so that bytes from 0x80 up print as two hex digits, not
// as negative numbers.
std::string escape(std::string_view s, std::string_view keep, bool plusForSpace) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && plusForSpace) {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Status ntfy(const Context& ctx, DialCache& cache, const config::NtfyConfig& n, const Message& m) {
  std::string server = n.Server;
  if (server.ends_with("/")) server.pop_back();
  if (server.empty()) server = hooks::PublicNtfy;
  // Checked at each send, before a connection is made, so a bad address fails with a hint about
  // where to change it.
  if (auto st = config::CheckNtfyServer(server); !st)
    return Fail(Error::Wrapping(
        "not sent: " + st.error().Text() + "; change it with `qvl phone` (or the app's Settings)", st.error()));
  // The topic is one path segment: "a/b c" goes out as "a%2Fb%20c". The text goes in the request
  // body, which keeps its UTF-8, while the title has to fit in a header.
  Request r{.url = server + "/" + pathEscape(n.Topic), .body = m.Body};
  r.headers = {{"Title", asciiHeader(m.Title)}, {"Priority", std::to_string(m.Priority)}, {"Tags", "rotating_light"}};
  if (!n.Token.empty()) r.headers.emplace_back("Authorization", "Bearer " + n.Token);
  return doRequest(ctx, cache, r);
}

// The five message priorities shrink to two here: 5 becomes "1", and 4 or lower becomes "0".
Status pushover(const Context& ctx, DialCache& cache, const config::PushoverConfig& p, const Message& m) {
  // The keys in sorted order.
  const std::pair<std::string, std::string> form[] = {{"message", m.Body},
                                                      {"priority", m.Priority > 4 ? "1" : "0"},
                                                      {"title", m.Title},
                                                      {"token", p.AppToken},
                                                      {"user", p.UserKey}};
  std::string body;
  // Keys and values are both escaped, so an "&" or "=" in a message can't start a new field: "b=1"
  // is sent as "b%3D1".
  for (const auto& [k, v] : form) body += (body.empty() ? "" : "&") + queryEscape(k) + "=" + queryEscape(v);
  Request r{.url = hooks::PushoverAPI + "/1/messages.json", .body = body};
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  return doRequest(ctx, cache, r);
}

Status discord(const Context& ctx, DialCache& cache, const config::DiscordConfig& d, const Message& m) {
  jsonf::Json embed = {{"title", m.Title}, {"description", m.Body}, {"color", m.Priority < 5 ? 16098851 : 15026253}};
  // Nobody is pinged, whatever the program's name says ("@everyone").
  jsonf::Json body = {{"username", "Quorvel"},
                      {"embeds", jsonf::Json::array({embed})},
                      {"allowed_mentions", {{"parse", jsonf::Json::array()}}}};
  Request r{.url = d.WebhookURL, .body = jsonf::Dump(body, -1)};
  r.headers = {{"Content-Type", "application/json"}};
  return doRequest(ctx, cache, r);
}

// An empty Kind means no phone is set up; that counts as success and nothing is sent. An unknown
// Kind is an error and is quoted, so a stray line break in it shows up as \n.
Status send(const Context& ctx, DialCache& cache, const config::PhoneConfig& p, const Message& m) {
  if (p.Kind.empty()) return Ok();
  if (p.Kind == "ntfy") return ntfy(ctx, cache, p.Ntfy, m);
  if (p.Kind == "pushover") return pushover(ctx, cache, p.Pushover, m);
  if (p.Kind == "discord") return discord(ctx, cache, p.Discord, m);
  if (p.Kind == "email") return sendMail(ctx, cache, p.Email, m);
  return Fail(Error::Refusal("unknown phone channel " + Quote(p.Kind)));
}

}  // namespace

namespace detail {

// "/" and "?" are not in the kept set, so the result stays within one path segment.
std::string pathEscape(std::string_view s) { return escape(s, "$&+:=@", false); }
std::string queryEscape(std::string_view s) { return escape(s, "", true); }

// Bytes outside printable ASCII are dropped, not replaced. Without CR and LF a title can't begin a
// header line of its own.
std::string asciiHeader(std::string_view s) {
  std::string out;
  for (unsigned char c : s)
    if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
  return out;
}

// Unlike asciiHeader this keeps UTF-8 text, for the mail subject. Control characters and the
// Unicode line and paragraph separators are dropped, and bytes that don't decode become U+FFFD.
std::string headerText(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s.substr(i));
    const bool control = r.valid && (r.r < 0x20 || r.r == 0x7f || (r.r >= 0x80 && r.r < 0xa0) || r.r == 0x2028 ||
                                     r.r == 0x2029 || r.r == 0x85);
    if (!control) out += r.valid ? std::string(s.substr(i, static_cast<size_t>(r.width))) : "\uFFFD";
    // The loop moves on by the decoded width, which must be at least 1 for a bad byte too.
    i += static_cast<size_t>(r.width);
  }
  return out;
}

// Drops everything but ASCII letters, digits, "-", "." and "_": "Jo's Mac-2" becomes "JosMac-2".
// The result is empty if nothing is left.
std::string cleanName(std::string_view host) {
  std::string out;
  for (char c : host)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')
      out += c;
  return out;
}

// Gives each credential of the chosen channel as it is, path-escaped and query-escaped, since an
// error may quote any of the three. Spellings that come out equal are listed more than once.
std::vector<std::string> secrets(const config::PhoneConfig& p) {
  std::vector<std::string> raw;
  if (p.Kind == "ntfy") {
    raw = {p.Ntfy.Topic, p.Ntfy.Token};
  } else if (p.Kind == "pushover") {
    raw = {p.Pushover.AppToken, p.Pushover.UserKey};
  } else if (p.Kind == "discord") {
    const std::string& url = p.Discord.WebhookURL;
    raw.push_back(url);
    if (size_t scheme = url.find("://"); scheme != std::string::npos) {
      // The search starts after "://", so the host itself doesn't count as a secret.
      const size_t slash = url.find('/', scheme + 3);
      if (slash != std::string::npos) {
        std::string part;
        // The added "/" closes the last part, which would otherwise never be pushed.
        for (char c : url.substr(slash) + "/") {
          if (c == '/' || c == '?' || c == '&' || c == '=') {
            // Short parts such as "api" are ordinary words and stay readable; "webhooks" has 8
            // characters and needs its own exception.
            if (part.size() > 7 && part != "webhooks") raw.push_back(part);
            part.clear();
          } else {
            part += c;
          }
        }
      }
    }
  } else if (p.Kind == "email") {
    raw = {p.Email.Password};
  }
  std::vector<std::string> out;
  for (const auto& v : raw) {
    const std::string t(TrimSpace(v));
    // An empty entry must not reach replaceAll.
    if (t.empty()) continue;
    out.push_back(t);
    out.push_back(pathEscape(t));
    out.push_back(queryEscape(t));
  }
  // Longest first: if a webhook's token were replaced before the whole URL, the URL would no
  // longer match and its remainder would stay in the text.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

// Values of three bytes or fewer are left alone, because they would also match inside ordinary
// words.
Error hidden(const Error& err, const config::PhoneConfig& p) {
  std::string text = err.Text();
  for (const auto& s : secrets(p))
    if (s.size() > 3) replaceAll(text, s, "[hidden]");
  return Error::Wrapping(text, err);
}

Result<std::string> mailText(const config::EmailConfig& e, std::string_view title, std::string_view body) {
  const std::string from = e.From.empty() ? e.Username : e.From;
  // Addresses go into header lines and SMTP commands as they are: a line
  // break in one would add lines of its own.
  if (from.find_first_of("\r\n") != std::string::npos || e.To.find_first_of("\r\n") != std::string::npos)
    return Fail(Error::Refusal("an e-mail address in the settings has a line break in it"));
  std::string text = "From: QVL <" + from + ">\r\nTo: " + e.To + "\r\nSubject: " + headerText(title) +
                     "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n";
  std::string b(body);
  // Existing CRLFs are first reduced to LF; otherwise the second step would turn them into CR CR
  // LF. "a\r\nb\nc" ends up as "a\r\nb\r\nc".
  replaceAll(b, "\r\n", "\n");
  replaceAll(b, "\n", "\r\n");
  return text + b;
}

}  // namespace detail

Message FromAlert(const alerts::Alert& a) {
  Message m;
  m.Title = withDevice(a.Title);
  std::string& b = m.Body;
  if (!a.Summary.empty()) b += a.Summary + "\n";
  for (const auto& hit : a.Baits) b += fmt::format("• {} {}\n", hit.Access, hit.Name);
  if (a.Process) {
    const alerts::Process& p = *a.Process;
    b += fmt::format("Process: {} (pid {})\n", alerts::Visible(a.ExeName()), p.PID);
    if (!p.Image.empty()) b += fmt::format("Path: {}\n", alerts::Visible(p.Image));
    b += fmt::format("Signature: {}\n", p.Signature.String());
    if (p.Origin) b += alerts::Visible(p.Origin->Line(p.Image)) + "\n";
  }
  for (const auto& r : a.Actions) b += fmt::format("{} {}\n", r.OK ? "✓" : "✗", r.Action);
  if (a.Learning) b += "(learning mode: no action taken)\n";
  b += "Alert " + a.ID;
  // Only 5 changes how Pushover and Discord show a message; ntfy gets the number itself.
  m.Priority = a.Tier == config::kWarn ? 4 : a.Tier == config::kCritical ? 5 : 3;
  // Comes after the tier has set the priority, so a test of a critical alert still goes out at 3.
  if (a.Test) {
    m.Title = "[TEST] " + m.Title;
    m.Priority = 3;
  }
  return m;
}

Message FromAutopsy(const alerts::Alert& a) {
  Message m;
  const std::string name = a.ExeName();
  const Findings f = a.Autopsy ? findingsOf(*a.Autopsy) : Findings{};
  // Only the exact value "nothing" gives the calm title; any other value is treated as urgent.
  if (f.Sent == "nothing") {
    m.Title = name + " was stopped before it sent anything";
    m.Priority = 3;
  } else {
    m.Title = "What " + name + " had already opened";
    m.Priority = 5;
  }
  m.Title = withDevice(m.Title);
  if (a.Autopsy) {
    m.Body += f.Headline + "\n";
    for (size_t i = 0; i < f.Steps.size(); ++i) m.Body += fmt::format("{}. {}\n", i + 1, f.Steps[i]);
  }
  m.Body += "Full report, on the Mac: in Terminal, run sudo qvl reports";
  return m;
}

Status Sender::Send(const Context& ctx, const Message& m) const {
  // Without a shared cache, addresses are remembered for this one call only.
  DialCache fresh;
  auto st = send(ctx, Cache ? *Cache : fresh, Phone, m);
  if (!st) return Fail(hidden(st.error(), Phone));
  return Ok();
}

std::vector<std::string> Sender::Hosts() const {
  const config::PhoneConfig& p = Phone;
  std::string h;
  // Uses the same fallback as ntfy(), so the name listed is the one a send connects to.
  if (p.Kind == "ntfy") h = hostOf(p.Ntfy.Server.empty() ? hooks::PublicNtfy : p.Ntfy.Server);
  else if (p.Kind == "pushover") h = hostOf(hooks::PushoverAPI);
  else if (p.Kind == "discord") h = hostOf(p.Discord.WebhookURL);
  else if (p.Kind == "email") h = p.Email.Host;
  else return {};
  return {h};
}

}  // namespace qvl::notify
