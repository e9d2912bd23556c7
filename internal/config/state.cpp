#include "config/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/hooks.h"
#include "config/tables.h"
#include "paths/paths.h"

namespace qvl::jsonf {

using namespace qvl::config;

const Table<BaitFile>& TableOf<BaitFile>::Get() {
  static const Table<BaitFile> t = {
      F("path", &BaitFile::Path),
      F("audit", &BaitFile::Audit),
      F("text", &BaitFile::Text, Mode::OmitEmpty),
      F("size", &BaitFile::Size),
      F("modTime", &BaitFile::ModTime),
      F("created", &BaitFile::Created),
  };
  return t;
}

const Table<BaitState>& TableOf<BaitState>::Get() {
  static const Table<BaitState> t = {
      F("id", &BaitState::ID),
      F("name", &BaitState::Name),
      F("kind", &BaitState::Kind),
      F("files", &BaitState::Files),
      F("createdDirs", &BaitState::CreatedDirs, Mode::OmitEmpty),
      F("status", &BaitState::Status),
      F("statusNote", &BaitState::StatusNote, Mode::OmitEmpty),
      F("retiredAt", &BaitState::RetiredAt),
      F("createdAt", &BaitState::CreatedAt),
      F("lastCheck", &BaitState::LastCheck),
      F("owner", &BaitState::Owner, Mode::OmitEmpty),
  };
  return t;
}

const Table<WaitingBait>& TableOf<WaitingBait>::Get() {
  static const Table<WaitingBait> t = {
      F("name", &WaitingBait::Name),
      F("owner", &WaitingBait::Owner, Mode::OmitEmpty),
      F("since", &WaitingBait::Since),
      F("tried", &WaitingBait::Tried),
      F("why", &WaitingBait::Why, Mode::OmitEmpty),
  };
  return t;
}

const Table<FrozenProcess>& TableOf<FrozenProcess>::Get() {
  static const Table<FrozenProcess> t = {
      F("pid", &FrozenProcess::PID),
      F("createTime", &FrozenProcess::CreateTime),
      F("image", &FrozenProcess::Image),
      F("alertId", &FrozenProcess::AlertID),
      F("since", &FrozenProcess::Since),
      F("homeGroups", &FrozenProcess::HomeGroups, Mode::OmitEmpty),
  };
  return t;
}

const Table<BlockedProgram>& TableOf<BlockedProgram>::Get() {
  static const Table<BlockedProgram> t = {
      F("path", &BlockedProgram::Path),
      F("alertId", &BlockedProgram::AlertID),
      F("since", &BlockedProgram::Since),
  };
  return t;
}

const Table<Isolation>& TableOf<Isolation>::Get() {
  static const Table<Isolation> t = {
      F("since", &Isolation::Since),
      F("alertId", &Isolation::AlertID),
      F("method", &Isolation::Method),
  };
  return t;
}

const Table<HealthItem>& TableOf<HealthItem>::Get() {
  static const Table<HealthItem> t = {
      F("name", &HealthItem::Name),
      F("ok", &HealthItem::OK),
      F("detail", &HealthItem::Detail, Mode::OmitEmpty),
  };
  return t;
}

const Table<UpdateStatus>& TableOf<UpdateStatus>::Get() {
  static const Table<UpdateStatus> t = {
      F("lastCheck", &UpdateStatus::LastCheck),
      F("latest", &UpdateStatus::Latest, Mode::OmitEmpty),
      F("lastResult", &UpdateStatus::LastResult, Mode::OmitEmpty),
      F("updatedAt", &UpdateStatus::UpdatedAt),
      F("updatedTo", &UpdateStatus::UpdatedTo, Mode::OmitEmpty),
  };
  return t;
}

const Table<ClientDir>& TableOf<ClientDir>::Get() {
  static const Table<ClientDir> t = {
      F("path", &ClientDir::Path),
      F("sid", &ClientDir::SID, Mode::OmitEmpty),
  };
  return t;
}

const Table<WeeklyState>& TableOf<WeeklyState>::Get() {
  static const Table<WeeklyState> t = {
      F("sent", &WeeklyState::Sent, Mode::OmitEmpty),
      F("tried", &WeeklyState::Tried, Mode::OmitEmpty),
      F("tries", &WeeklyState::Tries, Mode::OmitEmpty),
  };
  return t;
}

const Table<UndoCopy>& TableOf<UndoCopy>::Get() {
  static const Table<UndoCopy> t = {
      F("id", &UndoCopy::ID),
      F("volume", &UndoCopy::Volume),
      F("device", &UndoCopy::Device, Mode::OmitEmpty),
      F("created", &UndoCopy::Created),
      F("held", &UndoCopy::Held, Mode::OmitEmpty),
      F("heldFor", &UndoCopy::HeldFor, Mode::OmitEmpty),
  };
  return t;
}

const Table<UndoStorage>& TableOf<UndoStorage>::Get() {
  static const Table<UndoStorage> t = {
      F("volume", &UndoStorage::Volume),
      F("before", &UndoStorage::Before),
      F("created", &UndoStorage::Created, Mode::OmitEmpty),
      F("set", &UndoStorage::Set),
      F("theirs", &UndoStorage::Theirs, Mode::OmitEmpty),
  };
  return t;
}

const Table<UndoDisk>& TableOf<UndoDisk>::Get() {
  static const Table<UndoDisk> t = {
      F("volume", &UndoDisk::Volume),
      F("total", &UndoDisk::Total),
      F("free", &UndoDisk::Free),
      F("known", &UndoDisk::Known, Mode::OmitEmpty),
      F("used", &UndoDisk::Used, Mode::OmitEmpty),
      F("max", &UndoDisk::Max, Mode::OmitEmpty),
      F("at", &UndoDisk::At),
  };
  return t;
}

const Table<UndoState>& TableOf<UndoState>::Get() {
  static const Table<UndoState> t = {
      F("copies", &UndoState::Copies, Mode::OmitEmpty),
      F("storage", &UndoState::Storage, Mode::OmitEmpty),
      F("lastTry", &UndoState::LastTry, Mode::OmitEmpty),
      F("lastError", &UndoState::LastError, Mode::OmitEmpty),
      F("lastSkip", &UndoState::LastSkip, Mode::OmitEmpty),
      F("lastCatchCopy", &UndoState::LastCatchCopy, Mode::OmitEmpty),
      F("vanished", &UndoState::Vanished, Mode::OmitEmpty),
      F("disks", &UndoState::Disks, Mode::OmitEmpty),
      F("wasOn", &UndoState::WasOn, Mode::OmitEmpty),
      F("baselines", &UndoState::Baselines, Mode::OmitEmpty),
  };
  return t;
}

const Table<State>& TableOf<State>::Get() {
  static const Table<State> t = {
      F("baits", &State::Baits, Mode::AlwaysSet),
      F("auditOriginal", &State::AuditOriginal, Mode::OmitEmpty),
      F("registryAuditOriginal", &State::RegistryAuditOriginal, Mode::OmitEmpty),
      F("bookmark", &State::Bookmark, Mode::OmitEmpty),
      F("isolation", &State::Isolation, Mode::OmitEmpty),
      F("blocked", &State::Blocked, Mode::OmitEmpty),
      F("frozen", &State::Frozen, Mode::OmitEmpty),
      F("pending", &State::Pending, Mode::OmitEmpty),
      F("disabledAdapters", &State::DisabledAdapters, Mode::OmitEmpty),
      F("dialCache", &State::DialCache, Mode::OmitEmpty),
      F("heartbeat", &State::Heartbeat),
      F("serviceVersion", &State::ServiceVersion, Mode::OmitEmpty),
      F("health", &State::Health, Mode::OmitEmpty),
      F("persona", &State::Persona, Mode::OmitEmpty),
      F("update", &State::Update, Mode::OmitEmpty),
      F("learningNotice", &State::LearningNotice),
      F("recorderDirs", &State::RecorderDirs, Mode::OmitEmpty),
      F("clientRules", &State::ClientDirs, Mode::OmitEmpty),
      F("baitOwners", &State::BaitOwners, Mode::OmitEmpty),
      F("formerFileIds", &State::FormerFileIDs, Mode::OmitEmpty),
      F("protected", &State::Protected, Mode::OmitEmpty),
      F("appNews", &State::AppNews, Mode::OmitEmpty),
      F("appNewsSince", &State::AppNewsSince),
      F("appRefreshed", &State::AppRefreshed, Mode::OmitEmpty),
      F("whatsNewBase", &State::WhatsNewBase, Mode::OmitEmpty),
      F("weekly", &State::Weekly, Mode::OmitEmpty),
      F("undo", &State::Undo, Mode::OmitEmpty),
      F("waiting", &State::Waiting, Mode::OmitEmpty),
  };
  return t;
}

}  // namespace qvl::jsonf

