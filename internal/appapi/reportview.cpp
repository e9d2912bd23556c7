// The autopsy's findings reshaped for the alert screen: display names, tags,
// counts, offsets from the moment the decoy was opened, a tone, one timeline
// of what happened, and the autopsy's own titled sections.
#include <algorithm>

#include <fmt/format.h>

#include "appapi/viewrec.h"
#include "autopsy/addresses.h"
#include "autopsy/record.h"
#include "autopsy/report.h"
#include "base/text.h"
#include "takedown/takedown.h"

namespace qvl::appapi::detail {

// report() fills this record by position, so field order matters here: swapping two neighbouring
// strings would still compile and put values under the wrong keys. The same holds for the other
// records it fills with brace lists.
struct ReadRec {
  std::string store, name, kind, path;
  Time at;
  int64_t offsetMs = 0;
  int count = 0;
  uint32_t pid = 0;
  std::string image, how;
};

// `to` and `host` are both kept because the timeline prefers the host name for its label and shows
// `to` as the detail. `after` is what marks the send as bad there, and offsetMs is measured to
// `first`, not `last`.
struct SendRec {
  std::string to, host;
  int64_t bytes = 0, bytesAfter = 0;
  bool after = false;
  Time first, last;
  int64_t offsetMs = 0, conns = 0;
  bool lan = false, udp = false;
  uint32_t pid = 0;
  std::string image, via;
};

struct TakedownRec {
  std::string state, words;
  Time time, retryAt;
};

// `n` is the address's place in the autopsy's list, counted from 1. An empty `action` means there
// is nothing to offer for this address, and `takedown` is set only when the alert holds a takedown
// for the same value.
struct AddressRec {
  std::string kind, label, value, where;
  bool shareable = false;
  int n = 0;
  std::string action;
  std::optional<TakedownRec> takedown;
};

struct StagedEntryRec {
  std::string name;
  int64_t size = 0;
  std::string tag, what;
};

// `baits` and `real` are tallied from the tags of `entries` alone; `more` is carried over as it is
// and adds to neither.
struct StagedRec {
  std::string path, name, folder;
  int64_t size = 0;
  Time appeared;
  bool heldOpen = false;
  std::string what, archive;
  std::vector<StagedEntryRec> entries;
  int more = 0;
  bool saved = false;
  int baits = 0, real = 0;
};

struct UnpackedRec {
  std::string dir;
  int files = 0;
  int64_t size = 0;
};

// `state` is "watched", "absent" or "not-seen", and `why` is filled only for the last.
struct WatchedRec {
  std::string name, state, why;
  Time since;
};

struct OpenFileRec {
  std::string path;
  uint32_t pid = 0;
  std::string what;
};

// `saved` is true exactly when `folder` is not empty.
struct EvidenceRec {
  bool saved = false;
  std::string folder;
  bool memoryImage = false;
  int64_t memoryScanned = 0;
};

struct SectionRec {
  std::string key, title;
  std::vector<std::string> lines;
};

// Which fields are filled depends on `kind`: "read" sets who and what, "send" sets bytes and host,
// "bait" sets bait, and "frozen" sets what. `bad` is set for reads and for sends flagged `after`.
struct TimelineEvent {
  Time at;
  int64_t offsetMs = 0;
  std::string kind, label, detail;
  bool bad = false;
  std::string what, who;
  int64_t bytes = 0;
  std::string host, bait;
};

// frozenAt covers more than freezing: it is the moment of the first successful freeze, program
// block or kill. stepsUrgent and tone both come from the answer but are separate, so a report can
// be urgent without being "bad".
struct ReportRec {
  bool pending = false;
  Time started, finished;
  std::string answer, tone, headline;
  std::vector<std::string> summary, steps;
  bool stepsUrgent = false;
  std::vector<std::string> unsure, leads;
  std::string dataLeft;
  std::vector<std::string> dataLeftWhy;
  Time baitAt, processStart, frozenAt;
  std::vector<TimelineEvent> timeline;
  std::vector<ReadRec> reads;
  std::vector<SendRec> sends;
  std::vector<AddressRec> addresses;
  std::vector<StagedRec> staged;
  std::vector<UnpackedRec> unpacked;
  std::vector<WatchedRec> watched;
  std::vector<OpenFileRec> openFiles;
  std::vector<std::string> left;
  std::string attackerWallet, walletNote;
  EvidenceRec evidence;
  std::vector<std::string> notes;
  std::vector<SectionRec> sections;
};

}  // namespace qvl::appapi::detail

