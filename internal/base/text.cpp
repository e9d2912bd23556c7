/*
 * Decodes, repairs, quotes, case-maps, trims and splits UTF-8 text. DecodeRune is the base of the
 * character-wise functions: they take one rune, act on it and drop its width from the front of the
 * view. A bad byte has width 1, so these loops always advance and can resume right after it. The
 * trimming functions return views into the caller's text, which must outlive them; the others that
 * produce text build new strings.
 */
#include "base/text.h"

#include <utf8proc.h>

namespace qvl {

// The lead byte fixes how many continuation bytes follow and gives the top bits; each continuation
// byte adds six more. For C3 A9, r starts at 3 and becomes (3 << 6) | 0x29 = 0xE9, with width 2.
Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0, false};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  int need;
  char32_t r, min;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  if (s.size() < static_cast<size_t>(need) + 1) return {0xFFFD, 1, false};
  for (int i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1, false};
    r = (r << 6) | (b & 0x3F);
  }
  // A value below min was written with more bytes than it needs, as E0 80 80 is for 0. Surrogates
  // and values past U+10FFFF are refused as well.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1, false};
  return {r, need + 1, true};
}

void AppendRune(std::string& out, char32_t r) {
  // What UTF-8 can't encode becomes U+FFFD, so the output stays valid.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    Rune d = DecodeRune(s);
    if (!d.valid) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  // A replacement takes three bytes where the bad one took one, so the text can grow.
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    Rune d = DecodeRune(s);
    if (d.valid)
      out.append(s.substr(0, d.width));
    else
      AppendRune(out, 0xFFFD);
    s.remove_prefix(d.width);
  }
  return out;
}

bool IsPrint(char32_t r) {
  if (r == ' ') return true;
  if (r < 0x20 || r == 0x7F) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    Rune d = DecodeRune(s);
    // Asking for valid rather than comparing with U+FFFD keeps a real U+FFFD in the text apart
    // from a bad byte.
    if (!d.valid) {
      const auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      s.remove_prefix(1);
      continue;
    }
    const char32_t r = d.r;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(0, d.width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            out += hex[r >> 4];
            out += hex[r & 15];
          } else if (r < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out += hex[(r >> sh) & 15];
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out += hex[(r >> sh) & 15];
          }
      }
    }
    s.remove_prefix(d.width);
  }
  out += '"';
  return out;
}

namespace {
// Pure ASCII takes a fast path that shifts the letters between lo and hi by delta. Anything else
// goes rune by rune through map and is encoded again, since a mapped letter may need a different
// number of bytes.
template <class Map>
std::string MapRunes(std::string_view s, Map map, char lo, char hi, int delta) {
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  std::string out;
  out.reserve(s.size());
  if (ascii) {
    for (char c : s) out += (c >= lo && c <= hi) ? static_cast<char>(c + delta) : c;
    return out;
  }
  while (!s.empty()) {
    Rune d = DecodeRune(s);
    AppendRune(out, d.valid ? static_cast<char32_t>(map(static_cast<utf8proc_int32_t>(d.r))) : 0xFFFD);
    s.remove_prefix(d.width);
  }
  return out;
}
}  // namespace

std::string ToLower(std::string_view s) { return MapRunes(s, utf8proc_tolower, 'A', 'Z', 'a' - 'A'); }
std::string ToUpper(std::string_view s) { return MapRunes(s, utf8proc_toupper, 'a', 'z', 'A' - 'a'); }

// Compares rune by rune and accepts a match in either lower or upper case: final and medial sigma
// differ in lower case but share a capital. A letter never matches a pair of letters, and two
// invalid bytes match each other, since both decode to U+FFFD.
bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    Rune x = DecodeRune(a), y = DecodeRune(b);
    a.remove_prefix(x.width);
    b.remove_prefix(y.width);
    if (x.r == y.r) continue;
    if (utf8proc_tolower(static_cast<utf8proc_int32_t>(x.r)) != utf8proc_tolower(static_cast<utf8proc_int32_t>(y.r)) &&
        utf8proc_toupper(static_cast<utf8proc_int32_t>(x.r)) != utf8proc_toupper(static_cast<utf8proc_int32_t>(y.r)))
      return false;
  }
  // Both must be used up, or "ab" would equal "abc".
  return a.empty() && b.empty();
}

namespace {
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
  }
  if (r < 0x100) return false;
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_ZS || r == 0x2028 || r == 0x2029;
}
}  // namespace

std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty()) {
    // Step back to the start of the last sequence (at most 4 bytes long).
    size_t i = s.size() - 1;
    const size_t stop = s.size() >= 4 ? s.size() - 4 : 0;
    while (i > stop && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    Rune d = DecodeRune(s.substr(i));
    // The width check catches stray continuation bytes: in "a" followed by 0x80 the step back
    // lands on "a", whose width 1 doesn't reach the end, so trimming stops.
    if (!d.valid || i + d.width != s.size() || !IsSpaceRune(d.r)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune d = DecodeRune(s);
    if (!d.valid || !IsSpaceRune(d.r)) break;
    s.remove_prefix(d.width);
  }
  return TrimRightSpace(s);
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece. An
// empty separator returns the text whole.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, i - start));
    start = i + sep.size();
  }
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Counts matches that don't overlap: "aa" is in "aaaa" twice. An empty sub is answered first
// because the search would never move on.
size_t CountOf(std::string_view s, std::string_view sub) {
  if (sub.empty()) return 0;
  size_t n = 0;
  for (size_t i = s.find(sub); i != std::string_view::npos; i = s.find(sub, i + sub.size())) ++n;
  return n;
}

std::string Hex(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace qvl
