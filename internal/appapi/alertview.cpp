// The alert screen: what kind of catch it is and what became of it, the
// program and its signature in words, the decoys it touched, the reasons, the
// responses taken, the answers and to-do steps, the autopsy report and the
// undo offer.
#include <algorithm>

#include "appapi/viewrec.h"
#include "base/text.h"
#include "origin/origin.h"
#include "trust/trust.h"

namespace qvl::appapi::detail {

// The first three are the pieces of the download record, and line is the finished sentence made
// from them. line is written even when empty, while the others are left out.
struct OriginRec {
  std::string url, referrer, via, line;
};

// Filled by position from alerts::ChainStep in program(), so the order of the members has to stay
// name, pid, ended.
struct ChainStepRec {
  std::string name;
  uint32_t pid = 0;
  bool ended = false;
};

// Also filled by position. The five members are all strings, so a changed order would still
// compile and put the words under the wrong keys.
struct SecurityNoteRec {
  std::string of, noun, name, signer, vendor;
};

struct ProgramRec {
  std::string name, path;
  uint32_t pid = 0;
  // Means a valid signature, not merely a present one. The JSON key is "signed", a word C++
  // reserves.
  bool isSigned = false;
  std::string signer, signature, sha256, folder, startedBy, commandLine, user;
  bool exited = false;
  std::optional<OriginRec> origin;
  std::string startChain;
  std::vector<ChainStepRec> startSteps;
  std::vector<std::string> security;
  std::vector<SecurityNoteRec> securityNotes;
};

// Filled by position in AlertView. Six strings stand in a row, so keep this order and the one
// there in step.
struct BaitHitRec {
  std::string id, label, icon, name, path, access;
  Time time;
};

struct DoneRec {
  std::string action;
  bool ok = false;
  std::string words;
  Time time;
};

// The id is the step's key, made from its text, and it is what the recorded ticks are matched
// against.
struct TodoStep {
  std::string id, text;
  bool done = false;
};

struct TodoRec {
  bool urgent = false;
  std::vector<TodoStep> steps;
  int done = 0;
};

struct AlertUndo {
  bool ransomware = false, supported = false, on = false;
  int copies = 0;
  Time restored;
};

// What the app receives for one alert. AlertView fills it in, and a member it leaves alone goes
// out with the default given here.
struct AlertViewRec {
  // Not set by AlertView, so this default is the value the app gets.
  int schema = 1;
  std::string id, shortId;
  Time time;
  std::string category, tier, outcome, status, note, title, summary;
  bool test = false, learning = false, notice = false, keptRunning = false;
  std::vector<std::string> injectors, injectorStarters, otherAccess;
  std::string browser;
  bool onScreen = false;
  std::string startedBy, startedWhere;
  bool frozenNow = false;
  Time frozenSince;
  bool cutOff = false, isolated = false, instant = false;
  int64_t latencyMs = 0;
  std::optional<ProgramRec> program;
  std::vector<BaitHitRec> baits;
  std::vector<std::string> reasons;
  std::vector<DoneRec> did;
  std::vector<std::string> buttons;
  bool trustForGood = false;
  std::vector<std::string> checklist;
  std::optional<TodoRec> todo;
  jsonf::RawJSON report;
  std::optional<AlertUndo> undo;
  // Stays as it is in AlertView, so these two names go out with every alert.
  std::vector<std::string> absent{"blockedSends", "programSize"};
};

}  // namespace qvl::appapi::detail

// Declares the TableOf specialization for each record. The Get functions below are defined without
// a template header, so they need this declaration first, and a new record needs both parts.
QVL_VIEW_TABLE(OriginRec)
QVL_VIEW_TABLE(ChainStepRec)
QVL_VIEW_TABLE(SecurityNoteRec)
QVL_VIEW_TABLE(ProgramRec)
QVL_VIEW_TABLE(BaitHitRec)
QVL_VIEW_TABLE(DoneRec)
QVL_VIEW_TABLE(TodoStep)
QVL_VIEW_TABLE(TodoRec)
QVL_VIEW_TABLE(AlertUndo)
QVL_VIEW_TABLE(AlertViewRec)

