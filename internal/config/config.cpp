/*
 * Ties the settings records to their JSON keys, loads and saves them as one file, and answers
 * questions about what they mean. The tables in the first half drive both directions of the JSON
 * work. LoadConfig starts from Defaults, decodes the file over it and then settles which responses
 * apply; SaveConfig encodes the whole record through the same tables. The rest turns stored values
 * into decisions: action words into sentences, presets into responses, trust rules into IDs and
 * stored numbers into permitted ones. Records keep their raw values, and fallbacks are applied
 * when a value is asked for.
 */
#include "config/config.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "config/tables.h"
#include "paths/paths.h"
#include "platform/platform.h"

namespace qvl::jsonf {

using namespace qvl::config;

// The table is built on the first call and shared from then on. Each row binds a JSON key to a
// member, and the rows' order is the order of the keys in the written text, so moving a row
// changes the stored form. Plain rows are written even when empty; OmitEmpty rows are left out.
const Table<UserInfo>& TableOf<UserInfo>::Get() {
  static const Table<UserInfo> t = {
      F("sid", &UserInfo::SID),
      F("name", &UserInfo::Name),
      F("profile", &UserInfo::Profile),
      F("desktop", &UserInfo::Desktop),
      F("documents", &UserInfo::Documents),
      F("downloads", &UserInfo::Downloads),
      F("localAppData", &UserInfo::LocalAppData),
      F("roamingAppData", &UserInfo::RoamingAppData),
      F("decoyBrowser", &UserInfo::DecoyBrowser, Mode::OmitEmpty),
      F("variant", &UserInfo::Variant, Mode::OmitEmpty),
      F("embedded", &UserInfo::Embedded, Mode::OmitEmpty),
      F("names", &UserInfo::Names, Mode::OmitEmpty),
  };
  return t;
}

const Table<BaitConfig>& TableOf<BaitConfig>::Get() {
  static const Table<BaitConfig> t = {
      F("id", &BaitConfig::ID),
      F("path", &BaitConfig::Path, Mode::OmitEmpty),
  };
  return t;
}

const Table<IgnoreRule>& TableOf<IgnoreRule>::Get() {
  static const Table<IgnoreRule> t = {
      F("path", &IgnoreRule::Path, Mode::OmitEmpty),
      F("signer", &IgnoreRule::Signer, Mode::OmitEmpty),
      F("sha256", &IgnoreRule::SHA256, Mode::OmitEmpty),
      F("commandLine", &IgnoreRule::CommandLine, Mode::OmitEmpty),
      F("dir", &IgnoreRule::Dir, Mode::OmitEmpty),
      F("baits", &IgnoreRule::Baits, Mode::OmitEmpty),
      F("tricks", &IgnoreRule::Tricks, Mode::OmitEmpty),
      F("note", &IgnoreRule::Note, Mode::OmitEmpty),
  };
  return t;
}

const Table<VirOzurav>& TableOf<VirOzurav>::Get() {
  static const Table<VirOzurav> t = {
      F("on", &VirOzurav::On, Mode::OmitEmpty),
      F("categories", &VirOzurav::Categories, Mode::OmitEmpty),
      F("allow", &VirOzurav::Allow, Mode::OmitEmpty),
      F("pausedUntil", &VirOzurav::PausedUntil, Mode::OmitEmpty),
  };
  return t;
}

// The numbers are stored as they are, even when they aren't among the offered choices; Every, Keep
// and Cap pick the fallback on reading. A left-out key decodes as 0 and so ends up at the default.
const Table<Undo>& TableOf<Undo>::Get() {
  static const Table<Undo> t = {
      F("on", &Undo::On, Mode::OmitEmpty),
      F("everyHours", &Undo::EveryHours, Mode::OmitEmpty),
      F("keepDays", &Undo::KeepDays, Mode::OmitEmpty),
      F("capPercent", &Undo::CapPercent, Mode::OmitEmpty),
      F("onSince", &Undo::OnSince, Mode::OmitEmpty),
  };
  return t;
}

// Most rows bind a member directly, but Extra needs its own empty test, encoder and decoder
// because its strings hold JSON text. A setting added to Config needs a row here, or it is neither
// saved nor loaded.
const Table<Config>& TableOf<Config>::Get() {
  // Extra holds compact JSON text per key so that the public header needs no
  // JSON library; it is parsed back when written.
  Field<Config> extra{
      "extra",
      Mode::OmitEmpty,
      true,
      [](const Config& c) { return c.Extra.empty(); },
      [](const Config& c) {
        Json o = Json::object();
        // The value goes through RawJSON so that [1,2] is written as an array; as an ordinary
        // string it would come out quoted.
        for (const auto& [k, v] : c.Extra) o[k] = Codec<RawJSON>::Put(RawJSON{v});
        return o;
      },
      [](const Json& j, Config& c, std::string_view) -> Status {
        // Anything but an object is refused before the record is touched, with an error that names
        // the field.
        if (!j.is_object()) return Fail(TypeError(j, "Config.extra", "object"));
        // Keys are added to what the record already holds, and a key that is there already gets
        // the new text.
        for (const auto& [k, v] : j.items()) c.Extra[k] = Dump(v, -1);
        return Ok();
      },
  };
  static const Table<Config> t = {
      F("version", &Config::Version),
      F("user", &Config::User),
      F("baits", &Config::Baits),
      F("preset", &Config::Preset),
      F("responses", &Config::Responses, Mode::AlwaysSet),
      F("learningUntil", &Config::LearningUntil),
      F("ignore", &Config::Ignore),
      F("phoneMinTier", &Config::PhoneMinTier),
      F("cleanRecent", &Config::CleanRecent),
      F("canaryEnabled", &Config::CanaryEnabled),
      F("instantFreeze", &Config::InstantFreeze),
      F("autoUpdate", &Config::AutoUpdate),
      F("updateChannel", &Config::UpdateChannel, Mode::OmitEmpty),
      F("installedAt", &Config::InstalledAt),
      extra,
      F("clipboardBait", &Config::ClipboardBait, Mode::OmitEmpty),
      F("minerTrap", &Config::MinerTrap, Mode::OmitEmpty),
      F("virOzurav", &Config::VirOzurav, Mode::OmitEmpty),
      F("undo", &Config::Undo, Mode::OmitEmpty),
      F("noRecorder", &Config::NoRecorder, Mode::OmitEmpty),
      F("noMemoryImage", &Config::NoMemoryImage, Mode::OmitEmpty),
      F("weeklySummary", &Config::WeeklySummary, Mode::OmitEmpty),
      F("weeklySince", &Config::WeeklySince, Mode::OmitEmpty),
      F("trayOff", &Config::TrayOff, Mode::OmitEmpty),
      F("openAtStartup", &Config::OpenAtStartup, Mode::OmitEmpty),
      F("noAgentTrust", &Config::NoAgentTrust, Mode::OmitEmpty),
  };
  return t;
}

}  // namespace qvl::jsonf

