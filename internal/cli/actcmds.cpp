// The person's decisions after a catch: `kill` ends what an alert froze,
// `resume` lets it run again without trusting it, `trust` makes it the
// person's own (and an ignore rule when one can be made), `release` lifts
// every response at once. The work on processes, the network and the state is
// the response package's; this file decides when to call it, prints its
// report and turns an alert into a rule.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/hooks.h"
#include "classify/classifier.h"
#include "cli/internal.h"
#include "procinfo/procinfo.h"
#include "safefile/safefile.h"
#include "ui/ui.h"

namespace qvl::cli::detail {

using namespace std::chrono_literals;

// What was done comes first, then what failed. The closing sentence appears just when both lists
// are empty, so a report with errors alone doesn't claim there was nothing to undo.
void printReport(const respond::Report& r) {
  for (const auto& l : r.Lines) println(ui::Good.Render("✓") + " " + visible(l));
  for (const auto& e : r.Errors) println(ui::Bad.Render("✗") + " " + visible(e));
  if (r.Lines.empty() && r.Errors.empty())
    println(ui::Muted.Render("Nothing to undo: no isolation, frozen processes or blocks are active."));
}

namespace {

// Device and inode tell which file it is; size and change time, to the nanosecond, show whether it
// was rewritten in place. A new file under the old name differs in the first pair, an edited one
// in the second.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

// Gives the hash and an empty reason, or an empty hash and the reason. A hash is handed out only
// if the file at the alert's path is the one a caught process is running, so a file swapped in
// later isn't fingerprinted in its place.
std::pair<std::string, std::string> fingerprintCaught(const alerts::Alert& a,
                                                      const std::vector<config::FrozenProcess>& caught) {
  if (!a.Process || a.Process->Image.empty()) return {"", "no program"};
  const std::string& image = a.Process->Image;
  for (const auto& f : caught) {
    // The start time goes with the ID because the system can give a finished process's ID to
    // another program.
    if (f.AlertID != a.ID || !procinfo::Alive(f.PID, f.CreateTime)) continue;
    // The running image itself, pinned by a descriptor while it is compared.
    const int fd = open(("/proc/" + std::to_string(f.PID) + "/exe").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat running {
    }, before{}, after{};
    const bool ok = fstat(fd, &running) == 0 && S_ISREG(running.st_mode);
    // A mismatch rules out this process, not the whole alert: another one frozen for it may still
    // run the file that is at the path now.
    if (!ok || stat(image.c_str(), &before) != 0 || !sameFile(running, before)) {
      close(fd);
      continue;
    }
    auto h = safefile::Fingerprint(image, safefile::kFingerprintTime, safefile::kFingerprintMax);
    // The hash is read through the path and not through the descriptor, so the path is compared
    // again afterwards. If the file was exchanged meanwhile, the hash is dropped.
    const bool still = stat(image.c_str(), &after) == 0 && sameFile(running, after);
    close(fd);
    // Failing to read the file ends the search with that reason; the other processes aren't tried.
    if (!h.why.empty()) return {"", h.why};
    if (still) return {h.value, ""};
  }
  return {"", "the program's file can't be matched to the one that was caught"};
}

// Fills in a missing hash so that a rule can be made from the alert. It first waits for the stored
// alert to gain one, then computes it itself. Alerts that have a hash, a valid signature or a
// script host as their program come back unchanged and without waiting.
alerts::Alert fingerprinted(const alerts::Alert& a, const std::function<Result<alerts::Alert>(std::string_view)>& load,
                            const FingerprintFunc& fingerprint, std::chrono::nanoseconds limit) {
  if (!a.Process || a.Process->Image.empty() || !a.Process->SHA256.empty() || a.Process->Signature.Valid ||
      classify::ScriptHost(a.Process->Image))
    return a;
  const Time start = Now();
  // With the 4 seconds the callers give and 200 ms between tries, that is about 20 loads at most.
  while (Now().Sub(start) < limit) {
    auto again = load(a.ID);
    // The image must still be the same, or the hash would belong to another program. The whole
    // newer alert is returned, not just its hash.
    if (again && again->Process && !again->Process->SHA256.empty() && again->Process->Image == a.Process->Image)
      return *again;
    Sleep(200ms);
  }
  auto [hash, why] = fingerprint(a);
  // No hash is no error here: the alert goes back as it came, and trust::Rule decides what can be
  // made of it.
  if (hash.empty()) return a;
  alerts::Alert copy = a;
  copy.Process->SHA256 = hash;
  return copy;
}

namespace {

// The processes the alert froze, as the state lists them now.
std::vector<config::FrozenProcess> frozenOf(const alerts::Alert& a) {
  std::vector<config::FrozenProcess> out;
  // An unreadable state gives an empty list. fingerprintCaught then finds no process to compare
  // with and returns its reason.
  auto st = config::LoadState();
  if (!st) return out;
  for (const auto& f : st->Frozen)
    if (f.AlertID == a.ID) out.push_back(f);
  return out;
}

// Takes the list over into the function it returns, so the caller's copy needn't live on.
FingerprintFunc caughtPrint(std::vector<config::FrozenProcess> caught) {
  return [caught = std::move(caught)](const alerts::Alert& a) { return fingerprintCaught(a, caught); };
}

Status killCmd(const std::string& id) {
  if (auto st = requireAdmin(); !st) return st;
  println(ui::Muted.Render("Saving the evidence before ending it…"));
  auto out = respond::Kill(id);
  // Kill fails with an empty report only when the alert couldn't be loaded:
  // then there is no report to print.
  if (!out.err && out.report.Lines.empty() && out.report.Errors.empty()) return out.err;
  printReport(out.report);
  return out.err;
}

Status releaseCmd(const std::vector<std::string>& args) {
  if (auto st = requireAdmin(); !st) return st;
  std::string id;
  // Loading the alert first turns the argument into its full ID and stops on an unknown one before
  // anything is released. With no argument the ID stays empty.
  if (!args.empty()) {
    auto a = alerts::Load(args[0]);
    if (!a) return Fail(a.error());
    id = a->ID;
  }
  printReport(respond::Release(id));
  return Ok();
}

// False with the yes option or without a terminal, so a script is never left waiting for an
// answer.
bool asking() { return !G().yes && ui::IsTTY(); }

Status resumeCmd(const std::string& arg, bool ignore) {
  if (auto st = requireAdmin(); !st) return st;
  auto a = alerts::Load(arg);
  if (!a) return Fail(a.error());
  // Taken before Resume, because the list in the state shows what is frozen at the moment and
  // these processes are about to be let go.
  const auto caught = frozenOf(*a);
  auto out = respond::Resume(a->ID);
  printReport(out.report);
  if (!out.err) return out.err;
  if (!a->Process || a->Process->Image.empty()) return Ok();
  alerts::Alert al = *a;
  // Done only if a rule may follow, since it can hold the command up for seconds. A plain resume
  // from a script skips it.
  if (ignore || asking()) al = fingerprinted(al, alerts::Load, caughtPrint(caught), 4s);
  auto [rule, why] = trust::Rule(al);
  // An empty reason means that the rule can be used; otherwise the reason says why there is none.
  if (why.empty()) {
    if (!ignore && asking()) {
      auto answer =
          ui::Confirm({.Title = "Trust " + visible(al.ExeName()) + " from now on?",
                       .Description = visible(rule.Path) + "\n" + visible(trust::Describe(baitNames(), rule))});
      // A question left without an answer counts as no, so nothing is trusted by default.
      ignore = answer.value_or(false);
    }
    if (ignore) return addIgnore({rule});
  } else if (ignore) {
    println(ui::Muted.Render("Not adding a rule: " + visible(why) + "."));
  }
  return Ok();
}

Status trustCmd(const std::string& arg, bool once) {
  if (auto st = requireAdmin(); !st) return st;
  auto a = alerts::Load(arg);
  if (!a) return Fail(a.error());
  // Checked before Resume, so an alert without a program is refused with nothing undone yet.
  if (!a->Process || a->Process->Image.empty()) return Fail(exitf("alert {} has no program to trust", a->ID));
  const auto caught = frozenOf(*a);
  auto out = respond::Resume(a->ID);
  printReport(out.report);
  if (!out.err) return out.err;
  alerts::Alert al = *a;
  if (trust::ForGood(al)) al = fingerprinted(al, alerts::Load, caughtPrint(caught), 4s);
  auto [rule, why] = trust::Rule(al);
  // A reason that is already there is kept, since it tells the person more than their own option
  // does.
  if (once && why.empty()) why = "you said to let it run this once";
  // Any reason leads here: what was frozen already runs again, no rule is added, and the alert is
  // closed with a note that fits what had been done. The command still ends well, because letting
  // it run once is a valid outcome.
  if (!why.empty()) {
    std::string note, message;
    if (al.Verdict.KeepRunning) {
      const std::string b = alerts::BrowserName(al.ExeName());
      note = "you gave " + b + " its internet back (nothing trusted)";
      message =
          "Nothing was trusted (" + why + "). " + b + "'s internet is back, the same as `qvl resume " + al.ID + "`.";
    } else if (al.Verdict.Host) {
      note = "let run again by you (nothing trusted)";
      message = "Nothing was trusted (" + why +
                "). What QVL froze or cut off for this alert runs again, the same as `qvl resume " + al.ID + "`.";
    } else {
      note = "you said it was yours (not trusted permanently)";
      message = "Unfrozen this once, not trusted permanently: " + why + ".";
    }
    (void)alerts::Update(al.ID, [&](alerts::Alert& x) {
      x.Status = std::string(alerts::kResolved);
      x.Note = note;
    });
    println(ui::Warning.Render(visible(message)));
    return Ok();
  }
  (void)alerts::Update(al.ID, [](alerts::Alert& x) {
    x.Status = std::string(alerts::kResolved);
    x.Note = "you trusted this program";
  });
  // Reached only with a usable rule and without the once option.
  return addIgnore({rule});
}

}  // namespace

void addActCmds(Command& root) {
  // Hands back the command that root now owns, so the callers can add options and set Run after it
  // was added.
  auto add = [&root](std::string use, std::string short_help, ArgRule args) -> Command& {
    auto c = NewCommand(std::move(use), std::move(short_help));
    c->GroupID = "respond";
    c->Args = args;
    return root.Add(std::move(c));
  };
  auto& trust = add("trust <alert-id>", "It's yours: undo everything, stop alerting about it", ArgRule::ExactArgs(1));
  // A reference to the option's own value. The function below captures that value and not this
  // local name, so it sees what was typed once the command line has been read.
  bool& once = trust.Bool("once", "", false, "undo what QVL did this once, and trust nothing");
  trust.Run = [&once](Command&, const std::vector<std::string>& args) { return trustCmd(args[0], once); };

  add("kill <alert-id>", "It's malware: end what an alert froze", ArgRule::ExactArgs(1)).Run =
      [](Command&, const std::vector<std::string>& args) { return killCmd(args[0]); };

  auto& resume = add("resume <alert-id>", "Let it run again, without trusting it", ArgRule::ExactArgs(1));
  bool& ignore = resume.Bool("ignore", "", false, "also add an ignore rule for this program");
  resume.Run = [&ignore](Command&, const std::vector<std::string>& args) { return resumeCmd(args[0], ignore); };

  // The one command here whose argument may be missing, so releaseCmd gets the whole list and
  // tests it; the others may read args[0] because exactly one is required.
  add("release [alert-id]", "Undo everything: reconnect, unfreeze, unblock", ArgRule::MaxArgs(1)).Run =
      [](Command&, const std::vector<std::string>& args) { return releaseCmd(args); };
}

}  // namespace qvl::cli::detail
