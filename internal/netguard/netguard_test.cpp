/*
 * Checks the isolation at three depths: the pure text helpers, the exact commands issued, and the
 * effect on real packets. The command tests replace hooks::Run with a recorder and paths::Root
 * with a temporary directory, so what carries over from one call to the next is what lies on disk,
 * above all the token file. The packet tests run real processes through RealRun, but with
 * substitute tools named in platform::Programs, between two network namespaces joined by a virtual
 * link. They need root and skip without it. A global environment compares the nft ruleset from
 * before the first test with the one after the last.
 */
#include "netguard/netguard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testutil.h"
#include "base/text.h"
#include "config/state.h"
#include "netguard/internal.h"
#include "netguard/testnet.h"
#include "paths/paths.h"
#include "platform/platform.h"
#include "procinfo/procinfo.h"

namespace qvl::netguard {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A std::string copy, because the expected command lines are put together with +, which doesn't
// join a string_view to a literal.
const std::string kAnchorS(kAnchor);

// ---- The rule text and the listings ---------------------------------------

TEST(Rules, TextFromTheCache) {
  // With no addresses the TCP rule is left out altogether, not written with an empty list. Each
  // rule is `quick`, so the first match decides and the block has to come last.
  EXPECT_EQ(isolationRules({}),
            "pass quick on lo0 all\n"
            "pass out quick inet proto udp from any port 68 to any port 67 keep state\n"
            "pass in quick inet proto udp from any port 67 to any port 68\n"
            "pass quick inet6 proto ipv6-icmp all\n"
            "pass out quick inet6 proto udp from any port 546 to any port 547 keep state\n"
            "block drop quick all\n");
  // Junk, zones, blanks, duplicates across hosts: one clean, sorted list.
  const auto addrs = addrsOf({{"ntfy.sh", {"2a01:4f8::1", "159.69.1.2", "fe80::1%eth0", "not an address"}},
                              {"api.pushover.net", {"159.69.1.2", " 10.0.0.1", "10.0.0.1 } pass all {", "1.2.3.4"}},
                              {"empty", {}}});
  EXPECT_THAT(addrs, ElementsAre("1.2.3.4", "159.69.1.2", "2a01:4f8::1"));
  const std::string rules = isolationRules(addrs);
  // The six fixed lines and one TCP rule, which has to stand before the final block to have any
  // effect.
  EXPECT_EQ(CountOf(rules, "\n"), 7u);
  EXPECT_THAT(rules, HasSubstr("\npass out quick proto tcp to { 1.2.3.4 159.69.1.2 2a01:4f8::1 } user root keep "
                               "state\nblock drop quick all\n"));
}

TEST(Rules, CountsOnlyRuleLines) {
  // Eight of the eleven lines below count. The keyword must be a whole word, so "passing by"
  // doesn't count, nor do the blank line and the ALTQ notice; leading blanks do no harm, as the
  // anchor line shows.
  EXPECT_EQ(countRules(""), 0);
  EXPECT_EQ(countRules("pass quick on lo0 all\n\nblock drop quick all\n  anchor \"x\"\nrdr x\nNo ALTQ support\n"
                       "passing by\nscrub in all\nmatch out\nnat x\nbinat y\n"),
            8);
  // A closing newline must not give an empty last line, since error messages quote this line as
  // the tool's reason.
  EXPECT_EQ(lastLine("  one\ntwo\nthree \n"), "three");
  EXPECT_EQ(lastLine("only"), "only");
}

TEST(Rules, TokenMatchedAsAWholeNumber) {
  const std::string listing =
      "TOKENS:\nPID      Process Name     TOKEN                     TIMESTAMP\n0   pfctl   18446742974436283451  -\n";
  // This token is above the largest signed 64-bit number, so it must not go through a signed
  // conversion.
  EXPECT_TRUE(tokenListed(listing, "18446742974436283451"));
  EXPECT_FALSE(tokenListed(listing, "12"));     // a damaged short token
  // These are the first seven digits of the listed token: a substring search would find them and
  // take a dead reference for a live one.
  EXPECT_FALSE(tokenListed(listing, "1844674"));
  EXPECT_FALSE(tokenListed("", "0"));
  // The token stands on a line of its own among other messages; without one the answer is nullopt,
  // which Isolate turns into a failure.
  EXPECT_EQ(tokenIn("No ALTQ support\npf enabled\nToken : 12345\n"), "12345");
  EXPECT_EQ(tokenIn("pf enabled\n"), std::nullopt);
}

// ---- The commands run, with a scripted tool --------------------------------

// Records every command line and answers from a table of replies.
struct Tools {
  // The default is exit status 0 with no output, so a test needs to script only the calls whose
  // answers matter to it.
  struct Reply {
    int code = 0;
    std::string out, err;
  };
  std::vector<std::vector<std::string>> calls;
  // Standard input of each call, at the same index as in `calls` until a test clears `calls`
  // alone.
  std::vector<std::string> inputs;
  // Gets the arguments without the program, so args[0] is the first option. When unset, every call
  // succeeds silently.
  std::function<Reply(const std::vector<std::string>& args)> answer;
  // The lambda holds `this`, so the object must not move. Declared last, the override is destroyed
  // before the members its lambda writes to. A nonzero code still comes back as a successful
  // Result, with the failure in exit_code alone.
  Override<decltype(hooks::Run)> run{hooks::Run, [this](const Command& c) -> Result<Output> {
                                       std::vector<std::string> args(c.argv.begin() + 1, c.argv.end());
                                       calls.push_back(c.argv);
                                       inputs.push_back(c.input);
                                       const Reply r = answer ? answer(args) : Reply{};
                                       Output o;
                                       o.exit_code = r.code;
                                       o.out = r.out;
                                       o.err = r.err;
                                       return o;
                                     }};
  // The argument lists of the filter tool's calls, joined by blanks.
  std::vector<std::string> Pf() const {
    // Compares with the path platform::Program resolves, not with the bare constant. Joining hides
    // where an argument with blanks begins and ends, so the adapter test looks at `calls` itself.
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c[0] == platform::Program(kPfctl)) out.push_back(JoinStrings({c.begin() + 1, c.end()}, " "));
    return out;
  }
};

