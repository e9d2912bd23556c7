// libFuzzer harness for the query path: every input is a query through the
// resolver's local answer (with filtering on, off and paused, against a small
// set), and the answers through the UDP cut and the upstream-answer checks.
#include <cstddef>
#include <cstdint>

#include "virozurav/decide.h"

using namespace qvl::virozurav;
using namespace qvl::virozurav::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Set set({Fnv1a("shop.test")}, {3});
  static const std::vector<std::string> allow = {"ok.shop.test"};
  static const uint8_t self4[4] = {127, 113, 118, 108};
  View msg(data, size);
  for (int mode = 0; mode < 3; ++mode) {
    Policy p{mode != 0, mode == 2, &allow, &set};
    Local l = Answer(msg, p, View(self4, 4));
    if (l.kind == Local::Silent && !l.answer.empty()) __builtin_trap();
    if (!l.answer.empty()) {
      if (l.answer.size() < 12 || !(l.answer[2] & 0x80) || l.answer[0] != data[0]) __builtin_trap();
      Bytes t = truncate(l.answer);
      if (t.size() > l.answer.size()) __builtin_trap();
      if (l.parsed && !sameQuestion(l.answer, l.q)) __builtin_trap();
    }
  }
  (void)parseReplyQuestion(msg);
  (void)truncate(msg);
  return 0;
}
