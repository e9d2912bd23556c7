// The address scanner over a memory-image-like file, beside grep: writes the
// file once (fixed seed: binary noise, ASCII and UTF-16LE text, zero pages and
// a sprinkling of web addresses, webhooks and bot tokens), feeds it to one
// scanner in 1 MiB chunks from the page cache, and runs `grep -c -a -F http`
// over the same file; best of several runs each.
//
//   qvl_bench_scanner <folder> [MiB] [runs]
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <fmt/format.h>

#include "autopsy/scanner.h"

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Puts a zero byte after each character, which is right for ASCII text only: "h" becomes 68 00.
// The result is twice as long.
std::string wide(const std::string& s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// One 64 KiB page of the image.
void page(std::mt19937_64& rng, std::string& out) {
  static const char* kWords[] = {"the ", "cookie ", "session ", "value=", "path/", "Login Data ", "config ",
                                 "{\"key\":", "user ", "password ", "token ", "chrome ", "wallet "};
  const size_t size = 64 << 10;
  // The page is appended, so every length and offset below is taken from this start.
  const size_t start = out.size();
  // Of eight equal chances, one gives zeros, three noise, two ASCII and two UTF-16LE.
  switch (rng() % 8) {
    case 0:  // a zero page
      out.append(size, '\0');
      break;
    case 1:
    case 2:
    case 3:  // binary noise
      // 8192 numbers of 8 bytes fill the page exactly; the text loops below can run over by part
      // of a word.
      while (out.size() - start < size) {
        const uint64_t r = rng();
        out.append(reinterpret_cast<const char*>(&r), 8);
      }
      break;
    case 4:
    case 5:  // ASCII text
      while (out.size() - start < size) out += kWords[rng() % std::size(kWords)];
      break;
    default:  // UTF-16LE text
      while (out.size() - start < size) out += wide(kWords[rng() % std::size(kWords)]);
      break;
  }
  // the sprinkling
  const std::string finds[] = {
      fmt::format("https://collect{}.example/gate.php?id={}", rng() % 1000, rng() % 100000),
      fmt::format("{}:AA{:033d}", 100000000 + rng() % 900000000, rng() % 1000000),
      fmt::format("https://discord.com/api/webhooks/{}/{:030d}", rng() % 1000000000, rng()),
      wide(fmt::format("http://10.0.{}.{}/up", rng() % 256, rng() % 256)),
  };
  // About one page in four gets a find, whatever its kind, so finds also turn up among zeros and
  // noise.
  if (rng() % 4 == 0) {
    const std::string& f = finds[rng() % std::size(finds)];
    // Overwrites as many bytes as it inserts, so the page keeps its length. The offset stays below
    // size minus the find's length: a find of 50 bytes starts at 65485 at the latest and ends
    // inside the page.
    out.replace(start + rng() % (size - f.size()), f.size(), f);
  }
  // Cuts off what the last word ran over, leaving exactly 64 KiB. The find lies before the cut.
  out.resize(start + size);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qvl_bench_scanner <folder> [MiB] [runs]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 512;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::string data = dir + "/memory.bin";
  {
    std::mt19937_64 rng(20240305);
    std::string buf;
    FILE* f = std::fopen(data.c_str(), "wb");
    if (!f) return 1;
    // Sixteen pages of 64 KiB make one MiB, so the default 512 MiB takes 8192 pages.
    for (size_t i = 0; i < mib * 16; ++i) {
      buf.clear();
      page(rng, buf);
      std::fwrite(buf.data(), 1, buf.size(), f);
    }
    std::fclose(f);
  }
  const int fd = open(data.c_str(), O_RDONLY);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return 1;
  const size_t bytes = static_cast<size_t>(st.st_size);
  // MAP_POPULATE brings the pages in up front, so the first run does not pay for page faults. An
  // empty file cannot be mapped and ends the program with status 1.
  void* map = mmap(nullptr, bytes, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (map == MAP_FAILED) return 1;
  const std::string_view all(static_cast<const char*>(map), bytes);

  double best = 1e9;
  size_t found = 0;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    // A new scanner for each run keeps finds from adding up over the runs.
    qvl::autopsy::AddressScanner s;
    // A chunk is sixteen whole pages and a find stays inside its page, so no planted find is split
    // between two chunks. substr shortens the last chunk if needed.
    for (size_t i = 0; i < bytes; i += size_t{1} << 20) s.Feed(all.substr(i, size_t{1} << 20));
    found = s.Found().size();
    best = std::min(best, seconds(std::chrono::steady_clock::now() - t0));
  }
  double grepBest = 1e9;
  std::string count;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string cmd = "LC_ALL=C grep -c -a -F http '" + data + "' > '" + dir + "/grep.out'";
    // A negative result means the command could not be started. grep's status 1 for no match goes
    // through.
    if (std::system(cmd.c_str()) < 0) return 1;
    grepBest = std::min(grepBest, seconds(std::chrono::steady_clock::now() - t0));
  }
  // Each run overwrote the output file, so this reads the count of the last one.
  if (FILE* g = std::fopen((dir + "/grep.out").c_str(), "r")) {
    char line[64] = {0};
    if (std::fgets(line, sizeof line, g)) count = line;
    std::fclose(g);
    while (!count.empty() && count.back() == '\n') count.pop_back();
  }
  std::printf("%-28s %10s %10s  %s\n", "", "seconds", "GB/s", "out");
  // GB here is 1e9 bytes while the size argument is in MiB: 512 MiB in 0.5 s prints as 1.07.
  std::printf("%-28s %10.3f %10.2f  %zu addresses\n", "address scanner (1 MiB)", best, bytes / best / 1e9, found);
  // grep counts lines holding the plain bytes "http", so UTF-16LE addresses and bot tokens are
  // missing from its number, which need not match the scanner's.
  std::printf("%-28s %10.3f %10.2f  %s lines\n", "grep -c -a -F http", grepBest, bytes / grepBest / 1e9,
              count.c_str());
  munmap(map, bytes);
  close(fd);
  return 0;
}