class Scripted : public ::testing::Test {
 protected:
  // Declared before the override whose lambda reads it. Each test has a fixture of its own, so no
  // token or cached address passes from one test to another.
  testutil::TempDir root;
  Override<decltype(paths::Root)> r{paths::Root, [this] { return root.Path(); }};
  Tools tools;
  // Plants the file as an earlier isolation, or damage to it, would have left it.
  void Token(const std::string& text) { testutil::WriteText(tokenFile(), text); }
  bool HasToken() { return access(tokenFile().c_str(), F_OK) == 0; }
};

TEST_F(Scripted, IsolateTakesAReferenceOnceAndKeepsItsToken) {
  // The allowed addresses come from this stored cache; the junk entry must not reach the rule.
  ASSERT_TRUE(config::UpdateState([](config::State& s) {
    s.DialCache = {{"ntfy.sh", {"10.9.9.9", "junk"}}};
    return Ok();
  }));
  tools.answer = [](const std::vector<std::string>& a) -> Tools::Reply {
    // The token comes on standard error although the exit status is 0, so that stream has to be
    // read on success too.
    if (a == std::vector<std::string>{"-E"}) return {0, "", "pf enabled\nToken : 777\n"};
    if (a == std::vector<std::string>{"-s", "References"}) return {0, "TOKENS:\n0 pfctl 777 -\n", ""};
    return {};
  };
  ASSERT_TRUE(Isolate("/x/qvl"));
  // The rules are loaded before the filter is enabled. With no token file there is nothing to look
  // up, so the references aren't listed.
  EXPECT_THAT(tools.Pf(), ElementsAre("-a " + kAnchorS + " -f -", "-E"));
  EXPECT_THAT(tools.inputs[0], HasSubstr("to { 10.9.9.9 } user root"));
  EXPECT_EQ(testutil::ReadText(tokenFile()), "777");
  struct stat st {};
  ASSERT_EQ(stat(tokenFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  tools.calls.clear();
  ASSERT_TRUE(Isolate("/x/qvl"));  // reloads the rules, no second reference
  // The rules are loaded again in any case, so a changed cache takes effect. Token 777 from the
  // file is then found in the listing, and -E is left out: a second reference would need a second
  // token, and the file keeps one.
  EXPECT_THAT(tools.Pf(), ElementsAre("-a " + kAnchorS + " -f -", "-s References"));
}

TEST_F(Scripted, DamagedOrForeignTokensTakeANewReference) {
  tools.answer = [](const std::vector<std::string>& a) -> Tools::Reply {
    if (a == std::vector<std::string>{"-E"}) return {0, "", "pf enabled\nToken : 4242\n"};
    // The listed 9912345 contains "12", so the first damaged token below would pass a substring
    // search.
    if (a == std::vector<std::string>{"-s", "References"}) return {0, "TOKENS:\n0 pfctl 9912345 -\n", ""};
    return {};
  };
  // A number that isn't listed, empty and blank files, and two texts that aren't plain digits: all
  // must lead to a new reference.
  for (const std::string bad : {"12", "", "  \n", "12a", "-5"}) {
    SCOPED_TRACE(Quote(bad));
    Token(bad);
    tools.calls.clear();
    ASSERT_TRUE(Isolate("/x/qvl"));
    // Only the last call is compared, so it doesn't matter whether a listing was asked for first.
    EXPECT_EQ(tools.Pf().back(), "-E");
    EXPECT_EQ(testutil::ReadText(tokenFile()), "4242");
  }
}

TEST_F(Scripted, IsolateLeavesNothingHalfDone) {
  // The rules don't load: nothing else is tried.
  tools.answer = [](const std::vector<std::string>& a) -> Tools::Reply {
    // The test of a[0] comes first because -E is a single argument and has no a[2].
    if (a[0] == "-a" && a[2] == "-f") return {1, "", "stdin:6: syntax error\n"};
    return {};
  };
  auto s = Isolate("/x/qvl");
  ASSERT_FALSE(s);
  // The error is built from the command line, the exit status and the last line of standard error.
  EXPECT_EQ(s.error().Text(), "pfctl -a " + kAnchorS + " -f -: exit status 1 (stdin:6: syntax error)");
  EXPECT_EQ(tools.Pf().size(), 1u);

  // Enabling fails: the anchor is emptied and the error is the enable's.
  tools.calls.clear();
  tools.answer = [](const std::vector<std::string>& a) -> Tools::Reply {
    // Two lines, to show that only the last one, "Permission denied", reaches the error.
    if (a[0] == "-E") return {1, "", "pfctl: DIOCSTART\nPermission denied\n"};
    return {};
  };
  s = Isolate("/x/qvl");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "pfctl -E: exit status 1 (Permission denied)");
  EXPECT_EQ(tools.Pf().back(), "-a " + kAnchorS + " -F all");

  // Enabled without a token: a reference nobody could give back; emptied and
  // failed, with no token file.
  tools.calls.clear();
  tools.answer = [](const std::vector<std::string>& a) -> Tools::Reply {
    if (a[0] == "-E") return {0, "", "pf enabled\n"};
    return {};
  };
  s = Isolate("/x/qvl");
  ASSERT_FALSE(s);
  // Exit status 0 isn't enough. The error quotes the tool's answer, because there is no failing
  // status to report.
  EXPECT_EQ(s.error().Text(), "pfctl -E: no reference token in its answer (pf enabled)");
  EXPECT_EQ(tools.Pf().back(), "-a " + kAnchorS + " -F all");
  EXPECT_FALSE(HasToken());
}

TEST_F(Scripted, Unisolate) {
  struct Case {
    std::optional<std::string> token;  // the file's content; none: no file
    // The answer to the flush alone; a release with -X succeeds in every case.
    Tools::Reply flush;
    std::vector<std::string> pf;
    std::string err;
  };
  const std::string flush = "-a " + kAnchorS + " -F all";
  // The cases differ in two things. Only a token made of digits is released, after trimming, so
  // "31337\n" gives -X 31337 and "x1" gives no release. And a failed flush is forgiven only for a
  // missing anchor: with "Device busy" the error is returned, yet reference 5 is still given back.
  const Case cases[] = {
      {"31337\n", {}, {flush, "-X 31337"}, ""},
      {" \n", {}, {flush}, ""},  // blank: removed, nothing released
      {"x1", {}, {flush}, ""},
      {std::nullopt, {1, "", "pfctl: anchor x: No such file or directory"}, {flush}, ""},
      {"5", {1, "", "boom\nDevice busy"}, {flush, "-X 5"}, "pfctl " + flush + ": exit status 1 (Device busy)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.value_or("(none)"));
    if (c.token) Token(*c.token);
    tools.calls.clear();
    // Refers to the current case, so it has to be set anew in each round.
    tools.answer = [&](const std::vector<std::string>& a) { return a[0] == "-a" ? c.flush : Tools::Reply{}; };
    auto s = Unisolate();
    EXPECT_EQ(s ? "" : s.error().Text(), c.err);
    EXPECT_EQ(tools.Pf(), c.pf);
    // The file is gone even when the flush failed, so a later Isolate takes a new reference and
    // doesn't look up a released one.
    EXPECT_FALSE(HasToken());
  }
}

TEST_F(Scripted, Status) {
  tools.answer = [](const std::vector<std::string>&) -> Tools::Reply {
    return {0, "pass quick on lo0 all\nblock drop quick all\n", ""};
  };
  auto st = GetStatus();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->active);
  EXPECT_EQ(st->count, 2);
  // An empty listing is a success that means "not active"; only a failing command, as below, is an
  // error.
  tools.answer = [](const std::vector<std::string>&) -> Tools::Reply { return {0, "", ""}; };
  st = GetStatus();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->active);
  EXPECT_EQ(st->count, 0);
  tools.answer = [](const std::vector<std::string>&) -> Tools::Reply { return {1, "", "pfctl: nope"}; };
  EXPECT_EQ(GetStatus().error().Text(), "pfctl -a " + kAnchorS + " -s rules: exit status 1 (pfctl: nope)");
}

