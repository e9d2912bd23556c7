// The alert record: its methods and how it is stored.
#include <algorithm>
#include <array>

#include "alerts/alerts.h"
#include "alerts/tables.h"
#include "base/hooks.h"
#include "base/text.h"
#include "classify/tables.h"
#include "paths/paths.h"
#include "origin/tables.h"
#include "procinfo/tables.h"
#include "provenance/tables.h"

namespace qvl::jsonf {

using namespace alerts;

namespace {

// A record held in a std::optional: left out when absent.
template <class R, class T>
Field<R> Opt(std::string key, std::optional<T> R::*m) {
  // Must be built before key is moved into the field below. It names the member in decoding
  // errors.
  std::string where = std::string(TableOf<R>::kName) + "." + key;
  // The fourth entry tells absence and the fifth dereferences without a check, so encoding relies
  // on absent values being skipped first. Absence is the only test: a record that is present but
  // blank is still written.
  return Field<R>{
      std::move(key),
      Mode::OmitEmpty,
      true,
      [m](const R& r) { return !(r.*m).has_value(); },
      [m](const R& r) { return Codec<T>::Put(*(r.*m)); },
      [m, where](const Json& j, R& r, std::string_view) {
        // A value already there is kept and decoded over, not reset first.
        if (!(r.*m)) (r.*m).emplace();
        return Codec<T>::Get(j, *(r.*m), where);
      },
  };
}

// Case is ignored, so a member spelled "Kind" counts as the field "kind" and can't also be kept as
// an unknown one.
template <class R>
bool tableHas(std::string_view key) {
  for (const auto& f : TableOf<R>::Get())
    if (f.key == key || EqualFold(f.key, key)) return true;
  return false;
}

// The kept members as an object; anything else reads as none.
Json otherOf(const std::string& other) {
  if (other.empty()) return Json::object();
  auto j = Parse(other);
  // Text that doesn't parse, or isn't an object, counts as no kept members, so callers need no
  // error path.
  return j && j->is_object() ? *j : Json::object();
}

// The table's fields and the kept members, keys in `order` first and any
// other kept member after them in the order it was read.
template <class R>
Json encodeKeeping(const R& r, const std::string& other, std::span<const std::string_view> order) {
  // Encode has to work from the field table: going through Codec<R>::Put would lead straight back
  // here.
  const Json known = Encode(r);
  const Json rest = otherOf(other);
  Json out = Json::object();
  // A kept member is used only when no field has its name. A field left out because it is empty,
  // such as a zero "retryAt", therefore can't come back with an old value from the kept text.
  for (const auto key : order) {
    const std::string k(key);
    if (known.contains(k))
      out[k] = known[k];
    else if (rest.contains(k) && !tableHas<R>(k))
      out[k] = rest[k];
  }
  // Both order lists name all fields of their tables today, so this adds nothing yet; it catches a
  // field that is added to a table but not to its list.
  for (const auto& [k, v] : known.items())
    if (!out.contains(k)) out[k] = v;
  // Members that neither the table nor the order list knows still survive a load and save.
  for (const auto& [k, v] : rest.items())
    if (!out.contains(k) && !tableHas<R>(k)) out[k] = v;
  return out;
}

// Members the table knows are decoded into the record; the others join the
// kept ones (a member read again replaces the kept value).
template <class R>
Status decodeKeeping(const Json& j, R& r, std::string& other) {
  // A null changes neither the fields nor the kept members.
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Fail(TypeError(j, TableOf<R>::kName, "object"));
  Json known = Json::object();
  // Starts from what is kept already, so decoding a second text adds to it.
  Json rest = otherOf(other);
  // For a takedown, {"kind":"x","ref":7} sends "kind" to the fields and "ref" to the kept members.
  for (const auto& [k, v] : j.items()) (tableHas<R>(k) ? known : rest)[k] = v;
  // No members are stored as "" rather than "{}". This is set before the fields are decoded, so it
  // has changed even when a field then fails.
  other = rest.empty() ? std::string() : Dump(rest, -1);
  return DecodeInto(known, r);
}

// Where the autopsy writes its members; only some of them are fields here.
constexpr std::array<std::string_view, 28> kAutopsyOrder = {
    "started",       "finished",       "answer",     "headline",    "summary",      "steps",  "unsure",
    "leads",         "sent",           "sentWhy",    "sends",       "processStart", "baitAt", "reads",
    "watched",       "openFiles",      "staged",     "stagedWhere", "unpacked",     "left",   "addresses",
    "memoryScanned", "attackerWallet", "walletNote", "evidence",    "memoryImage",  "notes",  "clients",
};
constexpr std::array<std::string_view, 6> kTakedownOrder = {"kind", "value", "state", "words", "time", "retryAt"};

}  // namespace

// No field may be left out, so a hit is stored with all its keys even when some are blank.
const Table<BaitHit>& TableOf<BaitHit>::Get() {
  // Built on first use, which C++ makes thread-safe for a local static and which avoids depending
  // on the start-up order of other source files.
  static const Table<BaitHit> t = {
      F("id", &BaitHit::ID),         F("name", &BaitHit::Name), F("path", &BaitHit::Path),
      F("access", &BaitHit::Access), F("time", &BaitHit::Time),
  };
  return t;
}

// A failure is stored as an explicit "ok": false; only an empty detail is left out.
const Table<ActionResult>& TableOf<ActionResult>::Get() {
  static const Table<ActionResult> t = {
      F("action", &ActionResult::Action),
      F("ok", &ActionResult::OK),
      F("detail", &ActionResult::Detail, Mode::OmitEmpty),
      F("time", &ActionResult::Time),
  };
  return t;
}

// Lists only the members held as fields. The codec below joins them with the ones in Other.
const Table<Takedown>& TableOf<Takedown>::Get() {
  static const Table<Takedown> t = {
      F("kind", &Takedown::Kind),   F("value", &Takedown::Value), F("state", &Takedown::State),
      F("words", &Takedown::Words), F("time", &Takedown::Time),   F("retryAt", &Takedown::RetryAt, Mode::OmitEmpty),
  };
  return t;
}

// Every member can be left out, so a Mine that is present but blank is stored as an empty object
// and still reads back as present.
const Table<Mine>& TableOf<Mine>::Get() {
  static const Table<Mine> t = {
      F("pool", &Mine::Pool, Mode::OmitEmpty),
      F("wallet", &Mine::Wallet, Mode::OmitEmpty),
      F("agent", &Mine::Agent, Mode::OmitEmpty),
  };
  return t;
}

// The signature is written even for a module that was skipped.
const Table<Module>& TableOf<Module>::Get() {
  static const Table<Module> t = {
      F("path", &Module::Path),
      F("skip", &Module::Skip, Mode::OmitEmpty),
      F("sha256", &Module::SHA256, Mode::OmitEmpty),
      F("signature", &Module::Signature),
  };
  return t;
}

// Dir and SID have no row, so they are empty after a reload. Any new member that should be stored
// needs a row here.
const Table<Hosted>& TableOf<Hosted>::Get() {
  static const Table<Hosted> t = {
      F("kind", &Hosted::Kind),
      F("path", &Hosted::Path, Mode::OmitEmpty),
      F("entry", &Hosted::Entry, Mode::OmitEmpty),
      F("via", &Hosted::Via, Mode::OmitEmpty),
      F("code", &Hosted::Code, Mode::OmitEmpty),
      F("clsid", &Hosted::CLSID, Mode::OmitEmpty),
      F("remote", &Hosted::Remote, Mode::OmitEmpty),
      F("missing", &Hosted::Missing, Mode::OmitEmpty),
      F("bait", &Hosted::Bait, Mode::OmitEmpty),
      F("skip", &Hosted::Skip, Mode::OmitEmpty),
      F("linkedBefore", &Hosted::LinkedBefore, Mode::OmitEmpty),
      F("unchecked", &Hosted::Unchecked, Mode::OmitEmpty),
      F("sha256", &Hosted::SHA256, Mode::OmitEmpty),
      Opt("signature", &Hosted::Signature),
      Opt("origin", &Hosted::Origin),
  };
  return t;
}

// The pid, image and signature are written whatever they hold; the other members appear only when
// set.
const Table<Process>& TableOf<Process>::Get() {
  static const Table<Process> t = {
      F("pid", &Process::PID),
      F("image", &Process::Image),
      F("commandLine", &Process::CommandLine, Mode::OmitEmpty),
      F("dir", &Process::Dir, Mode::OmitEmpty),
      F("user", &Process::User, Mode::OmitEmpty),
      F("sha256", &Process::SHA256, Mode::OmitEmpty),
      F("signature", &Process::Signature),
      F("tooBig", &Process::TooBig, Mode::OmitEmpty),
      F("parents", &Process::Parents, Mode::OmitEmpty),
      F("connections", &Process::Connections, Mode::OmitEmpty),
      F("treePids", &Process::TreePIDs, Mode::OmitEmpty),
      F("exited", &Process::Exited, Mode::OmitEmpty),
      Opt("origin", &Process::Origin),
      Opt("hosted", &Process::Hosted),
      F("modules", &Process::Modules, Mode::OmitEmpty),
      F("modulesMore", &Process::ModulesMore, Mode::OmitEmpty),
      F("modulesIncomplete", &Process::ModulesIncomplete, Mode::OmitEmpty),
  };
  return t;
}

// Autopsy has no field for these records: "clients" is missing from its table, so loading and
// saving an alert carries that list through Other without using this table.
const Table<ClientFix>& TableOf<ClientFix>::Get() {
  static const Table<ClientFix> t = {
      F("client", &ClientFix::Client),
      F("path", &ClientFix::Path),
      F("found", &ClientFix::Found),
      F("mod", &ClientFix::Mod, Mode::OmitEmpty),
      F("loads", &ClientFix::Loads, Mode::OmitEmpty),
      F("links", &ClientFix::Links, Mode::OmitEmpty),
      F("changed", &ClientFix::Changed, Mode::OmitEmpty),
      F("restored", &ClientFix::Restored),
      F("problem", &ClientFix::Problem, Mode::OmitEmpty),
      F("evidence", &ClientFix::Evidence, Mode::OmitEmpty),
      F("sha256", &ClientFix::SHA256, Mode::OmitEmpty),
      F("time", &ClientFix::Time),
  };
  return t;
}

// The members of the findings the alert store and its answers read. The
// finish time is written even while it is zero.
const Table<Autopsy>& TableOf<Autopsy>::Get() {
  // A row here also takes its key out of Other, because decodeKeeping sorts members by this table.
  static const Table<Autopsy> t = {
      F("finished", &Autopsy::Finished),
      F("answer", &Autopsy::Answer),
      F("steps", &Autopsy::Steps, Mode::OmitEmpty),
      F("evidence", &Autopsy::Evidence, Mode::OmitEmpty),
      F("memoryImage", &Autopsy::MemoryImage, Mode::OmitEmpty),
  };
  return t;
}

// Unlike Takedown and Autopsy, Alert has no Other, so a stored member without a row here has
// nowhere to go and is lost at the next save.
const Table<Alert>& TableOf<Alert>::Get() {
  static const Table<Alert> t = {
      F("id", &Alert::ID),
      F("time", &Alert::Time),
      F("kind", &Alert::Kind),
      F("tier", &Alert::Tier),
      F("title", &Alert::Title),
      F("summary", &Alert::Summary, Mode::OmitEmpty),
      F("learning", &Alert::Learning, Mode::OmitEmpty),
      F("test", &Alert::Test, Mode::OmitEmpty),
      F("baits", &Alert::Baits, Mode::OmitEmpty),
      Opt("process", &Alert::Process),
      F("verdict", &Alert::Verdict),
      F("actions", &Alert::Actions, Mode::OmitEmpty),
      F("latencyMs", &Alert::LatencyMS, Mode::OmitEmpty),
      F("deliveryMs", &Alert::DeliveryMS, Mode::OmitEmpty),
      F("instant", &Alert::Instant, Mode::OmitEmpty),
      F("status", &Alert::Status),
      F("note", &Alert::Note, Mode::OmitEmpty),
      Opt("autopsy", &Alert::Autopsy),
      Opt("mine", &Alert::Mine),
      F("undone", &Alert::Undone, Mode::OmitEmpty),
      F("ticks", &Alert::Ticks, Mode::OmitEmpty),
      F("takedowns", &Alert::Takedowns, Mode::OmitEmpty),
  };
  return t;
}

// The wording records as the desktop app and the notices read them.
const Table<ChainStep>& TableOf<ChainStep>::Get() {
  // A pid of 0 is left out, so readers must take a missing pid as unknown or zero.
  static const Table<ChainStep> t = {
      F("name", &ChainStep::Name, Mode::OmitEmpty),
      F("pid", &ChainStep::PID, Mode::OmitEmpty),
      F("ended", &ChainStep::Ended, Mode::OmitEmpty),
  };
  return t;
}

// Signer and vendor are written even when empty; noun and name apply only to some values of "of".
const Table<SecurityNote>& TableOf<SecurityNote>::Get() {
  static const Table<SecurityNote> t = {
      F("of", &SecurityNote::Of),
      F("noun", &SecurityNote::Noun, Mode::OmitEmpty),
      F("name", &SecurityNote::Name, Mode::OmitEmpty),
      F("signer", &SecurityNote::Signer),
      F("vendor", &SecurityNote::Vendor),
  };
  return t;
}

// Judged by the encoded object, in which the five fields without OmitEmpty appear even when blank,
// so a takedown doesn't count as empty.
bool Codec<Takedown>::Empty(const Takedown& r) { return Codec<Takedown>::Put(r).empty(); }
Json Codec<Takedown>::Put(const Takedown& r) { return encodeKeeping(r, r.Other, kTakedownOrder); }
// The place name passed in isn't needed, as decodeKeeping takes the name for its own error from
// the table.
Status Codec<Takedown>::Get(const Json& j, Takedown& r, std::string_view) { return decodeKeeping(j, r, r.Other); }

// Put can't decide this, because "finished" is written even while zero. Other is parsed rather
// than compared with "", so "{}" counts as nothing too. An alert's own autopsy member goes by
// presence instead, so one that has just started is still stored.
bool Codec<Autopsy>::Empty(const Autopsy& r) {
  return r.Finished.IsZero() && r.Steps.empty() && r.Answer.empty() && r.Evidence.empty() && !r.MemoryImage &&
         otherOf(r.Other).empty();
}
Json Codec<Autopsy>::Put(const Autopsy& r) { return encodeKeeping(r, r.Other, kAutopsyOrder); }
Status Codec<Autopsy>::Get(const Json& j, Autopsy& r, std::string_view) { return decodeKeeping(j, r, r.Other); }

}  // namespace qvl::jsonf

