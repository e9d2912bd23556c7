// The small terminal toolkit under the live screens: the terminal in raw
// mode (always put back, also when the process is stopped by a signal),
// named keys, one-shot timers, messages from other threads, and a frame
// redrawn in place (inline, leaving the last frame on screen) or on the
// alternate screen.
//
// Example:
//   Program p({.altScreen = true}, [&] { return view(); });
//   auto st = p.Run([](Program& p) { p.After(2s, kTick); },
//                   [&](Program& p, const Msg& m) { if (m.IsKey("q")) p.Quit(); });
#pragma once

#include <any>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/guarded.h"

namespace qvl::ui {

struct Msg {
  enum class Kind { Key, Timer, Resize, Posted };
  Kind kind = Kind::Key;
  // Key: its name ("q", "esc", "ctrl+c", "enter", "up", "down", "left",
  // "right", "tab", "shift+tab", "backspace", "space", or the character).
  std::string key;
  // Timer: the id given to After; Posted: the sender's id.
  int id = 0;
  std::any value;  // Posted: the sender's value

  bool IsKey(std::string_view name) const { return kind == Kind::Key && key == name; }
};

// The names of the keys in `bytes` as a terminal sends them. A lone escape
// at the end of the bytes is the escape key.
std::vector<std::string> ParseKeys(std::string_view bytes);

// Where posted messages wait for the loop; it outlives the program for
// threads that finish late (their messages are then dropped).
class Mailbox {
 public:
  Mailbox();
  ~Mailbox();
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;
  // Queues the message and wakes the loop; dropped once closed.
  void Post(Msg m);
  void Close();
  int ReadFD() const { return pipe_[0]; }
  std::deque<Msg> Take();

 private:
  struct Box {
    bool closed = false;
    std::deque<Msg> queue;
  };
  Guarded<Box> box_;
  int pipe_[2] = {-1, -1};
};

class Program {
 public:
  struct Options {
    bool altScreen = false;  // draw on the alternate screen, gone at the end
    int in = 0;              // keys come from here
    int out = 1;             // frames go here
  };
  using View = std::function<std::string()>;
  using Update = std::function<void(Program&, const Msg&)>;

  Program(Options opts, View view);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs until Quit: `init` first, then `update` for each message, drawing
  // the view after each. Fails without a usable terminal; the terminal is
  // always put back as it was.
  Status Run(const std::function<void(Program&)>& init, const Update& update);
  // A message with `id` after `d` (on the loop).
  void After(std::chrono::nanoseconds d, int id);
  // The mailbox other threads post to.
  std::shared_ptr<Mailbox> Mail() const { return mail_; }
  void Quit() { quit_ = true; }

 private:
  void Draw(bool last);

  Options opts_;
  View view_;
  std::shared_ptr<Mailbox> mail_;
  struct Timer {
    std::chrono::steady_clock::time_point at;
    int id;
  };
  std::vector<Timer> timers_;
  bool quit_ = false;
  int drawn_lines_ = 0;  // line breaks of the frame on screen
  std::string last_frame_;
};

}  // namespace qvl::ui