TEST_F(Scripted, Adapters) {
  tools.answer = [](const std::vector<std::string>& a) -> Tools::Reply {
    // The listing has an explanatory first line, a starred (disabled) service, an empty line and
    // text on standard error, none of which may be taken for a service to switch off.
    if (a[0] == "-listallnetworkservices")
      return {0, "An asterisk (*) denotes that a network service is disabled.\n*Wi-Fi\nThunderbolt Bridge\n\n"
                 "USB 10/100 LAN\nÉthernet ☂\n",
              "ignored"};
    // a[1] is the service's name; the listing call, which has no second argument, has already
    // returned above.
    if (a[1] == "USB 10/100 LAN") return {4, "** Error: busy\n", "now\n"};
    return {};
  };
  auto d = DisableAdapters();
  // A service that failed to go off isn't named, so undoing from this list touches only what was
  // really changed. The order is by bytes, which puts "É" after "T".
  EXPECT_THAT(d.names, ElementsAre("Thunderbolt Bridge", "Éthernet ☂"));
  ASSERT_FALSE(d.err);
  // Standard output and standard error are joined in that order and the closing newline is
  // trimmed, while the one between them stays.
  EXPECT_EQ(d.err.error().Text(), "USB 10/100 LAN: exit status 4 ** Error: busy\nnow");
  // Names with blanks and other scripts go as one argument each; the
  // disabled service is left alone.
  std::vector<std::vector<std::string>> offs;
  // The program and three arguments make four, which picks the switching calls and leaves out the
  // listing.
  for (const auto& c : tools.calls)
    if (c.size() == 4) offs.push_back({c.begin() + 1, c.end()});
  EXPECT_THAT(offs, ::testing::UnorderedElementsAre(
                        std::vector<std::string>{"-setnetworkserviceenabled", "Thunderbolt Bridge", "off"},
                        std::vector<std::string>{"-setnetworkserviceenabled", "USB 10/100 LAN", "off"},
                        std::vector<std::string>{"-setnetworkserviceenabled", "Éthernet ☂", "off"}));

  tools.calls.clear();
  // Repeated names aren't folded: three calls, two of them failing, with the errors joined by ";
  // ". A failure doesn't keep the other services from being tried.
  auto e = EnableAdapters({"USB 10/100 LAN", "Wi-Fi", "USB 10/100 LAN"});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(),
            "USB 10/100 LAN: exit status 4 ** Error: busy\nnow; USB 10/100 LAN: exit status 4 ** Error: busy\nnow");
  EXPECT_EQ(tools.calls.size(), 3u);
  EXPECT_TRUE(EnableAdapters({}));

  tools.answer = [](const std::vector<std::string>&) -> Tools::Reply { return {1, "", ""}; };
  auto none = DisableAdapters();
  EXPECT_TRUE(none.names.empty());
  // When the listing itself fails there is no service to name and no output to quote, so the bare
  // status is left.
  EXPECT_EQ(none.err.error().Text(), "exit status 1");
}