namespace qvl::alerts {

// ID, name and time don't matter: reading the same file again later is the same hit, while writing
// to it is another.
bool BaitHit::SameHit(const BaitHit& o) const { return Access == o.Access && paths::Same(Path, o.Path); }

// Any other word, including an empty state, means the address still counts as up.
bool Takedown::Done() const { return State == "deleted" || State == "already-gone"; }

// The pool gets no line, so a record with only a pool gives an empty list.
std::vector<std::string> Mine::Lines() const {
  std::vector<std::string> out;
  if (!Wallet.empty()) out.push_back("Wallet it mines for: " + Wallet);
  if (!Agent.empty()) out.push_back("Miner: " + Agent);
  return out;
}

// Every reason for not having examined the file must be absent. A "dll" with a path counts, but
// not once Skip holds a reason or Bait a decoy's ID.
bool Hosted::File() const {
  return !Path.empty() && !Remote && !Missing && !Unchecked && Skip.empty() && Bait.empty() && Kind != "url" &&
         Kind != "code";
}

void Alert::AddAction(std::string_view action, const Error* err, std::string_view detail) {
  std::string d(detail);
  // Trimming covers an empty detail: "" and "access denied" give "access denied" without a leading
  // blank. Without an error the detail is stored as given.
  if (err) d = std::string(TrimSpace(d + " " + err->Text()));
  Actions.push_back(ActionResult{.Action = std::string(action), .OK = err == nullptr, .Detail = d, .Time = Now()});
}

// One success is enough; a later failure of the same action doesn't cancel it.
bool Alert::Did(std::string_view action) const {
  return std::ranges::any_of(Actions, [&](const ActionResult& r) { return r.OK && r.Action == action; });
}

bool Alert::Ticked(std::string_view key) const { return std::ranges::find(Ticks, key) != Ticks.end(); }

// Erasing first keeps a key from appearing twice and moves one ticked again to the end: a, b
// becomes b, a after ticking a. The key must not view a string inside Ticks, since the erase would
// change it before it is appended.
void Alert::SetTick(std::string_view key, bool on) {
  std::erase(Ticks, key);
  if (on) Ticks.emplace_back(key);
}

// The pointer leads into Takedowns and is good only until that list changes, for instance when
// SetTakedown appends.
const alerts::Takedown* Alert::TakedownOf(std::string_view value) const {
  for (const auto& t : Takedowns)
    if (t.Value == value) return &t;
  return nullptr;
}

// Finds the same first match as TakedownOf. The whole record is replaced, Other included, so a
// caller who wants to keep the extra members has to start from a copy of the old one.
void Alert::SetTakedown(const alerts::Takedown& t) {
  for (auto& old : Takedowns)
    if (old.Value == t.Value) {
      old = t;
      return;
    }
  Takedowns.push_back(t);
}

std::string MarshalAlert(const Alert& a) { return jsonf::Marshal(a); }

// Decodes over what the alert already holds: an autopsy that is present keeps its earlier Other
// members. Pass a fresh Alert to get only what the text says, and don't rely on its contents after
// an error, as part of it may have been filled.
Status UnmarshalAlert(std::string_view text, Alert& a) { return jsonf::Unmarshal(text, a); }

}  // namespace qvl::alerts
