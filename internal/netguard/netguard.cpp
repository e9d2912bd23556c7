/*
 * Cuts the Mac off from the network and reconnects it by running pfctl and the network-service
 * tool and reading what they print. Isolate loads rules into one anchor and holds an enable
 * reference, whose token it keeps in a file; Unisolate empties the anchor and gives the reference
 * back, so that file is the state the two share. Single programs are cut off by shutting down the
 * sockets of their running processes instead. A Status counts as true when it holds no error, so
 * "if (r.err)" is the success path throughout.
 */
#include "netguard/netguard.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "config/state.h"
#include "netguard/internal.h"
#include "paths/paths.h"
#include "platform/platform.h"
#include "procinfo/procinfo.h"

namespace qvl::netguard {

namespace {

// "exit status N", or how else the program ended.
Error exitError(const Output& o) {
  if (o.signal != 0) return Error::New(fmt::format("signal: {}", strsignal(o.signal)));
  return Error::New(fmt::format("exit status {}", o.exit_code));
}

std::string combined(const Output& o) {
  std::string all = o.out;
  // The added break keeps the first error line from running into the last output line, which
  // lastLine would otherwise return as one.
  if (!all.empty() && !o.err.empty() && all.back() != '\n') all += '\n';
  all += o.err;
  return std::string(TrimSpace(all));
}

// Runs the network-service tool: what it said and its failure.
ToolOutput networksetup(const std::vector<std::string>& args, bool withErrors) {
  std::vector<std::string> argv{platform::Program(kNetworksetup)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto o = Run(Command{.argv = argv});
  if (!o) return {"", Fail(o.error())};
  // A listing is read without error output, so that a warning can't be taken for the name of a
  // service.
  ToolOutput r{withErrors ? combined(*o) : std::string(TrimSpace(o->out)), Ok()};
  if (!o->Success()) r.err = Fail(exitError(*o));
  return r;
}

// Records a failure twice over: as text in the shared list for the final message, and as the
// answer, so the caller knows whether this one service was switched.
Status switchService(const std::string& name, bool on, std::vector<std::string>& failures) {
  auto r = networksetup({"-setnetworkserviceenabled", name, on ? "on" : "off"}, true);
  if (r.err) return Ok();
  failures.push_back(fmt::format("{}: {} {}", name, r.err.error().Text(), r.out));
  return Fail(r.err.error());
}

Status joined(const std::vector<std::string>& failures) {
  if (failures.empty()) return Ok();
  return Fail(JoinStrings(failures, "; "));
}

}  // namespace

ToolOutput pfctl(std::string_view input, const std::vector<std::string>& args) {
  std::vector<std::string> argv{platform::Program(kPfctl)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto o = Run(Command{.argv = argv, .input = std::string(input)});
  const std::string words = JoinStrings(args, " ");
  // The tool never ran, so there is no last line and the brackets stay empty.
  if (!o) return {"", Fail(Error::Wrapping(fmt::format("pfctl {}: {} ()", words, o.error().Text()), o.error()))};
  ToolOutput r{combined(*o), Ok()};
  if (!o->Success()) r.err = Fail(fmt::format("pfctl {}: {} ({})", words, exitError(*o).Text(), lastLine(r.out)));
  return r;
}

std::string lastLine(std::string_view text) {
  text = TrimSpace(text);
  const size_t nl = text.rfind('\n');
  return std::string(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

std::string tokenFile() { return JoinPath(paths::DataDir(), "pf-token"); }

std::optional<std::string> readToken() {
  auto text = ReadFile(tokenFile());
  if (!text) return std::nullopt;
  const std::string_view t = TrimSpace(*text);
  // The empty case needs its own test, since all_of is true for no characters.
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::string(t);
}

bool tokenListed(std::string_view listing, std::string_view token) {
  // Whole runs of digits only: a short or damaged token must not match part
  // of another number.
  size_t i = 0;
  while (i < listing.size()) {
    if (listing[i] < '0' || listing[i] > '9') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < listing.size() && listing[j] >= '0' && listing[j] <= '9') ++j;
    // Token 123 is not found in a listing that holds 12345: the run taken is the whole 12345, and
    // the two differ.
    if (listing.substr(i, j - i) == token) return true;
    i = j;
  }
  return false;
}

std::optional<std::string> tokenIn(std::string_view output) {
  static const re2::RE2 kToken(R"(Token : (\d+))");
  std::string digits;
  if (!re2::RE2::PartialMatch(output, kToken, &digits)) return std::nullopt;
  return digits;
}

std::vector<std::string> addrsOf(const std::map<std::string, std::vector<std::string>>& cache) {
  // The set drops duplicates and sorts, so the same cache yields the same rule text whatever the
  // order of its lists.
  std::set<std::string> found;
  for (const auto& [host, list] : cache) {
    for (const auto& a : list) {
      unsigned char buf[16];
      // No zone, no blanks, nothing that isn't the address itself: the text
      // goes into a rule as it stands.
      if (inet_pton(AF_INET, a.c_str(), buf) == 1 || inet_pton(AF_INET6, a.c_str(), buf) == 1) found.insert(a);
    }
  }
  return {found.begin(), found.end()};
}

std::vector<std::string> alertAddrs() {
  auto st = config::LoadState();
  // Without a readable state there are no addresses, and isolationRules then leaves out its line
  // for them.
  if (!st) return {};
  return addrsOf(st->DialCache);
}

// Each rule is "quick", so the first match decides and the final block catches only what no line
// above let through; a new pass rule has to go before it. What stays open is loopback, DHCP for
// IPv4 and IPv6, ICMPv6 and, for root's sockets only, TCP to the given addresses. An empty list
// must skip that line, as it would leave empty braces.
std::string isolationRules(const std::vector<std::string>& addrs) {
  std::string r =
      "pass quick on lo0 all\n"
      "pass out quick inet proto udp from any port 68 to any port 67 keep state\n"
      "pass in quick inet proto udp from any port 67 to any port 68\n"
      "pass quick inet6 proto ipv6-icmp all\n"
      "pass out quick inet6 proto udp from any port 546 to any port 547 keep state\n";
  if (!addrs.empty()) r += fmt::format("pass out quick proto tcp to {{ {} }} user root keep state\n", JoinStrings(addrs, " "));
  r += "block drop quick all\n";
  return r;
}

int countRules(std::string_view listing) {
  static const std::set<std::string, std::less<>> kWords = {"pass", "block", "match", "anchor",
                                                             "nat",  "rdr",   "binat", "scrub"};
  int n = 0;
  for (const auto& line : Split(listing, "\n")) {
    const std::string_view t = TrimSpace(line);
    // For a line of one word find_first_of gives npos, and substr then takes the whole line.
    const std::string_view first = t.substr(0, t.find_first_of(" \t"));
    if (kWords.contains(first)) ++n;
  }
  return n;
}

Result<std::map<std::string, bool>> services() {
  auto r = networksetup({"-listallnetworkservices"}, false);
  if (!r.err) return Fail(r.err.error());
  std::map<std::string, bool> out;
  const auto lines = Split(r.out, "\n");
  // Starts at 1 because the tool's first line is an explanation, not a service.
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (TrimSpace(line).empty()) continue;
    // The tool marks a disabled service with a leading asterisk: "*Wi-Fi" is stored as "Wi-Fi"
    // with false.
    if (line[0] == '*') out[line.substr(1)] = false;
    else out[line] = true;
  }
  return out;
}

Status Isolate(const std::string& /*self*/) {
  const std::string anchor(kAnchor);
  // The rules go in before the filter is enabled, so a failed load returns with no reference
  // taken.
  if (auto load = pfctl(isolationRules(alertAddrs()), {"-a", anchor, "-f", "-"}); !load.err) return load.err;
  // A token still listed means an earlier call's reference is in force. Taking another would
  // overwrite the stored token, and Unisolate gives back only the one in the file.
  if (auto token = readToken()) {
    if (tokenListed(pfctl("", {"-s", "References"}).out, *token)) return Ok();
  }
  auto enable = pfctl("", {"-E"});
  auto token = enable.err ? tokenIn(enable.out) : std::nullopt;
  if (!enable.err || !token) {
    // Not half isolated: no rules stay behind without the reference that
    // makes them count, and no reference stays behind that nobody would
    // ever give back.
    (void)pfctl("", {"-a", anchor, "-F", "all"});
    if (!enable.err) return enable.err;
    return Fail(fmt::format("pfctl -E: no reference token in its answer ({})", lastLine(enable.out)));
  }
  (void)WriteFileAtomic(tokenFile(), *token);
  return Ok();
}

Status Unisolate() {
  // A failed flush is reported only at the end, so that the reference is given back either way.
  auto flush = pfctl("", {"-a", std::string(kAnchor), "-F", "all"});
  // Tests for the file itself, not for a valid token: a damaged file has nothing to give back but
  // is still removed.
  if (ReadFile(tokenFile())) {
    if (auto token = readToken()) (void)pfctl("", {"-X", *token});
    unlink(tokenFile().c_str());
  }
  // "No such file" in the failure counts as nothing left to flush, and so as success.
  if (!flush.err && flush.err.error().Text().find("No such file") == std::string::npos) return flush.err;
  return Ok();
}

// Reaches only processes running now; no rule is left behind, which is why UnblockProgram has
// nothing to undo.
Status BlockProgram(const std::string& path) { return CutOff(procinfo::RunningImage(path)); }

Status CutOff(const std::vector<uint32_t>& pids) {
  // Needed for the comparison below: with no processes, 0 failures would equal 0 pids and read as
  // total failure.
  if (pids.empty()) return Ok();
  std::vector<std::string> failures;
  for (uint32_t pid : pids)
    if (auto s = procinfo::ShutdownSockets(pid); !s) failures.push_back(fmt::format("pid {}: {}", pid, s.error().Text()));
  // Fails only when no process could be cut off: with three pids and one failure the answer is Ok,
  // and that failure's text is dropped.
  if (failures.size() == pids.size())
    return Fail("couldn't close its connections: " + JoinStrings(failures, "; "));
  return Ok();
}

Status UnblockProgram(const std::string& /*path*/) { return Ok(); }

Result<FilterStatus> GetStatus() {
  auto r = pfctl("", {"-a", std::string(kAnchor), "-s", "rules"});
  if (!r.err) return Fail(r.err.error());
  const int n = countRules(r.out);
  return FilterStatus{n > 0, n};
}

Disabled DisableAdapters() {
  auto list = services();
  if (!list) return {{}, Fail(list.error())};
  Disabled d;
  std::vector<std::string> failures;
  for (const auto& [name, enabled] : *list) {
    // Services already off are left out of the names, so passing the names to EnableAdapters later
    // doesn't turn on what was off before.
    if (!enabled) continue;
    if (switchService(name, false, failures)) d.names.push_back(name);
  }
  std::sort(d.names.begin(), d.names.end());
  // Names and error can both be set: with one of two services refusing, the other is still listed
  // for switching back.
  d.err = joined(failures);
  return d;
}

Status EnableAdapters(const std::vector<std::string>& names) {
  std::vector<std::string> failures;
  // One failure doesn't stop the rest; each name is tried and the failures are reported together.
  for (const auto& name : names) (void)switchService(name, true, failures);
  return joined(failures);
}

}  // namespace qvl::netguard