namespace qvl::jsonf {

using namespace qvl::appapi::detail;

// The table is built on the first call and then shared. Its string keys are what the app reads, so
// renaming a member is free while renaming a key changes the format.
const Table<OriginRec>& TableOf<OriginRec>::Get() {
  static const Table<OriginRec> t = {F("url", &OriginRec::url, Mode::OmitEmpty),
                                     F("referrer", &OriginRec::referrer, Mode::OmitEmpty),
                                     F("via", &OriginRec::via, Mode::OmitEmpty), F("line", &OriginRec::line)};
  return t;
}

// The same keys and the same left-out members as the stored form of alerts::ChainStep: an ended
// step with pid 1 reads {"pid":1,"ended":true}.
const Table<ChainStepRec>& TableOf<ChainStepRec>::Get() {
  static const Table<ChainStepRec> t = {F("name", &ChainStepRec::name, Mode::OmitEmpty),
                                        F("pid", &ChainStepRec::pid, Mode::OmitEmpty),
                                        F("ended", &ChainStepRec::ended, Mode::OmitEmpty)};
  return t;
}

// signer and vendor are written even when empty, as in the stored form of alerts::SecurityNote.
const Table<SecurityNoteRec>& TableOf<SecurityNoteRec>::Get() {
  static const Table<SecurityNoteRec> t = {
      F("of", &SecurityNoteRec::of), F("noun", &SecurityNoteRec::noun, Mode::OmitEmpty),
      F("name", &SecurityNoteRec::name, Mode::OmitEmpty), F("signer", &SecurityNoteRec::signer),
      F("vendor", &SecurityNoteRec::vendor)};
  return t;
}

const Table<ProgramRec>& TableOf<ProgramRec>::Get() {
  static const Table<ProgramRec> t = {
      F("name", &ProgramRec::name),
      F("path", &ProgramRec::path),
      F("pid", &ProgramRec::pid),
      F("signed", &ProgramRec::isSigned),
      F("signer", &ProgramRec::signer, Mode::OmitEmpty),
      F("signature", &ProgramRec::signature),
      F("sha256", &ProgramRec::sha256, Mode::OmitEmpty),
      F("folder", &ProgramRec::folder, Mode::OmitEmpty),
      F("startedBy", &ProgramRec::startedBy, Mode::OmitEmpty),
      F("commandLine", &ProgramRec::commandLine, Mode::OmitEmpty),
      F("user", &ProgramRec::user, Mode::OmitEmpty),
      F("exited", &ProgramRec::exited),
      Opt("origin", &ProgramRec::origin),
      F("startChain", &ProgramRec::startChain, Mode::OmitEmpty),
      F("startSteps", &ProgramRec::startSteps, Mode::OmitEmpty),
      F("security", &ProgramRec::security, Mode::OmitEmpty),
      F("securityNotes", &ProgramRec::securityNotes, Mode::OmitEmpty),
  };
  return t;
}

const Table<BaitHitRec>& TableOf<BaitHitRec>::Get() {
  static const Table<BaitHitRec> t = {F("id", &BaitHitRec::id),         F("label", &BaitHitRec::label),
                                      F("icon", &BaitHitRec::icon),     F("name", &BaitHitRec::name),
                                      F("path", &BaitHitRec::path),     F("access", &BaitHitRec::access),
                                      F("time", &BaitHitRec::time)};
  return t;
}

const Table<DoneRec>& TableOf<DoneRec>::Get() {
  static const Table<DoneRec> t = {F("action", &DoneRec::action), F("ok", &DoneRec::ok),
                                   F("words", &DoneRec::words), F("time", &DoneRec::time)};
  return t;
}

const Table<TodoStep>& TableOf<TodoStep>::Get() {
  static const Table<TodoStep> t = {F("id", &TodoStep::id), F("text", &TodoStep::text), F("done", &TodoStep::done)};
  return t;
}

const Table<TodoRec>& TableOf<TodoRec>::Get() {
  static const Table<TodoRec> t = {F("urgent", &TodoRec::urgent), F("steps", &TodoRec::steps, Mode::AlwaysSet),
                                   F("done", &TodoRec::done)};
  return t;
}

const Table<AlertUndo>& TableOf<AlertUndo>::Get() {
  static const Table<AlertUndo> t = {F("ransomware", &AlertUndo::ransomware), F("supported", &AlertUndo::supported),
                                     F("on", &AlertUndo::on), F("copies", &AlertUndo::copies),
                                     F("restored", &AlertUndo::restored, Mode::OmitEmpty)};
  return t;
}

// A member added to the record has to be given a row here as well to reach the app. The false
// values of test, learning, frozenNow and the like are written out, while notice, keptRunning and
// onScreen are left out when false.
const Table<AlertViewRec>& TableOf<AlertViewRec>::Get() {
  using V = AlertViewRec;
  static const Table<V> t = {
      F("schema", &V::schema),
      F("id", &V::id),
      F("shortId", &V::shortId),
      F("time", &V::time),
      F("category", &V::category),
      F("tier", &V::tier),
      F("outcome", &V::outcome),
      F("status", &V::status),
      F("note", &V::note, Mode::OmitEmpty),
      F("title", &V::title),
      F("summary", &V::summary, Mode::OmitEmpty),
      F("test", &V::test),
      F("learning", &V::learning),
      F("notice", &V::notice, Mode::OmitEmpty),
      F("keptRunning", &V::keptRunning, Mode::OmitEmpty),
      F("injectors", &V::injectors, Mode::OmitEmpty),
      F("injectorStarters", &V::injectorStarters, Mode::OmitEmpty),
      F("otherAccess", &V::otherAccess, Mode::OmitEmpty),
      F("browser", &V::browser, Mode::OmitEmpty),
      F("onScreen", &V::onScreen, Mode::OmitEmpty),
      F("startedBy", &V::startedBy, Mode::OmitEmpty),
      F("startedWhere", &V::startedWhere, Mode::OmitEmpty),
      F("frozenNow", &V::frozenNow),
      F("frozenSince", &V::frozenSince, Mode::OmitEmpty),
      F("cutOff", &V::cutOff),
      F("isolated", &V::isolated),
      F("instant", &V::instant),
      F("latencyMs", &V::latencyMs),
      Opt("program", &V::program),
      F("baits", &V::baits, Mode::AlwaysSet),
      F("reasons", &V::reasons, Mode::AlwaysSet),
      F("did", &V::did, Mode::AlwaysSet),
      F("buttons", &V::buttons, Mode::AlwaysSet),
      F("trustForGood", &V::trustForGood),
      F("checklist", &V::checklist, Mode::AlwaysSet),
      Opt("todo", &V::todo),
      F("report", &V::report, Mode::OmitEmpty),
      Opt("undo", &V::undo),
      F("absent", &V::absent, Mode::AlwaysSet),
  };
  return t;
}

}  // namespace qvl::jsonf

