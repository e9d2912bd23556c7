// Judging a startup file's content: Discord's own one line, a mod or a
// loader that only adds require lines of absolute paths, or anything else,
// which is code someone put there.
#include <openssl/evp.h>

#include <array>

#include <re2/re2.h>

#include "base/text.h"
#include "clientfix/internal.h"

namespace qvl::clientfix {

namespace {

// JudgeFor first tries a strict reading and treats what that can't account for as injected, apart
// from blank or half-written text. It strips a byte order mark and CRLF, has statements cut the
// text, and requires each piece to match kExports or kRequire in full. Quoted paths then pass
// through unquote, absolute and bdAsar, which tells a mod from a loader. A refusal at any step
// falls through to the end, where links gathers addresses for the report.
re2::RE2::Options latin1() {
  re2::RE2::Options o;
  // With Latin-1 each byte is one character, so the patterns also work on text that isn't valid
  // UTF-8, which links can be given after JudgeFor refuses it.
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// Compiled once, at the program's start.
const re2::RE2 kExports(R"(module\s*\.\s*exports\s*=\s*require\s*\(\s*["']\./core\.asar["']\s*\))", latin1());
const re2::RE2 kRequire(R"(require\s*\(\s*("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*')\s*\))", latin1());
const re2::RE2 kWeb(R"((?i)(\b(?:https?|wss?)://[a-z0-9.\-]+(?::[0-9]+)?(?:/[^\s"'`<>)\]}]*)?))", latin1());

// Takes C:\x, C:/x and /x; refuses relative paths, C:x and anything starting with two slashes.
bool absolute(std::string_view p) {
  if (p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) return true;
  return !p.empty() && p[0] == '/' && (p.size() == 1 || p[1] != '/');
}

std::string slashLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\\') c = '/';
  return ToLower(out);
}

std::vector<std::string> links(std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece m;
  // FindAndConsume moves in past each match, so the loop stops at the end of the text or at five
  // distinct addresses; Discord's own don't use up a place.
  while (out.size() < 5 && re2::RE2::FindAndConsume(&in, kWeb, &m)) {
    std::string a(m.data(), m.size());
    if (detail::discordOwn(a)) continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || o == a;
    if (!seen) out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

namespace detail {

std::optional<std::vector<std::string>> statements(std::string_view t) {
  std::vector<std::string> out;
  std::string cur;
  auto end = [&] {
    const std::string_view s = TrimSpace(cur);
    if (!s.empty()) out.emplace_back(s);
    cur.clear();
  };
  size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"' || c == '\'') {
      size_t j = i + 1;
      for (;;) {
        if (j >= t.size() || t[j] == '\n') return std::nullopt;
        // Steps over the escaped character too, so in "a\"b" the quote after the backslash doesn't
        // close the string and the last one does.
        if (t[j] == '\\') {
          if (j + 1 >= t.size() || t[j + 1] == '\n') return std::nullopt;
          j += 2;
          continue;
        }
        if (t[j] == c) break;
        ++j;
      }
      // The literal goes in whole, so a semicolon, brace or // inside a path has no effect on the
      // cutting.
      cur.append(t.substr(i, j + 1 - i));
      i = j + 1;
      continue;
    }
    if (c == '/' && i + 1 < t.size() && t[i + 1] == '/') {
      end();
      const size_t nl = t.find('\n', i);
      i = nl == std::string_view::npos ? t.size() : nl;
      continue;
    }
    if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
      const size_t close = t.find("*/", i + 2);
      if (close == std::string_view::npos) return std::nullopt;
      i = close + 2;
      continue;
    }
    // A newline ends a statement just as a semicolon does, so a require call spread over two lines
    // comes out in pieces that neither pattern matches.
    if (c == ';' || c == '\n') {
      end();
      ++i;
      continue;
    }
    // cur holds what came before the equals sign: module.exports passes, while x = 1 stops the
    // whole parse.
    if (c == '=' && !TrimSpace(cur).starts_with("module")) return std::nullopt;
    if (c == '`' || c == '{' || c == '}') return std::nullopt;
    cur.push_back(c);
    ++i;
  }
  end();
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2) return std::nullopt;
  // The first and last characters go unchecked; kRequire has already matched them as quotes.
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] != '\\') {
      out.push_back(q[i]);
      continue;
    }
    if (i + 1 >= q.size()) return std::nullopt;
    const char n = q[++i];
    if (n != '"' && n != '\'' && n != '/' && n != '\\') return std::nullopt;
    out.push_back(n);
  }
  return out;
}

