// libFuzzer harness for what the autopsy takes from the caught program
// itself: its memory, in chunks at addresses the input chooses, fed to the
// scanner and written to the memory image; and its program file, whose bytes
// are the input, fed to the scanner through scanFile. A run of the whole
// autopsy over a temporary folder checks what reaches the scanner and the
// evidence folder.
//
// The input is a list of memory regions: two bytes of length (little
// endian), one byte whose low bit leaves a gap before the region, then the
// region's bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "autopsy/run.h"
#include "base/files.h"

namespace {

// Says which check failed: the compiler folds bare traps into one.
[[noreturn]] void fail(int line) {
  std::fprintf(stderr, "scan_fuzz.cpp:%d: check failed\n", line);
  std::abort();
}

constexpr std::string_view kID = "20240102-030405-abcd";
constexpr uint32_t kPID = 4242;

struct region {
  uint64_t at;
  std::string_view bytes;
};

std::vector<region> regions(std::string_view in) {
  std::vector<region> out;
  uint64_t at = 0x10000;
  while (in.size() >= 3) {
    const size_t n = std::min<size_t>(static_cast<uint8_t>(in[0]) | static_cast<uint8_t>(in[1]) << 8, in.size() - 3);
    if (in[2] & 1) at += 0x1000;
    out.push_back({at, in.substr(3, n)});
    at += n;
    in.remove_prefix(3 + n);
  }
  return out;
}

// A scanner that checks what it is fed.
class checking final : public qvl::autopsy::Scanner {
 public:
  void Feed(std::string_view chunk) override {
    if (chunk.size() > (size_t{1} << 20)) fail(__LINE__);  // chunks are at most 1 MiB
    fed += static_cast<int64_t>(chunk.size());
    for (char c : chunk) sum += static_cast<uint8_t>(c);
  }
  void Break() override { ++breaks; }
  int64_t fed = 0, breaks = 0;
  uint64_t sum = 0;
};

const std::string& folder() {
  // Left to the end of the process, for the clean-up at exit.
  static const std::string& dir = *new std::string([] {
    std::string tmpl = "/tmp/qvl-scan-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) fail(__LINE__);
    // The program's folder is another account's, as a caught program's is:
    // its file is read as that account.
    if (geteuid() == 0 && chown(tmpl.c_str(), 65534, 65534) != 0) fail(__LINE__);
    std::atexit([] { std::filesystem::remove_all(folder()); });
    return tmpl;
  }());
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string& dir = folder();
  const std::string program = dir + "/program";
  const std::string evidence = dir + "/evidence";
  std::filesystem::remove_all(evidence);
  {
    std::filesystem::remove(program);
    const int fd = open(program.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size) || close(fd) != 0) fail(__LINE__);
  }
  if (geteuid() == 0 && chown(program.c_str(), 65534, 65534) != 0) fail(__LINE__);

  const auto mem = regions(in);
  int64_t memBytes = 0;
  uint64_t memSum = 0;
  for (const auto& r : mem) {
    memBytes += static_cast<int64_t>(r.bytes.size());
    for (char c : r.bytes) memSum += static_cast<uint8_t>(c);
  }
  std::vector<checking*> scanners;
  qvl::autopsy::RunOptions o;
  o.ReadMemory = [&](uint32_t pid, int64_t limit, const std::function<bool(uint64_t, std::string_view)>& fn)
      -> qvl::Result<int64_t> {
    if (pid != kPID || limit <= 0) fail(__LINE__);
    int64_t n = 0;
    for (const auto& r : mem) {
      if (!fn(r.at, r.bytes)) break;
      n += static_cast<int64_t>(r.bytes.size());
    }
    return n;
  };
  o.NewScanner = [&] {
    auto s = std::make_unique<checking>();
    scanners.push_back(s.get());
    return s;
  };
  o.Addresses = [&](const qvl::autopsy::Scanner& m, const qvl::autopsy::Scanner& f) {
    const auto& memory = static_cast<const checking&>(m);
    const auto& file = static_cast<const checking&>(f);
    // Every region reached the scanner, a break before each one that does
    // not follow the last; the program file reached it whole.
    if (memory.fed != memBytes || memory.sum != memSum || (!mem.empty() && memory.breaks < 1)) fail(__LINE__);
    if (file.fed != static_cast<int64_t>(size)) fail(__LINE__);
    return std::vector<qvl::autopsy::Address>{};
  };
  o.EvidenceDir = evidence;
  o.MemoryImage = true;
  qvl::autopsy::Case c{.AlertID = std::string(kID), .PID = kPID, .Image = program};
  const qvl::autopsy::Autopsy a = qvl::autopsy::Run(c, o);
  if (scanners.size() != 2 || a.MemoryScanned != memBytes) fail(__LINE__);

  // The image holds the regions one after another, and its index one line
  // per region.
  if (!mem.empty()) {
    const std::string base = evidence + "/" + std::string(kID) + "/memory/pid-" + std::to_string(kPID);
    struct stat st {};
    if (stat((base + ".bin").c_str(), &st) != 0 || st.st_size != memBytes || (st.st_mode & 0777) != 0600)
      fail(__LINE__);
    auto index = qvl::ReadFile(base + ".regions.txt");
    if (!index || std::count(index->begin(), index->end(), '\n') != static_cast<long>(mem.size()) + 1) fail(__LINE__);
  }
  return 0;
}
