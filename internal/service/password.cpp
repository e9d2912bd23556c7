// The password-prompt trap: every start of a tool that can ask for, check or
// use the Mac's password is judged with the chain of programs behind it, and
// a risky one goes to the engine as a password access, straight from its own
// task (past the event queue and the dispatcher).
#include <unistd.h>

#include "alerts/alerts.h"
#include "base/files.h"
#include "base/hooks.h"
#include "procinfo/procinfo.h"
#include "service/server.h"
#include "service/service.h"

namespace qvl::service {

namespace {

bool promptTool(std::string_view base) {
  return base == "osascript" || base == "dscl" || base == "security" || base == "sudo";
}

std::string whatOf(classify::PromptKind kind) {
  switch (kind) {
    case classify::kPromptWindow:
      return "window";
    case classify::kPromptCheck:
      return "check";
    case classify::kPromptKeychain:
      return "keychain";
    default:
      return "";
  }
}

}  // namespace

std::string passwordWho(const std::vector<classify::PromptKey>& keys, const std::vector<std::string>& images,
                        const std::string& image, uint32_t pid) {
  if (keys.size() < 2) return fmt::format("{} (pid {})", BaseName(image), pid);
  const std::string last = images.size() == keys.size() ? images.back() : "";
  return fmt::format("started by {} (pid {})", BaseName(last), keys.back().PID);
}

bool server::mayBePassword(const eswatch::Exec& x) {
  // The service's own checks (and the tools it starts) are never judged.
  const auto self = static_cast<uint32_t>(getpid());
  return promptTool(BaseName(x.Proc.Image)) && x.Proc.PID != self && x.Proc.PPID != self;
}

void server::onPassword(const eswatch::Exec& x) {
  const uint32_t pid = x.Proc.PID;
  const std::string& image = x.Proc.Image;
  const classify::Prompt prompt = classify::PromptOf(image, x.Args, x.Cwd);
  if (prompt.kind == classify::kPromptNone) return;
  classify::PromptJudgement j = classify::JudgePrompt(pid, image, prompt.kind);
  int verdict = j.level;
  const std::string who = passwordWho(j.keys, j.images, image, pid);

  std::string window;
  if (prompt.kind == classify::kPromptWindow) {
    if (verdict != classify::kPromptAlone) classify::NoteWindow(j.keys, who);
  } else if (verdict != classify::kPromptCaught) {
    if (auto label = classify::LinkedWindow(j.keys)) {
      verdict = classify::kPromptCaught;
      window = *label;
    }
  }

  // The start time as the process table gives it (the chain's first link),
  // else as the event gave it.
  int64_t started = !j.keys.empty() && j.keys.front().PID == pid ? j.keys.front().Started : 0;
  if (started == 0 && !x.Proc.Started.IsZero()) started = x.Proc.Started.UnixMicros();
  const Time now = Now();
  std::chrono::nanoseconds age{0};
  if (started != 0) age = std::chrono::round<std::chrono::milliseconds>(now.Sub(Time::UnixMicro(started)));

  const std::string tool = alerts::Visible(prompt.tool);
  const std::string did = alerts::Visible(prompt.description);
  const std::string first = j.reasons.empty() ? "" : alerts::Visible(j.reasons.front());
  if (verdict == classify::kPromptAlone) {
    logf("password trap: {} (pid {}) {}; left alone: {}", tool, pid, did, first);
    return;
  }
  if (verdict == classify::kPromptTell && prompt.kind != classify::kPromptWindow) {
    logf("password trap: {} (pid {}) {}; not judged a stealer's: {}", tool, pid, did, first);
    return;
  }
  logf("password trap: {} (pid {}) {}{}; {} (seen {} after it started)", tool, pid, did,
       j.keys.size() > 1 ? ", " + alerts::Visible(who) : "", verdict == classify::kPromptCaught ? "caught" : "said",
       goDuration(age));

  // The process the access is put down to: the prompt's own while it lives,
  // else the nearest link of its chain still alive.
  uint32_t chosen = pid;
  std::string chosenImage = image;
  int64_t chosenStart = started;
  bool own = true;
  if (!procinfo::Alive(pid, 0)) {
    for (size_t i = 0; i < j.keys.size(); ++i) {
      if (!procinfo::Alive(j.keys[i].PID, j.keys[i].Started)) continue;
      chosen = j.keys[i].PID;
      chosenStart = j.keys[i].Started;
      if (i < j.images.size()) chosenImage = j.images[i];
      own = chosen == pid;
      break;
    }
  }

  detect::Access a;
  a.Time = own && started != 0 ? Time::UnixMicro(started) : now;
  a.Op = detect::Op::Password;
  a.PID = chosen;
  a.CreateTime = chosenStart;
  a.Image = chosenImage;
  for (const auto& k : j.keys)
    if (k.PID != chosen && procinfo::Alive(k.PID, k.Started)) a.Helpers.push_back(k.PID);
  setUser(a, x.Proc.UID);
  auto rec = std::make_shared<detect::Password>();
  rec->What = whatOf(prompt.kind);
  rec->Tool = prompt.tool;
  rec->Did = prompt.description;
  rec->Sure = verdict == classify::kPromptCaught;
  rec->Reasons = j.reasons;
  rec->Agent = j.agent;
  rec->Window = window;
  a.Password = std::move(rec);
  if (hooks::Handoff) hooks::Handoff(a);
  else eng.HandleAccess(a);
}

}  // namespace qvl::service