namespace qvl::config {

// ---- Look-ups on the state ------------------------------------------------

bool State::IsFrozen(std::string_view alert_id) const {
  return std::any_of(Frozen.begin(), Frozen.end(), [&](const FrozenProcess& f) { return f.AlertID == alert_id; });
}

bool State::IsBlocked(std::string_view path) const {
  return std::any_of(Blocked.begin(), Blocked.end(),
                     [&](const BlockedProgram& b) { return paths::Same(b.Path, path); });
}

UserInfo State::OwnerOf(const BaitState* bait, const UserInfo& person) const {
  if (!bait || bait->Owner.empty() || bait->Owner == person.SID) return person;
  if (auto it = BaitOwners.find(bait->Owner); it != BaitOwners.end() && it->second.SID == bait->Owner)
    return it->second;
  // Decoys of every account carry the one persona of the protected person.
  UserInfo u;
  u.SID = bait->Owner;
  u.Variant = person.Variant;
  u.Embedded = person.Embedded;
  u.Names = person.Names;
  u.DecoyBrowser = person.DecoyBrowser;
  return u;
}

void State::RecordOwner(const UserInfo& user) {
  if (user.SID.empty()) return;
  BaitOwners[user.SID] = user;
  std::set<std::string, std::less<>> needed = {user.SID};
  for (const auto& [id, b] : Baits) needed.insert(b.Owner);
  std::erase_if(BaitOwners, [&](const auto& e) { return !needed.contains(e.first); });
}

void State::KeepFormerID(const std::string& key, const std::string& value) {
  while (FormerFileIDs.size() >= kMaxFormerIDs) FormerFileIDs.erase(FormerFileIDs.begin());
  FormerFileIDs[key] = value;
}

std::string MarshalState(const State& s) { return jsonf::Marshal(s); }

Status UnmarshalState(std::string_view text, State& s) { return jsonf::Unmarshal(text, s); }

// ---- Reading ----------------------------------------------------------------

namespace {

Result<State> readState(const std::string& path, bool missing_ok, std::string* text = nullptr) {
  auto data = ReadFile(path);
  if (!data) {
    if (missing_ok && IsNotExist(data.error())) return State{};
    return Fail(data.error());
  }
  State s;
  if (auto d = UnmarshalState(*data, s); !d) return Fail(Wrap(d.error(), "parse state"));
  if (text) *text = std::move(*data);
  return s;
}

// Damage is what a half-written or scribbled file gives: a syntax error or
// input that ends early (an empty file among them). A value of the wrong type
// in valid JSON is not damage: the file is someone's mistake to mend, not
// something to throw away.
bool isDamage(const Error& e) {
  return Is(e, jsonf::ErrSyntax) || e.Text().find("unexpected end of JSON input") != std::string::npos;
}

}  // namespace

Result<LoadedState> loadState() {
  const std::string path = paths::StateFile();
  std::string text;
  auto s = readState(path, true, &text);
  if (s) return LoadedState{std::move(*s), {}, std::move(text)};
  if (!isDamage(s.error())) return Fail(s.error());
  const std::string note = s.error().Text();
  if (auto b = readState(path + ".bak", false)) return LoadedState{std::move(*b), note + "; read the backup copy instead"};
  return LoadedState{State{}, note + "; no usable backup copy, started fresh"};
}

namespace {

// The state file's text as this process last read or wrote it, and what it
// parses to: a look that finds the same text in the file takes that state
// instead of parsing it again (a parse of a state holding thousands of
// catches costs tens of thousands of allocations, and a burst of decisions
// looks at the state many times a second). The same text always parses to
// the same state, so nothing stale is ever answered.
struct Parsed {
  std::mutex mu;
  std::string path, text;
  std::shared_ptr<const State> state;
};

// Never destroyed: a thread still reading at exit may use it.
Parsed& parsed() {
  static Parsed* p = new Parsed;
  return *p;
}

void keepParsed(const std::string& path, const std::string& text, std::shared_ptr<const State> s) {
  Parsed& p = parsed();
  std::shared_ptr<const State> old;  // freed outside the lock
  std::lock_guard g(p.mu);
  p.path = path;
  p.text = text;
  old = std::exchange(p.state, std::move(s));
}

// What `text`, read from the state file at `path`, parses to, when this
// process has it; none otherwise.
std::shared_ptr<const State> parsedOf(const std::string& path, const std::string& text) {
  if (text.empty()) return nullptr;
  Parsed& p = parsed();
  std::lock_guard g(p.mu);
  return p.state && p.path == path && p.text == text ? p.state : nullptr;
}

}  // namespace

Result<std::shared_ptr<const State>> LoadStateShared() {
  const std::string path = paths::StateFile();
  if (auto data = ReadFile(path))
    if (auto known = parsedOf(path, *data)) return known;
  auto l = loadState();
  if (!l) return Fail(l.error());
  auto s = std::make_shared<const State>(std::move(l->state));
  if (l->note.empty() && !l->text.empty()) keepParsed(path, l->text, s);
  return s;
}

Result<State> LoadState() {
  auto s = LoadStateShared();
  if (!s) return Fail(s.error());
  return State(**s);
}

// ---- Changing ---------------------------------------------------------------

namespace {

std::mutex state_mu;
std::mutex alerts_mu;

Result<FileLock> lockFile(std::mutex& mu, std::string_view name, std::string_view words) {
  const std::string dir = paths::DataDir();
  return LockFile(mu, dir, 0711, JoinPath(dir, name), words);
}

std::string damagedName(const std::string& path, const Time& now) {
  const Civil c = now.UTC().Fields();
  return fmt::format("{}.damaged-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", path, c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// Keeps the damaged file under `damaged` while it also stays at `path`, so
// that there is never a moment without a state file. A hard link where the
// file system has them, else a copy.
Status keepDamaged(const std::string& path, const std::string& damaged) {
  if (link(path.c_str(), damaged.c_str()) == 0) return Ok();
  if (errno == ENOENT) return Ok();  // removed meanwhile: nothing to keep
  if (errno == EEXIST && unlink(damaged.c_str()) == 0 && link(path.c_str(), damaged.c_str()) == 0) return Ok();
  auto data = ReadFile(path);
  if (!data) return IsNotExist(data.error()) ? Ok() : Status(Fail(data.error()));
  return WriteFileAtomic(damaged, *data);
}

// The fields whose values the system needs to undo its own changes to the
// machine, read from `j`, the state's encoding `s` was just written with (a
// second encoding of a state holding thousands of catches would cost as much
// as the first); the backup is refreshed at once when any of them changes.
std::string undoKey(const State& s, const jsonf::Json& j) {
  static const std::set<std::string, std::less<>> kUndoFields = {
      "auditOriginal", "registryAuditOriginal", "isolation", "blocked", "frozen", "pending",
      "disabledAdapters", "recorderDirs", "clientRules", "baitOwners"};
  jsonf::Json ids = jsonf::Json::array();
  for (const auto& [id, b] : s.Baits) ids.push_back(id);
  std::string key = jsonf::Dump(ids, -1);
  for (const auto& f : jsonf::TableOf<State>::Get()) {
    if (!kUndoFields.contains(f.key)) continue;
    key += '\n';
    key += f.key;
    key += '=';
    if (auto it = j.find(f.key); it != j.end()) key += jsonf::Dump(*it, -1);
  }
  return key;
}

// Writes the backup copy (`text`, the state as just written; `key`, its undo
// key) unless this process wrote one for the same undo key less than 10
// minutes ago. `force` writes it regardless (after a recovery the old copy
// may be the damaged one). Failures are silent: the state itself is already
// written.
void backupState(const std::string& key, const std::string& text, bool force) {
  struct Last {
    std::mutex mu;
    bool any = false;
    std::string path, key;
    Time at;
  };
  static Last last;
  const std::string path = paths::StateFile() + ".bak";
  const Time now = Now();
  std::lock_guard g(last.mu);
  if (!force && last.any && last.path == path && last.key == key && now.Sub(last.at) < kBackupEvery) return;
  if (!WriteFileAtomic(path, text)) return;
  last.any = true;
  last.path = path;
  last.key = key;
  last.at = now;
}

// One caller's change, waiting to be run by whichever caller writes next.
struct Change {
  const std::function<Status(State&)>* change;
  std::string path;  // the state file it is for
  Status result = Ok();
  std::exception_ptr thrown;  // rethrown in its own caller, never in the writer's
  bool done = false;
  // Its caller's own wake-up: with one shared by every waiting caller, each
  // hand-back would be a broadcast, and a broadcast waits for the callers
  // the one before woke to have run, which under load keeps the writer
  // waiting for seconds while it holds the state lock.
  std::condition_variable cv;
};

// Where a batch's changes run: the state it starts from, and a spare each
// change runs on (a copy made by assignment, which reuses the buffers of the
// copy before, where a fresh copy of a state holding thousands of catches
// would allocate tens of thousands of times). Touched only under the state
// lock; never destroyed (a late writer at exit).
struct Scratch {
  State state, spare;
};

Scratch& scratch() {
  static Scratch* k = new Scratch;
  return *k;
}

// Everything UpdateState does while it holds the lock, for a batch of changes
// to one file: one read, each change in its order, one write. A change that
// fails leaves no trace of itself (it ran on a copy) and its error is its own;
// the others are written as if each had come alone. A failed change other than
// the writer's own (`self`) is handed to `done` as soon as it has run, and
// its place in the batch emptied: its caller no longer waits for the write,
// and the change is gone with the caller's return. The others are handed on
// the same way once the file is written, before the backup copy.
void changeLocked(std::vector<Change*>& batch, const Change* self, const std::function<void(Change*)>& done) {
  const std::string path = batch.front()->path;
  auto fail = [&](const Error& e) {
    for (Change* c : batch)
      if (c && c->result) c->result = Fail(e);
  };
  Scratch& k = scratch();
  State& s = k.state;
  std::string was;  // the file's text the batch starts from (none after a recovery)
  bool recovered = false;
  auto data = ReadFile(path);
  if (auto known = data ? parsedOf(path, *data) : nullptr) {
    // The text this process last read or wrote: no parse of it again.
    s = *known;
    was = std::move(*data);
  } else {
    auto loaded = loadState();
    if (!loaded) return fail(loaded.error());
    s = std::move(loaded->state);
    was = std::move(loaded->text);
    recovered = !loaded->note.empty();
    if (recovered) {
      // The damaged file is kept aside and the recovered state takes its
      // place before the change runs, so that a change that fails (or a
      // write that fails) can't leave the system without its state: planted
      // decoys, frozen processes and isolation must not be forgotten.
      const std::string damaged = damagedName(path, Now());
      if (auto kd = keepDamaged(path, damaged); !kd) return fail(kd.error());
      if (auto w = jsonf::WriteJSONAtomic(path, jsonf::Encode(s)); !w) {
        unlink(damaged.c_str());  // still in place as the state file
        return fail(w.error());
      }
      if (OnStateRecovered) OnStateRecovered(loaded->note);
    }
  }
  bool changed = false;
  for (Change*& c : batch) {
    try {
      // Each change runs on a copy, so that one that fails leaves no trace.
      k.spare = s;
      c->result = (*c->change)(k.spare);
      if (c->result) std::swap(s, k.spare);
    } catch (...) {
      c->thrown = std::current_exception();
      if (batch.size() == 1) return;
    }
    if (c->result && !c->thrown) {
      changed = true;
    } else if (c != self) {
      done(std::exchange(c, nullptr));
    }
  }
  if (!changed) return;
  std::string text;
  jsonf::Json encoded;
  try {
    encoded = jsonf::Encode(s);
    text = jsonf::Dump(encoded, 2);  // as MarshalState writes it
  } catch (const std::exception& e) {
    return fail(Error::New(std::string("json: ") + e.what()));
  }
  // Changes that only looked, or put back what was there, leave the file as
  // it is: no write, no flush for a burst of them.
  if (!recovered && text == was) return;
  if (auto w = WriteFileAtomic(path, text); !w) return fail(w.error());
  // Written: the batch's callers go on while the writer refreshes the
  // backup, whose failures are silent anyway.
  for (Change*& c : batch)
    if (c && c != self) done(std::exchange(c, nullptr));
  backupState(undoKey(s, encoded), text, recovered);
  keepParsed(path, text, std::make_shared<const State>(s));
}

// Changes that wait while another caller writes: when it is done, one of them
// takes all that wait for the same file and writes them together. Under a burst
// of decisions each pays one shared read and write instead of a turn of its own.
struct Waiting {
  std::mutex mu;
  std::deque<Change*> line;
  bool writing = false;

  // Under `mu`: the change is written (or failed), and its caller may go.
  // Woken while the lock is held, since the caller frees the change as soon
  // as it sees it done.
  static void finish(Change* c) {
    c->done = true;
    c->cv.notify_one();
  }
  // Under `mu`, once `writing` is false: the first caller in line becomes
  // the next writer.
  void next() {
    if (!line.empty()) line.front()->cv.notify_one();
  }
};

}  // namespace

Status UpdateState(const std::function<Status(State&)>& change, std::source_location where) {
  // Never destroyed, like the scratch state: a writer late at exit still
  // finds its line.
  static Waiting& w = *new Waiting;
  Change mine{.change = &change, .path = paths::StateFile()};
  std::vector<Change*> batch;
  {
    std::unique_lock g(w.mu);
    w.line.push_back(&mine);
    mine.cv.wait(g, [&] { return mine.done || !w.writing; });
    if (mine.done) {
      if (mine.thrown) std::rethrow_exception(mine.thrown);
      return std::move(mine.result);
    }
    w.writing = true;
    // Its own change and every one for the same file, in the order they came.
    for (auto it = w.line.begin(); it != w.line.end();) {
      if ((*it)->path == mine.path) {
        batch.push_back(*it);
        it = w.line.erase(it);
      } else {
        ++it;
      }
    }
  }
  Time start;
  try {
    auto lock = lockFile(state_mu, ".state.lock", "state lock");
    if (lock) {
      start = Now();
      changeLocked(batch, &mine, [&](Change* c) {
        std::lock_guard g(w.mu);
        Waiting::finish(c);
      });
      lock->Release();
    } else {
      for (Change* c : batch) c->result = Fail(lock.error());
    }
  } catch (...) {
    // Whatever broke the write reaches every caller of the batch, and the
    // next writer is let in all the same.
    const std::exception_ptr e = std::current_exception();
    for (Change* c : batch)
      if (c && !c->thrown) c->thrown = e;
  }
  {
    std::lock_guard g(w.mu);
    for (Change* c : batch)
      if (c) Waiting::finish(c);
    w.writing = false;
    w.next();
  }
  if (!start.IsZero()) {
    const auto held = Now().Sub(start);
    if (held > kSlowStateLock && OnSlowStateLock)
      OnSlowStateLock(held, fmt::format("{}:{}", BaseName(where.file_name()), where.line()));
  }
  if (mine.thrown) std::rethrow_exception(mine.thrown);
  return std::move(mine.result);
}

Result<FileLock> LockAlerts() { return lockFile(alerts_mu, ".alerts.lock", "alerts lock"); }

// ---- The data folder --------------------------------------------------------

namespace {

// Gives the entry (never a link's target) to root; failures don't matter.
void chownRoot(int dirfd, const char* name) {
  while (fchownat(dirfd, name, 0, 0, AT_SYMLINK_NOFOLLOW) != 0 && errno == EINTR) {
  }
}

// Sets owner and mode of everything below the open folder `fd` (taken over),
// skipping what can't be read and every symbolic link.
Status lockDir(int fd, const std::string& dir, const std::string& pub, bool root) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(fdopendir(fd), closedir);
  if (!d) {
    close(fd);
    return Ok();
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(d.get())) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int at = dirfd(d.get());
  for (const std::string& name : names) {
    struct stat st {};
    if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
    const std::string p = JoinPath(dir, name);
    const bool in_pub = p == pub || p.starts_with(pub + "/");
    const bool is_dir = S_ISDIR(st.st_mode);
    if (root) chownRoot(at, name.c_str());
    const mode_t mode = is_dir ? (in_pub ? 0755 : 0700) : (in_pub ? 0644 : 0600);
    if (fchmodat(at, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) return Fail(Error::Path("chmod", p, errno));
    if (!is_dir) continue;
    const int sub = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    if (auto s = lockDir(sub, p, pub, root); !s) return s;
  }
  return Ok();
}

}  // namespace

Status LockDataDir() {
  const std::string data = paths::DataDir();
  for (const std::string& dir : {paths::AlertsDir(), data, paths::PublicDir()})
    if (auto s = MkdirAll(dir, 0755); !s) return s;
  const bool root = geteuid() == 0;
  if (root) chownRoot(AT_FDCWD, data.c_str());
  if (chmod(data.c_str(), 0711) != 0) return Fail(Error::Path("chmod", data, errno));
  const int fd = open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Ok();
  return lockDir(fd, data, paths::PublicDir(), root);
}

std::vector<std::string> MovedAside() {
  const std::string data = paths::DataDir();
  const std::string parent(DirName(data));
  const std::string prefix = std::string(BaseName(data)) + ".moved-aside-";
  std::vector<std::string> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(parent.c_str()), closedir);
  if (!d) return out;
  while (const dirent* e = readdir(d.get())) {
    const std::string_view n = e->d_name;
    if (!n.starts_with(prefix)) continue;
    const std::string p = JoinPath(parent, n);
    struct stat st {};
    if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qvl::config
