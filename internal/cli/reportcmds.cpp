// `qvl report <alert-id>` and `qvl reports`: a caught program's full report,
// or the list of them, as a page served once to the web browser.
#include <cstdio>

#include "alerts/alerts.h"
#include "cli/internal.h"
#include "report/report.h"
#include "ui/ui.h"

namespace qvl::cli::detail {

namespace {

constexpr int kWaitMinutes = 3;

// Serves the page once, opens it (or prints its address) and waits until
// the browser has fetched it; the server is shut down on every way out.
Status showPage(std::string page, bool no_browser) {
  auto served = report::Serve(std::move(page));
  if (!served) return Fail(served.error());
  report::Once& once = **served;
  if (no_browser) {
    println(once.URL);
    println(ui::Muted.Render(fmt::format(
        "Open that address in your web browser within {} minutes. It works once, on this computer only.",
        kWaitMinutes)));
  } else {
    println(ui::Muted.Render("Opening it in your web browser…"));
    if (auto st = report::hooks::Opener(once.URL); !st)
      println(ui::Warning.Render("Couldn't open the browser (" + st.error().Text() +
                                 "). Open this address in it yourself:") +
              "\n" + once.URL);
  }
  // The address must reach the person before the wait, also through a pipe.
  fflush(stdout);
  Status waited = once.Wait(std::chrono::minutes(kWaitMinutes));
  once.Close();
  if (waited) return Ok();
  if (Is(waited.error(), report::ErrNotOpened))
    return Fail(exitf("the browser didn't pick the page up in {} minutes; it's no longer served. Run this again to "
                      "open it",
                      kWaitMinutes));
  return waited;
}

}  // namespace

void addReportCmds(Command& root) {
  auto one = NewCommand("report <alert-id>", "A caught program's full report, as a page in your web browser");
  one->GroupID = "respond";
  one->Args = ArgRule::ExactArgs(1);
  one->Long =
      "Opens everything QVL found about a program it caught (the same as qvl autopsy) as a page in your web\n"
      "browser: what it opened of yours, where it sent it, what it left behind, and what to do.\n"
      "The page isn't saved anywhere: your browser gets it once, from this computer only. To see it again, open\n"
      "it again (or qvl reports for all of them).";
  bool& no_browser = one->Bool("no-browser", "", false,
                               "don't open the browser: print the page's one-time address instead");
  one->Run = [&no_browser](Command&, const std::vector<std::string>& args) -> Status {
    if (auto st = requireAdmin(); !st) return st;
    auto a = alerts::Load(args[0]);
    if (!a) return Fail(a.error());
    if (!a->Autopsy)
      return Fail(exitf("alert {} has no report: QVL writes one when it catches a program and looks into what it "
                        "did (see `qvl alerts show {}`)",
                        args[0], args[0]));
    return showPage(report::Page(*a), no_browser);
  };
  root.Add(std::move(one));

  auto all = NewCommand("reports", "Every caught program's report, newest first, in your web browser");
  all->GroupID = "respond";
  all->Args = ArgRule::NoArgs();
  all->Long =
      "Opens the list of QVL's reports in your web browser, newest first: pick one to see it whole.\n"
      "The page isn't saved anywhere: your browser gets it once, from this computer only.";
  bool& all_no_browser = all->Bool("no-browser", "", false,
                                   "don't open the browser: print the page's one-time address instead");
  all->Run = [&all_no_browser](Command&, const std::vector<std::string>&) -> Status {
    if (auto st = requireAdmin(); !st) return st;
    auto list = alerts::List(0);
    if (!list) return Fail(list.error());
    return showPage(report::Index(*list), all_no_browser);
  };
  root.Add(std::move(all));
}

}  // namespace qvl::cli::detail
