// Reading a startup file as its owner, putting Discord's own content back
// (the changed file kept as evidence first), and the words for the person.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "autopsy/record.h"
#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "clientfix/internal.h"

namespace qvl::clientfix {

namespace {

// The most bytes of an about.txt that kept will read. A longer one is passed over, and its folder
// isn't reused.
constexpr int64_t kAboutLimit = 65536;

// RFC 3339 to the second, in the time's own zone.
std::string stamp(const Time& t) { return Time::Unix(t.UnixSec()).In(t.Offset()).RFC3339(); }

// Adds a problem behind those already there, so that Restore can report a failed copy and a failed
// rewrite together, in that order.
void addProblem(std::string& problem, std::string_view more) {
  if (!problem.empty()) problem += "; ";
  problem += more;
}

// A new file of the evidence copy (0600, never through a link).
Status writeNew(const std::string& path, std::string_view bytes) {
  // O_EXCL makes this fail when the name exists already, even as a link, so nothing there is
  // overwritten.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::Path("open", path, errno));
  // The umask may have taken bits away from the mode given to open.
  fchmod(fd, 0600);
  size_t done = 0;
  while (done < bytes.size()) {
    // One write may take just a part of the bytes, so the loop goes on from `done`. A call broken
    // off by a signal is made again.
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      close(fd);
      return Fail(Error::Path("write", path, e));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (close(fd) != 0) return Fail(Error::Path("close", path, errno));
  return Ok();
}

// A small ordinary file of the evidence folder, never through a link.
std::optional<std::string> readSmall(const std::string& path, int64_t limit) {
  // O_NONBLOCK keeps open from waiting when the name is a pipe without a writer; the type check
  // below then turns the pipe away.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  qvl::File f(fd, path);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) return std::nullopt;
  auto all = f.ReadAll();
  // The size is checked again on what was read, as the file may have grown since fstat.
  if (!all || static_cast<int64_t>(all->size()) > limit) return std::nullopt;
  return std::move(*all);
}

bool plainFile(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An existing copy of the same file and content.
std::optional<std::string> kept(const std::string& evidence, const std::string& path, const std::string& hash) {
  // With no evidence folder yet there is nothing to reuse, and keep goes on to make it.
  auto entries = ListDir(evidence);
  if (!entries) return std::nullopt;
  const std::string tag = "-" + hash.substr(0, 8);
  for (const auto& e : *entries) {
    if (!e.Dir || !e.Name.starts_with("discord-")) continue;
    // A quick choice by name, searched from position 8, behind "discord-". A folder with a suffix
    // such as -2 passes too. Eight digits of the hash prove little, so the path and the full hash
    // in about.txt decide below.
    if (e.Name.find(tag, 8) == std::string::npos) continue;
    const std::string dir = JoinPath(evidence, e.Name);
    auto about = readSmall(JoinPath(dir, "about.txt"), kAboutLimit);
    if (!about) continue;
    // The line breaks on both sides make the whole line match, so a longer path that merely
    // contains this one isn't taken for it.
    if (about->find("\nFile: " + path + "\n") == std::string::npos) continue;
    if (about->find("\nSHA-256: " + hash + "\n") == std::string::npos) continue;
    if (!plainFile(JoinPath(dir, "startup-file.txt"))) continue;
    return dir;
  }
  return std::nullopt;
}

// "Discord" and "Discord PTB" → "Discord and Discord PTB".
std::string joinAnd(const std::vector<std::string>& names) { return JoinStrings(names, " and "); }

// The two verdicts that count as a changed client for the person's steps and the headline. A mod,
// an unreadable file or a stock one doesn't.
bool changedKind(const alerts::ClientFix& f) { return f.Found == "injected" || f.Found == "loader"; }

}  // namespace

Time IO::now() const { return Now ? Now() : qvl::Now(); }

std::string IO::why(const Error& err) const { return Why ? Why(err) : err.Text(); }

// Reads and judges one file without changing it. The result carries either an error in Err or a
// verdict in Found; callers must look at Err first, since Found is empty after a failed read.
Reading Look(const File& f, const IO& io) {
  Reading r{.Client = f.Client, .Path = f.Path, .Modules = f.Modules, .Mods = f.Mods};
  if (io.Changed)
    if (auto t = io.Changed(f.Path)) r.Changed = *t;
  auto data = io.Read ? io.Read(f.Path, kReadLimit) : Result<std::string>(Fail(Error::New("no way to read it")));
  // A file over the limit is judged by its size alone. Data stays unset, so Restore makes no
  // evidence copy of it, and the hash has to come from the IO.
  if (!data && Is(data.error(), ErrTooBig)) {
    r.Found = "injected";
    if (io.Hash)
      if (auto h = io.Hash(f.Path)) r.Hash = *h;
    return r;
  }
  if (!data) {
    r.Err = data.error();
    return r;
  }
  Judgement j = JudgeFor(*data, f.Mods);
  // The verdict is complete before the text itself is moved into the reading below.
  r.Found = std::move(j.Found), r.Mod = std::move(j.Mod), r.Loads = std::move(j.Loads), r.Links = std::move(j.Links);
  r.Data = std::move(*data);
  return r;
}

alerts::ClientFix Fix(const Reading& r, Time at) {
  alerts::ClientFix f;
  f.Client = r.Client, f.Path = r.Path, f.Found = r.Found, f.Mod = r.Mod;
  f.Loads = r.Loads, f.Links = r.Links, f.Changed = r.Changed;
  // The hash from the IO goes first, as it is there for a file too big to hold. Without hash and
  // data this is the sum of an empty text.
  f.SHA256 = !r.Hash.empty() ? r.Hash : Sum(r.Data ? *r.Data : std::string());
  f.Time = at;
  return f;
}

namespace detail {

// Makes the evidence copy and returns its folder. A folder that already holds this path with this
// content is returned instead, so a stealer that writes the same code again and again doesn't fill
// the disk with copies.
Result<std::string> keep(const Reading& r, const IO& io) {
  const std::string data = r.Data ? *r.Data : std::string();
  const std::string hash = Sum(data);
  if (auto dir = kept(io.Evidence, r.Path, hash)) return *dir;

  // Makes just the last part of the path; a missing parent is an error. A folder that exists
  // already is fine.
  if (mkdir(io.Evidence.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::Path("mkdir", io.Evidence, errno));
  const Time now = io.now().Local();
  const Civil c = now.Fields();
  // For 16 December 2026, 14:30:05 local time, the name is discord-20261216-143005- and the first
  // eight digits of the hash.
  const std::string base = JoinPath(io.Evidence, fmt::format("discord-{:04}{:02}{:02}-{:02}{:02}{:02}-{}", c.year, c.month,
                                                             c.day, c.hour, c.minute, c.second, hash.substr(0, 8)));
  std::string dir = base;
  // When the name is taken, -2 is tried next, then -3 and so on up to -99. An error other than a
  // taken name ends the search at once.
  for (int n = 2;; ++n) {
    if (mkdir(dir.c_str(), 0700) == 0) break;
    if (errno != EEXIST || n > 99) return Fail(Error::Path("mkdir", dir, errno));
    dir = base + "-" + std::to_string(n);
  }
  chmod(dir.c_str(), 0700);

  // kept looks for the File and SHA-256 lines in exactly this form, each between line breaks.
  // Changed here alone, they would no longer be found and each put-back would make a new copy.
  std::string about = fmt::format(
      "What a stealer wrote into {}'s startup file, as QVL found it.\n\nFile: {}\nSHA-256: {}\nSize: {} bytes\n"
      "Last changed: {}\nFound: {}\n",
      r.Client, r.Path, hash, data.size(), r.Changed.IsZero() ? std::string("unknown") : stamp(r.Changed), stamp(now));
  if (!r.Links.empty()) about += "Web addresses in it: " + JoinStrings(r.Links, ", ") + "\n";
  if (!r.Loads.empty()) about += "Files it loads: " + JoinStrings(r.Loads, ", ") + "\n";
  // about.txt is written last. If the work breaks off between the two, kept finds no about.txt and
  // doesn't reuse the half-made folder.
  if (auto s = writeNew(JoinPath(dir, "startup-file.txt"), data); !s) return Fail(s.error());
  if (auto s = writeNew(JoinPath(dir, "about.txt"), about); !s) return Fail(s.error());
  return dir;
}

}  // namespace detail

// Copies the changed file, writes the stock content over it and reads it back to see that it
// stayed. The record returned tells how far this got: Restored is set by the read back alone, not
// by a rewrite that reported success.
alerts::ClientFix Restore(const Reading& r, const IO& io) {
  alerts::ClientFix rec = Fix(r, io.now());
  // The copy must come before the rewrite, which destroys the changed content. A failed copy is
  // noted as a problem but doesn't stop the rewrite.
  if (!io.Evidence.empty() && r.Data) {
    auto dir = detail::keep(r, io);
    if (dir) rec.Evidence = *dir;
    else rec.Problem = "couldn't keep a copy of it: " + dir.error().Text();
  }
  const std::string stock = std::string(kStock) + "\n";
  Status w = io.Rewrite ? io.Rewrite(r.Path, stock) : Status(Fail(Error::New("no way to write it")));
  if (!w) {
    addProblem(rec.Problem, "couldn't put Discord's own file back: " + w.error().Text());
    return rec;
  }
  // Read once more because a stealer still running may write its code back at once. The mod list
  // can stay empty here, as no other verdict than "stock" counts.
  auto again = io.Read ? io.Read(r.Path, kReadLimit) : Result<std::string>(Fail(Error::New("no way to read it")));
  if (again && JudgeFor(*again, {}).Found == "stock") rec.Restored = true;
  else addProblem(rec.Problem, "Discord's own file was written, but something changed it again");
  return rec;
}

// One or two sentences and an outcome, by verdict. The outcome is worked out first but used for
// "loader" and "injected" alone; the other verdicts have no put-back to tell of.
std::string Line(const alerts::ClientFix& f) {
  const std::string head = f.Client + "'s startup file (" + f.Path + ")";
  std::string outcome;
  if (f.Restored && !f.Evidence.empty())
    outcome = " QVL put Discord's own file back, and kept the changed one as evidence (" + f.Evidence + ").";
  else if (f.Restored)
    outcome = " QVL put Discord's own file back.";
  else if (!f.Problem.empty())
    outcome = " QVL couldn't put Discord's own file back: " + f.Problem + ".";
  else
    outcome = " QVL left it as it is.";

  if (f.Found == "mod") return head + " loads " + f.Mod + ", a Discord mod: left as it is.";
  if (f.Found == "loader")
    return head + " was changed to load " + JoinStrings(f.Loads, ", ") + ", which isn't a Discord mod QVL knows." +
           outcome;
  if (f.Found == "injected") {
    std::string s = head + " had code added to it: that's how stealers keep taking your Discord login after they're gone.";
    if (!f.Links.empty()) s += " It sends to " + JoinStrings(f.Links, ", ") + ".";
    return s + outcome;
  }
  if (f.Found == "unreadable") return head + " can't be checked: " + f.Problem + ".";
  return head + " is Discord's own.";
}

std::vector<std::string> Steps(const std::vector<alerts::ClientFix>& fixes) {
  std::vector<std::string> names;
  // Each client is named once, in the order first seen, though several of its versions may have
  // been changed.
  for (const auto& f : fixes)
    if (changedKind(f) && std::find(names.begin(), names.end(), f.Client) == names.end()) names.push_back(f.Client);
  if (names.empty()) return {};
  std::vector<std::string> out;
  out.push_back(
      "Change your Discord password now, from your phone or another device, and turn on two-factor authentication if "
      "it's off. Then in Discord: User Settings \u203a Devices \u203a Log out all known devices. " +
      joinAnd(names) + " on this " + "Mac" +
      " had been changed to send your login, password changes and payment details to the attacker.");
  const std::string site(kDiscordSite);
  for (const auto& f : fixes) {
    if (f.Restored || !changedKind(f)) continue;
    // A loader without a problem is one that nobody tried to put back, so the step says it was
    // left in place. With a problem a put-back was tried and failed, and the other wording gives
    // the reason.
    if (f.Found == "loader" && f.Problem.empty()) {
      out.push_back(f.Client + " was set to load " + JoinStrings(f.Loads, ", ") +
                    ", which QVL doesn't know and left in place: if you didn't just install a Discord mod, uninstall " +
                    f.Client + ", delete its folder, and install it again from " + site + " before you log in to it.");
    } else {
      out.push_back("QVL couldn't put " + f.Client + "'s own file back (" + f.Problem + "). Uninstall " + f.Client +
                    ", delete its folder, and install it again from " + site + " before you log in to it.");
    }
    // One step about installing again is enough: the first file still changed gives it, and later
    // ones are left out.
    break;
  }
  return out;
}

// Adds the findings to a finished autopsy. Every record and its line go in, whatever the verdict,
// but answer, headline, steps and summary change just when a client was changed.
void Apply(autopsy::Autopsy* a, const std::vector<alerts::ClientFix>& fixes) {
  if (!a || fixes.empty()) return;
  a->Clients.insert(a->Clients.end(), fixes.begin(), fixes.end());
  for (const auto& f : fixes) a->Left.push_back(Line(f));
  bool changed = false, leftChanged = false;
  for (const auto& f : fixes) {
    changed = changed || changedKind(f);
    leftChanged = leftChanged || (changedKind(f) && !f.Restored);
  }
  if (!changed) return;
  std::vector<std::string> steps = Steps(fixes);
  // Put in front, since the Discord password is more urgent than the steps already there; they
  // keep their order behind these.
  a->Steps.insert(a->Steps.begin(), steps.begin(), steps.end());
  a->Answer = "read";
  a->Headline = "It changed your Discord app to go on stealing your Discord login: change your Discord password now";
  // Still changed on disk, the app would take the new password as well, so the headline asks for a
  // new install too.
  if (leftChanged) a->Headline += ", and reinstall Discord before you log in to it";
  a->Summary.insert(a->Summary.begin(),
                    "It changed the Discord app on this Mac so that Discord itself sends your login, password changes "
                    "and payment details to the attacker, even after the program is gone.");
}

}  // namespace qvl::clientfix
