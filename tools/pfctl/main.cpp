// pfctl for this system: the packet filter's anchors and enable references,
// kept per network namespace and rendered as one nftables table.
//
//   pfctl -a <anchor> -f -        load the anchor's rules from standard input
//   pfctl -a <anchor> -F all      empty the anchor (it then no longer exists)
//   pfctl -a <anchor> -s rules    print the anchor's rules, one a line
//   pfctl -s References           list the live enable references
//   pfctl -E                      enable the filter and take a reference
//   pfctl -X <token>              give a reference back
//
// Only the rule forms the system writes for network isolation are accepted;
// any other line is "stdin:N: syntax error" and nothing is loaded. The state
// lives under $QVL_PF_DIR (default /run/qvl-pf) in a folder named after the
// inode of the caller's network namespace, under a lock for the whole run.
//
// While a reference is live and some anchor holds rules, the rules are the
// table "inet qvl_pf" of the caller's network namespace; otherwise that table
// is absent, as pf's rules are inert while pf is disabled. Nothing else of
// the namespace's ruleset is touched.
#include <arpa/inet.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"

namespace {

using qvl::JoinStrings;
using qvl::Split;
using qvl::TrimSpace;

constexpr const char* kNft = "/usr/sbin/nft";
constexpr const char* kTable = "qvl_pf";
// Connections let through by a "keep state" rule carry this mark, so that
// only their later packets pass: flows that were open before the rules came
// have no state here, as with pf, and are dropped.
constexpr const char* kStateMark = "0x71766c";

int Usage() {
  fprintf(stderr,
          "usage: pfctl [-a anchor] [-f -] [-F all] [-s rules|References] [-E] [-X token]\n");
  return 1;
}

// ---- Rules -----------------------------------------------------------------

// One accepted rule: its canonical text and, for the TCP rule, its addresses.
struct Rule {
  std::string text;
  std::vector<std::string> v4, v6;  // canonical forms
};

const std::vector<std::string> kFixed = {
    "pass quick on lo0 all",
    "pass out quick inet proto udp from any port 68 to any port 67 keep state",
    "pass in quick inet proto udp from any port 67 to any port 68",
    "pass quick inet6 proto ipv6-icmp all",
    "pass out quick inet6 proto udp from any port 546 to any port 547 keep state",
    "block drop quick all",
};
constexpr std::string_view kTCPHead = "pass out quick proto tcp to { ";
constexpr std::string_view kTCPTail = " } user root keep state";

// Blanks and tabs collapsed to one blank, trimmed.
std::string Squeeze(std::string_view line) {
  std::string out;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\r') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::optional<Rule> ParseRule(const std::string& line) {
  for (const auto& f : kFixed)
    if (line == f) return Rule{line, {}, {}};
  if (!line.starts_with(kTCPHead) || !line.ends_with(kTCPTail) || line.size() <= kTCPHead.size() + kTCPTail.size())
    return std::nullopt;
  const std::string list = line.substr(kTCPHead.size(), line.size() - kTCPHead.size() - kTCPTail.size());
  Rule r;
  for (const auto& a : Split(list, " ")) {
    unsigned char buf[16];
    char text[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET, a.c_str(), buf) == 1) {
      r.v4.push_back(inet_ntop(AF_INET, buf, text, sizeof text));
    } else if (inet_pton(AF_INET6, a.c_str(), buf) == 1) {
      r.v6.push_back(inet_ntop(AF_INET6, buf, text, sizeof text));
    } else {
      return std::nullopt;
    }
  }
  r.text = line;
  return r;
}

