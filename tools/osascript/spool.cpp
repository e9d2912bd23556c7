/*
 * Keeps requests and their answers as JSON lines in one private directory per user id. Open comes
 * first and yields the directory path; Append adds a request to spool.jsonl there and returns its
 * random id, which WaitAnswer then looks for in answers.jsonl. The two files are the only state
 * the calls share, and each is checked for ownership whenever it is opened.
 */
#include "spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"

namespace qvl::spool {
namespace {

std::string root() {
  const char* v = getenv(std::string(kRootVar).c_str());
  return v && *v ? v : std::string(kDefaultRoot);
}

// An open file of the spool that is a regular file of the caller's, not a
// link and not a second name of another file.
Result<File> openOwn(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::Path("open", path, errno));
  File f(fd, path);
  struct stat st{};
  // Checks the open descriptor rather than the path, so the file examined is the file used even if
  // the name is replaced meanwhile.
  if (fstat(fd, &st) != 0) return Fail(Error::Path("stat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != getuid() || st.st_nlink != 1 || (st.st_mode & 077) != 0)
    return Fail(Error::Refusal(path + " isn't a private file of this account: refused"));
  return f;
}

}  // namespace

Result<std::string> Open() {
  const std::string base = root();
  // mkdir's mode is reduced by the umask: under 022, 01733 would become 01711 and other users
  // couldn't create their directories here. Hence the chmod, done only by the call that created
  // the base.
  if (mkdir(base.c_str(), 01733) == 0) (void)chmod(base.c_str(), 01733);
  const std::string dir = JoinPath(base, std::to_string(getuid()));
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::Path("mkdir", dir, errno));
  struct stat st{};
  // An existing directory is accepted above, so its owner and mode are checked here; lstat makes a
  // link at that name fail S_ISDIR.
  if (lstat(dir.c_str(), &st) != 0) return Fail(Error::Path("stat", dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0)
    return Fail(Error::Refusal(dir + " isn't a private folder of this account: refused"));
  return dir;
}

Result<std::string> Append(const std::string& dir, jsonf::Json entry) {
  const std::string id = RandomHex(8);
  jsonf::Json line = {{"id", id}};
  for (auto& [k, v] : entry.items()) line[k] = v;
  auto f = openOwn(JoinPath(dir, "spool.jsonl"), O_WRONLY | O_APPEND | O_CREAT);
  if (!f) return Fail(f.error());
  if (flock(f->Fd(), LOCK_EX) != 0) return Fail(Error::Path("lock", f->Name(), errno));
  const std::string text = jsonf::Dump(line, -1) + "\n";
  if (write(f->Fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return Fail(Error::Path("write", f->Name(), errno));
  return id;
}

Result<std::string> WaitAnswer(const std::string& dir, const std::string& id) {
  const std::string path = JoinPath(dir, "answers.jsonl");
  // A missing file means no answer yet; other errors end the wait. Each round rereads the whole
  // file, so a half-written line skipped now is seen once complete.
  for (;;) {
    auto f = openOwn(path, O_RDONLY);
    if (!f && !IsNotExist(f.error())) return Fail(f.error());
    if (f) {
      auto text = f->ReadAll();
      if (!text) return Fail(text.error());
      for (const auto& line : Split(*text, "\n")) {
        auto j = jsonf::Parse(line);
        if (!j || !j->is_object()) continue;
        auto i = j->find("id");
        auto b = j->find("button");
        if (i != j->end() && b != j->end() && i->is_string() && b->is_string() && i->get<std::string>() == id)
          return b->get<std::string>();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool DesktopSession() {
  const char* run = getenv("XDG_RUNTIME_DIR");
  if (!run || !*run) return false;
  struct stat st{};
  return stat(JoinPath(run, "bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace qvl::spool