namespace qvl::config {

// The range is tested before the cast, and && stops at the first failure. Otherwise 4294968296,
// which is 2^32 + 1000, would be cut down to 1000 and judged as that account.
bool IsPersonUID(long long uid) { return uid > 0 && uid <= 0xFFFFFFFFLL && platform::IsPerson(static_cast<uint32_t>(uid)); }

int Rank(std::string_view tier) {
  if (tier == "info") return 1;
  if (tier == "warn") return 2;
  if (tier == "critical") return 3;
  return 0;
}

namespace {

// The views point at string literals, so a row stays valid for the whole run.
struct ActionWords {
  std::string_view word, describe, verb, done;
};
// "ended" has no row, so Describe and Verb give that word back unchanged; Done handles it by
// itself.
constexpr ActionWords kActions[] = {
    {"freeze", "Freeze the process (and its children) so it can't upload", "freeze it", "Froze it"},
    {"block-program", "Block that program's internet access", "cut its internet", "Cut its internet"},
    {"isolate", "Isolate the Mac from the network (QVL alerts still get out)", "isolate this Mac",
     "Isolated this Mac from the network (QVL's own alerts still get out)"},
    {"kill", "Kill the process tree", "kill it", "Killed it"},
    {"put-back", "Put back what it changed", "put back what it changed", "Put back what it changed"},
    {"left-running", "Left it running: it's the browser you're using", "leave it running",
     "Left it running: it's the browser you're using"},
    {"disable-adapters", "Disable network adapters (blunt fallback)", "turn off the network adapters",
     "Turned off network adapters"},
};

// The match is exact, case included. A null result tells Describe and Verb to hand back the word
// they were given.
const ActionWords* Find(std::string_view a) {
  for (const auto& w : kActions)
    if (w.word == a) return &w;
  return nullptr;
}

// Each piece reduced to what follows its last slash or backslash.
std::string ProgramNames(std::string_view list) {
  std::vector<std::string> names;
  for (const std::string& piece : Split(list, ", ")) {
    size_t i = piece.find_last_of("/\\");
    // A piece without a slash is kept whole: "C:\x\a.exe, b" becomes "a.exe, b". A piece that ends
    // in a slash becomes an empty name.
    names.push_back(i == std::string::npos ? piece : piece.substr(i + 1));
  }
  return JoinStrings(names, ", ");
}

// Tries three shapes of detail in turn: a program that put its code into another, a list of names
// after " frozen: ", and a leading count. The first shape is tested first because the text after
// its prefix is free and could hold the other markers.
std::string FrozeLine(std::string_view detail) {
  constexpr std::string_view kInjector = "the program that put its code in: ";
  if (detail.starts_with(kInjector)) {
    std::string_view rest = detail.substr(kInjector.size());
    // Only the first "; " splits the text. "evil; started by: sh; 3 process(es) frozen" gives
    // "evil" and puts everything after it, later semicolons included, in one pair of parentheses.
    size_t cut = rest.find("; ");
    std::string_view first = rest.substr(0, cut);
    std::string_view second = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 2);
    std::string line = "Froze the program that put its code in: " + std::string(first);
    // A detail that ends in "; " leaves the second part empty, and this keeps "()" out of the
    // line.
    if (!second.empty()) line += " (" + std::string(second) + ")";
    return line;
  }
  // The 9 is the length of " frozen: ", so "2 frozen: curl and sh" becomes "Froze curl and sh".
  // The colon is part of the marker, so "3 process(es) frozen; with it: " falls through to the
  // count below.
  if (size_t i = detail.find(" frozen: "); i != std::string_view::npos)
    return "Froze " + std::string(detail.substr(i + 9));
  std::string_view d = detail;
  while (!d.empty() && (d.front() == ' ' || d.front() == '\t' || d.front() == '\n' || d.front() == '\r')) d.remove_prefix(1);
  // Reads the decimal number at the start, after white space. Without a digit there, n stays 0.
  long long n = 0;
  for (char c : d) {
    if (c < '0' || c > '9') break;
    // The cap of 2^40 is applied after each digit, so n * 10 can't overflow however long the digit
    // run is.
    n = std::min<long long>(n * 10 + (c - '0'), 1LL << 40);
  }
  constexpr std::string_view kWith = "; with it: ";
  if (size_t i = detail.find(kWith); i != std::string_view::npos) {
    std::string_view l = detail.substr(i + kWith.size());
    // Each "(pid " stands for one process named in the list, and the last 1 is the frozen process
    // itself. "3 process(es) frozen; with it: a (pid 5)" gives 3 - 1 - 1 = 1 further process. Zero
    // or less, as when the detail has no count, adds no phrase.
    const long long c = n - static_cast<long long>(CountOf(l, "(pid ")) - 1;
    std::string line = "Froze it";
    if (c > 0) line += fmt::format(" and {} process(es) it started", c);
    return line + std::string(kWith) + std::string(l);
  }
  // The count includes the process itself, so 0 and 1 both mean there is nothing more to mention,
  // and 3 gives "2 process(es) it started".
  if (n < 2) return "Froze it";
  return fmt::format("Froze it and {} process(es) it started", n - 1);
}

}  // namespace