// The nftables lines of one rule, for the input and the output chain.
void Render(const Rule& r, std::vector<std::string>& in, std::vector<std::string>& out) {
  const std::string mark = std::string(" ct mark set ") + kStateMark + " accept";
  if (r.text == kFixed[0]) {
    in.push_back("iifname \"lo\" accept");
    out.push_back("oifname \"lo\" accept");
  } else if (r.text == kFixed[1]) {
    out.push_back("meta nfproto ipv4 udp sport 68 udp dport 67" + mark);
  } else if (r.text == kFixed[2]) {
    in.push_back("meta nfproto ipv4 udp sport 67 udp dport 68 accept");
  } else if (r.text == kFixed[3]) {
    in.push_back("meta nfproto ipv6 meta l4proto ipv6-icmp accept");
    out.push_back("meta nfproto ipv6 meta l4proto ipv6-icmp accept");
  } else if (r.text == kFixed[4]) {
    out.push_back("meta nfproto ipv6 udp sport 546 udp dport 547" + mark);
  } else if (r.text == kFixed[5]) {
    in.push_back("drop");
    out.push_back("drop");
  } else {
    if (!r.v4.empty())
      out.push_back("ip daddr { " + JoinStrings(r.v4, ", ") + " } meta l4proto tcp meta skuid 0" + mark);
    if (!r.v6.empty())
      out.push_back("ip6 daddr { " + JoinStrings(r.v6, ", ") + " } meta l4proto tcp meta skuid 0" + mark);
  }
}

// ---- State -----------------------------------------------------------------

struct Store {
  std::string dir;  // this namespace's folder
  int lock = -1;

  std::string Refs() const { return dir + "/references"; }
  std::string AnchorDir() const { return dir + "/anchors"; }
  std::string Anchor(const std::string& name) const { return AnchorDir() + "/" + qvl::Hex(name); }
};

