// The stand-in for macOS's dynamic-store tool, over the resolver file
// (QVL_RESOLV_CONF, default /etc/resolv.conf) and a small store of keys in
// QVL_SCUTIL_DIR (default /run/qvl-scutil).
//
//   scutil --dns   the resolver file in macOS's layout: the default resolver
//                  with its search domains and servers; while a session holds
//                  a DNS key that takes every name, that key as a
//                  supplemental resolver; then the scoped resolver of the
//                  loopback interface. QVL_SCUTIL_FIXTURE names a file whose
//                  text is printed before the scoped section.
//   scutil         a session reading commands from standard input: d.init,
//                  d.add KEY [*|#] VALUE…, d.show, add KEY [temporary], get
//                  KEY, show KEY, remove KEY, quit.
//
// A temporary key lives as long as the session that added it, as the
// configuration daemon drops it when its session goes. While one names DNS
// servers for every name (a supplemental match domain of ""), the resolver
// file names its first server, and the original text waits in the store
// until the key goes: when the session ends, when another program removes
// the key, or, after a kill or crash, when the session's watcher (a process
// of its own session, waiting on a pidfd) sees it gone. Any later use of the
// store also drops keys whose session is gone.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string Env(const char* name, const char* def) {
  const char* v = getenv(name);
  return v && *v ? v : def;
}
std::string ResolvPath() { return Env("QVL_RESOLV_CONF", "/etc/resolv.conf"); }
std::string StoreDir() { return Env("QVL_SCUTIL_DIR", "/run/qvl-scutil"); }
std::string OrigPath() { return StoreDir() + "/resolv.orig"; }

std::string ReadAll(const std::string& path, bool* ok = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (ok) *ok = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Written in place: the resolver file may be a bind mount, which a rename
// cannot replace.
void WriteInPlace(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  fsync(fd);
  close(fd);
}

void WriteAtomic(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  WriteInPlace(tmp, text);
  rename(tmp.c_str(), path.c_str());
}

// ---- values

struct Value {
  char kind = '*';  // '*' text array, '#' number array; a single value is an array of one here
  std::vector<std::string> items;
};
using Dict = std::map<std::string, Value>;

// Words split on blanks; double quotes group and may be empty.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size()) break;
    std::string w;
    while (i < line.size() && !isspace(static_cast<unsigned char>(line[i]))) {
      if (line[i] == '"') {
        const size_t end = line.find('"', i + 1);
        w += line.substr(i + 1, (end == std::string::npos ? line.size() : end) - i - 1);
        i = end == std::string::npos ? line.size() : end + 1;
      } else {
        w += line[i++];
      }
    }
    out.push_back(w);
  }
  return out;
}

std::string Show(const Dict& d) {
  std::string out = "<dictionary> {\n";
  for (const auto& [k, v] : d) {
    out += "  " + k + " : <array> {\n";
    for (size_t i = 0; i < v.items.size(); ++i) out += "    " + std::to_string(i) + " : " + v.items[i] + "\n";
    out += "  }\n";
  }
  return out + "}\n";
}

// The stored form: "owner PID START" (or "owner 0 0" for a lasting key), then
// one line a member: its name, its kind and its items, tab-separated.
std::string Encode(const Dict& d, pid_t pid, const std::string& start) {
  std::string out = "owner " + std::to_string(pid) + " " + start + "\n";
  for (const auto& [k, v] : d) {
    out += k + "\t" + v.kind;
    for (const auto& it : v.items) out += "\t" + it;
    out += "\n";
  }
  return out;
}

struct Entry {
  pid_t pid = 0;
  std::string start;
  Dict dict;
};

bool Decode(const std::string& text, Entry& e) {
  std::istringstream in(text);
  std::string line, word;
  if (!std::getline(in, line)) return false;
  std::istringstream head(line);
  if (!(head >> word >> e.pid >> e.start) || word != "owner") return false;
  while (std::getline(in, line)) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
      const size_t tab = line.find('\t', at);
      parts.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    if (parts.size() < 2 || parts[1].size() != 1) continue;
    Value v{parts[1][0], {parts.begin() + 2, parts.end()}};
    e.dict[parts[0]] = v;
  }
  return true;
}

// ---- processes

// The process's start (field 22 of its stat), or "" when it is gone or a
// zombie.
std::string StartOf(pid_t pid) {
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(stat.substr(close + 2));
  std::string field, state;
  rest >> state;
  if (state == "Z" || state == "X") return "";
  for (int i = 4; i <= 22; ++i) rest >> field;
  return field;
}