std::string Describe(std::string_view action) {
  const ActionWords* w = Find(action);
  return std::string(w ? w->describe : action);
}

std::string Verb(std::string_view action) {
  const ActionWords* w = Find(action);
  return std::string(w ? w->verb : action);
}

// The action picks the sentence and the detail refines it, except for kill and isolate, which
// ignore the detail. An unknown action comes back as it is, without its detail.
std::string Done(std::string_view action, std::string_view detail) {
  const std::string d(detail);
  if (action == "kill") return "Killed it";
  if (action == "freeze") return FrozeLine(detail);
  if (action == "isolate") return "Isolated this Mac from the network (QVL's own alerts still get out)";
  if (action == "put-back") return d.empty() ? "Put back what it changed" : "Put it back: " + d;
  if (action == "left-running")
    return d.empty() ? "Left it running: it's the browser you're using" : "Left it running: " + d;
  if (action == "block-program") {
    // 17 and 6 are the lengths of the two prefixes tested here, so a prefix and its number must
    // change together. "what started it: /usr/bin/curl, /tmp/x" ends as "(curl, x)".
    if (detail.starts_with("what started it: "))
      return "Cut the internet of what started it (" + ProgramNames(detail.substr(17)) + ")";
    if (detail.starts_with("also: ")) return "Also cut the internet of " + ProgramNames(detail.substr(6));
    return "Cut its internet";
  }
  if (action == "ended") return d.empty() ? "Ended by a restart" : d;
  if (action == "disable-adapters") return d.empty() ? "Turned off network adapters" : "Turned off network adapters: " + d;
  return std::string(action);
}

