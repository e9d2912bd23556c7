// The service's jobs that belong to no single catch: the daily activity log
// (counting the engine's decoy touches, adding the shield's blocks, writing
// the file), the notice at the end of the learning period and the weekly
// summary on the phone.
#include "activity/activity.h"
#include "alerts/alerts.h"
#include "base/hooks.h"
#include "config/state.h"
#include "notify/notify.h"
#include "service/server.h"
#include "service/shield.h"
#include "weekly/weekly.h"

namespace qvl::service {

namespace {

constexpr int kNewest = 500;              // alerts read for seeding and for the week
constexpr auto kLearningNoticeFor = 7 * 24h;  // a period that ended longer ago gets no notice
constexpr int kWeeklySends = 3;

}  // namespace

void server::touched(const Time& at, bool quiet) {
  if (auto r = act.load()) r->Touch(at, quiet);
}

void server::startActivity() {
  std::shared_ptr<activity::Recorder> r = activity::Recorder::Open(
      activity::File(), [] { return alerts::List(kNewest); }, Now(),
      [this](std::string_view line) { log.Print(line); });
  act.store(std::move(r));
}

void server::saveActivity() {
  auto r = act.load();
  if (!r) return;
  const Shield::Today today = shieldSide().ShieldToday();
  if (today.in) r->Blocked(today.day, today.blocked);
  r->Flush();
}

void server::learningCheck() {
  const std::shared_ptr<const config::Config> cfg = settings();
  const Time now = Now();
  if (!cfg || cfg->LearningUntil.IsZero() || cfg->Learning(now)) return;
  if (!cfg->LearningMatters()) return;
  auto st = config::LoadState();
  if (!st) return;
  const Time until = cfg->LearningUntil;
  if (st->LearningNotice == until) return;
  const bool recent = now.Sub(until) <= kLearningNoticeFor;
  if (recent) {
    const std::string input = notify::MarshalEnvelope(
        notify::Envelope{.LearningEnded = true, .Trusted = static_cast<int>(cfg->Ignore.size())});
    auto started = runNotify(input);
    if (!started || !*started) return;  // tried again at the next tick
  }
  if (auto s = config::UpdateState([&](config::State& x) {
        x.LearningNotice = until;
        return Ok();
      });
      !s) {
    logf("learning notice: {}", s.error().Text());
    return;
  }
  if (recent) logf("learning mode ended ({}); user notified", until.RFC3339());
}

void server::weeklyCheck() {
  std::shared_ptr<const config::Config> cfg;
  config::PhoneConfig phone;
  std::shared_ptr<notify::DialCache> dial;
  {
    auto in = mu.lock();
    cfg = in->cfg;
    phone = in->secrets.Phone;
    dial = in->dial;
  }
  if (!cfg || !cfg->WeeklySummary || phone.Kind.empty()) return;
  if (weeklySending.load()) return;
  auto st = config::LoadState();
  if (!st) return;
  const Time now = Now();
  if (!weekly::Due(now, cfg->WeeklySince, st->Weekly)) return;

  std::vector<alerts::Alert> list;
  if (auto l = alerts::List(kNewest)) list = std::move(*l);
  std::vector<activity::Day> days;
  if (auto r = act.load()) days = r->Snapshot().Last(7, now);
  weekly::Week week = weekly::This(now, *st, list, cfg->VirOzurav.On, days);
  week.Device = notify::hooks::DeviceName ? notify::hooks::DeviceName() : "";
  const weekly::Text text = weekly::Message(week, "Mac");

  // The attempt is on record before anything is sent, so a service that dies
  // while sending still counts it.
  if (auto s = config::UpdateState([&](config::State& x) {
        x.Weekly = weekly::Tried(x.Weekly, false, now);
        return Ok();
      });
      !s) {
    logf("weekly summary: {}", s.error().Text());
    return;
  }

  if (!dial) dial = std::make_shared<notify::DialCache>();
  const notify::Message m{.Title = text.Title, .Body = text.Body, .Priority = 2};
  weeklySending = true;
  auto send = phoneSend;
  const bool started = phones.Go("weekly summary", [this, phone, dial, m, send](std::stop_token stop) {
    std::string last;
    for (int i = 0; i < kWeeklySends; ++i) {
      Status s;
      if (send) {
        s = send(phone, *dial, m);
      } else {
        const notify::Context c{.Stop = stop, .Deadline = std::chrono::steady_clock::now() + 30s};
        s = notify::Sender{.Phone = phone, .Cache = dial.get()}.Send(c, m);
      }
      if (s) {
        const Time at = Now();
        if (auto u = config::UpdateState([&](config::State& x) {
              x.Weekly.Sent = at;
              return Ok();
            });
            !u)
          logf("weekly summary: {}", u.error().Text());
        else
          log.Print("weekly summary sent");
        weeklySending = false;
        return;
      }
      last = s.error().Text();
      if (!Task::Wait(stop, std::chrono::seconds(2 << i))) break;
    }
    if (!last.empty()) logf("weekly summary: {} (tried again in an hour)", last);
    weeklySending = false;
  });
  if (!started) weeklySending = false;
}

}  // namespace qvl::service
