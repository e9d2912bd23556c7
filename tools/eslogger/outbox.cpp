#include "outbox.h"

#include <algorithm>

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

bool Outbox::Sign(ProcFacts& p, const Item& it, uint64_t now) {
  if (auto s = signer_.Known(p.exe)) {
    p.sign = *s;
    p.sign_known = true;
    return true;
  }
  if (now - it.queued < kSignWait) return false;
  p.sign = {};
  p.sign_known = false;
  return true;
}

int Outbox::Flush(std::string& out, uint64_t now) {
  while (!q_.empty()) {
    Item& it = q_.front();
    if (!it.line.empty()) {
      out += it.line;
      q_.pop_front();
      continue;
    }
    uint64_t until = it.queued + kSignWait;
    if (it.exec) {
      ExecNote& n = *it.exec;
      if (!n.complete && !procs_.Complete(n)) {
        if (now - it.queued < kExecWait) {
          until = it.queued + kExecWait;
          return static_cast<int>((until - std::min(until, now)) / 1'000'000) + 1;
        }
        q_.pop_front();  // its program never became known: nothing true to say
        continue;
      }
      if (!Sign(n.caller, it, now) || !Sign(n.target, it, now))
        return static_cast<int>((until - std::min(until, now)) / 1'000'000) + 1;
      out += lines_.Make(EventType::Exec, "exec", n.caller, ExecBody(n), it.when, it.mono);
    } else {
      if (!Sign(it.proc, it, now)) return static_cast<int>((until - std::min(until, now)) / 1'000'000) + 1;
      out += lines_.Make(it.type, it.name, it.proc, std::move(it.body), it.when, it.mono);
    }
    q_.pop_front();
  }
  return -1;
}

}  // namespace qvl::eslogger