// The stand-in refuses any rule it doesn't know, and its last line reaches
// the error.
TEST(StandIn, RefusesMalformedRules) {
  testutil::TempDir dir;
  Override tool(platform::Programs, decltype(platform::Programs){{std::string(kPfctl), QVL_PFCTL_TOOL}});
  // The tool is a child process and inherits this; the variable belongs to the whole test process,
  // hence the unsetenv at the end.
  setenv("QVL_PF_DIR", dir.Path().c_str(), 1);
  for (const std::string bad :
       {"pass all\n", "pass quick on lo0 all\npass out quick proto tcp to { 1.2.3.4; } user root keep state\n",
        "pass out quick proto tcp to { fe80::1%eth0 } user root keep state\n",
        "pass out quick proto tcp to {  } user root keep state\n"}) {
    auto r = pfctl(bad, {"-a", kAnchorS, "-f", "-"});
    ASSERT_FALSE(r.err) << bad;
    EXPECT_THAT(r.err.error().Text(), ::testing::MatchesRegex("pfctl -a " + kAnchorS +
                                                              " -f -: exit status 1 \\(stdin:[12]: syntax error\\)"));
  }
  // An anchor never loaded can't be flushed.
  EXPECT_THAT(pfctl("", {"-a", kAnchorS, "-F", "all"}).err.error().Text(), HasSubstr("No such file"));
  unsetenv("QVL_PF_DIR");
}

