// JSON-lines mode: standard output goes into a pipe while the command runs;
// progress lines go straight to the real standard output; at the end one
// result line carries the cleaned text and the details.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/guarded.h"
#include "base/hooks.h"
#include "base/task.h"
#include "cli/internal.h"

namespace qvl::cli::detail {

namespace {

constexpr size_t kKeep = 4u << 20;  // bytes of captured output kept

struct Output {
  int writer = -1;  // the standard output the process started with
  std::optional<std::function<jsonf::Json()>> details;
};
Guarded<Output>& Out() {
  static Guarded<Output> out;
  return out;
}

void WriteAll(int fd, std::string_view s) { WriteFully(fd, s); }

}  // namespace

void resetJSONMode() {
  auto o = Out().lock();
  o->writer = -1;
  o->details.reset();
}

std::function<std::string()> captureStdout() {
  fflush(stdout);
  const int saved = fcntl(1, F_DUPFD_CLOEXEC, 3);
  Out().lock()->writer = saved >= 0 ? saved : 1;
  int fds[2];
  if (saved < 0 || pipe2(fds, O_CLOEXEC) != 0) return [] { return std::string(); };
  // Standard output becomes the pipe; programs the command starts inherit it.
  if (dup2(fds[1], 1) < 0) {
    close(fds[0]);
    close(fds[1]);
    return [] { return std::string(); };
  }
  close(fds[1]);
  G().capturing = true;

  struct Copy {
    std::string buf;
    std::atomic<bool> done{false};
  };
  auto copy = std::make_shared<Copy>();
  const int rd = fds[0];
  auto task = std::make_shared<Task>("json capture", [copy, rd](std::stop_token st) {
    char chunk[65536];
    while (!st.stop_requested()) {
      pollfd p{rd, POLLIN, 0};
      const int r = poll(&p, 1, 50);
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;
      const ssize_t n = read(rd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // every write end is closed
      if (copy->buf.size() < kKeep)
        copy->buf.append(chunk, std::min(static_cast<size_t>(n), kKeep - copy->buf.size()));
    }
    copy->done = true;
  });
  return [copy, task, rd, saved]() -> std::string {
    fflush(stdout);
    dup2(saved, 1);  // closes this process's write end and puts the real output back
    G().capturing = false;
    // A program the command started may still hold the write end; stop waiting
    // for it a little after the command has returned.
    for (int waited = 0; !copy->done && waited < captureGraceMs; waited += 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    task->Stop();
    close(rd);
    return copy->buf;
  };
}

void step(std::string_view text) {
  if (!G().json) return;
  jsonf::Json j = jsonf::Json::object();
  j["event"] = "step";
  j["text"] = std::string(text);
  j["time"] = Now().Local().RFC3339();
  const std::string line = jsonf::Dump(j, -1) + "\n";
  auto o = Out().lock();
  if (o->writer < 0) return;
  WriteAll(o->writer, line);
}

void setDetails(std::function<jsonf::Json()> encode) { Out().lock()->details = std::move(encode); }

Status printJSON(const Error* err, std::string_view captured) {
  std::string message = plainMessage(captured);
  std::optional<std::function<jsonf::Json()>> details;
  {
    auto o = Out().lock();
    details = o->details;
  }
  if (err) message = message.empty() ? err->Text() : message + "\n" + err->Text();
  jsonf::Json j = jsonf::Json::object();
  j["ok"] = err == nullptr;
  j["message"] = message;
  if (details) {
    try {
      j["details"] = (*details)();
    } catch (const std::exception&) {
      // A value that can't be encoded leaves the key out.
    }
  }
  const std::string line = jsonf::Dump(j, -1) + "\n";
  auto o = Out().lock();
  fflush(stdout);
  // The result line is the whole answer: a failed write of it is told.
  const int fd = o->writer >= 0 ? o->writer : 1;
  for (std::string_view rest = line; !rest.empty();) {
    const ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Wrap(Error::Errno(n < 0 ? errno : EIO), "write standard output"));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Removes escape sequences: CSI (ESC [ … final byte), OSC (ESC ] … BEL or
// ESC \), and two-byte escapes.
static std::string StripANSI(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c != 0x1b) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) break;
    const char k = s[i + 1];
    if (k == '[') {
      i += 2;
      while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) ++i;
      ++i;
    } else if (k == ']') {
      i += 2;
      while (i < s.size() && s[i] != '\a' && !(s[i] == 0x1b && i + 1 < s.size() && s[i + 1] == '\\')) ++i;
      i += (i < s.size() && s[i] == 0x1b) ? 2 : 1;
    } else {
      i += 2;
    }
  }
  return out;
}

bool banner(std::string_view line) {
  const std::string_view t = TrimSpace(line);
  const std::string_view first = t.substr(0, t.find(' '));
  if (first.empty()) return false;
  bool block = false;
  for (size_t i = 0; i < first.size();) {
    const Rune r = DecodeRune(first.substr(i));
    if (r.r != U'▄' && r.r != U'▀' && r.r != U'█') return false;
    block = true;
    i += static_cast<size_t>(r.width);
  }
  return block;
}

std::string plainMessage(std::string_view text) {
  const std::string clean = StripANSI(text);
  std::vector<std::string> kept;
  for (const auto& raw : Split(clean, "\n")) {
    std::string line(TrimSpace(raw));
    for (std::string_view mark : {"✓", "✗", "!", "›", "!"}) {
      if (line.starts_with(mark) && line.size() > mark.size() && line[mark.size()] == ' ')
        line = std::string(TrimSpace(std::string_view(line).substr(mark.size())));
    }
    if (line.empty() || line.starts_with("Press Enter") || banner(line)) continue;
    kept.push_back(std::move(line));
  }
  return JoinStrings(kept, "\n");
}

}  // namespace qvl::cli::detail
