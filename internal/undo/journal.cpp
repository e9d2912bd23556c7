// The copy journal (undo/copies.log), the undo lock and the package's state
// changes.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/hooks.h"
#include "base/jsonf.h"
#include "base/text.h"
#include "config/tables.h"
#include "undo/internal.h"

namespace qvl::undo {

using namespace std::chrono_literals;
using jsonf::Json;

namespace {

// Keeps the journal of copies, the lock between undo runs, and the retried state changes that the
// rest of the package builds on. The journal is a second memory beside the state: note appends a
// line, journaled replays the lines into the copies that should still exist, and Reconcile
// compares those with the record and the system's own listing. State changes go through updateErr,
// which may run its function more than once. This mutex keeps appends in this process from falling
// into a compaction, where the rename would lose them.
std::mutex journal_mu;

// 8 MiB. A larger file isn't read at all, so Reconcile then brings nothing back.
constexpr int64_t kMaxJournal = 8 << 20;
// 64 KiB. A longer line ends the reading, and what was replayed before it still counts.
constexpr size_t kMaxLine = 64 << 10;
constexpr int kCompactPast = 1000;

// The object must stay on one line, since journaled splits the file at line breaks.
std::string line(std::string_view op, const config::UndoCopy& c, const Time& at) {
  Json j = Json::object();
  j["op"] = std::string(op);
  j["copy"] = jsonf::Encode(c);
  j["at"] = at.UTC().RFC3339();
  return jsonf::Dump(j, -1) + "\n";
}

bool makeUndoDir() {
  const std::string dir = detail::undoDir();
  if (MkdirAll(dir, 0700)) return true;
  return false;
}

}  // namespace

std::string journalFile() { return JoinPath(detail::undoDir(), "copies.log"); }

namespace detail {

// Does its best and reports nothing: a journal that can't be written doesn't stop the caller's
// work.
void note(std::string_view op, const config::UndoCopy& c) {
  std::lock_guard lk(journal_mu);
  if (!makeUndoDir()) return;
  const std::string path = journalFile();
  struct stat st {};
  // Something other than a regular file, such as a link or a pipe, is left alone, and O_NOFOLLOW
  // below covers a link put there after this check.
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return;
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line(op, c, Now());
  (void)!write(fd, text.data(), text.size());  // one whole line per write: appends never interleave
  close(fd);
}

std::map<std::string, config::UndoCopy> journaled() {
  std::lock_guard lk(journal_mu);
  std::map<std::string, config::UndoCopy> out;
  const std::string path = journalFile();
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxJournal) return out;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  File f(fd, path);
  auto text = f.ReadAll();
  // Checked again because the file may have grown since lstat.
  if (!text || static_cast<int64_t>(text->size()) > kMaxJournal) return out;
  int lines = 0;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t nl = text->find('\n', pos);
    // The last line counts even without a line break at its end.
    if (nl == std::string::npos) nl = text->size();
    if (nl - pos > kMaxLine) break;
    std::string_view l(text->data() + pos, nl - pos);
    pos = nl + 1;
    ++lines;
    auto j = jsonf::Parse(l);
    // A line that can't be understood, perhaps cut short, is passed over without losing the ones
    // after it.
    if (!j || !j->is_object() || !j->contains("op") || !(*j)["op"].is_string()) continue;
    config::UndoCopy c;
    if (!j->contains("copy") || !jsonf::DecodeInto((*j)["copy"], c) || c.ID.empty()) continue;
    const std::string key = ToLower(c.ID);
    // Any op other than "made" ends a copy: made A, made B, deleted A leaves B. The lower-case key
    // makes the lines match whatever the case of the ID.
    if ((*j)["op"].get<std::string>() == "made")
      out[key] = c;
    else
      out.erase(key);
  }
  // Lines are counted, not copies: at 1001 lines with 3 copies left, the file shrinks to 3 "made"
  // lines.
  if (lines > kCompactPast) {
    std::string all;
    const Time now = Now();
    for (const auto& [k, c] : out) all += line("made", c, now);
    const std::string tmp = path + ".tmp";
    const int t = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (t >= 0) {
      // The new file is complete and synced before the rename puts it in place, so a crash leaves
      // either the old journal or the new one. If a step fails, the old one stays.
      const bool ok = write(t, all.data(), all.size()) == static_cast<ssize_t>(all.size()) && fsync(t) == 0;
      close(t);
      if (!ok || rename(tmp.c_str(), path.c_str()) != 0) unlink(tmp.c_str());
    }
  }
  return out;
}

// The function must cope with running again: anything it fills outside the state has to be reset
// at its start. The pauses between the five tries are 200, 400, 600 and 800 ms, 2 seconds in all.
qvl::Status updateErr(const std::function<qvl::Status(config::UndoState&)>& change) {
  std::optional<Error> last;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    if (attempt > 1) Sleep(std::chrono::milliseconds(200 * (attempt - 1)));
    bool own = false;
    auto s = UpdateState([&](config::State& st) -> qvl::Status {
      if (!st.Undo) st.Undo = config::UndoState{};
      auto r = change(*st.Undo);
      if (!r) own = true;
      return r;
    });
    if (s) return Ok();
    // The function's own refusal would come out the same again, so it is returned at once; other
    // failures are retried.
    if (own) return s;
    last = s.error();
  }
  return Fail(*last);
}

// For changes whose loss the caller can bear: a failure is dropped here. Where deleting depends on
// the change, use updateErr.
void update(const std::function<void(config::UndoState&)>& change) {
  (void)updateErr([&](config::UndoState& u) -> qvl::Status {
    change(u);
    return Ok();
  });
}

