// The engine's autopsy of a caught program run with the service's own
// records, and the notice of what it found.
#include "autopsy/record.h"
#include "baits/stores.h"
#include "base/hooks.h"
#include "clientfix/clientfix.h"
#include "config/state.h"
#include "service/server.h"
#include "session/session.h"

namespace qvl::service {

namespace {

// The toast that goes beside the report the app opened: a reduced copy of
// the alert with a title of its own.
notify::Envelope autopsyToast(const alerts::Alert& a) {
  // Only what is set here reaches the toast. The autopsy itself is read below for its Sent answer
  // but not copied.
  alerts::Alert t;
  t.ID = a.ID;
  t.Time = a.Time;
  t.Kind = a.Kind;
  t.Tier = a.Tier;
  t.Test = a.Test;
  t.Status = a.Status;
  std::string sent;
  // With no autopsy, or one that can't be read back, sent stays empty and the title falls to the
  // "had already opened" wording. Nothing-sent is claimed only when the findings say so.
  if (a.Autopsy)
    if (auto f = autopsy::FromAlert(*a.Autopsy)) sent = f->Sent;
  const std::string program = a.ExeName();
  t.Title = sent == "nothing" ? "QVL: " + program + " was stopped before it sent anything"
                              : "QVL: what " + program + " had already opened";
  t.Summary = "The full report is open in QVL.";
  return notify::Envelope{.Alert = std::move(t), .ToastOnly = true};
}

}  // namespace

// Works on a copy of the caller's case. User, BaitFiles and Stores are replaced with what the
// service holds; the other fields pass through as they came.
autopsy::Case server::autopsyCase(const autopsy::Case& in, const config::Config& cfg) {
  autopsy::Case c = in;
  c.User = cfg.User;
  c.BaitFiles.clear();
  std::set<std::string> planted;
  auto st = config::LoadState();
  if (st) {
    for (const auto& [id, b] : st->Baits) {
      // A retired bait is left out of planted, but the line below still maps its files, so a path
      // the program opened can be given that bait's name.
      if (b.Status != "retired") planted.insert(id);
      for (const auto& f : b.Files) c.BaitFiles[f.Path] = b.Name;
    }
  }
  c.Stores = rec.Stores();
  // Second choice, used only when the records name no stores. If the state couldn't be loaded
  // either, Stores stays empty.
  if (c.Stores.empty() && st) c.Stores = baits::RealStores(planted, c.User);
  return c;
}

autopsy::RunOptions server::autopsyOptions(const config::Config& cfg) {
  autopsy::RunOptions o = autopsy::HostOptions(!cfg.NoMemoryImage);
  // Copied into both lambdas by value, since they may run after cfg is gone. When it is set the
  // records are still queried, and kRecorderOff goes along with the result.
  const bool off = cfg.NoRecorder;
  o.RecorderQuery = [this, off](const std::vector<recorder::Member>& members, Time from, Time to) {
    return std::pair{rec.Query(recorder::Query{members, from, to}), std::string(off ? kRecorderOff : "")};
  };
  o.NetQuery = [this, off](const std::vector<netrec::Member>& members, Time from, Time to) {
    return std::pair{net.Query(netrec::Query{members, from, to}), std::string(off ? kRecorderOff : "")};
  };
  o.Delay = std::chrono::milliseconds(300);
  o.Logf = [this](std::string_view line) { log.Print(line); };
  return o;
}

// Gives nullopt only when there are no settings. Otherwise the case is completed, run, joined with
// the Discord findings and turned into the form an alert carries.
std::optional<alerts::Autopsy> server::Autopsy(const autopsy::Case& c) {
  auto cfg = settings();
  if (!cfg) return std::nullopt;
  autopsy::Autopsy found = autopsy::Run(autopsyCase(c, *cfg), autopsyOptions(*cfg));
  // The Discord startup files this catch changed join the findings.
  std::vector<uint32_t> pids{c.PID};
  pids.insert(pids.end(), c.Tree.begin(), c.Tree.end());
  // Has to follow Run, which supplies ProcessStart, and come before ToAlert, or the client
  // findings would miss the report. The call can also raise a separate alert for changes that
  // aren't this catch's.
  clientfix::Apply(&found, clientsAfterCatch(*cfg, found.ProcessStart, pids));
  return autopsy::ToAlert(found);
}

void server::NotifyAutopsy(const alerts::Alert& a) {
  const std::string full = notify::MarshalEnvelope(notify::Envelope{.Alert = a, .Autopsy = true});
  auto run = [this](std::string_view input) {
    return notifyCommand ? notifyCommand(input) : session::LaunchWithInput(cliExe, input, {"notify"});
  };
  // The callback holds full and run by value, so it stays usable after this function returns.
  // Without an offerApp hook, took is false.
  const bool took = offerApp && offerApp(a, [this, full, run](uint32_t uid) {
                      auto r = notifyCommandFor ? notifyCommandFor(uid, full) : run(full);
                      if (!r) logf("desktop notify (autopsy, session {}): {}", uid, r.error().Text());
                    });
  // Once the app has taken the report, only the reduced toast is sent and its failure is ignored.
  // Otherwise the full envelope goes out here and a failure is logged.
  if (took) {
    (void)run(notify::MarshalEnvelope(autopsyToast(a)));
  } else if (auto r = run(full); !r) {
    logf("desktop notify (autopsy): {}", r.error().Text());
  }

  config::PhoneConfig phone;
  std::shared_ptr<notify::DialCache> dial;
  {
    // The lock is held just long enough to copy the settings; the sending happens in the job,
    // without it. A cache made here because none is set serves this one send and isn't stored
    // back.
    auto in = mu.lock();
    phone = in->secrets.Phone;
    dial = in->dial ? in->dial : std::make_shared<notify::DialCache>();
  }
  if (phone.Kind.empty()) return;
  auto send = phoneSend;
  const notify::Message m = notify::FromAutopsy(a);
  const std::string id = a.ID;
  (void)jobs.Go("phone alert (autopsy)", [this, phone, dial, send, m, id] {
    notify::DialCache& cache = *dial;
    Status s;
    if (send) {
      s = send(phone, cache, m);
    } else {
      // The 30 seconds count from when the job runs, not from when it was queued. The this-> is
      // needed because a plain ctx would name the variable being declared.
      const notify::Context ctx{.Stop = this->ctx.get_token(),
                                .Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30)};
      s = notify::Sender{.Phone = phone, .Cache = &cache}.Send(ctx, m);
    }
    if (!s) logf("phone alert (autopsy) failed for {}: {}", id, s.error().Text());
  });
}

}  // namespace qvl::service