bool Open(Store& s) {
  const char* base = getenv("QVL_PF_DIR");
  std::string root = base && *base ? base : "/run/qvl-pf";
  struct stat st {};
  if (stat("/proc/self/ns/net", &st) != 0) {
    perror("pfctl: /proc/self/ns/net");
    return false;
  }
  s.dir = root + "/" + std::to_string(st.st_ino);
  if (auto r = qvl::MkdirAll(s.AnchorDir(), 0700); !r) {
    fprintf(stderr, "pfctl: %s\n", r.error().Text().c_str());
    return false;
  }
  s.lock = open((s.dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (s.lock < 0 || flock(s.lock, LOCK_EX) != 0) {
    perror("pfctl: lock");
    return false;
  }
  return true;
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  auto text = qvl::ReadFile(path);
  if (!text) return out;
  for (const auto& l : Split(*text, "\n"))
    if (!TrimSpace(l).empty()) out.emplace_back(TrimSpace(l));
  return out;
}

bool Write(const std::string& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  if (auto r = qvl::WriteFileAtomic(path, text); !r) {
    fprintf(stderr, "pfctl: %s\n", r.error().Text().c_str());
    return false;
  }
  return true;
}

// Every anchor's rules, in the order of the anchors' names.
std::vector<Rule> AllRules(const Store& s) {
  std::map<std::string, std::vector<std::string>> anchors;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(s.AnchorDir(), ec))
    anchors[e.path().filename().string()] = Lines(e.path().string());
  std::vector<Rule> out;
  for (const auto& [name, lines] : anchors)
    for (const auto& l : lines)
      if (auto r = ParseRule(l)) out.push_back(*r);
  return out;
}

// Puts the table in line with the references and the anchors.
bool Apply(const Store& s) {
  const bool enabled = !Lines(s.Refs()).empty();
  const std::vector<Rule> rules = enabled ? AllRules(s) : std::vector<Rule>{};
  // Creating the table first makes the delete succeed whether or not it was
  // there; the whole file is one transaction.
  std::string script = std::string("table inet ") + kTable + " {}\ndelete table inet " + kTable + "\n";
  if (!rules.empty()) {
    std::vector<std::string> in, out;
    const std::string kept = std::string("ct mark ") + kStateMark + " ct state established,related accept";
    in.push_back(kept);
    out.push_back(kept);
    for (const auto& r : rules) Render(r, in, out);
    script += std::string("table inet ") + kTable + " {\n";
    script += "  chain input {\n    type filter hook input priority 0; policy accept;\n";
    for (const auto& l : in) script += "    " + l + "\n";
    script += "  }\n  chain output {\n    type filter hook output priority 0; policy accept;\n";
    for (const auto& l : out) script += "    " + l + "\n";
    script += "  }\n}\n";
  }
  auto res = qvl::Run(qvl::Command{.argv = {kNft, "-f", "-"}, .input = script});
  if (!res) {
    fprintf(stderr, "pfctl: %s\n", res.error().Text().c_str());
    return false;
  }
  if (!res->Success()) {
    fprintf(stderr, "pfctl: nft: %s%s", res->out.c_str(), res->err.c_str());
    return false;
  }
  return true;
}

// ---- Commands --------------------------------------------------------------

int Load(Store& s, const std::string& anchor) {
  std::string input, chunk(65536, '\0');
  for (size_t n; (n = fread(chunk.data(), 1, chunk.size(), stdin)) > 0;) input.append(chunk, 0, n);
  std::vector<std::string> rules;
  int lineNo = 0;
  for (const auto& raw : Split(input, "\n")) {
    ++lineNo;
    const std::string line = Squeeze(raw);
    if (line.empty() || line.starts_with("#")) continue;
    auto r = ParseRule(line);
    if (!r) {
      fprintf(stderr, "stdin:%d: syntax error\n", lineNo);
      return 1;
    }
    rules.push_back(r->text);
  }
  if (!Write(s.Anchor(anchor), rules)) return 1;
  return Apply(s) ? 0 : 1;
}

int Flush(Store& s, const std::string& anchor) {
  const std::string path = s.Anchor(anchor);
  if (access(path.c_str(), F_OK) != 0) {
    fprintf(stderr, "pfctl: anchor %s: No such file or directory\n", anchor.c_str());
    return 1;
  }
  // An emptied anchor is gone, as pf drops anchors that hold nothing.
  unlink(path.c_str());
  fprintf(stderr, "rules cleared\n");
  return Apply(s) ? 0 : 1;
}

int ShowRules(Store& s, const std::string& anchor) {
  for (const auto& l : Lines(s.Anchor(anchor))) printf("%s\n", l.c_str());
  return 0;
}

int ShowRefs(Store& s) {
  printf("TOKENS:\nPID      Process Name                 TOKEN                     TIMESTAMP\n");
  for (const auto& t : Lines(s.Refs())) printf("%-8s %-28s %-25s %s\n", "0", "pfctl", t.c_str(), "-");
  return 0;
}

int Enable(Store& s) {
  std::vector<std::string> refs = Lines(s.Refs());
  std::string token;
  do {
    token = std::to_string(qvl::RandomUint64());
  } while (token == "0" || std::find(refs.begin(), refs.end(), token) != refs.end());
  refs.push_back(token);
  if (!Write(s.Refs(), refs) || !Apply(s)) return 1;
  fprintf(stderr, "pf enabled\nToken : %s\n", token.c_str());
  return 0;
}

int Release(Store& s, const std::string& token) {
  std::vector<std::string> refs = Lines(s.Refs());
  auto it = std::find(refs.begin(), refs.end(), token);
  if (it == refs.end()) {
    fprintf(stderr, "pfctl: -X %s: Invalid argument\n", token.c_str());
    return 1;
  }
  refs.erase(it);
  if (!Write(s.Refs(), refs) || !Apply(s)) return 1;
  if (refs.empty()) fprintf(stderr, "pf disabled\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> anchor, file, show, flush, release;
  bool enable = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::optional<std::string>& into) {
      if (i + 1 >= argc || into) return false;
      into = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "-a") ok = value(anchor);
    else if (a == "-f") ok = value(file);
    else if (a == "-s") ok = value(show);
    else if (a == "-F") ok = value(flush);
    else if (a == "-X") ok = value(release);
    else if (a == "-E") ok = !enable, enable = true;
    else ok = false;
    if (!ok) return Usage();
  }
  const int actions = (file ? 1 : 0) + (show ? 1 : 0) + (flush ? 1 : 0) + (release ? 1 : 0) + (enable ? 1 : 0);
  if (actions != 1 || (anchor && anchor->empty())) return Usage();

  Store s;
  if (!Open(s)) return 1;
  if (file) {
    if (*file != "-" || !anchor) return Usage();
    return Load(s, *anchor);
  }
  if (flush) {
    if (*flush != "all" || !anchor) return Usage();
    return Flush(s, *anchor);
  }
  if (show) {
    if (*show == "rules" && anchor) return ShowRules(s, *anchor);
    if (*show == "References" && !anchor) return ShowRefs(s);
    return Usage();
  }
  if (anchor) return Usage();
  if (enable) return Enable(s);
  return Release(s, *release);
}