// Empty both when there are no copies and when the state can't be read; callers can't tell the two
// apart.
std::vector<config::UndoCopy> ownCopies() {
  auto st = LoadState();
  if (!st || !st->Undo) return {};
  return st->Undo->Copies;
}

std::vector<config::UndoCopy> forget(const std::vector<std::string>& ids, std::optional<Time> now) {
  std::vector<std::string> lower;
  for (const auto& id : ids) lower.push_back(ToLower(id));
  std::vector<config::UndoCopy> taken;
  auto st = updateErr([&](config::UndoState& u) -> qvl::Status {
    taken.clear();
    std::vector<config::UndoCopy> keep;
    for (const auto& c : u.Copies) {
      const bool named = std::find(lower.begin(), lower.end(), ToLower(c.ID)) != lower.end();
      // Without a time the hold is ignored. With one, a hold ending exactly then no longer keeps
      // the copy.
      if (named && !(now && c.Held.After(*now)))
        taken.push_back(c);
      else
        keep.push_back(c);
    }
    u.Copies = std::move(keep);
    return Ok();
  });
  // Nothing was saved, so the copies are still on record; returning them would have PruneNow
  // delete them.
  if (!st) taken.clear();
  std::vector<std::string> names;
  for (const auto& c : taken) names.push_back(c.ID);
  if (!names.empty()) logf("ransomware undo: off QVL's record: {}", JoinStrings(names, ", "));
  return taken;
}

// Zero means no baseline was set. Keys are lower-cased here and in setBaseline, so the spelling of
// a volume doesn't matter.
int64_t baseline(const config::UndoState& u, const std::string& volume) {
  auto it = u.Baselines.find(ToLower(volume));
  return it == u.Baselines.end() ? 0 : it->second;
}

void setBaseline(config::UndoState& u, const std::string& volume, int64_t used) { u.Baselines[ToLower(volume)] = used; }

Copy asCopy(const config::UndoCopy& c) { return Copy{c.ID, c.Volume, c.Device, c.Created, true, "QVL"}; }

}  // namespace detail

std::vector<config::UndoCopy> Copies() { return detail::ownCopies(); }

Result<std::function<void()>> Lock(std::chrono::milliseconds limit) {
  const std::string dir = detail::undoDir();
  if (auto s = MkdirAll(dir, 0700); !s) return Fail(s.error());
  const std::string path = JoinPath(dir, ".lock");
  // Each call opens the file anew, and flock belongs to that opening, so two callers in one
  // process shut each other out as well.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::Path("open", path, errno));
  const Time start = Now();
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Let go when called, or at the latest when the last copy of the
      // function is gone.
      struct Held {
        int fd;
        void release() {
          if (fd < 0) return;
          flock(fd, LOCK_UN);
          close(fd);
          // Makes a second release do nothing; otherwise it might close a descriptor that has
          // since been given to another file.
          fd = -1;
        }
        ~Held() { release(); }
      };
      // Copies of the returned function share this one holder, so copying it neither releases the
      // lock early nor closes the file twice.
      auto held = std::make_shared<Held>();
      held->fd = fd;
      return std::function<void()>([held] { held->release(); });
    }
    // Held elsewhere or interrupted means try again; other errors won't pass by waiting.
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const int e = errno;
      close(fd);
      return Fail(Error::Path("flock", path, e));
    }
    // Checked after a try, so a limit of zero still gets one. With 500 ms the tries come at about
    // 0, 200, 400 and 600 ms, and then ErrBusy is returned.
    if (Now().Sub(start) >= limit) {
      close(fd);
      return Fail(ErrBusy);
    }
    Sleep(200ms);
  }
}

// Returns the IDs put back. An empty result may also mean that a step failed, in which case the
// record is unchanged.
std::vector<std::string> Reconcile(System& sys) {
  auto known = detail::journaled();
  if (known.empty()) return {};
  auto st = LoadState();
  if (!st) return {};
  if (st->Undo)
    for (const auto& c : st->Undo->Copies) known.erase(ToLower(c.ID));
  if (known.empty()) return {};
  std::map<std::string, std::set<std::string>> listed;  // lower-cased volume -> lower-cased IDs
  for (const auto& [k, c] : known) {
    if (listed.count(ToLower(c.Volume))) continue;
    auto l = sys.List(c.Volume);
    // Without a full listing a copy might be written off as gone while it still exists, so nothing
    // is decided.
    if (!l) return {};
    // The entry is made even for an empty listing, so that disk isn't asked again.
    auto& ids = listed[ToLower(c.Volume)];
    for (const auto& x : *l) ids.insert(ToLower(x.ID));
  }
  std::vector<config::UndoCopy> back;
  for (const auto& [k, c] : known) {
    if (listed[ToLower(c.Volume)].count(k))
      back.push_back(c);
    else
      detail::note("gone", c);
  }
  if (back.empty()) return {};
  std::vector<std::string> added;
  auto s = detail::updateErr([&](config::UndoState& u) -> qvl::Status {
    added.clear();
    for (const auto& c : back) {
      bool have = false;
      // Looked up once more inside the change, as the copy may have been recorded since the state
      // was read; a second entry would count it twice.
      for (const auto& x : u.Copies) have = have || EqualFold(x.ID, c.ID);
      if (have) continue;
      u.Copies.push_back(c);
      added.push_back(c.ID);
    }
    return Ok();
  });
  if (!s) return {};
  if (!added.empty()) detail::logf("ransomware undo: back on QVL's record (from its journal): {}", JoinStrings(added, ", "));
  return added;
}

}  // namespace qvl::undo
