// The resolver's local path, from query bytes to its own answer or the
// decision to forward: free of the rest of the tree, so that the fuzzer runs
// the whole of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "virozurav/names.h"
#include "virozurav/wire.h"

namespace qvl::virozurav {

// The shield's self-check name, under the reserved top-level domain.
inline constexpr std::string_view SelfCheckName = "self-check.virozurav.example";
// The browsers' canary domain for DNS over HTTPS.
inline constexpr std::string_view CanaryName = "use-application-dns.net";

namespace detail {

struct Policy {
  bool on = false;
  bool paused = false;
  const std::vector<std::string>* allow = nullptr;
  const Set* set = nullptr;
};

struct Decision {
  bool blocked = false;
  uint8_t mask = 0;
  std::string listed;
  std::string reason;  // "off", "paused", "allowed", "protected" or ""
};
Decision DecideWith(const Policy& p, std::string_view name);

struct Local {
  enum Kind { Silent, Answer, Blocked, Forward } kind = Silent;
  Bytes answer;          // Silent: nothing; Answer and Blocked: the answer
  Question q;            // Blocked and Forward
  Decision decision;     // Blocked
  bool parsed = false;   // Forward: the question parsed
};
// `self` is the shield's own address, 4 or 16 bytes.
Local Answer(View msg, const Policy& p, View self);

}  // namespace detail
}  // namespace qvl::virozurav
