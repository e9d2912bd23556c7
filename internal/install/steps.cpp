// The install list, the first settings and the small pieces other commands
// share: the program copy, the command link, the canary tokens, the phone
// test and the reload signal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <stop_token>

#include <fmt/format.h>

#include "baits/catalog.h"
#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "canary/canary.h"
#include "install/install.h"
#include "install/internal.h"
#include "notify/notify.h"
#include "paths/paths.h"
#include "platform/platform.h"
#include "svcctl/svcctl.h"
#include "undo/undo.h"
#include "virozurav/virozurav.h"
#include "watchdog/watchdog.h"
#include "whatsnew/whatsnew.h"

namespace qvl::install {

namespace hooks {
std::function<Result<std::string>()> Self = [] { return detail::selfPath(); };
std::function<std::string()> StandInDir = [] { return paths::Root() + std::string(platform::kStandInDir); };
std::function<void()> ShieldOff = [] { (void)virozurav::Disengage(); };
}  // namespace hooks

namespace detail {

Result<std::string> selfPath() {
  std::string buf(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(Error::Path("readlink", "/proc/self/exe", errno));
  // readlink adds no terminating zero, so its return value is the only guide to where the path
  // ends.
  buf.resize(static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux adds this suffix once the running file has been unlinked or replaced, as CopyFile's
  // rename does. Without the cut, the path would name a file that doesn't exist.
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

const std::vector<std::string>& standIns() {
  static const std::vector<std::string> names = {"codesign", "dseditgroup", "eslogger", "launchctl", "log",
                                                 "mount_apfs", "open", "osascript", "scutil", "tmutil",
                                                 "sw_vers", "tccutil", "pkgutil", "lsregister",
                                                 "dscacheutil", "killall", "pfctl", "networksetup"};
  return names;
}

}  // namespace detail

namespace {

using config::Config;
using config::Secrets;

// What the steps of one list share.
struct Shared {
  PersonChoice choice;
  Config cfg;
  Secrets sec;
  bool first = false;         // no settings could be loaded when the list began
  config::PhoneConfig phone;  // the phone setting saved before this install
};

bool exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a link that points nowhere still counts as existing.
  // AddToPath depends on that before it creates its own link.
  return lstat(path.c_str(), &st) == 0;
}

// The stand-ins found beside the running program: in the same folder, or in
// the build tree's tools/<name>/ folder.
std::string standInSource(const std::string& self_dir, const std::string& name) {
  for (const std::string& p :
       {JoinPath(self_dir, name), JoinPath(JoinPath(JoinPath(self_dir, "../../tools"), name), name)}) {
    struct stat st {};
    // Links are followed, but only a regular file counts; the tools folder has a directory of the
    // same name on the way.
    if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return paths::Lexical(p);
  }
  return {};
}

Status installStandIns(const std::string& self) {
  const std::string to = hooks::StandInDir();
  if (to.empty()) return Ok();
  const std::string from(DirName(self));
  std::vector<std::string> errs;
  bool made = false;
  for (const auto& name : detail::standIns()) {
    const std::string src = standInSource(from, name);
    if (src.empty()) continue;
    if (!made) {
      if (auto st = MkdirAll(to, 0755); !st) return st;
      made = true;
    }
    const std::string dst = JoinPath(to, name);
    if (paths::Lexical(src) == paths::Lexical(dst)) continue;
    if (auto st = CopyFile(src, dst); !st) errs.push_back(fmt::format("{}: {}", dst, st.error().Text()));
  }
  if (!errs.empty()) return Fail(JoinStrings(errs, "; "));
  return Ok();
}

}  // namespace

bool StandInComing(std::string_view mac_path) {
  const std::string program = platform::Program(mac_path);
  if (access(program.c_str(), X_OK) == 0) return true;
  const std::string name(BaseName(program));
  const auto& carried = detail::standIns();
  if (std::find(carried.begin(), carried.end(), name) == carried.end() || hooks::StandInDir().empty()) return false;
  auto self = hooks::Self();
  return self && !standInSource(std::string(DirName(*self)), name).empty();
}

namespace {

std::string presetLabel(const Config& c) { return c.PresetName(); }

// Puts the whole config together in c and saves it near the end; sh gets config and secrets only
// after both saves worked. Later steps therefore never see settings that aren't on disk.
Status saveSettings(Shared& sh, const Options& o, std::string& summary) {
  auto loaded = config::LoadConfig();
  Config c = loaded ? *loaded : FirstSettings();
  const Time now = Now();
  auto prior_secrets = config::LoadSecrets();
  // The old phone setting is remembered before it is overwritten, so that the phone step can tell
  // whether anything changed.
  sh.phone = prior_secrets ? prior_secrets->Phone : config::PhoneConfig{};

  // The person, with the decoy variant and names kept unless protection
  // moved to another account or no decoy is planted yet.
  config::UserInfo u = sh.choice.User;
  u.Variant = c.User.Variant;
  bool fresh_variant = false;
  // Decoys that stand without a variant keep it empty. A new one is drawn only when nothing is
  // planted, and the saved names are then cleared with it.
  if (u.Variant.empty() && !anyPlanted()) {
    u.Variant = RandomHex(8);
    fresh_variant = true;
  }
  // Profiles and names belong to the old account's folders, so they start empty after a move. The
  // variant carries over even then.
  u.Embedded = sh.choice.Moved ? std::map<std::string, std::string>{} : c.User.Embedded;
  u.Names = (sh.choice.Moved || fresh_variant) ? std::map<std::string, std::string>{} : c.User.Names;
  u.DecoyBrowser = c.User.DecoyBrowser;
  c.User = u;
  // Installing again keeps the date of the first install.
  if (c.InstalledAt.IsZero()) c.InstalledAt = now;
  Status preset = Ok();
  if (o.Preset == "custom") {
    c.Preset = "custom";
    c.Responses = o.Responses;
  } else {
    // A preset that can't be applied is only noted here and is returned further down, before
    // secrets or config are written.
    preset = c.ApplyPreset(o.Preset);
  }
  // A learning period still running is kept only when asked for.
  if (!(o.KeepLearning && !c.LearningUntil.IsZero() && now.Before(c.LearningUntil))) {
    // Otherwise the old period ends now: 7 days asked for means now plus 168 hours, and 0 means no
    // learning at all.
    c.LearningUntil = Time{};
    if (o.LearningDays > 0) c.LearningUntil = now.Add(std::chrono::hours(24) * o.LearningDays);
  }
  if (!o.PhoneMinTier.empty()) c.PhoneMinTier = o.PhoneMinTier;
  c.CleanRecent = o.CleanRecent;
  c.AutoUpdate = o.AutoUpdate;
  // The miner trap does not work on this platform.
  if (o.ClipboardBait) c.ClipboardBait = *o.ClipboardBait;
  c.MinerTrap = false;
  if (o.VirOzurav) {
    c.VirOzurav.Categories = virozurav::NormalizeCategories(*o.VirOzurav);
    // The switch follows the cleaned-up list, so choosing no category is the same as turning the
    // shield off.
    c.VirOzurav.On = !c.VirOzurav.Categories.empty();
  }
  // Without scutil the shield is switched off whatever was asked for; the chosen categories stay
  // in the settings.
  if (!exists(platform::Program("/usr/sbin/scutil"))) c.VirOzurav.On = false;
  if (o.Undo) {
    // The start time is set only when undo goes from off to on, so installing again doesn't
    // restart it.
    if (*o.Undo && !c.Undo.On) c.Undo.OnSince = now;
    c.Undo.On = *o.Undo;
  }
  if (c.Undo.On && !undo::sysDarwin().Supported()) c.Undo.On = false;
  // A shield that ends up off leaves the system's DNS at once, not only when
  // the service next applies its settings.
  if (!c.VirOzurav.On) hooks::ShieldOff();
  c.Version = config::kVersion;
  // The decoys, in the plan's order.
  std::set<std::string> chosen(o.Baits.begin(), o.Baits.end());
  // The browser copied from the old settings is dropped and worked out again from this choice. If
  // several fake browsers are chosen, the first in the catalog's order wins. Plan and
  // placeEmbedded below work from the result.
  c.User.DecoyBrowser.clear();
  for (auto b : baits::FakeBrowsers)
    if (chosen.contains(std::string(b))) {
      c.User.DecoyBrowser = std::string(b);
      break;
    }
  const std::set<std::string> ours = OurBaits(c.User.SID);
  c.Baits.clear();
  for (const auto& a : baits::Plan(ours, c.User)) {
    // A chosen decoy that doesn't fit this Mac is left out silently; the install goes on with the
    // others.
    if (!a.Available || !chosen.contains(a.Spec.ID)) continue;
    c.Baits.push_back({.ID = a.Spec.ID});
    placeEmbedded(c, ours, a.Spec.ID);
    // Names are settled only for decoys not planted yet. Those already standing keep theirs, so
    // installing again doesn't rename them.
    if (!ours.contains(a.Spec.ID)) (void)baits::Settle(c.User, {}, a.Spec);
  }
  auto [custom, notes] = customBaits(o.CustomBaits, c.User);
  c.Baits.insert(c.Baits.end(), custom.begin(), custom.end());
  // Starting from the saved secrets keeps the canary tokens made earlier; only the phone part is
  // replaced.
  Secrets s = prior_secrets ? *prior_secrets : Secrets{};
  s.Phone = o.Phone;

  if (!preset) return preset;
  if (auto st = config::SaveSecrets(s); !st) return st;
  if (auto st = config::SaveConfig(c); !st) return st;
  sh.cfg = c;
  sh.sec = s;

  summary = fmt::format("{} · {} baits · {}{}", presetLabel(c), c.Baits.size(),
                        c.AutoUpdate ? "automatic updates" : "manual updates",
                        std::string(c.ClipboardBait ? " · clipper trap on" : "") +
                            (c.VirOzurav.On ? " · VirOzurav on" : ""));
  if (!notes.empty()) summary += " · " + JoinStrings(notes, " · ");
  return Ok();
}

// The chosen lists that are due or missing, within the installer's three
// minutes. A failure leaves the shield on: the service fetches them later.
Result<std::string> downloadLists(const Config& c, std::stop_token stop) {
  if (!c.VirOzurav.On) return std::string("VirOzurav is off");
  // The same cleaned-up categories are used for the download and for the count, so the number
  // reported covers just the chosen lists.
  const auto cats = virozurav::NormalizeCategories(c.VirOzurav.Categories);
  const auto u = virozurav::Update(virozurav::RunCtx::Within(kListsLimit, stop), cats, false, nullptr);
  if (u.err) return Fail(Error::Wrapping(u.err->Text() + " (the service tries again by itself)", *u.err));
  return fmt::format("{} names to block", virozurav::LoadSet(cats).set.Len());
}

Result<std::string> checkMac() {
  auto r = Run(Command{.argv = {platform::Program("/usr/bin/sw_vers"), "-productVersion"},
                       .timeout = std::chrono::seconds(10)});
  // If sw_vers fails, the version stays empty. That alone doesn't refuse the install, because only
  // a readable number below 14 does.
  const std::string version = r ? std::string(TrimSpace(r->out)) : std::string();
  const std::string major = version.substr(0, version.find('.'));
  int n = 0;
  bool number = !major.empty();
  for (char ch : major) {
    // The limit is tested before the next digit is added, so n can't pass 1000009 and the
    // multiplication can't overflow an int. "14.5" is cut to "14" and gives 14.
    if (ch < '0' || ch > '9' || n > 100000) {
      number = false;
      break;
    }
    n = n * 10 + (ch - '0');
  }
  if (number && n != 0 && n < 14)
    return Fail(fmt::format("QVL needs macOS 14 or newer (this Mac has {})", version));
  struct stat st {};
  // The version alone isn't enough: without the event logger there would be nothing to watch the
  // decoys with.
  if (stat(platform::Program("/usr/bin/eslogger").c_str(), &st) != 0)
    return Fail("this Mac has no /usr/bin/eslogger, which QVL watches files with");
  return "macOS " + version + ", Apple's Endpoint Security (eslogger)";
}

// This machine has no privacy settings window: a first install grants Full
// Disk Access itself by writing the event logger stand-in's flag, as the
// person would by switching it on.
void grantFullDiskAccess() {
  const std::string flag = platform::FullDiskAccessFlag();
  // The service is told to look again only if the flag was really written; a failure here is left
  // for the waiting step to notice.
  if (MkdirAll(std::string(DirName(flag)), 0755) && WriteFileAtomic(flag, "")) (void)svcctl::Send(svcctl::kCheck);
}

// Opens the settings window and polls until the service reports that it is watching, time runs out
// or a stop is asked for. It returns at once if access is already on.
Result<std::string> fullDiskWait(bool first, std::stop_token stop) {
  if (svcctl::Watching()) return std::string("already on");
  const bool opened = static_cast<bool>(svcctl::OpenFullDiskAccess());
  if (first) grantFullDiskAccess();
  const char* nw = getenv("QVL_NO_WAIT");
  // QVL_NO_WAIT set to 1 comes first and gives 3 seconds. Otherwise the person gets 300 seconds if
  // the window opened, and 20 if it didn't.
  const auto span = (nw && std::string_view(nw) == "1") ? std::chrono::seconds(3)
                    : opened                             ? std::chrono::seconds(300)
                                                         : std::chrono::seconds(20);
  const Time deadline = Now().Add(span);
  while (Now().Before(deadline) && !stop.stop_requested()) {
    if (svcctl::Watching()) return std::string("on: the service is watching the baits");
    Sleep(kFullDiskPoll);
  }
  // One more look after the loop: access may have come during the last sleep, or just before the
  // stop.
  if (svcctl::Watching()) return std::string("on: the service is watching the baits");
  (void)svcctl::Send(svcctl::kCheck);
  return Fail(
      "not switched on yet. Until it is, QVL can't see the baits being opened: open System Settings > Privacy & "
      "Security > Full Disk Access and switch on \"Brisvane\" (QVL's background service; `qvl doctor` checks)");
}

}  // namespace

// The starting point when no config can be loaded. saveSettings lays the chosen options over it,
// so what stays visible are mainly the values an option left empty, such as the phone tier.
Config FirstSettings() {
  Config c;
  c.Version = config::kVersion;
  c.AutoUpdate = true;
  (void)c.ApplyPreset("balanced");
  c.PhoneMinTier = config::kWarn;
  c.CleanRecent = true;
  c.InstantFreeze = true;
  return c;
}

std::vector<Step> Steps(const Options& o) {
  // The closures run after this function has returned, so they share ownership of this object and
  // hold their own copies of the options.
  auto sh = std::make_shared<Shared>();
  // The program's path is read while the list is built, before any step replaces files. A failure
  // is kept and reported only by the step that copies the program.
  auto self = hooks::Self();
  const std::string self_path = self ? paths::Lexical(*self) : std::string();
  std::vector<Step> steps;
  steps.push_back({"Checking this Mac", [sh, o]() -> Result<std::string> {
                     if (geteuid() != 0) return Fail(Error::Refusal("installing needs administrator rights"));
                     auto c = Person(o.User);
                     if (!c) return Fail(c.error());
                     sh->choice = *c;
                     // This has to be asked before the settings step writes a config; afterwards
                     // the answer would no longer tell a first install from a repeat.
                     sh->first = !config::LoadConfig();
                     std::string line = "protecting " + c->User.Name + " · " + c->User.Profile;
                     if (!c->Note.empty()) line += " · " + c->Note;
                     return line;
                   }});
  steps.push_back({"Tidying the app",
                   []() -> Result<std::string> {
                     const std::string old = JoinPath(paths::InstallDir(), "qvl");
                     if (!exists(old)) return std::string();
                     if (unlink(old.c_str()) != 0) return Fail(Error::Path("remove", old, errno));
                     return std::string("removed an old second copy of the program");
                   },
                   true});
  // Comes before the program files, so the service isn't running while they are replaced.
  // "Starting the background service" brings it back.
  steps.push_back({"Stopping the running service", []() -> Result<std::string> {
                     if (svcctl::Status() == svcctl::kNotInstalled) return std::string("first install");
                     if (auto st = svcctl::Stop(); !st) return Fail(st.error());
                     return std::string("paused while files are replaced");
                   }});
  steps.push_back({"Installing program files", [self, self_path]() -> Result<std::string> {
                     if (!self) return Fail(self.error());
                     const std::string dir = paths::InstallDir();
                     if (auto st = MkdirAll(dir, 0755); !st) return Fail(st.error());
                     const std::string target = paths::InstalledCLI();
                     // Exact comparison: names that differ in case are other files here.
                     if (self_path != paths::Lexical(target)) {
                       if (auto st = CopyFile(self_path, target); !st)
                         return Fail(Error::Wrapping(target + ": " + st.error().Text(), st.error()));
                       if (auto st = installStandIns(self_path); !st) return Fail(st.error());
                     }
                     return dir;
                   }});
  // The folder is locked before the next step writes settings and secrets into it.
  steps.push_back({"Locking down the data folder", []() -> Result<std::string> {
                     if (auto st = config::LockDataDir(); !st) return Fail(st.error());
                     return std::string("only admins can read or change it");
                   }});
  steps.push_back({"Saving your settings", [sh, o]() -> Result<std::string> {
                     std::string summary;
                     if (auto st = saveSettings(*sh, o, summary); !st) return Fail(st.error());
                     return summary;
                   }});
  steps.push_back({"Checking that this Mac can watch files", [] { return checkMac(); }});
  // Tokens are made before the baits are planted: planting passes sh->sec to the content
  // generator, so tokens made later would be absent from new decoys.
  if (!o.CanaryEmail.empty())
    steps.push_back({"Creating canary tokens",
                     [sh, o]() -> Result<std::string> {
                       auto n = MakeCanaryTokens(sh->cfg, sh->sec, o.CanaryEmail);
                       if (!n) return Fail(n.error());
                       const std::string& to = sh->sec.Canary.Email;
                       std::string done = fmt::format("{} token(s), alerts go to {}", sh->sec.Canary.Tokens.size(), to);
                       // Existing tokens keep the address they were made with, so the one typed
                       // now may go unused; the message says so.
                       if (!EqualFold(to, o.CanaryEmail))
                         done += fmt::format(" (the address your tokens were made for: a token keeps it for good, so "
                                             "{} wasn't used)",
                                             o.CanaryEmail);
                       return done;
                     },
                     true});
  // Both waits below may be cut short: ctrl+c then leaves nothing half done.
  auto lists = std::make_shared<std::stop_source>();
  // The step and its cancel function share one stop source, so ctrl+c ends this download without
  // touching the later wait, which has its own.
  steps.push_back({"Downloading VirOzurav's block lists",
                   [sh, lists] { return downloadLists(sh->cfg, lists->get_token()); }, true,
                   [lists] { lists->request_stop(); }});
  steps.push_back({"Planting baits", [sh]() { return plantBaits(sh->cfg, sh->sec); }});
  steps.push_back({"Starting the background service", [sh]() -> Result<std::string> {
                     auto st = config::UpdateState([](config::State& s) -> Status {
                       // Health findings from the earlier run are cleared before the service
                       // starts. App news already marked "sent" stays that way; anything else is
                       // dropped.
                       s.Health.clear();
                       if (s.AppNews != "sent") s.AppNews = "dropped";
                       return Ok();
                     });
                     if (!st) return Fail(st.error());
                     if (auto st2 = svcctl::InstallOrUpdate(paths::InstalledService()); !st2) return Fail(st2.error());
                     // Granted before the service starts, so that it watches the
                     // decoys from its first second rather than after a retry.
                     if (sh->first) grantFullDiskAccess();
                     // The service starts only after its registration is up to date, and the boot
                     // entry is added last, once the start has worked.
                     if (auto st2 = svcctl::Start(); !st2) return Fail(st2.error());
                     if (auto at = detail::addBootStart(); !at) return Fail(at.error());
                     return std::string("\"Brisvane\", starts with macOS");
                   }});
  steps.push_back({"Adding qvl to your PATH",
                   []() -> Result<std::string> {
                     if (auto st = AddToPath(paths::InstallDir()); !st) return Fail(st.error());
                     return std::string();
                   },
                   true});
  steps.push_back({"Setting up the \"QVL isn't running\" warning", [] { return watchdog::Install(); }, true});
  auto wait = std::make_shared<std::stop_source>();
  steps.push_back(
      {"Full Disk Access: switch on \"Brisvane\" (QVL's background service) in the window that opens",
       [sh, wait] { return fullDiskWait(sh->first, wait->get_token()); }, true, [wait] { wait->request_stop(); }});
  for (auto& s : appSteps(o.Version)) steps.push_back(std::move(s));
  if (o.Tour)
    steps.push_back({"Optional extras",
                     [o]() -> Result<std::string> {
                       // A fresh start of the what's-new record, or the version
                       // for the service to apply at its next start.
                       if (!whatsnew::MarkFresh(o.Version))
                         (void)config::UpdateState([&](config::State& s) -> Status {
                           s.WhatsNewBase = o.Version;
                           return Ok();
                         });
                       return leaveTour(*o.Tour);
                     },
                     true});
  if (o.Phone.Enabled())
    steps.push_back({"Sending a test to your phone",
                     [sh, o]() -> Result<std::string> {
                       // An unchanged phone setting gets no test message, so installing again
                       // doesn't send one each time.
                       if (o.Phone == sh->phone) return std::string("phone setting unchanged");
                       if (auto st = SendTest(o.Phone); !st)
                         return Fail(fmt::format("couldn't reach {}: {} (check the settings with `qvl configure`, "
                                                 "retry with `qvl phone test`)",
                                                 o.Phone.Describe(), st.error().Text()));
                       return "sent via " + o.Phone.Describe() + ": check your phone";
                     },
                     true});
  return steps;
}

// Copies through a temporary file beside the target and renames it into place, so dst is the old
// program or the complete new one, never a part. The source is closed by in_closer on each way
// out; the output has to be closed by hand on every error path.
Status CopyFile(const std::string& src, const std::string& dst) {
  const int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(Error::Path("open", src, errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } in_closer{in};
  const std::string tmp = dst + ".new";
  // A leftover from an interrupted copy is removed first. O_NOFOLLOW below then makes the open
  // fail rather than write through a link of that name.
  if (unlink(tmp.c_str()) != 0 && errno != ENOENT) return Fail(Error::Path("remove", tmp, errno));
  const int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (out < 0) return Fail(Error::Path("open", tmp, errno));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      close(out);
      return Fail(Error::Path("read", src, e));
    }
    // write may take less than it was given: if 40000 of 65536 bytes go out, the next round sends
    // the remaining 25536.
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        close(out);
        return Fail(Error::Path("write", tmp, e));
      }
      off += w;
    }
  }
  // The mode is set again: the umask may have taken bits away.
  if (fchmod(out, 0755) != 0 || fsync(out) != 0) {
    const int e = errno;
    close(out);
    return Fail(Error::Path("sync", tmp, e));
  }
  // Some file systems report a failed write only at close, so the result is checked before the
  // rename makes the file the real program.
  if (close(out) != 0) return Fail(Error::Path("close", tmp, errno));
  // Leftovers of earlier copies that swapped the file aside.
  const std::string dir(DirName(dst));
  const std::string base(BaseName(dst));
  if (auto names = detail::listDir(dir))
    for (const auto& name : *names)
      if (name.starts_with(base + ".old")) unlink(JoinPath(dir, name).c_str());
  // One rename puts the new program in place: the old one stays runnable
  // until that moment.
  if (rename(tmp.c_str(), dst.c_str()) != 0) return Fail(Error::Path("rename", tmp, errno));
  // Syncing the folder makes the rename itself last through a power cut. It is a best effort: the
  // new program is already in place if this fails.
  const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    fsync(d);
    close(d);
  }
  return Ok();
}

