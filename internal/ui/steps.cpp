/*
 * Runs a list of steps in order and reports on them, as plain lines when stdout is no terminal and
 * otherwise as a panel redrawn in place. Both ways judge a result alike: a soft failure is shown
 * and passed over, while a hard one ends the run with an error that names the step. In the live
 * way a step's work happens on its own task, which posts the outcome to the program's mailbox; the
 * rows change on the loop's thread alone, so they need no lock. The signal handler just sets a
 * flag that both ways poll.
 */
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/task.h"
#include "ui/internal.h"
#include "ui/term.h"
#include "ui/ui.h"

namespace qvl::ui {

namespace detail {

std::string renderSteps(std::string_view title, const std::vector<stepRow>& rows, std::string_view frame,
                        std::chrono::nanoseconds ended, bool failed) {
  const int w = Width();
  int finished = 0, namew = 0;
  for (const auto& r : rows) {
    // A soft failure counts as finished, a hard one does not: done, soft failure, failure and
    // pending together give "2/4".
    finished += r.state == stepState::done || r.state == stepState::softFailure;
    namew = std::max(namew, DisplayWidth(r.name));
  }
  const int total = static_cast<int>(rows.size());
  std::string progress = fmt::format("{}/{}", finished, total);
  if (ended.count() > 0 && !failed)
    progress = fmt::format("done in {:.1f}s", std::chrono::duration<double>(ended).count());
  std::string out = " " + StyleTitle.Render(title) + "\n";
  // The 5 columns are the leading blank, the two before the count and two to spare. With w = 40
  // and "3/10" the bar gets 31 columns.
  out += " " + Bar(finished, total, std::min(60, w - DisplayWidth(progress) - 5)) + "  " + StyleMuted.Render(progress) +
         "\n\n";
  for (const auto& r : rows) {
    std::string mark;
    const Style* name = &StyleText;
    const Style* det = &StyleMuted;
    switch (r.state) {
      case stepState::pending: mark = StyleDim.Render("·"); name = &StyleDim; break;
      case stepState::running: mark = std::string(frame); break;
      case stepState::done: mark = StyleOK.Render("✓"); break;
      case stepState::softFailure: mark = StyleWarn.Render("!"); det = &StyleWarn; break;
      case stepState::failure: mark = StyleBad.Render("✗"); name = &StyleBad; det = &StyleBad; break;
    }
    std::string line = " " + mark + " " + name->Render(PadRight(r.name, namew));
    std::string detail = r.detail;
    // Short steps show no time. One of 2.3 s with the detail "copied" shows "copied · 2.3s".
    if (r.state == stepState::done && r.took > std::chrono::milliseconds(1500))
      detail += (detail.empty() ? "" : " · ") + fmt::format("{:.1f}s", std::chrono::duration<double>(r.took).count());
    if (!detail.empty() && r.state != stepState::pending) {
      // The 5 covers the gap of three and two columns to spare. With w = 80 and names 12 wide, the
      // line so far takes 15, so a detail of up to 60 columns stays beside the name.
      if (DisplayWidth(detail) > w - DisplayWidth(line) - 5)
        line += "\n" + WrapBlock(det->Render(detail), 5, w - 2);
      else
        line += "   " + det->Render(detail);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace detail

namespace {
std::atomic<bool> g_noted{false};
void note(int) { g_noted.store(true); }
}  // namespace

SignalNote::SignalNote(std::initializer_list<int> signals) {
  // The flag is shared by the whole process and may still be set from an earlier run. It is
  // cleared before the handlers go in, so a signal that arrives after that is kept.
  g_noted.store(false);
  struct sigaction sa {};
  sa.sa_handler = note;
  sigemptyset(&sa.sa_mask);
  // System calls that a step is blocked in are restarted where the system allows it, instead of
  // failing with EINTR.
  sa.sa_flags = SA_RESTART;
  for (int sig : signals) {
    struct sigaction was {};
    // Just the handlers really replaced are remembered, and the destructor puts those back.
    if (sigaction(sig, &sa, &was) == 0) old_.emplace_back(sig, was);
  }
}

SignalNote::~SignalNote() {
  for (const auto& [sig, was] : old_) sigaction(sig, &was, nullptr);
}

bool SignalNote::Noted() { return g_noted.load(); }

namespace {

using detail::stepRow;
using detail::stepState;

Error cancelled() { return Error::New("cancelled"); }

void Print(std::string_view s) {
  fwrite(s.data(), 1, s.size(), stdout);
  // Flushed at once so the line shows before the next step starts, also when stdout is a pipe.
  fflush(stdout);
}

Status RunPlain(std::string_view title, const std::vector<Step>& steps) {
  Print(std::string(title) + "\n");
  for (const auto& st : steps) {
    // A step that can be stopped early is told so by a watcher: a signal
    // handler can do no more than note the interrupt.
    std::optional<Task> watcher;
    // Stop is called on the watcher's thread while Run is still busy on this one, so a step's two
    // functions must bear running side by side.
    if (st.Stop)
      watcher.emplace("stop " + st.Name, [&st](std::stop_token done) {
        while (!SignalNote::Noted())
          if (!Task::Wait(done, std::chrono::milliseconds(20))) return;
        st.Stop();
      });
    auto r = st.Run ? st.Run() : Result<std::string>(std::string());
    // The watcher refers to st, so it has to be gone before the loop moves on.
    watcher.reset();
    // Tested before Soft: a failure after the interrupt is put down to the stop, and a soft step
    // must not let the run go on.
    if (!r && SignalNote::Noted() && st.Stop) {
      Print(fmt::format("✗ {}: stopped\n", st.Name));
      return qvl::Fail(cancelled());
    }
    if (r) {
      Print(fmt::format("✓ {} {}\n", st.Name, *r));
      // A step that succeeded is still reported as done, but the run ends as cancelled, even if
      // this was the last step.
      if (SignalNote::Noted()) return qvl::Fail(cancelled());
      continue;
    }
    if (st.Soft) {
      Print(fmt::format("! {}: {}\n", st.Name, r.error().Text()));
      if (SignalNote::Noted()) return qvl::Fail(cancelled());
      continue;
    }
    Print(fmt::format("✗ {}: {}\n", st.Name, r.error().Text()));
    return qvl::Fail(Error::Wrapping(st.Name + ": " + r.error().Text(), r.error()));
  }
  return Ok();
}

// What a step's task sends to the loop. It travels in a std::any, so it must stay copyable.
struct stepDone {
  std::string detail;
  std::optional<Error> err;
  std::chrono::nanoseconds took{};
};

constexpr int kSpin = 1;
constexpr int kStepDone = 2;
constexpr std::string_view kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

Status RunLive(std::string_view title, const std::vector<Step>& steps) {
  std::vector<stepRow> rows;
  for (const auto& s : steps) rows.push_back({s.Name, stepState::pending, "", {}});
  size_t cur = 0;
  size_t frame = 0;
  const auto started = std::chrono::steady_clock::now();
  std::chrono::nanoseconds ended{};
  std::optional<Error> err;
  // Needs at least one step; RunSteps returns early on an empty list.
  rows[0].state = stepState::running;

  Program p({}, [&] {
    return detail::renderSteps(title, rows, StyleOK.Render(kFrames[frame % std::size(kFrames)]), ended,
                               err.has_value());
  });
  // The running step's task. At ctrl+c the step in progress is finished,
  // never cut off; no later step starts.
  std::unique_ptr<Task> running;
  bool stopping = false;
  // Reached from the ctrl+c key and from a noted signal, and acts on the first call alone, so Stop
  // is not called twice.
  auto stop = [&] {
    if (stopping) return;
    stopping = true;
    if (cur >= rows.size()) return;
    if (steps[cur].Stop) {
      rows[cur].detail = "stopping";
      steps[cur].Stop();
    } else {
      rows[cur].detail = "finishing this step, then stopping";
    }
  };
  auto runCurrent = [&] {
    if (cur >= steps.size()) return;
    if (running) running->Join();
    auto mail = p.Mail();
    // The task holds its own copy of the step and a share of the mailbox, so posting does not
    // depend on the program still being there.
    running = std::make_unique<Task>("step " + steps[cur].Name, [mail, s = steps[cur]](std::stop_token) {
      const auto t0 = std::chrono::steady_clock::now();
      auto r = s.Run ? s.Run() : Result<std::string>(std::string());
      stepDone d;
      if (r) d.detail = *r;
      else d.err = r.error();
      d.took = std::chrono::steady_clock::now() - t0;
      mail->Post(Msg{Msg::Kind::Posted, "", kStepDone, std::move(d)});
    });
  };
  auto st = p.Run(
      [&](Program& p) {
        p.After(std::chrono::milliseconds(1000 / 12), kSpin);
        runCurrent();
      },
      [&](Program& p, const Msg& m) {
        if (m.kind == Msg::Kind::Timer && m.id == kSpin) {
          ++frame;
          if (SignalNote::Noted()) stop();
          // Timers fire once, so the spinner sets its next one itself, 83 ms ahead.
          p.After(std::chrono::milliseconds(1000 / 12), kSpin);
          return;
        }
        if (m.IsKey("ctrl+c")) {
          stop();
          return;
        }
        if (m.kind != Msg::Kind::Posted || m.id != kStepDone) return;
        auto d = std::any_cast<stepDone>(m.value);
        // cur moves on just below, after the outcome is stored, so it still names the step that
        // posted.
        stepRow& row = rows[cur];
        row.detail = d.detail;
        row.took = d.took;
        if (d.err && stopping && steps[cur].Stop) {
          // Ended early as asked: the run is cancelled, not failed.
          row.detail = "stopped";
          row.state = stepState::failure;
          err = cancelled();
          p.Quit();
          return;
        }
        if (d.err) {
          row.detail = d.err->Text();
          if (!steps[cur].Soft) {
            row.state = stepState::failure;
            err = Error::Wrapping(steps[cur].Name + ": " + d.err->Text(), *d.err);
            ended = std::chrono::steady_clock::now() - started;
            p.Quit();
            return;
          }
          row.state = stepState::softFailure;
        } else {
          row.state = stepState::done;
        }
        // The step keeps its done or soft mark, but no further one starts.
        if (stopping) {
          err = cancelled();
          p.Quit();
          return;
        }
        if (++cur < steps.size()) {
          rows[cur].state = stepState::running;
          runCurrent();
          return;
        }
        ended = std::chrono::steady_clock::now() - started;
        p.Quit();
      });
  if (!st) return st;
  if (err) return qvl::Fail(*err);
  return Ok();
}

}  // namespace

Status RunSteps(std::string_view title, const std::vector<Step>& steps) {
  if (steps.empty()) return Ok();
  // Ctrl+C (SIGINT) while the steps run: the run stops once the step in
  // progress has finished, so that no step is left half done (a program half
  // copied, a setting half written, a service half removed).
  SignalNote interrupts({SIGINT});
  if (!IsTTY()) return RunPlain(title, steps);
  // The live panel is written straight to the descriptor, so text still in stdio's buffer must go
  // out first or it would land after the panel.
  fflush(stdout);
  return RunLive(title, steps);
}

}  // namespace qvl::ui
