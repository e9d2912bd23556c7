/*
 * Masks passwords in argument lists and joins arguments into one shell-quoted line. RedactSecrets
 * first goes by the program's name and masks whole arguments by position, then sends each argument
 * that holds a blank through redactLine, whose patterns mask single words inside a shell command.
 * Both steps change one copy of the list, so its length and order stay as given.
 */
#include <re2/re2.h>

#include "base/text.h"
#include "procinfo/procinfo.h"

namespace qvl::procinfo {

namespace {

// A shell word: single-quoted, double-quoted with backslash escapes, or a
// run of characters that end no word.
#define QVL_WORD R"((?:'[^']*'|"(?:[^"\\]|\\(?s:.))*"|[^\s;|&()'"]+))"
// The shortest run that stays inside one command of a pipeline.
#define QVL_RUN R"([^;|&\n]*?)"

// Group 1 runs through the user and the blanks after it; kMaskRewrite puts it back, so only the
// word that follows is replaced.
const RE2& ruleAuthonly() {
  static const RE2 re(R"((?i)(\bdscl\b)" QVL_RUN R"(\s-?authonly\s+)" QVL_WORD R"(\s+))" QVL_WORD);
  return re;
}
const RE2& ruleDsclP() {
  static const RE2 re(R"((\bdscl\b)" QVL_RUN R"(\s-P\s+))" QVL_WORD);
  return re;
}
// Group 2 holds one or two words, so a fixed rewrite can't tell how many masks to write;
// maskPasswd counts them.
const RE2& rulePasswd() {
  static const RE2 re(R"((?i)(\bdscl\b)" QVL_RUN R"(\s-?passwd\s+)" QVL_WORD R"()((?:\s+)" QVL_WORD R"(){1,2}))");
  return re;
}
const RE2& twoWords() {
  static const RE2 re(R"(\s+)" QVL_WORD R"(\s+)" QVL_WORD);
  return re;
}
const RE2& ruleSecurity() {
  static const RE2 re(R"((\bsecurity\b)" QVL_RUN R"(\s-[pPo]\s+))" QVL_WORD);
  return re;
}
// Needs a pipe into sudo with -S, which reads the password from standard input. Group 2 is that
// tail, which the rewrite must put back too.
const RE2& ruleSudo() {
  static const RE2 re(R"((\b(?:echo|printf)\s+(?:-n\s+)?(?:(?:'%s\\?n?'|"%s\\?n?")\s+)?))" QVL_WORD
                      R"((\s*\|\s*(?:/usr/bin/)?sudo\s+(?:-\S+\s+)*-S\b))");
  return re;
}

#undef QVL_WORD
#undef QVL_RUN

const std::string kMaskRewrite = std::string("\\1") + std::string(kHidden);

// The user's old and new password after "dscl ... passwd <user>", each
// replaced by one blank and the mask.
void maskPasswd(std::string& s) {
  const RE2& re = rulePasswd();
  std::string out;
  re2::StringPiece m[3];
  size_t pos = 0;
  // In "dscl . -passwd /Users/bob old new; ls" group 1 ends after bob and group 2 is " old new":
  // two masks are written, and the last append copies "; ls". A match is never empty, so pos
  // always advances.
  while (pos < s.size() && re.Match(s, pos, s.size(), RE2::UNANCHORED, m, 3)) {
    const size_t start = static_cast<size_t>(m[0].data() - s.data());
    out.append(s, pos, start - pos);
    out.append(m[1].data(), m[1].size());
    const int words = RE2::FullMatch(m[2], twoWords()) ? 2 : 1;
    for (int i = 0; i < words; ++i) (out += ' ') += kHidden;
    pos = start + m[0].size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// The rules for a whole command line handed to a shell.
std::string redactLine(const std::string& text) {
  std::string s = text;
  const std::string lower = ToLower(text);
  if (lower.find("authonly") != std::string::npos) RE2::GlobalReplace(&s, ruleAuthonly(), kMaskRewrite);
  if (s.find("dscl") != std::string::npos && s.find("-P") != std::string::npos)
    RE2::GlobalReplace(&s, ruleDsclP(), kMaskRewrite);
  if (s.find("dscl") != std::string::npos && lower.find("passwd") != std::string::npos) maskPasswd(s);
  if (s.find("security") != std::string::npos) RE2::GlobalReplace(&s, ruleSecurity(), kMaskRewrite);
  if (s.find("sudo") != std::string::npos) RE2::GlobalReplace(&s, ruleSudo(), kMaskRewrite + "\\2");
  return s;
}

}  // namespace

std::vector<std::string> RedactSecrets(const std::vector<std::string>& args) {
  std::vector<std::string> out = args;
  if (args.empty()) return out;
  const size_t n = args.size();
  const std::string_view first = args[0];
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
  const std::string_view name = first.substr(first.rfind('/') + 1);
  auto mask = [&](size_t i) { out[i] = kHidden; };

  if (name == "security") {
    const bool add = n > 1 && args[1].starts_with("add-");
    for (size_t i = 1; i < n; ++i) {
      const std::string& a = args[i];
      // Stepping onto the masked value keeps it from being read as a switch in its turn; a switch
      // in last place has no value to mask.
      if ((a == "-p" || a == "-P" || a == "-o" || (a == "-w" && add)) && i + 1 < n) mask(++i);
    }
  } else if (name == "sysadminctl") {
    for (size_t i = 1; i < n; ++i)
      if (args[i].starts_with("-") && ToLower(args[i]).ends_with("password") && i + 1 < n && args[i + 1] != "-")
        mask(++i);
  } else if (name == "dscl") {
    for (size_t i = 1; i < n;) {
      const std::string lower = ToLower(args[i]);
      // With dscl . -authonly bob secret more, i is 2 and n is 6: index 4 is masked and the scan
      // goes on at 5.
      if ((lower == "-authonly" || lower == "authonly") && i + 2 < n) {
        mask(i + 2);  // the one in between is the user
        i += 3;
      } else if (lower == "-authonly" || lower == "authonly") {
        ++i;
      } else if (args[i] == "-P" && i + 1 < n) {
        mask(i + 1);
        i += 2;
      } else if (lower == "-passwd" || lower == "passwd") {
        // Everything after the user is masked, whether that is a new password alone or an old and
        // a new one.
        for (size_t j = i + 2; j < n; ++j) mask(j);
        break;
      } else {
        ++i;
      }
    }
  }

  for (size_t i = 0; i < n; ++i) {
    if (args[i].find_first_of(" \t\n") == std::string::npos) continue;
    std::string line = redactLine(out[i]);
    if (line != out[i]) out[i] = std::move(line);
  }
  return out;
}

std::string JoinArgs(const std::vector<std::string>& args) {
  static constexpr std::string_view kSpecial = " \t\n'\"\\$`|&;<>()*?[]{}!#~";
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    const std::string& a = args[i];
    // An empty argument is quoted as well, or it would vanish from the joined line.
    if (!a.empty() && a.find_first_of(kSpecial) == std::string::npos) {
      out += a;
      continue;
    }
    out += '\'';
    for (char c : a) {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      if (c == '\'')
        out += "'\\''";
      else
        out += c;
    }
    out += '\'';
  }
  return out;
}

}  // namespace qvl::procinfo