bool Alive(const Entry& e) { return e.pid == 0 || (!e.start.empty() && StartOf(e.pid) == e.start); }

// ---- the store

class Store {
 public:
  // Only a writer makes the store: looking at keys, or removing one, leaves
  // a system that never held any untouched.
  explicit Store(bool create = false) {
    std::error_code ec;
    if (!create && !fs::is_directory(StoreDir() + "/keys", ec)) return;
    fs::create_directories(StoreDir() + "/keys", ec);
    chmod(StoreDir().c_str(), 0700);
    lock_ = open((StoreDir() + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ >= 0) flock(lock_, LOCK_EX);
    Sweep();
  }
  ~Store() {
    if (lock_ >= 0) close(lock_);
  }

  static std::string FileOf(const std::string& key) {
    std::string name;
    for (char c : key) {
      if (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == ':') {
        name += c;
      } else {
        char hex[4];
        snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
        name += hex;
      }
    }
    return StoreDir() + "/keys/" + name;
  }

  bool Get(const std::string& key, Entry& e) {
    bool ok = false;
    const std::string text = ReadAll(FileOf(key), &ok);
    return ok && Decode(text, e);
  }

  void Put(const std::string& key, const Dict& d, pid_t pid, const std::string& start) {
    WriteAtomic(FileOf(key), Encode(d, pid, start));
    Apply();
  }

  bool Remove(const std::string& key) {
    const bool had = unlink(FileOf(key).c_str()) == 0;
    Apply();
    return had;
  }

  // Drops the keys of `pid`'s session.
  void DropOwnedBy(pid_t pid) {
    for (const auto& [key, e] : All())
      if (e.pid == pid) unlink(FileOf(key).c_str());
    Apply();
  }

  // Keys whose session is gone go, as the daemon drops them.
  void Sweep() {
    bool changed = false;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(StoreDir() + "/keys", ec)) {
      Entry e;
      if (!Decode(ReadAll(f.path()), e) || !Alive(e)) changed |= fs::remove(f.path(), ec);
    }
    if (changed || fs::exists(OrigPath())) Apply();
  }

  std::map<std::string, Entry> All() {
    std::map<std::string, Entry> out;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(StoreDir() + "/keys", ec)) {
      Entry e;
      if (Decode(ReadAll(f.path()), e)) out[Unescape(f.path().filename())] = e;
    }
    return out;
  }

  // The DNS key that takes every name: its first server, or "".
  std::string Takeover() {
    for (const auto& [key, e] : All()) {
      if (key.size() < 4 || key.substr(key.size() - 4) != "/DNS") continue;
      auto sv = e.dict.find("ServerAddresses");
      auto md = e.dict.find("SupplementalMatchDomains");
      if (sv == e.dict.end() || sv->second.items.empty() || md == e.dict.end()) continue;
      for (const auto& d : md->second.items)
        if (d.empty()) return sv->second.items[0];
    }
    return "";
  }

 private:
  static std::string Unescape(const std::string& name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
      if (name[i] == '%' && i + 2 < name.size()) {
        out += static_cast<char>(std::stoi(name.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += name[i];
      }
    }
    return out;
  }

  // Makes the resolver file follow the keys.
  void Apply() {
    const std::string server = Takeover();
    const bool saved = fs::exists(OrigPath());
    if (!server.empty()) {
      if (!saved) WriteAtomic(OrigPath(), ReadAll(ResolvPath()));
      WriteInPlace(ResolvPath(), "# held by scutil for a temporary DNS setting\nnameserver " + server + "\n");
    } else if (saved) {
      WriteInPlace(ResolvPath(), ReadAll(OrigPath()));
      unlink(OrigPath().c_str());
    }
  }

  int lock_ = -1;
};

// ---- scutil --dns

