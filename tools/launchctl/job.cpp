/*
 * Turns command text and parsed property lists into checked domains, targets and jobs, and keeps a
 * record of each job in a folder of its own. Labels and domain names are checked before they
 * become parts of a path, so JobDir can simply join them. Two files in that folder link the
 * processes: a lock, which marks the job as loaded while it is held, and a JSON status, written by
 * WriteStatus and read back by ReadStatus. The lock alone answers whether a job is loaded, since a
 * keeper that is killed leaves its status file behind. The folder must exist before either file is
 * opened for writing.
 */
#include "job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "systemd.h"

namespace qvl::launchctl {

// A variable that is set but empty counts as unset; otherwise the state paths would start at the
// root folder.
std::string StateDir() {
  const char* v = getenv(kStateVar);
  return v && *v ? std::string(v) : std::string(kDefaultState);
}

namespace {

// Takes the whole text or nothing: from_chars stops at the first character that is no digit, so
// "501x" is caught by the end check. A sign, an empty text or a number too large for uid_t is
// refused too.
bool ParseUID(std::string_view text, uid_t& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && p == text.data() + text.size();
}

Error Wrong(std::string_view key, std::string_view want, const Value& v) {
  return Error::New(fmt::format("{}: expected {}, found {}", key, want, KindName(v.kind)));
}

// An optional whole number of seconds, at least `min`.
Status Seconds(const Value& dict, std::string_view key, int min, int& out) {
  // An absent key leaves `out` as it was, so the default set in Job stands.
  const Value* v = dict.Find(key);
  if (!v) return Ok();
  if (v->kind != Value::Kind::Integer) return Fail(Wrong(key, "integer", *v));
  // The upper bound, 2^30, keeps the narrowing to int below from losing anything.
  if (v->integer < min || v->integer > 1 << 30) return Fail(fmt::format("{}: out of range: {}", key, v->integer));
  out = static_cast<int>(v->integer);
  return Ok();
}

Status Flag(const Value& dict, std::string_view key, bool& out) {
  const Value* v = dict.Find(key);
  if (!v) return Ok();
  if (v->kind != Value::Kind::Bool) return Fail(Wrong(key, "boolean", *v));
  out = v->boolean;
  return Ok();
}

constexpr int kLockMode = 0644;

// A start and length of 0 cover the file to its end whatever its size, so the lock works on an
// empty file. The zeroed l_pid matters too: the F_OFD_ commands fail with EINVAL when it is not 0.
flock64 WholeFile(short type) {
  flock64 l{};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  return l;
}

}  // namespace

// The name is rebuilt from the parsed number, so "gui/0501" and "gui/501" both give "gui/501" and
// lead to the same folder. "system" and "gui/0" share the user ID 0; only the name and the gui
// flag tell them apart.
std::optional<Domain> ParseDomain(std::string_view text) {
  if (text == "system") return Domain{"system", 0, false};
  if (!text.starts_with("gui/")) return std::nullopt;
  uid_t uid = 0;
  if (!ParseUID(text.substr(4), uid)) return std::nullopt;
  return Domain{fmt::format("gui/{}", uid), uid, true};
}

bool ValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 255 || label == "." || label == "..") return false;
  // Read as unsigned so that the bytes of UTF-8 text, 0x80 and up, are not taken for negative
  // values and refused as control characters.
  for (unsigned char c : label)
    if (c == '/' || c < 0x20 || c == 0x7F) return false;
  return true;
}

// For "gui/501/com.example.job" the domain is "gui/501" and the label "com.example.job". A bare
// "gui/501" splits into "gui" and "501" and fails, because "gui" alone is no domain.
std::optional<Target> ParseTarget(std::string_view text) {
  // The domain is everything before the last slash.
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto d = ParseDomain(text.substr(0, slash));
  const std::string_view label = text.substr(slash + 1);
  if (!d || !ValidLabel(label)) return std::nullopt;
  return Target{*d, std::string(label)};
}

