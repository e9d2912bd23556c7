#include "safefile/safefile.h"

#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <vector>

#include "base/error.h"
#include "base/hooks.h"
#include "base/taskgroup.h"
#include "base/text.h"
#include "paths/paths.h"
#include "platform/platform.h"

namespace qvl::safefile {

namespace {

// The package's state, shared by every thread. It is never destroyed: a look
// stuck on a silent file may still end, and log, while the process exits, and
// a read that never answers can't be joined, so the looks' owner must not
// wait for them at exit (Stop joins what ends within its budget).
struct State {
  std::atomic<int32_t> underway{0};
  std::atomic<int64_t> lastRefusal{0};  // Unix seconds of the last refusal logged
  std::atomic<std::shared_ptr<const LogFunc>> log;
  TaskGroup looks;  // at most kMaxLooks unfinished, through `underway`
};

State& state() {
  static State* s = new State;
  return *s;
}

// Writes to the look log when there is one. A log that fails loses the line.
void logv(fmt::string_view format, fmt::format_args args) {
  const auto log = state().log.load();
  if (!log || !*log) return;
  try {
    (*log)(format, args);
  } catch (...) {
  }
}

// Tells the log that a look was refused, at most once a minute.
void tellRefused() {
  State& s = state();
  const int64_t now = Now().UnixSec();
  int64_t last = s.lastRefusal.load();
  if (now - last < 60 || !s.lastRefusal.compare_exchange_strong(last, now)) return;
  const int32_t most = kMaxLooks;
  logv("QVL's file looks are all taken ({} under way, some stuck: a file that never answers): new ones are "
       "refused until they end",
       fmt::make_format_args(most));
}

void panicked(std::string_view what) { logv("PANIC in a file look: {}", fmt::make_format_args(what)); }

// The body of every look's task: the procedure, contained; then its
// captures (open files, channels) released; then its pool place.
void runLook(std::move_only_function<void(std::stop_token)>& proc, std::stop_token stop) {
  try {
    proc(std::move(stop));
  } catch (const std::exception& e) {
    panicked(e.what());
  } catch (...) {
    panicked("unknown exception");
  }
  try {
    proc = nullptr;
  } catch (...) {
  }
  state().underway.fetch_sub(1);
}

using Answer = Looked<std::string>;

Answer why(std::string_view reason) { return {std::string(), std::string(reason)}; }

// One fingerprint, run inside a look: reads through `read` with a fixed
// buffer and stops at the next answer of the file once the caller has gone.
Answer fingerprint(const std::string& path, int64_t largest, const decltype(ReadHook)& read,
                   const std::stop_token& stop) {
  auto f = paths::OpenRegular(path);
  if (!f) return why(Is(f.error(), paths::ErrNotOrdinary) ? kNotPlain : kCantOpen);
  struct stat st {};
  if (fstat(f->Fd(), &st) != 0 || !S_ISREG(st.st_mode)) return why(kNotPlain);
  if (st.st_size > largest) return why(kTooBig);

  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return why(kCantOpen);
  // One byte past the limit tells a file that grew after it was measured.
  const uint64_t cap = static_cast<uint64_t>(largest) + 1;
  uint64_t total = 0;
  std::vector<char> buf(64 << 10);  // few reads per file, and a stop is seen between any two
  while (total < cap) {
    if (stop.stop_requested()) return why(kSlow);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), cap - total));
    const ssize_t n = read(f->Fd(), std::span<char>(buf.data(), want));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return why(kCantOpen);
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  if (total > static_cast<uint64_t>(largest)) return why(kTooBig);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return why(kCantOpen);
  return {Hex(std::string_view(reinterpret_cast<const char*>(md), len)), std::string()};
}

