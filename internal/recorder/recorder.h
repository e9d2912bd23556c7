// The flight recorder: an in-memory record, kept by the service, of which
// process opened which file of the person's real secret stores (real browser
// profiles, wallets, chat sessions, keys), of when each store was watched, and
// of the gaps in the file-event stream. It holds at most the last day of opens
// and never raises an alert itself; after a catch the autopsy asks it which
// real stores the caught program's processes opened during a window of time.
//
// Nothing is written to disk: a restart of the service starts an empty record.
// Everything a program can grow is bounded: 20,000 entries (cut back to the
// newest 18,000), 1,000 lapses, and closed watch spans for one day only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "baits/stores.h"
#include "base/timeval.h"

namespace qvl::recorder {

// Limits of the record.
inline constexpr size_t kMaxEntries = 20000;   // past this, trim runs
inline constexpr size_t kKeepEntries = 18000;  // trim keeps at most this many
inline constexpr size_t kMaxLapses = 1000;

// Texts that callers compare against.
inline constexpr std::string_view kAbsent = "absent";
inline constexpr std::string_view kDelisted = "it's no longer one of your stores";

// One observed open, as the service reports it.
struct Open {
  Time At;            // zero: the moment the open is noted
  std::string Path;   // the opened file
  uint32_t PID = 0;   // 0 when the event named no process
  uint32_t PPID = 0;  // 0 when not given
  Time Start;         // the opener's start; zero when not given
  std::string Image;  // the opener's executable path
};

// A stretch during which opens may have been missed.
struct Lapse {
  Time From, To;
  std::string Why;
  friend bool operator==(const Lapse&, const Lapse&) = default;
};

// One process of the caught program.
struct Member {
  uint32_t PID = 0;
  Time Start;  // zero when the process had exited before its start could be read
  std::string Image;
};

struct Query {
  std::vector<Member> Members;
  Time From, To;
};

// An open pinned on the queried processes.
struct Read {
  std::string Store, StoreName, Kind, Path;
  Time First, Last;
  int64_t Count = 0;
  uint32_t PID = 0;  // the opener
  std::string Image;
  std::string Via;  // empty, or "started by pid %d" when a member started the opener
};

// An open in the window that can be neither pinned on the members nor ruled out.
struct Doubt {
  std::string Store, StoreName, Path;
  Time At;  // its first open
  uint32_t PID = 0;
  std::string Why;
};

// How one listed store was watched during the window.
struct Coverage {
  std::string Store, Name, Kind;
  int64_t Files = 0;
  bool Absent = false;
  bool Watched = false;
  Time Since;
  std::string Why;
};

struct Result {
  std::vector<Read> Reads;
  std::vector<Doubt> Doubts;
  std::vector<Coverage> Stores;
  std::vector<Lapse> Lapses;
  Time Forgot;  // opens up to this moment may have been dropped; zero when none in the window
};

struct Status {
  int64_t Stores = 0, Watched = 0, Absent = 0, Entries = 0;
  Time Oldest;  // earliest start of a watch still going on; zero when none
};

// A decoy test: true when the path is a decoy file.
using BaitTest = std::function<bool(std::string_view)>;

class Recorder {
 public:
  Recorder() = default;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The current stores in the order given, and the decoy test (may be empty).
  // Stores that drop out of the list stop being watched.
  void SetStores(std::vector<baits::Store> stores, BaitTest isBait);
  std::vector<baits::Store> Stores() const;

  // Coverage changes of one listed store; an unknown ID changes nothing.
  void Watching(std::string_view id, int64_t files, Time t);
  void NotWatching(std::string_view id, Time t, std::string_view why);
  void Absent(std::string_view id, Time t);

  // Drops what is more than a day old.
  void Prune();
  // The event stream stopped between from and to.
  void Lost(Time from, Time to, std::string_view why);

  // Records an open when it is of a listed store's file and not of a decoy.
  void Note(const Open& open);
  // The first listed store whose files hold the path; none for a decoy. The
  // lock is not held while the decoy test and the patterns run.
  std::optional<baits::Store> Match(std::string_view path) const;
  void NoteStore(std::string_view id, const Open& open);

  Result Query(const recorder::Query& q) const;
  recorder::Status Status() const;

 private:
  struct span {
    Time from, to;  // to is zero while the span is open
  };
  struct cover {
    baits::Store store;
    std::vector<span> spans;  // oldest first; only the last may be open
    std::string why;          // why it is not watched now; empty while watched
    int64_t files = 0;
    void close(Time t, std::string_view reason);
    void open(Time t);
    bool watching() const { return !spans.empty() && spans.back().to.IsZero(); }
  };
  struct entry {
    Open open;  // the open that made it
    Time first, last;
    int64_t count = 0;
    std::string store, key;
  };
  // What Match reads without the lock: replaced whole, never changed.
  struct listing {
    std::vector<baits::Store> stores;
    BaitTest isBait;
  };

  void dropLocked(const entry& e);
  void trimLocked(Time now);
  cover* coverLocked(std::string_view id);

  mutable std::mutex mu_;
  std::shared_ptr<const listing> list_ = std::make_shared<const listing>();
  std::unordered_map<std::string, cover> covers_;
  std::unordered_map<std::string, entry> byKey_;
  std::vector<Lapse> lapses_;
  Time forgot_;
};

// An empty recorder on the real clock.
std::unique_ptr<Recorder> New();

// The key under which opens are folded: store, path, PID, start (low 32 bits
// of its whole seconds since 1970) and PPID, joined with "|".
std::string entryKey(std::string_view store, const Open& open);

}  // namespace qvl::recorder
