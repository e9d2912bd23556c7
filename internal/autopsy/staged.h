// The autopsy's file arithmetic: what a file that a caught program left
// behind is, compared with the decoys and with the person's real secret
// stores; the archives among such files and their members; and the search of
// the folders where such files are staged.
//
// All reading of one autopsy is bounded by one budget (bytes, archive entries
// and time), because the program stays frozen while it is examined and
// everything examined here was made by it.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "autopsy/reader.h"
#include "baits/stores.h"
#include "base/error.h"
#include "base/files.h"
#include "base/timeval.h"
#include "config/config.h"

namespace re2 {
class RE2;
}

namespace qvl::autopsy {

// ---- Records of the findings --------------------------------------------------

// One member of an archive.
struct ArchiveEntry {
  std::string Name;  // "name"
  int64_t Size = 0;  // "size"; -1 when the archive gives a size past 64-bit range
  std::string What;  // "what", omitted when empty
};

// A file that appeared while the program ran.
struct Staged {
  std::string Path;                   // "path"
  int64_t Size = 0;                   // "size"
  Time Appeared;                      // "appeared"
  bool HeldOpen = false;              // "heldOpen"
  std::string What;                   // "what"
  std::string Archive;                // "archive": "zip", "tar", "tar.gz", "7z" or "rar"
  std::vector<ArchiveEntry> Entries;  // "entries"
  int More = 0;                       // "more": regular members not listed
  std::string Saved;                  // "saved": its copy in the evidence folder
};

// A folder where the program unpacked its own code.
struct Unpacked {
  std::string Dir;   // "dir"
  int Files = 0;     // "files"
  int64_t Size = 0;  // "size"
};

// A folder to search for staged files; depth 0 is the folder alone.
struct Dir {
  std::string Path;
  int Depth = 0;
};

// A staged file or archive member that is a byte copy of a real store file.
struct stagedFact {
  std::string path;   // the file, or the archive's path + " > " + the member's name
  std::string store;  // store ID, empty when not found
  std::string name;   // store name, "one of your stores" when not found
  std::string kind;   // store kind
  std::string what;   // "the file " + path, or "the archive " + archive path
  bool held = false;  // a caught process holds the staged file open
  Time at;            // when the staged file appeared
};

// ---- Values the rest of the autopsy shares -------------------------------------

// A home folder at the start of a path: "/users/" or "/home/" and one more
// part, without regard to case.
const re2::RE2& homePattern();

// "http" and ":AA" as UTF-16 little-endian text: web addresses and chat-bot
// tokens kept in a program's memory as wide strings.
inline constexpr std::array<std::string_view, 2> utf16Needles = {
    std::string_view("h\0t\0t\0p\0", 8),
    std::string_view(":\0A\0A\0", 6),
};

// File name endings of code: libraries, modules, programs and their manifests.
inline constexpr std::array<std::string_view, 10> codeExtensions = {
    ".dll", ".pyd", ".pyc", ".exe", ".so", ".dylib", ".node", ".jar", ".manifest", ".mui",
};
// The lower-cased name ending is one of codeExtensions.
bool codeExtension(std::string_view path);

// ---- The budget -----------------------------------------------------------------

inline constexpr int64_t kBudgetBytes = int64_t{2} << 30;
inline constexpr int64_t kBudgetEntries = 100000;
inline constexpr std::chrono::seconds kBudgetTime{30};
// A file's CRC covers at most its first GiB.
inline constexpr int64_t kCRCLimit = int64_t{1} << 30;
// An archive lists at most this many members; the rest are counted.
inline constexpr size_t kListedMembers = 500;

// Tests lower this to show the cut without reading a GiB.
inline int64_t crcLimit = kCRCLimit;

// The error of a spent budget; recognise it with Is.
const Error& spentError();

struct budget {
  int64_t bytes = kBudgetBytes;      // bytes that may still be read
  int64_t entries = kBudgetEntries;  // archive entries that may still be looked at
  Time until;                        // the deadline, set at the first check
  bool out = false;                  // spent, for good

  // spentError once spent; the first call starts the clock.
  Status ok();
  // ok, then n bytes; asking for more than is left spends all of it.
  Status take(int64_t n);
  // ok, then one entry.
  Status entry();
};

// A reader that stops when the budget is spent and charges what it reads.
class budgetReader final : public reader {
 public:
  budgetReader(reader& r, budget& b) : r_(r), b_(b) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  reader& r_;
  budget& b_;
};

using crcResult = std::optional<uint32_t>;  // CRC-32; none when it couldn't be computed

// CRC-32 (IEEE) of the reader's first crcLimit bytes, charged to the budget;
// none on any read error, a spent budget included.
crcResult crcOf(reader& r, budget& b);
// CRC-32 of a file opened as its owner; none when the budget is spent
// or the file can't be opened or read.
crcResult fileCRC(const std::string& path, const config::UserInfo& person, budget& b);

// ---- Known files ----------------------------------------------------------------

// A decoy file or a real store file, with its CRC computed at most once.
struct knownFile {
  std::string path;
  std::string what;  // the decoy's name, or the real store's name
  int64_t size = 0;  // from the file's status when the set was built
  bool crcDone = false;
  crcResult crc;  // once crcDone

  crcResult crcOf(budget& b, const config::UserInfo& person);
};

// The candidate's CRC, asked for at most once; empty when it has none.
using crcFunc = std::function<crcResult()>;

struct classified {
  std::string kind;  // "bait", "real", "like-bait", "like-real" or empty
  std::string what;  // the description, empty with an empty kind
};

struct archiveListing {
  std::vector<ArchiveEntry> entries;
  int more = 0;  // regular members past the listed ones
  Status err;
};

struct known {
  bool noBaitReads = false;  // never compare contents with decoys
  qvl::autopsy::budget budget;
  std::vector<knownFile> baits;  // every decoy file whose status could be read
  std::vector<knownFile> reals;  // every real store file, not a decoy, whose status could be read
  std::vector<qvl::baits::Store> stores;
  config::UserInfo person;  // whose files are opened (as their owner, never as root)
  size_t listedText = 0;    // bytes of member names listed so far