// The list is built once and stays constant, so pointers into it remain valid. A tier without an
// entry means no action: "balanced" does nothing for warn.
const std::vector<PresetInfo>& Presets() {
  static const std::vector<PresetInfo> presets = {
      {"alert", "Alert only", "Notify you, never touch processes or the network.", {}},
      {"balanced", "Balanced (recommended)",
       "Critical readers get frozen and cut off from the internet. Your internet stays on.",
       {{kCritical, {kFreeze, kBlockProgram}}}},
      {"strict", "Strict",
       "Critical readers get frozen and the whole Mac is isolated. Suspicious ones get frozen.",
       {{kWarn, {kFreeze}}, {kCritical, {kFreeze, kBlockProgram, kIsolate}}}},
  };
  return presets;
}

namespace {
// Returns null for an unknown ID. Defaults and LoadConfig use the result for "balanced" directly,
// so that ID has to stay in the list.
const PresetInfo* FindPreset(std::string_view id) {
  for (const auto& p : Presets())
    if (p.ID == id) return &p;
  return nullptr;
}
}  // namespace

// Hashes a normalised form of the rule, so equal rules get equal IDs without a stored number. Note
// is not part of the text, which lets a person edit it without changing the ID.
std::string IgnoreRule::ID() const {
  std::vector<std::string> baits;
  for (const auto& b : Baits) baits.push_back(ToLower(b));
  std::sort(baits.begin(), baits.end());
  // The zero bytes keep neighbouring fields apart: "ab" with "c" and "a" with "bc" would otherwise
  // give the same text.
  std::string text = ToLower(Path + '\0' + Signer + '\0' + SHA256 + '\0' + CommandLine);
  text += '\0';
  // Dir joins after the lower-casing above, so its case counts: "MyDir" and "mydir" give different
  // IDs.
  text += Dir;
  text += '\0';
  text += JoinStrings(baits, ",");
  text += '\0';
  text += Tricks ? "true" : "false";
  // The call below needs its leading :: because inside this class SHA256 means the member string,
  // not the OpenSSL function.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Six of the 32 digest bytes make the 12 digits.
  return Hex(std::string_view(reinterpret_cast<const char*>(digest), 6));
}

// Follows the case rules of ID but leaves out Baits and Tricks, so two rules can be for the same
// program and still have different IDs.
bool IgnoreRule::SameProgram(const IgnoreRule& o) const {
  return EqualFold(Path, o.Path) && EqualFold(Signer, o.Signer) && EqualFold(SHA256, o.SHA256) &&
         EqualFold(CommandLine, o.CommandLine) && Dir == o.Dir;
}

// An empty list places no limit and covers every bait; otherwise one entry has to match, ignoring
// case.
bool IgnoreRule::CoversBait(std::string_view bait_id) const {
  if (Baits.empty()) return true;
  return std::any_of(Baits.begin(), Baits.end(), [&](const std::string& b) { return EqualFold(b, bait_id); });
}

// A zero time means no pause. The end is exclusive: at PausedUntil itself the pause is over.
bool VirOzurav::Paused(const Time& now) const { return !PausedUntil.IsZero() && now.Before(PausedUntil); }

namespace {
template <size_t N>
bool Offered(const int (&choices)[N], int v) {
  return std::find(std::begin(choices), std::end(choices), v) != std::end(choices);
}
}  // namespace

// The first entry of the choices is the default, so reordering that array changes it. A stored 3
// is not offered and gives 4 hours.
std::chrono::hours Undo::Every() const {
  return std::chrono::hours(Offered(kEveryChoices, EveryHours) ? EveryHours : kEveryChoices[0]);
}

// Choices are in days and the result in hours: 7 gives 168, while 2 is not offered and gives 72.
std::chrono::hours Undo::Keep() const {
  return std::chrono::hours(24 * (Offered(kKeepChoices, KeepDays) ? KeepDays : kKeepChoices[0]));
}

