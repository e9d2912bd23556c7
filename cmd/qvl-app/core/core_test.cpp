#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/hooks.h"
#include "base/task.h"
#include "base/testutil.h"
#include "core/guard.h"
#include "core/json.h"
#include "core/prefs.h"

namespace qvl::app {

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
  EXPECT_EQ(prefsFile(""), "");
  EXPECT_EQ(prefsFile("/"), "");

  const Prefs def;
  struct Case {
    const char* name;
    std::string text;  // empty: no file
    Prefs want;
  };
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
    std::filesystem::remove(file);
    if (!c.text.empty()) WriteText(file, c.text);
    EXPECT_EQ(loadPrefs(file), c.want) << c.name;
  }
  EXPECT_EQ(loadPrefs(""), def);

  // Only a regular file counts: not a link to one, a folder or a pipe.
  WriteText(tmp / "real.json", R"({"theme":"dark"})");
  ASSERT_EQ(loadPrefs(tmp / "real.json").Theme, "dark");
  std::filesystem::remove(file);
  std::filesystem::create_symlink(tmp / "real.json", file);
  EXPECT_EQ(loadPrefs(file), def);
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_EQ(loadPrefs(file), def);
  std::filesystem::remove(file);
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(loadPrefs(file), def);  // and does not hang
}

