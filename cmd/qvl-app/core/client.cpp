/*
 * Carries the app's requests over apphelp's Client and turns the answers into values. Raw, Info
 * and Reveal go through Get with a callback that sees the answer's JSON, while Act uses Call,
 * because it needs the descriptor that comes with the answer, and reads that through ReadLines.
 * The ticket is the only member that changes; each request copies it under the mutex as it starts,
 * so a SetTicket meanwhile counts from the next request on.
 */
#include "core/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>

#include "base/files.h"
#include "base/jsonf.h"

namespace qvl::app {
namespace {

// The "info" answer as it travels; whatsNew stays raw.
struct InfoWire {
  bool full = false;
  std::string version;
  std::vector<std::string> tour;
  bool welcome = false;
  jsonf::RawJSON whatsNew;
};

}  // namespace
}  // namespace qvl::app

namespace qvl::jsonf {
// A specialization has to stand in a namespace enclosing its template and before the first use, so
// qvl::app is closed here and reopened after both tables.
template <>
struct TableOf<app::InfoWire> {
  static constexpr const char* kName = "Info";
  static const Table<app::InfoWire>& Get() {
    using I = app::InfoWire;
    static const Table<I> t = {F("full", &I::full), F("version", &I::version), F("tour", &I::tour),
                               F("welcome", &I::welcome), F("whatsNew", &I::whatsNew)};
    return t;
  }
};
template <>
struct TableOf<app::RevealAnswer> {
  static constexpr const char* kName = "Reveal";
  static const Table<app::RevealAnswer>& Get() {
    using R = app::RevealAnswer;
    static const Table<R> t = {F("ok", &R::OK), F("message", &R::Message), F("title", &R::Title, Mode::OmitEmpty),
                               F("text", &R::Text, Mode::OmitEmpty)};
    return t;
  }
};
}  // namespace qvl::jsonf

namespace qvl::app {

void AppClient::SetTicket(std::string ticket) {
  std::lock_guard g(mu_);
  ticket_ = std::move(ticket);
}

// Returns a copy, since a reference would be read after the lock is gone.
std::string AppClient::Ticket() const {
  std::lock_guard g(mu_);
  return ticket_;
}

apphelp::Client AppClient::Client() const { return apphelp::Client{.Socket = socket_, .Ticket = Ticket()}; }

Result<std::string> AppClient::Raw(const apphelp::Request& req) const {
  std::string out;
  auto st = Client().Get(req, [&](std::string_view json) -> Status {
    // Raw doesn't parse, so it has to catch an empty result itself; the two characters "" are a
    // JSON string and pass.
    if (json.empty()) return Fail(Error::Wrapping("unexpected end of JSON input", jsonf::ErrSyntax));
    out = std::string(json);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<ServiceInfo> AppClient::Info() const {
  InfoWire w;
  auto st = Client().Get(apphelp::Request{.op = "info"}, [&](std::string_view json) { return jsonf::Unmarshal(json, w); });
  if (!st) return Fail(st.error());
  ServiceInfo out{.Full = w.full, .Version = w.version, .Tour = w.tour, .Welcome = w.welcome};
  // A missing or null list leaves the default "[]", so WhatsNew is still a JSON list.
  if (!w.whatsNew.text.empty() && w.whatsNew.text != "null") out.WhatsNew = w.whatsNew.text;
  return out;
}

Result<RevealAnswer> AppClient::Reveal() const {
  RevealAnswer r;
  auto st = Client().Get(apphelp::Request{.op = "act", .kind = "phone-reveal"},
                         [&](std::string_view json) { return jsonf::Unmarshal(json, r); });
  if (!st) return Fail(st.error());
  return r;
}

Status AppClient::Act(const Cancel& cancel, const std::string& kind, const std::string& id, const std::string& arg,
                      const LineFunc& line) const {
  auto got = Client().Call(apphelp::Request{.op = "act", .id = id, .kind = kind, .arg = arg});
  if (!got) return Fail(got.error());
  File file = std::move(got->file);  // closed on every way out
  const apphelp::Response& r = got->response;
  if (!r.ok) return Fail(r.refused ? Error::Refusal(r.error) : Error::New(r.error));
  // Both are needed: {"ok":true} with a descriptor but no stream also ends here.
  if (!r.stream || !file.IsOpen()) return Fail("QVL's service sent no output");
  return ReadLines(file.Fd(), cancel, line);
}

Status ReadLines(int fd, const Cancel& cancel, const LineFunc& line, size_t most) {
  // A stop request wakes the wait through this counter.
  File wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "wake");
  if (!wake.IsOpen()) return Fail(Error::Errno(errno));
  // Declared after `wake`, so it is torn down first and can't write to a closed descriptor.
  std::stop_callback on_stop(cancel.stop, [&] {
    const uint64_t one = 1;
    (void)!write(wake.Fd(), &one, sizeof one);
  });
  // With a blocking descriptor, a read that found nothing after poll would hang where no stop
  // reaches it.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  auto ended = [&]() -> const Error* {
    if (cancel.stop.stop_requested()) return &ErrCancelled;
    if (cancel.deadline && std::chrono::steady_clock::now() >= *cancel.deadline) return &ErrTimeLimit;
    return nullptr;
  };
  std::string buf;
  buf.reserve(64 << 10);
  size_t scanned = 0;  // bytes of buf known to hold no line feed
  char chunk[64 << 10];
  auto emit = [&](std::string_view l) {
    if (l.ends_with('\r')) l.remove_suffix(1);
    line(l);
  };
  Status result;
  for (;;) {
    if (const Error* e = ended()) return Fail(*e);
    int wait_ms = -1;
    if (cancel.deadline) {
      // Rounded up: 0.4 ms left waits 1 ms, where rounding down would spin on a timeout of 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*cancel.deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {wake.Fd(), POLLIN, 0}};
    const int n = poll(p, 2, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Errno(errno));
    if (n == 0 || p[1].revents) continue;  // the cancel ended: said at the top
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) {
      result = Fail(Error::Path("read", "qvl-output", errno));
      break;
    }
    if (got == 0) {
      if (!buf.empty()) emit(buf);
      break;
    }
    buf.append(chunk, static_cast<size_t>(got));
    size_t start = 0;
    bool too_long = false;
    // With "abc" kept (scanned 3) and "d\nef" arriving, the search starts at 3, emits "abcd" and
    // keeps "ef".
    for (size_t nl; (nl = buf.find('\n', std::max(start, scanned))) != std::string::npos; start = nl + 1) {
      if (nl - start > most) {
        too_long = true;
        break;
      }
      emit(std::string_view(buf).substr(start, nl - start));
    }
    buf.erase(0, start);
    scanned = buf.size();
    // An unfinished line counts too, so endless output without a line feed can't fill the memory.
    if (too_long || buf.size() > most) {
      result = Fail("a line of QVL's output was too long");
      break;
    }
  }
  // A cancel that came during the last lines wins over a normal end or a read error.
  if (const Error* e = ended()) return Fail(*e);
  return result;
}

}  // namespace qvl::app