  // What a file or archive member is, by content first, then by name.
  classified classify(std::string_view path, int64_t size, const crcFunc& crc);
  // The members of an archive of the given kind ("zip", "tar" or "tar.gz").
  archiveListing listArchive(const std::string& path, std::string_view kind);
};

// The known-file sets with a fresh budget: decoy files as path to decoy name,
// real files as path to store name.
known newKnown(const std::map<std::string, std::string>& baitFiles, const std::vector<qvl::baits::Store>& stores,
               const std::map<std::string, std::string>& realFiles, const config::UserInfo& person);

// The last two parts of the name (fewer when it has fewer), slashes or
// backslashes alike, end the known path, without regard to case.
bool tailMatch(std::string_view name, std::string_view knownPath);

// "zip", "tar.gz", "7z", "rar" or "tar" from the file's first bytes (read as
// its owner); empty for anything else or a file that can't be opened.
std::string archiveKind(const std::string& path, const config::UserInfo& person);

using zipEach = std::function<void(std::string_view name, uint64_t size, uint32_t crc, bool folder)>;

// Walks a zip archive's central directory, charging what it reads and one
// entry per record to the budget. Errors: the budget's, a read error, "not a
// zip archive QVL can read", "its list of files ends before the number it
// gives".
Status zipEntries(const File& f, int64_t size, budget& b, const zipEach& each);

// ---- The staged-file search -------------------------------------------------------

// The folders where programs stage what they collect: the shared temporary
// folders, the person's own temporary folders, then homeDirs.
std::vector<Dir> DefaultStagingDirs(const config::UserInfo& person);
// The person's download, desktop, documents and home folders, one level
// deep; none inside a synced cloud folder.
std::vector<Dir> homeDirs(const config::UserInfo& person);
// The folders whose programs start at every sign-in.
std::vector<std::string> StartupDirs(const config::UserInfo& person);

// A stored name: at most kStoredName bytes, cut on a character boundary and
// ended with "…".
inline constexpr size_t kStoredName = 1024;
std::string capName(std::string_view name);
// The names of archive members one autopsy lists in all; past this members
// are only counted.
inline constexpr size_t kListedText = size_t{4} << 20;

inline constexpr int kFolderEntries = 3000;            // read of any one folder
inline constexpr int kSearchEntries = 30000;           // looked at in all
inline constexpr size_t kStagedListed = 200;           // files listed
inline constexpr int64_t kStagedLargest = int64_t{4} << 30;  // larger files are passed over

// The program's own unpacked code, counted by folder.
struct unpackedSet {
  std::map<std::string, Unpacked> dirs;
};
void addMine(unpackedSet& c, const Staged& s);
std::vector<Unpacked> unpackedList(const unpackedSet& c);

using pathTest = std::function<bool(const std::string&)>;

struct stagedSearch {
  std::vector<Staged> found;       // Path, Size and Appeared only; newest first
  std::vector<std::string> where;  // the folders that could be opened, each once, in the order given
  unpackedSet mine;                // files that passed the own-code test
  int looked = 0;                  // folder entries read, each folder's once
};

// Files that appeared no earlier than `since` in the folders. Never walks the
// evidence root, the system's support folder (its data and its program) or
// its app, and never lists its launchd jobs or its running program; passes
// over links and other non-regular files, files over kStagedLargest, files
// whose owner is not among `owners` (when given), the paths in `leaveOut`
// (compared exactly, as paths::Clean does, by the path searched or where it
// really lies) and files `twin` accepts; counts files
// `own` accepts in `mine` instead of listing them. Either test may be empty.
// Each folder's entries are read once, however many of `dirs` reach it.
stagedSearch findStaged(const std::vector<Dir>& dirs, Time since, const std::set<std::string>& leaveOut,
                        const std::string& evidenceRoot, const pathTest& own, const pathTest& twin,
                        const std::optional<std::set<uint32_t>>& owners = std::nullopt);
// The system's own files that no search lists: its launchd jobs, its
// installed program and the program running the search.
std::set<std::string> systemOwnFiles();

// The cleaned path is one of the code files, or lies in one of the code
// folders with a code-file ending. Both sets hold paths::Clean forms.
bool ownCode(std::string_view path, const std::set<std::string>& codeFiles, const std::set<std::string>& codeFolders);
// There are members, and every one is undescribed code.
bool allCode(const std::vector<ArchiveEntry>& members);

// Tells copies of the program file: same size, same CRC, another path.
class selfCopy {
 public:
  selfCopy(std::string program, const config::UserInfo& person, budget& b)
      : program_(std::move(program)), person_(person), b_(b) {}
  bool is(const std::string& path, int64_t size);

 private:
  std::string program_;
  config::UserInfo person_;
  budget& b_;
  bool sized_ = false;
  int64_t size_ = 0;
  bool crcDone_ = false;
  crcResult crc_;
};
selfCopy newSelfCopy(const std::string& program, const config::UserInfo& person, budget& b);

// Tells second names of decoy files: the very same file (device and inode).
class baitTwins {
 public:
  bool is(const std::string& path) const;

 private:
  friend baitTwins newBaitTwins(const std::map<std::string, std::string>& baitFiles);
  std::map<std::pair<dev_t, ino_t>, off_t> ids_;  // regular decoy files and their sizes
};
baitTwins newBaitTwins(const std::map<std::string, std::string>& baitFiles);

}  // namespace qvl::autopsy
