// `qvl doctor`: every check of the installation, one line each with its
// verdict; with --fix the repairs first and a fresh health check asked of the
// service.
#include <memory>

#include "cli/internal.h"
#include "doctor/doctor.h"
#include "svcctl/svcctl.h"
#include "ui/ui.h"

namespace qvl::cli::detail {

namespace {

struct Mark {
  std::string_view word, mark;
  const ui::Style* style;
};

Mark markOf(doctor::Level level) {
  switch (level) {
    case doctor::kOK:
      return {"ok", "✓", &ui::Good};
    case doctor::kNotice:
      return {"note", "i", &ui::Info};
    case doctor::kWarning:
      return {"warning", "!", &ui::Warning};
    default:
      return {"problem", "✗", &ui::Bad};
  }
}

jsonf::Json encodeChecks(const std::vector<doctor::Result>& checks) {
  jsonf::Json a = jsonf::Json::array();
  for (const auto& c : checks) {
    jsonf::Json o = {{"level", markOf(c.Level).word}, {"name", c.Name}, {"detail", c.Detail}};
    if (!c.Fix.empty()) o["fix"] = c.Fix;
    a.push_back(std::move(o));
  }
  return a;
}

Status doctorRun(bool fix) {
  if (auto st = requireAdmin(); !st) return st;
  std::optional<std::vector<std::string>> fixed;
  size_t failed = 0;
  if (fix) {
    fixed.emplace();
    for (const auto& r : doctor::Repairs()) {
      // A repair that didn't work must not look like one that did.
      println((r.Failed ? ui::Bad.Render("✗") : ui::Good.Render("✓")) + " " + r.Text);
      fixed->push_back(r.Text);
      failed += r.Failed;
    }
    (void)svcctl::Send(svcctl::kCheck);
    println("");
  }
  println(ui::Banner("doctor") + "\n");
  const auto checks = doctor::Run();
  setDetails([checks, fixed]() -> jsonf::Json {
    jsonf::Json d = {{"checks", encodeChecks(checks)}};
    if (fixed) d["fixed"] = *fixed;
    return d;
  });
  for (const auto& c : checks) {
    const Mark m = markOf(c.Level);
    println(fmt::format(" {} {:<17} {}", m.style->Render(m.mark), c.Name, c.Detail));
    if (!c.Fix.empty() && c.Level > doctor::kNotice) println(std::string(21, ' ') + ui::Hint("→", c.Fix));
  }
  // The checks are reported, not failed on; a repair asked for that didn't
  // work is a failure of the command.
  if (failed > 0) return Fail(exitf("{} repair(s) failed", failed));
  return Ok();
}

}  // namespace

void addDoctorCmd(Command& root) {
  auto c = NewCommand("doctor", "Check that everything is armed (--fix repairs)");
  c->GroupID = "main";
  c->Args = ArgRule::AnyArgs();
  bool& fix = c->Bool("fix", "", false, "repair what can be repaired (admin)");
  c->Run = [&fix](Command&, const std::vector<std::string>&) { return doctorRun(fix); };
  root.Add(std::move(c));
}

}  // namespace qvl::cli::detail
