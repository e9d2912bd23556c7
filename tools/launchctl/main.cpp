// launchctl for this system, with the arguments of the macOS tool.
//
//   launchctl asuser <uid> command [argument...]
//       runs the command in that user's login context: there is no per-user
//       bootstrap namespace here, so the command is executed in place, with
//       this process's credentials, environment and descriptors (it switches
//       to the user itself, as "sudo -u" does).
//
// Exit status: the command's own once it runs; 1 for bad arguments or a
// command that can't be started.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr const char* kUsage =
    "Usage: launchctl <subcommand> ... | help [subcommand]\n"
    "Subcommands:\n"
    "\tasuser          Execute a program in the bootstrap context of a given user.\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 1;
}

bool ParseUID(std::string_view text, uid_t& out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out);
  return !text.empty() && ec == std::errc() && p == end;
}

int AsUser(int argc, char** argv) {
  uid_t uid = 0;
  if (argc < 2 || !ParseUID(argv[0], uid)) return Usage();
  const char* program = argv[1];
  if (std::strchr(program, '/')) execv(program, argv + 1);
  else execvp(program, argv + 1);
  std::fprintf(stderr, "Could not exec %s: %s\n", program, std::strerror(errno));
  return 1;
}

struct Subcommand {
  std::string_view name;
  int (*run)(int argc, char** argv);  // the arguments after the subcommand
};
constexpr Subcommand kSubcommands[] = {
    {"asuser", AsUser},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string_view name = argv[1];
  for (const Subcommand& s : kSubcommands)
    if (s.name == name) return s.run(argc - 2, argv + 2);
  std::fprintf(stderr, "Unrecognized subcommand: %s\n", argv[1]);
  return Usage();
}