// ---- For real, in namespaces of the test's own ------------------------------

// Non-blocking connect with a short wait, then one echo.
bool TalksTCP(int family, const std::string& addr, int port, std::chrono::milliseconds wait = std::chrono::seconds(1)) {
  // `wait` applies to the connect and to the echo separately, so a call can take twice as long.
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
    len = sizeof *a;
  }
  const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  bool ok = false;
  // EINPROGRESS is the usual answer of a non-blocking connect; the outcome comes later, with the
  // socket turning writable.
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 || errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t el = sizeof err;
    // A refused connection turns writable too, so SO_ERROR has to be asked before the connection
    // counts as made.
    if (poll(&p, 1, static_cast<int>(wait.count())) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 &&
        err == 0 && write(fd, "hi", 2) == 2) {
      pollfd q{fd, POLLIN, 0};
      char buf[2];
      ok = poll(&q, 1, static_cast<int>(wait.count())) == 1 && read(fd, buf, 2) == 2;
    }
  }
  close(fd);
  return ok;
}

bool TalksUDP(const std::string& addr, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool ok = false;
  // A refused send and a missing answer within a second both count as "doesn't talk".
  if (sendto(fd, "q", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == 1) {
    pollfd p{fd, POLLIN, 0};
    char c;
    ok = poll(&p, 1, 1000) == 1 && recv(fd, &c, 1, 0) == 1;
  }
  close(fd);
  return ok;
}

// One ICMPv6 echo and its reply.
bool Pings6(const std::string& addr) {
  // A raw socket needs root. For this protocol the kernel fills in the checksum, so the header's
  // field stays zero.
  const int fd = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  inet_pton(AF_INET6, addr.c_str(), &a.sin6_addr);
  icmp6_hdr h{};
  h.icmp6_type = ICMP6_ECHO_REQUEST;
  h.icmp6_id = htons(0x5156);
  bool ok = false;
  if (sendto(fd, &h, sizeof h, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == static_cast<ssize_t>(sizeof h)) {
    // A raw ICMPv6 socket also receives other messages, such as neighbour discovery, so these are
    // skipped until the reply comes. The one-second limit starts again with each message.
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      icmp6_hdr r{};
      if (poll(&p, 1, 1000) != 1 || recv(fd, &r, sizeof r, 0) < 0) break;
      if (r.icmp6_type == ICMP6_ECHO_REPLY) {
        ok = true;
        break;
      }
    }
  }
  close(fd);
  return ok;
}

// Echo servers, one task serving every socket until the end.
class Echo {
 public:
  // Takes over the descriptor, which the destructor closes. Call it before Start: the task reads
  // the list without a lock.
  void Add(int fd) { fds_.push_back(fd); }
  void Start() {
    task_ = std::jthread([this](std::stop_token stop) {
      std::vector<int> conns;
      while (!stop.stop_requested()) {
        std::vector<pollfd> p;
        // Listeners go before connections, so in a round this task accepts before it closes
        // anything, and a new connection can't take the number of one whose event is still waiting
        // in `p`.
        for (int fd : fds_) p.push_back({fd, POLLIN, 0});
        for (int fd : conns) p.push_back({fd, POLLIN, 0});
        // The 50 ms limit is what lets the loop notice a stop request when nothing arrives.
        if (poll(p.data(), p.size(), 50) <= 0) continue;
        // Walks the copy in `p`, so adding to and erasing from `conns` inside the loop is no
        // problem.
        for (const auto& e : p) {
          if (!(e.revents & (POLLIN | POLLHUP | POLLERR))) continue;
          int type = 0;
          socklen_t l = sizeof type;
          getsockopt(e.fd, SOL_SOCKET, SO_TYPE, &type, &l);
          char buf[512];
          if (type == SOCK_DGRAM) {
            sockaddr_storage from{};
            socklen_t fl = sizeof from;
            const ssize_t n = recvfrom(e.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n > 0) sendto(e.fd, buf, n, 0, reinterpret_cast<sockaddr*>(&from), fl);
          } else if (std::find(fds_.begin(), fds_.end(), e.fd) != fds_.end()) {
            const int c = accept4(e.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) conns.push_back(c);
          } else {
            const ssize_t n = read(e.fd, buf, sizeof buf);
            // End of file or an error gives n <= 0 and ends the connection.
            if (n > 0) (void)!write(e.fd, buf, n);
            else close(e.fd), conns.erase(std::find(conns.begin(), conns.end(), e.fd));
          }
        }
      }
      for (int fd : conns) close(fd);
    });
  }
  ~Echo() {
    // Assigning an empty jthread asks the task to stop and joins it. This has to come before the
    // closing, or the task would still be polling closed descriptors.
    task_ = {};
    for (int fd : fds_) close(fd);
  }

 private:
  std::vector<int> fds_;
  std::jthread task_;
};

// The socket belongs to the namespace of the calling thread, so the caller chooses the side. Gives
// -1 on failure; datagram sockets are bound but not listened on.
int Listen(int family, int type, const std::string& addr, int port) {
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET, a->sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6, a->sin6_port = htons(port);
    inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
    len = sizeof *a;
  }
  const int fd = socket(family, type | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (type == SOCK_STREAM && listen(fd, 16) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Both ends share one /24, so no gateway or further route is needed.
constexpr const char* kMac4 = "10.213.0.1";
constexpr const char* kOut4 = "10.213.0.2";
constexpr const char* kOut6 = "fd00:213::2";
constexpr int kEchoPort = 7007;

// A "mac" namespace (this thread's, for the test) and an "outside" one,
// joined by the veth pair mac0–out0, with echo servers outside.
class World : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testnet::Possible()) GTEST_SKIP() << "needs root (network namespaces of its own)";
    // Made here and not with the fixture, so that a skipped test never leaves its namespace. From
    // here on, what this thread starts runs on the "mac" side.
    mac = std::make_unique<testnet::Inside>();
    ASSERT_TRUE(mac->Ok());
    ASSERT_TRUE(outside.Ok());
    setenv("QVL_PF_DIR", pfdir.Path().c_str(), 1);
    ASSERT_TRUE(testnet::Sh({"/usr/sbin/ip", "link", "add", "name", "mac0", "type", "veth", "peer", "name", "out0",
                             "netns", outside.Path()}));
    ASSERT_TRUE(testnet::Sh({"/usr/sbin/ip", "addr", "add", std::string(kMac4) + "/24", "dev", "mac0"}));
    // Without nodad the address would stay tentative during duplicate detection and couldn't be
    // used at once.
    ASSERT_TRUE(testnet::Sh({"/usr/sbin/ip", "addr", "add", "fd00:213::1/64", "dev", "mac0", "nodad"}));
    ASSERT_TRUE(testnet::Sh({"/usr/sbin/ip", "link", "set", "mac0", "up"}));
    ASSERT_TRUE(outside.In([] {
      return testnet::Sh({"/usr/sbin/ip", "addr", "add", std::string(kOut4) + "/24", "dev", "out0"}) &&
             testnet::Sh({"/usr/sbin/ip", "addr", "add", std::string(kOut6) + "/64", "dev", "out0", "nodad"}) &&
             testnet::Sh({"/usr/sbin/ip", "link", "set", "out0", "up"});
    }));
    ASSERT_TRUE(testnet::WaitCarries("mac0")) << testnet::Out({"/usr/sbin/ip", "-o", "link", "show", "dev", "mac0"});
    ASSERT_TRUE(outside.In([] { return testnet::WaitCarries("out0"); }));
    for (auto [family, type, addr, port] : {std::tuple{AF_INET, SOCK_STREAM, kOut4, kEchoPort},
                                            std::tuple{AF_INET6, SOCK_STREAM, kOut6, kEchoPort},
                                            std::tuple{AF_INET, SOCK_DGRAM, kOut4, 53}}) {
      // A socket stays in the namespace it was made in, so the echo task can serve the outside
      // from a thread that isn't there.
      const int fd = outside.In([&] { return Listen(family, type, addr, port); });
      ASSERT_GE(fd, 0);
      echo.Add(fd);
    }
    echo.Start();
  }
  void TearDown() override { unsetenv("QVL_PF_DIR"); }

  void Cache(std::map<std::string, std::vector<std::string>> c) {
    ASSERT_TRUE(config::UpdateState([&](config::State& s) {
      s.DialCache = std::move(c);
      return Ok();
    }));
  }
  // Connects as user 65534, which the TCP rule's `user root` must not let through; true means the
  // connection was made.
  bool NobodyTalks() {
    return testnet::Sh({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                        "-c",
                        "import socket; socket.create_connection(('" + std::string(kOut4) + "', " +
                            std::to_string(kEchoPort) + "), timeout=1).close()"});
  }
  // The filter tool's enable calls seen so far.
  int enables = 0;
  // Counts the enable calls and passes every command on to the real runner.
  Override<decltype(hooks::Run)> run{hooks::Run, [this](const Command& c) {
                                       if (c.argv.size() == 2 && c.argv[1] == "-E") ++enables;
                                       return RealRun(c);
                                     }};

  testutil::TempDir root, pfdir;
  Override<decltype(paths::Root)> r{paths::Root, [this] { return root.Path(); }};
  Override<decltype(platform::Programs)> tools{
      platform::Programs,
      decltype(platform::Programs){{std::string(kPfctl), QVL_PFCTL_TOOL},
                                   {std::string(kNetworksetup), QVL_NETWORKSETUP_TOOL}}};
  // Destroyed in reverse order: the echo task ends and its sockets close, the outside descriptor
  // goes, and then this guard takes the thread home.
  std::unique_ptr<testnet::Inside> mac;
  testnet::Namespace outside;
  Echo echo;
};

