// The DNS shield's own listener and resolver on a port of the caller's
// choice, for scripts/bench-dns.
//
//   virozurav_serve --dir DIR --import LIST.txt
//     parses a plain block list as a download would and stores it in DIR as
//     the malware category's list; prints how long that took.
//   virozurav_serve --dir DIR --port P --upstream IP:PORT [--addr IP]
//     loads the stored list from DIR, as the service does when it starts,
//     and serves until SIGINT or SIGTERM.
//   virozurav_serve --print-addr
//     prints the shield's own loopback address.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "virozurav/virozurav.h"

namespace vz = qvl::virozurav;

namespace {

// The list the benchmark stands in for: the first source of the malware row.
constexpr int kMaxNames = 4000000;

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int Usage() {
  std::fprintf(stderr,
               "usage: virozurav_serve --dir DIR --import LIST.txt\n"
               "       virozurav_serve --dir DIR --port P --upstream IP:PORT [--addr IP]\n");
  return 2;
}

int Import(const std::string& from) {
  const auto t0 = std::chrono::steady_clock::now();
  const int fd = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "open %s: %s\n", from.c_str(), std::strerror(errno));
    return 1;
  }
  auto list = vz::ParseList(
      [fd](char* buf, size_t n) -> qvl::Result<size_t> {
        const ssize_t k = read(fd, buf, n);
        if (k < 0) return qvl::Fail(qvl::Error::Errno(errno));
        return static_cast<size_t>(k);
      },
      kMaxNames);
  close(fd);
  if (!list) {
    std::fprintf(stderr, "%s\n", list.error().Text().c_str());
    return 1;
  }
  const std::string id = vz::AllCategories()[0].Sources[0].ID;
  if (auto st = vz::SaveList(id, list->Hashes); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  std::printf("imported %zu names (%d invalid, %d public suffixes) in %.2f s\n", list->Hashes.size(), list->Invalid,
              list->Suffixes, Since(t0));
  return 0;
}

int Serve(const std::string& addr, int port, const std::string& upstream) {
  // Signals are taken by sigwait below: block them before any thread starts.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  const auto up = vz::ParseAddrPort(upstream);
  if (!up) {
    std::fprintf(stderr, "not an address and port: %s\n", upstream.c_str());
    return 2;
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto loaded = vz::LoadSet({vz::AllCategories()[0].ID});
  const double loadS = Since(t0);
  vz::Resolver r(addr);
  r.SetUpstreams({*up}, {});
  r.SetSet(std::make_shared<const vz::Set>(std::move(loaded.set)));
  r.SetOn(true);
  vz::Server s(addr, static_cast<uint16_t>(port),
               [&r](const vz::ContextPtr& ctx, vz::View q, bool tcp, vz::Reply done) {
                 r.Handle(ctx, q, tcp, std::move(done));
               });
  if (auto st = s.Start(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  std::fprintf(stderr, "virozurav_serve: %zu names loaded in %.3f s, serving on %s\n", r.CurrentSet()->Len(), loadS,
               s.Addr()->String().c_str());
  int sig = 0;
  sigwait(&sigs, &sig);
  s.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--print-addr") {
    std::printf("%s\n", std::string(vz::kShieldAddr).c_str());
    return 0;
  }
  std::string dir, import, addr = "127.0.0.1", upstream;
  int port = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--dir")
      dir = v;
    else if (k == "--import")
      import = v;
    else if (k == "--addr")
      addr = v;
    else if (k == "--port")
      port = std::atoi(v.c_str());
    else if (k == "--upstream")
      upstream = v;
    else
      return Usage();
  }
  if (dir.empty() || argc % 2 == 0) return Usage();
  vz::hooks::ShieldDir = [dir] { return dir; };
  if (!import.empty()) return Import(import);
  if (port < 0 || upstream.empty()) return Usage();
  return Serve(addr, port, upstream);
}
