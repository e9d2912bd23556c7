// The autopsy of a caught program, run while it is still frozen: what real
// secret stores it opened, what it staged, where it was sending, a plain
// answer with advice, and the evidence folder of the alert.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "autopsy/record.h"
#include "autopsy/staged.h"
#include "base/error.h"
#include "base/timeval.h"
#include "netrec/netrec.h"
#include "recorder/recorder.h"

namespace qvl::alerts {
struct Alert;
}
namespace qvl::config {
struct Config;
struct State;
}  // namespace qvl::config

namespace qvl::autopsy {

// Finds addresses in a stream of bytes fed chunk after chunk.
class Scanner {
 public:
  virtual ~Scanner() = default;
  virtual void Feed(std::string_view chunk) = 0;
  // The next chunk does not follow the last one: settle what is pending.
  virtual void Break() = 0;
};

struct findings;

// What the network verdict answered: "sent", "nothing" or anything else for
// "can't tell"; the hosts it was sending to after the start; and the writers
// of the network part of the record (each may be empty).
struct NetVerdict {
  std::string Verdict;
  std::string Hosts;
  std::function<void(Autopsy&)> Words;    // after "read" and "cannot-tell"
  std::function<void(Autopsy&)> Neutral;  // after "no-sign"
};

// The address scanner, the address list of its finds and the network
// verdict that a run uses unless it is given others (scanner.cpp,
// netverdict.cpp).
std::unique_ptr<Scanner> newAddressScanner();
std::vector<Address> addressesOf(const Scanner& memory, const Scanner& file);
NetVerdict netCheckOf(const std::vector<StoreRead>& reads, bool clean, const findings& f);

// How a run reaches the system; any function may be empty, and the step it
// serves is then skipped.
struct RunOptions {
  std::function<std::pair<recorder::Result, std::string>(const std::vector<recorder::Member>&, Time, Time)>
      RecorderQuery;
  std::function<std::pair<netrec::Result, std::string>(const std::vector<netrec::Member>&, Time, Time)> NetQuery;
  std::function<Result<Time>(uint32_t)> StartedAt;
  std::function<Result<std::vector<std::string>>(uint32_t)> OpenFiles;
  // Chunks of at most 1 MiB with their addresses, up to the byte limit;
  // answering false from the callback ends the read.
  std::function<Result<int64_t>(uint32_t, int64_t, const std::function<bool(uint64_t, std::string_view)>&)>
      ReadMemory;
  std::function<std::string(uint32_t)> WorkingDir;
  // The account a process runs as (decimal user ID): a staged file of any
  // other account is not the program's.
  std::function<Result<std::string>(uint32_t)> UserID;
  std::function<Result<std::vector<std::string>>(uint32_t)> CodeFiles;
  std::function<std::vector<Dir>(const Case&)> StagingDirs;
  std::function<std::vector<std::string>(const Case&)> StartupDirs;
  std::string EvidenceDir;  // empty: no evidence is saved
  bool MemoryImage = false;
  std::chrono::nanoseconds Delay{0};
  std::function<void(std::string_view)> Logf;

