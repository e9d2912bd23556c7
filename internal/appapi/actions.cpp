// Every action the app may ask for, checked and made into the arguments of
// one `qvl` run with machine-readable output. What the app sends never
// becomes a flag or a command word: it goes after "--", inside one
// "--flag=value" element after its own check, as one of a closed set of
// words, or on standard input re-encoded from the decoded record.
#include <fmt/format.h>

#include <map>

#include <nlohmann/json.hpp>

#include "appapi/appapi.h"
#include "appapi/internal.h"
#include "base/text.h"
#include "config/config.h"
#include "config/secrets.h"
#include "virozurav/virozurav.h"

namespace qvl::appapi {

namespace {

using nlohmann::json;
using Args = std::vector<std::string>;

// The unexpected value converts to a Status as well as to a Result<Invocation>, so the checks and
// the builders below can both end with it.
std::unexpected<Error> refuse(std::string text) { return Fail(Error::Refusal(std::move(text))); }

// The global options go just before the first "--", or at the end.
Invocation Finish(Args args, std::string stdin_text = "") {
  // With {"kill", "--", id} the run becomes kill --json --yes -- id. Behind the "--" the two
  // options would be taken for operands. Without a "--", as in {"test"}, they land at the end.
  auto at = std::find(args.begin(), args.end(), "--");
  // The insert may move the vector's storage, so the iterator it returns replaces the old one
  // before the next insert uses it.
  at = args.insert(at, "--json");
  args.insert(at + 1, "--yes");
  return Invocation{std::move(args), std::move(stdin_text)};
}

// A whole number written exactly as it reads back: digits only, no sign, no
// leading zero.
std::optional<int> Number(std::string_view s) { return detail::Digits(s, 9); }

// Writes the choices for a refusal with spaces between them: 1, 6 and 24 read as [1 6 24].
std::string ListText(std::span<const int> xs) {
  std::string out = "[";
  for (size_t i = 0; i < xs.size(); ++i) out += (i ? " " : "") + std::to_string(xs[i]);
  return out + "]";
}

// An exact match, so "On" and an empty argument are both refused by the switches.
bool OnOff(std::string_view s) { return s == "on" || s == "off"; }

// One request together with the checks its action may need. A check returns Ok or a refusal worded
// for the user and changes nothing, so a branch can chain them with TRY, and their order decides
// which refusal is seen when several things are wrong.
struct Ctx {
  std::string kind, id, arg;
  // Held by reference, so a Ctx must not outlive the Exists given to Prepare. The three strings
  // are copies of its own.
  const Exists& ex;

