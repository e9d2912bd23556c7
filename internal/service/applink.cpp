// The service's link to the desktop app: the app channel's server, started
// once the service is ready; the alert shown in the app of the person at the
// screen (queued for the app they have open, else the app started in their
// graphical session), with the caller's ordinary notice where no app can
// show it; and the one-time notice that the system has an app now.
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "apphelp/apphelp.h"
#include "base/hooks.h"
#include "install/install.h"
#include "notify/notify.h"
#include "paths/paths.h"
#include "service/applink.h"
#include "service/server.h"
#include "service/service.h"
#include "session/session.h"
#include "update/update.h"
#include "whatsnew/whatsnew.h"

namespace qvl::service {

namespace {

// The one app channel server, or none when it did not start.
Guarded<std::shared_ptr<apphelp::Server>> helperSlot;

}  // namespace

std::shared_ptr<apphelp::Server> helper() { return *helperSlot.lock(); }

Status appReady() {
  const std::string app = paths::InstalledApp();
  struct stat st{};
  if (lstat(app.c_str(), &st) != 0) return Fail(Error::Path("lstat", app, errno));
  if (!S_ISREG(st.st_mode)) return Fail(app + " isn't a file");
  return install::RootOnly(app);
}

void server::startAppHelper(std::stop_token ctx) {
  auto h = std::make_shared<apphelp::Server>();
  h->Socket = paths::Root() + apphelp::kSocket;
  h->Grants = apphelp::GrantsPath();
  h->AppExe = [] { return paths::InstalledApp(); };
  h->CLI = cliExe;
  h->Version = service::Version;
  h->Logf = [this](const std::string& line) { log.Print(line); };
  auto ln = h->Listen();
  if (!ln) {
    logf("desktop app: the socket for it: {}", ln.error().Text());
    return;
  }
  *helperSlot.lock() = h;
  auto listener = std::make_shared<apphelp::Listener>(std::move(*ln));
  tasks.emplace_back("desktop app helper", [this, h, listener, ctx](std::stop_token own) {
    std::stop_source either;
    std::stop_callback a(ctx, [&] { either.request_stop(); });
    std::stop_callback b(own, [&] { either.request_stop(); });
    safe("desktop app helper", [&] {
      if (auto st = h->Serve(either.get_token(), *listener); !st) logf("desktop app helper: {}", st.error().Text());
    });
    *helperSlot.lock() = nullptr;
  });
}

bool waitAppShown(const AppProcess& proc, const std::function<bool()>& shown, bool terminate, bool clean_exit,
                  std::chrono::nanoseconds limit, std::chrono::nanoseconds step, const AppSleep& sleep) {
  std::chrono::nanoseconds waited{0};
  for (;;) {
    if (shown()) return true;
    if (auto code = proc.Exited()) return (clean_exit && *code == 0) || shown();
    if (waited >= limit) break;
    if (!sleep(step)) return true;
    waited += step;
  }
  // A locked-view app is left open: it can't report, and its person sees it.
  if (!terminate) return true;
  proc.Terminate();
  return shown();
}

std::string appNewsNow(const config::State& st, bool wanted, bool available, const Time& now) {
  if (wanted && available) return "show";
  if (wanted && (st.AppNewsSince.IsZero() || now.Sub(st.AppNewsSince) <= kAppNewsWait)) return "wait";
  return "drop";
}

namespace {

bool hasDisplay(const session::AppPerson& p) { return session::HasDisplay(p.Env); }

// Watches the app's own report of the alert; the fallback when it never
// comes. `proc` is the launched app, none for an app that was already open.
void watchShown(const AppLink& link, uint32_t uid, const std::string& id, std::optional<AppProcess> proc,
                bool terminate, const std::function<void(uint32_t)>& fallback) {
  link.Watch([link, uid, id, proc = std::move(proc), terminate, fallback](const AppSleep& sleep) {
    bool reported = false;
    auto shown = [&] { return reported = reported || link.Shown(uid, id); };
    if (!proc) {
      // The open app is never stopped: a no-op end lets the wait answer only
      // whether it reported the alert.
      const AppProcess open{.Exited = [] { return std::optional<uint32_t>(); }, .Terminate = [] {}};
      if (!waitAppShown(open, shown, true, false, kAppShowLimit, kAppShowStep, sleep)) {
        link.Log(fmt::format("desktop app: the open app didn't show alert {}: the popup instead", id));
        fallback(uid);
      } else if (reported) {
        link.Log(fmt::format("desktop app: the open app showed alert {} for uid {}", id, uid));
      }
      return;
    }
    if (waitAppShown(*proc, shown, terminate, false, kAppShowLimit, kAppShowStep, sleep)) {
      if (reported) link.Log(fmt::format("desktop app: showed alert {} for uid {}", id, uid));
      return;
    }
    link.Log(fmt::format("desktop app: didn't show alert {} for uid {} (exit code {}): the popup instead", id, uid,
                         proc->Exited().value_or(0)));
    fallback(uid);
  });
}

}  // namespace

bool openAppWith(const AppLink& link, const std::vector<session::AppPerson>& people, const alerts::Alert& a,
                 const std::function<void(uint32_t uid)>& fallback) {
  int reached = 0;
  std::vector<uint32_t> unreached;
  for (const session::AppPerson& p : people) {
    link.Forget(p.UID, a.ID);
    if (link.Open(p.UID, a.ID)) {
      link.Log(fmt::format("desktop app: asked the app open for uid {} to show alert {}", p.UID, a.ID));
      ++reached;
      watchShown(link, p.UID, a.ID, std::nullopt, false, fallback);
      continue;
    }
    if (link.Running(p.UID)) {
      link.Log(fmt::format("desktop app: a locked copy is open for uid {}: the popup for alert {}", p.UID, a.ID));
      unreached.push_back(p.UID);
      continue;
    }
    if (!hasDisplay(p)) {
      link.Log(fmt::format("desktop app: uid {} has no graphical session: the popup for alert {}", p.UID, a.ID));
      unreached.push_back(p.UID);
      continue;
    }
    const bool full = p.Admin && p.Verified;
    const std::string input = full ? link.Mint(p.UID) + "\n" : "";
    auto proc = link.Launch(p, input, {"--alert", a.ID, "--from-service"});
    if (!proc) {
      link.Log(fmt::format("desktop app: opening it for uid {}: {}", p.UID, proc.error().Text()));
      unreached.push_back(p.UID);
      continue;
    }
    std::string view = "full view";
    if (!full) view = p.Admin ? "locked view: the screen couldn't be vouched for (" + p.Why + ")" : "locked view";
    link.Log(fmt::format("desktop app: opened for alert {} for uid {} ({})", a.ID, p.UID, view));
    ++reached;
    if (!p.Verified) {
      fallback(p.UID);
      continue;
    }
    watchShown(link, p.UID, a.ID, std::move(*proc), full, fallback);
  }
  // Where nobody was reached the caller shows its ordinary notice, which
  // reaches the person at the screen: giving them the fallback as well would
  // show the same alert twice.
  if (reached == 0) return false;
  for (uint32_t uid : unreached) fallback(uid);
  return true;
}

bool server::openApp(const alerts::Alert& a, const std::function<void(uint32_t uid)>& fallback) {
  auto h = helper();
  if (!h) return false;
  if (auto st = appReady(); !st) {
    if (!IsNotExist(st.error())) logf("desktop app: not opened ({})", st.error().Text());
    return false;
  }
  auto people = session::AppPeople();
  if (!people) {
    logf("desktop app: who's at the screen: {}", people.error().Text());
    return false;
  }
  const std::string app = paths::InstalledApp();
  AppLink link;
  link.Forget = [h](uint32_t uid, const std::string& id) { h->Forget(uid, id); };
  link.Open = [h](uint32_t uid, const std::string& id) { return h->Open(uid, id); };
  link.Shown = [h](uint32_t uid, const std::string& id) { return h->Shown(uid, id); };
  link.Mint = [h](uint32_t uid) { return h->Mint(uid); };
  link.Running = [app](uint32_t uid) { return session::AppRunning(uid, app); };
  link.Launch = [app](const session::AppPerson& p, std::string_view input,
                      const std::vector<std::string>& args) -> Result<AppProcess> {
    auto l = session::LaunchAppFor(app, input, args, p);
    if (!l) return Fail(l.error());
    std::shared_ptr<session::AppLaunch> launch = *l;
    return AppProcess{.Exited = [launch] { return launch->Exited(); }, .Terminate = [launch] { launch->Terminate(); }};
  };
  link.Log = [this](const std::string& line) { log.Print(line); };
  link.Watch = [this](std::function<void(const AppSleep&)> job) {
    auto watches = appWatches.lock();
    std::erase_if(*watches, [](const AppWatch& w) { return w.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    watches->push_back(AppWatch{done, Task("desktop app watch", [this, job, done](std::stop_token st) {
                                  safe("desktop app watch",
                                       [&] { job([&](std::chrono::nanoseconds d) { return Task::Wait(st, d); }); });
                                  done->store(true);
                                })});
  };
  return openAppWith(link, *people, a, fallback);
}

// ---- The one-time app notice ------------------------------------------------------------

namespace {
// Only one check at a time: the main loop, the app-news task and the app's
// arrival may all ask at once.
std::mutex newsMu;
}  // namespace

void server::appNewsStart() {
  auto st = config::LoadState();
  if (!st) return;
  if (st->AppRefreshed != Version) {
    if (auto r = install::RefreshApp(Version); !r)
      logf("app news: refreshing QVL's entries for {}: {}", Version, r.error().Text());
    if (auto u = config::UpdateState([&](config::State& s) {
          s.AppRefreshed = Version;
          return Ok();
        });
        !u)
      logf("app news: {}", u.error().Text());
  }
  if (!st->WhatsNewBase.empty()) {
    if (auto r = whatsnew::MarkFresh(st->WhatsNewBase); !r) {
      logf("app news: the first install's What's new list: {}", r.error().Text());
    } else if (auto u = config::UpdateState([](config::State& s) {
                 s.WhatsNewBase.clear();
                 return Ok();
               });
               !u) {
      logf("app news: {}", u.error().Text());
    }
  }
  if (!st->AppNews.empty() || !st->WhatsNewBase.empty() || !whatsnew::Load().Base.empty() || !update::AppArrives())
    return;
  bool owed = false;
  auto u = config::UpdateState([&](config::State& s) {
    if (!s.AppNews.empty()) return Ok();
    s.AppNews = "owed";
    s.AppNewsSince = Now();
    owed = true;
    return Ok();
  });
  if (!u)
    logf("app news: {}", u.error().Text());
  else if (owed)
    log.Print("app news: updated from a version without the app; owed once it's here");
}

void server::appNewsCheck() {
  std::unique_lock one(newsMu, std::try_to_lock);
  if (!one.owns_lock()) return;
  auto st = config::LoadState();
  if (!st || st->AppNews != "owed") return;
  const Time now = Now();
  const std::string next = appNewsNow(*st, install::AppWanted(), notify::AppAvailable(), now);
  // Each change applies only while the notice is still owed: "sent" and
  // "dropped" are final whoever wrote them.
  auto change = [this](const std::function<void(config::State&)>& f) {
    bool done = false;
    auto u = config::UpdateState([&](config::State& s) {
      if (s.AppNews != "owed") return Ok();
      f(s);
      done = true;
      return Ok();
    });
    if (!u) logf("app news: {}", u.error().Text());
    return u && done;
  };
  if (next == "drop") {
    if (change([](config::State& s) { s.AppNews = "dropped"; }))
      log.Print("app news: dropped (the app was left out, or couldn't run for two weeks)");
    return;
  }
  if (next == "wait") {
    if (st->AppNewsSince.IsZero()) {
      change([now](config::State& s) {
        if (s.AppNewsSince.IsZero()) s.AppNewsSince = now;
      });
    }
    return;
  }
  auto told = runNotify(notify::MarshalEnvelope(notify::Envelope{.AppArrived = true}));
  if (!told || !*told) return;  // nobody signed in, or it couldn't start: the next check tries again
  if (change([](config::State& s) { s.AppNews = "sent"; }))
    log.Print("app news: told whoever is signed in that QVL has an app now");
}

}  // namespace qvl::service
