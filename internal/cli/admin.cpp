// The administrator gate (a re-run under sudo for a person at a terminal, a
// refusal for programs), settings read as JSON from standard input, and the
// desktop app's ticket.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "cli/internal.h"
#include "paths/paths.h"
#include "ui/ui.h"

// Gets a command the rights and input it needs. requireAdmin lets root through; otherwise it finds
// this program with exePath, runs it again under sudo, waits, and ends with the child's exit
// status. Settings travel from readStdinText, which caps the raw text, to decodeOneValue, which
// accepts exactly one JSON value. grantUID settles which user a ticket is for, and mintTicket asks
// the service for one over a Unix socket. The functions share the global options in G() and the
// hooks that tests replace.
extern char** environ;

namespace qvl::cli::detail {

bool stdinIsTerminal() { return hooks::StdinIsTerminal ? hooks::StdinIsTerminal() : isatty(0) == 1; }

// Linux adds " (deleted)", ten characters, to the link once the running file has been unlinked,
// for instance by an upgrade. Cutting it off gives the path where the replacement is expected.
Result<std::string> exePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error::Path("readlink", "/proc/self/exe", ec.value()));
  std::string s = p.string();
  if (s.ends_with(" (deleted)")) s.resize(s.size() - 10);
  if (!s.starts_with("/")) {
    if (s.starts_with("./")) s = s.substr(2);
    s = (std::filesystem::current_path(ec) / s).string();
  }
  return s;
}

