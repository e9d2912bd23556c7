// The fixed tables every view reads: how a decoy is shown, the presets, the
// words of this platform, and the forms of IDs, digests and wallet addresses.
#include <re2/re2.h>

#include <map>

#include "appapi/appapi.h"
#include "baits/catalog.h"
#include "config/config.h"

namespace qvl::appapi {

namespace {

// Holds the words and forms the views share, as constant tables and small lookups. baitInfo turns
// a bait's ID into its label, icon, category and sentence, from the table here first and then from
// less exact sources. The preset texts are written for a PC and pass through MachineText, which
// puts in this platform's word. The pattern functions at the end test the form of a string and
// look nothing up. The tables are built on first use and don't change afterwards, so references to
// them stay good.
const std::map<std::string, BaitDisplay, std::less<>>& baitDisplay() {
  // std::less<> lets find take a string_view without making a std::string first. The last number
  // rises down the table, with both SSH entries sharing 3; the fallbacks in baitInfo use 90 and
  // up, so a new entry should stay below that.
  static const std::map<std::string, BaitDisplay, std::less<>> t = {
      {"discord", {"Discord login", "discord", "Apps", "Fake token, next to the real one", 0}},
      {"chrome-profile", {"Chrome passwords", "chrome", "Browsers", "A fake profile inside your Chrome", 1}},
      {"metamask", {"MetaMask wallet", "wallet", "Wallets", "The wallet stealers want most, in a fake browser", 2}},
      {"ssh-backup", {"SSH keys", "key", "Credentials", "An old key backup in your .ssh folder", 3}},
      {"ssh-key", {"SSH keys", "key", "Credentials", "A key in your .ssh folder", 3}},
      {"telegram", {"Telegram session", "telegram", "Apps", "A logged-in session, as stealers want it", 4}},
      {"desktop-passwords", {"Password list", "doc", "Files", "A password list on your Desktop", 5}},
      {"edge-profile", {"Edge profile", "globe", "Browsers", "A fake profile inside your Edge", 6}},
      {"exodus", {"Exodus wallet", "wallet", "Wallets", "A fake Exodus wallet", 7}},
      {"aws", {"AWS keys", "cloud", "Credentials", "Cloud keys that tell on whoever uses them", 8}},
      {"seed-phrase", {"Recovery phrase", "grid", "Files", "A wallet recovery phrase in Documents", 9}},
      {"brave", {"Brave profile", "globe", "Browsers", "Fake saved passwords and cookies", 10}},
      {"electrum", {"Electrum wallet", "wallet", "Wallets", "A fake Electrum wallet", 11}},
      {"backup-codes", {"2FA backup codes", "hashi", "Files", "Backup codes in Documents", 12}},
      {"opera", {"Opera profile", "globe", "Browsers", "Fake saved passwords and cookies", 13}},
      {"documents-passwords", {"Passwords in Documents", "doc", "Files", "A password list in Documents", 14}},
      {"home-passwords", {"Passwords in your folder", "doc", "Files", "A password list in your home folder", 15}},
      {"keepass", {"KeePass database", "vault", "Files", "A password database stealers crack offline", 16}},
      {"atomic", {"Atomic wallet", "wallet", "Wallets", "A fake Atomic wallet", 17}},
      {"vivaldi", {"Vivaldi profile", "globe", "Browsers", "Fake saved passwords and cookies", 18}},
      {"yandex", {"Yandex profile", "globe", "Browsers", "Fake saved passwords", 19}},
      {"firefox", {"Firefox profile", "firefox", "Browsers", "Fake saved logins", 20}},
      {"filezilla", {"FileZilla servers", "server", "Apps", "Fake saved server logins", 21}},
      {"git-credentials", {"Git passwords", "git", "Credentials", "Saved git passwords", 22}},
      {"gcloud", {"Google Cloud keys", "cloud", "Credentials", "Fake cloud credentials", 23}},
      {"client-code", {"Discord app", "discord", "Apps", "The file Discord starts from, which stealers rewrite", 24}},
  };
  return t;
}

// The first letter in upper case (ASCII; other letters stay as they are).
std::string UpperFirst(std::string_view s) {
  // Touches one ASCII letter at most, so a name that starts with a multi-byte UTF-8 character
  // keeps its bytes intact.
  std::string out(s);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// FullMatch has to use up the whole string, so a valid ID with a line end or other text after it
// doesn't pass.
bool Full(std::string_view s, const RE2& re) { return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re); }

}  // namespace

// Goes from the most exact source to the least: the table, a bait of the person's own, the
// catalog, then the bare name. An ID that none of them knows still gets a row, so an alert about a
// bait that has since left the catalog can be shown.
BaitDisplay baitInfo(std::string_view id, std::string_view name) {
  if (auto it = baitDisplay().find(id); it != baitDisplay().end()) return it->second;
  if (id.starts_with("custom-")) {
    std::string label(name);
    constexpr std::string_view kTail = " (custom)";
    // The tail is 9 characters long: "notes.txt (custom)" has 18 and is cut to "notes.txt". A name
    // that is nothing but the tail ends up empty and becomes "Your bait" below.
    if (label.size() >= 9 && label.ends_with(kTail)) label.resize(label.size() - kTail.size());
    if (label.empty()) label = "Your bait";
    return {label, "doc", "Custom", "A file you made a bait", 100};
  }
  if (auto spec = baits::ByID(id)) return {UpperFirst(spec->Name), "doc", spec->Category, spec->Description, 90};
  // With no name to show, the ID stands in: "old-bait" becomes "Old-bait".
  return {UpperFirst(name.empty() ? id : name), "doc", "Files", "", 95};
}

// Has the five categories of the table above plus "Custom", which baitInfo gives to the person's
// own files. A new category in the table needs a place here too.
const std::vector<std::string>& categoryOrder() {
  static const std::vector<std::string> order = {"Files", "Browsers", "Wallets", "Apps", "Credentials", "Custom"};
  return order;
}

// The IDs are the ones presetView compares with, so a preset added or renamed here has to change
// there as well.
const std::vector<PresetOption>& presetOptions() {
  static const std::vector<PresetOption> t = {
      {"alert", "Alert only", "Tells you. Stops nothing.", {"alert"}},
      {"balanced", "Balanced", "Freezes it and cuts its internet.", {"alert", "freeze", "cut"}},
      {"strict", "Strict", MachineText("Also takes the whole PC offline."), {"alert", "freeze", "cut", "offline"}},
  };
  return t;
}

PresetView presetView(const config::Config& cfg) {
  if (cfg.Preset == "alert") return {"alert", "Alert only", "On a catch: tell you, stop nothing"};
  if (cfg.Preset == "balanced") return {"balanced", "Balanced", "On a catch: freeze it, cut its internet"};
  if (cfg.Preset == "strict") return {"strict", "Strict", MachineText("On a catch: freeze it, take the PC offline")};
  // Whatever isn't one of the three names lands here, an empty preset included.
  return {"custom", "Custom", "Your own responses (set with qvl configure)"};
}

std::string_view machineWord() { return "Mac"; }

std::string_view waitingReason() {
  return "macOS hasn't let QVL make its folder yet. QVL plants it by itself once it has Full Disk Access";
}

// Replaces "PC" wherever it stands, even inside a word: "takes the PC offline" becomes "takes the
// Mac offline", and "PCs" would become "Macs".
std::string MachineText(std::string_view text) {
  const std::string_view word = machineWord();
  std::string out(text);
  if (word.empty() || word == "PC") return out;
  // Moving on by the new word's length keeps the search from looking inside what it just put in,
  // so it ends even if that word were to contain "PC".
  for (size_t at = 0; (at = out.find("PC", at)) != std::string::npos; at += word.size()) out.replace(at, 2, word);
  return out;
}

std::string CanaryLabel(std::string_view kind) {
  if (kind == "aws_keys") return "Fake AWS keys";
  if (kind == "web") return "A link in the password list";
  // A kind without a label of its own is shown as it came.
  return std::string(kind);
}

// Eight digits, six digits, then 4 to 8 lower-case hex digits, as in 12345678-123456-3fa9.
// Upper-case hex doesn't match.
bool alertIDPattern(std::string_view s) {
  static const RE2 re("^[0-9]{8}-[0-9]{6}-[0-9a-f]{4,8}$");
  return Full(s, re);
}

// 1 to 64 characters, and the first can't be a hyphen, so an ID that passes can't be taken for a
// command-line option.
bool baitIDPattern(std::string_view s) {
  static const RE2 re("^[a-z0-9][a-z0-9-]{0,63}$");
  return Full(s, re);
}

bool hex12Pattern(std::string_view s) {
  static const RE2 re("^[0-9a-f]{12}$");
  return Full(s, re);
}

bool digestPattern(std::string_view s) {
  static const RE2 re("^[0-9a-f]{64}$");
  return Full(s, re);
}

bool ValidWallet(std::string_view s) {
  static const RE2 legacy("^1[1-9A-HJ-NP-Za-km-z]{25,34}$");
  static const RE2 segwit("^bc1q[02-9ac-hj-np-z]{38}$");
  static const RE2 eth("^0x[0-9a-fA-F]{40}$");
  static const RE2 tron("^T[1-9A-HJ-NP-Za-km-z]{33}$");
  for (const RE2* re : {&legacy, &segwit, &eth, &tron})
    if (Full(s, *re)) return true;
  return false;
}

}  // namespace qvl::appapi
