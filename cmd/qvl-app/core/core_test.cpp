#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testutil.h"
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

}  // namespace
}  // namespace qvl::app
