/*
 * Tells what kind of program a file name stands for and which fixed lists hold it, and turns a
 * signer's name into a vendor. kindOf asks the built-in table first, then the names learned from
 * links in the program folders, then the name without its version. The learned map is shared
 * state: LearnProgramNames builds a new one and swaps the pointer under a mutex, while look-ups
 * read the pointer without a lock. The first look-up that needs the map has it built. A signer
 * must pass through vendorKey before vendorOf can find it.
 */
#include "classify/internal.h"

#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <utility>

#include "base/files.h"
#include "base/text.h"

namespace qvl::classify::detail {

namespace {

using Names = std::unordered_set<std::string_view>;

// Versioned interpreter names ("python3.12", "perl5.38") are spelled out so
// that they live as long as the table.
constexpr std::string_view kShells[] = {
    "sh", "bash", "zsh", "dash", "ksh", "tcsh", "csh", "fish", "nu", "xonsh", "elvish",
};

// A versioned entry does more than match itself: it puts its family into spelledFamilies, so
// versions left out stop counting. Adding "tclsh8.6", for example, would make tclsh8.7, now an
// interpreter through tclsh, an ordinary program unless a link leads to it.
constexpr std::string_view kInterpreters[] = {
    "osascript", "osacompile", "python", "python3", "Python", "pypy3", "perl", "ruby", "php", "node", "deno",
    "bun", "lua", "luajit", "java", "tclsh", "wish", "swift", "jsc", "expect", "make", "gmake", "pwsh", "Rscript",
    "julia", "groovy", "jshell",
    "python2.7", "python3.8", "python3.9", "python3.10", "python3.11", "python3.12", "python3.13", "python3.14",
    "python3.15",
    "perl5.18", "perl5.30", "perl5.34", "perl5.36", "perl5.38", "perl5.40",
};

constexpr std::string_view kTools[] = {
    "cat", "head", "tail", "less", "more", "nl", "od", "xxd", "hexdump", "strings", "file", "wc", "cut", "sort",
    "uniq", "paste", "split", "tee", "diff", "cmp", "grep", "egrep", "fgrep", "rg", "ag", "sed", "awk", "gawk",
    "jq", "sqlite3", "base64", "md5", "shasum", "openssl", "gpg", "plutil", "defaults", "security", "textutil",
    "mdls", "xattr", "pbcopy", "vi", "vim", "nvim", "view", "nano", "emacs", "ed", "bat", "cp", "mv", "dd",
    "install", "ditto", "rsync", "tar", "bsdtar", "cpio", "pax", "zip", "unzip", "7z", "7zz", "gzip", "bzip2",
    "xz", "zstd", "aa", "hdiutil", "rclone", "rm", "unlink", "rmdir", "srm", "trash", "curl", "wget", "nc",
    "ncat", "socat", "scp", "sftp", "ssh", "ftp", "telnet", "find", "xargs", "env", "nice", "nohup", "timeout",
    "time", "watch", "script", "sudo", "su", "open", "caffeinate", "launchctl", "arch", "sandbox-exec", "login",
    "dtrace", "lldb", "taskpolicy",
};

// The set is never freed, so it can still be read while the process shuts down. It holds views, so
// the names passed in must live as long, as string literals do.
const Names& Set(std::initializer_list<std::string_view> names) {
  // Each caller keeps its own static; this only builds it.
  return *new Names(names);
}

}  // namespace

const std::unordered_map<std::string_view, int>& programKinds() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, int>;
    // emplace keeps the first entry, so a name listed in two groups would count as the earlier
    // one, the same order strongerKind follows.
    for (auto n : kShells) t->emplace(n, kShell);
    for (auto n : kInterpreters) t->emplace(n, kInterpreter);
    for (auto n : kTools) t->emplace(n, kTool);
    return t;
  }();
  return *table;
}

// ---- The names this platform gives programs ----------------------------------