std::string CommandLink() { return paths::Root() + "/usr/local/bin/qvl"; }

namespace {
// L is a link to the program or to the older layout's `qvl`.
bool ourLink(const std::string& link, const std::string& install_dir) {
  auto target = detail::readLink(link);
  // A plain file or an absent one has no link target and so isn't ours. The target is compared as
  // text, without resolving it.
  if (!target) return false;
  return *target == JoinPath(install_dir, "brisvc") || *target == JoinPath(install_dir, "qvl");
}
}  // namespace

Status AddToPath(const std::string& install_dir) {
  const std::string link = CommandLink();
  const std::string program = JoinPath(install_dir, "brisvc");
  if (auto t = detail::readLink(link); t && *t == program) return Ok();
  // Only a link of ours is cleared, such as one to the older name. Whatever else has this name is
  // left untouched and reported below.
  if (ourLink(link, install_dir)) unlink(link.c_str());
  if (exists(link))
    return Fail(fmt::format("{} already exists and isn't QVL's: run {} directly, or remove it", link, program));
  if (auto st = MkdirAll(std::string(DirName(link)), 0755); !st) return st;
  int rc;
  while ((rc = symlink(program.c_str(), link.c_str())) != 0 && errno == EINTR) {
  }
  if (rc != 0) return Fail(Error::Wrapping(fmt::format("symlink {} {}: {}", program, link, Error::Errno(errno).Text()),
                                           Error::Errno(errno)));
  return Ok();
}

