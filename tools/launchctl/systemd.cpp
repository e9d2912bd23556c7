/*
 * Expresses launchd jobs as systemd units and drives systemctl to load, stop, describe and start
 * them. The unit files are the only record: a job counts as loaded while its service or timer file
 * exists in the domain's folder, and Bootout, Print and Kickstart look there first. Bootstrap
 * writes the files, has the manager reload them and then starts what should run; Bootout of a
 * system job goes the other way, stopping, removing and reloading last. Agents are reached through
 * the person's own manager, and Bootstrap returns kUseKeeper where that fails, which leaves
 * running the job to the caller.
 */
#include "systemd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "platform/platform.h"
#include "report.h"

namespace qvl::launchctl::systemd {

std::string DefaultRoot() {
  const char* v = getenv(kRootVar);
  // getenv returns null for an unset variable, and a std::string can't be made from null.
  return v ? std::string(v) : std::string();
}

bool Running() {
  struct stat st {};
  // Asks for a folder rather than for systemctl, which can be installed where systemd isn't the
  // init system.
  return stat((Root() + std::string(platform::kSystemdMarker)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The label becomes a file name and goes unquoted into the unit text, so only ASCII letters,
// digits, inner dots and hyphens pass. "com.example.a-1" is accepted; ".a", "a..b", "a." and
// "a.-b" are not. Since no part begins with a hyphen, a unit name can't look like an option.
bool ReverseDNS(std::string_view label) {
  if (label.empty() || label.size() > 200) return false;
  bool start = true;  // at the beginning of a part
  for (char c : label) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c == '.') {
      if (start) return false;
      start = true;
      continue;
    }
    if (!alnum && (c != '-' || start)) return false;
    start = false;
  }
  // Still at the beginning of a part means that the label ended in a dot.
  return !start;
}

// Blanks stay inside the quotes and an empty argument becomes "", so the count of arguments
// survives. For example, `5% "x"` is written as `"5%% \"x\""`.
std::string QuoteArg(std::string_view arg) {
  std::string out = "\"";
  while (!arg.empty()) {
    const Rune r = DecodeRune(arg);
    const unsigned char c = static_cast<unsigned char>(arg[0]);
    // A byte that isn't valid UTF-8 is written as an escape, which systemd turns back into that
    // byte. Only one byte is dropped, so decoding resumes at the next.
    if (!r.valid) {
      out += fmt::format("\\x{:02x}", c);
      arg.remove_prefix(1);
      continue;
    }
    if (r.width > 1) {
      out += arg.substr(0, static_cast<size_t>(r.width));
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '%' || c == '$') {
      out += static_cast<char>(c);  // "%%" and "$$" are systemd's literal forms
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
    arg.remove_prefix(static_cast<size_t>(r.width));
  }
  return out + "\"";
}

namespace {

// The limit for one systemctl call. Stopping a job happens within the call, so the time the job
// takes to exit counts against it.
constexpr auto kWait = std::chrono::seconds(120);

// A path as a unit file's value: specifiers written literally.
std::string PathValue(std::string_view path) {
  std::string out;
  for (char c : path) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// A path a unit can name: absolute, no control characters, and no blank or
// backslash at its end (a unit file would drop or join them).
bool Writable(std::string_view path) {
  if (path.empty() || path[0] != '/' || path.back() == ' ' || path.back() == '\\') return false;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

std::string ServiceName(std::string_view label) { return std::string(label) + ".service"; }
std::string TimerName(std::string_view label) { return std::string(label) + ".timer"; }

// lstat doesn't follow links, so a dangling link counts as existing too.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The systemctl arguments that reach the domain's manager: the system's, or
// the person's own for an agent.
std::vector<std::string> Manager(const Domain& d) {
  // An empty list leaves a command as it is, which addresses the system's manager.
  if (!d.gui) return {};
  // For uid 501 this gives `--user -M 501@`, that account on the local host. A plain --user would
  // mean the manager of the account running launchctl, which is root when jobs are changed.
  return {"--user", "-M", fmt::format("{}@", d.uid)};
}

struct Ran {
  bool ok = false;
  std::string out, why;  // why: "systemctl <args>: <first line of its error>"
};

Ran Systemctl(std::vector<std::string> args) {
  // Joined before the program is put in front, so that messages show the arguments without its
  // path.
  const std::string shown = JoinStrings(args, " ");
  args.insert(args.begin(), platform::Program(kSystemctl));
  auto r = Run(Command{.argv = args, .timeout = kWait});
  Ran out;
  if (!r) {
    out.why = fmt::format("systemctl {}: {}", shown, r.error().Text());
    return out;
  }
  out.out = r->out;
  out.ok = r->Success();
  if (!out.ok) {
    // Some failures are explained on standard output only, so that is used when standard error is
    // empty.
    std::string msg(TrimSpace(r->err.empty() ? r->out : r->err));
    msg = msg.substr(0, msg.find('\n'));
    // A silent failure still needs a reason. The timeout is asked about first, since a command
    // that was cut off may also show a signal.
    if (msg.empty())
      msg = r->timed_out ? "timed out" : r->signal ? fmt::format("signal {}", r->signal)
                                                   : fmt::format("exit status {}", r->exit_code);
    out.why = fmt::format("systemctl {}: {}", shown, msg);
  }
  return out;
}

// `head` is a copy, so callers can use one manager prefix for several commands.
std::vector<std::string> With(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Writes a unit file, refusing to write through a link or over anything but
// a regular file.
Status WriteUnit(const std::string& path, std::string_view text) {
  struct stat st {};
  // lstat looks at the link itself; stat would report the file it leads to and the link would go
  // unnoticed. A missing file is fine.
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return Fail(fmt::format("{}: is a link, refused", path));
    if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{}: not a regular file", path));
  }
  if (auto s = WriteFileAtomic(path, text); !s) return s;
  // Sets the mode outright, so that it doesn't depend on how the file was created or on the umask.
  if (chmod(path.c_str(), 0644) != 0) return Fail(Error::Path("chmod", path, errno));
  return Ok();
}

// The units a loaded job has, the service first.
std::vector<std::string> UnitsOf(const Domain& d, std::string_view label) {
  // A timer file without its service still makes the job loaded, so Bootout can clear up what is
  // left of one.
  std::vector<std::string> units;
  const std::string dir = UnitDir(d);
  for (const std::string& u : {ServiceName(label), TimerName(label)})
    if (Exists(JoinPath(dir, u))) units.push_back(u);
  return units;
}

std::map<std::string, std::string> Properties(std::string_view text) {
  std::map<std::string, std::string> out;
  for (const std::string& line : Split(text, "\n")) {
    // Split at the first '=', so a value may hold more of them. Callers read a missing property as
    // an empty string, which atol turns into 0.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

// The program as systemd will find it: an absolute path, searched for in
// launchd's PATH when the job names it without one.
std::string Resolve(const std::string& program) {
  // A name with a slash is taken as given, without a look at the disk. An empty result means that
  // no folder of kJobPath has the program.
  if (program.find('/') != std::string::npos) return program;
  for (const std::string& dir : Split(kJobPath, ":")) {
    const std::string p = JoinPath(dir, program);
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

}  // namespace

std::string UnitDir(const Domain& d) {
  // Every account's manager reads the user folder, so an agent's file there serves all of them and
  // not just d.uid.
  return Root() + (d.gui ? "/etc/systemd/user" : "/etc/systemd/system");
}

std::string ServiceUnit(const Job& job) {
  std::string exec;
  // "@" names the program apart from the arguments, which then begin with
  // the name the program sees as its own.
  if (job.args.empty() || job.program != job.args.front()) exec = "@" + QuoteArg(job.program) + " ";
  // Program /bin/sh with arguments sh, -c, x gives `@"/bin/sh" "sh" "-c" "x"`. Without arguments
  // the program's path also serves as its own name.
  std::vector<std::string> args;
  for (const std::string& a : job.args.empty() ? std::vector<std::string>{job.program} : job.args)
    args.push_back(QuoteArg(a));
  exec += JoinStrings(args, " ");

  std::string u = fmt::format("# launchd job {}: written by launchctl bootstrap, removed by launchctl bootout.\n",
                              job.label);
  u += "[Unit]\n";
  u += fmt::format("Description={}\n", job.label);
  u += fmt::format("SourcePath={}\n", PathValue(job.path));
  // Once the property list is deleted, systemd skips the job's starts although the unit is still
  // there.
  u += fmt::format("ConditionPathExists={}\n", PathValue(job.path));
  if (job.keep_alive) u += "StartLimitIntervalSec=0\n";  // launchd never gives up on a job kept alive
  u += "\n[Service]\nType=simple\n";
  u += fmt::format("ExecStart={}\n", exec);
  u += fmt::format("Restart={}\n", job.keep_alive ? "always" : "no");
  u += fmt::format("RestartSec={}\n", job.throttle);
  // A timeout of 0 waits for the job without ever sending KILL.
  u += job.exit_timeout > 0 ? fmt::format("TimeoutStopSec={}\n", job.exit_timeout) : "TimeoutStopSec=infinity\n";
  // Octal with four digits: 18 is written as 0022.
  u += fmt::format("UMask={:04o}\n", job.umask);
  u += "WorkingDirectory=/\nStandardInput=null\n";
  // Each assignment has its own quotes, as a blank separates variables on this line.
  u += fmt::format("Environment=\"PATH={}\" \"XPC_SERVICE_NAME={}\"\n", kJobPath, job.label);
  // A program the job started in a session of its own (an update being
  // applied) outlives a stop.
  u += "KillMode=process\n";
  // `enable` needs this section to know where to link the unit. Bootstrap enables the service
  // under the same condition, so the two must change together. A job with only an interval is
  // started by its timer instead.
  if (job.run_at_load || job.keep_alive)
    u += fmt::format("\n[Install]\nWantedBy={}\n", job.domain.gui ? "default.target" : "multi-user.target");
  return u;
}

// Names no unit to start, so systemd takes the service with the same name, which ServiceName and
// TimerName guarantee by sharing the label.
std::string TimerUnit(const Job& job) {
  std::string u = fmt::format("# launchd job {}: written by launchctl bootstrap, removed by launchctl bootout.\n",
                              job.label);
  u += fmt::format("[Unit]\nDescription={} every {} seconds\n", job.label, job.start_interval);
  u += fmt::format("ConditionPathExists={}\n", PathValue(job.path));
  // With 300, the first run comes 300 seconds after the timer starts and each later one 300
  // seconds after the service last started. The accuracy is set because systemd's default of a
  // minute would let short intervals drift.
  u += fmt::format("\n[Timer]\nOnActiveSec={0}\nOnUnitActiveSec={0}\nAccuracySec=1s\n", job.start_interval);
  u += "\n[Install]\nWantedBy=timers.target\n";
  return u;
}

// Returns 0, an error number already reported, or kUseKeeper, which prints nothing.
int Bootstrap(const Job& given) {
  // The label becomes a file name: checked before anything is written.
  if (!ReverseDNS(given.label))
    return Failed("Bootstrap", kInval, fmt::format("{}: not a reverse-DNS label: {}", given.path, Quote(given.label)));
  Job job = given;
  if (!Writable(job.path))
    return Failed("Bootstrap", kInval, fmt::format("{}: a unit can't name this path", Quote(job.path)));
  // Units want a full path. The change is made in the copy, and `given` keeps the name as written
  // for the message.
  job.program = Resolve(job.program);
  if (job.program.empty())
    return Failed("Bootstrap", kNoEnt, fmt::format("{}: {} not found", job.label, Quote(given.program)));

  const std::string dir = UnitDir(job.domain);
  if (auto s = MkdirAll(dir, 0755); !s) return Failed("Bootstrap", kIO, s.error().Text());
  const std::string service = JoinPath(dir, ServiceName(job.label));
  const std::string timer = JoinPath(dir, TimerName(job.label));
  if (auto s = WriteUnit(service, ServiceUnit(job)); !s) return Failed("Bootstrap", kIO, s.error().Text());
  if (job.start_interval > 0) {
    if (auto s = WriteUnit(timer, TimerUnit(job)); !s) return Failed("Bootstrap", kIO, s.error().Text());
  } else {
    // A timer left from an earlier load with an interval would still count as one of the job's
    // units.
    struct stat st {};
    if (lstat(timer.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) unlink(timer.c_str());
  }

  // Stays empty for a job that neither runs at load nor has an interval: it is loaded and waits
  // for a kickstart.
  std::vector<std::string> wanted;
  if (job.run_at_load || job.keep_alive) wanted.push_back(ServiceName(job.label));
  if (job.start_interval > 0) wanted.push_back(TimerName(job.label));

  if (!job.domain.gui) {
    // Has to come before the start, or the manager could run the unit as it knew it before the
    // file was written.
    if (Ran r = Systemctl({"daemon-reload"}); !r.ok) return Failed("Bootstrap", kIO, r.why);
    if (!wanted.empty())
      if (Ran r = Systemctl(With({"enable", "--now", "--"}, wanted)); !r.ok) return Failed("Bootstrap", kIO, r.why);
    return 0;
  }
  // An agent: for every account at its next login, and for this person now
  // where their own manager answers.
  if (!wanted.empty())
    if (Ran r = Systemctl(With({"--global", "enable", "--"}, wanted)); !r.ok) return Failed("Bootstrap", kIO, r.why);
  const auto mgr = Manager(job.domain);
  // The units are already written and enabled for later logins here, so a manager that doesn't
  // answer affects only the present session. The caller then runs the job with a keeper.
  if (!Systemctl(With(mgr, {"daemon-reload"})).ok) return kUseKeeper;
  // A plain start is enough, as the global enable has already made the links.
  if (!wanted.empty() && !Systemctl(With(With(mgr, {"start", "--"}), wanted)).ok) return kUseKeeper;
  return 0;
}

int Bootout(const Target& t) {
  const std::vector<std::string> units = UnitsOf(t.domain, t.label);
  if (units.empty()) return Failed("Boot-out", kNoService);
  if (t.domain.gui) {
    // The agent stays enabled for the others; this person's copy stops.
    if (!Systemctl(With(With(Manager(t.domain), {"stop", "--"}), units)).ok) return Failed("Boot-out", kNoService);
    return 0;
  }
  // Done while the files still exist, because systemctl reads their install sections to find the
  // links to remove. Both units go in one call, so the timer is stopped along with its service.
  if (Ran r = Systemctl(With({"disable", "--now", "--"}, units)); !r.ok) return Failed("Boot-out", kIO, r.why);
  const std::string dir = UnitDir(t.domain);
  for (const std::string& u : units) {
    const std::string path = JoinPath(dir, u);
    // A file that is already gone is the result wanted here.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
      return Failed("Boot-out", kIO, Error::Path("remove", path, errno).Text());
  }
  // Makes the manager forget the removed units.
  if (Ran r = Systemctl({"daemon-reload"}); !r.ok) return Failed("Boot-out", kIO, r.why);
  return 0;
}

int Print(const Target& t) {
  if (UnitsOf(t.domain, t.label).empty()) return NotFound(t.domain.name, t.label);
  // `show` succeeds even for a unit the manager doesn't know, which is why LoadState is checked as
  // well as the exit status.
  Ran r = Systemctl(With(Manager(t.domain), {"show", "--property=LoadState,ActiveState,SubState,MainPID,SourcePath",
                                             "--", ServiceName(t.label)}));
  if (!r.ok) {
    if (t.domain.gui) return NotFound(t.domain.name, t.label);
    return Failed("Print", kIO, r.why);
  }
  auto p = Properties(r.out);
  if (p["LoadState"] == "not-found") return NotFound(t.domain.name, t.label);
  const long pid = std::atol(p["MainPID"].c_str());
  // This reference stays valid although later lookups may insert keys, as a std::map doesn't move
  // its elements.
  const std::string& active = p["ActiveState"];
  std::string state = "not running";
  // A job that is stopping still has its process and counts as running. "auto-restart" is the
  // pause of RestartSec before the next start, hence "spawn scheduled".
  if ((active == "active" || active == "reloading" || active == "deactivating") && pid > 0) state = "running";
  else if (active == "activating") state = p["SubState"] == "auto-restart" ? "spawn scheduled" : "spawning";

  std::string out = fmt::format("{}/{} = {{\n", t.domain.name, t.label);
  out += fmt::format("\tactive count = {}\n", state == "running" ? 1 : 0);
  out += fmt::format("\tpath = {}\n", Shown(p["SourcePath"]));
  out += fmt::format("\ttype = {}\n", t.domain.gui ? "LaunchAgent" : "LaunchDaemon");
  out += fmt::format("\tstate = {}\n\n", state);
  out += fmt::format("\tdomain = {}\n", t.domain.name);
  if (state == "running") out += fmt::format("\tpid = {}\n", pid);
  out += "}\n";
  fmt::print("{}", out);
  std::fflush(stdout);
  return 0;
}

int Kickstart(const Target& t, bool kill_first, bool show_pid) {
  if (UnitsOf(t.domain, t.label).empty()) return NotFound(t.domain.name, t.label);
  const auto mgr = Manager(t.domain);
  // `restart` also starts a job that isn't running. `start` leaves a running one alone, so without
  // -k the pid shown below may be that of a process started earlier.
  if (Ran r = Systemctl(With(mgr, {kill_first ? "restart" : "start", "--", ServiceName(t.label)})); !r.ok)
    return Failed("Kickstart", kIO, r.why);
  if (show_pid) {
    Ran r = Systemctl(With(mgr, {"show", "--property=MainPID", "--", ServiceName(t.label)}));
    // The job has been started by now, so failing to learn its pid, or a pid of 0 after a quick
    // exit, only leaves the line out.
    const long pid = r.ok ? std::atol(Properties(r.out)["MainPID"].c_str()) : 0;
    if (pid > 0) fmt::print("service spawned with pid: {}\n", pid);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace qvl::launchctl::systemd
