// The safe test's fake stealer: a copy of this very program, written under a
// fresh random name into a temporary folder and started as the person with
// the hidden command `test-reader`, which waits a moment, reads a little of a
// decoy and stays alive so that the service can catch and freeze it.
#include <curl/curl.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/hooks.h"
#include "cli/internal.h"
#include "install/install.h"

namespace qvl::cli::detail {

using namespace std::chrono_literals;

// Holds both sides of the test: starting the copy, and what the copy does once it runs.
// startTestReader writes the program's bytes into the first of these folders that works, and
// spawnReader forks and executes the file as the person; a folder that fails leaves a note and the
// next is tried. The testReader it returns owns the process and the file until Close ends both. In
// the copy, the command added by addTestReaderCmd leads to readerRun, so its name must match the
// "test-reader" that spawnReader passes.
std::vector<std::string> testReaderDirs() {
  const char* tmp = getenv("TMPDIR");
  return {tmp && *tmp ? std::string(tmp) : std::string("/tmp"), "/private/tmp", "/Users/Shared"};
}

// May be called twice: child is set to -1 after the first time, so a pid the system has since
// given to another process isn't killed, and a second unlink just fails.
void testReader::Close() {
  if (child > 0) {
    kill(child, SIGKILL);
    // Bounded: a process that doesn't end within 5 s is given up on.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      const pid_t r = waitpid(child, nullptr, WNOHANG);
      // waitpid returns 0 while the child still runs. An error other than EINTR, such as a child
      // already reaped, also ends the wait.
      if (r == child || (r < 0 && errno != EINTR)) break;
      std::this_thread::sleep_for(10ms);
    }
    child = -1;
  }
  if (!Path.empty()) unlink(Path.c_str());
}

namespace {

// Starts the copy in a session of its own, cwd "/", with exactly the given
// environment, as uid/gid when this process is root. The exec's failure comes
// back through a pipe that closes on exec.
Result<pid_t> spawnReader(const std::string& path, const std::string& decoy, const std::vector<std::string>& env,
                          uid_t uid, gid_t gid) {
  // argv and envp only point into args and envCopy, so these must stay unchanged until the exec.
  // They are built before the fork, which spares the child from allocating memory.
  std::vector<std::string> args = {path, "test-reader", decoy};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  const bool root = geteuid() == 0;

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::Errno(errno));
  const pid_t pid = fork();
  if (pid < 0) {
    // Kept first, because the two close calls may change errno.
    const int e = errno;
    close(fds[0]);
    close(fds[1]);
    return Fail(Error::Errno(e));
  }
  if (pid == 0) {
    close(fds[0]);
    auto die = [&](int e) {
      (void)!write(fds[1], &e, sizeof e);
      // _exit skips the exit handlers and the output buffers inherited from the parent, which
      // would otherwise run or be written twice.
      _exit(127);
    };
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) die(errno);
    for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
    // This descriptor has no close-on-exec flag, so it would stay open in the reader; at 2 or
    // below it is itself one of the standard three.
    if (null > 2) close(null);
    if (setsid() < 0) die(errno);
    if (chdir("/") != 0) die(errno);
    if (root) {
      // The order matters: after setuid the process is no longer root and could change neither its
      // groups nor its gid. setgroups drops the extra groups inherited from root.
      if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) die(errno);
    }
    execve(path.c_str(), argv.data(), envp.data());
    die(errno);
  }
  // The parent must close its own write end, or the read below would wait forever after a
  // successful exec.
  close(fds[1]);
  int err = 0;
  ssize_t n;
  do n = read(fds[0], &err, sizeof err);
  while (n < 0 && errno == EINTR);
  close(fds[0]);
  // A full int is the errno of a step that failed in the child, which is then reaped. After a
  // successful exec the pipe closes empty and n is 0.
  if (n == static_cast<ssize_t>(sizeof err)) {
    waitpid(pid, nullptr, 0);
    return Fail(Error::Errno(err));
  }
  return pid;
}

}  // namespace

