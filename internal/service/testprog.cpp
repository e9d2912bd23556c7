// A test program: the real service on a temporary data root (QVL_TEST_ROOT, required), with the event
// logger and log stand-ins from the build folder, writing every access that
// reaches the engine's door to a file (QVL_TEST_HANDOFF) as one line of
// tab-separated fields: pid, op, path, alias, image, user ID, user name,
// helpers (comma-separated), and for a password access what kind and whether
// it was sure.
// With QVL_TEST_STUCK=1 the hand-off never returns. QVL_FREEZER_GROUP, a
// plain name, is the frozen group of the test that runs it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "detect/detect.h"
#include "paths/paths.h"
#include "platform/freezer.h"
#include "platform/platform.h"
#include "service/service.h"

int main(int argc, char** argv) {
  qvl::service::BlockSignals();
  // Never the real data folder: a run without a test root would write the
  // machine's own settings, state and login check.
  const char* root = getenv("QVL_TEST_ROOT");
  if (!root || *root != '/') {
    fprintf(stderr, "QVL_TEST_ROOT must name a temporary data root\n");
    return 2;
  }
  qvl::paths::Root = [r = std::string(root)] { return r; };
  if (const char* g = getenv("QVL_FREEZER_GROUP")) {
    const std::string name = g;
    if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos)
      qvl::platform::FreezerGroupName = [name] { return name; };
  }
  qvl::platform::Programs["/usr/bin/eslogger"] = QVL_ESLOGGER_TOOL;
  qvl::platform::Programs["/usr/bin/log"] = QVL_LOG_TOOL;
  qvl::platform::Programs["/bin/launchctl"] = QVL_LAUNCHCTL_TOOL;
  if (const char* out = getenv("QVL_TEST_HANDOFF"); out && *out) {
    static std::mutex mu;
    static const int fd = open(out, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    // QVL_TEST_STUCK=1: the engine never comes back from an access.
    static const bool stuck = getenv("QVL_TEST_STUCK") && std::string(getenv("QVL_TEST_STUCK")) == "1";
    qvl::service::hooks::Handoff = [](const qvl::detect::Access& a) {
      const std::string line =
          fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", a.PID, qvl::detect::String(a.Op), a.Path, a.Alias,
                      a.Image, a.UserID, a.User, fmt::join(a.Helpers, ","), a.Password ? a.Password->What : "",
                      a.Password && a.Password->Sure ? "sure" : "");
      {
        std::lock_guard g(mu);
        (void)!write(fd, line.data(), line.size());
      }
      while (stuck) pause();
    };
  }
  qvl::service::Version = "v0.12.3";
  const bool console = argc > 1 && std::string(argv[1]) == "--console";
  auto st = qvl::service::Run(console);
  if (!st) {
    fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}