bool bdAsar(std::string_view load, const std::vector<std::string>& mods) {
  const std::string l = slashLower(load);
  // Tested before the list, so a path with a . or .. step inside it or a doubled slash doesn't
  // count even when the list holds the same text.
  if (l.find("/../") != std::string::npos || l.find("/./") != std::string::npos ||
      l.find("//") != std::string::npos)
    return false;
  for (const auto& m : mods)
    if (!m.empty() && slashLower(m) == l) return true;
  return false;
}

bool discordOwn(std::string_view address) {
  static const std::array<std::string_view, 4> kSchemes = {"https://", "http://", "wss://", "ws://"};
  static const std::array<std::string_view, 7> kSubs = {"", "www.", "ptb.", "canary.", "cdn.", "media.", "gateway."};
  static const std::array<std::string_view, 5> kDomains = {"discord.com", "discordapp.com", "discord.gg",
                                                           "discordapp.net", "discord.media"};
  const std::string a = ToLower(address);
  for (auto scheme : kSchemes)
    for (auto sub : kSubs)
      for (auto domain : kDomains) {
        const std::string head = std::string(scheme) + std::string(sub) + std::string(domain);
        if (!a.starts_with(head)) continue;
        const std::string_view rest = std::string_view(a).substr(head.size());
        // The host must end here: for discord.com.example the rest is .example, so this head is
        // passed over, while a slash, a colon or nothing is accepted.
        if (!rest.empty() && rest[0] != '/' && rest[0] != ':') continue;
        return rest.find("/webhooks/") == std::string_view::npos;
      }
  return false;
}

}  // namespace detail

std::string Sum(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

Judgement JudgeFor(std::string_view data, const std::vector<std::string>& mods) {
  std::string text(data.starts_with("\xEF\xBB\xBF") ? data.substr(3) : data);
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
  if (TrimSpace(text).empty()) return {.Found = "empty"};

  auto judged = [&]() -> std::optional<Judgement> {
    if (!ValidUTF8(text)) return std::nullopt;
    auto parts = detail::statements(text);
    if (!parts) return std::nullopt;
    int exports = 0;
    bool exportsLast = false;
    std::vector<std::string> loads;
    for (const auto& s : *parts) {
      // Reset for each statement, so it ends up true only if the exports line is the final one; a
      // require after it makes the file injected.
      exportsLast = false;
      std::string quoted;
      if (re2::RE2::FullMatch(s, kExports)) {
        ++exports;
        exportsLast = true;
      } else if (re2::RE2::FullMatch(s, kRequire, &quoted)) {
        auto path = detail::unquote(quoted);
        if (!path || !absolute(*path)) return std::nullopt;
        loads.push_back(std::move(*path));
      } else {
        return std::nullopt;
      }
    }
    if (exports != 1 || !exportsLast) return std::nullopt;
    if (loads.empty()) return Judgement{.Found = "stock"};
    bool allMods = true;
    for (const auto& l : loads) allMods = allMods && detail::bdAsar(l, mods);
    if (allMods) return Judgement{.Found = "mod", .Mod = "BetterDiscord", .Loads = std::move(loads)};
    return Judgement{.Found = "loader", .Loads = std::move(loads)};
  }();
  if (judged) return *judged;

  const std::string_view trimmed = TrimSpace(text);
  // A shorter beginning of kStock looks like a write caught halfway. Calling it empty keeps Watch
  // from restoring over it; Health looks again next time.
  if (trimmed.size() < kStock.size() && kStock.starts_with(trimmed)) return {.Found = "empty"};
  return {.Found = "injected", .Links = links(text)};
}

}  // namespace qvl::clientfix