// Stops at the first key that doesn't fit. The domain and path of the job are not part of the
// property list, so they are left at their defaults for the caller to fill in.
Result<Job> JobFrom(const Value& plist) {
  if (plist.kind != Value::Kind::Dict) return Fail(Wrong("the property list", "dictionary", plist));
  Job j;
  const Value* label = plist.Find("Label");
  if (!label) return Fail("Label: missing");
  if (label->kind != Value::Kind::String) return Fail(Wrong("Label", "string", *label));
  if (!ValidLabel(label->text)) return Fail(fmt::format("Label: not usable: {}", Quote(label->text)));
  j.label = label->text;

  if (const Value* args = plist.Find("ProgramArguments")) {
    if (args->kind != Value::Kind::Array) return Fail(Wrong("ProgramArguments", "array", *args));
    for (const Value& a : args->items) {
      if (a.kind != Value::Kind::String) return Fail(Wrong("ProgramArguments", "strings", a));
      j.args.push_back(a.text);
    }
  }
  if (const Value* prog = plist.Find("Program")) {
    if (prog->kind != Value::Kind::String) return Fail(Wrong("Program", "string", *prog));
    j.program = prog->text;
  }
  // Each of the two keys stands in for the other. When both are given, Program is the file to run
  // and the first argument is only what the program sees as its own name.
  if (j.program.empty() && !j.args.empty()) j.program = j.args.front();
  if (j.args.empty() && !j.program.empty()) j.args.push_back(j.program);
  if (j.program.empty()) return Fail("neither Program nor ProgramArguments names a program");
  // Arguments reach the program as C strings, which would end at a zero byte.
  for (const std::string& a : j.args)
    if (a.find('\0') != std::string::npos) return Fail("ProgramArguments: a zero byte in an argument");

  if (auto st = Flag(plist, "RunAtLoad", j.run_at_load); !st) return Fail(st.error());
  if (const Value* k = plist.Find("KeepAlive")) {
    // A dictionary of conditions keeps the job alive too; the conditions
    // themselves are not told apart here.
    if (k->kind == Value::Kind::Dict) j.keep_alive = true;
    else if (auto st = Flag(plist, "KeepAlive", j.keep_alive); !st) return Fail(st.error());
  }
  if (auto st = Seconds(plist, "ThrottleInterval", 0, j.throttle); !st) return Fail(st.error());
  if (auto st = Seconds(plist, "ExitTimeOut", 0, j.exit_timeout); !st) return Fail(st.error());
  // At least 1, because 0 in a Job means that there is no interval.
  if (auto st = Seconds(plist, "StartInterval", 1, j.start_interval); !st) return Fail(st.error());
  if (const Value* u = plist.Find("Umask")) {
    // Stays -1 when a string doesn't parse in full, so that the range check refuses it. Strings
    // are read as octal and integers taken as they are: "022" and 18 give the same mask.
    int64_t mask = -1;
    if (u->kind == Value::Kind::Integer) {
      mask = u->integer;
    } else if (u->kind == Value::Kind::String) {
      int m = 0;
      auto [p, ec] = std::from_chars(u->text.data(), u->text.data() + u->text.size(), m, 8);
      if (!u->text.empty() && ec == std::errc() && p == u->text.data() + u->text.size()) mask = m;
    } else {
      return Fail(Wrong("Umask", "integer", *u));
    }
    if (mask < 0 || mask > 0777) return Fail(fmt::format("Umask: out of range: {}", Quote(u->text)));
    j.umask = static_cast<mode_t>(mask);
  }
  return j;
}

std::string JobDir(const Domain& d, std::string_view label) {
  return fmt::format("{}/{}/{}", StateDir(), d.name, label);
}

std::string StatusFile(const std::string& dir) { return JoinPath(dir, "status"); }

Status WriteStatus(const std::string& dir, const JobStatus& s) {
  nlohmann::json j = {
      {"label", s.job.label},
      {"domain", s.job.domain.name},
      {"path", s.job.path},
      {"program", s.job.program},
      {"arguments", s.job.args},
      {"runAtLoad", s.job.run_at_load},
      {"keepAlive", s.job.keep_alive},
      {"throttle", s.job.throttle},
      {"exitTimeout", s.job.exit_timeout},
      {"startInterval", s.job.start_interval},
      {"umask", s.job.umask},
      {"keeper", s.keeper},
      {"state", s.state},
      {"pid", s.pid},
      {"runs", s.runs},
      {"lastExit", s.last_exit},
      {"lastSignal", s.last_signal},
      {"handled", s.handled},
  };
  // Arguments may hold any bytes; the file is ours alone, so keep them.
  const std::string text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // Written beside the real file and renamed over it, so a reader finds either the old status or
  // the new one, never a part. The process ID keeps two writers off each other's temporary file.
  const std::string tmp = JoinPath(dir, fmt::format(".status.{}.tmp", getpid()));
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::Path("open", tmp, errno));
  // The mode given to open is cut by the umask; this sets it in full.
  fchmod(fd, 0644);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing sets no errno, so it is reported as EIO instead of being tried
      // forever. The error is saved before close and unlink can change errno.
      const int e = n < 0 ? errno : EIO;
      close(fd);
      unlink(tmp.c_str());
      return Fail(Error::Path("write", tmp, e));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  close(fd);
  if (rename(tmp.c_str(), StatusFile(dir).c_str()) != 0) {
    const int e = errno;
    unlink(tmp.c_str());
    return Fail(Error::Path("rename", tmp, e));
  }
  return Ok();
}

