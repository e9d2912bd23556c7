/*
 * Runs a screen from one loop: it polls for keys, posted messages and size changes, adds the
 * timers that are due, hands them all to the caller's update as messages and then draws the view.
 * Other threads reach the loop through the mailbox, whose pipe wakes the poll. The saved terminal
 * state is shared with the signal handlers, so it is filled in before they are installed, and an
 * atomic flag sees to it that the terminal is put back once, by whichever of handler or destructor
 * comes first.
 */
#include "ui/term.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"

namespace qvl::ui {

// Of ui.h, whose Fail would hide the error one here.
enum class Background;
Background TerminalBackground();

std::vector<std::string> ParseKeys(std::string_view b) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < b.size();) {
    const unsigned char c = static_cast<unsigned char>(b[i]);
    if (c == 0x1b) {
      if (i + 1 >= b.size()) {
        keys.emplace_back("esc");
        ++i;
        continue;
      }
      // The final byte alone names the key and the parameters before it are skipped, so ESC [ 1 ;
      // 5 C is "right" and ESC [ 3 ~ is "unknown". A sequence cut short is also one "unknown" and
      // uses up the rest of the bytes.
      if (b[i + 1] == '[' || b[i + 1] == 'O') {
        size_t j = i + 2;
        while (j < b.size() && !(b[j] >= '@' && b[j] <= '~')) ++j;
        const char fin = j < b.size() ? b[j] : 0;
        switch (fin) {
          case 'A': keys.emplace_back("up"); break;
          case 'B': keys.emplace_back("down"); break;
          case 'C': keys.emplace_back("right"); break;
          case 'D': keys.emplace_back("left"); break;
          case 'Z': keys.emplace_back("shift+tab"); break;
          case 'H': keys.emplace_back("home"); break;
          case 'F': keys.emplace_back("end"); break;
          default: keys.emplace_back("unknown"); break;
        }
        i = j + 1;
        continue;
      }
      keys.emplace_back("alt+" + std::string(1, b[i + 1]));
      i += 2;
      continue;
    }
    // These come before the control rule, which would otherwise call byte 0x0d "ctrl+m" and tab
    // "ctrl+i". By that rule byte 3 becomes "ctrl+c".
    if (c == '\r' || c == '\n') keys.emplace_back("enter");
    else if (c == '\t') keys.emplace_back("tab");
    else if (c == 0x7f || c == 0x08) keys.emplace_back("backspace");
    else if (c == ' ') keys.emplace_back("space");
    else if (c < 0x20) keys.emplace_back("ctrl+" + std::string(1, static_cast<char>('a' + c - 1)));
    else {
      // The first byte gives the length of the UTF-8 character: 0xc3 means 2 bytes, 0xe2 means 3.
      // A character cut off at the end yields the bytes that are there.
      size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
      n = std::min(n, b.size() - i);
      keys.emplace_back(b.substr(i, n));
      i += n;
      continue;
    }
    ++i;
  }
  return keys;
}

Mailbox::Mailbox() {
  // Non-blocking at both ends, so Post cannot hang on a full pipe and Take can read until nothing
  // is left.
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
}

Mailbox::~Mailbox() {
  for (int fd : pipe_)
    if (fd >= 0) close(fd);
}

void Mailbox::Post(Msg m) {
  {
    auto box = box_.lock();
    if (box->closed) return;
    m.kind = Msg::Kind::Posted;
    box->queue.push_back(std::move(m));
  }
  const char one = 1;
  // Written after the message is queued, so the woken loop finds it. If the pipe is full the write
  // fails, but the bytes already in it wake the loop just as well.
  if (pipe_[1] >= 0) (void)!write(pipe_[1], &one, 1);
}

void Mailbox::Close() { box_.lock()->closed = true; }

std::deque<Msg> Mailbox::Take() {
  char buf[64];
  // The pipe is emptied before the queue is taken. The other way round, a message posted in
  // between would lose its wake-up byte and wait in the queue.
  while (pipe_[0] >= 0 && read(pipe_[0], buf, sizeof buf) > 0) {
  }
  std::deque<Msg> out;
  out.swap(box_.lock()->queue);
  return out;
}

// ---- Putting the terminal back ----------------------------------------------