// These stand at global scope, after the records and before the Get definitions, which need their
// specialisations declared first. A new record needs a line here as well as a table below.
QVL_VIEW_TABLE(ReadRec)
QVL_VIEW_TABLE(SendRec)
QVL_VIEW_TABLE(TakedownRec)
QVL_VIEW_TABLE(AddressRec)
QVL_VIEW_TABLE(StagedEntryRec)
QVL_VIEW_TABLE(StagedRec)
QVL_VIEW_TABLE(UnpackedRec)
QVL_VIEW_TABLE(WatchedRec)
QVL_VIEW_TABLE(OpenFileRec)
QVL_VIEW_TABLE(EvidenceRec)
QVL_VIEW_TABLE(SectionRec)
QVL_VIEW_TABLE(TimelineEvent)
QVL_VIEW_TABLE(ReportRec)

namespace qvl::jsonf {

using namespace qvl::appapi::detail;

// Built once on first use. Each JSON key is tied to its field by a member pointer, so moving a
// field within the struct doesn't disturb the table, but a new field stays out of the JSON until
// it is listed here.
const Table<ReadRec>& TableOf<ReadRec>::Get() {
  static const Table<ReadRec> t = {
      F("store", &ReadRec::store), F("name", &ReadRec::name),         F("kind", &ReadRec::kind),
      F("path", &ReadRec::path),   F("at", &ReadRec::at),             F("offsetMs", &ReadRec::offsetMs),
      F("count", &ReadRec::count), F("pid", &ReadRec::pid),           F("image", &ReadRec::image, Mode::OmitEmpty),
      F("how", &ReadRec::how),
  };
  return t;
}

// pid is marked OmitEmpty here but not in the reads' table, so the two records treat a pid of 0
// differently.
const Table<SendRec>& TableOf<SendRec>::Get() {
  static const Table<SendRec> t = {
      F("to", &SendRec::to),
      F("host", &SendRec::host, Mode::OmitEmpty),
      F("bytes", &SendRec::bytes),
      F("bytesAfter", &SendRec::bytesAfter),
      F("after", &SendRec::after),
      F("first", &SendRec::first),
      F("last", &SendRec::last),
      F("offsetMs", &SendRec::offsetMs),
      F("conns", &SendRec::conns),
      F("lan", &SendRec::lan),
      F("udp", &SendRec::udp),
      F("pid", &SendRec::pid, Mode::OmitEmpty),
      F("image", &SendRec::image, Mode::OmitEmpty),
      F("via", &SendRec::via, Mode::OmitEmpty),
  };
  return t;
}

const Table<TakedownRec>& TableOf<TakedownRec>::Get() {
  static const Table<TakedownRec> t = {F("state", &TakedownRec::state), F("words", &TakedownRec::words),
                                       F("time", &TakedownRec::time),
                                       F("retryAt", &TakedownRec::retryAt, Mode::OmitEmpty)};
  return t;
}

// takedown is a std::optional and so goes through Opt, not F.
const Table<AddressRec>& TableOf<AddressRec>::Get() {
  static const Table<AddressRec> t = {
      F("kind", &AddressRec::kind),
      F("label", &AddressRec::label),
      F("value", &AddressRec::value),
      F("where", &AddressRec::where),
      F("shareable", &AddressRec::shareable),
      F("n", &AddressRec::n),
      F("action", &AddressRec::action, Mode::OmitEmpty),
      Opt("takedown", &AddressRec::takedown),
  };
  return t;
}

const Table<StagedEntryRec>& TableOf<StagedEntryRec>::Get() {
  static const Table<StagedEntryRec> t = {F("name", &StagedEntryRec::name), F("size", &StagedEntryRec::size),
                                          F("tag", &StagedEntryRec::tag),
                                          F("what", &StagedEntryRec::what, Mode::OmitEmpty)};
  return t;
}

const Table<StagedRec>& TableOf<StagedRec>::Get() {
  static const Table<StagedRec> t = {
      F("path", &StagedRec::path),
      F("name", &StagedRec::name),
      F("folder", &StagedRec::folder),
      F("size", &StagedRec::size),
      F("appeared", &StagedRec::appeared),
      F("heldOpen", &StagedRec::heldOpen),
      F("what", &StagedRec::what, Mode::OmitEmpty),
      F("archive", &StagedRec::archive, Mode::OmitEmpty),
      F("entries", &StagedRec::entries, Mode::AlwaysSet),
      F("more", &StagedRec::more),
      F("saved", &StagedRec::saved),
      F("baits", &StagedRec::baits),
      F("real", &StagedRec::real),
  };
  return t;
}

const Table<UnpackedRec>& TableOf<UnpackedRec>::Get() {
  static const Table<UnpackedRec> t = {F("dir", &UnpackedRec::dir), F("files", &UnpackedRec::files),
                                       F("size", &UnpackedRec::size)};
  return t;
}

const Table<WatchedRec>& TableOf<WatchedRec>::Get() {
  static const Table<WatchedRec> t = {F("name", &WatchedRec::name), F("state", &WatchedRec::state),
                                      F("why", &WatchedRec::why, Mode::OmitEmpty),
                                      F("since", &WatchedRec::since, Mode::OmitEmpty)};
  return t;
}

const Table<OpenFileRec>& TableOf<OpenFileRec>::Get() {
  static const Table<OpenFileRec> t = {F("path", &OpenFileRec::path), F("pid", &OpenFileRec::pid),
                                       F("what", &OpenFileRec::what, Mode::OmitEmpty)};
  return t;
}

const Table<EvidenceRec>& TableOf<EvidenceRec>::Get() {
  static const Table<EvidenceRec> t = {F("saved", &EvidenceRec::saved),
                                       F("folder", &EvidenceRec::folder, Mode::OmitEmpty),
                                       F("memoryImage", &EvidenceRec::memoryImage),
                                       F("memoryScanned", &EvidenceRec::memoryScanned)};
  return t;
}

const Table<SectionRec>& TableOf<SectionRec>::Get() {
  static const Table<SectionRec> t = {F("key", &SectionRec::key), F("title", &SectionRec::title),
                                      F("lines", &SectionRec::lines, Mode::AlwaysSet)};
  return t;
}

const Table<TimelineEvent>& TableOf<TimelineEvent>::Get() {
  static const Table<TimelineEvent> t = {
      F("at", &TimelineEvent::at),
      F("offsetMs", &TimelineEvent::offsetMs),
      F("kind", &TimelineEvent::kind),
      F("label", &TimelineEvent::label),
      F("detail", &TimelineEvent::detail, Mode::OmitEmpty),
      F("bad", &TimelineEvent::bad),
      F("what", &TimelineEvent::what, Mode::OmitEmpty),
      F("who", &TimelineEvent::who, Mode::OmitEmpty),
      F("bytes", &TimelineEvent::bytes, Mode::OmitEmpty),
      F("host", &TimelineEvent::host, Mode::OmitEmpty),
      F("bait", &TimelineEvent::bait, Mode::OmitEmpty),
  };
  return t;
}

// The nested records are written through their own tables above, so a change to the shape of a
// read or a send belongs there.
const Table<ReportRec>& TableOf<ReportRec>::Get() {
  static const Table<ReportRec> t = {
      F("pending", &ReportRec::pending),
      F("started", &ReportRec::started),
      F("finished", &ReportRec::finished, Mode::OmitEmpty),
      F("answer", &ReportRec::answer),
      F("tone", &ReportRec::tone),
      F("headline", &ReportRec::headline),
      F("summary", &ReportRec::summary, Mode::AlwaysSet),
      F("steps", &ReportRec::steps, Mode::AlwaysSet),
      F("stepsUrgent", &ReportRec::stepsUrgent),
      F("unsure", &ReportRec::unsure, Mode::AlwaysSet),
      F("leads", &ReportRec::leads, Mode::AlwaysSet),
      F("dataLeft", &ReportRec::dataLeft),
      F("dataLeftWhy", &ReportRec::dataLeftWhy, Mode::AlwaysSet),
      F("baitAt", &ReportRec::baitAt, Mode::OmitEmpty),
      F("processStart", &ReportRec::processStart, Mode::OmitEmpty),
      F("frozenAt", &ReportRec::frozenAt, Mode::OmitEmpty),
      F("timeline", &ReportRec::timeline, Mode::AlwaysSet),
      F("reads", &ReportRec::reads, Mode::AlwaysSet),
      F("sends", &ReportRec::sends, Mode::AlwaysSet),
      F("addresses", &ReportRec::addresses, Mode::AlwaysSet),
      F("staged", &ReportRec::staged, Mode::AlwaysSet),
      F("unpacked", &ReportRec::unpacked, Mode::AlwaysSet),
      F("watched", &ReportRec::watched, Mode::AlwaysSet),
      F("openFiles", &ReportRec::openFiles, Mode::AlwaysSet),
      F("left", &ReportRec::left, Mode::AlwaysSet),
      F("attackerWallet", &ReportRec::attackerWallet, Mode::OmitEmpty),
      F("walletNote", &ReportRec::walletNote, Mode::OmitEmpty),
      F("evidence", &ReportRec::evidence),
      F("notes", &ReportRec::notes, Mode::AlwaysSet),
      F("sections", &ReportRec::sections, Mode::AlwaysSet),
  };
  return t;
}

}  // namespace qvl::jsonf

