// `qvl ioc`: the addresses a caught program was sending to, numbered, and the
// two kinds that can be taken down: a Discord webhook (deleted with one
// request to Discord) and a Telegram bot (a report for the person to send).

#include <charconv>

#include "alerts/alerts.h"
#include "alerts/tables.h"
#include "autopsy/record.h"
#include "autopsy/report.h"
#include "base/hooks.h"
#include "cli/internal.h"
#include "config/state.h"
#include "takedown/report_json.h"
#include "takedown/takedown.h"
#include "ui/ui.h"

namespace qvl::cli::detail {

namespace {

// Writes by length, so a view that isn't null-terminated prints correctly and zero bytes inside it
// don't cut it short.
void line(std::string_view s) {
  fwrite(s.data(), 1, s.size(), stdout);
  fwrite("\n", 1, 1, stdout);
}

// The returned pointer looks into `holder`, so the caller's `holder` must outlive every use of the
// list. Null covers three cases the callers can't tell apart: no autopsy in the alert, one that
// can't be decoded, and one without addresses.
const std::vector<autopsy::Address>* addressesOf(const alerts::Alert& a, autopsy::Autopsy& holder) {
  if (!a.Autopsy) return nullptr;
  auto au = autopsy::FromAlert(*a.Autopsy);
  if (!au || au->Addresses.empty()) return nullptr;
  // The move has to come before the address is taken: `au` dies with this function, and a pointer
  // into it would dangle.
  holder = std::move(*au);
  return &holder.Addresses;
}

// "Mar 5 14:07" in local time.
std::string monthDayClock(const Time& t) {
  const Civil c = t.Local().Fields();
  return fmt::format("{} {} {:02d}:{:02d}", monthAbbr(c.month), c.day, c.hour, c.minute);
}

jsonf::Json takedownJSON(const alerts::Takedown& t) { return jsonf::Codec<alerts::Takedown>::Put(t); }

// Numbers the addresses by their stored order, from 1. addressAt reads the same list through
// addressesOf, so a number shown here picks the same address in webhook-delete and bot-report as
// long as the stored autopsy doesn't change.
Status listCmd(const std::vector<std::string>& args) {
  if (auto st = requireAdmin(); !st) return st;
  auto a = alerts::Load(args[0]);
  if (!a) return Fail(a.error());
  autopsy::Autopsy au;
  const auto* list = addressesOf(*a, au);
  if (!list) {
    line(ui::Muted.Render("QVL found no address this program was sending to."));
    // Having no addresses is a success, and the JSON result still carries an "addresses" key with
    // an empty array.
    setDetails([] {
      jsonf::Json d = jsonf::Json::object();
      d["addresses"] = jsonf::Json::array();
      return d;
    });
    return Ok();
  }
  const std::string shortID = alerts::ShortID(a->ID);
  // Held by a shared pointer because the details are encoded only when the result line is written,
  // after this function's locals are gone.
  auto rows = std::make_shared<jsonf::Json>(jsonf::Json::array());
  for (size_t i = 0; i < list->size(); ++i) {
    const autopsy::Address& x = (*list)[i];
    const int n = static_cast<int>(i) + 1;
    // The terminal gets the text through visibleText, since the caught program chose it; the JSON
    // row below keeps the raw kind and value.
    line(fmt::format("{:3d}. {:<16} {}", n, autopsy::visibleText(x.Kind), autopsy::visibleText(x.Value)));
    jsonf::Json row = jsonf::Json::object();
    row["n"] = n;
    row["kind"] = x.Kind;
    row["value"] = x.Value;
    row["where"] = x.Where;
    // The takedown is found by the address's value, not its number, so two rows with the same
    // value show the same takedown.
    if (const alerts::Takedown* t = a->TakedownOf(x.Value)) {
      line("     " + ui::Muted.Render(autopsy::visibleText(t->Words) + " (" + monthDayClock(t->Time) + ")"));
      if (!t->Done())
        line("     " + ui::Hint("Try again:", fmt::format("qvl ioc webhook-delete {} {}", shortID, n)));
      row["takedown"] = takedownJSON(*t);
    } else if (x.Kind == "discord-webhook") {
      line("     " + ui::Hint("Shut it down:", fmt::format("qvl ioc webhook-delete {} {}", shortID, n)));
    } else if (x.Kind == "telegram-bot") {
      line("     " + ui::Hint("Report it to Telegram:", fmt::format("qvl ioc bot-report {} {}", shortID, n)));
    }
    rows->push_back(std::move(row));
  }
  setDetails([rows] {
    jsonf::Json d = jsonf::Json::object();
    d["addresses"] = *rows;
    return d;
  });
  return Ok();
}

// Runs the deletion through deleteWebhook and gives it the callback that stores the outcome. An
// unsuccessful outcome is therefore already in the alert by the time it comes back here as the
// command's error.
Status deleteCmd(const std::vector<std::string>& args) {
  if (auto st = requireAdmin(); !st) return st;
  auto a = alerts::Load(args[0]);
  if (!a) return Fail(a.error());
  auto state = config::LoadState();
  // A state file that can't be read counts as online, so the request is still tried.
  const bool offline = state && state->Isolation.has_value();
  const std::string id = a->ID;
  auto done = deleteWebhook(takedown::Context::WithTimeout(std::chrono::seconds(30)), *a, args[1], offline,
                            [&id](const alerts::Takedown& t) -> Status {
                              // Changes the stored alert by its ID; the copy loaded above stays as
                              // it was before the request.
                              auto saved = alerts::Update(id, [&](alerts::Alert& x) { x.SetTakedown(t); });
                              if (!saved) return Fail(saved.error());
                              return Ok();
                            });
  if (!done) return Fail(done.error());
  // Set before the Done check, so the JSON result of an unsuccessful deletion also says which
  // address it was and what happened.
  setDetails([n = done->N, t = done->Takedown] {
    jsonf::Json d = jsonf::Json::object();
    d["n"] = n;
    d["takedown"] = takedownJSON(t);
    return d;
  });
  if (!done->Takedown.Done()) return Fail(Error::New(done->Takedown.Words));
  line(ui::Good.Render("✓") + " " + done->Takedown.Words);
  return Ok();
}

// Only prints the report: nothing is sent, and nothing is stored in the alert.
Status botReportCmd(const std::vector<std::string>& args) {
  if (auto st = requireAdmin(); !st) return st;
  auto a = alerts::Load(args[0]);
  if (!a) return Fail(a.error());
  auto pick = addressAt(*a, args[1]);
  if (!pick) return Fail(pick.error());
  if (pick->Address.Kind != "telegram-bot") return Fail(exitf("address {} isn't a Telegram bot", pick->N));
  // An alert without a process passes an empty fingerprint.
  auto report = takedown::BotReport(pick->Address.Value, a->Process ? a->Process->SHA256 : "", a->Time);
  if (!report) return Fail(report.error());
  setDetails([n = pick->N, r = *report] {
    jsonf::Json d = jsonf::Json::object();
    d["n"] = n;
    d["report"] = jsonf::Encode(r);
    return d;
  });
  line("");
  line(ui::Title.Render("To"));
  line("  " + report->To);
  line("");
  line(ui::Title.Render("Subject"));
  line("  " + report->Subject);
  line("");
  line(ui::Title.Render("Message"));
  // Trailing line feeds are dropped so that the split doesn't end in indented blank lines:
  // "a\nb\n\n" prints two lines, not four.
  std::string_view body = report->Body;
  while (body.ends_with('\n')) body.remove_suffix(1);
  for (const std::string& l : Split(body, "\n")) line("  " + l);
  line("");
  for (const std::string& note : report->Notes) line(ui::Muted.Render(note));
  return Ok();
}

}  // namespace

// Turns the number as typed into a copy of the address, which stays valid after the decoded
// autopsy here is gone.
Result<PickedAddress> addressAt(const alerts::Alert& a, std::string_view number) {
  autopsy::Autopsy au;
  const auto* list = addressesOf(a, au);
  if (!list) return Fail(exitf("QVL found no address this program was sending to (alert {})", a.ID));
  long long n = 0;
  std::string_view digits = number;
  // from_chars doesn't accept a leading plus, so one is taken off: "+2" becomes 2. "+-2" keeps its
  // plus and fails to parse, as do "++2" and a lone "+".
  if (digits.starts_with('+') && digits.size() > 1 && digits[1] != '-') digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole text must be used up, so "2x" is refused; a number too big for the type sets `ec`
  // and is refused too.
  const bool parsed = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
  // The length limit counts the characters as typed, with plus and leading zeros: "0002" picks
  // address 2, "00002" is refused.
  if (!parsed || n < 1 || n > static_cast<long long>(list->size()) || number.size() > 4)
    return Fail(exitf("no address {}: the numbers are 1 to {} (qvl ioc list {})", Quote(number), list->size(),
                      alerts::ShortID(a.ID)));
  return PickedAddress{.N = static_cast<int>(n), .Address = (*list)[static_cast<size_t>(n - 1)]};
}

// The checks run from the alert alone to the network, and each refusal returns before anything is
// sent or noted. Once a request has been made, `note` gets its outcome, whether it worked or not.
Result<TakedownDone> deleteWebhook(const takedown::Context& ctx, const alerts::Alert& a, std::string_view number,
                                   bool offline, const std::function<Status(const alerts::Takedown&)>& note) {
  auto pick = addressAt(a, number);
  if (!pick) return Fail(pick.error());
  const int n = pick->N;
  const autopsy::Address& x = pick->Address;
  if (x.Kind == "telegram-bot")
    return Fail(exitf("address {} is a Telegram bot: nobody but Telegram can shut one down. qvl ioc bot-report {} {} "
                      "writes the report",
                      n, alerts::ShortID(a.ID), n));
  if (x.Kind != "discord-webhook") return Fail(exitf("address {} isn't a Discord webhook: QVL only deletes those", n));
  if (const alerts::Takedown* t = a.TakedownOf(x.Value)) {
    // A finished takedown is returned as it was stored, with no second request and no new note.
    // Coming before the offline check, this also works while the computer is cut off.
    if (t->Done()) return TakedownDone{.N = n, .Takedown = *t};
    // With a RetryAt of 14:07:30, a try at 14:07:10 is refused and one at 14:07:30 goes through.
    // Other unfinished states can be tried again at once.
    if (t->State == takedown::kRateLimited && Now().Before(t->RetryAt)) {
      const Civil c = t->RetryAt.Local().Fields();
      return Fail(exitf("Discord asked to wait: try again after {:02d}:{:02d}:{:02d}", c.hour, c.minute, c.second));
    }
  }
  if (offline)
    return Fail(exitf("this {} is offline: QVL cut it off from the internet after a catch, so it can't reach Discord. "
                      "Reconnect it first (once the caught program is killed: qvl release), then try again",
                      "Mac"));
  const takedown::Outcome o = hooks::DeleteWebhook ? hooks::DeleteWebhook(ctx, x.Value)
                                                   : takedown::Client{}.DeleteWebhook(ctx, x.Value);
  alerts::Takedown t{.Kind = x.Kind, .Value = x.Value, .State = o.State, .Words = o.Words, .Time = Now()};
  // Counted from the time noted after the answer: an outcome at 14:05:00 with a wait of 30 seconds
  // gives 14:05:30, which the check above compares on the next try.
  if (o.State == takedown::kRateLimited) t.RetryAt = t.Time.Add(o.Wait);
  // The request has already gone out here, so the error opens with its outcome; otherwise the
  // person would learn only that saving failed.
  if (auto st = note(t); !st)
    return Fail(Error::Wrapping(t.Words + "; and it couldn't be noted in the alert: " + st.error().Text(), st.error()));
  return TakedownDone{.N = n, .Takedown = std::move(t)};
}

void addIocCmd(Command& root) {
  auto ioc = NewCommand("ioc", "Where a caught program was sending, and shutting its webhook down");
  ioc->GroupID = "respond";
  ioc->Args = ArgRule::AnyArgs();
  ioc->Long =
      "The addresses a caught program was sending to, numbered by `qvl ioc list <alert-id>`.\n"
      "A Discord webhook can be deleted by whoever has its address: QVL sends Discord one request, with nothing of\n"
      "yours in it, and the thief's program can't send there any more.\n"
      "A Telegram bot can only be shut down by Telegram: QVL writes the report for you to send to Telegram's abuse\n"
      "address. QVL never uses the bot's key itself.";

  auto list = NewCommand("list <alert-id>", "Number the addresses a caught program was sending to");
  // listCmd reads args[0] without checking the size, so it relies on this rule; the two commands
  // below need their two arguments in the same way.
  list->Args = ArgRule::ExactArgs(1);
  list->Run = [](Command&, const std::vector<std::string>& args) { return listCmd(args); };
  ioc->Add(std::move(list));

  auto del = NewCommand("webhook-delete <alert-id> <n>", "Delete the Discord webhook a caught program was sending to");
  del->Args = ArgRule::ExactArgs(2);
  del->Long =
      "Deletes the Discord webhook a caught program was sending to. The n-th address of `qvl ioc list` must be a\n"
      "Discord webhook; QVL sends one deletion request to the webhook's own address, with nothing of yours in it.\n"
      "What happened is kept in the alert: deleted, already gone, failed, or Discord asked to wait.";
  del->Run = [](Command&, const std::vector<std::string>& args) { return deleteCmd(args); };
  ioc->Add(std::move(del));

  auto bot = NewCommand("bot-report <alert-id> <n>",
                        "Write a report for Telegram about the bot a caught program was sending to");
  bot->Args = ArgRule::ExactArgs(2);
  bot->Long =
      "Writes the e-mail to Telegram's abuse desk about the bot a caught program was sending to, for you to send\n"
      "from any device. It holds the bot's ID and token and the program's fingerprint; QVL sends nothing.\n"
      "An outsider can't delete a bot, and logging it out only keeps it off Telegram for ten minutes.";
  bot->Run = [](Command&, const std::vector<std::string>& args) { return botReportCmd(args); };
  ioc->Add(std::move(bot));

  // Added last, because the move gives `ioc` away and its subcommands must be attached before
  // that.
  root.Add(std::move(ioc));
}

}  // namespace qvl::cli::detail
