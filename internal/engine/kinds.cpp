// The trap kinds other than the password trap: a wallet address swapped on
// the clipboard, a miner at the fake pool, code put into a chat client's
// startup file, and a run-as-administrator shortcut. Nothing on this system
// reports them, but each has its decoy, verdict, alert kind and title.
#include <algorithm>

#include "alerts/alerts.h"
#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "elevtrap/elevtrap.h"
#include "engine/internal.h"
#include "paths/paths.h"

namespace qvl::engine::detail {

namespace {

// The empty records an absent one is judged as.
const detect::Swap kNoSwap;
// trapVerdict passes record pointers on unchecked, so the verdict functions bind a null one to
// these constants and read their fields without further checks. The records are const and shared,
// so nothing may write through them.
const detect::Mine kNoMine;
const detect::Inject kNoInject;
const detect::Elevate kNoElevate;

// An empty Client reads as Discord, so a record that doesn't say which client it was still gives a
// whole sentence in names and reasons.
std::string client(const detect::Inject& r) { return r.Client.empty() ? std::string("Discord") : r.Client; }

// The access word of an inject: what it did to the file.
std::string injectWord(const detect::Inject* r) {
  // Code is looked at before Hidden, so a record with both set gets "inject" here, while
  // injectVerdict looks at Hidden first and words its reasons after that. A null record counts as
  // "inject" too. The word matters later: trapAlertKind and kindTitle choose by it.
  if (!r || r->Code) return "inject";
  if (!r->Hidden.empty()) return "inject-hide";
  return "inject-load";
}

// Takes off all trailing backslashes, so "C:\Windows \" and "C:\Windows " compare equal; the blank
// stays, since it is what tells the look-alike folder from the real one. The result points into
// the caller's text and must not outlive it.
std::string_view trimBackslashes(std::string_view s) {
  while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  return s;
}

// A program the trick may have started: an absolute path.
bool absolute(std::string_view p) {
  // The size check comes first so that p[1] and p[2] exist. "/bin/sh", "C:\x.exe" and "C:/x.exe"
  // pass; "evil" and "C:evil" don't, because the latter depends on a current folder. The character
  // before the colon isn't checked.
  return p.starts_with('/') || (p.size() > 2 && p[1] == ':' && (p[2] == '\\' || p[2] == '/'));
}

// Shared by the hidden and the code branch of injectVerdict, which both end on it; the warn branch
// has its own advice about mods.
constexpr std::string_view kModLine =
    "changing Discord yourself (a mod of your own)? Then answer this alert \"It's mine\", or `qvl resume` with its "
    "number";

}  // namespace

// The registry places where a command makes one of Windows' own programs start it as
// administrator. elevateVerdict finds a row by comparing its name with the record's Point, so a
// name changed here must change wherever records are made, or the reason falls back to "Windows'
// own programs".
const std::vector<ShortcutPoint>& shortcutPoints() {
  // Built on the first call and kept until the process ends, so callers may hold the reference.
  // The last field is set for "folder" alone, a key that file managers also write for honest
  // reasons.
  static const std::vector<ShortcutPoint> points = {
      {"ms-settings", "HKCU\\Software\\Classes\\ms-settings\\Shell\\Open\\command", {"fodhelper.exe", "computerdefaults.exe"}},
      {"mscfile", "HKCU\\Software\\Classes\\mscfile\\shell\\open\\command", {"eventvwr.exe", "compmgmtlauncher.exe"}},
      {"exefile-runas", "HKCU\\Software\\Classes\\exefile\\shell\\runas\\command\\isolatedCommand", {"sdclt.exe"}},
      {"app-paths-control", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\control.exe", {"sdclt.exe"}},
      {"folder", "HKCU\\Software\\Classes\\Folder\\shell\\open\\command", {"sdclt.exe"}, true},
      {"launcher-systemsettings", "HKCU\\Software\\Classes\\Launcher.SystemSettings\\Shell\\Open\\Command",
       {"slui.exe", "changepk.exe"}},
      {"ms-windows-store", "HKCU\\Software\\Classes\\ms-windows-store\\shell\\open\\command", {"wsreset.exe"}},
      {"windir", "HKCU\\Environment\\windir", {"schtasks.exe"}},
      {"cor-profiler", "HKCU\\Environment\\COR_PROFILER", {"mmc.exe"}},
  };
  // The test counts nine rows and one shared row, so adding a place means changing those numbers
  // as well.
  return points;
}

// ---- Decoys of the trap kinds ---------------------------------------------------

std::optional<alerts::BaitHit> Core::trapHit(const detect::Access& a) const {
  // Makes up the decoy for an access that touched no decoy file. Each case checks that its record
  // is there before using it: an op without its record gives no hit, and so does an op of another
  // kind. The hit carries the time of the access, not the time of the call.
  alerts::BaitHit h{.Time = a.Time};
  switch (a.Op) {
    case detect::Op::Swap:
      if (!a.Swap) return std::nullopt;
      h.ID = "clipboard", h.Name = "Clipboard (a fake wallet address)", h.Path = "the clipboard", h.Access = "swap";
      return h;
    case detect::Op::Mine:
      if (!a.Mine) return std::nullopt;
      // MinePlace turns the record into the path shown, such as "pool.example:3333", and copes
      // with a missing pool or port.
      h.ID = "miners", h.Name = "Mining pool (QVL's fake one on this Mac)", h.Path = MinePlace(a.Mine.get());
      h.Access = "mine";
      return h;
    case detect::Op::Inject:
      if (!a.Inject) return std::nullopt;
      // Here the path is the real file that was changed, taken from the access, since the record
      // itself isn't asked for it.
      h.ID = "client-code", h.Name = clientTrapName(a.Inject.get()), h.Path = a.Path;
      h.Access = injectWord(a.Inject.get());
      return h;
    case detect::Op::Elevate: {
      if (!a.Elevate) return std::nullopt;
      // One op covers two decoys: the locked look-alike folder and the registry shortcuts. The ID
      // chosen here is what kindTitle later compares with "windows-lookalike" to pick its title,
      // so the two spellings must stay the same.
      const bool mock = a.Elevate->Point == "mock-folder";
      h.ID = mock ? "windows-lookalike" : "admin-prompt";
      h.Name = mock ? "Look-alike Windows folder (a trap)" : "Admin prompt shortcut (a trap)";
      h.Path = a.Elevate->Where, h.Access = "elevate";
      return h;
    }
    // Other ops get no made-up decoy, so their hit has to come from elsewhere.
    default:
      return std::nullopt;
  }
}

classify::Verdict Core::trapVerdict(const Decision& d, const classify::Verdict& earlier) const {
  // Picks the verdict by op alone and drops the earlier one for the four trap kinds. A missing
  // record does no harm here, since each verdict function takes null.
  const detect::Access& a = d.access;
  switch (a.Op) {
    case detect::Op::Swap:
      return swapVerdict(a.Swap.get());
    case detect::Op::Mine:
      // Without a classifier the whole test is false, so the miner isn't said to be part of macOS
      // when that can't be known.
      return mineVerdict(a.Mine.get(), d.image, d.classifier && d.classifier->SystemBinary(d.image));
    case detect::Op::Inject:
      return injectVerdict(a.Inject.get(), d.image, a.Path);
    case detect::Op::Elevate:
      return elevateVerdict(a.Elevate.get());
    default:
      // Not a trap kind: the verdict reached before stands unchanged.
      return earlier;
  }
}

std::string trapAlertKind(std::string_view word) {
  // The words are those trapHit puts in Access. The three inject words share "read", so an alert's
  // kind alone doesn't tell them apart and kindTitle has to look at the word.
  if (word == "swap") return "clipper";
  if (word == "mine") return "miner";
  if (word == "inject" || word == "inject-hide" || word == "inject-load") return "read";
  if (word == "elevate") return "elevate";
  // An empty kind means the word belongs to none of these traps, as "read" does.
  return {};
}

std::string MinePlace(const detect::Mine* r) {
  // A port of 0 means it isn't known and is left out, so "pool.example" with port 3333 gives
  // "pool.example:3333" and with port 0 just "pool.example". With a port and no pool, the next
  // line names the port instead.
  if (r && !r->Pool.empty()) return r->Port != 0 ? fmt::format("{}:{}", r->Pool, r->Port) : r->Pool;
  if (r && r->Port != 0) return fmt::format("a mining pool (port {})", r->Port);
  return "a mining pool";
}

std::string clientTrapName(const detect::Inject* r) { return client(r ? *r : kNoInject) + " (the file it starts from)"; }

// ---- Verdicts -------------------------------------------------------------------

classify::Verdict swapVerdict(const detect::Swap* rec) {
  // A null record is judged as an empty one and so reads as a wipe, as Replacement is empty. The
  // tier is critical either way.
  const detect::Swap& r = rec ? *rec : kNoSwap;
  classify::Verdict v;
  v.Tier = config::kCritical;
  // The new address decides the wording: if there is one, the address was swapped; if not, it was
  // wiped and nothing was put in its place.
  const bool swapped = !r.Replacement.empty();
  v.Reasons.emplace_back(swapped ? "it replaced the wallet address QVL put on the clipboard with a different one: "
                                   "that's a clipper, malware that makes whatever you paste into your wallet send the "
                                   "money to the attacker"
                                 : "it wiped the wallet address QVL put on the clipboard the moment it appeared, and "
                                   "did it again each time: a clipper that tried to swap in its own address");
  if (!r.How.empty()) v.Reasons.push_back("how QVL knows it was this program: " + r.How);
  if (swapped) v.Reasons.push_back("the address it swapped in (the attacker's): " + r.Replacement);
  // Comes last and is there in both cases. Keyed decides what the user is told about money sent to
  // the bait, so it must be true only when QVL does hold the key.
  v.Reasons.push_back("the bait address: " + r.Bait +
                      (r.Keyed ? " (a real one, whose key QVL holds: anything sent to it isn't lost, see `qvl "
                                 "clipboard key`)"
                               : " (invalid on purpose: no wallet accepts it)"));
  return v;
}

classify::Verdict mineVerdict(const detect::Mine* rec, const std::string& image, bool system) {
  // Three of the reasons below depend on no field besides the first, so a null record still gives
  // four. The rest appear only when their field is filled in.
  const detect::Mine& r = rec ? *rec : kNoMine;
  classify::Verdict v;
  v.Tier = config::kCritical;
  v.Reasons.push_back("it tried to mine cryptocurrency on this Mac: it connected to " +
                      (r.Pool.empty() ? std::string("a mining pool") : "a mining pool (" + r.Pool + ")") +
                      ", which QVL's miner trap points at a fake one on this Mac, and logged in to mine. Hidden "
                      "miners use your Mac to make money for someone else");
  // The image is needed as well as the flag, since the sentence opens with the program's name.
  if (system && !image.empty())
    v.Reasons.push_back(std::string(BaseName(image)) +
                        " is part of macOS, and macOS's own programs never mine: something is running a miner inside "
                        "it (malware does that to hide)");
  if (!r.Wallet.empty()) v.Reasons.push_back("the wallet it mines for: " + r.Wallet);
  if (!r.Agent.empty()) v.Reasons.push_back("the miner says it is: " + r.Agent);
  // Miners commonly send "x" when a pool needs no password, so it says nothing about who runs them
  // and is left out. A value such as "worker1" is shown.
  if (!r.Pass.empty() && r.Pass != "x") v.Reasons.push_back("the password it gave the pool: " + r.Pass);
  if (!r.Pool.empty()) {
    // PoolSure separates a pool the miner named itself from one inferred from a lookup shortly
    // before. The guess is worded as one and doesn't mention encryption.
    v.Reasons.push_back(r.PoolSure ? fmt::format("the pool it asked for: {} (port {}{})", r.Pool, r.Port,
                                                 r.TLS ? ", encrypted" : "")
                                   : fmt::format("the pool it most likely wanted: {}, looked up just before (port {})",
                                                 r.Pool, r.Port));
  }
  v.Reasons.emplace_back("whatever started it may still be on this Mac and start it again: run a full antivirus scan");
  v.Reasons.emplace_back("nothing reached the real pool, and QVL sent nothing anywhere: the pool it reached is QVL's "
                         "fake one, on this Mac");
  if (!r.Wallet.empty())
    v.Reasons.emplace_back("you can report the wallet to the pool: pools block wallets that malware mines for");
  v.Reasons.emplace_back("mining on purpose? Then this is your own miner, caught by QVL's miner trap: turn the trap "
                         "off with `qvl miners off`, then let the program go (answer this alert \"It's mine\", or "
                         "`qvl resume` with its number)");
  return v;
}

classify::Verdict injectVerdict(const detect::Inject* rec, const std::string& image, const std::string& path) {
  const detect::Inject& r = rec ? *rec : kNoInject;
  const std::string c = client(r);
  // Used in the middle of a sentence, "what ... wrote is kept", so with no image it becomes "it".
  const std::string who = image.empty() ? std::string("it") : std::string(BaseName(image));
  classify::Verdict v;
  // Comes before Code: when the file can't be read, what was written can't be described, so links,
  // restoring and evidence are left out even if the record has them.
  if (!r.Hidden.empty()) {
    v.Tier = config::kCritical;
    v.Reasons = {"it wrote into " + c + "'s startup file, and then " + r.Hidden +
                     ", so that QVL can't look at what it wrote: Discord never does that, a stealer hiding the code "
                     "it put there does",
                 "reinstall " + c +
                     " before you log in to it again, and change your Discord password from another device; then log "
                     "out all other sessions (User Settings › Devices)",
                 "the file: " + path, std::string(kModLine)};
    return v;
  }
  // Reached when nothing was hidden. Code the program wrote itself is critical, while merely
  // loading another file, further down, is a warning.
  if (r.Code) {
    v.Tier = config::kCritical;
    v.Reasons.push_back("it wrote code of its own into " + c +
                        "'s startup file: that's how stealers keep taking your Discord login, password changes and "
                        "payment details from inside Discord, after they're gone");
    if (!r.Links.empty())
      v.Reasons.push_back("web addresses in what it wrote (where it most likely sends what it takes): " +
                          JoinStrings(r.Links, ", "));
    // Restored wins over Problem. With neither set there is no line about the file being put back,
    // so the user isn't told of an attempt the record doesn't mention.
    if (r.Restored) {
      v.Reasons.push_back(r.Evidence.empty()
                              ? std::string("QVL put Discord's own file back")
                              : "QVL put Discord's own file back; what " + who + " wrote is kept as evidence: " +
                                    r.Evidence);
    } else if (!r.Problem.empty()) {
      v.Reasons.push_back("QVL couldn't put Discord's own file back (" + r.Problem + "): reinstall " + c +
                          " before you log in to it");
    }
    v.Reasons.emplace_back(
        "change your Discord password from another device, and log out all other sessions (User Settings › Devices)");
    v.Reasons.push_back("the file: " + path);
    v.Reasons.emplace_back(kModLine);
    return v;
  }
  // Neither hidden nor code of its own: the startup file now loads something unknown, which a mod
  // could also do, so the tier stays at a warning and the advice depends on whether the user
  // installed one.
  v.Tier = config::kWarn;
  v.Reasons = {"it changed " + c + "'s startup file to load " + JoinStrings(r.Loads, ", ") +
                   ", which isn't a Discord mod QVL knows (BetterDiscord, Vencord and OpenAsar don't touch that file)",
               "if you didn't just install a Discord mod: put Discord's own file back by reinstalling Discord, and "
               "change your Discord password",
               "the file: " + path};
  return v;
}

classify::Verdict elevateVerdict(const detect::Elevate* rec) {
  // Point picks the wording, the look-alike folder or a registry place, while Warn picks the tier
  // at the end, for both.
  const detect::Elevate& r = rec ? *rec : kNoElevate;
  classify::Verdict v;
  if (r.Point == "mock-folder") {
    v.Reasons.push_back("it tried to write in " + r.Where +
                        ": a folder named \"C:\\Windows \" (with a blank after it) is a look-alike of the system's "
                        "own folder that tricks Windows into running a program as administrator without asking. Only "
                        "malware does that; QVL keeps that folder, locked, so the trick can't work");
    // Where is already in the first reason, so Data is shown only if it names another place.
    // "C:\Windows \System32\" and "c:\windows \system32" count as the same: case and trailing
    // backslashes don't matter in these paths.
    if (!r.Data.empty() && !EqualFold(trimBackslashes(r.Data), trimBackslashes(r.Where)))
      v.Reasons.push_back("what it went for: " + r.Data);
    if (r.Refused) v.Reasons.emplace_back("Windows refused the write: nothing was made there");
  } else {
    const auto& points = shortcutPoints();
    // A Point that isn't in the table leaves the program list empty, and the reason then speaks of
    // "Windows' own programs".
    const auto it = std::ranges::find_if(points, [&](const ShortcutPoint& p) { return p.name == r.Point; });
    std::vector<std::string> programs;
    if (it != points.end())
      for (std::string_view p : it->programs) programs.emplace_back(p);
    // The gentler wording goes with the warn tier below: replacing the program that opens folders
    // is also what file managers do.
    if (r.Warn) {
      v.Reasons.push_back("it made itself the program that opens your folders (" + r.Where +
                          "): file managers that replace Windows' own do that, and so does malware, to have Windows' "
                          "backup tool start it as administrator without asking; if you installed or set up a file "
                          "manager just before, that's the cause");
    } else {
      const std::string readers =
          programs.empty() ? std::string("Windows' own programs") : JoinStrings(programs, " and ");
      // The verb follows the number of programs: "sdclt.exe looks", but "fodhelper.exe and
      // computerdefaults.exe look". An empty list takes "look" too, for the plural fallback.
      v.Reasons.push_back("it wrote a command into " + r.Where + ", where " + readers +
                          (programs.size() == 1 ? " looks" : " look") +
                          " for what to run as administrator without asking: a way around the administrator prompt "
                          "that only malware takes");
    }
    if (!r.Data.empty()) v.Reasons.push_back("the command it put there: " + r.Data);
    if (!r.Why.empty()) v.Reasons.push_back(r.Why);
  }
  if (!r.Writer.empty()) v.Reasons.push_back("it did it through " + r.Writer);
  if (r.Removed) v.Reasons.emplace_back("QVL took it out again");
  // Evasion and Elevation are set together with the critical tier and left at their defaults for a
  // warning, so code that reads them doesn't take a file manager for a trick.
  if (r.Warn) {
    v.Tier = config::kWarn;
  } else {
    v.Tier = config::kCritical;
    v.Evasion = true;
    v.Elevation = r.Point;
  }
  return v;
}

// ---- Titles -----------------------------------------------------------------------

std::string kindTitle(const alerts::Alert& a, const classify::Verdict& v, const std::string& name) {
  // The first decoy speaks for the whole alert. No decoys gives an empty word, and then Kind alone
  // can choose a title.
  const std::string word = a.Baits.empty() ? std::string() : a.Baits.front().Access;
  // Either one is enough: a test alert has the kind "test", so there the access word is what leads
  // here.
  if (a.Kind == "clipper" || word == "swap") {
    return a.Test ? "Test detection: " + name + " was caught swapping a wallet address on the clipboard"
                  : "Clipper caught: " + name + " swapped a wallet address on your clipboard";
  }
  if (a.Kind == "miner" || word == "mine") {
    return a.Test ? "Test detection: " + name + " was caught trying to mine at QVL's fake pool"
                  : "Crypto miner caught: " + name + " tried to mine on your Mac";
  }
  if (word == "inject-hide") return "Stealer caught: " + name + " hid what it wrote into Discord";
  if (word == "inject") return "Stealer caught: " + name + " changed Discord to steal your Discord login";
  if (word == "inject-load") return name + " changed Discord to load something QVL doesn't know";
  if (word == "elevate") {
    // The tier comes first, since a warning is about the program that opens folders and must not
    // be called a trick. Reading front() is fine here: the word came from it, so Baits isn't
    // empty.
    if (v.Tier != config::kCritical) return name + " made itself the program your folders open in";
    if (a.Baits.front().ID == "windows-lookalike")
      return "Admin prompt trick caught: " + name + " tried to make a look-alike Windows folder";
    return "Admin prompt trick caught: " + name + " went to run a program as administrator without asking you";
  }
  // An empty title means that none of these kinds applies.
  return {};
}

// ---- On the live road --------------------------------------------------------------

Core::TrickStart Core::trickStarted(const detect::Access& access) const {
  // Finds the processes that the trick may already have started as administrator. The look-alike
  // folder and warnings are left out, so an empty result is normal.
  const detect::Elevate* r = access.Elevate.get();
  if (!r || r->Point == "mock-folder" || r->Warn) return {};
  TrickStart out;
  // The record's own Program is preferred; otherwise it is taken out of the command, so `"/a/evil"
  // -x` gives /a/evil.
  out.program = r->Program.empty() ? elevtrap::Program(r->Data) : r->Program;
  const auto c = currentClassifier();
  // The processes are found by image path, so that path must point at one particular program. A
  // relative path doesn't, and script hosts and system programs run for many other reasons.
  // Without a classifier the system check can't be made, so nothing is returned, and QVL itself is
  // never picked.
  if (!c || !absolute(out.program) || classify::ScriptHost(out.program) || c->SystemBinary(out.program) ||
      Ops.IsSelf(out.program))
    return {};
  // An access without a time is taken to have happened now.
  const qvl::Time at = access.Time.IsZero() ? qvl::Now() : access.Time;
  // In microseconds: a process may have been created up to two seconds before the recorded time,
  // as the record can come a little later than the act. One created 1 s before is kept, one 3 s
  // before is dropped.
  const int64_t earliest = at.UnixMicros() - 2'000'000;
  // The creation time goes first in the pair, so that the plain sort below orders by age and then
  // by PID.
  std::vector<std::pair<int64_t, uint32_t>> taken;
  for (uint32_t pid : Ops.RunningImage(out.program)) {
    const int64_t ct = Ops.CreateTime(pid);
    // A zero creation time never counts, since it can't be placed before or after the trick.
    if (ct == 0 || ct < earliest) continue;
    // Not elevated means the trick didn't make it. The frozen check takes the creation time along
    // with the PID, because PIDs are used again.
    if (!Ops.Elevated(pid) || !touchable(pid, out.program) || isFrozen(pid, ct)) continue;
    taken.emplace_back(ct, pid);
  }
  // Oldest first, so the order doesn't depend on how the system lists processes.
  std::ranges::sort(taken);
  for (const auto& t : taken) out.pids.push_back(t.second);
  return out;
}

// Asks the system on each call and keeps nothing, so the answer can change between calls. A note
// that isn't empty means that injected code was found.
bool Core::injectedNow(uint32_t pid) const { return !Ops.InjectedCode(pid).Note.empty(); }

}  // namespace qvl::engine::detail