namespace qvl::appapi {

namespace detail {

namespace {

// The order of the tests matters. Valid comes first, then a missing signature, and what remains is
// a signature that is there but fails. With an empty Error the brackets hold "it doesn't check
// out".
std::string signatureWords(const alerts::Process& p) {
  const auto& sig = p.Signature;
  if (sig.Valid) return "Signed by " + alerts::Visible(sig.Signer) + ".";
  if (!sig.Signed) return "None. Nobody vouches for this file.";
  return "Its signature is broken (" + (sig.Error.empty() ? std::string("it doesn't check out") : sig.Error) +
         "). Nobody vouches for this file.";
}

std::string folderWords(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  p = ToLower(p);
  static const std::pair<std::string_view, std::string_view> kNeedles[] = {
      {"\\downloads\\", "your Downloads folder"},
      {"\\desktop\\", "your Desktop"},
      {"\\documents\\", "your Documents folder"},
      {"\\appdata\\local\\temp\\", "your Temp folder"},
      {"\\windows\\temp\\", "the Windows Temp folder"},
      {"\\appdata\\roaming\\", "your AppData folder"},
      {"\\appdata\\local\\", "your AppData folder"},
      {"\\program files", "Program Files"},
      {"\\windows\\", "Windows"},
  };
  for (const auto& [needle, words] : kNeedles)
    if (p.find(needle) != std::string::npos) return std::string(words);
  // No known folder: the empty text leaves the folder key out of the JSON.
  return "";
}

ProgramRec program(const alerts::Alert& a) {
  // Reads the process without a test, so the caller has to make sure that the alert has one.
  const auto& p = *a.Process;
  ProgramRec r;
  // Kept raw for the chain functions below, which mark hidden characters themselves. The copy for
  // the screen is marked on the next line.
  const std::string name = exeName(a);
  r.name = alerts::Visible(name);
  r.path = alerts::Visible(p.Image);
  r.pid = p.PID;
  r.isSigned = p.Signature.Valid;
  // The signer is named just for a valid signature. For a broken one the name stays empty and its
  // key is left out.
  if (r.isSigned) r.signer = alerts::Visible(p.Signature.Signer);
  r.signature = signatureWords(p);
  r.sha256 = p.SHA256;
  r.folder = folderWords(p.Image);
  // The list runs from the nearest parent outwards, so the front is the direct starter. If it has
  // ended or its image is unknown, the same general words stand in for its name.
  if (!p.Parents.empty()) {
    const auto& parent = p.Parents.front();
    r.startedBy = parent.Exited || parent.Image.empty() ? "a program that has ended since"
                                                        : alerts::Visible(LastElement(parent.Image));
  }
  r.commandLine = alerts::Visible(p.CommandLine);
  r.user = alerts::Visible(p.User);
  r.exited = p.Exited;
  if (p.Origin) {
    const auto& o = *p.Origin;
    std::string line = "Downloaded from " + o.Where();
    // Names the downloaded file when it isn't the program itself, compared without regard to case.
    // A program unpacked from /d/game.zip gets " (game.zip)" added, while one that was downloaded
    // directly gets nothing.
    if (!o.File.empty() && !EqualFold(o.File, p.Image)) line += " (" + LastElement(o.File) + ")";
    // The sentence was put together from raw text and is marked as a whole here, which covers the
    // place and the file name in one go.
    r.origin = OriginRec{alerts::Visible(o.URL), alerts::Visible(o.Referrer), alerts::Visible(o.Via),
                         alerts::Visible(line)};
  }
  // With a single parent startedBy already tells the whole story, so the chain begins at two.
  if (p.Parents.size() >= 2) {
    r.startChain = alerts::StartChain(&p, name);
    // The step names are copied as they are, because StartSteps already gives display text.
    for (const auto& s : alerts::StartSteps(&p, name)) r.startSteps.push_back({s.Name, s.PID, s.Ended});
  }
  r.security = alerts::SecurityLines(&p);
  for (const auto& n : alerts::SecurityNotes(&p)) r.securityNotes.push_back({n.Of, n.Noun, n.Name, n.Signer, n.Vendor});
  return r;
}

}  // namespace

}  // namespace detail

// Joins three sources: the alert itself, the row made for it, which supplies the category,
// outcome, short ID and notice, and the current state, which tells what is frozen, blocked or
// isolated now. The same alert can therefore give a different view later.
std::string AlertView(const Source& src, const alerts::Alert& a) {
  using namespace detail;
  const auto& st = StateOf(src);
  const auto r = row(src, a);
  AlertViewRec v;
  v.id = a.ID;
  v.shortId = r.shortId;
  v.time = a.Time;
  v.category = r.category;
  v.tier = a.Tier;
  v.outcome = r.outcome;
  v.status = a.Status;
  v.note = a.Note;
  v.title = a.Title;
  v.summary = a.Summary;
  v.test = a.Test;
  v.learning = a.Learning;
  v.notice = r.notice;
  v.instant = a.Instant;
  v.latencyMs = a.LatencyMS;

  v.reasons = a.Verdict.Reasons;
  v.buttons = buttons(src, a);
  // Several frozen entries may belong to one alert, and the earliest time is shown: of 10:05 and
  // 10:02 it keeps 10:02. The zero test lets the first entry in, since no real time would come
  // before an unset one.
  for (const auto& f : st.Frozen)
    if (f.AlertID == a.ID) {
      v.frozenNow = true;
      if (v.frozenSince.IsZero() || f.Since.Before(v.frozenSince)) v.frozenSince = f.Since;
    }
  v.cutOff = std::ranges::any_of(st.Blocked, [&](const config::BlockedProgram& b) { return b.AlertID == a.ID; });
  v.keptRunning = a.Verdict.KeepRunning;
  v.onScreen = a.Verdict.OnScreen;
  v.startedBy = a.Verdict.StartedBy;
  v.startedWhere = a.Verdict.StartedWhere;
  v.injectors = alerts::InjectorNames(a);
  v.injectorStarters = alerts::InjectorStarters(a);
  v.otherAccess = alerts::OtherAccess(a);
  // BrowserName hands back a name it doesn't know unchanged, so without the Host test an ordinary
  // program would be shown as a browser.
  if (a.Verdict.Host) v.browser = alerts::BrowserName(a.ExeName());

  // The undo status is asked for just when the alert qualifies. Otherwise v.undo stays empty.
  if (undo::Offer(a)) {
    const auto us = src.undoStatus();
    // Filled by position: the 0 is the count of copies, raised below, and the last value is the
    // time of a restore.
    AlertUndo u{undo::Ransomware(a), us.Supported, us.On, 0, a.Undone};
    // Counts the copies made strictly before the alert. One stamped at the same moment isn't
    // counted, and without an undo record the count stays 0.
    if (st.Undo)
      for (const auto& c : st.Undo->Copies)
        if (c.Created.Before(a.Time)) ++u.copies;
    v.undo = u;
  }
  v.isolated = st.Isolation && st.Isolation->AlertID == a.ID;

  for (const auto& h : a.Baits) {
    // The label and icon are looked up from the decoy's ID and name, while the path and access
    // come from the recorded hit.
    const auto info = baitInfo(h.ID, h.Name);
    v.baits.push_back({h.ID, info.Label, info.Icon, h.Name, h.Path, h.Access, h.Time});
  }
  for (const auto& act : a.Actions) {
    // A success is worded by config::Done. A failure joins the verb and the detail after
    // "Couldn't", so the detail has to carry the reason.
    const std::string words =
        act.OK ? config::Done(act.Action, act.Detail) : "Couldn't " + config::Verb(act.Action) + ": " + act.Detail;
    v.did.push_back({act.Action, act.OK, words, act.Time});
  }
  // This test is what lets program() read the process. Without one, trustForGood stays false.
  if (a.Process) {
    v.program = program(a);
    v.trustForGood = trust::ForGood(a);
  }
  // Tests and lesser tiers, and alerts without a process, keep an empty checklist.
  if (a.Tier == config::kCritical && !a.Test && a.Process) v.checklist = alerts::Checklist(a);
  v.report = report(a, st);

  const auto todo = alerts::Todo(a);
  if (!todo.Steps.empty()) {
    TodoRec t;
    t.urgent = todo.Urgent;
    for (const auto& text : todo.Steps) {
      // The key comes from the text alone, which ties a tick to the wording of its step.
      const std::string key = alerts::StepKey(text);
      const bool done = a.Ticked(key);
      t.steps.push_back({key, text, done});
      if (done) ++t.done;
    }
    v.todo = std::move(t);
  }
  return Text(v);
}

}  // namespace qvl::appapi
