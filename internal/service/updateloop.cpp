// Automatic updates in the service: a check a few minutes after the start
// and then about once a day; a newer release is downloaded and verified,
// then handed to the downloaded program itself, which stops this service,
// installs itself and rolls back when it does not start.
#include "service/updateloop.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include "base/hooks.h"
#include "service/applink.h"
#include "service/server.h"
#include "service/service.h"

extern char** environ;

namespace qvl::service {

namespace updates {

namespace {
std::chrono::nanoseconds jitter(std::chrono::nanoseconds below) {
  return std::chrono::nanoseconds(static_cast<int64_t>(RandomUint64() % static_cast<uint64_t>(below.count())));
}
}  // namespace

std::chrono::nanoseconds FirstWait() { return 5min + jitter(15min); }
std::chrono::nanoseconds NextWait() { return 24h + jitter(2h); }

Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, "/");
  // The service blocks its control signals in every thread: the installer
  // starts with none blocked and every signal at its default.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Error::Path("fork/exec", program, rc));
  return Ok();
}

}  // namespace updates

void server::startUpdates(std::stop_token ctx) {
  tasks.emplace_back("update loop", [this, ctx](std::stop_token own) {
    std::stop_source either;
    std::stop_callback a(ctx, [&] { either.request_stop(); });
    std::stop_callback b(own, [&] { either.request_stop(); });
    updateLoop(either.get_token());
  });
}

void server::updateLoop(std::stop_token ctx) {
  // The desktop app of the running version is kept in place for as long as
  // the service lives.
  Task keeper("desktop app", [this, ctx](std::stop_token own) {
    std::stop_source either;
    std::stop_callback a(ctx, [&] { either.request_stop(); });
    std::stop_callback b(own, [&] { either.request_stop(); });
    safe("desktop app", [&] {
      updates::hooks::KeepApp(
          update::Ctx{either.get_token()}, Version, [this](std::string_view line) { log.Print(std::string(line)); },
          // The app has just arrived: the notice that it is here may be due.
          [this] { safe("app news", [this] { appNewsCheck(); }); });
    });
  });
  // The one-time app notice: what start-up owes, then a first check a
  // minute later.
  Task news("app news", [this, ctx](std::stop_token own) {
    std::stop_source either;
    std::stop_callback a(ctx, [&] { either.request_stop(); });
    std::stop_callback b(own, [&] { either.request_stop(); });
    safe("app news", [this] { appNewsStart(); });
    if (Task::Wait(either.get_token(), kAppNewsFirst)) safe("app news", [this] { appNewsCheck(); });
  });
  if (!Task::Wait(ctx, updates::FirstWait())) return;
  for (;;) {
    safe("update check", [&] { checkForUpdate(ctx); });
    if (!Task::Wait(ctx, updates::NextWait())) return;
  }
}

void server::checkForUpdate(std::stop_token ctx) {
  bool autoUpdate = false;
  std::string channel = "stable";
  {
    auto in = mu.lock();
    if (in->cfg) {
      autoUpdate = in->cfg->AutoUpdate;
      channel = update::Channel(in->cfg->UpdateChannel);
    }
  }
  // A build without a release version (such as "dev") never updates itself.
  if (!autoUpdate || !update::ParseVersion(Version).Valid) return;
  if (auto st = config::LoadState(); st && (st->Isolation || !st->Frozen.empty())) {
    log.Print("update check skipped: an incident is in progress");
    return;
  }
  auto record = [this](const std::string& tag, const std::string& result) {
    if (auto st = config::UpdateState([&](config::State& s) {
          if (!s.Update) s.Update = config::UpdateStatus{};
          s.Update->LastCheck = Now();
          if (!tag.empty()) s.Update->Latest = tag;
          s.Update->LastResult = result;
          return Ok();
        });
        !st)
      logf("update: recording the check: {}", st.error().Text());
  };
  const auto uctx = update::Ctx::Within(15min, ctx);
  auto rel = update::Find(uctx, channel);
  if (!rel) {
    logf("update check ({}): {}", channel, rel.error().Text());
    record("", "check failed: " + rel.error().Text());
    return;
  }
  if (!update::Newer(Version, rel->Tag)) {
    record(rel->Tag, "up to date");
    return;
  }
  logf("update: {} is available on {} (running {}); downloading", rel->Tag, channel, Version);
  auto exe = update::Download(uctx, *rel, update::hooks::UpdatesDir(), channel);
  if (!exe) {
    logf("update: {}", exe.error().Text());
    record(rel->Tag, "not installed: " + exe.error().Text());
    return;
  }
  update::Cleanup(*exe);
  log.Print("update: " + rel->Tag + " verified (signature + checksum); handing over to it");
  record(rel->Tag, "installing " + rel->Tag);
  if (auto st = updates::hooks::StartInstaller(*exe, {"update", "apply", "--file", *exe, "--from", Version}); !st) {
    logf("update: could not start the installer: {}", st.error().Text());
    record(rel->Tag, "not installed: " + st.error().Text());
  }
}

}  // namespace qvl::service
