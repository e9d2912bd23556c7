// The lines waiting to be printed, each process's in the order its events
// arrived. A line whose program's signing facts are still being worked out
// waits for them a little (kSignWait) and is printed without them after that;
// a program start whose program file is not known yet waits for it up to
// kExecWait. A waiting line holds back only its own process's later lines.
// Nothing here blocks: the event loop flushes what is ready and comes back
// when the first wait ends.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lines.h"
#include "procs.h"

namespace qvl::eslogger {

inline constexpr uint64_t kSignWait = 30'000'000;   // nanoseconds
inline constexpr uint64_t kExecWait = 1'000'000'000;

// The "exec" member of a program start.
nlohmann::json ExecBody(const ExecNote& n);

class Outbox {
 public:
  Outbox(Lines& lines, Signer& signer, Processes& procs) : lines_(lines), signer_(signer), procs_(procs) {}

  void Add(EventType type, std::string_view name, const ProcFacts& proc, nlohmann::json body, const timespec& when,
           uint64_t mono);
  void AddExec(ExecNote note);
  // A line made already (the loss marker).
  void AddLine(std::string line);

  // Appends the lines that are ready, each process's in order, to `out`.
  // Gives the milliseconds until the first wait is up, -1 when nothing waits.
  int Flush(std::string& out, uint64_t mono_now);
  size_t Size() const { return q_.size(); }

 private:
  struct Item {
    EventType type = EventType::Open;
    std::string name;
    ProcFacts proc;
    nlohmann::json body;
    timespec when{};
    uint64_t mono = 0, queued = 0;
    std::optional<ExecNote> exec;
    std::string line;  // made already
  };
  // Fills the signing facts; false while they may still come in time, with
  // `until` the end of that wait.
  bool Sign(ProcFacts& p, const Item& it, uint64_t now, uint64_t& until);

  Lines& lines_;
  Signer& signer_;
  Processes& procs_;
  std::list<Item> q_;  // lines leave from the middle when an earlier one waits
};

}  // namespace qvl::eslogger
