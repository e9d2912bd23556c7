/*
 * Checks the one-shot server over real loopback connections, and the page builder by searching the
 * HTML it returns. The server tests call Serve or Show and then make requests through fetch,
 * looking at the status, the body and whether anything still listens after closing. Opening the
 * browser is tested with the command runner replaced, so nothing is launched. The page tests build
 * alerts with caught and fix both the clock and the time zone, because the expected text contains
 * formatted times. The last test feeds the line and cell rules directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "autopsy/record.h"
#include "base/testutil.h"
#include "platform/platform.h"
#include "report/internal.h"
#include "report/report.h"

namespace qvl::report {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A GET (or another method) of the address's path, with the Host header as
// given (the address's own when empty).
httplib::Result fetch(const std::string& url, const std::string& method = "GET", const std::string& path = "",
                      const std::string& host = "") {
  std::smatch m;
  // Group 1 is the host, 2 the port and 3 the path with its leading slash, which is what the
  // server compares.
  const std::regex re(R"(^http://(127\.0\.0\.1):(\d+)(/.*)$)");
  // An ASSERT can't be used in a function that returns a value, hence EXPECT.
  EXPECT_TRUE(std::regex_match(url, m, re)) << url;
  httplib::Client c(m[1].str(), std::stoi(m[2].str()));
  c.set_keep_alive(false);
  httplib::Headers h;
  // When no Host is set the client fills in its own, which is the address and port the server
  // expects.
  if (!host.empty()) h.emplace("Host", host);
  const std::string p = path.empty() ? m[3].str() : path;
  if (method == "HEAD") return c.Head(p.c_str(), h);
  if (method == "POST") return c.Post(p.c_str(), h, "x", "text/plain");
  return c.Get(p.c_str(), h);
}

// The values are written out again here instead of shared with the server, so a change to a header
// there has to be made here on purpose. It is applied to 200, 404 and 410 answers alike.
void expectSecure(const httplib::Response& r) {
  EXPECT_EQ(r.get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(r.get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.get_header_value("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.get_header_value("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'; "
            "frame-ancestors 'none'");
}

TEST(Serve, DeliversOnceToTheSecretAddressOnly) {
  auto once = Serve("<p>the page</p>");
  ASSERT_TRUE(once) << once.error().Text();
  Once& o = **once;
  EXPECT_TRUE(std::regex_match(o.URL, std::regex(R"(^http://127\.0\.0\.1:\d+/[0-9a-f]{32}$)"))) << o.URL;
  // Nothing has been fetched yet, so the wait runs out. That doesn't stop the server, which the
  // requests below rely on.
  EXPECT_TRUE(Is(o.Wait(10ms).error(), ErrNotOpened));
  const std::string port = o.URL.substr(17, o.URL.rfind('/') - 17);

  // Wrong host, method or path: 404, and the page is still there.
  for (auto [method, path, host] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "", "localhost:" + port},
           {"GET", "", "127.0.0.1"},
           {"HEAD", "", ""},
           {"POST", "", ""},
           {"GET", "/favicon.ico", ""},
           {"GET", o.URL.substr(o.URL.rfind('/')) + "/", ""},
       }) {
    auto r = fetch(o.URL, method, path, host);
    ASSERT_TRUE(r) << method << " " << path << " " << host;
    EXPECT_EQ(r->status, 404) << method << " " << path << " " << host;
    // An answer to HEAD carries no body, so there is nothing to compare.
    if (method != "HEAD") {
      EXPECT_EQ(r->body, "404 page not found\n");
    }
    expectSecure(*r);
  }

  // The same address still works after six refused requests, which shows that a refusal doesn't
  // use up the delivery.
  auto first = fetch(o.URL);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "<p>the page</p>");
  EXPECT_EQ(first->get_header_value("Content-Type"), "text/html; charset=utf-8");
  expectSecure(*first);
  // The page counts as delivered once its answer is written out, which the
  // client can see a moment before the server's logger counts it.
  EXPECT_TRUE(o.Wait(5s));
  EXPECT_TRUE(o.Wait(0ns));  // delivered: no wait left

  auto again = fetch(o.URL);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 410);
  EXPECT_EQ(again->body, std::string(kGone) + "\n");
  expectSecure(*again);

  // Closing twice must do no harm, and the destructor will call Close a third time.
  o.Close();
  o.Close();
  EXPECT_FALSE(fetch(o.URL));  // nothing listens any more
}

TEST(Serve, TwoFirstRequestsAtOnceDeliverOnce) {
  auto once = Serve("page");
  ASSERT_TRUE(once);
  // Each thread writes its own element, so the vector needs no lock.
  std::vector<int> codes(8);
  {
    // The jthreads join when this block ends, so all the codes are in before they are counted.
    std::vector<std::jthread> ts;
    for (size_t i = 0; i < codes.size(); ++i)
      ts.emplace_back([&, i] {
        auto r = fetch((*once)->URL);
        // A request without an answer becomes -1 and matches neither count, so 1 and 7 together
        // account for all 8 requests.
        codes[i] = r ? r->status : -1;
      });
  }
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 200), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 410), 7);
}

TEST(Show, OpensWaitsAndCloses) {
  std::string seen;
  {
    // Declared before the override so that it is destroyed after it: the hook is gone first, then
    // the thread is joined.
    std::jthread browser;
    Override o(hooks::Opener, [&](const std::string& url) -> Status {
      seen = url;
      // Fetching on another thread lets the opener return at once, as a real one does, so Show can
      // reach its wait while the request is under way.
      browser = std::jthread([url] { (void)fetch(url); });
      return Ok();
    });
    EXPECT_TRUE(Show("hello"));
  }
  // Show has closed the server by the time it returns, so the address no longer answers.
  EXPECT_FALSE(fetch(seen));
  Override o(hooks::Opener, [&](const std::string& url) -> Status {
    seen = url;
    return Fail(Error::New("no browser here"));
  });
  // A failing opener ends Show straight away with the opener's own error, not after the 180 s
  // wait.
  auto st = Show("hello");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no browser here");
  EXPECT_FALSE(fetch(seen));
}

TEST(Open, TheConsoleOwnersBrowser) {
  // Open takes the console owner's route for root alone, and the chown below needs root as well.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  testutil::TempDir d;
  const std::string console = d / "console";
  // Root creates the file and so owns it, which Open reads as nobody being logged in.
  testutil::WriteText(console, "");
  Override dev(platform::ConsoleDevice, [&] { return console; });
  std::vector<std::string> ran;
  // Keeps the command's arguments instead of running it; an empty list later proves that no
  // command was tried.
  Override run(qvl::hooks::Run, [&](const Command& c) -> Result<Output> {
    ran = c.argv;
    return Output{.exit_code = 0};
  });
  auto st = Open("http://127.0.0.1:1/x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "nobody is logged in at the screen to open it for: use --no-browser and open the address yourself");
  EXPECT_TRUE(ran.empty());

  // Open looks at the owner's number alone, so user 1234 needn't exist.
  ASSERT_EQ(chown(console.c_str(), 1234, 1234), 0);
  ASSERT_TRUE(Open("http://127.0.0.1:1/x"));
  // launchctl, asuser, the uid, sudo, five words of sudo's own arguments up to the program to
  // open, and the address make 10.
  ASSERT_EQ(ran.size(), 10u);
  EXPECT_EQ(ran[1], "asuser");
  EXPECT_EQ(ran[2], "1234");
  EXPECT_EQ(std::vector<std::string>(ran.begin() + 4, ran.end()),
            (std::vector<std::string>{"-u", "#1234", "-H", "--", platform::Program("/usr/bin/open"),
                                      "http://127.0.0.1:1/x"}));
}

// ---- The page ----------------------------------------------------------------------

alerts::Alert caught(std::string id, std::string image) {
  alerts::Alert a;
  a.ID = std::move(id);
  a.Time = Time::Date(2026, 3, 16, 14, 5, 9);
  a.Title = "A program opened your fake wallet";
  a.Process = alerts::Process{};
  a.Process->PID = 4242;
  a.Process->Image = std::move(image);
  a.Process->CommandLine = "stealer --grab";
  autopsy::Autopsy au;
  au.Finished = a.Time;
  // "read" together with a Sent other than "nothing" is what gives the "bad" tone that the page
  // tests look for.
  au.Answer = "read";
  au.Sent = "sent";
  au.Headline = "It read your <real> passwords";
  // The double spaces matter: they cut the second line into a time, a store and a path, and set
  // the command in the third apart from "Then:".
  au.Summary = {"It opened 2 stores.", "14:03:22  Chrome logins  /Users/al/Library/x", "Then:  qvl kill 1a2b"};
  au.Steps = {"Change your passwords", "Run qvl kill 1a2b"};
  au.Left = {"/tmp/.hidden/loot.zip  it left this"};
  au.Notes = {"a note"};
  a.Autopsy = autopsy::ToAlert(au);
  return a;
}

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // stamp writes local time, so without a fixed zone the expected hours would depend on the
    // machine.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  Override<decltype(hooks::Clock)> clock{hooks::Clock, [] { return Time::Date(2026, 3, 17, 9, 30, 0); }};
};

TEST_F(PageTest, OneReportEscapedAndInOrder) {
  // The slash in the ID tells the two uses apart: the anchor turns it into an underscore, and the
  // visible text keeps it.
  const std::string html = Page(caught("20260316-140509-ab/c", "/tmp/<img src=x onerror=alert(1)>\"evil"));
  EXPECT_THAT(html, HasSubstr("<title>QVL report: &lt;img src=x onerror=alert(1)&gt;&#34;evil</title>"));
  EXPECT_THAT(html, Not(HasSubstr("<img")));
  EXPECT_THAT(html, Not(HasSubstr("<script")));
  EXPECT_THAT(html, HasSubstr("id=\"r-20260316-140509-ab_c\""));
  EXPECT_THAT(html, HasSubstr("Mon Mar 16 2026, 14:05:09 · alert 20260316-140509-ab/c"));
  EXPECT_THAT(html, HasSubstr("Shown Tue Mar 17 2026, 09:30"));
  EXPECT_THAT(html, HasSubstr("<section class=\"card answer bad\"><p class=\"headline\">It read your &lt;real&gt; "
                              "passwords</p>"));
  EXPECT_THAT(html, HasSubstr("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src &#39;none&#39;; "
                              "style-src &#39;unsafe-inline&#39;; img-src data:; base-uri &#39;none&#39;; "
                              "form-action &#39;none&#39;\">"));
  EXPECT_THAT(html, HasSubstr("<link rel=\"icon\" href=\"data:,\">"));
  EXPECT_THAT(html, HasSubstr("in Terminal, run sudo qvl reports"));
  EXPECT_THAT(html, Not(HasSubstr("← All reports")));
  // Summary cells: a time, a store, a path.
  EXPECT_THAT(html, HasSubstr("<span class=\"time\">14:03:22</span><span>Chrome logins</span><span "
                              "class=\"path\">/Users/al/Library/x</span>"));
  EXPECT_THAT(html, HasSubstr("<span class=\"cmd\">qvl kill 1a2b</span>"));
  // "left" comes before "program", which comes before "notes".
  const size_t left = html.find("data-key=\"left\""), program = html.find("data-key=\"program\""),
               notes = html.find("data-key=\"notes\"");
  // A missing section would give npos, the largest size_t, and the comparison with "left" would
  // then hold by itself.
  ASSERT_NE(program, std::string::npos);
  EXPECT_LT(left, program);
  EXPECT_LT(program, notes);
}

TEST_F(PageTest, IndexListsOnlyReports) {
  alerts::Alert noted = caught("20260316-140509-0001", "/tmp/a");
  noted.Autopsy.reset();
  EXPECT_THAT(Index({}), HasSubstr("No reports yet. QVL writes one each time it catches a program and looks into "
                                   "what it did."));
  // The list isn't empty, but its one alert has no autopsy, so the page has to read as if it were.
  const std::string html = Index({noted});
  EXPECT_THAT(html, HasSubstr("No reports yet."));
  EXPECT_THAT(html, HasSubstr("<title>QVL reports</title>"));

  const std::string two = Index({caught("20260316-140509-0002", "/tmp/b"), noted});
  EXPECT_THAT(two, Not(HasSubstr("No reports yet.")));
  EXPECT_THAT(two, HasSubstr("<a href=\"#r-20260316-140509-0002\"><span class=\"dot bad\"></span><span "
                             "class=\"prog\">b</span>"));
  EXPECT_THAT(two, HasSubstr("<a class=\"back\" href=\"#list\">← All reports</a>"));
  EXPECT_THAT(two, Not(HasSubstr("0001")));
}

TEST(Lines, CellsAndLabels) {
  using detail::lines;
  // The second text's would-be label has 38 characters, over the limit of 31, so the whole text
  // stays in the cell. The third has two spaces after its colon, and the extra one must not reach
  // the cell.
  auto l = lines("program", {"Ran as: alice", "A label that is far too long to be one: x", "Path:  /tmp/x"});
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].Label, "Ran as");
  ASSERT_EQ(l[0].Cells.size(), 1u);
  EXPECT_EQ(l[0].Cells[0].Text, "alice");
  EXPECT_EQ(l[1].Label, "");
  EXPECT_EQ(l[1].Cells[0].Text, "A label that is far too long to be one: x");
  EXPECT_EQ(l[2].Label, "Path");
  EXPECT_EQ(l[2].Cells[0].Class, "path");
  EXPECT_EQ(lines("sent", {"Ran as: alice"})[0].Label, "");

  const std::string hex64(64, 'a');
  // pos is the cell's place in its line; several rows repeat a text with another place or key to
  // show that the class depends on them.
  struct Case {
    const char* key;
    size_t pos;
    const char* text;
    const char* cls;
  } cases[] = {
      {"reads", 0, "9:05", "time"},      {"reads", 0, "14:03:22", "time"},  {"reads", 1, "14:03:22", ""},
      {"x", 2, "qvl kill ab12", "cmd"},  {"x", 0, "qvl", ""},              {"watched", 0, "NOT SEEN", "tag"},
      {"watched", 0, "a b c", ""},       {"addresses", 0, "Discord webhook", "tag"},
      {"addresses", 0, "a much longer kind", ""},
      {"x", 1, "/Users/al", "path"},     {"x", 1, "~/Library", "path"},     {"x", 1, "\"C:\\Users", "path"},
      {"x", 1, "\\\\share\\x", "path"},  {"x", 1, "https://x.example", "path"}, {"x", 1, "/a. b", ""},
      {"x", 1, "/a: b", ""},             {"x", 1, hex64.c_str(), "path"},
      {"x", 1, "Chrome logins", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::classOf(c.key, c.pos, c.text), c.cls) << c.key << " " << c.text;
  // The dot and the space each become an underscore, while the hyphen is kept.
  EXPECT_EQ(detail::anchor("a.b c-9"), "r-a_b_c-9");
}

}  // namespace
}  // namespace qvl::report