TEST(Prefs, SettingAppliesAtOnceAndSavesWhenItCan) {
  TempDir tmp;
  const std::string file = prefsFile(tmp.Path());
  Looks looks(file, {"it-IT"}, "light", Prefs{});
  EXPECT_EQ(looks.Lang(), "en");

  auto r = looks.Set("light", "es", 150, true);
  EXPECT_TRUE(r.Saved);
  EXPECT_EQ(r.Lang, "es");
  EXPECT_EQ(ReadText(file), "{\n  \"theme\": \"light\",\n  \"lang\": \"es\",\n  \"zoom\": 150\n}\n");
  struct stat st{};
  ASSERT_EQ(stat(std::string(DirName(file)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(loadPrefs(file), (Prefs{"light", "es", 150}));

  // Any value not allowed changes nothing.
  for (auto [theme, lang, zoom] : std::vector<std::tuple<std::string, std::string, int>>{
           {"blue", "es", 100}, {"dark", "it", 100}, {"dark", "es", 110}, {"", "", 0}}) {
    r = looks.Set(theme, lang, zoom, true);
    EXPECT_FALSE(r.Saved) << theme << lang << zoom;
    EXPECT_EQ(r.Lang, "es");
  }
  EXPECT_EQ(looks.Current(), (Prefs{"light", "es", 150}));
  EXPECT_EQ(loadPrefs(file), (Prefs{"light", "es", 150}));

  // "system" everywhere is a choice like any other; the language then comes
  // from the system (it-IT has none of ours).
  r = looks.Set("system", "system", 100, true);
  EXPECT_TRUE(r.Saved);
  EXPECT_EQ(r.Lang, "en");
  EXPECT_EQ(loadPrefs(file), Prefs{});

  // Not saved when not asked, or when there is no file or it can't be written:
  // the choice still applies, and no temporary file is left behind.
  r = looks.Set("dark", "de", 200, false);
  EXPECT_FALSE(r.Saved);
  EXPECT_EQ(r.Lang, "de");
  EXPECT_EQ(loadPrefs(file), Prefs{});
  Looks nofile("", {}, "light", Prefs{});
  EXPECT_FALSE(nofile.Set("dark", "fr", 100, true).Saved);
  EXPECT_EQ(nofile.Lang(), "fr");
  WriteText(tmp / "plain", "");  // a file where the folder should be
  Looks blocked(tmp / "plain/QVL/app-prefs.json", {}, "light", Prefs{});
  EXPECT_FALSE(blocked.Set("light", "fr", 125, true).Saved);
  EXPECT_EQ(blocked.Lang(), "fr");
  std::filesystem::create_directory(file + ".new");  // a leftover of an old crash
  EXPECT_TRUE(looks.Set("dark", "pt-BR", 175, true).Saved);
  EXPECT_EQ(loadPrefs(file), (Prefs{"dark", "pt-BR", 175}));
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(DirName(file))) ++entries;
  EXPECT_EQ(entries, 2u);  // the file and the leftover, nothing of ours

  EXPECT_FALSE(savePrefs(file, Prefs{"dark", "xx", 100}));
}

TEST(Prefs, LanguageAndDarkness) {
  struct Lang {
    Prefs p;
    std::vector<std::string> system;
    std::string want;
  };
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
  EXPECT_EQ(match("english"), "");
  EXPECT_EQ(match(""), "");

  // The system's wishes: LANGUAGE first, then the locale; C names none.
  EXPECT_EQ(languagesFrom("fr:de_DE", "", "", "en_US.UTF-8"), (std::vector<std::string>{"fr", "de_DE", "en_US.UTF-8"}));
  EXPECT_EQ(languagesFrom("", "pt_BR.UTF-8", "de_DE", "en_US"), (std::vector<std::string>{"pt_BR.UTF-8"}));
  EXPECT_EQ(languagesFrom("", "", "es_ES", "en_US"), (std::vector<std::string>{"es_ES"}));
  EXPECT_TRUE(languagesFrom("fr", "C", "", "").empty());
  EXPECT_TRUE(languagesFrom("", "", "", "C.UTF-8").empty());

  // The desktop's appearance.
  EXPECT_EQ(themeFrom("Adwaita:dark", ""), "dark");
  EXPECT_EQ(themeFrom("Adwaita", "[Settings]\ngtk-application-prefer-dark-theme=1\n"), "light");
  EXPECT_EQ(themeFrom("", "[Settings]\ngtk-application-prefer-dark-theme = true\n"), "dark");
  EXPECT_EQ(themeFrom("", "[Settings]\ngtk-theme-name=Yaru-Dark\n"), "dark");
  EXPECT_EQ(themeFrom("", "[Other]\ngtk-theme-name=Yaru-dark\n"), "light");
  EXPECT_EQ(themeFrom("", "[Settings]\ngtk-application-prefer-dark-theme=0\n"), "light");
  EXPECT_EQ(themeFrom("", ""), "light");

  // The window's first background.
  EXPECT_TRUE(Looks("", {}, "dark", Prefs{}).Dark());
  EXPECT_FALSE(Looks("", {}, "light", Prefs{}).Dark());
  EXPECT_FALSE(Looks("", {}, "dark", Prefs{"light", "system", 100}).Dark());
  EXPECT_TRUE(Looks("", {}, "light", Prefs{"dark", "system", 100}).Dark());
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
      {"qvl://qvl/a b/../%zz", true},  // the path is free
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
    std::function<bool()> decide;  // true: allowed
    bool allowed;
    unsigned counter;  // 9: none
    std::string last;
  };
  const std::string longer = "https://example.com/" + std::string(480, 'a');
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
  std::array<int64_t, 5> want{};
  std::string last;
  for (const auto& c : cases) {
    EXPECT_EQ(c.decide(), c.allowed) << c.name;
    if (c.counter < 5) {
      ++want[c.counter];
      last = c.last;
    }
    for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(g.Count(i), want[i]) << c.name << " counter " << i;
    EXPECT_EQ(g.Last(), last) << c.name;
  }
  EXPECT_EQ(g.Count(5), 0);
  EXPECT_EQ(g.Count(~0u), 0);
}

TEST(Guard, AttachRecordsOneOutcome) {
  testutil::FakeClock clock(RealNow());

  // Not in place yet: the status says so and a short wait gives up.
  NativeGuard n;
  Guard g(n);
  EXPECT_EQ(jsonf::Dump(jsonf::Encode(g.status()), -1),
            R"({"ok":false,"error":"not in place yet","navigationsBlocked":0,"frameNavigationsBlocked":0,)"
            R"("newWindowsBlocked":0,"downloadsBlocked":0,"ipcBlocked":0})");
  EXPECT_EQ(g.Wait(std::chrono::milliseconds(1)).error().Text(), "guard: not in place yet");

  // The web view appears on the third look.
  int tries = 0;
  g.Attach([&] {
    if (++tries == 3) n.Installed();
  });
  EXPECT_EQ(tries, 3);
  EXPECT_TRUE(g.Wait());
  EXPECT_TRUE(g.Wait(std::chrono::milliseconds(1)));
  (void)n.Navigation("https://x/", true, false, false);
  EXPECT_EQ(jsonf::Dump(jsonf::Encode(g.status()), -1),
            R"({"ok":true,"navigationsBlocked":0,"frameNavigationsBlocked":1,"newWindowsBlocked":0,)"
            R"("downloadsBlocked":0,"ipcBlocked":0,"lastBlocked":"navigation https://x/"})");
  n.InstallFailed();  // too late: the state is set once
  EXPECT_EQ(n.State(), 1);

  // The wrong delegates.
  NativeGuard bad;
  Guard gb(bad);
  gb.Attach([&] { bad.InstallFailed(); });
  EXPECT_EQ(gb.Wait().error().Text(), "guard: unexpected delegates");
  EXPECT_FALSE(gb.status().OK);
  EXPECT_EQ(gb.status().Error, "guard: unexpected delegates");

  // No web view within 15 s: about 150 looks, then the outcome.
  NativeGuard none;
  Guard gn(none);
  tries = 0;
  const Time start = clock.now;
  gn.Attach([&] { ++tries; });
  EXPECT_EQ(gn.Wait().error().Text(), "guard: the WebView never appeared");
  EXPECT_GE(tries, 149);
  EXPECT_LE(tries, 151);
  EXPECT_FALSE(clock.now.Before(start.Add(std::chrono::seconds(15))));

  // A waiter on another thread is woken by the outcome.
  NativeGuard later;
  Guard gl(later);
  Task waiter("wait", [&](std::stop_token) { EXPECT_TRUE(gl.Wait()); });
  later.Installed();
  gl.Attach({});
  waiter.Join();
}

}  // namespace
}  // namespace qvl::app