int PrintDNS() {
  std::string original, server;
  {
    Store st;
    server = st.Takeover();
    original = fs::exists(OrigPath()) ? ReadAll(OrigPath()) : ReadAll(ResolvPath());
  }
  std::istringstream in(original);
  std::vector<std::string> servers, search;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    words >> key;
    if (key == "nameserver" && words >> value) servers.push_back(value);
    if (key == "search" || key == "domain") {
      search.clear();
      while (words >> value) search.push_back(value);
    }
  }
  std::string out = "DNS configuration\n\n";
  int n = 0;
  if (!servers.empty()) {
    out += "resolver #" + std::to_string(++n) + "\n";
    for (size_t i = 0; i < search.size(); ++i) out += "  search domain[" + std::to_string(i) + "] : " + search[i] + "\n";
    for (size_t i = 0; i < servers.size(); ++i) out += "  nameserver[" + std::to_string(i) + "] : " + servers[i] + "\n";
    out += "  flags    : Request A records, Request AAAA records\n  reach    : 0x00000002 (Reachable)\n\n";
  }
  if (!server.empty()) {
    out += "resolver #" + std::to_string(++n) + "\n  nameserver[0] : " + server +
           "\n  flags    : Supplemental, Request A records, Request AAAA records\n"
           "  reach    : 0x00030002 (Reachable,Local Address,Directly Reachable Address)\n  order    : 1\n\n";
  }
  if (const char* fixture = getenv("QVL_SCUTIL_FIXTURE"); fixture && *fixture) out += ReadAll(fixture);
  out += "DNS configuration (for scoped queries)\n\n";
  if (!servers.empty()) {
    out += "resolver #1\n";
    for (size_t i = 0; i < servers.size(); ++i) out += "  nameserver[" + std::to_string(i) + "] : " + servers[i] + "\n";
    out += "  if_index : 1 (lo)\n  flags    : Scoped, Request A records, Request AAAA records\n"
           "  reach    : 0x00000002 (Reachable)\n";
  }
  fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// ---- the session

// A process outside the session's process group that waits for the session
// to end and then lets its temporary keys go, so that a kill or a crash
// drops them as surely as a clean end.
void StartWatcher() {
  const pid_t session = getpid();
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, session, 0));
  if (pidfd < 0) return;
  const pid_t child = fork();
  if (child == 0) {
    setsid();
    signal(SIGHUP, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    for (int fd = 0; fd < 1024; ++fd)
      if (fd != pidfd) close(fd);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) dup2(null, 0), dup2(null, 1), dup2(null, 2);
    // The grandchild does the waiting, so that the session never has a
    // zombie of its own to reap.
    if (fork() != 0) _exit(0);
    pollfd p{pidfd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    Store st;  // sweeps the keys of a session that is gone
    _exit(0);
  }
  close(pidfd);
  if (child > 0) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

int Session() {
  Dict dict;
  const pid_t self = getpid();
  const std::string start = StartOf(self);
  bool watching = false;
  std::string line;
  const auto say = [](const std::string& s) {
    fwrite(s.data(), 1, s.size(), stdout);
    fflush(stdout);
  };
  while (std::getline(std::cin, line)) {
    const auto w = Words(line);
    if (w.empty()) continue;
    const std::string& cmd = w[0];
    if (cmd == "quit" || cmd == "q" || cmd == "exit") break;
    if (cmd == "d.init") {
      dict.clear();
    } else if (cmd == "d.add" && w.size() >= 2) {
      Value v;
      size_t at = 2;
      // "*" makes an array, "#" numbers: "* # 1" is an array of the number 1.
      for (; at < w.size() && (w[at] == "*" || w[at] == "#"); ++at)
        if (w[at] == "#") v.kind = '#';
      v.items.assign(w.begin() + static_cast<long>(at), w.end());
      dict[w[1]] = v;
    } else if (cmd == "d.show") {
      say(Show(dict));
    } else if (cmd == "add" && w.size() >= 2) {
      const bool temporary = w.size() >= 3 && w[2] == "temporary";
      if (temporary && !watching) {
        StartWatcher();
        watching = true;
      }
      Store st(true);
      st.Put(w[1], dict, temporary ? self : 0, temporary ? start : "0");
    } else if ((cmd == "show" || cmd == "get") && w.size() >= 2) {
      Entry e;
      Store st;
      if (!st.Get(w[1], e)) {
        say("  No such key\n");
      } else if (cmd == "show") {
        say(Show(e.dict));
      } else {
        dict = e.dict;
      }
    } else if (cmd == "remove" && w.size() >= 2) {
      Store st;
      if (!st.Remove(w[1])) say("  No such key\n");
    } else {
      say("  Unknown command\n");
    }
  }
  Store st;
  st.DropOwnedBy(self);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && std::string(argv[1]) == "--dns") return PrintDNS();
  if (argc == 1) return Session();
  fprintf(stderr, "usage: scutil [--dns]\n");
  return 64;
}