namespace {

// What a signal handler needs to put the terminal back: set before the
// handlers are installed, read only by them.
struct Saved {
  int in = -1;
  int out = -1;
  termios mode{};
  bool alt = false;
  int winch = -1;  // woken on a size change
};
Saved g_saved;
std::atomic<bool> g_active{false};
// g_old keeps the earlier handlers under the same indexes.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
struct sigaction g_old[std::size(kSignals)];
struct sigaction g_old_winch;

constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kAltOn = "\x1b[?1049h";
constexpr std::string_view kAltOff = "\x1b[?1049l";

void WriteAll(int fd, std::string_view s) { WriteFully(fd, s); }

// Async-signal-safe: only tcsetattr and write.
void Restore() {
  if (!g_active.exchange(false)) return;
  if (g_saved.alt) WriteAll(g_saved.out, kAltOff);
  WriteAll(g_saved.out, kShowCursor);
  // TCSAFLUSH also throws away typed bytes not yet read, so they don't reach the shell.
  tcsetattr(g_saved.in, TCSAFLUSH, &g_saved.mode);
}

void OnSignal(int sig) {
  Restore();
  for (size_t i = 0; i < std::size(kSignals); ++i)
    if (kSignals[i] == sig) sigaction(sig, &g_old[i], nullptr);
  // With the earlier handler back, the signal is sent again and takes its usual course. It is
  // blocked while this handler runs, so it arrives once the handler returns.
  raise(sig);
}

void OnWinch(int) {
  const char w = 'w';
  if (g_saved.winch >= 0) (void)!write(g_saved.winch, &w, 1);
}

class RawMode {
 public:
  static Result<std::unique_ptr<RawMode>> Enter(int in, int out, bool alt, int winch) {
    termios mode{};
    if (!isatty(in) || tcgetattr(in, &mode) != 0)
      return Fail(Wrap(Error::Errno(errno ? errno : ENOTTY), "no usable terminal"));
    if (g_active.load()) return Fail("the terminal is already in use");
    g_saved = Saved{in, out, mode, alt, winch};
    termios raw = mode;
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | BRKINT | INPCK | ISTRIP);
    // Without ISIG, ctrl+c comes in as a byte and is reported as a key instead of raising SIGINT.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &sa, &g_old[i]);
    struct sigaction sw {};
    sw.sa_handler = OnWinch;
    sigemptyset(&sw.sa_mask);
    sw.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sw, &g_old_winch);
    // Set before the mode changes: a signal from here on puts the saved mode back, which does no
    // harm if the terminal is not raw yet.
    g_active = true;
    if (tcsetattr(in, TCSAFLUSH, &raw) != 0) {
      // Kept first, since the calls in Leave may change errno.
      const int e = errno;
      Leave();
      return Fail(Wrap(Error::Errno(e), "no usable terminal"));
    }
    WriteAll(out, std::string(alt ? kAltOn : "") + std::string(kHideCursor));
    return std::unique_ptr<RawMode>(new RawMode());
  }
  ~RawMode() { Leave(); }

 private:
  RawMode() = default;
  static void Leave() {
    Restore();
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &g_old[i], nullptr);
    sigaction(SIGWINCH, &g_old_winch, nullptr);
    // The pipe is closed after this, so a late size signal must not write to its old number.
    g_saved.winch = -1;
  }
};

}  // namespace

// ---- The loop -----------------------------------------------------------------

Program::Program(Options opts, View view)
    : opts_(opts), view_(std::move(view)), mail_(std::make_shared<Mailbox>()) {}

Program::~Program() { mail_->Close(); }

void Program::After(std::chrono::nanoseconds d, int id) {
  timers_.push_back({std::chrono::steady_clock::now() + d, id});
}

void Program::Draw(bool last) {
  std::string frame = view_();
  // An unchanged frame is skipped to spare the terminal; the last one is written regardless.
  if (frame == last_frame_ && !last) return;
  std::string out;
  if (opts_.altScreen) {
    out = "\x1b[H\x1b[2J";
  } else {
    out = "\r";
    // The cursor rests on the frame's last line, so going up by its line breaks reaches the first.
    // A step panel with 3 rows has 6 breaks.
    if (drawn_lines_ > 0) out += fmt::format("\x1b[{}A", drawn_lines_);
    out += "\x1b[J";
  }
  // The terminal is in raw mode for input only; line breaks still return
  // the carriage, but be explicit for terminals that don't.
  for (char c : frame) {
    if (c == '\n') out += "\r\n";
    else out += c;
  }
  drawn_lines_ = static_cast<int>(std::count(frame.begin(), frame.end(), '\n'));
  last_frame_ = std::move(frame);
  WriteAll(opts_.out, out);
}

