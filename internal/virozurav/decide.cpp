#include "virozurav/decide.h"

namespace qvl::virozurav::detail {

Decision DecideWith(const Policy& p, std::string_view name) {
  Decision d;
  if (!p.on) {
    d.reason = "off";
    return d;
  }
  if (p.paused) {
    d.reason = "paused";
    return d;
  }
  if (p.allow)
    for (const auto& e : *p.allow)
      if (Under(name, e)) {
        d.reason = "allowed";
        d.listed = e;
        return d;
      }
  if (auto [yes, entry] = Protected(name); yes) {
    d.reason = "protected";
    d.listed = std::move(entry);
    return d;
  }
  if (!p.set) return d;
  const auto hit = p.set->Lookup(name);
  if (hit.mask == 0) return d;
  d.blocked = true;
  d.mask = hit.mask;
  d.listed = std::string(hit.listed);
  return d;
}

Local Answer(View msg, const Policy& p, View self) {
  Local out;
  auto q = ParseQuestion(msg);
  if (!q) {
    out.answer = refuseWith(msg, kFormErr);
    out.kind = out.answer.empty() ? Local::Silent : Local::Answer;
    return out;
  }
  out.parsed = true;
  out.q = *q;
  if (q->Class == kClassIN) {
    if (q->Name == SelfCheckName) {
      out.kind = Local::Answer;
      const bool addr = q->Type == kTypeA || q->Type == kTypeANY;
      out.answer = reply(msg, kNoError, addr ? self : View{}, 5, *q);
      return out;
    }
    if (q->Name == CanaryName && p.on) {
      out.kind = Local::Answer;
      out.answer = reply(msg, kNXDomain, {}, 60, *q);
      return out;
    }
  }
  // The name decides, whatever the class: a listed name asked as ANY or CH
  // would otherwise reach the real servers, and a server that answers any
  // class with the internet's records hands out its address.
  out.decision = DecideWith(p, q->Name);
  if (out.decision.blocked) {
    static constexpr uint8_t kZero[16] = {};
    View addr;
    if (q->Class == kClassIN && q->Type == kTypeA) addr = View(kZero, 4);
    if (q->Class == kClassIN && q->Type == kTypeAAAA) addr = View(kZero, 16);
    out.kind = Local::Blocked;
    out.answer = reply(msg, kNoError, addr, 60, *q);
    return out;
  }
  out.kind = Local::Forward;
  return out;
}

}  // namespace qvl::virozurav::detail
