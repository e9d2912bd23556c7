// The plan walk: each root beside its copy, every file classified.
#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "base/text.h"
#include "undo/internal.h"

namespace qvl::undo::detail {

using namespace std::chrono_literals;

namespace {

// peek reads at most this many bytes from a file's start, and both same and scrambled judge a file
// by that head alone.
constexpr size_t kHead = 4096;
// Leading bytes that must match the copy's before scrambled will consider a changed file intact;
// formats commonly keep their type marker there.
constexpr size_t kSignature = 8;

Time fromStatx(const statx_timestamp& t) { return Time::Unix(t.tv_sec, t.tv_nsec).Local(); }

// Names that stay out of every list of the plan. The name is lowered here, so the test holds
// whether or not walk folded it; the carriage return in "icon\r" is part of the name.
bool neverListed(std::string_view name) {
  const std::string n = ToLower(name);
  return n == ".ds_store" || n == "thumbs.db" || n == "desktop.ini" || n == "icon\r" || n == ".localized";
}

// The confined folder among `rooted` with the longest path holding `path`,
// and the path relative to it.
struct Found {
  // Null when no folder in the map holds the path. It points into the map, so it is good only
  // while that entry stays there.
  const Dir* dir = nullptr;
  std::string rel;
};
Found confinedFor(const std::map<std::string, Dir>& rooted, const std::string& path) {
  Found f;
  size_t best = 0;
  for (const auto& [k, d] : rooted) {
    // Nested folders are settled by length: with "/a" and "/a/b" in the map, "/a/b/c" gives "/a/b"
    // and rel "c".
    if (!within(path, k) || (f.dir && k.size() <= best)) continue;
    f.dir = &d;
    best = k.size();
    // The root "/" already ends in the separator, so one character is cut; for "/a" the name and
    // its slash go, three characters. The folder itself becomes ".".
    f.rel = path.size() == k.size() ? "." : path.substr(k == "/" ? 1 : k.size() + 1);
  }
  return f;
}

}  // namespace

// Change and birth times are filled only when the mask says the file system supplied them;
// otherwise they keep their default value.
Meta metaOf(std::string name, const struct statx& sx) {
  Meta m;
  m.Name = std::move(name);
  const mode_t mode = sx.stx_mode;
  m.Dir = S_ISDIR(mode);
  m.Regular = S_ISREG(mode);
  m.Size = static_cast<int64_t>(sx.stx_size);
  m.Mod = fromStatx(sx.stx_mtime);
  if (sx.stx_mask & STATX_CTIME) m.Change = fromStatx(sx.stx_ctime);
  if (sx.stx_mask & STATX_BTIME) m.Birth = fromStatx(sx.stx_btime);
  // A non-empty Skip is what keeps walk from descending here and makes classify refuse to restore
  // it.
  if (S_ISLNK(mode)) m.Skip = "a link";
  // Device and inode in hex identify the file apart from its name, so a renamed or hard-linked
  // decoy still matches BaitIDs.
  if (sx.stx_mask & STATX_INO)
    m.ID = fmt::format("{:x}:{:x}", static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)),
                       static_cast<uint64_t>(sx.stx_ino));
  return m;
}

