/*
 * Checks the address scanner, then the merging of what it found, from short fixed texts up to the
 * memory of a live process. The table tests hand adjoining chunks to scanAll, which compares the
 * whole map from Found(), so a missing find and an extra one both fail. Tests that need Break, or
 * that read memory, drive an AddressScanner by hand. Expected values come from written tables,
 * from text encoded by Python, and from a second search built on strings, grep and regular
 * expressions. The last two tests start after the scanner: they pass finds to Addresses and
 * Shareable. Python 3, strings and grep have to be installed for the tests that call them.
 */
#include "autopsy/addresses.h"

#include <signal.h>

#include <random>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "base/testutil.h"
#include "platform/testchild.h"
#include "procinfo/procinfo.h"

namespace qvl::autopsy {
namespace {

using Finds = std::map<std::string, std::string>;

// The token part has 34 characters, inside the 20 to 68 that the cases below accept, and ends in
// "-x_y" so that "-" and "_" must count as token characters.
const std::string kHook = "https://discord.com/api/webhooks/123456789012345678/" + std::string(30, 'T') + "-x_y";
// Ten digits, the upper end of the accepted 8 to 10, then 35 characters after the colon: "AA" and
// 33 more. One character more or less and it is no token.
const std::string kToken = "1234567890:AA" + std::string(33, 'b');

// Widens by putting a zero byte after each character, which is right UTF-16LE for the ASCII texts
// used here: "ht" becomes 68 00 74 00.
std::string utf16(std::string_view s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// Feeds without a Break, so the chunks count as one unbroken stream. Found() is asked once at the
// end and also settles a find that touches the end of the last chunk.
Finds scanAll(const std::vector<std::string_view>& chunks) {
  AddressScanner s;
  for (auto c : chunks) s.Feed(c);
  return s.Found();
}

// Bytes that never start, continue or end an address: controls and high bytes.
std::string noise(size_t n, uint32_t seed) {
  // The seed is fixed, so a failing run can be repeated with the same bytes.
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) {
    const uint32_t r = rng();
    // Bit 8 picks the range: set gives 0x80 to 0xFF, clear gives 0x00 to 0x1F. Nothing from 0x20
    // to 0x7F comes out, so no printable character can lengthen an address placed next to the
    // noise.
    c = static_cast<char>((r & 0x100) ? 0x80 | (r & 0x7F) : r & 0x1F);
  }
  return out;
}

// One table serves both encodings: each text is scanned as it stands and again widened by utf16,
// with the same finds expected. Many cases sit in pairs on either side of a limit, such as webhook
// tokens of 19 and 20 characters or bot tokens of 34, 35 and 36, so moving a limit by one fails
// here.
TEST(Scanner, OneBuffer) {
  const struct {
    std::string text;
    Finds want;
  } cases[] = {
      {" https://evil.example/x?a=1. ", {{"https://evil.example/x?a=1", "url"}}},
      {"(see http://evil.example/p)]", {{"http://evil.example/p", "url"}}},
      {"http://", {}},
      {"http://localhost/x and https://a/b", {}},
      {"http://1.2.3.4:8080/up", {{"http://1.2.3.4:8080/up", "url"}}},
      {"http://[2001:db8::1]:443/up", {{"http://[2001:db8::1]:443/up", "url"}}},
      {"http://evil.example:80x/", {}},  // a port that doesn't parse
      {"http://evil.example/%zz", {}},   // a broken escape
      {"https://www.w3.org/2000/svg http://OCSP.digicert.com/x", {}},
      // back to back: the first one's origin, the second whole
      {"https://a.example:8443/pathhttps://b.example/q",
       {{"https://a.example:8443/", "url"}, {"https://b.example/q", "url"}}},
      {"https://" + std::string(300, 'a') + ".example/", {}},  // over 300 characters
      {kHook + "/extra?wait=true", {{kHook, "discord-webhook"}}},
      {"https://DISCORD.com:443/api/webhooks/42/" + std::string(20, 'k') + "!", {{"https://discord.com/api/webhooks/42/" + std::string(20, 'k'), "discord-webhook"}}},
      {"https://discord.com/api/webhooks/42/" + std::string(19, 'k'), {}},       // token too short
      {"https://discord.com/api/webhooks/4x2/" + std::string(30, 'k'), {}},      // ID not digits
      {"https://discord.com/api/webhooks/42/" + std::string(90, 'k'), {{"https://discord.com/api/webhooks/42/" + std::string(68, 'k'), "discord-webhook"}}},
      // a webhook within the first 300 characters of a longer text
      {kHook + "/" + std::string(300, 'z'), {{kHook, "discord-webhook"}}},
      {"https://api.telegram.org/bot" + kToken + "/sendDocument", {{kToken, "telegram-bot"}}},
      {"https://api.telegram.org/bot123:AAnope/send", {}},
      {"tok=" + kToken + " ", {{kToken, "telegram-bot"}}},
      {"12345678:AA" + std::string(33, 'q') + "\n", {{"12345678:AA" + std::string(33, 'q'), "telegram-bot"}}},
      {"123456789:AA" + std::string(33, 'q'), {{"123456789:AA" + std::string(33, 'q'), "telegram-bot"}}},
      {"1234567:AA" + std::string(33, 'q') + " ", {}},     // 7 digits
      {"12345678901:AA" + std::string(33, 'q') + " ", {}},  // 11 digits
      {"12345678:AA" + std::string(32, 'q') + " ", {}},     // 34 characters
      {"12345678:AA" + std::string(34, 'q') + " ", {}},     // 36 characters
      {"12345678:AB" + std::string(33, 'q') + " ", {}},     // not "AA"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scanAll({c.text}), c.want) << c.text;
    // Kept in a named string because scanAll takes views, which must not outlive the bytes they
    // point to.
    const std::string wide = utf16(c.text);
    EXPECT_EQ(scanAll({wide}), c.want) << "UTF-16: " << c.text;
  }
}

// A find across a chunk boundary is reported once and whole, wherever the
// boundary falls in it (also inside a two-byte character, and inside the
// second of two addresses written back to back).
TEST(Scanner, EverySplitPoint) {
  const std::string pair = "https://a.example/xhttps://b.example/y";
  const struct {
    std::string text;
    Finds want;
  } cases[] = {
      {"https://evil.example/collect?id=7", {{"https://evil.example/collect?id=7", "url"}}},
      {kHook, {{kHook, "discord-webhook"}}},
      {kToken, {{kToken, "telegram-bot"}}},
      {utf16(kHook), {{kHook, "discord-webhook"}}},
      {utf16(kToken), {{kToken, "telegram-bot"}}},
      {pair, {{"https://a.example/", "url"}, {"https://b.example/y", "url"}}},
      {utf16(pair), {{"https://a.example/", "url"}, {"https://b.example/y", "url"}}},
      {kToken + "Z", {}},  // one more token character: no token, at any split
  };
  // The chunk size is 1 MiB, far more than the kCarryOver bytes kept between chunks, so the start
  // of an address has to survive through the carried tail alone.
  const size_t chunk = size_t{1} << 20;
  const std::string before = noise(chunk, 1), after = noise(chunk, 2);
  std::string stream;
  for (const auto& c : cases) {
    // Both ends are included: k = 0 puts the whole text in the second chunk, and k = size ends it
    // exactly on the boundary. The noise in front is shortened by k, so with k = 5 the text starts
    // at offset 1048571 and its first five bytes close the first chunk. In the last case, the
    // split just before "Z" leaves what looks like a finished token at the chunk's end, which must
    // not be reported before the next byte is seen.
    for (size_t k = 0; k <= c.text.size(); ++k) {
      // the boundary falls k bytes into the address
      stream.assign(before, 0, chunk - k);
      stream += c.text;
      stream += after;
      const std::string_view v(stream);
      EXPECT_EQ(scanAll({v.substr(0, chunk), v.substr(chunk)}), c.want) << c.text << " split at " << k;
    }
  }
}

// Covers what happens to a candidate that touches the end of a chunk: it waits for the next chunk,
// is settled by Found() when none comes, and is closed by Break when the next bytes belong
// elsewhere.
TEST(Scanner, ChunkEndsAndBreaks) {
  const std::string url = "https://evil.example/path";
  // ends exactly at the chunk's end: reported once, from the pending finds
  EXPECT_EQ(scanAll({"xx " + url, " more"}), (Finds{{url, "url"}}));
  // No second chunk follows, so Found() itself has to settle the pending find.
  EXPECT_EQ(scanAll({"xx " + url}), (Finds{{url, "url"}}));
  // after Break nothing is joined: the start is reported as it stood
  AddressScanner s;
  s.Feed("xx https://evil.example/pa");
  s.Break();
  s.Feed("th/more " + std::string(800, '.'));
  EXPECT_EQ(s.Found(), (Finds{{"https://evil.example/pa", "url"}}));
  // NUL pages, a lone half of a two-byte character at a chunk's end
  AddressScanner z;
  // The length 5 is given because the text holds zero bytes. It ends on the low half of the second
  // "t", so the chunk has an odd number of bytes (65536 + 5).
  z.Feed(std::string(1 << 16, '\0') + std::string("h\0t\0t", 5));
  z.Feed(std::string("\0p\0:\0/\0/\0e\0.\0i\0o\0", 17));
  z.Feed(std::string(4096, '\0'));
  EXPECT_EQ(z.Found(), (Finds{{"http://e.io", "url"}}));
}

// The limit holds for each kind by itself: 10,000 tokens and 10,000 web addresses are cut to
// kFindsPerKind (100) apiece, while the one webhook after all of them is still recorded.
TEST(Scanner, AHundredOfAKind) {
  std::string text;
  // The number is padded to 33 digits so that "AA" and the padding make the 35 characters of a
  // token, and 100000000 + i keeps nine digits for the whole loop. All values differ, since
  // repeats would share one map key and not test the limit.
  for (int i = 0; i < 10000; ++i) text += fmt::format(" {}:AA{:033d} https://h{}.example/", 100000000 + i, i, i);
  text += " " + kHook + " ";
  const Finds f = scanAll({text});
  int urls = 0, bots = 0, hooks = 0;
  // The conditional yields one of the three counters itself, not a copy, so the increment lands on
  // the chosen one.
  for (const auto& [v, k] : f) (k == "url" ? urls : k == "telegram-bot" ? bots : hooks)++;
  EXPECT_EQ(urls, 100);
  EXPECT_EQ(bots, 100);
  EXPECT_EQ(hooks, 1);
  EXPECT_TRUE(f.contains("100000000:AA" + std::string(33, '0')));  // the first ones are kept
}

// Text written by Python's own UTF-16 encoder.
TEST(Scanner, UTF16FromPython) {
  testutil::TempDir tmp;
  const std::string file = tmp.Path() + "/wide.bin";
  // The parts are joined by the bytes 00 01. That is one two-byte character, so later parts stay
  // aligned, and it is no ASCII character, so it ends the address before it. The tokens with 7 and
  // 11 digits are there to be refused.
  const std::string script = fmt::format(
      "import sys\n"
      "parts = ['{}', '12345678:AA' + 'a'*33, '123456789:AA' + 'b'*33, '1234567890:AA' + 'c'*33,\n"
      "         '1234567:AA' + 'd'*33, '12345678901:AA' + 'e'*33, 'https://drop.example/u?x=1',\n"
      "         'http://10.1.2.3:8000/gate.php']\n"
      "open(sys.argv[1], 'wb').write(b'\\x00\\x01'.join(p.encode('utf-16-le') for p in parts))\n",
      kHook);
  ASSERT_TRUE(WriteFileAtomic(tmp.Path() + "/make.py", script));
  ASSERT_EQ(system(fmt::format("/usr/bin/python3 {}/make.py {}", tmp.Path(), file).c_str()), 0);
  auto bytes = ReadFile(file);
  ASSERT_TRUE(bytes);
  const Finds want = {{kHook, "discord-webhook"},
                      {"12345678:AA" + std::string(33, 'a'), "telegram-bot"},
                      {"123456789:AA" + std::string(33, 'b'), "telegram-bot"},
                      {"1234567890:AA" + std::string(33, 'c'), "telegram-bot"},
                      {"https://drop.example/u?x=1", "url"},
                      {"http://10.1.2.3:8000/gate.php", "url"}};
  EXPECT_EQ(scanAll({*bytes}), want);
}

// The web addresses in real program files match what `strings` and `grep`
// find there, after the same trims and ignored hosts.
TEST(Scanner, MatchesStringsAndGrep) {
  // These are whole programs with unpredictable bytes around the addresses. A machine without one
  // of the files skips the test instead of failing it.
  for (const std::string path : {"/usr/bin/curl", "/usr/lib/x86_64-linux-gnu/libcurl.so.4"}) {
    auto bytes = ReadFile(path);
    if (!bytes) GTEST_SKIP() << path << " is missing";
    Finds found;
    {
      AddressScanner s;
      std::string_view v(*bytes);
      // Cuts the file into 1 MiB chunks without a Break, so addresses across a cut must still
      // match the uncut search by strings.
      for (size_t i = 0; i < v.size(); i += size_t{1} << 20) s.Feed(v.substr(i, size_t{1} << 20));
      for (const auto& [val, kind] : s.Found())
        if (kind == "url") found.emplace(val, kind);
    }
    testutil::TempDir tmp;
    const std::string out = tmp.Path() + "/grep.txt";
    // The exit status sits in the higher bits of what system returns. For a pipeline it is that of
    // grep, which gives 1 when nothing matched, so a file without any web address stops the test
    // here.
    ASSERT_EQ(system(fmt::format("strings -a '{}' | grep -oE 'https?://[!-~]+' > '{}'", path, out).c_str()) >> 8, 0);
    auto text = ReadFile(out);
    ASSERT_TRUE(text);
    Finds want;
    // The grep pattern takes all printable characters; an address ends at the first of these.
    const std::regex cut(R"([\"'<>\\^`{|}])");
    // Group 1 is the host, with brackets when it is IPv6, and group 2 the port with its colon.
    // User information before "@" is passed over, and a port with letters, as in ":80x/", makes
    // the match fail.
    const std::regex hostRe(R"(^https?://(?:[^/?#@]*@)?(\[[0-9a-fA-F:.]+\]|[^/?#:]*)(:[0-9]*)?(?:[/?#].*)?$)");
    // Wants at least one dot, and a letter or hyphen in the last part, so "localhost" and "1.2.3"
    // are no names.
    const std::regex name(R"(^([A-Za-z0-9-]{1,63}\.)+[A-Za-z0-9-]*[A-Za-z-][A-Za-z0-9-]*$)");
    const std::regex ipv4(R"(^(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])(\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}$)");
    for (std::string line : qvl::Split(*text, "\n")) {
      std::smatch m;
      if (std::regex_search(line, m, cut)) line = line.substr(0, static_cast<size_t>(m.position(0)));
      // addresses glued together: each one on its own, the first as its origin
      std::vector<std::string> pieces;
      for (size_t at = 8; (at = line.find("http", at)) != std::string::npos;) {
        pieces.push_back(line.substr(0, at) + "\x01");
        line = line.substr(at);
        at = 8;
      }
      pieces.push_back(line);
      for (std::string p : pieces) {
        const bool glued = p.ends_with("\x01");
        if (glued) p.pop_back();
        // The length is tested before the closing punctuation is trimmed, so the order of these
        // steps matters for texts just over 300 characters.
        if (p.size() > 300) continue;
        while (!p.empty() && std::string_view(".,;:)]").find(p.back()) != std::string_view::npos) p.pop_back();
        std::smatch h;
        if (!std::regex_match(p, h, hostRe)) continue;
        std::string host = h[1];
        if (host.starts_with("[")) host = host.substr(1, host.size() - 2);
        const std::string lowerHost = qvl::ToLower(host);
        if (!(std::regex_match(host, ipv4) || host.find(':') != std::string::npos ||
              (std::regex_match(host, name) && host.size() <= 253)))
          continue;
        // Telegram and Discord hosts are left out because the finds were filtered to the kind
        // "url" above, and those hosts can give finds of the other kinds.
        if (ignoredHost(lowerHost) || lowerHost == "api.telegram.org" || lowerHost.find("discord") != std::string::npos)
          continue;
        if (glued) p = p.substr(0, p.find("://") + 3) + h[1].str() + h[2].str() + "/";
        want.emplace(p, "url");
      }
    }
    EXPECT_FALSE(want.empty()) << path;
    EXPECT_EQ(found, want) << path;
  }
}

// Three addresses held by a frozen Python program, found through the real
// memory reader.
TEST(Scanner, FrozenPythonMemory) {
  // The addresses are put together at run time, so the command line and source text in memory hold
  // no whole one; a match has to come from the strings in the list. "ready" is printed after the
  // list exists.
  auto child = testutil::Child::Spawn(
      {"/usr/bin/python3", "-c",
       "import sys, time\n"
       "held = ['https://' + 'collect' + str(n) + '.example/gate?id=' + str(n * 7) for n in range(3)]\n"
       "print('ready', flush=True)\n"
       "time.sleep(60)\n"});
  ASSERT_GT(child.Pid(), 0);
  ASSERT_EQ(child.ReadLine(), "ready");
  ASSERT_EQ(kill(child.Pid(), SIGSTOP), 0);
  // kill returns before the program has necessarily stopped, so the state "T" is awaited before
  // its memory is read.
  ASSERT_TRUE(testutil::WaitFor([&] { return testutil::ProcState(child.Pid()) == 'T'; }));
  AddressScanner s;
  bool first = true;
  uint64_t last = 0;
  auto read = procinfo::ReadMemory(child.UPid(), int64_t{1} << 30, [&](uint64_t addr, std::string chunk) {
    // A chunk that doesn't start where the last one ended is from another place in memory. Without
    // the Break, the end of one region and the start of the next could form an address that never
    // existed.
    if (first || addr != last) s.Break();
    first = false;
    last = addr + chunk.size();
    s.Feed(chunk);
    return true;
  });
  ASSERT_TRUE(read) << read.error().Text();
  const Finds f = s.Found();
  for (int n = 0; n < 3; ++n) {
    const std::string want = fmt::format("https://collect{}.example/gate?id={}", n, n * 7);
    // Asks for the three addresses one by one instead of comparing maps, because the interpreter's
    // memory may hold others.
    EXPECT_EQ(f.count(want), 1u) << want;
  }
  kill(child.Pid(), SIGCONT);
}

// Shows the merge of both sources: cutHook, with 22 of the 30 letters, gives way to the whole
// webhook from the file, and an address in both is listed once as "memory+file". Kinds come first
// in the order, then addresses the file has, then those from memory alone, sorted by text within
// each group.
TEST(Addresses, MergeDropAndOrder) {
  const std::string longHook = "https://discord.com/api/webhooks/1/" + std::string(30, 'a');
  const std::string cutHook = "https://discord.com/api/webhooks/1/" + std::string(22, 'a');
  const Finds memory = {
      {"https://shared.example/", "url"},
      {"https://evil.example/ab", "url"},
      {"https://evil.example/abc", "url"},    // glued onto a shorter one by a letter: dropped
      {"https://evil.example/ab?x=1", "url"},  // followed by "?": stays
      {"https://zz.example/", "url"},
      {"https://zz.example/deeper", "url"},  // the shorter one ends with "/": stays
      {cutHook, "discord-webhook"},
      {"http://9.9.9.9/x", "url"},
      {kToken, "telegram-bot"},
  };
  const Finds file = {{"https://shared.example/", "url"}, {longHook, "discord-webhook"}, {"https://file.example/", "url"}};
  const std::vector<Address> got = Addresses(memory, file);
  std::vector<std::string> order;
  for (const auto& a : got) order.push_back(a.Kind + " " + a.Value + " " + a.Where);
  const std::vector<std::string> want = {
      "discord-webhook " + longHook + " file",
      "telegram-bot " + kToken + " memory",
      "url https://file.example/ file",
      "url https://shared.example/ memory+file",
      "url http://9.9.9.9/x memory",
      "url https://evil.example/ab memory",
      "url https://evil.example/ab?x=1 memory",
      "url https://zz.example/ memory",
      "url https://zz.example/deeper memory",
  };
  EXPECT_EQ(order, want);
}

// The source decides just for web addresses with a host name: from memory alone they are held
// back, while the same address from the file, or one with an IP host, passes. An unknown kind is
// refused.
TEST(Addresses, Shareable) {
  const struct {
    std::string kind, value, where;
    bool want;
  } cases[] = {
      {"url", "https://evil.example/", "memory", false},
      {"url", "https://evil.example/", "file", true},
      {"url", "https://evil.example/", "memory+file", true},
      {"url", "http://1.2.3.4:8080/x", "memory", true},
      {"url", "http://[::1]/x", "memory", true},
      {"connection", "1.2.3.4:443", "connection", true},
      {"telegram-bot", kToken, "memory", true},
      {"discord-webhook", kHook, "memory", true},
      {"other", "x", "memory", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Shareable(c.kind, c.value, c.where), c.want) << c.kind << " " << c.value;
}

}  // namespace
}  // namespace qvl::autopsy