// exe holds the bytes of the program, not its path. On success the caller must call Close on the
// result, or the file and the process stay.
Result<testReader> startTestReader(std::string_view exe, const std::string& decoy) {
  auto who = settingsPerson();
  if (!who) return Fail(who.error());
  const config::UserInfo person = *who;
  uint32_t uid = 0;
  {
    const std::string& s = person.SID;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), uid);
    // The whole SID must be a decimal uid: "501" passes, "501x" and an empty one don't. 0 is
    // refused so that the reader doesn't run as root.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || uid == 0)
      return Fail(Error::Refusal("can't tell which account to run the fake stealer as"));
  }
  // The group comes from the account's entry, else from the owner of the profile folder, else it
  // stays equal to the uid.
  gid_t gid = uid;
  {
    struct passwd pw {
    }, *found = nullptr;
    char buf[16384];
    struct stat st {};
    // getpwuid_r also returns 0 when there is no such account; only found tells the two apart.
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
      gid = pw.pw_gid;
    else if (!person.Profile.empty() && stat(person.Profile.c_str(), &st) == 0)
      gid = st.st_gid;
  }
  const std::string name = "qvl-test-" + RandomHex(8);
  const std::vector<std::string> env = {"HOME=" + person.Profile, "USER=" + person.Name, "LOGNAME=" + person.Name,
                                        "PATH=/usr/local/bin:/usr/bin:/bin"};
  std::vector<std::string> notes;
  for (const auto& dir : testReaderDirs()) {
    const std::string path = dir + "/" + name;
    // Never through a link: a name that exists in any form is refused.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd < 0) {
      notes.push_back(fmt::format("create {}: {}", path, std::strerror(errno)));
      continue;
    }
    std::string failed;
    // write may take only part of the data, so done moves on by what was written, and an
    // interrupted call is repeated.
    for (size_t done = 0; done < exe.size() && failed.empty();) {
      const ssize_t n = write(fd, exe.data() + done, exe.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        failed = fmt::format("write {}: {}", path, std::strerror(errno));
      else
        done += static_cast<size_t>(n);
    }
    // The mode given to open is cut by the umask: under 077 the file would get 0700, and the
    // person couldn't run a file that root owns.
    if (failed.empty() && fchmod(fd, 0755) != 0) failed = fmt::format("chmod {}: {}", path, std::strerror(errno));
    // Closed before the start, since the system may refuse to execute a file still open for
    // writing; close can also report a late write error.
    if (close(fd) != 0 && failed.empty()) failed = fmt::format("close {}: {}", path, std::strerror(errno));
    if (!failed.empty()) {
      unlink(path.c_str());
      notes.push_back(failed);
      continue;
    }
    auto pid = spawnReader(path, decoy, env, uid, gid);
    if (!pid) {
      unlink(path.c_str());
      notes.push_back(fmt::format("start {}: {}", path, pid.error().Text()));
      continue;
    }
    return testReader{.Path = path, .PID = static_cast<uint32_t>(*pid), .As = "as " + person.Name, .child = *pid};
  }
  return Fail(exitf("start the fake stealer: [{}]", JoinStrings(notes, " ")));
}

// ---- The reader itself ----------------------------------------------------------------

namespace {

// Claims the whole reply as handled: any other count makes curl abort the transfer, and without a
// callback curl prints the reply.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// One POST of the test's words; every failure is ignored.
void sendBeacon(const std::string& url) {
  CURL* c = curl_easy_init();
  if (!c) return;
  static const char body[] = "qvl end-to-end test";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/plain");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body);
  // The length leaves out the closing zero byte: 19 bytes are sent. curl doesn't copy the body,
  // which is why it is static.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(sizeof body - 1));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  (void)curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
}

// Pointers to the command's own flag values, which are only filled in when the command line is
// parsed, so they are read at run time.
struct ReaderFlags {
  std::string* beacon = nullptr;
  std::string* send = nullptr;
  long long* at = nullptr;
  long long* stay = nullptr;
  std::string* act = nullptr;
};

Status readerRun(const ReaderFlags& f, const std::vector<std::string>& paths) {
  // Milliseconds: a negative or huge value would overflow the wait.
  constexpr long long kHour = 3'600'000;
  if (*f.stay < 0 || *f.stay > kHour) return Fail(Error::Refusal("--stay is 0 to 3600000 (milliseconds)"));
  // The check for a negative value comes first, so the subtraction can't overflow. A time already
  // past is accepted and adds no wait.
  if (*f.at < 0 || *f.at - Now().UnixMilli() > kHour)
    return Fail(Error::Refusal("--at is a time in milliseconds since 1970, at most an hour from now"));
  // Kept in memory for the life of the process, never used.
  volatile const char* beacon = f.beacon->c_str();
  (void)beacon;
  // Counts towards --at: with a time 2000 ms ahead, about 1300 ms are left to wait afterwards.
  Sleep(700ms);
  if (*f.at > 0) {
    const auto left = std::chrono::milliseconds(*f.at - Now().UnixMilli());
    if (left > 0ms) Sleep(left);
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) Sleep(300ms);
    // Sent once, after the first path and before the second, so with a single path nothing is
    // sent.
    if (i == 1 && !f.send->empty()) sendBeacon(*f.send);
    const std::string& p = paths[i];
    if (*f.act == "delete") {
      unlink(p.c_str());
      continue;
    }
    if (*f.act == "overwrite") {
      // Neither creates nor truncates: a missing file stays missing, and in an existing one only
      // the first 16 bytes change.
      const int fd = open(p.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        static const char x[16] = {'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X'};
        (void)!write(fd, x, sizeof x);
        close(fd);
      }
      continue;
    }
    const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[512] = {};
      (void)!read(fd, buf, sizeof buf);
      close(fd);
    }
  }
  // A --stay of 0, the default, means 60 seconds rather than no wait.
  Sleep(*f.stay > 0 ? std::chrono::milliseconds(*f.stay) : std::chrono::milliseconds(60s));
  return Ok();
}

}  // namespace

void addTestReaderCmd(Command& root) {
  auto c = NewCommand("test-reader <path>...", "");
  c->Hidden = true;
  c->Args = ArgRule::MinArgs(1);
  // Shared with the handler, because the struct must outlive this function. The values it points
  // to belong to the command.
  auto f = std::make_shared<ReaderFlags>();
  f->beacon = &c->String("beacon", "", "", "");
  f->send = &c->String("send", "", "", "");
  f->at = &c->Int("at", "", 0, "");
  f->stay = &c->Int("stay", "", 0, "");
  f->act = &c->String("do", "", "", "");
  c->Run = [f](Command&, const std::vector<std::string>& args) { return readerRun(*f, args); };
  root.Add(std::move(c));
}

}  // namespace qvl::cli::detail