Status Program::Run(const std::function<void(Program&)>& init, const Update& update) {
  int winch[2];
  if (pipe2(winch, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(Wrap(Error::Errno(errno), "no usable terminal"));
  // Declared before raw, so it is destroyed after it: the handlers are back in place before the
  // pipe closes.
  struct Fds {
    int a, b;
    ~Fds() {
      close(a);
      close(b);
    }
  } fds{winch[0], winch[1]};
  // The terminal's background is asked for before the keys are read here, so
  // its answer never arrives as keys.
  (void)TerminalBackground();
  auto raw = RawMode::Enter(opts_.in, opts_.out, opts_.altScreen, winch[1]);
  if (!raw) return Fail(raw.error());
  quit_ = false;
  if (init) init(*this);
  Draw(false);
  std::string pending;  // bytes of an escape sequence cut by a read
  while (!quit_) {
    int timeout = -1;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& t : timers_) {
      // Rounded down to whole milliseconds, so poll may wake a little early; the loop then just
      // goes round again. With timers due in 83 and 2000 ms the wait is 83, with none it has no
      // end.
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.at - now).count();
      const int left = static_cast<int>(std::max<long long>(0, ms));
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    if (!pending.empty()) timeout = timeout < 0 ? 30 : std::min(timeout, 30);
    pollfd p[3] = {{opts_.in, POLLIN, 0}, {mail_->ReadFD(), POLLIN, 0}, {winch[0], POLLIN, 0}};
    const int n = poll(p, 3, timeout);
    if (n < 0 && errno != EINTR) return Fail(Wrap(Error::Errno(errno), "read the terminal"));
    std::vector<Msg> msgs;
    // Hang-ups and errors are read as well: the read then reports the end, where ignoring them
    // would keep poll returning at once.
    if (n > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[256];
      const ssize_t r = read(opts_.in, buf, sizeof buf);
      if (r <= 0) return Fail("the terminal went away");
      pending.append(buf, static_cast<size_t>(r));
      // A lone escape may be the start of a sequence still on its way: wait
      // a moment for the rest before calling it the escape key.
      if (pending != "\x1b") {
        for (auto& k : ParseKeys(pending)) msgs.push_back(Msg{Msg::Kind::Key, std::move(k), 0, {}});
        pending.clear();
      }
    } else if (!pending.empty() && n == 0) {
      for (auto& k : ParseKeys(pending)) msgs.push_back(Msg{Msg::Kind::Key, std::move(k), 0, {}});
      pending.clear();
    }
    if (n > 0 && (p[1].revents & POLLIN))
      for (auto& m : mail_->Take()) msgs.push_back(std::move(m));
    if (n > 0 && (p[2].revents & POLLIN)) {
      char buf[16];
      while (read(winch[0], buf, sizeof buf) > 0) {
      }
      msgs.push_back(Msg{Msg::Kind::Resize, "", 0, {}});
    }
    const auto at = std::chrono::steady_clock::now();
    std::vector<Timer> due;
    // Due timers leave the list before update runs, because update may call After, which adds to
    // that list.
    std::erase_if(timers_, [&](const Timer& t) {
      if (t.at > at) return false;
      due.push_back(t);
      return true;
    });
    for (const auto& t : due) msgs.push_back(Msg{Msg::Kind::Timer, "", t.id, {}});
    for (const auto& m : msgs) {
      // A new size can spoil what is on screen though the text is the same, so the frame is
      // forgotten to force a redraw.
      if (m.kind == Msg::Kind::Resize) last_frame_.clear();
      update(*this, m);
      if (quit_) break;
    }
    // One draw serves the whole batch of messages.
    if (!msgs.empty()) Draw(quit_);
  }
  if (opts_.altScreen) last_frame_.clear();
  return Ok();
}

}  // namespace qvl::ui
