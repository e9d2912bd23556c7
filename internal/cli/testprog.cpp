// The command line with extra commands for its tests: each shows one
// behaviour of the spine as a real process would. QVL_TEST_ROOT moves the
// data folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "cli/cli.h"
#include "cli/internal.h"
#include "paths/paths.h"

// Runs the real command line with added commands that print, fail, report steps, leave a child
// behind or die, so that a test can watch the process from outside. main sets the data folder, the
// version and the Extend hook, and only then calls Execute, which takes over the arguments. Extend
// hangs the commands on the root it is given, and their handlers call the same detail functions
// the real commands use. The two TableOf specializations give the JSON reader the fields of
// Settings and Part for `stdin-json`.
extern char** environ;

namespace qvl::cli {
struct Part {
  int Depth = 0;
};
struct Settings {
  std::string Name;
  int Count = 0;
  Part Inner;
  std::vector<Part> Items;
};
}  // namespace qvl::cli

template <>
struct qvl::jsonf::TableOf<qvl::cli::Part> {
  static constexpr const char* kName = "Part";
  static const Table<qvl::cli::Part>& Get() {
    static const Table<qvl::cli::Part> t = {F("depth", &qvl::cli::Part::Depth)};
    return t;
  }
};

// Stands after the table of Part because Settings holds Parts, and a specialization has to be
// declared before anything makes the compiler use it.
template <>
struct qvl::jsonf::TableOf<qvl::cli::Settings> {
  static constexpr const char* kName = "Settings";
  static const Table<qvl::cli::Settings>& Get() {
    static const Table<qvl::cli::Settings> t = {
        F("name", &qvl::cli::Settings::Name), F("count", &qvl::cli::Settings::Count),
        F("inner", &qvl::cli::Settings::Inner, jsonf::Mode::OmitEmpty),
        F("items", &qvl::cli::Settings::Items, jsonf::Mode::OmitEmpty)};
    return t;
  }
};

namespace qvl::cli {
namespace {


// Starts `sleep 30`; with `quiet` its standard output is /dev/null (the rule
// for long-lived children), else it holds this process's output.
void StartSleeper(bool quiet) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Without this the child inherits standard output, and someone reading it through a pipe sees no
  // end of file until the sleep is over.
  if (quiet) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  char a0[] = "/bin/sleep", a1[] = "30";
  char* argv[] = {a0, a1, nullptr};
  pid_t pid = 0;
  posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // The pid goes to standard error, apart from the command's own output, so that a test can find
  // the child: nothing here waits for it or ends it.
  fprintf(stderr, "child %d\n", pid);
  fflush(stderr);
}

void Extend(Command& root) {
  auto add = [&](std::string use, Handler h) {
    auto c = NewCommand(std::move(use), "test");
    c->Run = std::move(h);
    return &root.Add(std::move(c));
  };
  add("say", [](Command&, const std::vector<std::string>& a) -> Status {
    for (const auto& s : a) printf("%s\n", s.c_str());
    return Ok();
  });
  add("big", [](Command&, const std::vector<std::string>& a) -> Status {
    const size_t n = std::stoul(a.at(0));
    std::string line(1023, 'x');
    line += '\n';
    // Writes whole lines of 1024 bytes, so the size is rounded up: 1500 gives 2048 bytes, and 0
    // gives none.
    for (size_t done = 0; done < n; done += line.size()) fwrite(line.data(), 1, line.size(), stdout);
    return Ok();
  });
  add("fail-after", [](Command&, const std::vector<std::string>& a) -> Status {
    for (const auto& s : a) printf("%s\n", s.c_str());
    return Fail("it broke");
  });
  add("steps", [](Command&, const std::vector<std::string>& a) -> Status {
    const int n = std::stoi(a.at(0));
    auto body = [n](const char* who) {
      // The 200 dots make each line long enough for a mix-up between the two threads to show.
      for (int i = 0; i < n; ++i) detail::step(std::string(who) + " step " + std::to_string(i) + std::string(200, '.'));
    };
    std::thread t1(body, "one"), t2(body, "two");
    t1.join();
    t2.join();
    printf("done\n");
    return Ok();
  });
  add("details", [](Command&, const std::vector<std::string>&) -> Status {
    // Shared ownership keeps the map alive after the handler returns, when the details are
    // written.
    auto m = std::make_shared<std::map<std::string, int>>();
    (*m)["zeta"] = 1;
    (*m)["alpha"] = 2;
    detail::setDetails(m);
    (*m)["middle"] = 3;  // changed after storing: written as it is at the end
    return Ok();
  });
  add("spawn", [](Command&, const std::vector<std::string>& a) -> Status {
    StartSleeper(!a.empty() && a[0] == "quiet");
    printf("started\n");
    return Ok();
  });
  add("admin", [](Command&, const std::vector<std::string>& a) -> Status {
    if (auto st = detail::requireAdmin(); !st) return st;
    // umask can only be read by setting it, so it is set to 0 and put back at once.
    printf("as root, umask %03o, args %zu\n", [] { mode_t m = umask(0); umask(m); return m; }(), a.size());
    // exit(7) leaves without returning to Execute but still flushes standard output. SIGKILL can't
    // be caught and flushes nothing, so the line above may be lost when output goes to a pipe.
    if (!a.empty() && a[0] == "fail") exit(7);
    if (!a.empty() && a[0] == "signal") raise(SIGKILL);
    return Ok();
  });
  add("stdin-json", [](Command&, const std::vector<std::string>&) -> Status {
    Settings s;
    if (auto st = detail::readStdinJSON(s, R"({"name": "x", "count": 1})"); !st) return st;
    // Nested values are printed only if some came in: name "a" with count 2 prints "a 2", and with
    // an inner depth of 3 as well "a 2 3 0".
    if (s.Inner.Depth != 0 || !s.Items.empty())
      printf("%s %d %d %zu\n", s.Name.c_str(), s.Count, s.Inner.Depth, s.Items.size());
    else
      printf("%s %d\n", s.Name.c_str(), s.Count);
    return Ok();
  });
}

}  // namespace
}  // namespace qvl::cli

int main(int argc, char** argv) {
  // An empty variable counts as unset. The path is copied into the lambda, so it doesn't depend on
  // the environment later.
  if (const char* root = getenv("QVL_TEST_ROOT"); root && *root) {
    std::string r = root;
    qvl::paths::Root = [r] { return r; };
  }
  qvl::cli::Version = "v0.12.3";
  qvl::cli::hooks::Extend = qvl::cli::Extend;
  return qvl::cli::Execute(argc, argv);
}
