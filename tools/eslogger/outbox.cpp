#include "outbox.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <unordered_set>

namespace qvl::eslogger {

nlohmann::json ExecBody(const ExecNote& n) {
  int last = 0;
  for (const auto& fd : n.fds) last = std::max(last, fd.value("fd", 0));
  return {{"target", ProcessObject(n.target)},
          {"args", n.args},
          {"cwd", FileObject(n.cwd)},
          {"fds", n.fds},
          {"last_fd", last},
          {"script", nullptr}};
}

void Outbox::Add(EventType type, std::string_view name, const ProcFacts& proc, nlohmann::json body,
                 const timespec& when, uint64_t mono) {
  q_.push_back(Item{.type = type,
                    .name = std::string(name),
                    .proc = proc,
                    .body = std::move(body),
                    .when = when,
                    .mono = mono,
                    .queued = MonoNow()});
}

void Outbox::AddExec(ExecNote note) {
  Item it{.type = EventType::Exec, .name = "exec", .when = note.when, .mono = note.mono, .queued = MonoNow()};
  it.exec = std::move(note);
  q_.push_back(std::move(it));
}

void Outbox::AddLine(std::string line) { q_.push_back(Item{.queued = MonoNow(), .line = std::move(line)}); }

bool Outbox::Sign(ProcFacts& p, const Item& it, uint64_t now, uint64_t& until) {
  uint64_t asked = it.queued;
  if (auto s = signer_.Known(p.exe, &asked)) {
    p.sign = *s;
    p.sign_known = true;
    return true;
  }
  // The wait is counted from the first ask for the program, so that a slow
  // look makes only its first lines wait, not every line of the program.
  until = std::min(asked, it.queued) + kSignWait;
  if (now < until) return false;
  p.sign = {};
  p.sign_known = false;
  return true;
}

int Outbox::Flush(std::string& out, uint64_t now) {
  // A line that must wait holds back only the later lines of its own
  // process: another program's open is printed at once, so a decoy read is
  // never late behind a short-lived program whose file never became known.
  std::unordered_set<uint32_t> held;
  uint64_t until = UINT64_MAX;  // the earliest end of a wait
  const auto hold = [&](uint32_t pid, uint64_t end) {
    held.insert(pid);
    until = std::min(until, end);
  };
  for (auto at = q_.begin(); at != q_.end();) {
    Item& it = *at;
    if (!it.line.empty()) {
      out += it.line;
      at = q_.erase(at);
      continue;
    }
    const uint32_t pid = it.exec ? it.exec->target.pid : it.proc.pid;
    if (held.contains(pid) || (it.exec && held.contains(it.exec->caller.pid))) {
      ++at;
      continue;
    }
    if (it.exec) {
      ExecNote& n = *it.exec;
      if (!n.complete && !procs_.Complete(n)) {
        if (now - it.queued < kExecWait) {
          hold(pid, it.queued + kExecWait);
          ++at;
          continue;
        }
        at = q_.erase(at);  // its program never became known: nothing true to say
        continue;
      }
      if (uint64_t end = 0; !Sign(n.caller, it, now, end) || !Sign(n.target, it, now, end)) {
        hold(pid, end);
        ++at;
        continue;
      }
      out += lines_.Make(EventType::Exec, "exec", n.caller, ExecBody(n), it.when, it.mono);
    } else {
      if (uint64_t end = 0; !Sign(it.proc, it, now, end)) {
        hold(pid, end);
        ++at;
        continue;
      }
      out += lines_.Make(it.type, it.name, it.proc, std::move(it.body), it.when, it.mono);
    }
    at = q_.erase(at);
  }
  if (until == UINT64_MAX) return -1;
  return static_cast<int>((until - std::min(until, now)) / 1'000'000) + 1;
}

}  // namespace qvl::eslogger
