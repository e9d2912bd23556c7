// Who asked Finder to act: Finder's Apple-event log names the sender of each
// event it let through, so a copy made by Finder's helper can be put down to
// the program that asked. Running script hosts back it up.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/hooks.h"
#include "base/text.h"
#include "eswatch/eswatch.h"
#include "eswatch/internal.h"
#include "platform/platform.h"
#include "procinfo/procinfo.h"

namespace qvl::eswatch {

using namespace std::chrono_literals;

namespace {

const std::string kFinderPredicate =
    R"(process == "Finder" AND subsystem == "com.apple.appleevents" AND eventMessage BEGINSWITH "TCC RESULT: [")";
constexpr size_t kLogLineMax = size_t{1} << 20;
// How long the reader waits for output before it looks for a stop, in ms.
constexpr int kReadSlice = 100;

const RE2& senderPattern() {
  static const RE2 re(R"(TCC RESULT: \[[^\]]*\bpid=(\d+))");
  return re;
}

// Only Finder's own lines count: any program may write lines that look like
// them to the log.
constexpr std::string_view kFinderImage = "/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder";

// The sender's process ID in an event message of Finder's, 0 when none.
uint32_t senderPID(std::string_view line) {
  std::string mended;
  if (!ValidUTF8(line)) {
    mended = ToValidUTF8(line);
    line = mended;
  }
  const auto j = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return 0;
  auto image = j.find("processImagePath");
  if (image == j.end() || !image->is_string() || image->get_ref<const std::string&>() != kFinderImage) return 0;
  auto msg = j.find("eventMessage");
  if (msg == j.end() || !msg->is_string()) return 0;
  const std::string& text = msg->get_ref<const std::string&>();
  std::string digits;
  if (!RE2::PartialMatch(text, senderPattern(), &digits)) return 0;
  uint64_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // A process ID that names no single process (0, or past what the kernel
  // hands out) would make the liveness test below answer for a group.
  if (ec != std::errc() || end != digits.data() + digits.size() || pid == 0 || pid > INT_MAX) return 0;
  return static_cast<uint32_t>(pid);
}

}  // namespace

Result<std::unique_ptr<FinderLog>> FollowFinder() {
  const std::vector<std::string> argv{platform::Program("/usr/bin/log"), "stream", "--style", "ndjson", "--level",
                                      "info", "--predicate", kFinderPredicate};
  auto child = detail::StartChild(argv, false);
  if (!child) return Fail(child.error());
  std::unique_ptr<FinderLog> f(new FinderLog());
  f->cmd_ = *child;
  f->reader_ = Task("Finder's log", [self = f.get(), c = *child](std::stop_token st) {
    detail::LineSplitter split(kLogLineMax);
    const auto onLine = [self](std::string_view line) { self->handle(line); };
    std::vector<char> buf(64 << 10);
    while (!st.stop_requested()) {
      // Reads wait in slices so that a stop is seen even while something
      // that escaped the kill still holds the output open.
      pollfd pfd{c->out, POLLIN, 0};
      const int ready = poll(&pfd, 1, kReadSlice);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      const ssize_t r = read(c->out, buf.data(), buf.size());
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) break;
      split.Feed(std::string_view(buf.data(), static_cast<size_t>(r)), onLine);
    }
    split.Finish(onLine);
    c->Wait();  // killed by Close, or ended by itself
  });
  return f;
}

void FinderLog::handle(std::string_view line) {
  const uint32_t pid = senderPID(line);
  if (pid == 0) return;
  Sender s{.PID = pid,
           .PPID = procinfo::ParentPID(pid),
           .Image = procinfo::ImagePath(pid).value_or(""),
           .Seen = Now(),
           .CreateTime = procinfo::CreateTime(pid).value_or(0)};
  std::lock_guard g(mu_);
  Lines.fetch_add(1);
  if (senders_.contains(pid)) return;  // the first sighting stands
  if (senders_.size() >= kMaxSenders) {
    auto oldest = std::min_element(senders_.begin(), senders_.end(),
                                   [](const auto& a, const auto& b) { return a.second.Seen.Before(b.second.Seen); });
    senders_.erase(oldest);
  }
  senders_.emplace(pid, std::move(s));
}

std::vector<Sender> FinderLog::Suspects(const Time& copied) {
  const Time now = Now();
  std::vector<Sender> out;
  std::lock_guard g(mu_);
  for (auto it = senders_.begin(); it != senders_.end();) {
    const Sender& s = it->second;
    const bool recent = now.Sub(s.Seen) < 10s;
    // Still the same process: its ID could have been handed to another
    // program since, which asked for nothing.
    bool alive = false;
    if (!recent && s.CreateTime != 0) {
      auto created = procinfo::CreateTime(s.PID);
      auto image = procinfo::ImagePath(s.PID);
      alive = created && *created == s.CreateTime && image && *image == s.Image;
    }
    if (!recent && !alive) {
      it = senders_.erase(it);
      continue;
    }
    // A program that started after the copy can't have asked for it.
    if (s.CreateTime == 0 || Time::UnixMicro(s.CreateTime).Before(copied)) out.push_back(s);
    ++it;
  }
  std::sort(out.begin(), out.end(), [](const Sender& a, const Sender& b) { return a.Seen.After(b.Seen); });
  return out;
}

void FinderLog::Close() {
  if (cmd_) cmd_->Signal(SIGKILL);
  reader_.Stop();
}

FinderLog::~FinderLog() { Close(); }

std::vector<Sender> RunningScriptHosts() {
  std::vector<Sender> out;
  auto snap = procinfo::Snapshot();
  if (!snap) return out;
  const Time now = Now();
  for (const auto& [pid, e] : *snap) {
    if (e.Exe != "osascript" && e.Exe != "osacompile") continue;
    auto image = procinfo::ImagePath(pid);
    if (!image) continue;
    // The system's own host; here that is the program the table runs for it.
    if (!image->starts_with("/usr/bin/") && *image != platform::Program("/usr/bin/" + e.Exe)) continue;
    out.push_back(Sender{.PID = pid, .PPID = e.PPID, .Image = *image, .Seen = now, .CreateTime = e.CreateTime});
  }
  return out;
}

}  // namespace qvl::eswatch