int Undo::Cap() const {
  // 10, 15 and 20 were offered once; files that hold them keep them.
  if (Offered(kCapChoices, CapPercent) || CapPercent == 10 || CapPercent == 15 || CapPercent == 20) return CapPercent;
  return kCapChoices[0];
}

Status Config::ApplyPreset(std::string_view id) {
  const PresetInfo* p = FindPreset(id);
  if (!p) return Fail(Error::Refusal(fmt::format("unknown preset {}", Quote(id))));
  Preset = std::string(id);
  Responses = p->Responses;
  return Ok();
}

std::string Config::PresetName() const {
  const PresetInfo* p = FindPreset(Preset);
  return p ? p->Name : "Custom";
}

bool Config::Learning(const Time& now) const { return !LearningUntil.IsZero() && now.Before(LearningUntil); }

// During learning, tiers other than critical get no actions, whatever the responses say. A tier
// without an entry also gives an empty list.
std::vector<Action> Config::ActionsFor(std::string_view tier, const Time& now) const {
  if (Learning(now) && tier != kCritical) return {};
  auto it = Responses.find(std::string(tier));
  return it == Responses.end() ? std::vector<Action>{} : it->second;
}

// Tells whether learning would hold anything back. It is true for "strict", which acts on warn,
// and false for "balanced", which acts only on critical.
bool Config::LearningMatters() const {
  for (const auto& [tier, actions] : Responses)
    if (tier != kCritical && !actions.empty()) return true;
  return false;
}

// Sorts a copy, so the stored order stays. Paths that differ only in case keep their relative
// order because the sort is stable.
std::vector<IgnoreRule> Config::SortedIgnore() const {
  std::vector<IgnoreRule> out = Ignore;
  std::stable_sort(out.begin(), out.end(),
                   [](const IgnoreRule& a, const IgnoreRule& b) { return ToLower(a.Path) < ToLower(b.Path); });
  return out;
}

Config Defaults() {
  Config c;
  c.Version = kVersion;
  c.Preset = "balanced";
  c.Responses = FindPreset("balanced")->Responses;
  c.PhoneMinTier = kWarn;
  c.CleanRecent = true;
  c.InstantFreeze = true;
  c.AutoUpdate = true;
  return c;
}

std::string MarshalConfig(const Config& c) { return jsonf::Marshal(c); }

Status UnmarshalConfig(std::string_view text, Config& c) { return jsonf::Unmarshal(text, c); }

// A missing file becomes ErrNotInstalled so that callers can tell it from a read failure, which is
// passed on as it is.
Result<Config> LoadConfig() {
  const std::string path = paths::ConfigFile();
  auto data = ReadFile(path);
  if (!data) {
    if (IsNotExist(data.error())) return Fail(ErrNotInstalled);
    return Fail(data.error());
  }
  Config c = Defaults();
  // A file without "autoUpdate" means updates are off, although a new record has them on.
  c.AutoUpdate = false;
  // Emptied so that the balanced tiers can't mix with those in the file: {"warn": ["kill"]} must
  // load without a critical entry.
  c.Responses.clear();
  auto parsed = jsonf::Parse(*data);
  Status s = parsed ? jsonf::DecodeInto(*parsed, c) : Status(Fail(parsed.error()));
  // Covers both a failed parse and a failed decode. The code below relies on this return, since it
  // uses the parsed value without another check.
  if (!s) return Fail(Wrap(s.error(), "parse " + path));
  // A decoded "responses" object, even an empty one, stands. Without one, a
  // file that names the key (as null) wants no responses at all, and a file
  // without the key gets the balanced preset's.
  bool decoded = false;
  // With {"preset": "strict"} neither test finds the key, so balanced's responses are used. With
  // {"responses": null} nothing was decoded but the key is there, so the map stays empty.
  for (const auto& [k, v] : parsed->items())
    if (!v.is_null() && EqualFold(k, "responses")) decoded = true;
  if (!decoded && !parsed->contains("responses")) c.Responses = FindPreset("balanced")->Responses;
  return c;
}

// Only what the tables know is written, so a key that loading ignored is gone after the next save.
Status SaveConfig(const Config& c) { return jsonf::WriteJSONAtomic(paths::ConfigFile(), jsonf::Encode(c)); }

}  // namespace qvl::config
