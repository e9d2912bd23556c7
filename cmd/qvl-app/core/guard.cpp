/*
 * Decides which addresses the web view may open, counts and remembers what was refused, and waits
 * for the native side to be put in place. Refusals in NativeGuard go through stop(), which raises
 * the atomic counter of the kind and then replaces the last text under mu_. Its state_ moves once,
 * from 0 to 1 or -1, and Guard::attach polls it until it is decided or the time runs out. settle()
 * then records the outcome under Guard's own mutex and wakes wait(), while status() joins that
 * outcome with the counters.
 */
#include "core/guard.h"

#include "base/hooks.h"
#include "base/text.h"

namespace qvl::app {
namespace {

bool schemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every "%" starts an escape of two hexadecimal digits.
bool escapesValid(std::string_view s) {
  // The search resumes one character after each percent sign, so "%41" passes, "%4" ends too soon,
  // and "%%41" fails at the first sign because the second is no digit.
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1))
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
  return true;
}

}  // namespace

bool allowedNavigation(std::string_view address) {
  for (const unsigned char c : address)
    if (c < 0x20 || c == 0x7f) return false;  // no URL holds control characters
  // A broken escape in the path or the fragment makes no address at all.
  if (const size_t hash = address.find('#'); hash != std::string_view::npos) {
    // The fragment is checked and cut off first, so that a colon, slash or question mark inside it
    // can't be taken for a part of the address below.
    if (!escapesValid(address.substr(hash + 1))) return false;
    address = address.substr(0, hash);
  }
  const size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i)
    if (!schemeChar(address[i], i == 0)) return false;
  if (ToLower(address.substr(0, colon)) != kPageScheme) return false;
  std::string_view rest = address.substr(colon + 1);
  if (!rest.starts_with("//")) return false;  // opaque, or no host at all
  rest.remove_prefix(2);
  const size_t end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, end);
  // Only the path is checked here, not the query. Without a "?" the count is npos minus end, which
  // substr cuts to what is left; for "/a%20b?x=%" the path is "/a%20b" and passes.
  if (end != std::string_view::npos && !escapesValid(rest.substr(end, rest.find('?', end) - end))) return false;
  // A user, a port (or an IPv6 literal) all differ from the bare host.
  return authority == kPageHost;
}

void NativeGuard::Installed() {
  int32_t zero = 0;
  // The exchange succeeds only from 0, so a late success can't hide an earlier failure.
  state_.compare_exchange_strong(zero, 1);
}

void NativeGuard::InstallFailed(std::string_view why) {
  int32_t zero = 0;
  if (!state_.compare_exchange_strong(zero, -1)) return;
  std::lock_guard g(mu_);
  last_ = std::string(why);
}

int64_t NativeGuard::Count(unsigned index) const { return index < counts_.size() ? counts_[index].load() : 0; }

std::string NativeGuard::Last() const {
  std::lock_guard g(mu_);
  return last_;
}

void NativeGuard::stop(Stopped what, std::string_view word, std::string_view address) {
  counts_[static_cast<unsigned>(what)].fetch_add(1);
  std::string text = std::string(word) + " " + std::string(address.substr(0, 200));
  std::lock_guard g(mu_);
  last_ = std::move(text);
}

bool NativeGuard::Navigation(std::string_view address, bool has_target, bool main_frame, bool download) {
  // The order picks the counter: a missing target counts as a new window even for the page's own
  // address, and a download from a foreign address counts as a navigation.
  if (!has_target) {
    stop(Stopped::NewWindow, "new window", address);
    return false;
  }
  if (!allowedNavigation(address)) {
    stop(main_frame ? Stopped::Navigation : Stopped::FrameNavigation, "navigation", address);
    return false;
  }
  if (download) {
    stop(Stopped::Download, "download", address);
    return false;
  }
  return true;
}

bool NativeGuard::Response(std::string_view address, bool can_show) {
  if (can_show) return true;
  stop(Stopped::Download, "download", address);
  return false;
}

void NativeGuard::NewWindow(std::string_view address) { stop(Stopped::NewWindow, "new window", address); }
void NativeGuard::Download(std::string_view address) { stop(Stopped::Download, "download", address); }
void NativeGuard::Permission() { stop(Stopped::Permission, "permission", ""); }
void NativeGuard::FileDialog() { stop(Stopped::Permission, "file dialog", ""); }

NativeGuard& Native() {
  static NativeGuard g;
  return g;
}

void Guard::attach(const std::function<void()>& try_install) {
  const Time deadline = Now().Add(kGuardWait);
  Status outcome;
  for (;;) {
    const int32_t state = native_.State();
    if (state == -1) {
      outcome = Fail("guard: " + native_.Last());
      break;
    }
    if (state == 1) break;
    // Checked after the state, so a guard that came into place during the last sleep still counts
    // as installed.
    if (!Now().Before(deadline)) {
      outcome = Fail("guard: the WebView never appeared");
      break;
    }
    if (try_install) try_install();
    Sleep(std::chrono::milliseconds(100));
  }
  settle(std::move(outcome));
}

void Guard::settle(Status outcome) {
  {
    std::lock_guard g(mu_);
    // The first outcome wins; a later call neither replaces it nor wakes anyone.
    if (done_) return;
    done_ = true;
    err_ = std::move(outcome);
  }
  cv_.notify_all();
}

Status Guard::wait(std::optional<std::chrono::nanoseconds> limit) {
  std::unique_lock g(mu_);
  // A zero or negative limit waits without end, just as no limit does.
  if (!limit || *limit < std::chrono::nanoseconds(1))
    cv_.wait(g, [&] { return done_; });
  else if (!cv_.wait_for(g, *limit, [&] { return done_; }))
    return Fail("guard: not in place yet");
  return err_;
}

GuardStatus Guard::status() const {
  GuardStatus s{
      .Navigations = native_.Count(0),
      .Frames = native_.Count(1),
      .NewWindows = native_.Count(2),
      .Downloads = native_.Count(3),
      .LastBlocked = native_.Last(),
  };
  std::lock_guard g(mu_);
  if (!done_)
    s.Error = "not in place yet";
  else if (!err_)
    s.Error = err_.error().Text();
  else
    s.OK = true;
  return s;
}

}  // namespace qvl::app
