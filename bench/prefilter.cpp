// The watch's per-line filter at line rate: writes a file of event lines in
// the event logger's own output shapes, runs the filter over it on one thread
// as the watch reads its logger (64 KiB reads, the line splitter, one pass of
// the prefilter, the second-name look-up), and runs grep with the same needles
// on the same file, in the same run.
//
//   qvl_bench_prefilter <folder> [MiB]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "eswatch/internal.h"
#include "lines.h"

namespace {

using qvl::eslogger::EventType;
using qvl::eslogger::FileObject;
using qvl::eslogger::ProcFacts;
namespace ed = qvl::eswatch::detail;

// The needles and the generated file paths are both built on this folder, which is how an event
// line can contain a needle at all. Changing it in one place keeps the two in step.
const std::string kHome = "/Users/ann";

// Some names hold a slash or a space, so the needles made from them span two folder levels or
// contain blanks.
const char* kApps[] = {"Google/Chrome", "BraveSoftware/Brave-Browser", "Microsoft Edge", "Vivaldi", "Firefox",
                       "Exodus", "Electrum", "Ledger Live", "discord", "Telegram Desktop", "Signal", "Slack",
                       "Bitwarden", "1Password", "KeePassXC", "Atomic", "Coinomi", "Jaxx Liberty", "Opera",
                       "Yandex/YandexBrowser"};
const char* kDecoyFiles[] = {"Login Data", "Cookies", "Web Data", "Local State", "wallet.dat", "seed.txt",
                             "key4.db", "logins.json", "default_wallet", "passwords.csv"};
const char* kLibs[] = {"libc.so.6", "libm.so.6", "libssl.so.3", "libcrypto.so.3", "libz.so.1", "libstdc++.so.6",
                       "libgcc_s.so.1", "libpthread.so.0", "libdl.so.2", "libselinux.so.1", "libpcre2-8.so.0"};
const char* kImages[] = {"/usr/bin/bash", "/usr/bin/ls", "/usr/bin/git", "/usr/lib/systemd/systemd-journald",
                         "/usr/sbin/cron", "/usr/bin/python3.11", "/usr/bin/node",
                         "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome", "/usr/bin/make"};

struct Needles {
  std::vector<std::string> decoys, stores, aliases;
};

// Builds the 200 decoys, 30 store folders and 20 second names that the line writer, the filter and
// grep all share.
Needles makeNeedles() {
  Needles n;
  for (int i = 0; i < 200; ++i) {
    // App and profile together identify i, so no two decoys are equal: i = 47 gives "Ledger Live",
    // Profile 2 and logins.json. The ten file names divide evenly into the twenty apps, so an app
    // gets the same file name in every profile.
    const std::string app = kApps[i % std::size(kApps)];
    n.decoys.push_back(fmt::format("{}/Library/Application Support/{}/Profile {}/{}", kHome, app, i / 20,
                                   kDecoyFiles[i % std::size(kDecoyFiles)]));
  }
  // The slash at the end makes each store a folder prefix; the writer appends a file name straight
  // to it. The number is 0 for the first twenty and 1 for the last ten.
  for (int i = 0; i < 30; ++i)
    n.stores.push_back(fmt::format("{}/Library/Application Support/{}/Store{}/", kHome, kApps[i % std::size(kApps)],
                                   i / 20));
  for (int i = 0; i < 20; ++i) n.aliases.push_back(fmt::format("/private/tmp/.x{}/copy-{}.db", i, i));
  return n;
}

// Writes about `bytes` of event lines: mostly opens of libraries, caches and
// home files, some program starts, opens under the stores, and now and then a
// decoy or a second name.
void writeLines(const std::string& path, size_t bytes, const Needles& n) {
  // The fixed seed makes every run draw the same sequence of processes and paths, so timings of
  // two runs compare like with like.
  std::mt19937_64 rnd(42);
  qvl::eslogger::Lines lines;
  std::ofstream out(path, std::ios::binary);
  size_t written = 0;
  timespec when{1714557600, 0};
  uint64_t mono = 1;
  std::vector<ProcFacts> procs;
  // 64 processes with pids 1000 to 1441. Their start times lie 1.234567 s apart and all fall
  // before the first event's time.
  for (uint32_t i = 0; i < 64; ++i) {
    ProcFacts p;
    p.pid = 1000 + i * 7;
    p.ppid = 1;
    p.ruid = p.euid = i % 3 ? 501 : 0;
    p.pgid = p.sid = p.pid;
    p.start_micros = 1714550000000000 + i * 1234567;
    p.exe = kImages[i % std::size(kImages)];
    // One process in four has a terminal, and as i is then a multiple of 4, i % 8 yields just
    // /dev/pts/0 and /dev/pts/4.
    p.tty = i % 4 ? "" : "/dev/pts/" + std::to_string(i % 8);
    p.sign = {.platform = i % 2 == 0, .flags = 0x20000001, .signing_id = "com.example.tool" + std::to_string(i), .team_id = ""};
    procs.push_back(p);
  }
  // The size is checked before each line, so the file runs past the target by less than one line;
  // a target of 0 writes nothing.
  while (written < bytes) {
    const ProcFacts& p = procs[rnd() % procs.size()];
    when.tv_nsec = static_cast<long>(rnd() % 1000000000);
    // Each line moves on a whole second, so times keep rising although the nanoseconds are random.
    ++when.tv_sec;
    // Shares out of 1000: 20 program starts, 1 decoy, 1 second name, 18 store files, 360
    // libraries, 300 cache files and 300 source files. The tests below run in rising order, so
    // each bound also relies on the ones before it.
    const unsigned pick = static_cast<unsigned>(rnd() % 1000);
    std::string line;
    if (pick < 20) {
      nlohmann::json body = {{"target", qvl::eslogger::ProcessObject(p)},
                             {"args", {p.exe, "--flag", "/home/ann/some/file.txt"}},
                             {"cwd", FileObject(kHome)},
                             {"fds", {{{"fd", 0}, {"fdtype", 1}}, {{"fd", 1}, {"fdtype", 6}}}}};
      line = lines.Make(EventType::Exec, "exec", p, std::move(body), when, mono++);
    } else {
      std::string file;
      if (pick < 21) file = n.decoys[rnd() % n.decoys.size()];
      else if (pick < 22) file = n.aliases[rnd() % n.aliases.size()];
      else if (pick < 40) file = n.stores[rnd() % n.stores.size()] + fmt::format("f_{:06x}", rnd() % 0xffffff);
      else if (pick < 400) file = std::string("/usr/lib/x86_64-linux-gnu/") + kLibs[rnd() % std::size(kLibs)];
      else if (pick < 700)
        file = fmt::format("{}/Library/Application Support/{}/Default/Cache/Cache_Data/{:016x}_0", kHome,
                           kApps[rnd() % std::size(kApps)], rnd());
      else file = fmt::format("{}/src/project{}/src/module_{}.cpp", kHome, rnd() % 50, rnd() % 400);
      // Ten of the picks that reach this point match (102, 199 and so on to 975), so about 1% of
      // lines are deletions. None lies below 40, so decoys, second names and store files are
      // always opens.
      if (pick % 97 == 5) {
        line = lines.Make(EventType::Unlink, "unlink", p, {{"target", FileObject(file)}}, when, mono++);
      } else {
        nlohmann::json body = {{"fflag", 1 + rnd() % 3}, {"file", FileObject(file)}};
        line = lines.Make(EventType::Open, "open", p, std::move(body), when, mono++);
      }
    }
    out << line;
    written += line.size();
  }
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [MiB]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // Text that is no number parses as 0 and gives an empty file; the average printed at the end
  // guards against zero lines.
  const size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 512;
  const std::string data = dir + "/lines.jsonl", needleFile = dir + "/needles.txt";
  const Needles n = makeNeedles();

  std::vector<std::string> decoyForms, storeForms, all;
  // Decoy and store forms stay in separate lists because the prefilter takes them separately and
  // reports them as separate hits. The joined list is for grep.
  for (const auto& d : n.decoys) ed::AddForms(decoyForms, d);
  for (const auto& s : n.stores) ed::AddForms(storeForms, s);
  all = decoyForms;
  all.insert(all.end(), storeForms.begin(), storeForms.end());
  for (const auto& a : n.aliases) ed::AddForms(all, a);
  {
    // The inner scope closes the stream, so the needles are on disk before grep reads them. grep
    // takes one needle per line.
    std::ofstream f(needleFile, std::ios::binary);
    for (const auto& s : all) f << s << '\n';
  }
  auto t0 = std::chrono::steady_clock::now();
  writeLines(data, mib << 20, n);
  std::printf("made %zu MiB of event lines in %.1f s (%zu decoy, %zu store, %zu second-name needles)\n", mib,
              seconds(std::chrono::steady_clock::now() - t0), decoyForms.size(), storeForms.size(),
              all.size() - decoyForms.size() - storeForms.size());

  // The page cache holds the file for both runs.
  if (std::system(("cat '" + data + "' > /dev/null").c_str()) != 0) return 1;

  // The watch's filter, on this thread.
  t0 = std::chrono::steady_clock::now();
  // Building the filter is timed apart from the scan and reported on its own.
  const ed::Prefilter filter(decoyForms, storeForms);
  const double build = seconds(std::chrono::steady_clock::now() - t0);
  if (!filter.Broken().empty()) {
    std::fprintf(stderr, "prefilter: %s\n", filter.Broken().c_str());
    return 1;
  }
  // The look-up gets the plain second names, while grep gets their AddForms output. This set is
  // built outside both timings.
  const ed::NameSet aliases(n.aliases);
  uint64_t lines = 0, bytes = 0, passed = 0, execs = 0, stores = 0;
  ed::LineSplitter split(size_t{4} << 20);
  // Runs once per line from the splitter. The path look-up uses the hits of the scan, so the scan
  // has to come first.
  const auto onLine = [&](std::string_view line) {
    ++lines;
    bytes += line.size();
    const ed::Hits h = filter.Scan(line);
    bool bait = h.bait;
    // The look-up is skipped when the line already passes as a program start or decoy. A line with
    // just a store hit still goes through it.
    if (!h.exec && !bait) bait = ed::PathKnown(line, h, aliases);
    execs += h.exec;
    stores += h.store;
    // The condition adds 1 at most, so a line with several kinds of hit counts once here, though
    // it can count in both execs and stores.
    passed += h.exec || bait || h.store;
  };
  t0 = std::chrono::steady_clock::now();
  const int fd = open(data.c_str(), O_RDONLY);
  // Each read overwrites this buffer, so a view into it is good only until the next read.
  std::vector<char> buf(64 << 10);
  ssize_t r;
  while ((r = read(fd, buf.data(), buf.size())) > 0) split.Feed(std::string_view(buf.data(), static_cast<size_t>(r)), onLine);
  // Finish gets the same callback and may still deliver a line, so it runs before the clock stops
  // and before the counters are read.
  split.Finish(onLine);
  close(fd);
  const double filterSec = seconds(std::chrono::steady_clock::now() - t0);

  // grep with the same needles on the same file.
  t0 = std::chrono::steady_clock::now();
  // LC_ALL=C makes grep compare plain bytes and -F takes the needles as fixed strings. This timing
  // includes starting the shell and loading the needles, unlike the filter's, whose build time is
  // printed separately.
  const std::string cmd = "LC_ALL=C grep -c -F -f '" + needleFile + "' '" + data + "' > '" + dir + "/grep.out'";
  const int rc = std::system(cmd.c_str());
  const double grepSec = seconds(std::chrono::steady_clock::now() - t0);
  std::string grepCount;
  std::ifstream(dir + "/grep.out") >> grepCount;
  // grep exits with 1 when no line matches but still prints 0, so a non-zero status counts as
  // failure only when no count was written.
  if (rc != 0 && grepCount.empty()) return 1;

  std::printf("%llu lines, %.0f bytes a line; prefilter built in %.1f ms\n", static_cast<unsigned long long>(lines),
              lines ? static_cast<double>(bytes) / static_cast<double>(lines) : 0.0, build * 1e3);
  std::printf("%-34s %10s %12s %12s\n", "", "seconds", "GB/s", "lines out");
  std::printf("%-34s %10.3f %12.2f %12llu  (%llu program starts, %llu store lines)\n", "watch filter (one thread)",
              filterSec, static_cast<double>(bytes) / filterSec / 1e9, static_cast<unsigned long long>(passed),
              static_cast<unsigned long long>(execs), static_cast<unsigned long long>(stores));
  // Both rates divide the same byte count, so they compare directly. The line counts need not
  // agree, since the filter also passes program starts that hold no needle.
  std::printf("%-34s %10.3f %12.2f %12s  (decoy, store and second-name needles only)\n", "grep -c -F -f needles",
              grepSec, static_cast<double>(bytes) / grepSec / 1e9, grepCount.c_str());
  return 0;
}
