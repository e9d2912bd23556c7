// Installing a downloaded update over the running installation, with its
// backups and the roll-back, and keeping the desktop app of the running
// version in place.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "base/hooks.h"
#include "base/task.h"
#include "install/install.h"
#include "minertrap/minertrap.h"
#include "paths/paths.h"
#include "svcctl/svcctl.h"
#include "update/internal.h"

namespace qvl::update {

using namespace std::chrono_literals;

namespace hooks {
// The functions below reach the system through these replaceable objects instead of calling the
// modules directly, so assigning another function changes what Apply and the app upkeep do from
// their next call on.
std::function<Status(const std::string& src)> InstallApp = [](const std::string& src) {
  return install::InstallApp(src);
};
std::function<std::string()> InstalledApp = [] { return paths::InstalledApp(); };
std::function<std::string()> InstalledCLI = [] { return paths::InstalledCLI(); };
std::function<std::string()> InstalledService = [] { return paths::InstalledService(); };
std::function<std::string()> PoolsFile = [] { return minertrap::PoolsFile(); };
std::function<Status()> Stop = [] { return svcctl::Stop(); };
std::function<Status()> Start = [] { return svcctl::Start(); };
std::function<Status(const std::string& src, const std::string& dst)> CopyFile =
    [](const std::string& src, const std::string& dst) { return install::CopyFile(src, dst); };
// This platform has no security labels for program files.
std::function<void(const std::vector<std::string>& files)> Label = [](const std::vector<std::string>&) {};
}  // namespace hooks

namespace {

// Uses lstat, so a dangling link still counts as existing. Every lstat failure counts as absent,
// not only a missing name.
bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// A regular file, not reached through a link at its own name.
bool regular(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// With an empty log function nothing is even formatted, so callers may pass none.
template <class... A>
void say(const LogFunc& log, fmt::format_string<A...> f, A&&... args) {
  if (log) log(fmt::format(f, std::forward<A>(args)...));
}

// Puts the destination in front of the text and wraps the cause, so a caller can still match the
// original error.
Status copyTo(const std::string& src, const std::string& dst) {
  if (auto st = hooks::CopyFile(src, dst); !st)
    return Fail(Error::Wrapping(dst + ": " + st.error().Text(), st.error()));
  return Ok();
}

// The new program onto both installed paths (one file on this platform, so
// the second copy only refreshes it).
Status copyProgram(const std::string& src) {
  if (auto st = copyTo(src, hooks::InstalledCLI()); !st) return st;
  // A failure here comes after the first path was already replaced, which is why Apply restores
  // the backup after any error from copyProgram.
  if (hooks::InstalledService() != hooks::InstalledCLI())
    if (auto st = copyTo(src, hooks::InstalledService()); !st) return st;
  return Ok();
}

// The backup this update made back in place; without one there is no
// previous version to restore.
Status restoreProgram(const std::string& rollback, bool backedUp) {
  if (!backedUp) return Fail("there was no previous version to back up");
  return copyProgram(rollback);
}

}  // namespace

namespace detail {

// The rename alone decides the result: once it succeeds nothing is left at the path, and the
// removal of the renamed file is only an attempt.
Status moveAside(const std::string& path) {
  const std::string aside =
      fmt::format("{}.old-{}", path, Now().UnixSec() * 1000000000LL + static_cast<int64_t>(Now().Nanos()));
  if (rename(path.c_str(), aside.c_str()) != 0) return Fail(Error::Path("rename", path, errno));
  (void)unlink(aside.c_str());
  return Ok();
}

// Answers whether there was an app to copy, which restoreApp later needs as its existed argument.
// The old backup goes first, so false also means that no backup file is left behind.
Result<bool> backupApp(const std::string& backup) {
  if (unlink(backup.c_str()) != 0 && errno != ENOENT) return Fail(Error::Path("remove", backup, errno));
  const std::string app = hooks::InstalledApp();
  if (!exists(app)) return false;
  if (auto st = hooks::CopyFile(app, backup); !st) return Fail(st.error());
  return true;
}

// Without an earlier app, going back means removing the one the update put in. If that never
// arrived there is nothing to do.
Status restoreApp(const std::string& backup, bool existed) {
  if (existed) return hooks::InstallApp(backup);
  const std::string app = hooks::InstalledApp();
  if (!exists(app)) return Ok();
  return moveAside(app);
}

// True means the app was installed by this call, false that nothing had to be done. The local
// checks come first, so an installed or unwanted app costs no request.
Result<bool> ensureApp(const Ctx& ctx, const std::string& version, const std::string& dir) {
  if (!ParseVersion(version).Valid || !hooks::AppWanted() || exists(hooks::InstalledApp())) return false;
  auto pub = published(ctx, version);
  if (!pub) return Fail(pub.error());
  const std::string name = appName(version);
  // Looked up here although fetchListed does so too: KeepApp gives up on ErrNoApp, while the
  // refusal from fetchListed would be retried.
  if (!lookup(pub->sums, name)) return Fail(Error::Wrapping(std::string(kNoApp), ErrNoApp));
  auto body = fetchListed(ctx, pub->release, pub->sums, name, kProgramCap);
  if (!body) return Fail(body.error());
  if (auto st = MkdirAll(dir, 0755); !st) return Fail(st.error());
  const std::string file = JoinPath(dir, "qvl-" + version + ".app.exe");
  if (auto st = writeFile(file, *body, 0755); !st) return Fail(st.error());
  // Removes the downloaded file on each return below, whether the app was installed or not.
  struct Gone {
    std::string path;
    ~Gone() { (void)unlink(path.c_str()); }
  } gone{file};
  // The download can take minutes, so both conditions are tested again: an app that appeared
  // meanwhile isn't overwritten.
  if (!hooks::AppWanted() || exists(hooks::InstalledApp())) return false;
  if (auto st = hooks::InstallApp(file); !st) return Fail(st.error());
  return true;
}

}  // namespace detail

// Backups come first, then the stop, the copies and the start. A failed copy or a failed start
// leads to the roll-back, and the error returned is the one that caused it.
Status Apply(const std::string& file, const LogFunc& log) {
  const std::string dir = hooks::UpdatesDir();
  // Both sides of the comparison below are normalised, and the added slash keeps a sibling such as
  // Updates2 from passing as Updates.
  const std::string clean = paths::Lexical(file);
  // Exact comparison: on this case-sensitive system another case is another
  // folder. The file itself must be a regular file, never a link.
  if (!clean.starts_with(paths::Lexical(dir) + "/") || !regular(clean))
    return Fail(Error::Refusal(fmt::format("refusing to install {}: updates must come from {}", file, dir)));
  const std::string rollback = JoinPath(dir, "rollback.exe");
  const std::string rollbackApp = JoinPath(dir, "rollback-app.exe");
  const std::string cli = hooks::InstalledCLI();
  // A backup left by an earlier update is another version: it must never be
  // what a failure of this one puts back.
  if (unlink(rollback.c_str()) != 0 && errno != ENOENT)
    return Fail(Error::Path("remove", rollback, errno));
  // With no program installed yet the update still goes ahead, but a failure then has nothing to
  // put back.
  const bool backedUp = exists(cli);
  if (backedUp)
    if (auto st = hooks::CopyFile(cli, rollback); !st)
      return Fail(Error::Wrapping("back up the current version: " + st.error().Text(), st.error()));
  const std::string app = AppPath(clean);
  const bool withApp = exists(app);
  bool hadApp = false;
  // The app is backed up only when this update brings one, since otherwise it isn't touched. A
  // failed backup returns here while the service is still running.
  if (withApp) {
    auto had = detail::backupApp(rollbackApp);
    if (!had) return Fail(Error::Wrapping("back up the current app: " + had.error().Text(), had.error()));
    hadApp = *had;
  }
  // Up to this point the installed files are unchanged. Once the stop has succeeded, each way out
  // below tries to start the service again.
  if (auto st = hooks::Stop(); !st)
    return Fail(Error::Wrapping("stop the service: " + st.error().Text(), st.error()));

  if (auto st = copyProgram(clean); !st) {
    say(log, "update: install failed ({}); restoring the previous version", st.error().Text());
    if (auto back = restoreProgram(rollback, backedUp); !back)
      say(log, "update: rollback copy failed: {}", back.error().Text());
    if (auto again = hooks::Start(); !again)
      say(log, "update: previous version did not start either: {}", again.error().Text());
    // The caller gets the copy error; trouble with restoring or restarting is only logged.
    return st;
  }
  // The pools list and the app are extras: if either can't be installed, that is logged and the
  // program update goes on.
  const std::string pools = PoolsPath(clean);
  if (exists(pools))
    if (auto st = copyTo(pools, hooks::PoolsFile()); !st)
      say(log, "update: the list of mining pools wasn't installed: {}", st.error().Text());
  hooks::Label({hooks::InstalledCLI(), hooks::InstalledService()});
  if (withApp)
    if (auto st = hooks::InstallApp(app); !st) say(log, "update: the QVL app wasn't installed: {}", st.error().Text());
  auto started = hooks::Start();
  if (started) return Ok();

  say(log, "update: new version did not start ({}); rolling back", started.error().Text());
  // Kept for the final message. The start below is tried even when restoring failed.
  const Status restored = restoreProgram(rollback, backedUp);
  if (!restored) say(log, "update: rollback copy failed: {}", restored.error().Text());
  // The new app may already be in place by now, so it is replaced by its backup, or moved away if
  // there was none before.
  if (withApp)
    if (auto st = detail::restoreApp(rollbackApp, hadApp); !st)
      say(log, "update: putting back the previous app failed: {}", st.error().Text());
  if (auto st = hooks::Start(); !st) say(log, "update: previous version did not start either: {}", st.error().Text());
  if (!restored)
    return Fail(Error::Wrapping("the new version failed to start, and the previous one couldn't be restored (" +
                                    restored.error().Text() + "): " + started.error().Text(),
                                started.error()));
  return Fail(Error::Wrapping(
      "the new version failed to start, so the previous one was restored: " + started.error().Text(), started.error()));
}

bool AppArrives() { return hooks::AppWanted() && !exists(hooks::InstalledApp()); }

// Doubles from one hour: 0 or 1 failures give 1h, 2 give 2h, 3 give 4h, 5 give 16h. Six reach 32h
// and are cut to 24h; the loop stops there, so a large count can't overflow.
std::chrono::hours AppRetryDelay(int failures) {
  auto d = 1h;
  for (int i = 1; i < failures && d < 24h; ++i) d *= 2;
  return std::min<std::chrono::hours>(d, 24h);
}

// Runs until the stop request or until the version turns out to have no app, so it needs a thread
// or task of its own.
void KeepApp(const Ctx& ctx, const std::string& version, const LogFunc& log, const std::function<void()>& installed) {
  if (!Task::Wait(ctx.Stop, 2min)) return;
  int failures = 0;
  for (;;) {
    auto r = detail::ensureApp(ctx, version, hooks::UpdatesDir());
    // Having nothing to do counts as success too, so the app is looked for again an hour later and
    // comes back if it was removed.
    failures = r ? 0 : failures + 1;
    const auto delay = AppRetryDelay(failures);
    if (!r) {
      // The signed list of this version names no app, so further tries are pointless.
      if (Is(r.error(), detail::ErrNoApp)) return;
      say(log, "app: fetching the QVL app of {}: {} (next try in {}h0m0s)", version, r.error().Text(), delay.count());
    } else if (*r) {
      say(log, "app: installed the QVL app of {} (signature and checksum verified)", version);
      if (installed) installed();
    }
    if (!Task::Wait(ctx.Stop, delay)) return;
  }
}

}  // namespace qvl::update
