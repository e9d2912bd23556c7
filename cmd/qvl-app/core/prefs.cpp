/*
 * Loads, checks and saves the display choices, and works out the language and theme the system
 * asks for. newLooks() gathers the file path, the system's languages and theme, and the stored
 * choices once; after that only the choices change, under the mutex of Looks. Reading is lenient,
 * with bad files or fields falling back to defaults, whereas set() and savePrefs() refuse a set of
 * choices with one bad value. An empty path means there is nowhere to store: loading gives
 * defaults and set() skips saving.
 */
#include "core/prefs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/files.h"
#include "base/text.h"
#include "core/json.h"


namespace qvl::app {
namespace {

bool okTheme(std::string_view t) { return t == "system" || t == "dark" || t == "light"; }
bool okLang(std::string_view l) {
  return l == "system" || std::find(std::begin(kLanguages), std::end(kLanguages), l) != std::end(kLanguages);
}
bool okZoom(int z) { return std::find(std::begin(kZooms), std::end(kZooms), z) != std::end(kZooms); }

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A small regular file read whole without following a final link; none when
// it is anything else or longer than `most` bytes.
std::optional<std::string> readSmall(const std::string& path, size_t most) {
  // O_NOFOLLOW makes a symbolic link at the end of the path fail, and O_NONBLOCK keeps the open
  // from hanging on a named pipe without a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  File f(fd, path);
  struct stat st{};
  // The check uses the open descriptor, not the path, so it describes the very file that is read
  // even if the name is replaced meanwhile. A size of exactly `most` is still accepted.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > most) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > most) return std::nullopt;  // it grew while we read
  }
  return out;
}

std::string homeFolder() {
  if (std::string h = env("HOME"); !h.empty()) return h;
  struct passwd pw{};
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  // getpwuid_r reports a missing entry by returning 0 with `found` null, so both are tested.
  // pw_dir points into buf and must be copied into the returned string before buf goes away.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir) return "";
  return pw.pw_dir;
}

}  // namespace

bool Prefs::valid() const { return okTheme(Theme) && okLang(Lang) && okZoom(Zoom); }

// Starts from the defaults and takes over only allowed values: theme "pink", language "fr" and
// zoom 110 become "system", "fr" and 100.
Prefs Prefs::clean() const {
  Prefs out;
  if (okTheme(Theme)) out.Theme = Theme;
  if (okLang(Lang)) out.Lang = Lang;
  if (okZoom(Zoom)) out.Zoom = Zoom;
  return out;
}

std::string EncodePrefs(const Prefs& p) { return jsonf::Marshal(p) + "\n"; }

std::string prefsFile(std::string_view home) {
  if (home.empty() || home == "/") return "";
  return JoinPath(JoinPath(JoinPath(home, "Library/Application Support"), "QVL"), "app-prefs.json");
}

std::string prefsFile() { return prefsFile(homeFolder()); }

Status prefsDir(const std::string& path) { return MkdirAll(std::string(DirName(path)), 0700); }

Prefs loadPrefs(const std::string& path) {
  if (path.empty()) return {};
  auto text = readSmall(path, kPrefsMax);
  if (!text) return {};
  Prefs p;
  // On failure fresh defaults are returned instead of p, which may already be partly filled.
  if (!jsonf::Unmarshal(*text, p)) return {};
  return p.clean();
}

// Does not create the folder; set() calls prefsDir() first for that reason.
Status savePrefs(const std::string& path, const Prefs& p) {
  if (!p.valid()) return Fail(Error::Refusal("invalid argument"));
  return WriteFileAtomic(path, EncodePrefs(p));
}

std::string match(std::string_view tag) {
  tag = TrimSpace(tag);
  // Cuts the encoding and modifier, then the region goes below: "pt_PT.UTF-8" becomes "pt_PT",
  // "pt-pt", then "pt", and gives "pt-BR". The language part must match whole, so "eng" gives "".
  tag = tag.substr(0, tag.find_first_of(".@"));
  std::string t = ToLower(tag);
  std::replace(t.begin(), t.end(), '_', '-');
  t = t.substr(0, t.find('-'));
  if (t == "en" || t == "es" || t == "fr" || t == "de") return t;
  if (t == "pt") return "pt-BR";
  return "";
}

std::string resolveLang(const Prefs& p, const std::vector<std::string>& system) {
  // A language that is not in kLanguages is treated like "system". With the tags "it_IT" and
  // "fr_CA" the first has no match and the answer is "fr".
  if (p.Lang != "system" && okLang(p.Lang)) return p.Lang;
  for (const auto& tag : system)
    if (std::string m = match(tag); !m.empty()) return m;
  return "en";
}