// Whether the path may go to the code-signing tool: an ordinary file or a
// bundle folder outside the device folders. A path that can't be resolved
// goes through, and the check reports it gone.
bool signable(const std::string& path) {
  char real[PATH_MAX];
  if (!realpath(path.c_str(), real)) return true;
  if (platform::IsDevicePath(real)) return false;
  struct stat st {};
  if (stat(real, &st) != 0) return true;
  return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

}  // namespace

ssize_t RealRead(int fd, std::span<char> buf) { return ::read(fd, buf.data(), buf.size()); }

void SetLog(LogFunc log) {
  state().log.store(log ? std::make_shared<const LogFunc>(std::move(log)) : nullptr);
}

int32_t Underway() { return state().underway.load(); }

bool Go(std::move_only_function<void()> proc) {
  return detail::GoStoppable([proc = std::move(proc)](std::stop_token) mutable { proc(); });
}

bool detail::GoStoppable(std::move_only_function<void(std::stop_token)> proc) {
  State& s = state();
  if (s.underway.fetch_add(1) + 1 > kMaxLooks) {
    s.underway.fetch_sub(1);
    tellRefused();
    return false;
  }
  // A task's body is copyable; the procedure moves in once and is emptied by
  // runLook before the pool place is given back.
  auto held = std::make_shared<std::move_only_function<void(std::stop_token)>>(std::move(proc));
  if (!s.looks.Go("file look", [held](std::stop_token stop) { runLook(*held, std::move(stop)); })) {
    // No thread to be had: the look is refused like one over the limit.
    s.underway.fetch_sub(1);
    return false;
  }
  return true;
}

size_t Stop(std::chrono::nanoseconds budget) { return state().looks.Stop(budget); }

Looked<std::string> Fingerprint(const std::string& path, std::chrono::nanoseconds limit, int64_t largest) {
  auto [answer, reason] = BoundedWhy(limit, [path, largest, read = ReadHook](std::stop_token stop) {
    return fingerprint(path, largest, read, stop);
  });
  if (!reason.empty()) return why(reason);
  return answer;
}

provenance::Result Signature(const std::string& path, std::chrono::nanoseconds limit) {
  auto [result, reason] = BoundedWhy(limit, [path] {
    // Unknown like any check that didn't happen, so the trust and verdict rules
    // never read it as "not signed"; "unsupported" because the file's kind, not
    // the system's own limits, stopped the check.
    if (!signable(path))
      return provenance::Result{
          .Error = "not checked: " + std::string(kNotPlain), .Unknown = true, .Unchecked = std::string(kUnsupported)};
    return provenance::Verify(path);
  });
  if (reason.empty()) return result;
  const std::string code = Unchecked(reason);
  return {.Error = "not checked: " + (reason == kSlow ? std::string("checking it took too long") : reason),
          .Unknown = !code.empty(),
          .Unchecked = code};
}

std::string Unchecked(std::string_view why) {
  if (why == kBusy) return "busy";
  if (why == kSlow) return "slow";
  return {};
}

std::string Stamp::Ident() const {
  if (ID.empty()) return {};
  return fmt::format("{}|{}|{}|{}", ID, Size, Changed, USN);
}

std::string Stamp::Key() const { return USN != 0 ? Ident() : std::string(); }

Facts Look(const std::string&, const Options&) { return {.Skip = std::string(kCantOpen)}; }

bool Remote(std::string_view path) {
  const std::string p = ToLower(path);
  for (std::string_view network : {R"(\\?\unc\)", R"(\device\mup\)", R"(\??\unc\)"})
    if (p.starts_with(network)) return true;
  for (std::string_view local : {R"(\\?\)", R"(\\.\)", R"(\??\)", R"(\device\)"})
    if (p.starts_with(local)) return false;
  return p.starts_with(R"(\\)");
}

std::string NotLocalWord(std::string_view path) {
  if (Remote(path)) return "on another computer (or not a plain file): QVL didn't look at it";
  return "not on a drive letter, so QVL didn't look at it";
}

}  // namespace qvl::safefile