namespace qvl::appapi::detail {

namespace {

// `who` is the store's name without a leading "your "; `what` is one of "cookies", "passwords",
// "key", "wallet" or "data", and readLabel picks its words from that set.
struct ReadWhat {
  std::string who, what;
};

// Units step at 1024 and 1048576: 1023 gives "1023 bytes", 1536 gives "1.5 KB" and 2621440 gives
// "2.5 MB". Zero or less gives "something", so the sentence still reads well when there is no size
// to quote.
std::string amount(int64_t bytes) {
  if (bytes <= 0) return "something";
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  if (bytes < 1048576) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576);
}

// The tag is read off the autopsy's own wording, so rewording those phrases there breaks the tags
// and the bait and real-copy counts here. The tests run in order: a text that starts with "a bait"
// is a bait whatever else it says.
std::string entryTag(std::string_view what) {
  if (what.starts_with("a bait")) return "bait";
  if (what.find("the same bytes as your real file") != std::string_view::npos) return "real-copy";
  if (what.starts_with("named like")) return "named-like";
  return "";
}

// The file name decides before the kind does: a store of kind "wallet" whose file is named
// "Cookies" is reported as cookies. Names are lowered first, so "Login Data" matches, and whatever
// matches nothing falls back to "data".
ReadWhat readWhat(const autopsy::StoreRead& r) {
  ReadWhat out;
  std::string_view who = r.Name;
  if (who.starts_with("your ")) who.remove_prefix(5);
  out.who = std::string(who);
  const std::string file = ToLower(LastElement(r.Path));
  if (file == "cookies")
    out.what = "cookies";
  else if (file == "key4.db" || file == "login data" || file == "logins.json")
    out.what = "passwords";
  else if (file == "local state")
    out.what = "key";
  else if (r.Kind == "wallet")
    out.what = "wallet";
  else
    out.what = "data";
  return out;
}

// A store named "your Firefox" with the file logins.json gives "Read your real Firefox saved
// passwords". Without the prefix cut in readWhat it would say "your real your Firefox".
std::string readLabel(const autopsy::StoreRead& r) {
  const auto w = readWhat(r);
  std::string words = "data";
  if (w.what == "cookies") words = "cookies";
  if (w.what == "passwords") words = "saved passwords";
  if (w.what == "key") words = "key to its passwords";
  if (w.what == "wallet") words = "wallet";
  return "Read your real " + w.who + " " + words;
}

// A block counts only if it succeeded and its Detail names the image of this alert's own process,
// letter case aside; a block on another program doesn't make this one "cut". Without a process the
// answer is no.
bool browserCut(const alerts::Alert& a) {
  if (!a.Process) return false;
  return std::ranges::any_of(a.Actions, [&](const alerts::ActionResult& r) {
    return r.OK && r.Action == "block-program" && EqualFold(r.Detail, a.Process->Image);
  });
}

bool DidOK(const alerts::Alert& a, std::string_view action) {
  return std::ranges::any_of(a.Actions, [&](const alerts::ActionResult& r) { return r.OK && r.Action == action; });
}

// A kind not listed here is shown under its raw name, so a new kind still gets a label.
std::string AddressLabel(std::string_view kind) {
  if (kind == "url") return "Web address";
  if (kind == "connection") return "Connection";
  if (kind == "telegram-bot") return "Telegram bot";
  if (kind == "discord-webhook") return "Discord webhook";
  return std::string(kind);
}

// The kind alone isn't enough: the value must also yield a bot ID or parse as a webhook. Otherwise
// no action is offered, since there would be nothing to act on.
std::string AddressAction(const autopsy::Address& ad) {
  if (ad.Kind == "telegram-bot" && !takedown::BotID(ad.Value).empty()) return "report";
  if (ad.Kind == "discord-webhook" && takedown::Webhook(ad.Value)) return "shutdown";
  return "";
}

// Takes its events from `r`, so the reads, sends, processStart and frozenAt must be filled before
// the call. `ref` is the moment the bait was opened and `offset` measures from it, which puts the
// bait event itself at 0.
std::vector<TimelineEvent> timeline(const alerts::Alert& a, const ReportRec& r, const Time& ref,
                                    const std::function<int64_t(const Time&)>& offset) {
  std::vector<TimelineEvent> out;
  auto event = [&](const Time& at, std::string kind, std::string label) {
    TimelineEvent e;
    e.at = at;
    e.offsetMs = offset(at);
    e.kind = std::move(kind);
    e.label = std::move(label);
    return e;
  };
  if (!r.processStart.IsZero()) {
    auto e = event(r.processStart, "start", "It started");
    e.detail = exeName(a);
    out.push_back(std::move(e));
  }
  // One event per store and name: the first read in the list is shown and later ones are skipped,
  // so a file read many times doesn't flood the timeline. The full list stays in `reads`.
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& rd : r.reads) {
    const std::pair<std::string, std::string> key{rd.store, rd.name};
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    // Only Name, Kind and Path are copied back, which is all that readWhat and readLabel look at.
    // If either comes to use another field, it must be copied here too.
    autopsy::StoreRead sr;
    sr.Name = rd.name;
    sr.Kind = rd.kind;
    sr.Path = rd.path;
    const auto w = readWhat(sr);
    auto e = event(rd.at, "read", readLabel(sr));
    e.detail = LastElement(rd.path);
    e.bad = true;
    e.who = w.who;
    e.what = w.what;
    out.push_back(std::move(e));
  }
  for (const auto& s : r.sends) {
    // Prefers the host name, then the raw address, then a general phrase, so the label never ends
    // in an empty name.
    std::string to = !s.host.empty() ? s.host : !s.to.empty() ? s.to : "other addresses";
    auto e = event(s.first, "send", "Sent " + amount(s.bytes) + " to " + to);
    e.detail = s.to;
    e.bad = s.after;
    e.bytes = s.bytes;
    e.host = s.host;
    out.push_back(std::move(e));
  }
  {
    // This event is added on every timeline, even when the alert lists no bait; the label then
    // falls back to "the bait". Only the alert's first bait is named, and the three inject kinds
    // of access replace the "Opened" wording altogether.
    std::string label = a.Baits.empty() ? "" : baitInfo(a.Baits.front().ID, a.Baits.front().Name).Label;
    const std::string object = label.empty() ? "the bait" : "the " + label + " bait";
    const std::string access = a.Baits.empty() ? "" : a.Baits.front().Access;
    std::string words = "Opened " + object;
    if (access == "inject") words = "Wrote its code into Discord";
    if (access == "inject-hide") words = "Wrote into Discord, then hid the file from QVL";
    if (access == "inject-load") words = "Made Discord load a file QVL doesn't know";
    auto e = event(ref, "bait", words);
    e.bait = label;
    out.push_back(std::move(e));
  }
  if (!r.frozenAt.IsZero()) {
    std::string label, what;
    // KeepRunning is tested before the actions, so a program left running isn't labelled "Frozen"
    // because some freeze succeeded. Any injectors that were frozen are added to the label
    // instead, as in "Kept running; froze helper".
    if (a.Verdict.KeepRunning) {
      const bool cut = browserCut(a);
      label = cut ? "Kept running, its internet cut" : "Kept running";
      what = cut ? "keptCut" : "kept";
      if (auto names = alerts::InjectorNames(a); !names.empty()) label += "; froze " + JoinStrings(names, ", ");
    } else if (DidOK(a, "freeze")) {
      label = "Frozen", what = "frozen";
    } else if (DidOK(a, "kill")) {
      label = "Killed", what = "killed";
    } else {
      // Reached when neither a freeze nor a kill succeeded, as when blocking the program's
      // connections was the only step that worked.
      label = "Cut off", what = "cut";
    }
    auto e = event(r.frozenAt, "frozen", label);
    e.what = what;
    out.push_back(std::move(e));
  }
  // Events were added by kind, so they are put in time order here. The sort is stable: at equal
  // times the order stays start, reads, sends, bait, frozen.
  std::stable_sort(out.begin(), out.end(),
                   [](const TimelineEvent& x, const TimelineEvent& y) { return x.at.Before(y.at); });
  return out;
}

}  // namespace

