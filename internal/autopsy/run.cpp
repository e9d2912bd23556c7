/*
 * Builds the whole record of a caught program and hands it to decide for a verdict. Run works in a
 * fixed order: members and their start times come first because they set the time window for the
 * later queries and the folder search, then come the recorder, the network record, open files,
 * staged files, memory and addresses. Two structures grow side by side: the Autopsy that is
 * returned, and findings, which carries the facts decide weighs. Evidence is saved only after the
 * verdict, and autopsy.json is written last.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "autopsy/run.h"
#include "baits/owner.h"
#include "base/hooks.h"
#include "base/text.h"
#include "paths/paths.h"

namespace qvl::autopsy {

namespace {

// Works on the text alone: no link is resolved, and a bare name without a slash gives an empty
// string.
std::string folderOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// Each process maps to one store, so only its opens of that store match. With 7 mapped to
// "chrome", an open of "chrome" by 7 is dropped, while its open of another store still counts.
bool dropsRead(const std::map<uint32_t, std::string>& m, uint32_t pid, const std::string& store) {
  auto it = m.find(pid);
  return it != m.end() && it->second == store;
}

// Keeps one entry per store ID, however many reads, open files or staged files point to the same
// host.
void joinHost(std::vector<qvl::baits::Store>& hosts, const Case& c, const std::string& id) {
  if (std::any_of(hosts.begin(), hosts.end(), [&](const auto& s) { return s.ID == id; })) return;
  for (const auto& s : c.Stores) {
    if (s.ID == id) {
      hosts.push_back(s);
      return;
    }
  }
  // An ID the case doesn't list still gets an entry, with the ID standing in for the name, so the
  // host isn't lost to decide.
  hosts.push_back(qvl::baits::Store{.ID = id, .Name = id, .Kind = "browser"});
}

// The store whose name and ":" begin a member's description.
const qvl::baits::Store* storeOfWhat(const Case& c, std::string_view what) {
  // The colon keeps one name from matching another that merely begins with it: "your Chrome"
  // doesn't match "your Chrome Beta: ...". The first match in the case's order wins.
  for (const auto& s : c.Stores)
    if (what.starts_with(s.Name + ":")) return &s;
  return nullptr;
}

// `what` only picks the store, while `fileWhat` becomes the fact's text. When no store's name
// matches, the general name stays and store and kind are left empty.
stagedFact factFor(const Case& c, std::string path, std::string_view what, std::string fileWhat, bool held, Time at) {
  stagedFact f{.path = std::move(path), .name = "one of your stores", .what = std::move(fileWhat), .held = held,
               .at = at};
  if (const auto* s = storeOfWhat(c, what)) {
    f.store = s->ID;
    f.name = s->Name;
    f.kind = s->Kind;
  }
  return f;
}

// The accounts whose files can be the program's: those its processes run
// as, else the protected person's; none known means any account.
std::optional<std::set<uint32_t>> accounts(const Case& c, const std::vector<uint32_t>& members, const RunOptions& o) {
  // The whole text must be a decimal number that fits 32 bits: "501" gives 501, while "", "501x"
  // and "-1" give nothing.
  auto parse = [](std::string_view text) -> std::optional<uint32_t> {
    uint32_t uid = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return uid;
  };
  std::set<uint32_t> out;
  if (o.UserID)
    for (uint32_t p : members)
      if (auto text = o.UserID(p))
        if (auto uid = parse(*text)) out.insert(*uid);
  // The person's own ID counts only when no member's account could be read. Adding it to known
  // accounts would let a process of another account be credited with the person's files.
  if (out.empty())
    if (auto uid = parse(c.User.SID)) out.insert(*uid);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

// Filters a copy and touches only reads and doubts. The store coverage stays, so decide still
// knows what was being watched.
recorder::Result withoutOwn(const std::map<uint32_t, std::string>& own, const recorder::Result& r) {
  recorder::Result out = r;
  std::erase_if(out.Reads, [&](const recorder::Read& x) { return dropsRead(own, x.PID, x.Store); });
  std::erase_if(out.Doubts, [&](const recorder::Doubt& x) { return dropsRead(own, x.PID, x.Store); });
  return out;
}

// Filters like withoutOwn, but also names the stores something was dropped from, each once and
// reads before doubts. Run turns those names into host stores.
withoutRunningResult withoutRunning(const std::map<uint32_t, std::string>& running, const recorder::Result& r) {
  withoutRunningResult out{.rec = r};
  auto note = [&](const std::string& s) {
    if (std::find(out.stores.begin(), out.stores.end(), s) == out.stores.end()) out.stores.push_back(s);
  };
  std::erase_if(out.rec.Reads, [&](const recorder::Read& x) {
    if (!dropsRead(running, x.PID, x.Store)) return false;
    note(x.Store);
    return true;
  });
  std::erase_if(out.rec.Doubts, [&](const recorder::Doubt& x) {
    if (!dropsRead(running, x.PID, x.Store)) return false;
    note(x.Store);
    return true;
  });
  return out;
}

// The path is lowered before the test, so "/Library/Preferences/x" matches its lower-case prefix.
// The closing slash of each prefix keeps "/libfoo" from passing for "/lib/", and a preferences
// folder inside a home doesn't match because only the start of the path counts.
bool systemFile(std::string_view path) {
  static constexpr std::string_view kPrefixes[] = {"/system/", "/usr/lib/", "/usr/share/", "/lib/", "/lib64/",
                                                   "/usr/lib64/", "/dev/", "/proc/", "/sys/", "/private/var/db/",
                                                   "/library/preferences/", "/usr/libexec/"};
  const std::string l = ToLower(path);
  return std::any_of(std::begin(kPrefixes), std::end(kPrefixes), [&](std::string_view p) { return l.starts_with(p); });
}

// Only a failed open is reported; bytes fed before a later read ends the loop stay with the
// scanner.
Status scanFile(const std::string& path, Scanner& s, const config::UserInfo& person) {
  auto f = qvl::baits::OpenUserFile(path, person);
  if (!f) return Fail(f.error());
  std::string buf(size_t{1} << 20, '\0');
  int64_t fed = 0;
  // The limit is tested before each read, so short reads can pass 64 MiB by less than one buffer:
  // at one byte below it, a full read still adds 1 MiB.
  while (fed < (int64_t{64} << 20)) {
    const ssize_t n = ::read(f->Fd(), buf.data(), buf.size());
    // A signal can interrupt a read before any byte arrives; without the retry the scan would stop
    // there.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.Feed(std::string_view(buf.data(), static_cast<size_t>(n)));
    fed += n;
  }
  return Ok();
}

Autopsy Run(const Case& c, const RunOptions& o) {
  Autopsy a;
  findings f;
  // 1-2
  a.Started = Now();
  a.AttackerWallet = c.Wallet;
  a.WalletNote = c.WalletNote;
  if (o.Delay.count() > 0) Sleep(o.Delay);
  // Taken after the pause, so whatever was recorded during it still falls inside the recorder's
  // window.
  const Time T = Now();

  // 3: members and their starts
  std::vector<uint32_t> members;
  // Zero stands for no process. With PID 5, Frozen {5, 6} and Tree {6, 7} the members are 5, 6, 7:
  // the caught process stays first, which matters later when the memory limit is spent in this
  // order.
  auto take = [&](uint32_t p) {
    if (p != 0 && std::find(members.begin(), members.end(), p) == members.end()) members.push_back(p);
  };
  take(c.PID);
  for (uint32_t p : c.Frozen) take(p);
  for (uint32_t p : c.Tree) take(p);
  std::map<uint32_t, Time> starts;
  bool ownUnknown = false;
  if (o.StartedAt) {
    for (uint32_t p : members) {
      auto t = o.StartedAt(p);
      if (!t) {
        if (p == c.PID) {
          ownUnknown = true;
          f.startWhy = "it had exited by the time QVL looked";
        }
        continue;
      }
      starts[p] = *t;
      // The earliest start of any member opens the window, so what a parent did before its child
      // existed is covered.
      if (f.start.IsZero() || t->Before(f.start)) f.start = *t;
    }
  }
  // If the caught process's own start is unknown, the starts of the others may be later than it,
  // and using them could cut off its first actions. Zero selects the fallback below.
  if (ownUnknown || !o.StartedAt) f.start = Time();
  f.baitAt = c.BaitAt;
  // 4
  const Time from = f.start.IsZero() ? c.BaitAt.Add(-std::chrono::minutes(10)) : f.start;

  // 5: the flight recorder
  f.recWhy = "the service wasn't there to ask";
  if (o.RecorderQuery) {
    std::vector<recorder::Member> ms;
    // A member whose start couldn't be read is still asked about: the map lookup adds a zero time
    // for it.
    for (uint32_t p : members) ms.push_back(recorder::Member{.PID = p, .Start = starts[p]});
    auto [res, why] = o.RecorderQuery(ms, from, T);
    if (!c.Own.empty()) {
      const size_t before = res.Reads.size() + res.Doubts.size();
      res = withoutOwn(c.Own, res);
      if (res.Reads.size() + res.Doubts.size() < before)
        a.Notes.push_back(
            "Some of these processes are the genuine app whose data they opened (a real browser reading its own "
            "profiles): those opens are the app at work, and aren't counted as taken.");
    }
    // Unlike the processes in Own, whose dropped opens leave only a note, these also mark their
    // store as a host for decide.
    if (!c.Running.empty()) {
      auto w = withoutRunning(c.Running, res);
      res = std::move(w.rec);
      for (const auto& id : w.stores) joinHost(f.hostStores, c, id);
    }
    if (!c.Hijacked.empty()) joinHost(f.hostStores, c, c.Hijacked);
    f.rec = std::move(res);
    f.recWhy = why;
    // The query signals success by an empty reason.
    f.recOK = why.empty();
  } else {
    // Without a recorder each store is still entered as unwatched, and as absent when it resolves
    // to no files, so decide can tell present stores from missing ones.
    for (const auto& s : c.Stores) {
      const auto files = s.Resolve();
      f.rec.Stores.push_back(recorder::Coverage{.Store = s.ID, .Name = s.Name, .Kind = s.Kind,
                                                .Files = static_cast<int64_t>(files.size()), .Absent = files.empty(),
                                                .Watched = false, .Why = "not watched"});
    }
  }
  // 6
  if (!c.Hijacked.empty()) {
    f.hostName = c.HijackedName.empty() ? "the browser" : c.HijackedName;
    a.Notes.push_back("This looks into " + baseName(c.Image) + ", the program that put its code into " + f.hostName +
                      ". " + f.hostName + " itself isn't looked into: it reads your real data all day.");
  }
  // 7
  f.frozen = !c.Frozen.empty();
  f.blocked = c.Blocked;
  f.alertID = c.AlertID;
  for (const auto& [pid, id] : c.Running) f.running.insert(pid);
  // 8: the network record
  if (o.NetQuery) {
    std::vector<netrec::Member> ms;
    for (uint32_t p : members) ms.push_back(netrec::Member{.PID = p, .Start = starts[p]});
    // Asks up to this moment rather than T, so sends made while the recorder was being queried are
    // included.
    auto [res, why] = o.NetQuery(ms, from, Now());
    if (!c.Own.empty()) std::erase_if(res.Sends, [&](const netrec::Send& s) { return c.Own.contains(s.PID); });
    // The query's own reason comes first; if it gave none but the record wasn't running, the
    // record's reason is taken. An empty text is what sets netOK.
    f.netWhy = why.empty() && !res.Running ? res.Why : why;
    f.netOK = f.netWhy.empty();
    f.net = std::move(res);
  } else {
    f.netWhy = "only QVL's service keeps it";
  }

  // 9: real files and the known sets
  std::map<std::string, std::string> reals;
  // A bait may lie among a store's files, so baits are left out here. If two stores resolve the
  // same path, the first keeps it.
  for (const auto& s : c.Stores)
    for (const auto& p : s.Resolve())
      if (!c.BaitFiles.contains(p)) reals.emplace(p, s.Name);
  known k = newKnown(c.BaitFiles, c.Stores, reals, c.User);
  k.noBaitReads = c.NoBaitReads;

  // 10: open files
  std::set<std::string> seen;
  // The set answers whether a path was open, also for HeldOpen later; this list keeps the order of
  // discovery for the folder search.
  std::vector<std::string> openOrder;
  if (o.OpenFiles) {
    for (uint32_t p : members) {
      auto files = o.OpenFiles(p);
      if (!files) {
        if (p == c.PID) a.Notes.push_back("Couldn't list the files it has open: " + files.error().Text());
        continue;
      }
      for (const std::string& path : *files) {
        // A path held by several members is recorded once, under the first member that shows it.
        if (seen.contains(path) || systemFile(path)) continue;
        seen.insert(path);
        openOrder.push_back(path);
        FileSeen fs{.Path = path, .PID = p};
        // Baits are tested before stores, because a bait can also match a store's pattern and must
        // not be reported as real data.
        if (auto b = c.BaitFiles.find(path); b != c.BaitFiles.end()) {
          fs.What = "a bait (" + b->second + ")";
        } else {
          for (const auto& s : c.Stores) {
            if (!s.Matches(path)) continue;
            fs.What = "a file of " + s.Name;
            // An app's own file is listed but is no finding, and one of a running browser also
            // marks its store as a host. Anything else becomes an open read, which reaches decide
            // whatever the recorder said.
            if (dropsRead(c.Own, p, s.ID)) {
              fs.What += " (its own data: it's that app)";
            } else if (dropsRead(c.Running, p, s.ID)) {
              fs.What += " (its own data: it's that browser)";
              joinHost(f.hostStores, c, s.ID);
            } else {
              f.openReads.push_back(StoreRead{.Store = s.ID, .Name = s.Name, .Kind = s.Kind, .Path = path, .At = T,
                                              .PID = p, .How = "it has it open right now"});
            }
            break;
          }
        }
        // Only the shown list stops at 300; open reads and folders to search are collected past
        // it.
        if (a.OpenFiles.size() < 300) a.OpenFiles.push_back(std::move(fs));
      }
    }
  }
  // 11
  if (f.start.IsZero())
    a.Notes.push_back("Not knowing when it started, QVL looked for files that appeared in the 10 minutes before the "
                      "catch.");
  // 12: folders to search
  std::vector<Dir> dirs;
  if (o.StagingDirs) dirs = o.StagingDirs(c);
  if (o.WorkingDir)
    if (std::string wd = o.WorkingDir(c.PID); !wd.empty()) dirs.push_back({wd, 2});
  if (!c.Image.empty()) dirs.push_back({folderOf(c.Image), 2});
  for (const auto& p : openOrder) dirs.push_back({folderOf(p), 0});
  if (o.StartupDirs)
    for (const auto& d : o.StartupDirs(c)) dirs.push_back({d, 0});
  // 13
  std::set<std::string> leaveOut;
  // Baits, the program's own file and the real store files would otherwise turn up as staged when
  // their folders are searched.
  for (const auto& [p, n] : c.BaitFiles) leaveOut.insert(p);
  if (!c.Image.empty()) leaveOut.insert(c.Image);
  for (const auto& [p, n] : reals) leaveOut.insert(p);
  // 14: the program's own code
  std::set<std::string> codeFiles, codeFolders, personal;
  for (const std::string* p : {&c.User.Profile, &c.User.Desktop, &c.User.Documents, &c.User.Downloads,
                               &c.User.LocalAppData, &c.User.RoamingAppData})
    if (!p->empty()) personal.insert(paths::Clean(*p));
  if (o.CodeFiles) {
    for (uint32_t p : members) {
      auto files = o.CodeFiles(p);
      if (!files) continue;
      for (const auto& cf : *files) {
        if (systemFile(cf)) continue;
        codeFiles.insert(paths::Clean(cf));
        const std::string dir = paths::Clean(folderOf(cf));
        // A library loaded from Downloads counts as code itself, but Downloads doesn't become a
        // code folder; otherwise loot lying beside the library could pass for part of the program.
        if (!personal.contains(dir)) codeFolders.insert(dir);
      }
    }
  }
  // 15: host roots
  std::vector<std::pair<std::string, std::string>> hostRoots;
  for (const auto& [pid, id] : c.Running)
    for (const auto& s : c.Stores)
      if (s.ID == id && !s.Root.empty()) hostRoots.push_back({s.Root, id});
  // 16
  pathTest own = [&](const std::string& p) { return ownCode(p, codeFiles, codeFolders); };
  baitTwins twins = newBaitTwins(c.BaitFiles);
  pathTest twin;
  // Left empty unless the case says baits gave no reads, so by default a file resembling a bait is
  // judged like any other.
  if (c.NoBaitReads) twin = [&](const std::string& p) { return twins.is(p); };
  // One second of slack: with a window from 12:00:00.4 the bound is 11:59:59.4, so a file stamped
  // 12:00:00 by a file system that keeps whole seconds still counts.
  stagedSearch found =
      findStaged(dirs, from.Add(-std::chrono::seconds(1)), leaveOut, o.EvidenceDir, own, twin, accounts(c, members, o));
  a.StagedWhere = found.where;
  // 17
  selfCopy self = newSelfCopy(c.Image, c.User, k.budget);
  // Names come from the program: the record shows them repaired and capped,
  // while the evidence is copied from the file's real name.
  std::vector<std::string> sources;
  for (Staged& s : found.found) {
    const std::string shownPath = capName(ToValidUTF8(s.Path));
    if (reals.contains(s.Path)) continue;
    // A new file under a running browser's root is put down to that browser: it isn't listed as
    // staged, but the store joins the hosts.
    const auto root = std::find_if(hostRoots.begin(), hostRoots.end(),
                                   [&](const auto& r) { return paths::Under(s.Path, r.first); });
    if (root != hostRoots.end()) {
      joinHost(f.hostStores, c, root->second);
      continue;
    }
    s.HeldOpen = seen.contains(s.Path);
    if (std::string kind = archiveKind(s.Path, c.User); !kind.empty()) {
      s.Archive = kind;
      if (kind == "7z" || kind == "rar") {
        s.What = "a " + kind + " archive (QVL can't list what's in one)";
      } else {
        archiveListing l = k.listArchive(s.Path, kind);
        int baitsN = 0, copiesN = 0;
        for (const ArchiveEntry& e : l.entries) {
          // The counts rest on the wording that the listing puts into What. Changing those phrases
          // there without changing them here would silently turn the counts to zero.
          if (e.What.starts_with("a bait")) ++baitsN;
          if (e.What.find("the same bytes as your real file") != std::string::npos) {
            ++copiesN;
            f.copies.push_back(factFor(c, shownPath + " > " + e.Name, e.What, "the archive " + shownPath,
                                       s.HeldOpen, s.Appeared));
          }
          // A matching name alone is only a lead; matching bytes, handled above, make a copy.
          if (e.What.starts_with("named like your") || e.What.starts_with("named like a file of"))
            f.archiveLeads.push_back(fmt::format(
                "The archive {}, which appeared at {} while it ran, holds {}, {}.", shownPath, clock(s.Appeared),
                e.Name, e.What));
        }
        // Entries beyond the listed ones count too: 200 listed and 50 more make 250.
        const int total = static_cast<int>(l.entries.size()) + l.more;
        // The status tests false on failure. A spent budget is kept apart from an unreadable
        // archive, and with entries already counted it yields a lower bound instead of a total.
        if (!l.err) {
          const bool spent = Is(l.err.error(), spentError());
          if (spent && total > 0) {
            s.What = fmt::format("an archive of at least {} files ({} baits, {} copies of your real files among "
                                 "them); QVL stopped listing it there: {}",
                                 total, baitsN, copiesN, l.err.error().Text());
          } else if (spent) {
            s.What = "an archive QVL didn't list: " + l.err.error().Text();
          } else {
            s.What = "an archive QVL couldn't read all of: " + l.err.error().Text();
          }
        } else {
          s.What = fmt::format("an archive of {} files ({} baits, {} copies of your real files)", total, baitsN,
                               copiesN);
          // Counts as the program's own only if the listing is complete, the archive lies in a
          // code folder and its entries all pass as code. It then goes to the unpacked list and
          // skips both Staged and the evidence sources.
          if (l.more == 0 && codeFolders.contains(paths::Clean(folderOf(s.Path))) && allCode(l.entries)) {
            addMine(found.mine, s);
            continue;
          }
        }
        s.Entries = std::move(l.entries);
        s.More = l.more;
      }
    } else if (self.is(s.Path, s.Size)) {
      s.What = "a copy of the program itself";
    } else {
      const std::string path = s.Path;
      // The checksum is passed as a function, so the file is read for it only if classify asks.
      classified cl = k.classify(path, s.Size, [&]() { return fileCRC(path, c.User, k.budget); });
      s.What = cl.what;
      if (cl.kind == "real")
        f.copies.push_back(factFor(c, shownPath, cl.what, "the file " + shownPath, s.HeldOpen, s.Appeared));
    }
    // This list and a.Staged must grow together, since saveEvidence pairs them by position. Each
    // early continue therefore stands before both.
    sources.push_back(s.Path);
    Staged stored = s;
    stored.Path = shownPath;
    a.Staged.push_back(std::move(stored));
    if (o.StartupDirs) {
      for (const auto& d : o.StartupDirs(c)) {
        // Only a file directly inside a sign-in folder matches; one in a subfolder has a different
        // parent.
        if (!paths::Same(d, folderOf(s.Path))) continue;
        a.Left.push_back(fmt::format(
            "It put {} in a folder whose programs start at every sign-in: {}. Delete it once you've ended the program "
            "(qvl kill), or it may start again.",
            s.What == "a copy of the program itself" ? "a copy of itself" : "a new file", shownPath));
      }
    }
  }
  // 18-19
  a.Unpacked = unpackedList(found.mine);
  // The same budget is given to the self-copy test and the checksums, so running out can affect
  // more than archives.
  if (k.budget.out)
    a.Notes.push_back("QVL stopped looking into the files the program left before it was done (its archives are "
                      "listed only in part): " +
                      spentError().Text() + ". The program is frozen all the same.");

  // 20: memory
  std::unique_ptr<Scanner> memScan = o.NewScanner ? o.NewScanner() : nullptr;
  std::optional<memImage> image;
  // The ID becomes part of a path, so it must have the exact alert form first. Test cases get no
  // image.
  if (!o.EvidenceDir.empty() && o.MemoryImage && !c.Test && validAlertID(c.AlertID))
    image.emplace(o.EvidenceDir + "/" + c.AlertID + "/memory", c.PID);
  if (o.ReadMemory) {
    int64_t all = 0;
    for (uint32_t p : members) {
      // Checked between processes only: two processes at 1 GiB each stop the loop, but after two
      // of 0.75 GiB a third may still add a full 1 GiB, ending at 2.5.
      if (all >= kMemoryInAll) break;
      bool first = true;
      uint64_t lastEnd = 0;
      auto got = o.ReadMemory(p, kMemoryPerProcess, [&](uint64_t addr, std::string_view chunk) {
        // A chunk at 0x1000 of 0x1000 bytes is continued by one at 0x2000, but not by one at
        // 0x5000. Without the break, an address could be pieced together from unrelated memory or
        // from two processes.
        if (memScan && (first || addr != lastEnd)) memScan->Break();
        first = false;
        lastEnd = addr + chunk.size();
        if (memScan) memScan->Feed(chunk);
        // Each member that is read gets scanned, but only the caught process is imaged.
        if (p == c.PID && image) image->write(addr, chunk);
        return true;
      });
      if (!got) {
        if (p == c.PID) a.Notes.push_back("Couldn't read its memory: " + got.error().Text());
        continue;
      }
      all += *got;
    }
    a.MemoryScanned = all;
  }
  // 21-22
  std::unique_ptr<Scanner> fileScan = o.NewScanner ? o.NewScanner() : nullptr;
  // An unreadable program file just leaves this scanner without input; the addresses from memory
  // are still worked out.
  if (fileScan && !c.Image.empty()) (void)scanFile(c.Image, *fileScan, c.User);
  if (o.Addresses && memScan && fileScan) a.Addresses = o.Addresses(*memScan, *fileScan);
  // 23-24
  for (const auto& conn : c.Conns) {
    const std::string& r = conn.Remote;
    // Loopback peers and sockets without a remote end say nothing about where data went.
    if (r.empty() || r.starts_with("127.") || r.starts_with("[::1]") || r == "*:*") continue;
    a.Addresses.push_back(Address{.Kind = "connection", .Value = r, .Where = "connection"});
  }
  a.Notes.push_back("Connections: only the ones still open when it was frozen are known; any it had already closed "
                    "aren't.");
  // 25
  decide(a, f, o);
  // 26
  if (!o.EvidenceDir.empty()) {
    if (auto s = saveEvidence(a, image ? &*image : nullptr, c, o, sources); !s)
      a.Notes.push_back("Couldn't save all the evidence: " + s.error().Text());
  }
  // 27-29
  a.Finished = Now();
  // Written last so that the stored record holds the finish time, the verdict and any note about
  // evidence. A failed write doesn't cost the caller the autopsy.
  if (!a.Evidence.empty()) (void)writeJSON(a.Evidence + "/autopsy.json", MarshalAutopsy(a));
  if (o.Logf) o.Logf(fmt::format("autopsy of {}: {} ({})", c.AlertID, a.Answer, a.Headline));
  return a;
}

}  // namespace qvl::autopsy