TEST_F(World, IsolationLetsOnlyTheAllowedThrough) {
  // These three show that each path works without rules, so a failure further down can be put down
  // to the isolation.
  ASSERT_TRUE(TalksTCP(AF_INET, kOut4, kEchoPort));
  ASSERT_TRUE(TalksUDP(kOut4, 53));
  ASSERT_TRUE(NobodyTalks());
  // The junk and the duplicate leave one address, hence one TCP rule and the seven rules counted
  // below.
  Cache({{"ntfy.sh", {kOut4, "junk", kOut4}}});
  const int lo = Listen(AF_INET, SOCK_STREAM, "127.0.0.1", 7100);
  ASSERT_GE(lo, 0);
  Echo local;
  local.Add(lo);
  local.Start();

  ASSERT_TRUE(Isolate("/x/qvl"));
  EXPECT_EQ(enables, 1);
  EXPECT_TRUE(TalksTCP(AF_INET, kOut4, kEchoPort)) << testnet::Out({"/usr/sbin/nft", "list", "ruleset"});
  EXPECT_FALSE(NobodyTalks());                      // not root
  EXPECT_FALSE(TalksTCP(AF_INET6, kOut6, kEchoPort));  // not in the cache
  // The only UDP the rules pass beyond loopback is address assignment, so port 53 is dropped even
  // for a cached address.
  EXPECT_FALSE(TalksUDP(kOut4, 53));
  EXPECT_TRUE(TalksTCP(AF_INET, "127.0.0.1", 7100));
  EXPECT_TRUE(Pings6(kOut6));
  auto st = GetStatus();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->count, 7);

  ASSERT_TRUE(Isolate("/x/qvl"));  // reloaded; the reference is still live
  EXPECT_EQ(enables, 1);

  ASSERT_TRUE(Unisolate());
  EXPECT_TRUE(NobodyTalks());
  EXPECT_TRUE(TalksUDP(kOut4, 53));
  EXPECT_TRUE(TalksTCP(AF_INET6, kOut6, kEchoPort));
  EXPECT_EQ(testnet::Out({"/usr/sbin/nft", "list", "ruleset"}), "");
  st = GetStatus();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->count, 0);
  ASSERT_TRUE(Unisolate());  // nothing to give back is no failure

  // With no cached address only the six fixed rules remain, and root can't reach the server
  // either. The earlier Unisolate gave the reference back, so the enable count rises to 2.
  Cache({});
  ASSERT_TRUE(Isolate("/x/qvl"));
  EXPECT_EQ(enables, 2);
  EXPECT_EQ(GetStatus()->count, 6);
  EXPECT_FALSE(TalksTCP(AF_INET, kOut4, kEchoPort));
  ASSERT_TRUE(Unisolate());
}