  // The address scanner, the addresses of its finds (memory, then program
  // file) and the network verdict.
  std::function<std::unique_ptr<Scanner>()> NewScanner = newAddressScanner;
  std::function<std::vector<Address>(const Scanner& memory, const Scanner& file)> Addresses = addressesOf;
  std::function<NetVerdict(const std::vector<StoreRead>& reads, bool clean, const findings& f)> NetCheck =
      netCheckOf;
};

// What Run gathered for the verdict.
struct findings {
  bool recOK = false;
  std::string recWhy;
  recorder::Result rec;
  Time start;
  std::string startWhy;
  Time baitAt;
  std::vector<StoreRead> openReads;
  std::vector<stagedFact> copies;
  std::vector<std::string> archiveLeads;
  std::vector<qvl::baits::Store> hostStores;
  std::string hostName;
  bool netOK = false;
  std::string netWhy;
  netrec::Result net;
  std::set<uint32_t> running;
  bool frozen = false;
  bool blocked = false;
  std::string alertID;
};

// Examines the caught program; never fails as a whole (see Notes).
Autopsy Run(const Case& c, const RunOptions& o);

// The options of a run on this machine, with neither the flight recorder nor
// the network record to ask: the process facilities, the person's staging
// and sign-in folders, the evidence folder, and a memory image when asked.
// The service adds its own records, the pause and its log.
RunOptions HostOptions(bool memoryImage);

// The verdict, the headline, the summary and the steps.
void decide(Autopsy& a, const findings& f, const RunOptions& o);
std::vector<std::string> advice(std::string_view id, std::string_view kind, std::string_view name);

// Small texts shared with the network verdict and the report.
std::string fileList(const std::vector<StoreRead>& reads);
std::string baseName(std::string_view path);
Time earliestSince(const std::vector<recorder::Coverage>& cov);
std::string relBait(Time t, Time baitAt);
std::string dur(std::chrono::nanoseconds d);
std::string clock(Time t);
std::string day(Time t);
std::string joinNames(const std::vector<std::string>& names);
std::string lower(std::string_view s);

recorder::Result withoutOwn(const std::map<uint32_t, std::string>& own, const recorder::Result& r);
struct withoutRunningResult {
  recorder::Result rec;
  std::vector<std::string> stores;
};
withoutRunningResult withoutRunning(const std::map<uint32_t, std::string>& running, const recorder::Result& r);
bool systemFile(std::string_view path);
Status scanFile(const std::string& path, Scanner& s, const config::UserInfo& person);
Status writeJSON(const std::string& path, std::string_view json);

// ---- The evidence folder ----------------------------------------------------

inline constexpr int64_t kMemoryImageCap = int64_t{512} << 20;
inline constexpr int64_t kProgramCap = int64_t{200} << 20;
inline constexpr int64_t kStagedCap = int64_t{100} << 20;
inline constexpr int64_t kEvidenceCap = int64_t{2} << 30;
inline constexpr int64_t kMemoryPerProcess = int64_t{1} << 30;
inline constexpr int64_t kMemoryInAll = int64_t{2} << 30;

// An alert ID as alerts::NewID makes it: 8 digits, "-", 6 digits, "-", 4
// lower-case hex digits. Anything else is never joined into a path.
bool validAlertID(std::string_view id);

// The memory image in the making.
class memImage {
 public:
  explicit memImage(std::string dir, uint32_t pid) : dir_(std::move(dir)), pid_(pid) {}
  memImage(const memImage&) = delete;
  memImage& operator=(const memImage&) = delete;
  ~memImage();
  void write(uint64_t address, std::string_view chunk);
  Status close();
  int64_t written() const { return written_; }
  bool full() const { return full_; }

 private:
  Status flush();
  std::string dir_;
  uint32_t pid_;
  int f_ = -1, index_ = -1;
  std::string buf_;
  int64_t written_ = 0;
  bool full_ = false, opened_ = false;
  std::optional<Error> err_;
};

std::string readmeText(std::string_view alertID);
// `sources` are the real names of the `Staged` files, in their order, when
// the record holds them repaired for showing; empty means the record's own.
Status saveEvidence(Autopsy& a, memImage* mem, const Case& c, const RunOptions& o,
                    const std::vector<std::string>& sources = {});
Status copyCapped(const std::string& source, const std::string& target, int64_t limit, const config::UserInfo& person);
std::vector<std::string> pruneEvidence(const std::string& root, const std::string& keep, int64_t cap, Time now);

// ---- The case of a stored alert ---------------------------------------------

Result<Case> CaseFrom(const alerts::Alert& a, const config::Config* cfg, const config::State* st);
Result<alerts::Alert> Wait(std::string_view id, std::chrono::nanoseconds limit,
                           const std::function<Result<alerts::Alert>(std::string_view)>& load);

}  // namespace qvl::autopsy