Result<std::vector<Meta>> listFd(int dirfd) {
  // closedir closes the descriptor that fdopendir was given, so a duplicate is handed over and the
  // caller's stays open.
  const int dup = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(Error::Errno(errno));
  DIR* d = fdopendir(dup);
  if (!d) {
    const int e = errno;
    close(dup);
    return Fail(Error::Errno(e));
  }
  // A duplicated descriptor shares its read position with the original; without the rewind, a
  // second listing of the same folder would start at the end.
  rewinddir(d);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  std::vector<Meta> out;
  out.reserve(names.size());
  for (auto& n : names) {
    struct statx sx {};
    // Links are described themselves, not their targets. A name that can't be examined, such as
    // one deleted since readdir, is left out and the listing goes on.
    if (statx(dirfd, n.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) continue;
    out.push_back(metaOf(std::move(n), sx));
  }
  return out;
}

Result<std::vector<Meta>> listDir(const std::string& path) {
  auto d = OpenDirAt(path);
  if (!d) return Fail(d.error());
  return listFd(d->Fd());
}

// Shannon entropy in bits per byte, from 0 to 8: "aabb" gives 1, and 256 different bytes once each
// give 8. Empty input gives 0.
double entropy(std::string_view b) {
  if (b.empty()) return 0;
  size_t counts[256] = {};
  for (unsigned char c : b) ++counts[c];
  double h = 0;
  const double n = static_cast<double>(b.size());
  for (size_t c : counts)
    if (c) {
      const double p = static_cast<double>(c) / n;
      h -= p * std::log2(p);
    }
  return h;
}

namespace {

// Walks one root at a time. root sets the reader, copy and case rule that the other methods rely
// on, so walk and classify can't be called before it.
class planner {
 public:
  // Keeps references, so plan and input must outlive the planner, and the defaults MakePlan fills
  // in afterwards are seen. The window's end lies 10 seconds after To: with To at 12:05:00, a
  // change at 12:05:10 is inside and one at 12:05:11 is not.
  planner(Plan& plan, PlanInput& in) : plan_(plan), in_(in), end_(in.To.Add(10s)) {}

  // Open folders by path, live roots and their places in the copies alike. MakePlan adds both
  // before calling root, because peek refuses a path outside them.
  std::map<std::string, Dir> rooted;

  void root(const std::string& root, Reader* reader, const undo::Copy& copy) {
    reader_ = reader;
    copy_ = copy;
    // Must come before baitIDs, which compares paths and names by this rule.
    fold_ = !CaseSensitive(root);
    baitIDs(root);
    // A root is a folder like any other: a file deleted from it while the
    // program ran changed it then.
    struct statx sx {};
    const bool changed = statx(AT_FDCWD, root.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0 &&
                         inWindow(metaOf("", sx).changed());
    walk(root, reader->Path(root), true, changed);
  }

  // Returns the file's head, shorter than kHead when the file is. Reads may come back short or be
  // interrupted, so it loops until the buffer is full or the file ends.
  Result<std::string> peek(const std::string& path) {
    Found f = confinedFor(rooted, path);
    if (!f.dir) return Fail("outside the folders looked in");
    auto fd = f.dir->Open(f.rel, O_RDONLY);
    if (!fd) return Fail(fd.error());
    File file(*fd, path);
    std::string out(kHead, '\0');
    size_t got = 0;
    while (got < kHead) {
      const ssize_t n = read(*fd, out.data() + got, kHead - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::Path("read", path, errno));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
  }

  // Unlike peek, falls back to opening by path when no folder in rooted holds it.
  Result<std::vector<Meta>> list(const std::string& path) {
    Found f = confinedFor(rooted, path);
    if (!f.dir) return listDir(path);
    auto d = f.dir->OpenDir(f.rel);
    if (!d) return Fail(d.error());
    return listFd(d->Fd());
  }

 private:
  Plan& plan_;
  PlanInput& in_;
  Time end_;
  Reader* reader_ = nullptr;
  undo::Copy copy_;
  bool fold_ = false;

  // Pairs live and copied names: where case is folded, "A.txt" now and "a.txt" in the copy are one
  // entry.
  std::string key(std::string_view name) const { return fold_ ? ToLower(name) : std::string(name); }
  bool sameName(std::string_view a, std::string_view b) const { return fold_ ? EqualFold(a, b) : a == b; }

  // A manual plan has no attack window, so anything since the copy's creation counts. Otherwise
  // both ends are included.
  bool inWindow(const Time& t) const {
    if (in_.Manual) return !t.Before(copy_.Created);
    return !t.Before(in_.From) && !t.After(end_);
  }

  // An entry only there now appeared while the program ran when it was made
  // then, or given its name then: a renamed file keeps its birth time, and
  // the rename is its change.
  bool appeared(const Meta& m) const { return inWindow(m.born()) || inWindow(m.changed()); }

  // No paths means everything. A folder also passes when it lies above a wanted path, or the walk
  // could never reach it: for "/u/a/b.txt", the folder "/u/a" passes but the file "/u/a/c.txt"
  // doesn't.
  bool wanted(const std::string& path, bool folder) const {
    if (in_.Paths.empty()) return true;
    for (const auto& p : in_.Paths) {
      if (within(path, p, fold_)) return true;
      if (folder && within(p, path, fold_)) return true;
    }
    return false;
  }

  // The decoy identities of the decoy files under this root, live and in the copy.
  void baitIDs(const std::string& root) {
    // Grouped by folder so that each is listed once per side, however many decoys it holds.
    std::map<std::string, std::vector<std::string>> byDir;
    for (const auto& p : in_.BaitPaths)
      if (within(p, root, fold_)) byDir[std::string(DirName(p))].emplace_back(BaseName(p));
    for (const auto& [dir, names] : byDir) {
      for (const std::string& side : {dir, reader_->Path(dir)}) {
        if (side.empty()) continue;
        auto l = in_.List(side);
        if (!l) continue;
        for (const auto& m : *l)
          for (const auto& n : names)
            if (!m.ID.empty() && sameName(m.Name, n)) in_.BaitIDs.insert(m.ID);
      }
    }
  }

  // Counts rise even when a shown list is full. With a cap of 2000, 2500 files to restore give
  // 2000 in Restore, 2500 in both Counts.Restore and RestoreAll, and Truncated set. An unknown
  // list name lands in Skipped.
  void add(std::string_view list, Item item) {
    auto push = [&](std::vector<Item>& v, int& count) {
      ++count;
      if (v.size() >= caps.PerList)
        plan_.Truncated = true;
      else
        v.push_back(item);
    };
    if (list == "restore") {
      plan_.Counts.Bytes += item.Size;
      plan_.RestoreAll.push_back(item);
      push(plan_.Restore, plan_.Counts.Restore);
    } else if (list == "unsure") {
      plan_.UnsureAll.push_back(item);
      push(plan_.Unsure, plan_.Counts.Unsure);
    } else if (list == "kept") {
      push(plan_.Kept, plan_.Counts.Kept);
    } else if (list == "new") {
      push(plan_.New, plan_.Counts.New);
    } else {
      push(plan_.Skipped, plan_.Counts.Skipped);
    }
  }

  // Size and time come from the copy, and stay unset without one; the caller fills in what the
  // live file is now.
  Item item(const std::string& path, std::string_view kind, std::string_view why, const Meta* c) const {
    Item i;
    i.Path = path;
    i.Kind = kind;
    i.Why = why;
    i.Copy = copy_.ID;
    if (c) i.Size = c->Size, i.Was = c->Mod;
    return i;
  }

  // False when either side can't be read, so an unreadable file is never passed over as unchanged.
  bool same(const std::string& live, const std::string& copy) {
    auto a = peek(live);
    auto b = peek(copy);
    return a && b && *a == *b;
  }

  // True sends the file to the restore list, false only to unsure. When either head can't be read,
  // or the copy's is empty, there is nothing to clear the file with, so it counts as scrambled.
  bool scrambled(const std::string& live, const std::string& copy) {
    auto l = peek(live);
    if (!l) return true;
    auto c = peek(copy);
    if (!c || c->empty()) return true;
    // A copy shorter than the signature is compared over its own length: for "hi", two bytes.
    const size_t n = std::min(kSignature, c->size());
    if (l->size() < n || l->compare(0, n, *c, 0, n) != 0) return true;
    // Catches contents scrambled behind an intact signature: text near 4.5 bits that now measures
    // 7.9 is scrambled. A compressed file near 7.9 on both sides proves nothing and comes out
    // unsure.
    return entropy(*l) >= 7.2 && entropy(*c) < 6.5;
  }

  // Merges a live folder with its copy and recurses. present is false when the live folder is
  // gone, and copyDir is empty when the copy has none; folderChanged says whether the folder
  // changed in the window, which decides how its absent files are judged.
  void walk(const std::string& live, const std::string& copyDir, bool present, bool folderChanged) {
    if (plan_.Incomplete) return;
    std::map<std::string, Meta> L, C;
    if (present)
      if (auto l = in_.List(live))
        for (auto& m : *l) L[key(m.Name)] = std::move(m);
    if (!copyDir.empty())
      if (auto c = in_.List(copyDir))
        for (auto& m : *c) C[key(m.Name)] = std::move(m);
    std::vector<std::string> names;
    for (const auto& [k, m] : C) names.push_back(k);
    for (const auto& [k, m] : L)
      if (!C.count(k)) names.push_back(k);
    // Sorts without regard to case, with exact spelling as the tie-break, so the order is the same
    // on every run.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      const std::string la = ToLower(a), lb = ToLower(b);
      return la != lb ? la < lb : a < b;
    });
    for (const auto& k : names) {
      // Counts every name, including those passed over below. The flag unwinds the whole recursion
      // and stops later roots too, since walk returns at once when it is set.
      if (++plan_.Scanned > caps.Names || Interrupted()) {
        plan_.Incomplete = true;
        return;
      }
      const Meta* c = C.count(k) ? &C[k] : nullptr;
      const Meta* l = L.count(k) ? &L[k] : nullptr;
      // The live spelling wins, because that is the name on disk now; the copy is still read under
      // its own.
      const std::string path = JoinPath(live, l ? l->Name : c->Name);
      const std::string cpath = c ? JoinPath(copyDir, c->Name) : "";
      // Tested before the folder branch, so an excluded folder is not entered and nothing below it
      // shows in the plan.
      if (neverListed(k) || in_.Skip(path) || in_.Bait(path) || (l && !l->ID.empty() && in_.BaitIDs.count(l->ID)) ||
          (c && !c->ID.empty() && in_.BaitIDs.count(c->ID)))
        continue;
      // The copy's type decides when both sides exist. A folder standing where the copy has a file
      // therefore goes on to classify, which reports it as skipped if it changed in the window.
      if ((c && c->Dir) || (!c && l && l->Dir)) {
        if (!wanted(path, true)) continue;
        if (l && !l->Dir) {
          add("skipped", item(path, "skipped", "a file is where this folder was", c));
          continue;
        }
        if ((l && !l->Skip.empty()) || (c && !c->Skip.empty())) continue;
        // A folder that is gone has no time of its own and takes its parent's answer, so a whole
        // deleted tree is judged by the nearest folder still there.
        const bool changed = l ? inWindow(l->changed()) : folderChanged;
        // A folder absent from the copy is searched for new files only if it appeared in the
        // window.
        if (!c && !appeared(*l)) continue;
        walk(path, cpath, l != nullptr, changed);
        if (plan_.Incomplete) return;
        continue;
      }
      if (wanted(path, false)) classify(path, cpath, c, l, folderChanged);
    }
  }

  // Puts one name in at most one list. At least one of c and l must be set.
  void classify(const std::string& path, const std::string& cpath, const Meta* c, const Meta* l, bool folderChanged) {
    auto plain = [](const Meta* m) { return m && m->Regular && m->Skip.empty(); };
    if (!c) {
      if (plain(l) && !in_.Manual && appeared(*l)) {
        Item i = item(path, "new", kWhyNew, nullptr);
        // A file made earlier but renamed in the window has a birth time outside it, so its change
        // time is shown instead.
        i.Now = inWindow(l->born()) ? l->born() : l->changed();
        i.NowSize = l->Size;
        add("new", i);
      }
      return;
    }
    if (!plain(c)) {
      // A link in the copy is mentioned only if what stands there now changed after the copy.
      // Other special files have no Skip text and are dropped silently.
      if (!c->Skip.empty() && l && l->changed().After(copy_.Created)) add("skipped", item(path, "skipped", c->Skip, c));
      return;
    }
    if (l && !plain(l)) {
      if (inWindow(l->changed()))
        add("skipped", item(path, "skipped", l->Skip.empty() ? "something else is in its place now" : l->Skip, c));
      return;
    }
    if (l) {
      Item i = item(path, "", "", c);
      i.Now = l->changed();
      i.NowSize = l->Size;
      // A program can set the modification time back, but the change time still moves. Equal size
      // and time are therefore enough only when the change lies outside the window; inside it, the
      // heads must match too.
      if (l->Size == c->Size && l->Mod == c->Mod && (!inWindow(l->Change) || same(path, cpath))) return;
      if (in_.Manual) {
        i.Kind = "differs", i.Why = kWhyDiffers;
        // A manual plan takes every difference, without weighing when it happened or whether it
        // looks scrambled.
        add("restore", i);
      } else if (i.Now.Before(in_.From)) {
        i.Kind = "before", i.Why = kWhyBefore;
        add("kept", i);
      } else if (i.Now.After(end_)) {
        i.Kind = "after", i.Why = kWhyAfter;
        add("kept", i);
      } else if (!scrambled(path, cpath)) {
        i.Kind = "unsure", i.Why = kWhyUnsure;
        add("unsure", i);
      } else {
        i.Kind = "damaged", i.Why = kWhyDamaged;
        add("restore", i);
      }
      return;
    }
    // A deleted file leaves no time behind, so its folder's change stands in for it. If the folder
    // didn't change in the window, the deletion isn't laid to the program and the file stays gone.
    if (!in_.Manual && !folderChanged)
      add("kept", item(path, "gone", kWhyGone, c));
    else if (in_.Manual)
      add("restore", item(path, "differs", kWhyNotThere, c));
    else
      add("restore", item(path, "missing", kWhyMissing, c));
  }
};

void sortByPath(std::vector<Item>& v) {
  std::stable_sort(v.begin(), v.end(), [](const Item& a, const Item& b) { return ToLower(a.Path) < ToLower(b.Path); });
}

}  // namespace

// Only the lists and Roots are cleared here. Counts, Scanned and Incomplete carry on from what the
// caller hands in, so it must be a fresh plan: with Incomplete already set, nothing would be
// walked.
void MakePlan(Plan& plan, PlanInput in) {
  planner p(plan, in);
  if (!in.Moved) in.Moved = [](const std::string&) { return false; };
  if (!in.Skip) in.Skip = [](const std::string&) { return false; };
  if (!in.Bait) in.Bait = [](const std::string&) { return false; };
  // The default goes through the planner's open folders; a caller's own List replaces it for both
  // the walk and the decoy search.
  if (!in.List) in.List = [&p](const std::string& d) { return p.list(d); };
  if (!in.Peek) in.Peek = [&p](const std::string& f) { return p.peek(f); };
  plan.Restore.clear(), plan.Unsure.clear(), plan.Kept.clear(), plan.New.clear(), plan.Skipped.clear();
  plan.RestoreAll.clear(), plan.UnsureAll.clear();
  plan.Roots.clear();
  for (const auto& root : in.Roots) {
    RootInfo info{root, "", in.Moved(root)};
    auto id = checkRoot(root, in.SID, info.Moved);
    if (!id) {
      // A root that fails its check is noted and the others are still planned.
      plan.Notes.push_back("Not looked in: " + id.error().Text());
      continue;
    }
    info.ID = *id;
    auto opened = in.Open(root);
    if (!opened || !opened->reader) continue;
    plan.Roots.push_back(info);
    if (!p.rooted.count(root))
      if (auto d = openRoot(root, info.ID, info.Moved, in.SID)) p.rooted.emplace(root, std::move(*d));
    const std::string view = opened->reader->Path(root);
    if (!view.empty() && !p.rooted.count(view))
      if (auto d = OpenDirAt(view)) p.rooted.emplace(view, std::move(*d));
    bool have = false;
    // Several roots can be read from one copy, which is listed once.
    for (const auto& c : plan.Copies) have = have || c.ID == opened->copy.ID;
    if (!have) plan.Copies.push_back(opened->copy);
    p.root(root, opened->reader, opened->copy);
  }
  // Each root was walked in order, but the lists hold the roots one after another; sorting merges
  // them before the digest is taken.
  for (auto* v : {&plan.Restore, &plan.Unsure, &plan.Kept, &plan.New, &plan.Skipped, &plan.RestoreAll, &plan.UnsureAll})
    sortByPath(*v);
  plan.Digest = plan.digest();
  p.rooted.clear();
}

}  // namespace qvl::undo::detail