void RemoveFromPath(const std::string& install_dir) {
  const std::string link = CommandLink();
  // The same test as when adding: a file or link that somebody else put there stays.
  if (ourLink(link, install_dir)) unlink(link.c_str());
}

Status Reload() { return svcctl::Send(svcctl::kReload); }

std::vector<std::string> CanaryLinks() {
  auto s = config::LoadSecrets();
  std::vector<std::string> out;
  if (!s) return out;
  for (const auto& t : s->Canary.Tokens)
    if (!t.ManageURL.empty()) out.push_back(t.ManageURL);
  return out;
}

std::string CanaryAddress(const Secrets& sec, const std::string& asked) {
  // A token stays tied to the address it was made for, so a saved address wins as soon as there
  // are tokens. The one asked for counts only when no token or no address is saved.
  return sec.Canary.Tokens.empty() || sec.Canary.Email.empty() ? asked : sec.Canary.Email;
}

Result<int> MakeCanaryTokens(Config& cfg, Secrets& sec, const std::string& asked) {
  const std::string email = CanaryAddress(sec, asked);
  cfg.CanaryEnabled = true;
  sec.Canary.Email = email;
  // Kinds that already have a token are skipped, so a repeat call makes only what is absent: with
  // aws_keys present, only web is made and the result is 1.
  std::set<std::string> have;
  for (const auto& t : sec.Canary.Tokens) have.insert(t.Kind);
  struct Kind {
    const char *kind, *memo, *bait;
  };
  static const Kind kinds[] = {
      {"aws_keys",
       "Quorvel: someone used the AWS keys from a decoy ~/.aws/credentials file. Treat that Mac as compromised.",
       "aws"},
      {"web", "Quorvel: someone opened the link from a decoy passwords.txt. Treat that Mac as compromised.",
       "passwords"},
  };
  // One limit of 60 seconds covers both requests together, not each of them.
  const auto ctx = canary::Context::WithTimeout(std::chrono::seconds(60));
  int made = 0;
  std::vector<std::string> fails;
  for (const auto& k : kinds) {
    if (have.contains(k.kind)) continue;
    auto t = canary::Create(ctx, k.kind, email, k.memo, k.bait);
    if (!t) {
      fails.push_back(t.error().Text());
      continue;
    }
    sec.Canary.Tokens.push_back(*t);
    ++made;
  }
  // Saving comes before the failures are reported, so a token that was made isn't lost because the
  // other one failed.
  if (auto st = config::SaveSecrets(sec); !st) return Fail(st.error());
  if (auto st = config::SaveConfig(cfg); !st) return Fail(st.error());
  if (!fails.empty()) return Fail(JoinStrings(fails, "; "));
  return made;
}

Status SendTest(const config::PhoneConfig& phone) {
  auto state = config::LoadState();
  // Without a readable state the test starts from an empty cache. Nothing is written back to the
  // state here.
  notify::DialCache cache(state ? state->DialCache : std::map<std::string, std::vector<std::string>>{});
  notify::Sender s{.Phone = phone, .Cache = &cache};
  notify::Context ctx{.Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30)};
  return s.Send(ctx, notify::Message{.Title = "Quorvel is set up",
                                     .Body = "Phone alerts work: if something takes the bait on your Mac, you'll "
                                             "hear about it here.",
                                     .Priority = 3});
}

}  // namespace qvl::install
