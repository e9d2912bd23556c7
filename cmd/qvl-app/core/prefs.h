// The person's display choices (colour theme, page language, text size), kept
// in their own app-prefs.json and never shown to the service, and the rule
// that turns the choice and the system's languages into the page's language.
//
// Example:
//   app::Looks looks = app::newLooks();        // reads the file and the system once
//   bool dark = looks.dark();                  // the window's first background
//   auto [saved, lang] = looks.set("light", "es", 150, true);
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qvl::app {

// The page languages and text sizes, in the order the settings offer them.
inline constexpr std::string_view kLanguages[] = {"en", "es", "pt-BR", "fr", "de"};
inline constexpr int kZooms[] = {100, 125, 150, 175, 200};
// What is read of app-prefs.json at most; a longer file is not ours.
inline constexpr size_t kPrefsMax = 4096;

struct Prefs {
  std::string Theme = "system";  // "system", "dark", "light"
  std::string Lang = "system";   // "system" or one of kLanguages
  int Zoom = 100;                // one of kZooms

  // All three fields hold allowed values.
  bool valid() const;
  // The same, with each field that is not allowed put back to its default.
  Prefs clean() const;
  friend bool operator==(const Prefs&, const Prefs&) = default;
};

// The answer to the page's SetPrefs.
struct PrefsResult {
  bool Saved = false;
  std::string Lang;
};

// {"theme": …, "lang": …, "zoom": …} indented by two blanks, with a line end.
std::string EncodePrefs(const Prefs& p);

// app-prefs.json under `home` ("Library/Application Support/QVL"); "" when
// the home folder is unknown, empty or "/".
std::string prefsFile(std::string_view home);
// The same for the current person (HOME, else the password database).
std::string prefsFile();
// Makes the file's folder and its missing parents (0700).
Status prefsDir(const std::string& path);
// The stored choices, or the defaults when the path is empty, not a regular
// file (a link counts as none), longer than kPrefsMax, unreadable or not
// JSON of the right shape. Fields with values not allowed get their defaults.
Prefs loadPrefs(const std::string& path);
// Writes the choices atomically; refuses choices that are not valid.
Status savePrefs(const std::string& path, const Prefs& p);

// The page language for `tag` (a system language tag such as "pt_PT.UTF-8"
// or "en-US"): "en", "es", "pt-BR", "fr", "de", or "" when none fits.
std::string match(std::string_view tag);
// The chosen language when one is chosen, else the first system tag that
// matches, else "en".
std::string resolveLang(const Prefs& p, const std::vector<std::string>& system);

// The person's preferred languages as tags, most wanted first: the entries
// of LANGUAGE, then LC_ALL, LC_MESSAGES or LANG (the first set). "C" and
// "POSIX" name no language and are left out.
std::vector<std::string> systemLanguages();
// "dark" when the desktop asks for dark windows (GTK_THEME, or the GTK 3
// settings file's prefer-dark switch or a dark theme name), else "light".
std::string systemTheme();
// The two above from what they read, for tests: the four variables' values
// ("" when unset), and GTK_THEME with the settings file's text.
std::vector<std::string> languagesFrom(std::string_view language, std::string_view lc_all,
                                       std::string_view lc_messages, std::string_view lang);
std::string themeFrom(std::string_view gtk_theme, std::string_view settings_ini);

// The app's holder of the choices: one per process.
class Looks {
 public:
  Looks(std::string file, std::vector<std::string> system, std::string theme, Prefs p)
      : file_(std::move(file)), system_(std::move(system)), theme_(std::move(theme)), p_(std::move(p)) {}

  // The page language now.
  std::string lang() const;
  // A copy of the current choices.
  Prefs prefs() const;
  // New choices, applied at once when valid together and saved when asked
  // and possible. Invalid ones change nothing: {false, the current language}.
  PrefsResult set(std::string theme, std::string lang, int zoom, bool save);
  // The window starts dark.
  bool dark() const;

  const std::string& File() const { return file_; }
  const std::vector<std::string>& System() const { return system_; }
  const std::string& SystemTheme() const { return theme_; }

 private:
  const std::string file_;
  const std::vector<std::string> system_;
  const std::string theme_;
  mutable std::mutex mu_;  // over p_
  Prefs p_;
};

// The file, the system's languages and theme, and the stored choices.
Looks newLooks();

}  // namespace qvl::app