// An alert without an autopsy gives an empty result. One whose autopsy can't be decoded still gets
// a report, built from a default record plus what the alert and the state hold.
jsonf::RawJSON report(const alerts::Alert& a, const config::State& st) {
  if (!a.Autopsy) return {};
  autopsy::Autopsy au;
  if (auto decoded = autopsy::FromAlert(*a.Autopsy)) au = std::move(*decoded);
  // When the autopsy has no bait time, the alert's own time becomes the zero point for every
  // offset.
  const Time ref = au.BaitAt.IsZero() ? a.Time : au.BaitAt;
  // Offsets are signed: a process that started 2.5 seconds before the bait was opened gets -2500.
  // An unset time gives 0, which looks the same as the moment itself, so check the time before
  // relying on the offset.
  auto offset = [&](const Time& t) -> int64_t {
    if (t.IsZero()) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.Sub(ref)).count();
  };

  ReportRec r;
  // An autopsy without a finish time counts as still running.
  r.pending = au.Finished.IsZero();
  r.started = au.Started;
  r.finished = au.Finished;
  r.answer = au.Answer;
  // "bad" needs both a "read" answer and data that may have left. "read" with "nothing" sent is
  // "warn", "no-sign" is "good", and any other answer, an empty one included, is "warn".
  r.tone = au.Answer == "read" && au.Sent != "nothing" ? "bad" : au.Answer == "no-sign" ? "good" : "warn";
  r.headline = au.Headline;
  r.summary = au.Summary;
  r.steps = au.Steps;
  r.stepsUrgent = au.Answer == "read";
  r.unsure = au.Unsure;
  r.leads = au.Leads;
  r.dataLeft = au.Sent;
  r.dataLeftWhy = au.SentWhy;
  r.baitAt = au.BaitAt;
  r.processStart = au.ProcessStart;
  // The first success in the alert's list order wins, and the loop stops there, so a later kill
  // doesn't move the moment.
  for (const auto& act : a.Actions)
    if (act.OK && (act.Action == "freeze" || act.Action == "block-program" || act.Action == "kill")) {
      r.frozenAt = act.Time;
      break;
    }
  // No recorded action succeeded, but the state still lists the alert as frozen, so the alert's
  // time serves as the nearest known moment.
  if (r.frozenAt.IsZero() && st.IsFrozen(a.ID)) r.frozenAt = a.Time;

  for (const auto& rd : au.Reads)
    r.reads.push_back({rd.Store, rd.Name, rd.Kind, rd.Path, rd.At, offset(rd.At), rd.Count, rd.PID, rd.Image, rd.How});
  for (const auto& s : au.Sends)
    r.sends.push_back({s.To, s.Name, s.Bytes, s.BytesAfter, s.After, s.First, s.Last, offset(s.First), s.Conns, s.LAN,
                       s.UDP, s.PID, s.Image, s.Via});
  // Numbering starts at 1 and follows the autopsy's order. The increment sits inside the brace
  // list, so each record gets its own number.
  int n = 0;
  for (const auto& ad : au.Addresses) {
    AddressRec rec{ad.Kind, AddressLabel(ad.Kind), ad.Value, ad.Where, autopsy::Shareable(ad.Kind, ad.Value, ad.Where),
                   ++n, AddressAction(ad), std::nullopt};
    if (const auto* t = a.TakedownOf(ad.Value)) rec.takedown = TakedownRec{t->State, t->Words, t->Time, t->RetryAt};
    r.addresses.push_back(std::move(rec));
  }
  for (const auto& s : au.Staged) {
    StagedRec rec;
    rec.path = s.Path;
    // Splits at the last slash of either kind: "/tmp/a/out.zip" gives the name "out.zip" and the
    // folder "/tmp/a". A path without a slash is all name, with an empty folder.
    const size_t cut = s.Path.find_last_of("/\\");
    rec.name = cut == std::string::npos ? s.Path : s.Path.substr(cut + 1);
    rec.folder = cut == std::string::npos ? "" : s.Path.substr(0, cut);
    rec.size = s.Size;
    rec.appeared = s.Appeared;
    rec.heldOpen = s.HeldOpen;
    rec.what = s.What;
    rec.archive = s.Archive;
    for (const auto& e : s.Entries) {
      // The tag is worked out once and the two counts are taken from it, so they always agree with
      // the tags sent alongside.
      rec.entries.push_back({e.Name, e.Size, entryTag(e.What), e.What});
      if (rec.entries.back().tag == "bait") ++rec.baits;
      if (rec.entries.back().tag == "real-copy") ++rec.real;
    }
    rec.more = s.More;
    // Only the fact that a copy was saved is passed on, not where it lies.
    rec.saved = !s.Saved.empty();
    r.staged.push_back(std::move(rec));
  }
  for (const auto& u : au.Unpacked) r.unpacked.push_back({u.Dir, u.Files, u.Size});
  for (const auto& w : au.Watched) {
    WatchedRec rec{w.Name, w.Watched ? "watched" : w.Absent ? "absent" : "not-seen", "", w.Since};
    // The reason is kept only for "not-seen", and this happens before the repeat check. Two
    // "watched" entries of one name therefore merge even if their reasons differed, and the first
    // one's `since` is kept.
    if (rec.state == "not-seen") rec.why = w.Why;
    const bool repeat = std::ranges::any_of(r.watched, [&](const WatchedRec& o) {
      return o.name == rec.name && o.state == rec.state && o.why == rec.why;
    });
    if (!repeat) r.watched.push_back(std::move(rec));
  }
  for (const auto& f : au.OpenFiles) r.openFiles.push_back({f.Path, f.PID, f.What});
  r.left = au.Left;
  r.attackerWallet = au.AttackerWallet;
  r.walletNote = au.WalletNote;
  r.evidence = {!au.Evidence.empty(), au.Evidence, au.MemoryImage, au.MemoryScanned};
  r.notes = au.Notes;
  // Render works from the alert itself, not from `au`, so the sections don't depend on the
  // decoding above.
  for (const auto& s : autopsy::Render(a)) r.sections.push_back({s.Key, s.Title, s.Lines});
  // Comes after the fields it draws on. Called any earlier, the timeline would silently lack its
  // reads, sends or freeze.
  r.timeline = timeline(a, r, ref, offset);
  return {Text(r)};
}

}  // namespace qvl::appapi::detail
