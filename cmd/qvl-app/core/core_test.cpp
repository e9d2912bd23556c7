/*
 * Tests the app's core in three groups: display preferences, the navigation guard, and the app
 * channel with the action runner on top. The first two work on values, temporary files and a fake
 * clock. The channel tests go over real Unix sockets: Service runs an apphelp server whose actions
 * are shell scripts, and OddService sends one fixed answer for the cases a proper server wouldn't
 * produce. Where threads or processes must meet, the tests use marker files, joins and bounded
 * polling, and the order of closing and joining matters.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "apphelp/apphelp.h"
#include "base/hooks.h"
#include "base/task.h"
#include "base/testutil.h"
#include "core/actor.h"
#include "core/client.h"
#include "core/guard.h"
#include "core/json.h"
#include "core/prefs.h"

namespace qvl::app {

// gtest finds this through the namespace of Prefs, so it must stay outside the unnamed namespace
// below; a failed comparison then prints as dark/fr/125.
void PrintTo(const Prefs& p, std::ostream* os) { *os << p.Theme << "/" << p.Lang << "/" << p.Zoom; }

namespace {

using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;

// ---- Display preferences ------------------------------------------------------

TEST(Prefs, ReadingKeepsWhatIsAllowedAndDropsWhatIsNot) {
  TempDir tmp;
  const std::string file = prefsFile(tmp.Path());
  EXPECT_EQ(file, tmp.Path() + "/Library/Application Support/QVL/app-prefs.json");
  // No home, or the root as home, gives an empty path, which loadPrefs further down reads as no
  // file.
  EXPECT_EQ(prefsFile(""), "");
  EXPECT_EQ(prefsFile("/"), "");

  const Prefs def;
  struct Case {
    const char* name;
    std::string text;  // empty: no file
    Prefs want;
  };
  // A value of the right type that isn't allowed costs only its own field: zoom 130 falls back to
  // 100 while "dark" stays. A value of the wrong type costs the whole file, so "zoom":"125" loses
  // the theme too. The size rows sit on both sides of the limit: the text before the spaces is 15
  // bytes and the closing brace 1, hence 4096 - 16 spaces for a file of 4096 bytes.
  const std::vector<Case> cases = {
      {"missing", "", def},
      {"all three", R"({"theme":"dark","lang":"fr","zoom":125})", {"dark", "fr", 125}},
      {"each bad field alone", R"({"theme":"dark","lang":"xx","zoom":130})", {"dark", "system", 100}},
      {"keys in any case, unknown keys ignored", R"({"THEME":"light","Lang":"pt-BR","zoom":200,"x":1})",
       {"light", "pt-BR", 200}},
      {"a language in the wrong case is not one", R"({"lang":"PT-br"})", def},
      {"wrong type", R"({"theme":"dark","zoom":"125"})", def},
      {"fraction", R"({"zoom":125.5})", def},
      {"not JSON", "theme=dark", def},
      {"not an object", R"(["dark"])", def},
      {"null leaves the default", R"({"theme":null,"lang":"de"})", {"system", "de", 100}},
      {"4096 bytes", R"({"theme":"dark")" + std::string(4096 - 16, ' ') + "}", {"dark", "system", 100}},
      {"4097 bytes", R"({"theme":"dark")" + std::string(4097 - 16, ' ') + "}", def},
  };
  for (const auto& c : cases) {
    // Removed before each row, so that "missing" really has no file and no row reads the one
    // before it.
    std::filesystem::remove(file);
    if (!c.text.empty()) WriteText(file, c.text);
    EXPECT_EQ(loadPrefs(file), c.want) << c.name;
  }
  EXPECT_EQ(loadPrefs(""), def);

  // Only a regular file counts: not a link to one, a folder or a pipe.
  WriteText(tmp / "real.json", R"({"theme":"dark"})");
  // Shows first that the target is readable by itself; the default read through the link then
  // comes from the link, not from bad content.
  ASSERT_EQ(loadPrefs(tmp / "real.json").Theme, "dark");
  std::filesystem::remove(file);
  std::filesystem::create_symlink(tmp / "real.json", file);
  EXPECT_EQ(loadPrefs(file), def);
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_EQ(loadPrefs(file), def);
  std::filesystem::remove(file);
  // Nobody holds the writing end, so a plain blocking open of this pipe would wait for good.
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(loadPrefs(file), def);  // and does not hang
}

TEST(Prefs, SettingAppliesAtOnceAndSavesWhenItCan) {
  TempDir tmp;
  const std::string file = prefsFile(tmp.Path());
  // The arguments are the file, the system's languages, the system's theme and the stored choice.
  // Italian isn't offered, so the language falls back to English.
  Looks looks(file, {"it-IT"}, "light", Prefs{});
  EXPECT_EQ(looks.lang(), "en");

  auto r = looks.set("light", "es", 150, true);
  EXPECT_TRUE(r.Saved);
  EXPECT_EQ(r.Lang, "es");
  // The exact bytes count here: two spaces of indent and a line feed at the end.
  EXPECT_EQ(ReadText(file), "{\n  \"theme\": \"light\",\n  \"lang\": \"es\",\n  \"zoom\": 150\n}\n");
  struct stat st{};
  // The temporary folder started without this path, so the save made the folder, and made it for
  // its owner alone.
  ASSERT_EQ(stat(std::string(DirName(file)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(loadPrefs(file), (Prefs{"light", "es", 150}));

  // Any value not allowed changes nothing.
  for (auto [theme, lang, zoom] : std::vector<std::tuple<std::string, std::string, int>>{
           {"blue", "es", 100}, {"dark", "it", 100}, {"dark", "es", 110}, {"", "", 0}}) {
    // The first three rows break one value each (theme, language, zoom) and the last breaks all
    // three. A refused call still reports the language in use, "es".
    r = looks.set(theme, lang, zoom, true);
    EXPECT_FALSE(r.Saved) << theme << lang << zoom;
    EXPECT_EQ(r.Lang, "es");
  }
  EXPECT_EQ(looks.prefs(), (Prefs{"light", "es", 150}));
  EXPECT_EQ(loadPrefs(file), (Prefs{"light", "es", 150}));

  // "system" everywhere is a choice like any other; the language then comes
  // from the system (it-IT has none of ours).
  r = looks.set("system", "system", 100, true);
  EXPECT_TRUE(r.Saved);
  EXPECT_EQ(r.Lang, "en");
  EXPECT_EQ(loadPrefs(file), Prefs{});

  // Not saved when not asked, or when there is no file or it can't be written:
  // the choice still applies, and no temporary file is left behind.
  r = looks.set("dark", "de", 200, false);
  // Memory and file part ways here: the window turns German while the file keeps the defaults
  // saved just before.
  EXPECT_FALSE(r.Saved);
  EXPECT_EQ(r.Lang, "de");
  EXPECT_EQ(loadPrefs(file), Prefs{});
  Looks nofile("", {}, "light", Prefs{});
  EXPECT_FALSE(nofile.set("dark", "fr", 100, true).Saved);
  EXPECT_EQ(nofile.lang(), "fr");
  // No folder can be made below a plain file, so this save fails whatever rights the test runs
  // with.
  WriteText(tmp / "plain", "");  // a file where the folder should be
  Looks blocked(tmp / "plain/QVL/app-prefs.json", {}, "light", Prefs{});
  EXPECT_FALSE(blocked.set("light", "fr", 125, true).Saved);
  EXPECT_EQ(blocked.lang(), "fr");
  // The folder takes the name app-prefs.json.new, so a save that insisted on that one name for its
  // temporary file would fail from then on.
  std::filesystem::create_directory(file + ".new");  // a leftover of an old crash
  EXPECT_TRUE(looks.set("dark", "pt-BR", 175, true).Saved);
  EXPECT_EQ(loadPrefs(file), (Prefs{"dark", "pt-BR", 175}));
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(DirName(file))) ++entries;
  EXPECT_EQ(entries, 2u);  // the file and the leftover, nothing of ours

  // The check sits in savePrefs as well, so a bad value can't reach the file by going round Looks.
  EXPECT_FALSE(savePrefs(file, Prefs{"dark", "xx", 100}));
}

TEST(Prefs, LanguageAndDarkness) {
  struct Lang {
    Prefs p;
    std::vector<std::string> system;
    std::string want;
  };
  // The system's languages are tried in order and matched by their base: it-IT finds nothing, then
  // pt-PT gives pt-BR before en-US gets its turn. Underscores, encodings, modifiers, blanks and
  // letter case don't matter. In the last row the user's own choice wins over the whole list.
  const std::vector<Lang> langs = {
      {{}, {"it-IT", "pt-PT", "en-US"}, "pt-BR"},
      {{}, {"it-IT"}, "en"},
      {{}, {"de_CH.UTF-8"}, "de"},
      {{}, {" fr_CA@euro "}, "fr"},
      {{}, {"ES"}, "es"},
      {{}, {}, "en"},
      {{"system", "fr", 100}, {"de-DE", "es"}, "fr"},
  };
  for (const auto& c : langs) EXPECT_EQ(resolveLang(c.p, c.system), c.want) << c.system.size();
  EXPECT_EQ(match("pt"), "pt-BR");
  // A word that merely begins with a known code is no match.
  EXPECT_EQ(match("english"), "");
  EXPECT_EQ(match(""), "");

  // The system's wishes: LANGUAGE first, then the locale; C names none.
  EXPECT_EQ(languagesFrom("fr:de_DE", "", "", "en_US.UTF-8"), (std::vector<std::string>{"fr", "de_DE", "en_US.UTF-8"}));
  // Of the three locale values the first that isn't empty counts and the later ones aren't added:
  // pt_BR hides de_DE and en_US.
  EXPECT_EQ(languagesFrom("", "pt_BR.UTF-8", "de_DE", "en_US"), (std::vector<std::string>{"pt_BR.UTF-8"}));
  EXPECT_EQ(languagesFrom("", "", "es_ES", "en_US"), (std::vector<std::string>{"es_ES"}));
  // A C locale switches translation off, so even LANGUAGE=fr counts for nothing.
  EXPECT_TRUE(languagesFrom("fr", "C", "", "").empty());
  EXPECT_TRUE(languagesFrom("", "", "", "C.UTF-8").empty());

  // The desktop's appearance.
  EXPECT_EQ(themeFrom("Adwaita:dark", ""), "dark");
  // A theme named in the first argument decides alone, so the settings text asking for dark is not
  // consulted.
  EXPECT_EQ(themeFrom("Adwaita", "[Settings]\ngtk-application-prefer-dark-theme=1\n"), "light");
  EXPECT_EQ(themeFrom("", "[Settings]\ngtk-application-prefer-dark-theme = true\n"), "dark");
  // The name's dark ending counts in either case; the next check shows that the key must stand
  // under [Settings].
  EXPECT_EQ(themeFrom("", "[Settings]\ngtk-theme-name=Yaru-Dark\n"), "dark");
  EXPECT_EQ(themeFrom("", "[Other]\ngtk-theme-name=Yaru-dark\n"), "light");
  EXPECT_EQ(themeFrom("", "[Settings]\ngtk-application-prefer-dark-theme=0\n"), "light");
  EXPECT_EQ(themeFrom("", ""), "light");

  // The window's first background.
  EXPECT_TRUE(Looks("", {}, "dark", Prefs{}).dark());
  EXPECT_FALSE(Looks("", {}, "light", Prefs{}).dark());
  // A stored "light" or "dark" overrules the system's theme; the two checks above follow it
  // because the default choice is "system".
  EXPECT_FALSE(Looks("", {}, "dark", Prefs{"light", "system", 100}).dark());
  EXPECT_TRUE(Looks("", {}, "light", Prefs{"dark", "system", 100}).dark());
}

// ---- Navigation guard ----------------------------------------------------------

TEST(Guard, OnlyThePagesOwnAddresses) {
  struct Case {
    std::string address;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"qvl://qvl/index.html", true},
      {"qvl://qvl/", true},
      {"qvl://qvl", true},
      {"QVL://qvl/js/app.js?x=1#top", true},
      {"qvl://qvl/a b/../%41?%zz", true},  // path and query are free
      {"qvl://qvl/%zz", false},           // but a broken escape is no address
      {"qvl://qvl/%4", false},
      {"qvl://qvl/x#%", false},
      {"qvl://qvl#frag", true},
      {"qvl://QVL/index.html", false},
      {"qvl://qvl:80/index.html", false},
      {"qvl://qvl:/index.html", false},
      {"qvl://user@qvl/index.html", false},
      {"qvl://@qvl/", false},
      {"qvl:qvl/index.html", false},  // opaque
      {"qvl:/index.html", false},
      {"qvl:///index.html", false},
      {"qvl://qvl.evil.example/", false},
      {"qvl://evil/", false},
      {"https://qvl/", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"javascript:alert(1)", false},
      {"data:text/html,hi", false},
      {"/index.html", false},
      {"", false},
      {"qvl://qvl/%0A?q=a%20b", true},
      {"qvl://qvl/\nx", false},
      {"qvl://qv\tl/", false},
      {"q v l://qvl/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowedNavigation(c.address), c.allowed) << c.address;
}

TEST(Guard, DecisionsCountWhatTheyStop) {
  NativeGuard g;
  EXPECT_EQ(g.Last(), "");
  const std::string page = "qvl://qvl/index.html";
  const std::string away = "https://example.com/x";
  struct Case {
    const char* name;
    // Calls that only record, such as NewWindow or Download, are written as (call, false). Their
    // result is fixed, so those rows test the counter and the text of Last.
    std::function<bool()> decide;  // true: allowed
    bool allowed;
    unsigned counter;  // 9: none
    std::string last;
  };
  // 20 characters of address plus 480 make 500; Last must keep the first 200 of them.
  const std::string longer = "https://example.com/" + std::string(480, 'a');
  // The row pairs fix the order of the checks. An address elsewhere asked for as a download counts
  // as a navigation (0), not as a download (3), so the address is judged first. A new window is
  // stopped even for the app's own page, and counted under 2.
  const std::vector<Case> cases = {
      {"own page", [&] { return g.Navigation(page, true, true, false); }, true, 9, ""},
      {"own page in a frame", [&] { return g.Navigation(page, true, false, false); }, true, 9, ""},
      {"away", [&] { return g.Navigation(away, true, true, false); }, false, 0, "navigation " + away},
      {"file", [&] { return g.Navigation("file:///etc/passwd", true, true, false); }, false, 0,
       "navigation file:///etc/passwd"},
      {"no address", [&] { return g.Navigation("", true, true, false); }, false, 0, "navigation "},
      {"frame away", [&] { return g.Navigation(away, true, false, false); }, false, 1, "navigation " + away},
      {"new window", [&] { return g.Navigation(page, false, true, false); }, false, 2, "new window " + page},
      {"own file as a download", [&] { return g.Navigation(page, true, true, true); }, false, 3, "download " + page},
      {"away as a download", [&] { return g.Navigation(away, true, true, true); }, false, 0, "navigation " + away},
      {"a response it can show", [&] { return g.Response(page, true); }, true, 9, ""},
      {"one it can't", [&] { return g.Response(page, false); }, false, 3, "download " + page},
      {"new web view", [&] { return g.NewWindow(away), false; }, false, 2, "new window " + away},
      {"download", [&] { return g.Download(away), false; }, false, 3, "download " + away},
      {"camera", [&] { return g.Permission(), false; }, false, 4, "permission "},
      {"file input", [&] { return g.FileDialog(), false; }, false, 4, "file dialog "},
      {"long address", [&] { return g.Navigation(longer, true, true, false); }, false, 0,
       "navigation " + longer.substr(0, 200)},
  };
  // The guard's counters run on from row to row, so the expected totals do too.
  std::array<int64_t, 5> want{};
  std::string last;
  for (const auto& c : cases) {
    EXPECT_EQ(c.decide(), c.allowed) << c.name;
    if (c.counter < 5) {
      ++want[c.counter];
      last = c.last;
    }
    // Looks at all five each time, so a decision that also raised a wrong counter shows up at its
    // own row.
    for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(g.Count(i), want[i]) << c.name << " counter " << i;
    EXPECT_EQ(g.Last(), last) << c.name;
  }
  // An index past the last counter gives 0 instead of reading beyond the array, even for the
  // largest unsigned value.
  EXPECT_EQ(g.Count(5), 0);
  EXPECT_EQ(g.Count(~0u), 0);
}

TEST(Guard, AttachRecordsOneOutcome) {
  // With this clock in place the 15 s wait below passes without really waiting.
  testutil::FakeClock clock(RealNow());

  // Not in place yet: the status says so and a short wait gives up.
  NativeGuard n;
  Guard g(n);
  // "lastBlocked" is left out while nothing has been stopped, and "error" once the guard is in
  // place, as the second dump shows.
  EXPECT_EQ(jsonf::Dump(jsonf::Encode(g.status()), -1),
            R"({"ok":false,"error":"not in place yet","navigationsBlocked":0,"frameNavigationsBlocked":0,)"
            R"("newWindowsBlocked":0,"downloadsBlocked":0,"ipcBlocked":0})");
  EXPECT_EQ(g.wait(std::chrono::milliseconds(1)).error().Text(), "guard: not in place yet");

  // The web view appears on the third look.
  int tries = 0;
  // attach calls the function again and again until the native side has an outcome; the third call
  // gives one here, and no fourth follows.
  g.attach([&] {
    if (++tries == 3) n.Installed();
  });
  EXPECT_EQ(tries, 3);
  EXPECT_TRUE(g.wait());
  // The outcome stays: a second wait gets it again, however short its limit.
  EXPECT_TRUE(g.wait(std::chrono::milliseconds(1)));
  (void)n.Navigation("https://x/", true, false, false);
  EXPECT_EQ(jsonf::Dump(jsonf::Encode(g.status()), -1),
            R"({"ok":true,"navigationsBlocked":0,"frameNavigationsBlocked":1,"newWindowsBlocked":0,)"
            R"("downloadsBlocked":0,"ipcBlocked":0,"lastBlocked":"navigation https://x/"})");
  n.InstallFailed();  // too late: the state is set once
  EXPECT_EQ(n.State(), 1);

  // The wrong delegates.
  NativeGuard bad;
  // A failed install is an outcome too, so attach ends on it and wait passes the reason on instead
  // of running out of time.
  Guard gb(bad);
  gb.attach([&] { bad.InstallFailed(); });
  EXPECT_EQ(gb.wait().error().Text(), "guard: unexpected delegates");
  EXPECT_FALSE(gb.status().OK);
  EXPECT_EQ(gb.status().Error, "guard: unexpected delegates");

  // No web view within 15 s: about 150 looks, then the outcome.
  NativeGuard none;
  Guard gn(none);
  tries = 0;
  const Time start = clock.now;
  gn.attach([&] { ++tries; });
  EXPECT_EQ(gn.wait().error().Text(), "guard: the WebView never appeared");
  // 15 s with a look about every 100 ms makes 150; one more or less is allowed for the looks at
  // the two ends.
  EXPECT_GE(tries, 149);
  EXPECT_LE(tries, 151);
  EXPECT_FALSE(clock.now.Before(start.Add(std::chrono::seconds(15))));

  // A waiter on another thread is woken by the outcome.
  NativeGuard later;
  Guard gl(later);
  // Whether the waiter starts before or after attach, wait has to return. Installed() has already
  // set the state, so attach needs no function that looks for a web view.
  Task waiter("wait", [&](std::stop_token) { EXPECT_TRUE(gl.wait()); });
  later.Installed();
  gl.attach({});
  // Joined here because the thread uses `gl`, which goes when the test ends.
  waiter.Join();
}

// ---- App channel client and action runner ----------------------------------------

// A real app channel server on a socket in a temporary folder. Its actions
// run `sh -c <arg>`; kind "bad" is refused as the service refuses bad input.
struct Service {
  // The folder is declared first so that it is removed last, after the listener and the server
  // that use the socket in it.
  TempDir tmp;
  apphelp::Server srv;
  apphelp::Listener ln;
  Task serving;

  Service() {
    srv.Socket = tmp / "run/helper.sock";
    srv.Version = "v1.2.3";
    srv.CLI = "/bin/sh";
    srv.AppExe = [] { return std::string("/x"); };
    // The peer is this test program: count it as the installed app.
    srv.SameProgramHook = [](const std::string&, const std::string&) { return true; };
    // A Refusal reaches the user as its own sentence, whereas other failures get wrapped by the
    // runner. Any other kind becomes `/bin/sh -c <arg>`, which lets each test pass its script as
    // the argument.
    srv.Prepare = [](const std::string& kind, const std::string&, const std::string& arg) -> Result<apphelp::Invocation> {
      if (kind == "bad") return Fail(Error::Refusal("bad: no such action"));
      return apphelp::Invocation{.Args = {"-c", arg}};
    };
    // The answer names the op, so a test can tell that its own request was the one answered.
    srv.Data = [](const std::string& op, const apphelp::Request& r) -> Result<std::string> {
      if (op == "alert") return Fail("no alert " + Quote(r.id));
      return std::string(R"({"view":")" + op + R"(","n":[1,2]})");
    };
    srv.Reveal = [](const apphelp::Request&) {
      return std::string(R"({"ok":true,"message":"Your ntfy topic is shown in a window of its own.",)"
                         R"("title":"Your ntfy topic","text":"Topic: abc"})");
    };
    srv.WhatsNew = [](const std::string&, bool) { return std::string(R"([{"id":"v1.2-undo"}])"); };
    // Listening comes before the task starts, so a client can connect as soon as the constructor
    // is done.
    auto l = srv.Listen();
    EXPECT_TRUE(l) << l.error().Text();
    ln = std::move(*l);
    // The task holds `this`, so a Service must stay where it was built.
    serving = Task("serve", [this](std::stop_token st) { (void)srv.Serve(st, ln); });
  }
  // Stops the serving thread while the server and the listener it uses still exist.
  ~Service() { serving.Stop(); }

  // A client holding a fresh ticket of this user's.
  std::unique_ptr<AppClient> client() {
    // On the heap because AppClient holds a mutex and so can't be moved.
    auto c = std::make_unique<AppClient>(srv.Socket);
    c->SetTicket(srv.Mint(geteuid()));
    return c;
  }
};

// Goes from no service, to a service without a ticket, to one with a ticket, and then sends the
// phone topic through the runner.
TEST(Channel, ViewsInfoAndReveal) {
  Service svc;
  // Nobody there.
  AppClient none(svc.tmp / "run/nothing.sock");
  auto down = none.Info();
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Text().starts_with("QVL's service isn't answering\n")) << down.error().Text();

  // Without a ticket: the version only, and every view refused.
  AppClient locked(svc.srv.Socket);
  auto info = locked.Info();
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_FALSE(info->Full);
  EXPECT_EQ(info->Version, "v1.2.3");
  EXPECT_TRUE(info->Tour.empty());
  // Without a ticket the cards aren't given, and ServiceInfo's own "[]" remains.
  EXPECT_EQ(info->WhatsNew, "[]");
  EXPECT_EQ(locked.Raw({.op = "snapshot"}).error().Text(), "this needs administrator rights: use Open QVL");

  auto c = svc.client();
  info = c->Info();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->Full);
  EXPECT_EQ(info->WhatsNew, R"([{"id":"v1.2-undo"}])");
  // Compared as text, not as parsed JSON, because Raw promises the service's bytes unchanged.
  EXPECT_EQ(*c->Raw({.op = "snapshot"}), R"({"view":"snapshot","n":[1,2]})");
  EXPECT_EQ(c->Raw({.op = "alert", .id = "20260101-120000-abcd"}).error().Text(),
            "no alert \"20260101-120000-abcd\"");
  // This op isn't answered by Data above, which would have named it. The result is an empty JSON
  // string, two quote characters, so Raw doesn't take it for a missing one.
  EXPECT_EQ(*c->Raw({.op = "pending"}), R"("")");

  // The phone topic goes to the private part, never to the message.
  auto act = NewAppActor(*c);
  auto r = act->Act("phone-reveal", "", "");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "Your ntfy topic is shown in a window of its own.");
  ASSERT_TRUE(r.Private);
  EXPECT_EQ(r.Private->Title, "Your ntfy topic");
  EXPECT_EQ(r.Private->Text, "Topic: abc");
  // The title and the text are absent from what the page gets; they exist only in Private.
  EXPECT_EQ(r.JSON(),
            R"({"ok":true,"message":"Your ntfy topic is shown in a window of its own."})");
  // The next request meets this answer. It has no title and no text, so there must be no private
  // part either.
  svc.srv.Reveal = [](const apphelp::Request&) { return std::string(R"({"ok":false,"message":"nothing set"})"); };
  r = act->Act("phone-reveal", "", "");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "nothing set");
  EXPECT_FALSE(r.Private);
  r = NewAppActor(none)->Act("phone-reveal", "", "");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.message.starts_with("QVL's service isn't answering")) << r.message;
}

// Runs real shell commands through the service and follows them from this thread. Files named `go`
// and `go2` hold a command open until the test has looked at it.
TEST(Channel, ActionsRunThroughTheServiceLive) {
  Service svc;
  auto c = svc.client();
  auto act = NewAppActor(*c);
  EXPECT_EQ(act->Progress().JSON(), R"({"running":false,"events":[]})");

  // Steps arrive while the command still runs; the result line ends it.
  const std::string go = svc.tmp / "go";
  // The shell prints one step, then waits for the `go` file, so the test can catch it halfway. The
  // second step ends in "\r\n" and the result has no line feed at all, which tries both line
  // endings ReadLines must handle. printf turns "\\n" into "\n", which the JSON reader then takes
  // as a line break in the message.
  const std::string script =
      R"(echo '{"event":"step","text":"Freezing it","time":"2026-01-01T10:00:00+01:00"}'; )"
      "while [ ! -e " + go + " ]; do sleep 0.02; done; "
      R"(printf '{"event":"step","text":"Frozen","time":"2026-01-01T10:00:01Z"}\r\n'; )"
      R"(printf '{"ok":true,"message":"Stopped it.\\nMore below.","details":{"pid":7}}')";
  ActionResult result;
  // The task writes `result`, so it may be read only after the Join below.
  Task running("act", [&](std::stop_token) { result = act->Act("kill", "", script); });
  Progress p;
  // Looks for up to 5 s (500 times 10 ms) and leaves as soon as the first step is there.
  for (int i = 0; i < 500; ++i) {
    p = act->Progress();
    if (!p.events.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(p.running);
  EXPECT_EQ(p.kind, "kill");
  ASSERT_EQ(p.events.size(), 1u);
  EXPECT_EQ(p.events[0].text, "Freezing it");
  // One at a time: a second action is turned away at once, the first untouched.
  auto busy = act->Act("test", "", "true");
  // The first command is still waiting for its file, so this call surely meets a busy runner.
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy.message, "QVL is still busy with the last thing you asked. Try again in a moment.");
  EXPECT_EQ(act->Progress().events.size(), 1u);
  WriteText(go, "");
  running.Join();
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.message, "Stopped it.\nMore below.");
  EXPECT_EQ(result.details, R"({"pid":7})");
  p = act->Progress();
  EXPECT_FALSE(p.running);
  EXPECT_EQ(p.kind, "kill");
  // Two steps from the command and a "done" from the runner, whose text is only the first line of
  // the message.
  ASSERT_EQ(p.events.size(), 3u);
  EXPECT_EQ(p.events[1].text, "Frozen");
  EXPECT_EQ(p.events[2].event, "done");
  EXPECT_EQ(p.events[2].text, "Stopped it.");
  EXPECT_TRUE(p.JSON()
                  .starts_with(R"({"running":false,"kind":"kill","events":[{"event":"step","text":"Freezing it",)"
                               R"("time":"2026-01-01T10:00:00+01:00"},)"));

  // The service's own refusal and busy sentences come through unchanged.
  for (int i = 0; i < 200 && act->Progress().running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto bad = act->Act("bad", "", "");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.message, "bad: no such action");
  // A new action clears the list, so the three events of the one before are gone although this one
  // never ran.
  EXPECT_TRUE(act->Progress().events.empty());

  // The command ends without a result line: what it printed says why.
  auto broke = act->Act("test", "", R"(echo '{"event":"step","text":"a","time":"2026-01-01T00:00:00Z"}'; echo oops; exit 3)");
  EXPECT_FALSE(broke.ok);
  // The step line is progress; "oops" is the output that is neither a step nor a result, so it
  // serves as the reason.
  EXPECT_EQ(broke.message, "QVL didn't answer as expected: oops");
  EXPECT_EQ(act->Progress().events.size(), 1u);  // no "done"

  // An action's answer reaches the page without its private part.
  auto key = act->Act("clipboard-key", "",
                      R"(echo '{"ok":true,"message":"here","details":{"address":"bc1q","coin":"BTC","key":"K1","how":"Import it."}}')");
  // The key and the hint on importing it are taken out of the details, and "shown":true stands in
  // their place.
  EXPECT_EQ(key.JSON(),
            R"({"ok":true,"message":"The key is shown in a window of its own. Anyone with it can take what's sent to )"
            R"(that address: don't share it.","details":{"address":"bc1q","coin":"BTC","shown":true}})");
  ASSERT_TRUE(key.Private);
  EXPECT_EQ(key.Private->Text,
            "Bait address bc1q (BTC)\n\nPrivate key:\nK1\n\nImport it.\nAnyone with this key can take what's there: "
            "don't share it.");

  // A quiet command past its time limit: the waiting ends then (with what
  // it printed by then, if anything); the command is the service's to end.
  const std::string go2 = svc.tmp / "go2", pid = svc.tmp / "pid";
  // Every kind gets 100 ms from here on, far less than the command below needs, since it waits for
  // a file.
  act->LimitFor = [](std::string_view) { return std::chrono::milliseconds(100); };
  auto slow = act->Act("test", "", "echo $$ > " + pid + "; echo started; while [ ! -e " + go2 +
                                       " ]; do sleep 0.02; done");
  EXPECT_FALSE(slow.ok);
  EXPECT_TRUE(slow.message.starts_with("QVL took too long to answer")) << slow.message;
  // Let it end, and see it gone before its folder is: a loop that never saw
  // the file would run on for good.
  WriteText(go2, "");
  // The limit may pass before the shell has written its number. The loop reads until there is a
  // positive one, as atoi gives 0 for empty text.
  int shell = 0;
  for (int i = 0; i < 500 && shell <= 0; ++i) {
    shell = std::atoi(ReadText(pid).c_str());
    if (shell <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Must hold before any kill: number 0 would mean this test's own process group.
  ASSERT_GT(shell, 0);
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    // Signal 0 delivers nothing and only asks whether the process exists; a failure means it is
    // gone.
    ended = kill(shell, 0) != 0;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended) << "the slow action still runs";
  // The negative number addresses a process group instead of one process, so a sleep started by
  // the loop would go as well.
  if (!ended) kill(-shell, SIGKILL);
}

// A one-connection stand-in for the service that answers with fixed bytes and
// passes `fd` along (when not -1).
struct OddService {
  // Declared before `path`, which is built from it.
  TempDir tmp;
  std::string path = tmp / "odd.sock";
  int ln = -1;
  Task serving;
  OddService(std::string answer, int fd) {
    ln = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The struct starts zeroed and the last byte is left alone, so the path stays terminated.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening already holds a caller in the queue, so it doesn't matter if the client connects
    // before the thread reaches accept.
    EXPECT_EQ(listen(ln, 1), 0);
    // `answer` and `fd` are copied in, because the constructor's parameters are gone while the
    // thread still runs.
    serving = Task("odd", [this, answer, fd](std::stop_token) {
      const int conn = accept(ln, nullptr, nullptr);
      if (conn < 0) return;
      char buf[4096];
      (void)!read(conn, buf, sizeof buf);
      if (fd >= 0) {
        (void)apphelp::WriteWithFile(conn, answer, fd);
        // The receiver got a descriptor of its own, so this copy must be closed, or the other end
        // would never look abandoned.
        close(fd);
      } else {
        (void)!send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      close(conn);
    });
  }
  ~OddService() {
    // Waits for the one connection to be served. A test that builds an OddService must therefore
    // connect to it, or this would wait in accept for good.
    serving.Join();
    close(ln);
  }
};

TEST(Channel, AnswersWithoutOutput) {
  // Ok without a stream: no output, and the descriptor that came is closed.
  int sp[2];
  // One end is sent through the service and the other stays here to show whether the sent one was
  // closed.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  {
    OddService odd(R"({"ok":true})", sp[1]);
    AppClient c(odd.path);
    auto st = c.Act({}, "test", "", "", [](std::string_view) {});
    EXPECT_EQ(st.error().Text(), "QVL's service sent no output");
  }
  char x = 'x';
  // By now OddService has closed its copy and Act the one it received, so sending fails.
  // MSG_NOSIGNAL turns that into a return value; a SIGPIPE would end the test program.
  EXPECT_EQ(send(sp[0], &x, 1, MSG_NOSIGNAL), -1);  // nobody holds the other end any more
  close(sp[0]);

  {
    OddService odd("not json", -1);
    AppClient c(odd.path);
    auto act = NewAppActor(c);
    auto r = act->Act("test", "", "");
    EXPECT_EQ(r.message, "QVL didn't answer as expected (QVL's service gave an odd answer)");
  }
  {
    OddService odd(R"({"ok":false,"error":"QVL couldn't start that: where the CLI is isn't known"})", -1);
    AppClient c(odd.path);
    auto r = NewAppActor(c)->Act("test", "", "");
    // The answer has no "refused", so the error is a plain one and the runner puts its own
    // sentence around it, unlike the refusal of "bad" above.
    EXPECT_EQ(r.message, "QVL didn't answer as expected (QVL couldn't start that: where the CLI is isn't known)");
  }
}

TEST(Channel, ReadingLinesStopsWhenTold) {
  // Lines of at most 1000 bytes here, to keep the test light.
  auto read = [](std::string bytes, Cancel cancel = {}) {
    int sp[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    // On a thread of its own, because 200000 bytes may not fit the socket's buffer and send would
    // then wait for a reader.
    Task writer("write", [&](std::stop_token) {
      for (std::string_view rest = bytes; !rest.empty();) {
        const ssize_t n = send(sp[1], rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      // Marks the end of the output without closing the descriptor, so ReadLines sees an ordinary
      // end.
      shutdown(sp[1], SHUT_WR);
    });
    std::vector<std::string> lines;
    Status st = ReadLines(sp[0], cancel, [&](std::string_view l) { lines.emplace_back(l); }, 1000);
    // Closed before the Join: after a line that is too long nobody reads on, and a writer stuck in
    // send gets out only when this end goes. The other order could hang.
    close(sp[0]);
    writer.Join();
    close(sp[1]);
    return std::pair{lines, st};
  };
  // The "\r" before a line feed is dropped, an empty line counts as a line, and the last one needs
  // no line feed.
  auto [lines, st] = read("one\r\ntwo\n\nthree");
  EXPECT_TRUE(st);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three"}));
  // The limit itself is allowed: 1000 bytes pass and 1001 fail below, with the line before the
  // long one still handed on.
  std::tie(lines, st) = read(std::string(1000, 'a') + "\nb\n");
  EXPECT_TRUE(st);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 1000u);
  std::tie(lines, st) = read("first\n" + std::string(1001, 'a') + "\n");
  EXPECT_EQ(st.error().Text(), "a line of QVL's output was too long");
  EXPECT_EQ(lines, std::vector<std::string>{"first"});
  std::tie(lines, st) = read("first\n" + std::string(200000, 'a'));  // no line end in sight
  EXPECT_EQ(st.error().Text(), "a line of QVL's output was too long");
  EXPECT_EQ(lines, std::vector<std::string>{"first"});

  // A quiet command: the read returns as soon as the limit passes or a stop
  // is asked, with whatever came before.
  int sp[2];
  // Neither end is closed until the last lines, so the input never ends by itself and only the
  // Cancel can finish the two reads.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  ASSERT_EQ(send(sp[1], "early\n", 6, MSG_NOSIGNAL), 6);
  lines.clear();
  st = ReadLines(sp[0], Cancel{.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200)},
                 [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_TRUE(Is(st.error(), ErrTimeLimit));
  EXPECT_EQ(lines, std::vector<std::string>{"early"});
  std::stop_source stop;
  // The second read has no deadline and waits without a limit. It returns only because a request
  // from this other thread wakes it.
  Task stopper("stop", [&](std::stop_token) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  st = ReadLines(sp[0], Cancel{.stop = stop.get_token()}, [](std::string_view) {});
  EXPECT_TRUE(Is(st.error(), ErrCancelled));
  close(sp[0]);
  close(sp[1]);
}

}  // namespace
}  // namespace qvl::app