// A connection open before the isolation has no state: it is cut as well.
TEST_F(World, IsolationCutsConnectionsOpenedBefore) {
  ASSERT_TRUE(TalksTCP(AF_INET, kOut4, kEchoPort));
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET, a.sin_port = htons(kEchoPort);
  inet_pton(AF_INET, kOut4, &a.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(Isolate("/x/qvl"));
  // The write succeeds because the kernel merely queues the byte; that it went nowhere shows in
  // the missing echo.
  ASSERT_EQ(write(fd, "x", 1), 1);
  pollfd p{fd, POLLIN, 0};
  // Zero is a timeout: neither data nor a reset arrives, as expected of a rule that drops
  // silently.
  EXPECT_EQ(poll(&p, 1, 500), 0);
  close(fd);
  ASSERT_TRUE(Unisolate());
}

TEST_F(World, BlockProgramClosesItsConnections) {
  const int lfd = outside.In([] { return Listen(AF_INET, SOCK_STREAM, kOut4, 7008); });
  ASSERT_GE(lfd, 0);
  std::vector<pid_t> kids;
  std::vector<int> peers;
  for (int i = 0; i < 2; ++i) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      // The copy on descriptor 1 survives the exec, while both original pipe ends are
      // close-on-exec.
      dup2(out[1], 1);
      execl(QVL_HOLDER, QVL_HOLDER, kOut4, "7008", nullptr);
      _exit(127);
    }
    // With the parent's write end closed, a child that fails to start gives end of file, and the
    // read below fails instead of hanging.
    close(out[1]);
    char buf[3] = {};
    ASSERT_EQ(read(out[0], buf, 3), 3);
    close(out[0]);
    kids.push_back(pid);
    peers.push_back(accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(peers.back(), 0);
  }
  // A suspended process can't close its own sockets, so the end of file seen below has to come
  // from BlockProgram.
  for (pid_t pid : kids) ASSERT_TRUE(procinfo::Suspend(pid));

  EXPECT_TRUE(BlockProgram(QVL_HOLDER));
  for (int peer : peers) {
    pollfd p{peer, POLLIN, 0};
    char c;
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_EQ(read(peer, &c, 1), 0);  // EOF
    close(peer);
  }
  // No running process of the program is a success, as there is nothing to close.
  EXPECT_TRUE(BlockProgram("/nonexistent/program"));
  for (pid_t pid : kids) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  close(lfd);
}