std::vector<std::string> languagesFrom(std::string_view language, std::string_view lc_all,
                                       std::string_view lc_messages, std::string_view lang) {
  std::vector<std::string> out;
  auto add = [&](std::string_view tag) {
    tag = TrimSpace(tag);
    // The shortened form serves only the test; the tag is kept with its suffix, which match()
    // removes later.
    const std::string_view bare = tag.substr(0, tag.find_first_of(".@"));
    if (bare.empty() || bare == "C" || bare == "POSIX") return;
    out.emplace_back(tag);
  };
  // The locale decides; LANGUAGE only orders the wishes of a real locale.
  const std::string_view locale = !lc_all.empty() ? lc_all : !lc_messages.empty() ? lc_messages : lang;
  const std::string_view bare = TrimSpace(locale).substr(0, TrimSpace(locale).find_first_of(".@"));
  // A "C" locale silences LANGUAGE too: LC_ALL "C" with LANGUAGE "fr:en" gives an empty list. With
  // LANG "de_DE.UTF-8" alone, LANGUAGE "pt_BR:en" gives "pt_BR", "en", "de_DE.UTF-8".
  if (bare.empty() || bare == "C" || bare == "POSIX") return out;
  for (const auto& piece : Split(language, ":")) add(piece);
  add(locale);
  return out;
}

std::vector<std::string> systemLanguages() {
  return languagesFrom(env("LANGUAGE"), env("LC_ALL"), env("LC_MESSAGES"), env("LANG"));
}

std::string themeFrom(std::string_view gtk_theme, std::string_view settings_ini) {
  auto darkName = [](std::string_view name) { return ToLower(name).find("dark") != std::string::npos; };
  // GTK_THEME ("Adwaita:dark", "Yaru-dark") wins over every setting.
  if (!TrimSpace(gtk_theme).empty()) return darkName(gtk_theme) ? "dark" : "light";
  bool dark = false;
  bool in_settings = false;
  for (const auto& raw : Split(settings_ini, "\n")) {
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      in_settings = line == "[Settings]";
      continue;
    }
    const size_t eq = line.find('=');
    if (!in_settings || eq == std::string_view::npos) continue;
    const std::string key = std::string(TrimSpace(line.substr(0, eq)));
    const std::string value = ToLower(TrimSpace(line.substr(eq + 1)));
    // Either key can turn dark on and neither can turn it off again, so the order of the lines
    // doesn't matter.
    if (key == "gtk-application-prefer-dark-theme") dark = dark || value == "1" || value == "true";
    if (key == "gtk-theme-name") dark = dark || darkName(value);
  }
  return dark ? "dark" : "light";
}

std::string systemTheme() {
  std::string config = env("XDG_CONFIG_HOME");
  if (config.empty()) {
    const std::string home = homeFolder();
    if (!home.empty()) config = JoinPath(home, ".config");
  }
  std::string ini;
  if (!config.empty())
    if (auto text = readSmall(JoinPath(config, "gtk-3.0/settings.ini"), 64 << 10)) ini = std::move(*text);
  return themeFrom(env("GTK_THEME"), ini);
}

std::string Looks::lang() const {
  std::lock_guard g(mu_);
  return resolveLang(p_, system_);
}

Prefs Looks::prefs() const {
  std::lock_guard g(mu_);
  return p_;
}

PrefsResult Looks::set(std::string theme, std::string lang, int zoom, bool save) {
  const Prefs next{.Theme = std::move(theme), .Lang = std::move(lang), .Zoom = zoom};
  // lang() locks mu_ itself and the mutex is not recursive, so it is called outside the locked
  // block here and at the end.
  if (!next.valid()) return {.Saved = false, .Lang = Looks::lang()};
  {
    std::lock_guard g(mu_);
    p_ = next;
  }
  bool saved = false;
  // The folder must exist before the atomic write. A failed save only makes Saved false; the new
  // choices stay in force.
  if (save && !file_.empty() && prefsDir(file_)) saved = savePrefs(file_, next).has_value();
  return {.Saved = saved, .Lang = Looks::lang()};
}

bool Looks::dark() const {
  std::lock_guard g(mu_);
  // For "system" anything but "light" counts as dark, even an empty theme.
  return p_.Theme == "dark" || (p_.Theme == "system" && theme_ != "light");
}

Looks newLooks() {
  std::string file = prefsFile();
  Prefs p = loadPrefs(file);
  // Returning the temporary directly matters: Looks holds a mutex and can be neither copied nor
  // moved.
  return Looks(std::move(file), systemLanguages(), systemTheme(), std::move(p));
}

}  // namespace qvl::app
