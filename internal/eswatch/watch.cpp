// The watcher: the watched paths and their prefilters, the logger kept
// running with a back-off, and the handling of each line it writes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "eswatch/eswatch.h"
#include "eswatch/internal.h"
#include "platform/platform.h"

namespace qvl::eswatch {

using namespace std::chrono_literals;

namespace {

// Events of this process are its own doing; taken once when the program
// starts.
const uint32_t kOwnPID = static_cast<uint32_t>(getpid());

// A logger line longer than this is no event worth parsing: dropped whole.
constexpr size_t kLineMax = size_t{4} << 20;
// Enough of the logger's standard error for the first line of its complaint.
constexpr size_t kStderrMax = 4096;
// How often a restart wait looks for a wake-up.
constexpr auto kWaitSlice = 50ms;

const std::vector<std::string> kEventNames = {"open",   "clone",        "copyfile", "rename",
                                              "link",   "unlink",       "exchangedata", "exec"};

// A restart wait as the log shows it.
std::string waitText(std::chrono::seconds d) { return std::to_string(d.count()) + "s"; }

bool refused(std::string_view message) {
  return message.find("NOT_PERMITTED") != std::string_view::npos ||
         message.find("Not permitted") != std::string_view::npos ||
         message.find("not permitted") != std::string_view::npos;
}

}  // namespace

bool HasFullDiskAccess() {
  struct stat st{};
  return lstat(platform::FullDiskAccessFlag().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Watcher::Watcher(Handlers handlers, std::shared_ptr<eswatch::Wake> wake)
    : on_(std::move(handlers)), wake_(wake ? std::move(wake) : std::make_shared<Wake>()) {
  // Program starts and second names are found before the first Sync too.
  std::vector<std::string> none;
  setNeedles(&none, &none);
}

Watcher::~Watcher() { Close(); }

// ---- Watched paths -----------------------------------------------------------

void Watcher::Sync(const std::vector<std::string>& files) {
  const Time now = Now();
  // Second names that no longer name their decoy file: the link is gone, or
  // one of the two names was replaced by another file. Looked at without
  // the lock.
  std::vector<std::pair<std::string, std::string>> names;
  {
    std::lock_guard g(mu_);
    for (const auto& [name, a] : aliases_) names.emplace_back(name, a.file);
  }
  std::vector<std::string> stale;
  for (const auto& [name, file] : names) {
    struct stat an{}, fi{};
    if (lstat(name.c_str(), &an) != 0 || lstat(file.c_str(), &fi) != 0 || an.st_dev != fi.st_dev ||
        an.st_ino != fi.st_ino)
      stale.push_back(name);
  }
  {
    std::lock_guard g(mu_);
    std::map<std::string, Time, std::less<>> added;
    for (const std::string& f : files) {
      auto old = added_.find(f);
      added.emplace(f, old != added_.end() ? old->second : now);
    }
    files_ = files;
    synced_ = true;
    added_ = std::move(added);
    for (const std::string& name : stale)
      if (auto it = aliases_.find(name); it != aliases_.end()) {
        aliasOrder_.erase(it->second.seq);
        aliases_.erase(it);
      }
    if (!stale.empty()) aliasesChanged();
  }
  std::vector<std::string> needles;
  for (const std::string& f : files) detail::AddForms(needles, f);
  setNeedles(&needles, nullptr);
  writeHint();
}

// The logger reports only what concerns the paths in its hint file (the
// watched files, and the real stores' folders and files), and names the
// source of a hard link to any of the watched files: rewritten here when
// either list changes, and before each start of the logger.
void Watcher::writeHint() {
  std::vector<std::string> sorted;
  {
    std::lock_guard g(mu_);
    // Until the decoy files are known, a hint left by the last run stays:
    // it is closer to the truth than none.
    if (!synced_) return;
    sorted = files_;
    sorted.insert(sorted.end(), stores_.begin(), stores_.end());
  }
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string text = platform::MakeWatchHint(sorted);
  std::lock_guard g(hintMu_);
  if (text == hintWritten_) return;
  const std::string path = platform::WatchHintFile();
  if (auto st = WriteFileAtomic(path, text); !st) {
    if (on_.Logf) {
      const std::string why = st.error().Text();
      on_.Logf("could not tell the event logger which files to watch: {}", fmt::make_format_args(why));
    }
    return;
  }
  hintWritten_ = std::move(text);
}

void Watcher::SyncStores(const std::vector<std::string>& prefixes) {
  std::vector<std::string> needles;
  for (const std::string& p : prefixes) detail::AddForms(needles, p);
  setNeedles(nullptr, &needles);
  {
    std::lock_guard g(mu_);
    stores_.clear();
    for (const std::string& p : prefixes)
      if (!p.empty() && p.front() == '/') stores_.push_back(p);
  }
  writeHint();
}

// Builds the prefilter again when the needles changed, outside the lock that
// line handling takes; one build at a time, so none is lost to another.
void Watcher::setNeedles(std::vector<std::string>* bait, std::vector<std::string>* store) {
  std::lock_guard b(buildMu_);
  std::vector<std::string> baitN, storeN;
  {
    std::lock_guard g(mu_);
    if (filter_ && (!bait || *bait == baitNeedles_) && (!store || *store == storeNeedles_)) return;
    baitN = bait ? *bait : baitNeedles_;
    storeN = store ? *store : storeNeedles_;
  }
  auto f = std::make_shared<const detail::Prefilter>(baitN, storeN);
  if (!f->Broken().empty() && on_.Logf) {
    const std::string& why = f->Broken();
    on_.Logf("the file-event prefilter could not be built ({}): every event line is read in full",
             fmt::make_format_args(why));
  }
  std::lock_guard g(mu_);
  baitNeedles_ = std::move(baitN);
  storeNeedles_ = std::move(storeN);
  filter_ = std::move(f);
}

bool Watcher::AddAlias(const std::string& name, const std::string& file) {
  if (name.empty()) return false;
  std::lock_guard g(mu_);
  if (auto it = aliases_.find(name); it != aliases_.end()) {
    // Renewed: now the newest.
    aliasOrder_.erase(it->second.seq);
    aliases_.erase(it);
  }
  auto drop = [&](const std::string& victim) {
    if (auto it = aliases_.find(victim); it != aliases_.end()) {
      aliasOrder_.erase(it->second.seq);
      aliases_.erase(it);
    }
  };
  // The oldest name of the same file past its share, the oldest of all past
  // the total.
  std::vector<std::string> same;
  for (const auto& [seq, n] : aliasOrder_)
    if (aliases_.at(n).file == file) same.push_back(n);
  for (size_t i = 0; i + kMaxAliasesPerFile <= same.size(); ++i) drop(same[i]);
  while (aliases_.size() >= kMaxAliases && !aliasOrder_.empty()) drop(aliasOrder_.begin()->second);
  const uint64_t seq = ++aliasSeq_;
  aliases_[name] = AliasEntry{file, seq};
  aliasOrder_[seq] = name;
  aliasesChanged();
  return true;
}

void Watcher::DropAlias(std::string_view name) {
  std::lock_guard g(mu_);
  if (auto it = aliases_.find(name); it != aliases_.end()) {
    aliasOrder_.erase(it->second.seq);
    aliases_.erase(it);
    aliasesChanged();
  }
}

void Watcher::aliasesChanged() {
  std::vector<std::string> names;
  names.reserve(aliases_.size());
  for (const auto& [name, a] : aliases_) names.push_back(name);
  names_ = std::make_shared<const detail::NameSet>(names);
}

std::optional<detail::Reached> Watcher::decoyTest(std::string_view path) {
  std::lock_guard g(mu_);
  if (added_.contains(path)) return detail::Reached{.file = std::string(path)};
  if (auto a = aliases_.find(path); a != aliases_.end())
    return detail::Reached{.file = a->second.file, .alias = std::string(path)};
  return std::nullopt;
}

// An event stamped up to 5 s before its file was first watched and received
// within 10 s of that is the decoy being planted, not someone reading it.
bool Watcher::heldBack(const Event& e) {
  const Time got = e.Got.IsZero() ? Now() : e.Got;
  std::lock_guard g(mu_);
  auto it = added_.find(e.Path);
  if (it == added_.end()) return false;
  const Time& first = it->second;
  return e.At.Before(first) && first.Sub(e.At) <= 5s && got.Sub(first) <= 10s;
}

// ---- State ---------------------------------------------------------------------

WatchCounts Watcher::Counts() const {
  const Time now = Now();
  std::lock_guard g(mu_);
  const int total = static_cast<int>(files_.size());
  const bool up = running_ && now.Sub(since_) > kUpAfter;
  return {.Watched = up ? total : 0, .Total = total};
}

Watcher::RunState Watcher::Status() const {
  std::lock_guard g(mu_);
  return RunState{running_, since_, lastErr_};
}

void Watcher::Close() {
  std::shared_ptr<detail::Child> cmd;
  {
    std::lock_guard g(mu_);
    closed_ = true;
    cmd = cmd_;
  }
  if (cmd) cmd->Signal(SIGTERM);
  wake_->Send();
}

// ---- Keeping the logger running ---------------------------------------------

void Watcher::Run() {
  std::chrono::seconds wait = 1s;
  while (true) {
    {
      std::lock_guard g(mu_);
      if (closed_) return;
    }
    const Time start = Now();
    const Result<detail::LoggerEnd> run = runLogger();
    const Error err = run ? detail::WhyEnded(*run) : run.error();
    {
      std::lock_guard g(mu_);
      running_ = false;
      cmd_.reset();
      if (closed_) return;
      lastErr_ = err;
    }
    const bool no_access = Is(err, ErrNoDiskAccess);
    if (no_access) {
      // On macOS, looking for the grant is what lists the service in the
      // Full Disk Access settings; here it only looks.
      (void)HasFullDiskAccess();
      wait = 3s;  // soon after the grant, without doubling: the person is waiting
    } else {
      if (Now().Sub(start) > 60s) wait = 1s;  // it ran a good while: this stop is no crash loop
      if (on_.Logf) {
        const std::string& why = err.Text();
        const std::string after = waitText(wait);
        on_.Logf("eslogger stopped: {}; starting it again in {}", fmt::make_format_args(why, after));
      }
    }
    pause(wait);
    if (!no_access && wait < 30s) wait *= 2;  // at most about half a minute between tries
  }
}

void Watcher::pause(std::chrono::seconds wait) {
  std::chrono::nanoseconds left = wait;
  while (left.count() > 0) {
    if (wake_->Take()) return;
    const auto step = std::min<std::chrono::nanoseconds>(left, kWaitSlice);
    Sleep(step);
    left -= step;
  }
}

Result<detail::LoggerEnd> Watcher::runLogger() {
  writeHint();  // the logger narrows its marks to the hint from its first moment
  std::vector<std::string> argv{platform::Program("/usr/bin/eslogger")};
  argv.insert(argv.end(), kEventNames.begin(), kEventNames.end());
  auto started = detail::StartChild(argv, true);
  if (!started) {
    if (PathOp(started.error()) == "fork/exec") return Fail(Wrap(started.error(), "start eslogger"));
    return Fail(started.error());
  }
  const std::shared_ptr<detail::Child> child = *started;
  const Time now = Now();
  bool closed;
  {
    std::lock_guard g(mu_);
    cmd_ = child;
    running_ = true;
    since_ = now;
    lastErr_.reset();
    closed = closed_;
  }
  if (closed) child->Signal(SIGTERM);  // Close came while it started

  detail::LineSplitter split(kLineMax);
  const auto onLine = [this](std::string_view line) {
    if (line.empty()) return;
    Lines.fetch_add(1);
    Bytes.fetch_add(line.size());
    handleLine(line);
  };
  std::string errText, errLine;
  // Notes the logger writes while it runs go to the log as they come; the
  // rest of its error output says why it ended.
  const auto keepErr = [&](std::string_view chunk) {
    errLine.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = errLine.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string_view line(errLine.data() + start, nl + 1 - start);
      if (line.starts_with(detail::kNotePrefix)) {
        const std::string text(TrimSpace(line.substr(detail::kNotePrefix.size())));
        if (on_.Logf) on_.Logf("event logger: {}", fmt::make_format_args(text));
      } else if (errText.size() < kStderrMax) {
        errText.append(line.substr(0, kStderrMax - errText.size()));
      }
    }
    errLine.erase(0, start);
    if (errLine.size() > kStderrMax) {
      if (errText.size() < kStderrMax) errText.append(errLine.substr(0, kStderrMax - errText.size()));
      errLine.clear();
    }
  };
  std::vector<char> buf(64 << 10);
  bool broken = false;
  while (true) {
    pollfd fds[2] = {{child->out, POLLIN, 0}, {child->err, POLLIN, 0}};
    const nfds_t n = child->err >= 0 ? 2 : 1;
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      broken = true;
      break;
    }
    if (n == 2 && fds[1].revents) {
      const ssize_t r = read(child->err, buf.data(), buf.size());
      if (r > 0) {
        keepErr(std::string_view(buf.data(), static_cast<size_t>(r)));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(child->err);
        child->err = -1;
      }
    }
    if (fds[0].revents) {
      const ssize_t r = read(child->out, buf.data(), buf.size());
      if (r > 0) {
        split.Feed(std::string_view(buf.data(), static_cast<size_t>(r)), onLine);
      } else if (r == 0) {
        break;
      } else if (errno != EINTR && errno != EAGAIN) {
        broken = true;
        break;
      }
    }
  }
  split.Finish(onLine);
  // A logger whose output can't be read any more must not be waited for
  // while it keeps running.
  if (broken) child->Signal(SIGKILL);
  const int status = child->Wait();
  if (child->err >= 0) {
    // What it wrote before it ended is in the pipe now; don't wait for
    // anything that inherited the pipe.
    fcntl(child->err, F_SETFL, fcntl(child->err, F_GETFL) | O_NONBLOCK);
    ssize_t r;
    while ((r = read(child->err, buf.data(), buf.size())) > 0) keepErr(std::string_view(buf.data(), static_cast<size_t>(r)));
  }
  if (errText.size() < kStderrMax) errText.append(errLine.substr(0, kStderrMax - errText.size()));
  return detail::LoggerEnd{.errText = std::move(errText), .status = status};
}

Error detail::WhyEnded(const LoggerEnd& end) {
  const std::string_view message = TrimSpace(end.errText);
  if (refused(message)) return ErrNoDiskAccess;
  const std::optional<Error> exit = ExitError(end.status);
  if (!message.empty()) {
    const std::string first(TrimSpace(message.substr(0, message.find('\n'))));
    if (exit) return Error::Wrapping(first + " (" + exit->Text() + ")", *exit);
    return Error::New(first + " (eslogger exited)");
  }
  if (exit) return *exit;
  return Error::New("eslogger exited");
}

// ---- One line ------------------------------------------------------------------

// The logger's word that the kernel dropped events: a line of its own kind.
void Watcher::handleLost(std::string_view line) {
  const std::optional<detail::Lapse> lapse = detail::ParseLost(line);
  if (!lapse) return;
  if (on_.Logf) {
    const std::string from = lapse->from.RFC3339(), to = lapse->to.RFC3339();
    on_.Logf("file events were lost between {} and {}: {}", fmt::make_format_args(from, to, lapse->why));
  }
  if (on_.OnLost) on_.OnLost(lapse->from, lapse->to, lapse->why);
}

void Watcher::handleLine(std::string_view line) {
  if (line.starts_with(detail::kLostPrefix)) return handleLost(line);
  const Time got = Now();
  std::shared_ptr<const detail::Prefilter> filter;
  std::shared_ptr<const detail::NameSet> names;
  {
    std::lock_guard g(mu_);
    filter = filter_;
    names = names_;
  }
  detail::Hits hits;
  if (filter) hits = filter->Scan(line);
  else hits.exec = detail::IsExecLine(line);
  const bool exec = hits.exec;
  bool baitHit = false, storeHit = false;
  if (!exec) {
    baitHit = hits.bait || (names && detail::PathKnown(line, hits, *names));
    storeHit = on_.OnStoreOpen && hits.store;
    if (!baitHit && !storeHit) return;
  }
  const std::optional<detail::ParsedLine> parsed = detail::ParseLine(line);
  if (!parsed) return;
  if (exec) {
    if (on_.OnExec && parsed->exec) on_.OnExec(*parsed->exec);
    return;
  }
  if (parsed->proc.PID == kOwnPID) return;

  if (storeHit) {
    StoreLines.fetch_add(1);
    const auto storeTest = [&](std::string_view path) -> std::optional<detail::Reached> {
      const std::string form = detail::JSONForm(path);
      for (const std::string& n : filter->StoreNeedles())
        if (std::string_view(form).starts_with(n)) return detail::Reached{.file = std::string(path)};
      return std::nullopt;
    };
    for (Event& e : detail::ToEvents(*parsed, got, storeTest, nullptr))
      if (e.Op == Op::Read) on_.OnStoreOpen(std::move(e));
  }
  if (baitHit) {
    const auto test = [this](std::string_view path) { return decoyTest(path); };
    const auto drop = [this](std::string_view name) { DropAlias(name); };
    for (Event& e : detail::ToEvents(*parsed, got, test, drop)) {
      // A decoy moved (itself, or with its folder) is still the decoy: its
      // new path is watched as a second name while it names that file.
      if (e.Kind == "rename" && e.Op == Op::Delete && !e.Alias.empty()) (void)AddAlias(e.Alias, e.Path);
      if (heldBack(e)) continue;
      Matched.fetch_add(1);
      if (on_.OnEvent) on_.OnEvent(std::move(e));
    }
  }
}

}  // namespace qvl::eswatch