TEST_F(World, AdaptersGoDownAndUp) {
  for (const char* name : {"gone0", "idle0"})
    ASSERT_TRUE(testnet::Sh({"/usr/sbin/ip", "link", "add", "name", name, "type", "veth", "peer", "name",
                             std::string(name) + "p", "netns", outside.Path()}));
  ASSERT_TRUE(testnet::Sh({"/usr/sbin/ip", "link", "set", "gone0", "up"}));  // idle0 stays down
  // The quotes matter: they keep LOWER_UP from matching.
  auto up = [](const std::string& name) {
    return testnet::Out({"/usr/sbin/ip", "-j", "link", "show", "dev", name}).find("\"UP\"") != std::string::npos;
  };
  // The link vanishes between the listing and switching it off.
  Override gone(hooks::Run, [this](const Command& c) {
    // The listing is taken first and the link deleted afterwards, so the answer still names gone0.
    auto o = RealRun(c);
    if (c.argv.size() == 2 && c.argv[1] == "-listallnetworkservices")
      (void)RealRun(Command{.argv = {"/usr/sbin/ip", "link", "del", "gone0"}});
    return o;
  });
  auto d = DisableAdapters();
  // idle0 was down before, so it must not be named: undoing from this list would switch it on.
  EXPECT_THAT(d.names, ElementsAre("mac0"));
  ASSERT_FALSE(d.err);
  EXPECT_EQ(d.err.error().Text(), "gone0: exit status 1 gone0 is not a recognized network service.");
  EXPECT_FALSE(up("mac0"));
  EXPECT_FALSE(up("idle0"));

  // The missing gone0 comes first, to show that its failure doesn't keep mac0 from coming back.
  auto e = EnableAdapters({"gone0", "mac0"});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "gone0: exit status 1 gone0 is not a recognized network service.");
  EXPECT_TRUE(up("mac0"));
  EXPECT_FALSE(up("idle0"));
}

// The host's own ruleset is the same after every test as before.
class HostRules : public ::testing::Environment {
  std::string before_;
  static std::string Rules() { return testnet::Out({"/usr/sbin/nft", "list", "ruleset"}); }

 public:
  void SetUp() override {
    // Read in the namespace the test program started in, since the World guard has put the thread
    // back by the time TearDown compares.
    if (testnet::Possible()) before_ = Rules();
  }
  void TearDown() override {
    if (testnet::Possible()) {
      EXPECT_EQ(Rules(), before_) << "the host's ruleset changed";
    }
  }
};
// The variable exists only so that its initializer registers the environment before the tests run;
// GoogleTest owns the object and deletes it.
[[maybe_unused]] auto* const kHostRules = ::testing::AddGlobalTestEnvironment(new HostRules);

}  // namespace
}  // namespace qvl::netguard
