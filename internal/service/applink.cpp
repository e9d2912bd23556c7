// The service's link to the desktop app: the app channel's server, started
// once the service is ready, and the offer of an alert to an app that is
// already open for the person at the screen. When no app can show it, the
// caller's ordinary notice is shown instead.
#include <sys/stat.h>

#include <cerrno>

#include "apphelp/apphelp.h"
#include "install/install.h"
#include "paths/paths.h"
#include "service/server.h"
#include "service/service.h"
#include "session/session.h"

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
  int reached = 0;
  for (const auto& p : *people) {
    h->Forget(p.UID, a.ID);
    if (!h->Open(p.UID, a.ID)) {
      // No app of this person's is open; starting one in their session is
      // left to the desktop app's own work, so the ordinary notice shows.
      continue;
    }
    logf("desktop app: asked the app open for uid {} to show alert {}", p.UID, a.ID);
    ++reached;
    auto watches = appWatches.lock();
    std::erase_if(*watches, [](const AppWatch& w) { return w.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    const uint32_t uid = p.UID;
    const std::string id = a.ID;
    watches->push_back(AppWatch{done, Task("desktop app watch", [this, h, uid, id, fallback, done](std::stop_token st) {
      safe("desktop app watch", [&] {
        for (int waited = 0; waited < 60; ++waited) {  // every 0.5 s for 30 s
          if (h->Shown(uid, id)) return;
          if (!Task::Wait(st, std::chrono::milliseconds(500))) return;
        }
        if (h->Shown(uid, id)) return;
        logf("desktop app: the open app didn't show alert {}: the popup instead", id);
        fallback(uid);
      });
      done->store(true);
    })});
  }
  return reached > 0;
}

}  // namespace qvl::service
