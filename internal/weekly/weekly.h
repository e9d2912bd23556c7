// The weekly summary: when a short phone message about the week is due, the
// week's numbers (decoys armed, catches, harmless touches, alerts waiting for
// an answer, the shield's blocks) and the message's words. It sends nothing
// itself: the service's weekly job asks Due every few minutes, records each
// attempt with Tried and hands Message to the phone channel.
//
// Example:
//   if (weekly::Due(now, cfg.WeeklySince, st.Weekly)) {
//     auto week = weekly::This(now, st, alerts, shieldOn, rec.Snapshot().Last(7, now));
//     week.Device = notify::hooks::DeviceName();
//     auto [title, body] = weekly::Message(week, "Mac");
//   }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "activity/activity.h"
#include "alerts/alerts.h"
#include "base/timeval.h"
#include "config/state.h"

namespace qvl::weekly {

inline constexpr int kSlotHour = 18;     // Sunday 18:00 local
inline constexpr int kWindowHours = 78;  // the slot's week ends on Thursday 00:00
inline constexpr int kFirstHour = 9, kLastHour = 20;  // sent 09:00 … 20:59 local
inline constexpr int kMaxTries = 4;      // per slot, at least an hour apart

// The week's numbers, in this order.
struct Week {
  int64_t Baits = 0;    // planted decoys not retired
  int64_t Healthy = 0;  // of those, the ones whose status is "ok"
  int64_t Catches = 0;  // in the last 7 days
  int64_t Quiet = 0;    // harmless touches in the last 7 days
  int64_t Waiting = 0;  // alerts that still wait for an answer
  bool Shield = false;  // the DNS shield is on
  int64_t Blocked = 0;  // lookups it blocked in the last 7 days
  std::string Device;   // the machine's name for the title; filled in by the caller
};

struct Text {
  std::string Title;
  std::string Body;
};

// The latest Sunday 18:00 local at or before t.
Time Slot(const Time& t);
// Whether a summary should go out now: switched on (`since`) before this
// week's slot, within 78 hours of it, between 09:00 and 20:59, not yet sent
// for it, and an attempt allowed (at most 4, an hour apart).
bool Due(const Time& now, const Time& since, const config::WeeklyState& w);
// The bookkeeping after one attempt that began now.
config::WeeklyState Tried(const config::WeeklyState& w, bool ok, const Time& now);
// The week's numbers; `days` are the activity log's days to sum (the last 7).
Week This(const Time& now, const config::State& st, const std::vector<alerts::Alert>& list, bool shield,
          const std::vector<activity::Day>& days);
// Whether an alert counts as a catch.
bool Caught(const alerts::Alert& a);
// The title and text; `platform` names the machine ("Mac").
Text Message(const Week& w, std::string_view platform);
// Decimal with commas between groups of three digits ("1,234,567"); a
// negative number plainly.
std::string num(int64_t n);

}  // namespace qvl::weekly