  Status none() const {
    if (!id.empty() || !arg.empty()) return refuse(kind + " takes no ID or argument");
    return Ok();
  }
  // Leaves the argument to the caller, which still has to check it.
  Status noID() const {
    if (!id.empty()) return refuse(kind + " takes no ID");
    return Ok();
  }
  // The form is checked before the lookup, so the lookup sees well-formed IDs and the second
  // message can show the ID without quoting it. An unset lookup counts as "no such alert": the
  // action is refused, and no empty callback is called.
  Status alert() const {
    if (!alertIDPattern(id)) return refuse("not an alert: " + Quote(id));
    if (!ex.Alert || !ex.Alert(id)) return refuse("no alert " + id);
    return Ok();
  }
  Status alertNoArg() const {
    if (auto st = alert(); !st) return st;
    if (!arg.empty()) return refuse(kind + " takes no argument");
    return Ok();
  }
  // The same two stages as for alerts: first the form, then the lookup, with an unset lookup
  // refusing.
  Status bait() const {
    if (!baitIDPattern(id)) return refuse("not a bait: " + Quote(id));
    if (!ex.Bait || !ex.Bait(id)) return refuse("no bait " + id);
    return Ok();
  }
  Status noArgKind() const {
    if (!arg.empty()) return refuse(kind + " takes no argument");
    return Ok();
  }
  // Looks at the argument before the ID, so a request that is wrong in both hears about the
  // argument.
  Status switchArgFirst() const {
    if (!OnOff(arg)) return refuse(fmt::format("{} takes on or off, not {}", kind, Quote(arg)));
    return noID();
  }
  // One message for both mistakes, given by the caller.
  Status switchOne(std::string msg) const {
    if (!id.empty() || !OnOff(arg)) return refuse(std::move(msg));
    return Ok();
  }
  // Compares numbers, while the callers put the original text into the flag. That holds together
  // because Number takes a number in the one form it reads back as: "06" is refused and doesn't
  // pass as 6.
  Status inList(std::span<const int> xs) const {
    if (auto n = Number(arg); n && std::find(xs.begin(), xs.end(), *n) != xs.end()) return Ok();
    return refuse(fmt::format("{} takes one of {}, not {}", kind, ListText(xs), Quote(arg)));
  }
};

// Returns from the enclosing function on failure, whether that gives back a Status or a Result,
// because the error is wrapped anew. The expression is evaluated once, and the trailing underscore
// keeps st_ apart from names the caller uses.
#define TRY(expr)                    \
  if (auto st_ = (expr); !st_) {     \
    return Fail(st_.error());        \
  }

// ---- the JSON arguments -------------------------------------------------------------

std::string Str(const json& j, const char* key) {
  // A missing key and a null both read as "", so callers can't tell them from an empty string. The
  // contains test has to come first: indexing a const json with an absent key is undefined.
  if (!j.contains(key) || j[key].is_null()) return "";
  // A number or a list under this key throws a json type error here and isn't turned into text.
  return j[key].get<std::string>();
}

// Turns the two lists of responses into a custom preset. Both flags are written even when a list
// was missing or null, because the empty list then goes through actionsFlag like a full one.
Result<Invocation> Responses(const Ctx& c) {
  TRY(c.noID());
  std::vector<std::string> warn, crit;
  TRY(detail::decodeArg(
      c.arg,
      [&](const json& j) {
        // A value that isn't a list of strings throws in get, before anything is built from it.
        if (j.contains("warn") && !j["warn"].is_null()) warn = j["warn"].get<std::vector<std::string>>();
        if (j.contains("critical") && !j["critical"].is_null()) crit = j["critical"].get<std::vector<std::string>>();
        return Ok();
      },
      {"warn", "critical"}));
  // The name passed here differs from the flag: the warn list is called "suspicious" to
  // actionsFlag but leaves as --warn.
  auto w = actionsFlag("suspicious", warn);
  if (!w) return Fail(w.error());
  auto k = actionsFlag("critical", crit);
  if (!k) return Fail(k.error());
  return Finish({"preset", "custom", "--warn=" + *w, "--critical=" + *k});
}

// Adds an ignore rule. The path is required to pass its check, while publisher, note and
// allowTricks are optional and leave their flags out when empty or false.
Result<Invocation> IgnoreAdd(const Ctx& c) {
  TRY(c.noID());
  std::string path, signer, note;
  bool tricks = false;
  TRY(detail::decodeArg(
      c.arg,
      [&](const json& j) {
        path = Str(j, "path");
        signer = Str(j, "signer");
        note = Str(j, "note");
        if (j.contains("allowTricks") && !j["allowTricks"].is_null()) tricks = j["allowTricks"].get<bool>();
        return Ok();
      },
      {"path", "signer", "note", "allowTricks"}));
  TRY(IgnorePattern(path));
  TRY(plainText("the publisher", signer, 200));
  // Counts the bytes left after trimming, so "  ab  " counts as 2 and is refused. An empty
  // publisher is fine and means that the rule has no signer flag.
  if (!signer.empty() && TrimSpace(signer).size() < 3) return refuse("the publisher's name is too short to pin anything");
  TRY(plainText("the note", note, 200));
  Args a = {"ignore", "add"};
  if (!signer.empty()) a.push_back("--signer=" + signer);
  if (!note.empty()) a.push_back("--note=" + note);
  if (tricks) a.push_back("--allow-tricks");
  // The path follows as an operand, so one that begins with a dash isn't read as an option. Finish
  // also looks for this mark to place the global options before it.
  a.push_back("--");
  a.push_back(path);
  return Finish(std::move(a));
}

// The keys of each sub-record of a phone setting.
const std::map<std::string, std::vector<std::string>>& PhoneKeys() {
  // These names have to match the keys PhoneSet reads. A key that is read there but not listed
  // here is refused before it gets that far.
  static const std::map<std::string, std::vector<std::string>> k = {
      {"ntfy", {"server", "topic", "token"}},
      {"pushover", {"appToken", "userKey"}},
      {"discord", {"webhookUrl"}},
      {"email", {"host", "port", "username", "password", "from", "to", "implicitTls"}},
  };
  return k;
}

// Decodes the record field by field, checks it and writes it out again from the decoded values.
// The result goes to standard input, which keeps tokens and the mail password out of the argument
// list.
Result<Invocation> PhoneSet(const Ctx& c) {
  TRY(c.noID());
  config::PhoneSetting ps;
  TRY(detail::decodeArg(
      c.arg,
      [&](const json& j) -> Status {
        // The list at the end of the decodeArg call names the top-level keys, so the keys inside a
        // sub-record are checked here. A null sub-record counts as left out.
        for (const auto& [sub, keys] : PhoneKeys()) {
          if (!j.contains(sub) || j[sub].is_null()) continue;
          if (!j[sub].is_object()) return refuse(fmt::format("not the settings this takes: {} has to be an object", sub));
          for (auto it = j[sub].begin(); it != j[sub].end(); ++it)
            if (std::find(keys.begin(), keys.end(), it.key()) == keys.end())
              return refuse(fmt::format("not the settings this takes: unknown field {}", Quote(it.key())));
        }
        ps.Kind = Str(j, "kind");
        ps.MinTier = Str(j, "minTier");
        // Gives a reference, never a copy: either into j or to one static empty object. That is
        // why the email part can be held by reference below, and why a missing sub-record reads as
        // empty strings.
        auto sub = [&](const char* name) -> const json& {
          static const json empty = json::object();
          return j.contains(name) && j[name].is_object() ? j[name] : empty;
        };
        ps.Ntfy.Server = Str(sub("ntfy"), "server");
        ps.Ntfy.Topic = Str(sub("ntfy"), "topic");
        ps.Ntfy.Token = Str(sub("ntfy"), "token");
        ps.Pushover.AppToken = Str(sub("pushover"), "appToken");
        ps.Pushover.UserKey = Str(sub("pushover"), "userKey");
        ps.Discord.WebhookURL = Str(sub("discord"), "webhookUrl");
        const json& e = sub("email");
        ps.Email.Host = Str(e, "host");
        // Without a port the record keeps the default it was built with.
        if (e.contains("port") && !e["port"].is_null()) ps.Email.Port = e["port"].get<int>();
        ps.Email.Username = Str(e, "username");
        ps.Email.Password = Str(e, "password");
        ps.Email.From = Str(e, "from");
        ps.Email.To = Str(e, "to");
        if (e.contains("implicitTls") && !e["implicitTls"].is_null()) ps.Email.ImplicitTLS = e["implicitTls"].get<bool>();
        return Ok();
      },
      {"kind", "ntfy", "pushover", "discord", "email", "minTier"}));
  // Mind the sense of these four: true means that the sub-record is blank, equal to a default one,
  // not that this kind was chosen.
  const bool ntfy = ps.Ntfy == config::NtfyConfig{}, push = ps.Pushover == config::PushoverConfig{},
             disc = ps.Discord == config::DiscordConfig{}, mail = ps.Email == config::EmailConfig{};
  // A sub-record may be filled in just when its kind is the chosen one. With kind ntfy and a
  // Discord address, disc is false and the kind isn't discord, so the whole is false. An unlisted
  // kind gets past this line if the four are blank, so this test alone doesn't settle the kind.
  const bool only = (ps.Kind == "ntfy" || ntfy) && (ps.Kind == "pushover" || push) &&
                    (ps.Kind == "discord" || disc) && (ps.Kind == "email" || mail);
  if (!only) return refuse(fmt::format("these settings are for {} but hold another kind's too", ps.Kind));
  // An empty tier passes here, so the app may leave it out.
  if (!ps.MinTier.empty() && ps.MinTier != "info" && ps.MinTier != "warn" && ps.MinTier != "critical")
    return refuse("minTier is info, warn or critical");
  TRY(ps.Check(true));
  return Finish({"phone", "set"}, config::MarshalPhoneSetting(ps));
}

Result<Invocation> CanaryOn(const Ctx& c) {
  TRY(c.noID());
  std::string email;
  TRY(detail::decodeArg(
      c.arg,
      [&](const json& j) {
        email = Str(j, "email");
        return Ok();
      },
      {"email"}));
  if (!config::ValidEmail(email)) return refuse("that isn't an email address");
  // Builds a new object around the checked address, so nothing else from the app's JSON reaches
  // the command.
  json out = json::object();
  out["email"] = email;
  return Finish({"canary", "on"}, out.dump());
}

// ---- the two halves of the table ------------------------------------------------------

Result<Invocation> prepareMore(const Ctx& c);

// Matches the kind against fixed words. A matching branch returns, with a run or with a refusal,
// and what matches nothing goes on to prepareMore. A kind handled here therefore hides a branch of
// the same name there. Where k itself is used as a command word, it has already been compared with
// those fixed words.
Result<Invocation> prepareFirst(const Ctx& c) {
  const std::string& k = c.kind;
  const std::string& id = c.id;
  const std::string& arg = c.arg;
  // Catches and alerts.
  if (k == "test") {
    TRY(c.none());
    return Finish({"test"});
  }
  if (k == "kill" || k == "resume") {
    TRY(c.alertNoArg());
    return Finish({k, "--", id});
  }
  if (k == "trust") {
    TRY(c.alert());
    if (!arg.empty() && arg != "once") return refuse(fmt::format("{} takes once or nothing, not {}", k, Quote(arg)));
    if (arg == "once") return Finish({"trust", "--once", "--", id});
    return Finish({"trust", "--", id});
  }
  if (k == "release") {
    if (!arg.empty()) return refuse("release takes no argument");
    // Without an ID the run names no alert, so there is nothing to look up. Once an ID is given it
    // has to exist.
    if (id.empty()) return Finish({"release"});
    TRY(c.alert());
    return Finish({"release", "--", id});
  }
  if (k == "export-ioc") {
    TRY(c.alertNoArg());
    return Finish({"export-ioc", "--downloads", "--", id});
  }
  if (k == "alert-json") {
    TRY(c.alertNoArg());
    return Finish({"alerts", "json", "--", id});
  }
  if (k == "autopsy-now") {
    TRY(c.alertNoArg());
    return Finish({"autopsy", "--now", "--", id});
  }
  if (k == "step-done" || k == "step-undo") {
    TRY(c.alert());
    if (!hex12Pattern(arg)) return refuse("not a step: " + Quote(arg));
    if (k == "step-undo") return Finish({"alerts", "done", "--undo", "--", id, arg});
    return Finish({"alerts", "done", "--", id, arg});
  }
  if (k == "webhook-delete" || k == "bot-report") {
    TRY(c.alert());
    // Both ends are tested because Number also accepts 0. The text passed on is the one that was
    // parsed, so 1 and 999 pass while 0 and 1000 are refused.
    auto n = Number(arg);
    if (!n || *n < 1 || *n > 999)
      return refuse(fmt::format("{} takes the address's number (1 to 999), not {}", k, Quote(arg)));
    return Finish({"ioc", k, "--", id, arg});
  }
  // Protection and trust.
  if (k == "preset") {
    if (!id.empty()) return refuse("preset takes no ID");
    if (arg != "alert" && arg != "balanced" && arg != "strict") return refuse("no protection level " + Quote(arg));
    return Finish({"preset", arg});
  }
  if (k == "responses") return Responses(c);
  if (k == "learn-days") {
    TRY(c.noID());
    auto n = Number(arg);
    // Number yields no negative values, so the upper end is the one left to test: 0 and 30 pass,
    // 31 doesn't.
    if (!n || *n > 30) return refuse("learning mode is 0 (off) to 30 days");
    return Finish({"learn", "--days=" + arg});
  }
  if (k == "learn-trust") {
    TRY(c.noID());
    const auto parts = Split(arg, ",");
    if (arg.empty() || parts.size() > 50) return refuse("say which programs to trust (1 to 50)");
    // Each piece must pass, because the list then goes into the flag as it came, commas included.
    for (const auto& p : parts)
      if (!hex12Pattern(p)) return refuse("not a program to trust: " + Quote(p));
    return Finish({"learn", "--trust=" + arg});
  }
  if (k == "ignore-add") return IgnoreAdd(c);
  if (k == "ignore-remove") {
    if (!arg.empty()) return refuse("ignore-remove takes no argument");
    if (!hex12Pattern(id)) return refuse("not a rule: " + Quote(id));
    // As with alerts and baits, an unset lookup refuses the rule.
    if (!c.ex.Rule || !c.ex.Rule(id)) return refuse("no rule " + id);
    return Finish({"ignore", "remove", "--", id});
  }
  // Switches.
  if (k == "agents" || k == "miners" || k == "instant" || k == "recorder" || k == "clipboard") {
    TRY(c.switchArgFirst());
    return Finish({k, arg});
  }
  if (k == "auto-update") {
    TRY(c.switchArgFirst());
    return Finish({"update", "auto", arg});
  }
  if (k == "undo" || k == "recent") {
    // The ID is looked at first here, the reverse of switchArgFirst, which changes the refusal
    // when both are wrong.
    TRY(c.noID());
    if (!OnOff(arg)) return refuse(fmt::format("{} takes on or off, not {}", k, Quote(arg)));
    return Finish({k, arg});
  }
  if (k == "virozurav") {
    TRY(c.switchOne("virozurav takes on or off"));
    return Finish({"virozurav", arg});
  }
  if (k == "weekly-summary") {
    TRY(c.switchOne(k + " takes on or off"));
    return Finish({"phone", "weekly", arg});
  }
  if (k == "tray" || k == "open-at-startup") {
    TRY(c.switchOne(k + " takes on or off"));
    return Finish({k, arg});
  }
  return prepareMore(c);
}

// Takes the kinds that prepareFirst didn't match. A kind with no branch in either half ends at the
// refusal on the last line, so a new action does nothing until it is given one.
Result<Invocation> prepareMore(const Ctx& c) {
  const std::string& k = c.kind;
  const std::string& id = c.id;
  const std::string& arg = c.arg;
  // Updates, repair and removal.
  if (k == "update" || k == "update-check" || k == "doctor" || k == "doctor-fix") {
    TRY(c.none());
    if (k == "update") return Finish({"update"});
    if (k == "update-check") return Finish({"update", "--check"});
    if (k == "doctor") return Finish({"doctor"});
    return Finish({"doctor", "--fix"});
  }
  if (k == "update-channel") {
    if (!id.empty()) return refuse("update-channel takes no ID");
    if (arg != "stable" && arg != "beta") return refuse("update-channel takes stable or beta, not " + Quote(arg));
    return Finish({"update", "channel", arg});
  }
  if (k == "uninstall") {
    if (!id.empty()) return refuse("uninstall takes no ID");
    // An empty argument is the plain removal. The word purge adds --purge, and both forms carry
    // --from-app.
    if (!arg.empty() && arg != "purge") return refuse("uninstall takes \"\" or purge, not " + Quote(arg));
    if (arg == "purge") return Finish({"uninstall", "--purge", "--from-app"});
    return Finish({"uninstall", "--from-app"});
  }
  // Phone, canary tokens and traps.
  if (k == "phone-test" || k == "phone-off" || k == "clipboard-test" || k == "miners-test") {
    TRY(c.none());
    if (k == "phone-test") return Finish({"phone", "test"});
    if (k == "phone-off") return Finish({"phone", "off"});
    if (k == "clipboard-test") return Finish({"clipboard", "test"});
    return Finish({"miners", "test"});
  }
  if (k == "phone-tier") {
    TRY(c.noID());
    if (arg != "info" && arg != "warn" && arg != "critical")
      return refuse(fmt::format("no such alerts: {} (info, warn or critical)", Quote(arg)));
    return Finish({"phone", "tier", arg});
  }
  if (k == "phone-set") return PhoneSet(c);
  if (k == "canary-on") return CanaryOn(c);
  if (k == "clipboard-key") {
    if (!arg.empty()) return refuse("clipboard-key takes no argument");
    // The wallet address arrives as the ID, not as the argument, and ValidWallet takes the place
    // of a lookup.
    if (!ValidWallet(id)) return refuse("that isn't a wallet address QVL puts out");
    return Finish({"clipboard", "key", "--", id});
  }
  // Decoys.
  if (k == "bait-show" || k == "bait-remove" || k == "bait-replant") {
    TRY(c.noArgKind());
    TRY(c.bait());
    // Cuts off the five characters of "bait-", so bait-show becomes the command word show.
    return Finish({"bait", k.substr(5), "--", id});
  }
  if (k == "bait-add") {
    TRY(c.noArgKind());
    // IDs with the custom- prefix are refused even when they are well formed, because this action
    // takes baits from the catalog.
    if (!baitIDPattern(id) || id.starts_with("custom-")) return refuse("not a bait from the catalog: " + Quote(id));
    if (!c.ex.Catalog || !c.ex.Catalog(id)) return refuse("no bait " + id + " in the catalog");
    return Finish({"bait", "add", "--", id});
  }
  if (k == "bait-add-file") {
    TRY(c.noID());
    TRY(CustomBaitPath(arg));
    // --file stands alone as a switch and the path comes behind "--" as an operand, so a path
    // starting with a dash stays a path.
    return Finish({"bait", "add", "--file", "--", arg});
  }
  if (k == "bait-rename") {
    TRY(c.none());
    return Finish({"bait", "rename"});
  }
  // Ransomware undo.
  if (k == "undo-now") {
    TRY(c.none());
    return Finish({"undo", "now"});
  }
  if (k == "undo-every" || k == "undo-keep" || k == "undo-cap") {
    TRY(c.noID());
    // The three share the command "undo set" and differ in the unit added to the number: h for
    // hours, d for days, none for the cap.
    if (k == "undo-every") {
      TRY(c.inList(config::kEveryChoices));
      return Finish({"undo", "set", "--every=" + arg + "h"});
    }
    if (k == "undo-keep") {
      TRY(c.inList(config::kKeepChoices));
      return Finish({"undo", "set", "--keep=" + arg + "d"});
    }
    TRY(c.inList(config::kCapChoices));
    return Finish({"undo", "set", "--cap=" + arg});
  }
  if (k == "undo-preview") {
    TRY(c.alert());
    if (!arg.empty()) return refuse("undo-preview takes no argument");
    return Finish({"undo", "preview", "--", id});
  }
  if (k == "undo-restore") {
    TRY(c.alert());
    const auto comma = arg.find(',');
    // Without a comma, find gives npos and substr takes the whole argument as the digest, with
    // rest empty. "D,unsure" splits into D and unsure, and "D," is handled like plain "D".
    const std::string digest = arg.substr(0, comma);
    const std::string rest = comma == std::string::npos ? "" : arg.substr(comma + 1);
    if (!digestPattern(digest) || (!rest.empty() && rest != "unsure"))
      return refuse("undo-restore takes the preview's digest (and ,unsure), not " + Quote(arg));
    if (rest == "unsure") return Finish({"undo", "restore", "--plan=" + digest, "--unsure", "--", id});
    return Finish({"undo", "restore", "--plan=" + digest, "--", id});
  }
  // Network shield.
  if (k == "virozurav-list") {
    // The ID has to name a known category before it is passed on, and an unknown one is shown
    // quoted.
    if (!virozurav::CategoryByID(id)) return refuse("no VirOzurav list " + Quote(id));
    if (!OnOff(arg)) return refuse("virozurav-list takes on or off");
    return Finish({"virozurav", "lists", "--", id, arg});
  }
  if (k == "virozurav-allow" || k == "virozurav-unallow") {
    TRY(c.noID());
    auto site = virozurav::ParseSite(arg);
    if (!site) return refuse(site.error().Text());
    // Passes on the site as ParseSite returned it, not the text the app sent. The substr drops the
    // ten characters of "virozurav-", which leaves allow or unallow.
    return Finish({"virozurav", k.substr(10), "--", *site});
  }
  if (k == "virozurav-pause") {
    TRY(c.noID());
    auto n = Number(arg);
    // "off" is tested first since it isn't a number. After that, n is read just when the parse
    // succeeded. The upper end of 1440 minutes is one day.
    if (arg != "off" && (!n || *n < 1 || *n > 1440)) return refuse("pause is 1 to 1440 minutes, or off");
    return Finish({"virozurav", "pause", arg});
  }
  if (k == "virozurav-forget" || k == "virozurav-update") {
    TRY(c.none());
    return Finish({"virozurav", k.substr(10)});
  }
  return refuse("unknown action " + Quote(k));
}

}  // namespace

Result<Invocation> Prepare(std::string_view kind, std::string_view id, std::string_view arg, const Exists& ex) {
  // Bounds the sizes before anything is copied or parsed. A text of exactly 8192 bytes still
  // passes.
  if (id.size() > 8192 || arg.size() > 8192) return refuse(std::string(kind) + ": too long");
  return prepareFirst(Ctx{std::string(kind), std::string(id), std::string(arg), ex});
}

}  // namespace qvl::appapi