namespace {

// The name with a version behind it taken off ("tclsh8.6" -> "tclsh"), or
// the name itself when it has none.
std::string_view unversioned(std::string_view name) {
  const size_t end = name.find_last_not_of("0123456789.");
  // Without a version behind it, or with nothing but digits and dots ("3.11"), the name comes back
  // whole and not as an empty text.
  if (end == std::string_view::npos || end + 1 == name.size()) return name;
  const std::string_view rest = name.substr(end + 1);
  // The tail must start with a digit: "foo.1" leaves ".1" and stays as it is.
  if (rest.front() < '0' || rest.front() > '9') return name;
  return name.substr(0, end + 1);
}

// The families the table lists with their versions spelled out (python3.11,
// perl5.38): a version it doesn't list, in whatever case, is not one of them
// by its name alone.
const std::unordered_set<std::string_view>& spelledFamilies() {
  // python3 and python3.12 both add python, and tools count too: bzip2 adds bzip. The views point
  // into the table's own keys, which are never freed.
  static const auto* families = [] {
    auto* f = new std::unordered_set<std::string_view>;
    for (const auto& [name, kind] : programKinds())
      if (std::string_view base = unversioned(name); base != name) f->insert(base);  // all in lower case
    return f;
  }();
  return *families;
}

// The more a kind's code is read, the safer it is to take a name for it.
int strongerKind(int a, int b) {
  // kOrdinary is 0 and would win the minimum below, so it is ruled out on both sides first. An
  // interpreter (2) and a tool (3) then give 2.
  if (a == kOrdinary) return b;
  if (b == kOrdinary) return a;
  return std::min(a, b);  // a shell, then an interpreter, then a tool
}

// Looked up by a view of the name, so that a look-up makes no text.
struct nameHash {
  using is_transparent = void;
  // Stored keys and looked-up views go through this same operator, so equal texts get equal hashes
  // whichever type holds them.
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct learnedNames {
  // A file's own name -> the kind of the names that lead to it.
  std::unordered_map<std::string, int, nameHash, std::equal_to<>> kinds;
};

// Null until the first LearnProgramNames. The release store there pairs with the acquire loads, so
// a thread that sees the pointer also sees the finished map.
std::atomic<const learnedNames*> learned{nullptr};
// Every map ever published stays until the process ends: a look-up on any
// thread may still hold one, and they change only when programs are
// installed or removed.
std::mutex learnedMu;
// Owns the published maps and is touched with learnedMu held. Growing the vector moves the owning
// pointers, not the maps, so references handed out stay valid.
std::vector<std::unique_ptr<const learnedNames>>& learnedKept() {
  static auto* kept = new std::vector<std::unique_ptr<const learnedNames>>;
  return *kept;
}

// Where a table name in a program folder is a link, the file it ends at gets the kind of the
// link's name. If sh and cat both lead to a file called busybox, it counts as a shell, whichever
// of them the unordered table brings first.
std::unique_ptr<learnedNames> readNames() {
  auto out = std::make_unique<learnedNames>();
  for (const std::string& folder : facts::ProgramFolders()) {
    for (const auto& [name, kind] : programKinds()) {
      const std::string path = JoinPath(folder, name);
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
      char buf[PATH_MAX];
      if (realpath(path.c_str(), buf) == nullptr) continue;
      const std::string target(BaseName(buf));
      // A target the table already holds keeps its kind there: python3 leading to python3.12 adds
      // nothing, while python3 leading to python3.16 adds python3.16 as an interpreter.
      if (target.empty() || target == name || programKinds().contains(target)) continue;
      // A new entry starts at 0, which is kOrdinary, so strongerKind takes the link's kind the
      // first time.
      int& k = out->kinds[target];
      k = strongerKind(k, kind);
    }
  }
  return out;
}

// The first caller pays for the folder scan, and threads arriving together may each scan. The
// second load can't give null, because LearnProgramNames publishes a map unless one is there
// already. The reference outlives a later swap, since old maps are kept.
const learnedNames& learnedNow() {
  const learnedNames* l = learned.load(std::memory_order_acquire);
  if (l != nullptr) return *l;
  LearnProgramNames();
  return *learned.load(std::memory_order_acquire);
}

}  // namespace

// The learned names have to be asked before the family check: python3.16, known through a python3
// link, would otherwise be turned down as a version the table doesn't list.
int kindOf(std::string_view name) {
  const auto& t = programKinds();
  if (auto it = t.find(name); it != t.end()) return it->second;
  if (name.empty()) return kOrdinary;
  const auto& l = learnedNow().kinds;
  if (auto it = l.find(name); it != l.end()) return it->second;
  const std::string_view base = unversioned(name);
  // "Python3.16" gives "Python", which the table holds, so the family is compared in lower case to
  // turn it down. "tclsh8.6" belongs to no spelled-out family and goes on to count as tclsh.
  if (base == name || spelledFamilies().contains(ToLower(base))) return kOrdinary;
  auto it = t.find(base);
  return it == t.end() ? kOrdinary : it->second;
}

bool knownProgram(std::string_view name) { return kindOf(name) != kOrdinary; }

// The name sets are independent and may overlap: mds and backupd are in protectedNames too, so a
// change here leaves that set as it was.
const Names& appleServices() {
  static const Names& t = Set({
      "mds", "mds_stores", "mdworker", "mdworker_shared", "mdsync", "mdbulkimport", "corespotlightd", "backupd",
      "backupd-helper", "bird", "cloudd", "fileproviderd", "QuickLookUIService", "quicklookd", "QuickLookSatellite",
      "ThumbnailsAgent", "com.apple.quicklook.ThumbnailsAgent", "revisiond", "fseventsd", "XprotectService",
      "XProtectBehaviorService", "XProtect", "XProtectRemediatorPirrit", "MRT", "syspolicyd", "trustd", "amfid",
      "spotlightknowledged", "mediaanalysisd", "photoanalysisd", "filecoordinationd", "lsd", "iconservicesagent",
      "suggestd", "searchpartyd", "storagekitd", "deleted", "diskmanagementd", "kernelmanagerd", "mobileassetd",
  });
  return t;
}

const Names& securityProducts() {
  static const Names& t = Set({
      "RTProtectionDaemon", "Malwarebytes", "falcond", "com.crowdstrike.falcon.Agent", "SentinelAgent", "sentineld",
      "SophosScanD", "SophosAntiVirus", "BDLDaemon", "bdlserv", "com.avast.daemon", "wsdaemon", "VShieldScanner",
      "clamd", "clamscan", "Intego", "VirusBarrier Scanner", "ESET", "esets_daemon",
  });
  return t;
}

const Names& backupTools() {
  static const Names& t = Set({
      "Arq", "ArqAgent", "Backblaze", "bzfilelist", "bztransmit", "bzserv", "CrashPlanService", "Code42",
      "Carbon Copy Cloner", "ccc_helper", "com.bombich.ccchelper", "SuperDuper!", "sdautomatedcopycontroller",
      "ChronoSync", "Dropbox", "DropboxMacUpdate", "Google Drive", "OneDrive", "FileProvider", "Box",
      "pCloud Drive", "MEGAclient", "Syncthing", "syncthing", "Resilio Sync", "Nextcloud", "owncloud", "Duplicati",
      "restic", "borg", "kopia", "duplicacy", "Time Machine", "rsnapshot",
  });
  return t;
}

const Names& fileManagers() {
  static const Names& t = Set({
      "Finder", "ForkLift", "Path Finder", "Commander One", "Nimble Commander", "QSpace", "Marta", "muCommander",
      "The Unarchiver", "Archive Utility", "Keka",
  });
  return t;
}

const Names& protectedNames() {
  // Terminal and iTerm2 are where people type; freezing either would stop
  // their own work, so they are never touched (iTerm2 when validly signed by
  // anyone: it is the one name here that does not come from Apple).
  static const Names& t = Set({
      "launchd", "kernel_task", "WindowServer", "loginwindow", "Finder", "Dock", "SystemUIServer", "ControlCenter",
      "NotificationCenter", "coreaudiod", "opendirectoryd", "securityd", "trustd", "tccd", "syspolicyd", "configd",
      "mDNSResponder", "logd", "notifyd", "distnoted", "cfprefsd", "UserEventAgent", "powerd", "airportd",
      "bluetoothd", "hidd", "coreservicesd", "launchservicesd", "runningboardd", "sharingd", "usbd",
      "diskarbitrationd", "fseventsd", "mds", "backupd", "authd", "SecurityAgent", "coreauthd", "softwareupdated",
      "kextd", "kernelmanagerd", "sshd", "sshd-session", "Terminal", "iTerm2", "Spotlight", "WindowManager",
      "universalaccessd", "talagentd", "ScreenTimeAgent", "lsd",
  });
  return t;
}

const Names& browserNames() {
  static const Names& t = Set({
      "chrome", "chromium", "google chrome", "brave", "brave browser", "microsoft edge", "edge", "opera",
      "opera gx", "vivaldi", "arc", "yandex", "comet", "dia", "thorium",
  });
  return t;
}

bool appleService(std::string_view name) { return appleServices().contains(name); }
bool securityProduct(std::string_view name) { return securityProducts().contains(name); }
bool backupTool(std::string_view name) { return backupTools().contains(name); }
bool fileManager(std::string_view name) { return fileManagers().contains(name); }
bool protectedName(std::string_view name) { return protectedNames().contains(name); }
bool browserName(std::string_view service) { return browserNames().contains(service); }

// A key must be written just as vendorKey makes it, or its row is never found. Punctuation
// survives there, so "nortonlifelock inc." and "nortonlifelock inc" need a row each.
const std::unordered_map<std::string_view, std::string_view>& securityVendors() {
  static const auto* table = [] {
    // One row per signing name: (key, display name), grouped by vendor.
    constexpr std::pair<std::string_view, std::string_view> rows[] = {
        {"eset, spol. s r.o.", "ESET"},
        {"eset spol. s r.o.", "ESET"},
        {"ao kaspersky lab", "Kaspersky"},
        {"kaspersky lab jsc", "Kaspersky"},
        {"kaspersky lab", "Kaspersky"},
        {"bitdefender srl", "Bitdefender"},
        {"bitdefender s.r.l.", "Bitdefender"},
        {"avast software s.r.o.", "Avast"},
        {"avg technologies usa, llc", "AVG"},
        {"avg technologies cz, s.r.o.", "AVG"},
        {"gen digital inc.", "Gen Digital (Norton, Avast, AVG)"},
        {"nortonlifelock inc.", "Norton"},
        {"nortonlifelock inc", "Norton"},
        {"symantec corporation", "Symantec"},
        {"mcafee, llc", "McAfee"},
        {"mcafee, inc.", "McAfee"},
        {"sophos ltd", "Sophos"},
        {"sophos limited", "Sophos"},
        {"trend micro, inc.", "Trend Micro"},
        {"trend micro inc.", "Trend Micro"},
        {"malwarebytes inc", "Malwarebytes"},
        {"malwarebytes inc.", "Malwarebytes"},
        {"malwarebytes corporation", "Malwarebytes"},
        {"f-secure corporation", "F-Secure"},
        {"withsecure oyj", "WithSecure"},
        {"panda security s.l.", "Panda Security"},
        {"panda security s.l.u.", "Panda Security"},
        {"g data cyberdefense ag", "G DATA"},
        {"g data software ag", "G DATA"},
        {"emsisoft ltd", "Emsisoft"},
        {"emsisoft gmbh", "Emsisoft"},
        {"crowdstrike, inc.", "CrowdStrike"},
        {"sentinelone inc.", "SentinelOne"},
        {"sentinel labs, inc.", "SentinelOne"},
        {"webroot inc.", "Webroot"},
        {"webroot inc", "Webroot"},
        {"avira operations gmbh & co. kg", "Avira"},
        {"avira operations gmbh", "Avira"},
        {"check point software technologies ltd.", "Check Point"},
        {"palo alto networks", "Palo Alto Networks"},
        {"palo alto networks, inc.", "Palo Alto Networks"},
        {"fortinet technologies (canada) ulc", "Fortinet"},
        {"fortinet inc", "Fortinet"},
        {"comodo security solutions, inc.", "Comodo"},
        {"xcitium, inc.", "Xcitium"},
        {"quick heal technologies limited", "Quick Heal"},
        {"k7 computing pvt ltd", "K7"},
        {"bullguard ltd", "BullGuard"},
        {"vipre security group", "VIPRE"},
        {"trellix, inc.", "Trellix"},
        {"musarubra us llc", "Trellix"},
        {"cylance, inc.", "Cylance"},
        {"carbon black, inc.", "Carbon Black"},
        {"beijing huorong network technology co., ltd.", "Huorong"},
        {"beijing qihu technology co., ltd.", "360"},
        {"heimdal security a/s", "Heimdal"},
        {"acronis international gmbh", "Acronis"},
    };
    auto* t = new std::unordered_map<std::string_view, std::string_view>;
    for (const auto& [key, display] : rows) t->emplace(key, display);
    return t;
  }();
  return *table;
}

// "  McAfee,   LLC " becomes "mcafee, llc": each round of the outer loop takes one word, lowers it
// and joins it on with a single blank. White space alone gives an empty key.
std::string vendorKey(std::string_view signer) {
  std::string key;
  std::string_view rest = TrimSpace(signer);
  while (!rest.empty()) {
    // One word: up to the next white-space character.
    size_t end = 0;
    while (end < rest.size()) {
      Rune r = DecodeRune(rest.substr(end));
      // A character is white space when TrimSpace empties it, so splitting and trimming agree. The
      // first character of rest can't be, as rest is already trimmed; end is therefore above 0 and
      // the outer loop moves on.
      if (TrimSpace(rest.substr(end, r.width)).empty()) break;
      end += r.width;
    }
    if (!key.empty()) key += ' ';
    key += ToLower(rest.substr(0, end));
    rest = TrimSpace(rest.substr(end));
  }
  return key;
}

std::string_view vendorOf(std::string_view key) {
  const auto& t = securityVendors();
  auto it = t.find(key);
  return it == t.end() ? std::string_view() : it->second;
}

}  // namespace qvl::classify::detail

namespace qvl::classify {

void LearnProgramNames() {
  using namespace detail;
  // The slow scan runs before the lock is taken and so holds up no other caller. Of two
  // overlapping scans, the one that takes the lock last has its result stand.
  std::unique_ptr<const learnedNames> fresh = readNames();
  std::lock_guard g(learnedMu);
  const learnedNames* now = learned.load(std::memory_order_acquire);
  // An unchanged result is dropped, which keeps the list of kept maps from growing on repeated
  // calls.
  if (now != nullptr && now->kinds == fresh->kinds) return;
  learned.store(fresh.get(), std::memory_order_release);
  // Moving the owner leaves the map at the address just published. Without this, fresh would free
  // it on return while look-ups still read it.
  learnedKept().push_back(std::move(fresh));
}

}  // namespace qvl::classify
