// `qvl test`: shows, end to end, that the protection works. A harmless copy of
// this program reads one of the planted decoys as the person, and the command
// watches the service catch it, freeze it, raise the alert and send the phone
// alert, then reports each step.
#include <sys/stat.h>

#include "base/files.h"
#include "base/hooks.h"
#include "cli/internal.h"
#include "config/secrets.h"
#include "engine/engine.h"
#include "paths/paths.h"
#include "procinfo/procinfo.h"
#include "svcctl/svcctl.h"
#include "ui/ui.h"

namespace qvl::cli::detail {

using namespace std::chrono_literals;

namespace {

// Works on its own copy of the style, so the shared ui::Good and ui::Bad stay as they are.
ui::Style bolded(ui::Style s) {
  s.bold = true;
  return s;
}
std::string goodMark() { return bolded(ui::Good).Render("✓"); }
std::string badMark() { return bolded(ui::Bad).Render("✗"); }

// A hook, when set, answers in place of the real service query.
std::string serviceState() { return hooks::ServiceState ? hooks::ServiceState() : svcctl::Status(); }

// The decoy file the fake stealer reads, or empty.
std::string chooseDecoy(const config::State& st) {
  // The password files are tried first, in this order, and the first one that isn't retired and
  // has a file is used.
  for (const char* id : {"desktop-passwords", "documents-passwords", "home-passwords"}) {
    auto it = st.Baits.find(id);
    if (it != st.Baits.end() && it->second.Status != "retired" && !it->second.Files.empty())
      return it->second.Files.front().Path;
  }
  // With none of those available, any bait that isn't retired will do, but here the file must be
  // marked Audit and have a path.
  for (const auto& [id, b] : st.Baits) {
    if (b.Status == "retired") continue;
    for (const auto& f : b.Files)
      if (f.Audit && !f.Path.empty()) return f.Path;
  }
  return {};
}

// Finds the bait that owns the path and returns its name. Case is ignored, as macOS volumes do by
// default. A bait without a name, or a path that no bait has, gives the bare file name.
std::string displayName(const config::State& st, const std::string& path) {
  for (const auto& [id, b] : st.Baits)
    for (const auto& f : b.Files)
      if (EqualFold(f.Path, path) && !b.Name.empty()) return b.Name;
  return std::string(BaseName(path));
}

// Closes the fake stealer on every way out of the test.
struct ReaderGuard {
  // Points to a reader that runTest owns. runTest also closes it by hand, so on the normal path
  // Close runs twice, and it has to stay harmless when repeated.
  testReader* r = nullptr;
  ~ReaderGuard() {
    if (r) r->Close();
  }
};

}  // namespace

// The first reason of the verdict, or the summary when there is none, without its first bracketed
// remark: "no valid signature (unsigned), running from" becomes "no valid signature, running
// from". A bracket that is never closed, or one at the very start, leaves the text alone.
std::string testReason(const alerts::Alert& a) {
  std::string r = a.Verdict.Reasons.empty() ? a.Summary : a.Verdict.Reasons.front();
  const size_t open = r.find(" (");
  if (open != std::string::npos && open > 0) {
    const size_t close = r.find(')', open + 2);
    if (close != std::string::npos) r.erase(open, close - open + 1);
  }
  return r;
}

std::string renderTestResult(const alerts::Alert& a, bool phone_warn, const std::string& phone) {
  bool frozen = false;
  // A freeze that was tried but failed doesn't count; the row then turns into "Not frozen" with a
  // cross.
  for (const auto& act : a.Actions) frozen = frozen || (act.Action == config::kFreeze && act.OK);
  const std::string ms = bolded(ui::Good).Render(fmt::format("{} ms", a.LatencyMS));
  struct Row {
    bool problem;
    std::string label, text;
  };
  // The last row rests on runTest having closed the fake stealer before it calls this function.
  // Keep that order.
  std::vector<Row> rows = {
      {false, "Caught", tierWord(a.Tier) + ": " + ui::Muted.Render(testReason(a))},
      frozen ? Row{false, "Frozen",
                   ms + ui::Muted.Render(a.Instant ? " after it opened the bait, before it could read a byte"
                                                   : " after the read")}
             : Row{true, "Not frozen", ui::Muted.Render("see the alert for why")},
      {false, "Alerted", ui::Muted.Render("popup on your desktop")},
      {phone_warn, "Phone", phone},
      {false, "Cleaned up", ui::Muted.Render("the fake stealer was killed and deleted")},
  };
  std::string out;
  for (const auto& r : rows)
    out += " " + (r.problem ? badMark() : goodMark()) + " " + ui::Text.Render(fmt::format("{:<11}", r.label)) + " " +
           r.text + "\n";
  out += "\n " + ui::Text.Render("That's what happens to a real one.") + ui::Muted.Render(" Everything QVL saw: ") +
         ui::Command.Render("qvl alerts show " + alerts::ShortID(a.ID)) + "\n";
  return out;
}

// Waits for the outcome of the phone alert for this test and returns whether it is a problem,
// along with the text for the "Phone" row. It also adds its result to details: "phone" is off,
// failed, sent or sending.
std::pair<bool, std::string> testPhone(const std::string& alert_id, jsonf::Json& details) {
  auto secrets = config::LoadSecrets();
  // Secrets that can't be read are reported the same way as phone alerts that aren't set up.
  if (!secrets || secrets->Phone.Kind.empty()) {
    details["phone"] = "off";
    return {true, ui::Muted.Render("not set up, so your phone didn't get it. Set them up: ") +
                      ui::Command.Render("qvl configure")};
  }
  const std::string kind = secrets->Phone.Kind;
  details["phoneVia"] = kind;
  step("Sending it to your phone…");
  std::optional<config::TestPhone> rec;
  const Time start = Now();
  // Looks every 200 ms for up to 12 seconds and stops at the first record, whether that reports
  // success or failure.
  while (!rec && Now().Sub(start) < 12s) {
    Sleep(200ms);
    rec = config::LoadTestPhone(alert_id);
  }
  if (rec && !rec->Sent) {
    details["phone"] = "failed";
    details["phoneError"] = rec->Error;
    std::string text = "didn't get through (" + kind + "): " + rec->Error;
    if (rec->Retrying) text += ". QVL tries twice more";
    return {true,
            ui::Text.Render(text) + ui::Muted.Render(". Check the settings: ") + ui::Command.Render("qvl configure")};
  }
  if (rec) {
    details["phone"] = "sent";
    std::string text = "sent (" + kind + ")";
    if (kind == "ntfy") text += ". Nothing on your phone? Check that its ntfy app follows the same topic";
    return {false, ui::Muted.Render(text)};
  }
  // No record within the 12 seconds isn't counted as a failure: the row keeps its tick and says
  // that the alert is still on its way.
  details["phone"] = "sending";
  return {false, ui::Muted.Render("still being sent (" + kind + "): no answer from " + kind + " yet")};
}

// Starts the fake stealer, writes a request that names it, then looks through the newest alerts
// until one matches. The checks come first, so nothing is started when the service is down or
// there is no bait to read.
Status runTest() {
  if (const std::string state = serviceState(); state != svcctl::kRunning)
    return Fail(exitf("the service isn't running ({}); try `qvl doctor --fix`", state));
  auto st = config::LoadState();
  if (!st) return Fail(st.error());
  const std::string decoy = chooseDecoy(*st);
  if (decoy.empty()) return Fail(Error::New("no active baits to test with"));
  auto exe = hooks::TestExecutable ? hooks::TestExecutable() : exePath();
  if (!exe) return Fail(exe.error());
  auto bytes = ReadFile(*exe);
  if (!bytes) return Fail(bytes.error());
  const std::string name = displayName(*st, decoy);

  println("");
  println(ui::Banner("safe test"));
  println("");
  println(" " + ui::Text.Render("A harmless copy of QVL in your Temp folder is about to read ") +
          ui::Title.Render(name) + ui::Text.Render(","));
  println(" " +
          ui::Text.Render("exactly the way a stealer would. Nothing leaves your Mac and your network isn't touched."));
  println("");
  println(" " + ui::Good.Render("›") + ui::Muted.Render(" Running the fake stealer…"));
  step("A harmless fake stealer is about to read " + name + ".");

  auto reader = startTestReader(*bytes, decoy);
  if (!reader) return Fail(reader.error());
  // Set up right after the start, so that every early return below also closes the fake stealer.
  ReaderGuard guard{&*reader};

  // The request names the fake stealer by its process ID and its start time,
  // so that a process that later gets the same ID is not taken for it.
  engine::TestRequest req;
  req.PID = reader->PID;
  // Becomes 0 when the start time can't be read; the test goes on with the process ID alone.
  req.CreateTime = procinfo::CreateTime(reader->PID).value_or(0);
  req.Nonce = std::to_string(reader->PID);
  // Taken before the request is written: an alert raised right after the write then can't look
  // older than the request and be skipped in the loop.
  req.Since = Now();
  const std::string file = paths::TestFile();
  // Written atomically, so that a reader of the file finds a whole request or none.
  if (auto w = WriteFileAtomic(file, engine::MarshalTestRequest(req)); !w) return w;
  chmod(file.c_str(), 0644);
  step("Waiting for QVL to catch it…");

  std::optional<alerts::Alert> found;
  const Time start = Now();
  while (!found && Now().Sub(start) < 20s) {
    Sleep(200ms);
    // The five newest alerts are enough, as the one looked for has just been written. A list that
    // can't be read isn't fatal; the next round tries again until the 20 seconds are up.
    auto list = alerts::List(5);
    if (!list) continue;
    // Newest first: the first match written since the request is this test's.
    for (const auto& a : *list)
      if (a.Test && a.Process && a.Process->PID == reader->PID && !a.Time.Before(req.Since)) {
        // Copied, because the list is gone after this round.
        found = a;
        break;
      }
  }
  // Has to be asked before Close, which ends the fake stealer. The answer separates the two
  // failures below: still alive means QVL didn't react, gone means it ended by itself.
  const bool alive = procinfo::Alive(reader->PID, 0);
  reader->Close();

  if (found) {
    println("");
    step("Caught and frozen.");
    // The callback shares this object instead of copying it, so the phone entries that testPhone
    // adds further down can still reach the details.
    auto details = std::make_shared<jsonf::Json>(jsonf::Json::object());
    (*details)["alertId"] = found->ID;
    (*details)["latencyMs"] = found->LatencyMS;
    (*details)["instant"] = found->Instant;
    // Keys in name order, as a map of details is written.
    setDetails([details]() {
      // The map sorts the keys, and filling a new object from it writes them in that order:
      // alertId, instant, latencyMs, phone, phoneVia.
      std::map<std::string, jsonf::Json> sorted;
      for (const auto& item : details->items()) sorted[item.key()] = item.value();
      jsonf::Json out = jsonf::Json::object();
      for (auto& [k, v] : sorted) out[k] = v;
      return out;
    });
    auto [warn, text] = testPhone(found->ID, *details);
    print(renderTestResult(*found, warn, text));
    return Ok();
  }
  // With no alert found, the request is withdrawn so that it doesn't outlast the fake stealer it
  // names.
  unlink(file.c_str());
  println("");
  if (alive) {
    println(" " + badMark() + " " + ui::Text.Render("QVL didn't react within 20 seconds."));
    println("   " + ui::Hint("Find out why with", "qvl doctor") +
            ui::Muted.Render(", and the log at " + paths::LogFile()));
    return Fail(Error::New("test failed"));
  }
  println(" " + badMark() + " " +
          ui::Text.Render("The fake stealer (" + reader->As +
                          ") stopped before it read anything, so there was nothing to catch."));
  return Fail(Error::New("test could not run"));
}

void addTestCmd(Command& root) {
  auto c = NewCommand("test", "Watch it catch a harmless fake stealer");
  c->GroupID = "main";
  c->Long =
      "Copies QVL to your Temp folder (where stealers run from) and reads a bait with it.\n"
      "You'll see the detection, the freeze and the popup. The network is never touched during a test.";
  // Administrator rights are settled before runTest prints or starts anything.
  c->Run = [](Command&, const std::vector<std::string>&) -> Status {
    if (auto st = requireAdmin(); !st) return st;
    return runTest();
  };
  root.Add(std::move(c));
}

}  // namespace qvl::cli::detail
