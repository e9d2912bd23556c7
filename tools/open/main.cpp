// open for this system: records every address in the calling person's spool
// (see tools/osascript/spool.h) and, where the person has a desktop session,
// hands web addresses to xdg-open.
//
//   open <address> [address ...]
//
// The privacy pane's Full Disk Access address is recorded with a line saying
// how that access is given on this machine. Exit status 1 when an address
// could not be recorded.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "spool.h"

namespace {

bool web(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

void xdgOpen(const std::string& url) {
  const pid_t pid = fork();
  if (pid < 0) return;
  if (pid == 0) {
    execl("/usr/bin/xdg-open", "xdg-open", url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("Usage: open <address> [address ...]\n", stderr);
    return 1;
  }
  auto dir = qvl::spool::Open();
  if (!dir) {
    std::fprintf(stderr, "open: %s\n", dir.error().Text().c_str());
    return 1;
  }
  int rc = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string url = argv[i];
    qvl::jsonf::Json entry = {{"kind", "open"}, {"url", url}};
    if (url.starts_with("x-apple.systempreferences:") && url.find("Privacy_AllFiles") != std::string::npos)
      entry["note"] = "Full Disk Access is given on this machine by root creating the file " +
                      qvl::platform::FullDiskAccessFlag();
    if (auto id = qvl::spool::Append(*dir, entry); !id) {
      std::fprintf(stderr, "open: %s\n", id.error().Text().c_str());
      rc = 1;
      continue;
    }
    if (web(url) && qvl::spool::DesktopSession()) xdgOpen(url);
  }
  return rc;
}