// Every field is required: at() throws on an absent key and get() on a wrong type, and both end as
// a failure. The user ID and gui flag are not stored but worked out again from the domain's name.
Result<JobStatus> ReadStatus(const std::string& dir) {
  auto text = ReadFile(StatusFile(dir));
  if (!text) return Fail(text.error());
  try {
    const nlohmann::json j = nlohmann::json::parse(*text);
    JobStatus s;
    s.job.label = j.at("label").get<std::string>();
    auto d = ParseDomain(j.at("domain").get<std::string>());
    if (!d) return Fail("status: bad domain");
    s.job.domain = *d;
    s.job.path = j.at("path").get<std::string>();
    s.job.program = j.at("program").get<std::string>();
    s.job.args = j.at("arguments").get<std::vector<std::string>>();
    s.job.run_at_load = j.at("runAtLoad").get<bool>();
    s.job.keep_alive = j.at("keepAlive").get<bool>();
    s.job.throttle = j.at("throttle").get<int>();
    s.job.exit_timeout = j.at("exitTimeout").get<int>();
    s.job.start_interval = j.at("startInterval").get<int>();
    s.job.umask = j.at("umask").get<mode_t>();
    s.keeper = j.at("keeper").get<pid_t>();
    s.state = j.at("state").get<std::string>();
    s.pid = j.at("pid").get<pid_t>();
    s.runs = j.at("runs").get<long>();
    s.last_exit = j.at("lastExit").get<int>();
    s.last_signal = j.at("lastSignal").get<int>();
    s.handled = j.at("handled").get<long>();
    return s;
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("status of {}: {}", dir, e.what()));
  }
}

Result<File> TakeJobLock(const std::string& dir) {
  const std::string path = JoinPath(dir, "lock");
  File f(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockMode), path);
  if (!f.IsOpen()) return Fail(Error::Path("open", path, errno));
  // An open-file-description lock: it stays with the file through fork, so
  // the keeper holds it once the loading command is gone, and other
  // processes can test it without taking it.
  flock64 l = WholeFile(F_WRLCK);
  // A lock held elsewhere may be reported as EACCES or EAGAIN; callers get EAGAIN for both. The
  // lock lasts until the last copy of the descriptor is closed, so the returned File must be kept
  // open.
  if (fcntl(f.Fd(), F_OFD_SETLK, &l) != 0) return Fail(Error::Path("lock", path, errno == EACCES ? EAGAIN : errno));
  return f;
}

bool Loaded(const std::string& dir) {
  const std::string path = JoinPath(dir, "lock");
  // Reading is enough for a test, so users who cannot write the lock file can ask too. The file
  // stays after its keeper has gone, so its presence proves nothing.
  File f(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC), path);
  if (!f.IsOpen()) return false;
  flock64 l = WholeFile(F_WRLCK);
  if (fcntl(f.Fd(), F_OFD_GETLK, &l) != 0) return false;
  // The kernel overwrites `l` with a lock that stands in the way, or sets only its type to F_UNLCK
  // when there is none.
  return l.l_type != F_UNLCK;
}

bool HasSession(uid_t uid) {
  struct stat st {};
  const std::string runtime = systemd::Root() + fmt::format("/run/user/{}", uid);
  if (stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != decltype(it)(); it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The real user ID, the first of the "Uid:" line.
    auto status = ReadFile(it->path().string() + "/status");
    // The process may have exited since the folder was listed; that is no reason to stop looking.
    if (!status) continue;
    // The newline ties the match to the start of a line; it and "Uid:" are the 5 characters
    // skipped below.
    const size_t at = status->find("\nUid:");
    if (at == std::string::npos) continue;
    unsigned real = 0;
    if (sscanf(status->c_str() + at + 5, "%u", &real) == 1 && real == uid) return true;
  }
  return false;
}

}  // namespace qvl::launchctl