// The program on the search path, or "".
static std::string LookPath(std::string_view name) {
  const char* path = getenv("PATH");
  for (const auto& dir : Split(path ? path : "", ":")) {
    const std::string p = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    struct stat st {};
    // A directory or an unexecutable file of the right name is passed over and the search goes on.
    if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// _exit skips the stdio flush that exit would do, so both streams are flushed by hand. A hook may
// return, so a caller still needs a return after this.
static void ExitNow(int code) {
  fflush(stdout);
  fflush(stderr);
  if (hooks::Exit) return hooks::Exit(code);
  _exit(code);
}

// Ok comes back only as root. When the sudo run succeeds the answer is still a failure,
// errContinued, because the child has done the work and this process must not do it again.
Status requireAdmin() {
  if (geteuid() == 0) {
    // Takes write permission from group and others: a file created with mode 0666 ends up 0644.
    umask(022);
    return Ok();
  }
  // With yes set no prompt is shown, so sudo, which may ask for a password, is not tried.
  if (G().yes) return Fail(Error::Refusal("this needs administrator rights: run it as administrator"));
  auto exe = exePath();
  if (!exe) return Fail(exe.error());
  const std::string sudo = LookPath("sudo");
  if (sudo.empty() || !stdinIsTerminal()) {
    const auto& a = G().args;
    std::string typed = a.empty() ? "qvl" : std::filesystem::path(a[0]).filename().string();
    for (size_t i = 1; i < a.size(); ++i) typed += " " + a[i];
    return Fail(Error::Refusal("this needs root: run it as `sudo " + typed + "`"));
  }
  const std::string notice = "\n " + [] {
    ui::Style mark = ui::Warning;
    mark.bold = true;
    return mark.Render("!");
  }() + " " + ui::Text.Render("This needs root.") + ui::Muted.Render(" Asking sudo:") + "\n";
  fwrite(notice.data(), 1, notice.size(), stdout);
  // The notice has to leave the buffer before sudo writes its own prompt to the terminal.
  fflush(stdout);

  std::vector<std::string> argv = {sudo, *exe};
  // The first argument is replaced by the absolute path, so `qvl alerts` runs as sudo, that path,
  // then `alerts`. An empty argument list has nothing to skip.
  argv.insert(argv.end(), G().args.begin() + (G().args.empty() ? 0 : 1), G().args.end());
  std::vector<char*> cargv;
  // These pointers reach into argv's strings, so argv must not change until the spawn is done.
  for (auto& s : argv) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns its error number and doesn't report through errno.
  if (int rc = posix_spawn(&pid, sudo.c_str(), nullptr, nullptr, cargv.data(), environ); rc != 0)
    return Fail(Error::Wrapping("could not run sudo: " + Error::Errno(rc).Text(), Error::Errno(rc)));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return Fail(Error::Wrapping("could not run sudo: " + Error::Errno(errno).Text(), Error::Errno(errno)));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Fail(errContinued);
  // A child ended by a signal has no exit code, so 255 stands for it.
  ExitNow(WIFEXITED(status) ? WEXITSTATUS(status) : 255);
  return Fail(errContinued);  // reached only when a test replaced the exit
}

// ---- Settings on standard input ------------------------------------------------

static constexpr size_t kMaxStdin = 65536;

Result<std::string> readStdinText(std::string_view example) {
  if (stdinIsTerminal())
    return Fail(Error::Refusal("this reads its settings as JSON on standard input, e.g.\n  " + std::string(example)));
  std::string text;
  char buf[8192];
  // Reading goes one byte past the limit on purpose: 65536 bytes are accepted, and a 65537th shows
  // that there was too much.
  while (text.size() <= kMaxStdin) {
    const ssize_t n = read(0, buf, std::min(sizeof buf, kMaxStdin + 1 - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Path("read", "standard input", errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (text.size() > kMaxStdin) return Fail(Error::Refusal("too much on standard input"));
  return text;
}

static bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the first JSON value of the text ends (its length from the start),
// found by nesting and string scanning; the value is parsed properly after.
static size_t FirstValueEnd(std::string_view s) {
  // For `{"a":1} {}` the result is 7, the length of the first object. Leading white space is
  // included in the length.
  size_t i = 0;
  while (i < s.size() && IsJSONSpace(s[i])) ++i;
  if (i == s.size()) return s.size();
  if (s[i] == '"' || s[i] == '{' || s[i] == '[') {
    int depth = 0;
    bool in_str = false;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (in_str) {
        // Jumps over the escaped character, so the quote in `\"` doesn't close the string.
        if (c == '\\') ++i;
        else if (c == '"') {
          in_str = false;
          if (depth == 0) return i + 1;
        }
        continue;
      }
      if (c == '"') in_str = true;
      else if (c == '{' || c == '[') ++depth;
      else if (c == '}' || c == ']') {
        // Bracket kinds aren't matched here: `{]` counts as closed and is left for the parser to
        // reject.
        if (--depth <= 0) return i + 1;
      }
    }
    // An unclosed value takes the whole text, so the parser reports the error.
    return s.size();
  }
  while (i < s.size() && !IsJSONSpace(s[i]) && s[i] != '{' && s[i] != '[' && s[i] != '"') ++i;
  // A bare number or word also ends where another value opens: `5{}` gives 1, and the braces are
  // then refused as a second value.
  return i;
}

// Parsing comes before the check for leftovers, so a broken first value is reported as such. out
// is changed only on success.
Status decodeOneValue(std::string_view text, jsonf::Json& out) {
  const size_t end = FirstValueEnd(text);
  auto bad = [](const Error& e) {
    return Error::Wrapping("standard input isn't the settings this takes: " + e.Text(), e);
  };
  auto j = jsonf::Parse(text.substr(0, end));
  if (!j) return Fail(bad(j.error()));
  for (char c : text.substr(end))
    if (!IsJSONSpace(c)) return Fail(Error::Refusal("standard input has more than one set of settings"));
  out = std::move(*j);
  return Ok();
}

// ---- The app's ticket -------------------------------------------------------------

Result<long long> grantUID(long long uid) {
  // The first of the two variables that is set and not empty decides. A negative uid means none
  // was given: with PKEXEC_UID=1000, -1 yields 1000, 1000 is confirmed and 1001 is refused.
  for (const char* var : {"PKEXEC_UID", "SUDO_UID"}) {
    const char* v = getenv(var);
    if (!v || !*v) continue;
    std::string_view s(v);
    if (s.starts_with("+")) s.remove_prefix(1);
    // Ten digits hold INT_MAX and can't overflow stoll; 9999999999 passes here and fails the range
    // check below.
    const bool digits = !s.empty() && s.size() <= 10 && s.find_first_not_of("0123456789") == std::string_view::npos;
    const long long n = digits ? std::stoll(std::string(s)) : -1;
    if (!digits || n > INT_MAX) return Fail(Error::Refusal(std::string("odd ") + var));
    if (uid < 0 || uid == n) return n;
    return Fail(Error::Refusal("that isn't who asked"));
  }
  if (uid >= 0) return uid;
  return Fail(Error::Refusal("whom for? (--uid)"));
}

static std::string AppSocket() {
  if (hooks::AppSocket) return hooks::AppSocket();
  return paths::Root() + "/var/run/bris-vane-app/helper.sock";
}

static bool IsTicket(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<std::string> mintTicket(long long uid) {
  const std::string path = AppSocket();
  auto not_answering = [](const Error& cause) {
    return Error::Wrapping("QVL's service isn't answering\n" + cause.Text(), cause);
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= keeps one byte for the terminating zero, which the zeroed addr already holds.
  if (path.size() >= sizeof addr.sun_path) return Fail(not_answering(Error::Path("dial", path, ENAMETOOLONG)));
  std::copy(path.begin(), path.end(), addr.sun_path);
  File sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0), path);
  if (sock.Fd() < 0) return Fail(not_answering(Error::Path("dial", path, errno)));
  if (connect(sock.Fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return Fail(not_answering(Error::Path("dial unix", path, errno)));
    // The socket is non-blocking so that connecting can be limited to three seconds. Being
    // writable only says the attempt has ended; SO_ERROR says how.
    pollfd p{sock.Fd(), POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (poll(&p, 1, 3000) != 1) return Fail(not_answering(Error::Path("dial unix", path, ETIMEDOUT)));
    getsockopt(sock.Fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) return Fail(not_answering(Error::Path("dial unix", path, err)));
  }
  const int flags = fcntl(sock.Fd(), F_GETFL);
  // The timeouts below work on blocking calls, so blocking mode is restored first. They limit a
  // single send or receive to 120 seconds, not the whole exchange.
  fcntl(sock.Fd(), F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{120, 0};
  setsockopt(sock.Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(sock.Fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  jsonf::Json req = jsonf::Json::object();
  req["op"] = "mint";
  req["uid"] = uid;
  const std::string line = jsonf::Dump(req, -1) + "\n";
  for (std::string_view rest = line; !rest.empty();) {
    // MSG_NOSIGNAL turns a closed connection into an error where SIGPIPE would end the process. A
    // partial send leaves the rest for the next round.
    const ssize_t n = send(sock.Fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Error::Path("write", path, errno));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Closing the sending half marks the end of the request while the answer can still be read.
  shutdown(sock.Fd(), SHUT_WR);

  std::string answer;
  constexpr size_t kMaxAnswer = 64u << 20;
  for (;;) {
    char buf[16384];
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * 8)];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    const ssize_t n = recvmsg(sock.Fd(), &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Path("read", path, errno));
    // No file is wanted with a ticket: close any that came along.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        // cmsg_len counts the header too; subtracting CMSG_LEN(0) leaves the descriptors, so 8
        // bytes mean two.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const int* fds = reinterpret_cast<const int*>(CMSG_DATA(c));
        for (size_t k = 0; k < count; ++k) close(fds[k]);
      }
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
    if (answer.size() > kMaxAnswer) return Fail("answer too long");
  }
  const Error odd = Error::New("QVL's service gave an odd answer");
  auto j = jsonf::Parse(answer);
  if (!j || !j->is_object() || !j->contains("ok") || !(*j)["ok"].is_boolean()) return Fail(odd);
  if (!(*j)["ok"].get<bool>()) {
    const auto& e = (*j)["error"];
    return Fail(Error::Refusal(e.is_string() ? e.get<std::string>() : std::string("the service said no")));
  }
  const auto& res = (*j)["result"];
  if (!res.is_object() || !res.contains("ticket") || !res["ticket"].is_string()) return Fail(odd);
  std::string ticket = res["ticket"].get<std::string>();
  // Even a well-formed answer is refused unless the ticket is 64 lowercase hex digits.
  if (!IsTicket(ticket)) return Fail(odd);
  return ticket;
}

}  // namespace qvl::cli::detail
